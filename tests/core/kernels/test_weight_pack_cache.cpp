// Packed weights kept with the weights: for each packing that keeps its
// result (the BF16 product's weight pairs, the panel convolution's kernel,
// the Winograd-transformed kernels of both tiles), the kept pack gives the
// same bits as packing on every call, a second evaluation does not pack
// again, and a weight changed afterwards is never served from the old pack:
// changed through the engine's notification or by a graph computation (one
// value the fingerprint does not read), or rewritten whole without
// notification; and a weight computed in the graph (an adapter's
// difference added at run time) is packed on every call. A weight used in
// place from a memory-mapped file is kept like one in a weight buffer: made
// once, made again after a graph writes into the (copy-on-write) mapping,
// released with the mapping and made afresh when the file is mapped again
// (safetensors and GGUF files), and the weight manager's mapped block takes
// the packs with it when it goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "core/graph/graph_test_util.h"
#include "core/kernels/conv_winograd.h"
#include "core/kernels/gemm/gemm_bf16w.h"
#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/ggml_conv_panels.h"
#include "core/kernels/weight_pack_cache.h"
#include "core/platform/memory_limits.h"
#include "common/fake_proc_tree.h"
#include "common/st_writer.h"
#include "ggml-backend.h"
#include "loading/model_loader.h"
#include "loading/model_manager.h"
#include "test_model/test_model.h"

using namespace graph_test;

namespace {

struct PackCase {
    const char* name;
    ggml_type wtype;
    std::vector<int64_t> wshape;  // ggml order
    std::vector<int64_t> xshape;
    int winograd_tile;            // the Winograd setting for the case (0: none)
    int pack_kind;                // ggml_ext_op_kind of the packing node
    std::function<ggml_tensor*(ggml_context*, ggml_tensor* w, ggml_tensor* x)> build;
};

ggml_tensor* conv3x3(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s) {
    return ggml_conv_2d_panels(ctx, w, x, s, s, 1, 1, 1, 1);
}

std::vector<PackCase> cases() {
    std::vector<PackCase> c;
    if (gemm_bf16w_active()) {
        c.push_back({"BF16 product, odd depth and partial panel", GGML_TYPE_BF16, {75, 40}, {75, 13}, 4,
                     GGML_OP_MUL_MAT_BF16W_PACK,
                     [](ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
                         return ggml_mul_mat_bf16w(ctx, w, x, nullptr);
                     }});
    }
    c.push_back({"panel convolution at stride 2", GGML_TYPE_F16, {3, 3, 8, 20}, {17, 15, 8, 1}, 4,
                 GGML_OP_CONV_2D_PACK_KERNEL,
                 [](ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) { return conv3x3(ctx, w, x, 2); }});
    c.push_back({"Winograd tile 4", GGML_TYPE_F16, {3, 3, 32, 40}, {36, 34, 32, 1}, 4,
                 GGML_OP_CONV_2D_WINOGRAD_PACK_KERNEL,
                 [](ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) { return conv3x3(ctx, w, x, 1); }});
    c.push_back({"Winograd tile 2", GGML_TYPE_F16, {3, 3, 32, 40}, {36, 34, 32, 1}, 2,
                 GGML_OP_CONV_2D_WINOGRAD_PACK_KERNEL,
                 [](ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) { return conv3x3(ctx, w, x, 1); }});
    return c;
}

void write_values(ggml_tensor* t, const std::vector<float>& v) {
    if (t->type == GGML_TYPE_BF16) {
        std::vector<ggml_bf16_t> h(v.size());
        ggml_fp32_to_bf16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(h[0]));
    } else {
        set_tensor_f32(t, v);
    }
}

ggml_tensor* new_weight(ggml_context* ctx, const PackCase& c) {
    return ggml_new_tensor(ctx, c.wtype, static_cast<int>(c.wshape.size()), c.wshape.data());
}

// An element the cache's fingerprint does not read (it reads 64 words
// evenly spread over the weight): a change there must be noticed by the
// notification alone.
int64_t unsampled_element(int64_t n, ggml_type type) {
    const int64_t words = n * static_cast<int64_t>(ggml_type_size(type)) / 8;
    return ((words - 1) / 63 / 2) * 8 / static_cast<int64_t>(ggml_type_size(type));
}

int64_t count(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t e : shape) n *= e;
    return n;
}

