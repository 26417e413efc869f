// The fused group norm with scale and shift against the GroupNorm layer's
// form built from ggml's operations (group_norm, mul, add): the same values
// bit for bit over channel counts that do and do not divide into the
// groups, batches, single-column and single-row images, offset inputs and
// thread counts; the norm of the activations plus one addend per channel
// and image against the addition stored before the norm; and where the
// layer takes it.
#include <gtest/gtest.h>

#include <cstring>

#include "core/kernels/ggml_group_norm_rows.h"
#include "core/kernels/graph_backend.h"
#include "core/graph/graph_test_util.h"

using namespace graph_test;

namespace {

struct NormCase {
    const char* name;
    int64_t W, H, C, N;
    int groups;
    float offset;  // added to the inputs: a mean far from zero
};

const NormCase kCases[] = {
    {"one channel per group", 5, 3, 4, 1, 4, 0.f},
    {"two channels per group, batch 2", 7, 6, 8, 2, 4, 0.f},
    {"channels not a multiple of the groups", 9, 4, 10, 1, 4, 0.f},
    {"32 groups of 4 channels, offset inputs", 11, 5, 128, 1, 32, 30.f},
    {"single column", 1, 13, 6, 1, 3, 0.f},
    {"single row, batch 3", 17, 1, 6, 3, 2, -5.f},
};

// What one run of the GroupNorm layer with weights wv and biases bv gave on
// `threads` threads: in a context marked as the CPU's (ours) or not (the
// form built from ggml's operations); forward(norm, ctx, runner) builds the
// output node. The fused norms and the additions of its graph are counted.
struct NormRun {
    std::optional<sd::Tensor<float>> out;
    int fused = -1, adds = -1;
};

template <typename Forward>
NormRun run_norm(const NormCase& c, const std::vector<float>& wv, const std::vector<float>& bv, bool marked,
                 int threads, Forward&& forward) {
    OrderedMap<std::string, TensorStorage> storage;
    auto wm = std::make_shared<RecordingWeightManager>();
    TestRunner runner(wm);
    GroupNorm norm(c.groups, c.C);
    norm.init(runner.params_ctx, storage, "n");
    runner.alloc_params();
    set_tensor_f32(norm.params["weight"], wv);
    set_tensor_f32(norm.params["bias"], bv);
    NormRun r;
    r.out = runner.run(
        [&](GGMLRunnerContext* ctx) {
            if (!marked) ggml_ext_mark_cpu_context(ctx->ggml_ctx, false);
            ggml_tensor* y     = forward(norm, ctx, runner);
            ggml_cgraph* probe = ggml_new_graph(ctx->ggml_ctx);
            ggml_build_forward_expand(probe, y);
            r.fused = count_nodes(probe, GGML_OP_GROUP_NORM_AFFINE);
            r.adds  = count_nodes(probe, GGML_OP_ADD);
            return y;
        },
        threads);
    return r;
}

// The unmarked form on one thread, then ours on 1 and 3 threads, each the
// same bits; check(marked, run) sees every run.
template <typename Forward, typename Check>
std::optional<sd::Tensor<float>> expect_same_bits(const NormCase& c, const std::vector<float>& wv,
                                                  const std::vector<float>& bv, Forward&& forward, Check&& check) {
    std::optional<sd::Tensor<float>> want;
    for (int marked = 0; marked < 2; marked++) {
        for (int threads : {1, 3}) {
            if (marked == 0 && threads == 3) continue;
            SCOPED_TRACE(testing::Message() << (marked ? "ours" : "ggml operations") << ", " << threads << " threads");
            NormRun r = run_norm(c, wv, bv, marked, threads, forward);
            EXPECT_TRUE(r.out.has_value());
            if (!r.out) return std::nullopt;
            check(marked != 0, r);
            if (!want) {
                want = r.out;
                continue;
            }
            EXPECT_EQ(r.out->shape(), want->shape());
            if (r.out->shape() == want->shape()) {
                EXPECT_EQ(std::memcmp(r.out->data(), want->data(), r.out->numel() * sizeof(float)), 0);
            }
        }
    }
    return want;
}

TEST(GroupNormRows, EqualsGgmlOperations) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto xv = random_vector(static_cast<size_t>(c.W * c.H * c.C * c.N), 51);
        for (auto& v : xv) v += c.offset;
        const sd::Tensor<float> x({c.W, c.H, c.C, c.N}, xv);
        const auto wv = random_vector(static_cast<size_t>(c.C), 52);
        const auto bv = random_vector(static_cast<size_t>(c.C), 53);
        auto forward  = [&](GroupNorm& norm, GGMLRunnerContext* ctx, TestRunner& runner) {
            return norm.forward(ctx, runner.make_input(x));
        };
        const auto got = expect_same_bits(c, wv, bv, forward,
                                          [](bool ours, const NormRun& r) { EXPECT_EQ(r.fused, ours ? 1 : 0); });
        ASSERT_TRUE(got.has_value());
        // The output is normalised: not a copy of the input.
        EXPECT_GT(max_abs_diff(got->values(), xv), 0.1f);
    }
}