// The result with the weight packed on every call: its buffer is not marked
// as holding weights, so nothing is kept.
std::vector<float> per_call(const PackCase& c, const std::vector<float>& wv, const sd::Tensor<float>& x) {
    auto wm = std::make_shared<RecordingWeightManager>();
    TestRunner runner(wm);
    ggml_tensor* w = new_weight(runner.params_ctx, c);
    runner.alloc_params();
    ggml_backend_buffer_set_usage(runner.params_buffer, GGML_BACKEND_BUFFER_USAGE_ANY);
    write_values(w, wv);
    auto got = runner.run([&](GGMLRunnerContext* ctx) {
        ggml_tensor* y = c.build(ctx->ggml_ctx, w, runner.make_input(x));
        EXPECT_EQ(weight_pack_fun(y->src[c.wtype == GGML_TYPE_BF16 ? 0 : 1]), nullptr) << "packed per call";
        return y;
    });
    EXPECT_TRUE(got.has_value());
    return got.has_value() ? got->values() : std::vector<float>{};
}

// The result of one evaluation whose weight must be served by a kept pack.
std::vector<float> run_kept(TestRunner& runner, const PackCase& c, ggml_tensor* w, const sd::Tensor<float>& x,
                            const char* step) {
    SCOPED_TRACE(step);
    auto got = runner.run([&](GGMLRunnerContext* ctx) {
        ggml_tensor* y  = c.build(ctx->ggml_ctx, w, runner.make_input(x));
        ggml_tensor* wp = y->src[c.wtype == GGML_TYPE_BF16 ? 0 : 1];
        EXPECT_NE(weight_pack_fun(wp), nullptr) << "kept with the weight";
        EXPECT_EQ(ggml_ext_op_kind(wp), c.pack_kind);
        return y;
    });
    EXPECT_TRUE(got.has_value());
    return got.has_value() ? got->values() : std::vector<float>{};
}

struct WinogradTile {
    int saved = ggml_conv_2d_winograd_tile();
    ~WinogradTile() { ggml_conv_2d_winograd_set_tile(saved); }
};

TEST(WeightPackCache, KeptPackEqualsPerCallAndFollowsWeightChanges) {
    WinogradTile restore;
    for (const PackCase& c : cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ggml_conv_2d_winograd_set_tile(c.winograd_tile));
        const int64_t nw = count(c.wshape);
        const sd::Tensor<float> x(c.xshape, random_vector(static_cast<size_t>(count(c.xshape)), 5));
        std::vector<float> w1 = random_vector(static_cast<size_t>(nw), 6);
        const int64_t at = unsampled_element(nw, c.wtype);
        ASSERT_GT(at, 0);
        std::vector<float> w2 = w1;
        w2[static_cast<size_t>(at)] += 0.75f;  // one value
        const std::vector<float> w3 = random_vector(static_cast<size_t>(nw), 7);
        std::vector<float> w4 = w3;
        w4[static_cast<size_t>(at)] = -0.5f;  // one value, by a graph

        auto wm = std::make_shared<RecordingWeightManager>();
    TestRunner runner(wm);
        ggml_tensor* w = new_weight(runner.params_ctx, c);
        runner.alloc_params();
        write_values(w, w1);
        const size_t bytes0 = weight_pack_cache_bytes();
        auto kept = [&](const char* step) { return run_kept(runner, c, w, x, step); };
        const int64_t packs0 = weight_pack_cache_packs_made();
        EXPECT_EQ(kept("first use"), per_call(c, w1, x));
        EXPECT_EQ(weight_pack_cache_packs_made(), packs0 + 1);
        EXPECT_GT(weight_pack_cache_bytes(), bytes0);
        EXPECT_EQ(kept("second use"), per_call(c, w1, x));
        EXPECT_EQ(weight_pack_cache_packs_made(), packs0 + 1) << "served from the kept pack";

        write_values(w, w2);
        weight_pack_cache_weights_changed();
        EXPECT_EQ(kept("one value changed, notified"), per_call(c, w2, x));

        write_values(w, w3);
        EXPECT_EQ(kept("rewritten whole, not notified"), per_call(c, w3, x));

        // A graph writes a run of values into the weight buffer, all but
        // the first as they are.
        const int64_t run = c.wshape[0];
        ASSERT_LE(at + run, nw);
        const sd::Tensor<float> row({run}, std::vector<float>(w4.begin() + at, w4.begin() + at + run));
        ASSERT_TRUE(runner.compute<float>(
                              [&]() {
                                  ggml_cgraph* gf       = runner.new_graph_custom(64);
                                  GGMLRunnerContext ctx = runner.get_context();
                                  ggml_tensor* in       = runner.make_input(row);
                                  ggml_tensor* dst      = ggml_view_1d(ctx.ggml_ctx, w, run, at * ggml_type_size(c.wtype));
                                  ggml_build_forward_expand(gf, ggml_cpy(ctx.ggml_ctx, in, dst));
                                  ggml_build_forward_expand(gf, ggml_scale(ctx.ggml_ctx, in, 1.0f));
                                  return gf;
                              },
                              2)
                        .has_value());
        EXPECT_EQ(kept("one value written by a graph"), per_call(c, w4, x));
        EXPECT_EQ(weight_pack_cache_packs_made(), packs0 + 4);
    }
}

// The file a mapped weight comes from: a safetensors file (its header padded
// as the format's usual writers pad it, so the data is aligned) or a GGUF
// file, holding one weight "w" in the case's type. Returns its path and the
// weight's values.
std::string write_weight_file(const PackCase& c, qd_test::TestModelFormat format, std::vector<float>& values) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    const bool gguf  = format == qd_test::TestModelFormat::GGUF;
    const std::string path = testing::TempDir() + "qd_mapped_pack_" + std::to_string(getpid()) + "_" +
                             info->name() + "_" + std::to_string(c.wtype) + (gguf ? ".gguf" : ".safetensors");
    qd_test::TestModelTensor t;
    t.name        = "w";
    t.value_name  = t.name;
    t.torch_shape = std::vector<int64_t>(c.wshape.rbegin(), c.wshape.rend());
    t.value_shape = t.torch_shape;
    t.bf16        = c.wtype == GGML_TYPE_BF16;
    t.f16         = !t.bf16;
    values        = qd_test::test_model_values(t);
    if (gguf) {
        std::string error;
        EXPECT_TRUE(qd_test::write_tensor_file(path, format, {t}, &error)) << error;
        return path;
    }
    qd_test::StTensor st;
    st.name  = t.name;
    st.shape = t.torch_shape;
    if (t.bf16) {
        std::vector<ggml_bf16_t> h(values.size());
        ggml_fp32_to_bf16_row(values.data(), h.data(), static_cast<int64_t>(values.size()));
        st.dtype = "BF16";
        st.bytes = qd_test::as_bytes(h);
    } else {
        std::vector<ggml_fp16_t> h(values.size());
        ggml_fp32_to_fp16_row(values.data(), h.data(), static_cast<int64_t>(values.size()));
        st.dtype = "F16";
        st.bytes = qd_test::as_bytes(h);
    }
    qd_test::write_safetensors(path, {st});
    return path;
}

TEST(WeightPackCache, MappedWeightIsKeptAndFollowsChangesAndTheMapping) {
    WinogradTile restore;
    for (const PackCase& c : cases())
    for (const auto format : {qd_test::TestModelFormat::Safetensors, qd_test::TestModelFormat::GGUF}) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(format == qd_test::TestModelFormat::GGUF ? "GGUF" : "safetensors");
        ASSERT_TRUE(ggml_conv_2d_winograd_set_tile(c.winograd_tile));
        const int64_t nw = count(c.wshape);
        const sd::Tensor<float> x(c.xshape, random_vector(static_cast<size_t>(count(c.xshape)), 21));
        std::vector<float> w1;
        const std::string path = write_weight_file(c, format, w1);
        ASSERT_EQ(static_cast<int64_t>(w1.size()), nw);
        const int64_t at = unsampled_element(nw, c.wtype);
        ASSERT_GT(at, 0);
        std::vector<float> w2 = w1;
        w2[static_cast<size_t>(at)] = -0.5f;  // one value the fingerprint does not read, by a graph

        auto wm = std::make_shared<RecordingWeightManager>();
        TestRunner runner(wm);
        ggml_tensor* w = new_weight(runner.params_ctx, c);
        const size_t bytes0 = weight_pack_cache_bytes();
        auto kept = [&](const char* step) { return run_kept(runner, c, w, x, step); };
        // Mapped copy-on-write, as when adapters are merged at load.
        auto map = [&](ModelLoader& loader) {
            ASSERT_TRUE(loader.init_from_file(path, ""));
            std::vector<MmapTensorStore> stores = loader.mmap_tensors({{"w", w}}, {}, true);
            ASSERT_EQ(stores.size(), 1u);
            ASSERT_EQ(w->buffer, stores[0].mmap_buffer.get()) << "used in place from the mapping";
        };
        const int64_t packs0 = weight_pack_cache_packs_made();
        {
            ModelLoader loader;
            map(loader);
            if (testing::Test::HasFatalFailure()) return;
            EXPECT_EQ(kept("first use"), per_call(c, w1, x));
            EXPECT_EQ(weight_pack_cache_packs_made(), packs0 + 1);
            EXPECT_GT(weight_pack_cache_bytes(), bytes0);
            EXPECT_EQ(kept("second use"), per_call(c, w1, x));
            EXPECT_EQ(weight_pack_cache_packs_made(), packs0 + 1) << "served from the kept pack";

            // A graph writes a run of values into the mapping, all but the
            // first as they are.
            const int64_t run = c.wshape[0];
            ASSERT_LE(at + run, nw);
            const sd::Tensor<float> row({run}, std::vector<float>(w2.begin() + at, w2.begin() + at + run));
            ASSERT_TRUE(runner.compute<float>(
                                  [&]() {
                                      ggml_cgraph* gf       = runner.new_graph_custom(64);
                                      GGMLRunnerContext ctx = runner.get_context();
                                      ggml_tensor* in       = runner.make_input(row);
                                      ggml_tensor* dst =
                                          ggml_view_1d(ctx.ggml_ctx, w, run, at * ggml_type_size(c.wtype));
                                      ggml_build_forward_expand(gf, ggml_cpy(ctx.ggml_ctx, in, dst));
                                      ggml_build_forward_expand(gf, ggml_scale(ctx.ggml_ctx, in, 1.0f));
                                      return gf;
                                  },
                                  2)
                            .has_value());
            EXPECT_EQ(kept("one value written into the mapping by a graph"), per_call(c, w2, x));
            EXPECT_EQ(weight_pack_cache_packs_made(), packs0 + 2);
        }
        EXPECT_EQ(weight_pack_cache_bytes(), bytes0) << "released with the mapping";

        // Mapped again (the file never saw the write): packed afresh.
        w->buffer = nullptr;
        w->data   = nullptr;
        {
            ModelLoader loader;
            map(loader);
            if (testing::Test::HasFatalFailure()) return;
            EXPECT_EQ(kept("mapped again"), per_call(c, w1, x));
            EXPECT_EQ(weight_pack_cache_packs_made(), packs0 + 3);
        }
        w->buffer = nullptr;
        w->data   = nullptr;
        std::remove(path.c_str());
    }
}