TEST(GroupNormRows, AddendEqualsAdditionBeforeTheNorm) {
    for (const auto& c : kCases) {
        for (bool broadcast : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (broadcast ? ", one addend row for the batch" : ""));
            auto xv = random_vector(static_cast<size_t>(c.W * c.H * c.C * c.N), 54);
            for (auto& v : xv) v += c.offset;
            const sd::Tensor<float> x({c.W, c.H, c.C, c.N}, xv);
            const int64_t en = broadcast ? 1 : c.N;
            const sd::Tensor<float> e({1, 1, c.C, en}, random_vector(static_cast<size_t>(c.C * en), 55, -3.f, 3.f));
            const auto wv = random_vector(static_cast<size_t>(c.C), 56);
            const auto bv = random_vector(static_cast<size_t>(c.C), 57);
            auto forward  = [&](GroupNorm& norm, GGMLRunnerContext* ctx, TestRunner& runner) {
                return norm.forward_added(ctx, runner.make_input(x), runner.make_input(e));
            };
            // Ours adds within the norm; a batch sharing one addend row is
            // left to ggml's broadcasting addition, then normed as usual.
            expect_same_bits(c, wv, bv, forward, [&](bool ours, const NormRun& r) {
                if (!ours) return;
                EXPECT_EQ(r.fused, 1);
                EXPECT_EQ(r.adds, en != c.N ? 1 : 0);
            });
        }
    }
}

TEST(GroupNormRows, RefusesWhatItDoesNotHandle) {
    GraphProbe g;
    struct Case {
        const char* name;
        ggml_type x_type, w_type;
        int64_t C, wn;
        int groups;
        bool ok;
    };
    const Case cases[] = {
        {"supported", GGML_TYPE_F32, GGML_TYPE_F32, 8, 8, 4, true},
        {"F16 input", GGML_TYPE_F16, GGML_TYPE_F32, 8, 8, 4, false},
        {"F16 weight", GGML_TYPE_F32, GGML_TYPE_F16, 8, 8, 4, false},
        {"weight of another width", GGML_TYPE_F32, GGML_TYPE_F32, 8, 7, 4, false},
        {"more groups than channels", GGML_TYPE_F32, GGML_TYPE_F32, 3, 3, 4, false},
        {"no groups", GGML_TYPE_F32, GGML_TYPE_F32, 8, 8, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ggml_tensor* x = ggml_new_tensor_4d(g.ctx, c.x_type, 5, 4, c.C, 1);
        ggml_tensor* w = ggml_new_tensor_1d(g.ctx, c.w_type, c.wn);
        ggml_tensor* b = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, c.wn);
        EXPECT_EQ(ggml_group_norm_affine_supported(x, c.groups, w, b), c.ok);
    }
    ggml_tensor* x = ggml_new_tensor_4d(g.ctx, GGML_TYPE_F32, 6, 4, 8, 1);
    ggml_tensor* w = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, 8);
    EXPECT_FALSE(ggml_group_norm_affine_supported(ggml_view_4d(g.ctx, x, 5, 4, 8, 1, x->nb[1], x->nb[2], x->nb[3], 0),
                                                  4, w, w))
        << "rows with gaps";
    ggml_tensor* e = ggml_new_tensor_4d(g.ctx, GGML_TYPE_F32, 1, 1, 8, 1);
    EXPECT_TRUE(ggml_group_norm_affine_supported(x, 4, w, w, e));
    EXPECT_FALSE(ggml_group_norm_affine_supported(x, 4, w, w, ggml_new_tensor_4d(g.ctx, GGML_TYPE_F32, 1, 1, 8, 2)))
        << "addend of another batch";
    EXPECT_FALSE(ggml_group_norm_affine_supported(x, 4, w, w, ggml_new_tensor_4d(g.ctx, GGML_TYPE_F32, 2, 1, 8, 1)))
        << "addend of more than one value a channel";
    EXPECT_FALSE(ggml_group_norm_affine_supported(x, 4, w, w, ggml_new_tensor_4d(g.ctx, GGML_TYPE_F16, 1, 1, 8, 1)))
        << "F16 addend";
}

}  // namespace