// The weight manager maps a weight in place and frees its mapped block when
// the weights go (a list of adapters changed, a model unregistered): the
// kept pack goes with the block while the loader still maps the file.
TEST(WeightPackCache, ManagerReleasesThePacksOfItsMappedWeights) {
    WinogradTile restore;
    for (const PackCase& c : cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ggml_conv_2d_winograd_set_tile(c.winograd_tile));
        std::vector<float> w1;
        const std::string path = write_weight_file(c, qd_test::TestModelFormat::Safetensors, w1);
        const sd::Tensor<float> x(c.xshape, random_vector(static_cast<size_t>(count(c.xshape)), 31));
        auto wm = std::make_shared<RecordingWeightManager>();
        TestRunner runner(wm);
        ggml_tensor* w = new_weight(runner.params_ctx, c);
        ModelManager mm;
        ASSERT_TRUE(mm.loader.init_from_file(path, ""));
        mm.enable_mmap = true;
        ASSERT_TRUE(mm.register_param_tensors("A", {{"w", w}}, ModelManager::Resident, cpu_backend(), cpu_backend()));
        const size_t bytes0 = weight_pack_cache_bytes();
        for (const char* step : {"mapped", "mapped again"}) {
            SCOPED_TRACE(step);
            ASSERT_TRUE(mm.prepare_params({w}));
            ASSERT_EQ(mm.params_blocks.size(), 1u);
            EXPECT_EQ(mm.params_blocks.front()->buffer, nullptr) << "used in place from the mapping";
            auto got = runner.run([&](GGMLRunnerContext* ctx) {
                ggml_tensor* y = c.build(ctx->ggml_ctx, w, runner.make_input(x));
                EXPECT_NE(weight_pack_fun(y->src[c.wtype == GGML_TYPE_BF16 ? 0 : 1]), nullptr);
                return y;
            });
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->values(), per_call(c, w1, x));
            EXPECT_GT(weight_pack_cache_bytes(), bytes0);
            mm.release_compute_backend_params({w});
            mm.release_all();
            EXPECT_EQ(weight_pack_cache_bytes(), bytes0) << "released with the block";
        }
        std::remove(path.c_str());
    }
}

TEST(WeightPackCache, WeightComputedInTheGraphIsPackedPerCall) {
    WinogradTile restore;
    for (const PackCase& c : cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ggml_conv_2d_winograd_set_tile(c.winograd_tile));
        const int64_t nw = count(c.wshape);
        const sd::Tensor<float> x(c.xshape, random_vector(static_cast<size_t>(count(c.xshape)), 11));
        const std::vector<float> base = random_vector(static_cast<size_t>(nw), 12);
        std::vector<float> d1 = random_vector(static_cast<size_t>(nw), 13, -0.1f, 0.1f);
        std::vector<float> d2 = d1;
        d2[static_cast<size_t>(unsampled_element(nw, c.wtype))] += 0.5f;  // one value changed, unnotified
        auto wm = std::make_shared<RecordingWeightManager>();
    TestRunner runner(wm);
        ggml_tensor* w = new_weight(runner.params_ctx, c);
        ggml_tensor* d = new_weight(runner.params_ctx, c);
        runner.alloc_params();
        write_values(w, base);
        const size_t bytes0 = weight_pack_cache_bytes();
        for (const auto* dv : {&d1, &d2}) {
            write_values(d, *dv);
            auto got = runner.run([&](GGMLRunnerContext* ctx) {
                ggml_tensor* sum = ggml_add(ctx->ggml_ctx, w, d);
                EXPECT_FALSE(weight_pack_cacheable(sum));
                return c.build(ctx->ggml_ctx, sum, runner.make_input(x));
            });
            ASSERT_TRUE(got.has_value());
            // The sum in the weight's type, as the graph's addition rounds it.
            std::vector<float> s(base.size());
            {
                auto wm2 = std::make_shared<RecordingWeightManager>();
                TestRunner r2(wm2);
                ggml_tensor* a = new_weight(r2.params_ctx, c);
                ggml_tensor* b = new_weight(r2.params_ctx, c);
                r2.alloc_params();
                write_values(a, base);
                write_values(b, *dv);
                auto sum = r2.run([&](GGMLRunnerContext* ctx) {
                    return ggml_cast(ctx->ggml_ctx, ggml_add(ctx->ggml_ctx, a, b), GGML_TYPE_F32);
                });
                ASSERT_TRUE(sum.has_value());
                s = sum->values();
            }
            EXPECT_EQ(got->values(), per_call(c, s, x));
        }
        EXPECT_EQ(weight_pack_cache_bytes(), bytes0) << "nothing kept of a computed weight";
    }
}

// The default bound follows the memory the process may use: a quarter of
// the smallest of physical memory and the group's limit, never above 4 GiB;
// QD_WEIGHT_PACK_CACHE_MIB replaces it when it is a number.
TEST(WeightPackCache, DefaultBoundFollowsTheProcessLimit) {
    using qd_test::kGiB;
    using qd_test::kMiB;
    struct Env {
        const char* was;
        std::string saved;
        Env() : was(std::getenv("QD_WEIGHT_PACK_CACHE_MIB")), saved(was ? was : "") {}
        ~Env() { was ? setenv("QD_WEIGHT_PACK_CACHE_MIB", saved.c_str(), 1) : unsetenv("QD_WEIGHT_PACK_CACHE_MIB"); }
    } restore;
    struct Case {
        const char* name;
        uint64_t physical;
        const char* group_limit;  // memory.max of the process's group
        const char* env;          // null: unset
        size_t want;
    } cases[] = {
        {"machine of 23 GiB, group limited to 3 GiB", 23 * kGiB, "3221225472", nullptr, 768 * kMiB},
        {"same machine, no group limit", 23 * kGiB, "max", nullptr, 4 * kGiB},
        {"small machine, no group limit", 6 * kGiB, "max", nullptr, 1536 * kMiB},
        {"group limit above the machine", 6 * kGiB, "68719476736", nullptr, 1536 * kMiB},
        {"the environment replaces it", 23 * kGiB, "3221225472", "2048", 2048 * kMiB},
        {"the environment turns it off", 23 * kGiB, "max", "0", 0},
        {"an environment value that is no number is ignored", 23 * kGiB, "3221225472", "lots", 768 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qd_test::FakeProcTree tree({{"/proc/meminfo", qd_test::meminfo(c.physical, c.physical / 2)},
                                    {"/proc/self/cgroup", "0::/job\n"},
                                    {"/proc/self/mountinfo", qd_test::kMountinfoV2},
                                    {"/sys/fs/cgroup/job/memory.max", c.group_limit}});
        c.env ? setenv("QD_WEIGHT_PACK_CACHE_MIB", c.env, 1) : unsetenv("QD_WEIGHT_PACK_CACHE_MIB");
        EXPECT_EQ(weight_pack_cache_default_budget(sd::platform::ProcessMemory(tree.root()).limit()), c.want);
    }
}

}  // namespace
