// The one-pass gated GELU against ggml's own (ggml_geglu_swapped), bit for
// bit: every F16 value as the GELU's input (the table's whole range), F32
// values across the table's ends at +-10, NaNs of both signs with payloads
// in either half, infinities, signed zeros and subnormals; every
// instruction-set form over tails of every length; the graph node over
// shapes, row views and thread counts; and where a graph gets which form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/graph/graph_test_util.h"
#include "core/kernels/cpu_isa.h"
#include "core/kernels/fused_rows_test_util.h"
#include "core/kernels/gemm/gemm_bf16w.h"
#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/gemm_test_util.h"
#include "core/kernels/ggml_geglu_rows.h"
#include "core/kernels/graph_backend.h"
#include "ggml-cpu.h"
#include "model/common/block.h"

using namespace graph_test;

namespace {

float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

// Values where the table or the formula shows: the ends of the table's
// range and their neighbours, NaNs (quiet and signalling, both signs, with
// payloads), infinities, signed zeros, subnormals, F16's overflow edge.
std::vector<float> special_values() {
    std::vector<float> v = {0.0f, -0.0f, 10.0f, -10.0f, std::nextafter(10.0f, 0.0f), std::nextafter(-10.0f, 0.0f),
                            std::nextafter(10.0f, 20.0f), std::nextafter(-10.0f, -20.0f), INFINITY, -INFINITY,
                            1e-40f, -1e-40f, 3e-8f, -3e-8f, 65504.0f, 65520.0f, -65520.0f, 1e30f, -1e30f, 1.0f,
                            -1.0f, 0.5f, -3.0f, 11.0f, -11.0f};
    for (uint32_t u : {0x7fc00000u, 0xffc00000u, 0x7fc12345u, 0xff812345u, 0x7f800001u, 0x7fa00000u}) {
        v.push_back(from_bits(u));
    }
    return v;
}

// The GELU inputs of the checks: every F16 value, the special values, and
// F32 values drawn over [-12, 12] and close to 0 (where F16 rounds
// subnormally).
std::vector<float> gelu_inputs() {
    std::vector<float> x;
    for (uint32_t h = 0; h < 65536; h++) x.push_back(ggml_fp16_to_fp32(static_cast<ggml_fp16_t>(h)));
    for (float s : special_values()) x.push_back(s);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> wide(-12.f, 12.f), small(-1e-4f, 1e-4f);
    for (int i = 0; i < 40000; i++) x.push_back(wide(rng));
    for (int i = 0; i < 10000; i++) x.push_back(small(rng));
    return x;
}

// Gates: ordinary values, and every special value against every input
// (NaN gate with NaN GELU, infinite gate with a zero GELU, ...).
std::vector<float> gates_for(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-4.f, 4.f);
    const std::vector<float> s = special_values();
    std::vector<float> g(n);
    for (size_t i = 0; i < n; i++) g[i] = (i % 3 == 0) ? s[(i / 3) % s.size()] : u(rng);
    return g;
}

// ggml's gated GELU of rows [g, x] (n floats each), on its own CPU graph.
std::vector<float> ggml_geglu(const std::vector<float>& g, const std::vector<float>& x, int64_t n) {
    const int64_t rows = static_cast<int64_t>(g.size()) / n;
    ggml_init_params params{static_cast<size_t>(3 * rows * n) * sizeof(float) + 8 * ggml_tensor_overhead() +
                                ggml_graph_overhead() + 4096,
                            nullptr, false};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* p    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2 * n, rows);
    auto* d           = static_cast<float*>(p->data);
    for (int64_t r = 0; r < rows; r++) {
        std::memcpy(d + r * 2 * n, g.data() + r * n, static_cast<size_t>(n) * sizeof(float));
        std::memcpy(d + r * 2 * n + n, x.data() + r * n, static_cast<size_t>(n) * sizeof(float));
    }
    ggml_tensor* y  = ggml_geglu_swapped(ctx, p);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 2), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<const float*>(y->data), static_cast<const float*>(y->data) + rows * n);
    ggml_free(ctx);
    return out;
}

int64_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
    for (size_t i = 0; i < a.size(); i++) {
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<int64_t>(i);
    }
    return -1;
}

struct Form {
    const char* name;
    bool runs;
    void (*fn)(const float*, const float*, float*, int64_t, const float*);
};

std::vector<Form> forms() {
    std::vector<Form> f = {{"generic", true, qd_geglu_rows_generic}};
#if defined(__x86_64__) || defined(_M_X64)
    f.push_back({"avx2", qd_cpu_avx2(), qd_geglu_rows_avx2});
    f.push_back({"avx512", qd_cpu_avx512(), qd_geglu_rows_avx512});
#endif
    return f;
}

}  // namespace

// Each form over all the inputs at once, and over every tail length (1 to
// 40 floats: the vector widths' remainders), against ggml's op.
TEST(GegluRows, FormsGiveGgmlBits) {
    const std::vector<float> x = gelu_inputs();
    const std::vector<float> g = gates_for(x.size(), 9);
    const std::vector<float> want = ggml_geglu(g, x, static_cast<int64_t>(x.size()));
    const float* table = qd_geglu_table();
    for (const Form& f : forms()) {
        if (!f.runs) continue;
        SCOPED_TRACE(f.name);
        std::vector<float> got(x.size());
        f.fn(g.data(), x.data(), got.data(), static_cast<int64_t>(x.size()), table);
        const int64_t at = first_difference(got, want);
        EXPECT_EQ(at, -1) << "x " << (at >= 0 ? x[at] : 0.f) << " g " << (at >= 0 ? g[at] : 0.f);
        for (int64_t n = 1; n <= 40; n++) {
            SCOPED_TRACE(n);
            // The last n inputs (specials and drawn values) as one row.
            const std::vector<float> xs(x.end() - n, x.end()), gs(g.end() - n, g.end());
            std::vector<float> part(static_cast<size_t>(n));
            f.fn(gs.data(), xs.data(), part.data(), n, table);
            EXPECT_EQ(first_difference(part, std::vector<float>(want.end() - n, want.end())), -1);
        }
    }
}

// The node against ggml's op on the same graph input, over 1, 3 and 8
// threads: shapes whose rows do not fill the threads' blocks, 4-D batches,
// and rows read from a view into wider rows.
TEST(GegluRows, NodeMatchesGgmlOp) {
    struct Case {
        const char* name;
        int64_t half, rows, batch, batch2;
        int64_t wide, offset;  // the projection: `2 * half` of each `wide`-float row from `offset`
        float range;
    };
    const Case cases[] = {
        {"one element per half", 1, 1, 1, 1, 2, 0, 3.f},
        {"odd half width, rows that split blocks", 7, 5, 1, 1, 14, 0, 12.f},
        {"4-D", 17, 3, 2, 2, 34, 0, 12.f},
        {"wide rows, few of them", 1280, 3, 1, 1, 2560, 0, 12.f},
        {"a view into wider rows", 24, 9, 2, 1, 60, 5, 12.f},
        {"values past F16's range", 33, 4, 1, 1, 66, 0, 1e5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = static_cast<size_t>(c.wide * c.rows * c.batch * c.batch2);
        std::vector<float> v = random_vector(n, 61, -c.range, c.range);
        const std::vector<float> s = special_values();
        for (size_t i = 0; i < n; i += 5) v[i] = s[(i / 5) % s.size()];
        const sd::Tensor<float> h({c.wide, c.rows, c.batch, c.batch2}, v);
        auto build = [&](bool fused, TestRunner& runner, ggml_context* g) {
            ggml_tensor* ht = runner.make_input(h);
            ggml_tensor* p  = ht;
            if (c.wide != 2 * c.half) {
                p = ggml_view_4d(g, ht, 2 * c.half, c.rows, c.batch, c.batch2, ht->nb[1], ht->nb[2], ht->nb[3],
                                 static_cast<size_t>(c.offset) * sizeof(float));
            }
            return fused ? ggml_geglu_rows(g, p) : ggml_geglu_swapped(g, ggml_cont(g, p));
        };
        qd_test::expect_fused_gives_unfused_bits(build, GGML_OP_GEGLU_ROWS);
    }
}

// Which tensors the node takes, and which form the GEGLU block builds: the
// node on the CPU, ggml's op on other backends (an unmarked context).
TEST(GegluRows, Choice) {
    ggml_init_params p{};
    p.mem_size      = 64 * ggml_tensor_overhead();
    p.no_alloc      = true;
    ggml_context* g = ggml_init(p);
    ggml_tensor* x  = ggml_new_tensor_2d(g, GGML_TYPE_F32, 8, 6);
    struct {
        const char* what;
        ggml_tensor* p;
        bool supported;
    } cases[] = {
        {"contiguous F32", x, true},
        {"odd width", ggml_new_tensor_2d(g, GGML_TYPE_F32, 7, 6), false},
        {"F16", ggml_new_tensor_2d(g, GGML_TYPE_F16, 8, 6), false},
        {"transposed view", ggml_transpose(g, x), false},
        {"row view", ggml_view_2d(g, x, 4, 6, x->nb[1], 2 * sizeof(float)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ggml_geglu_rows_supported(c.p), c.supported);
    }
    ggml_free(g);
    for (bool on_cpu : {true, false}) {
        SCOPED_TRACE(on_cpu);
        TestRunner runner;
        GEGLU geglu(8, 5);
        OrderedMap<std::string, TensorStorage> storage;
        geglu.init(runner.params_ctx, storage, "g");
        GraphProbe probe(cpu_backend());
        ggml_ext_mark_cpu_context(probe.ctx, on_cpu);
        ggml_tensor* out = geglu.forward(&probe.rctx, ggml_new_tensor_2d(probe.ctx, GGML_TYPE_F32, 8, 3));
        EXPECT_EQ(ggml_ext_op_kind(out), on_cpu ? GGML_OP_GEGLU_ROWS : static_cast<int>(GGML_OP_GLU));
        ggml_ext_mark_cpu_context(probe.ctx, false);
    }
}

namespace {

// An F16 or BF16 weight set from F32 values (as the type stores them).
void set_weight(ggml_tensor* t, const std::vector<float>& v) {
    if (t->type != GGML_TYPE_BF16) {
        set_tensor_f32(t, v);
        return;
    }
    std::vector<ggml_bf16_t> h(v.size());
    ggml_fp32_to_bf16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_bf16_t));
}

// Whether a node of `kind` is among t's sources, to a few levels.
bool has_source_of_kind(const ggml_tensor* t, int kind, int depth = 4) {
    if (t == nullptr || depth < 0) return false;
    if (ggml_ext_op_kind(t) == kind) return true;
    for (const ggml_tensor* s : t->src) {
        if (has_source_of_kind(s, kind, depth - 1)) return true;
    }
    return false;
}

}  // namespace

// The output product gating its activations while it packs them against
// ggml's gate followed by the same product, bit for bit, on every product
// variant the CPU runs and 1, 3 and 8 threads (the reference on 2): depths
// of one and several blocks and a partial block, row counts that leave
// partial groups, batches, a bias, special values in the projection; and
// the shapes the gated pack leaves to the gate and the product.
TEST(GegluRows, PackedProductMatchesGateThenProduct) {
    struct Case {
        const char* name;
        int64_t K, M, rows, batch;
        bool bias;
        ggml_type wtype;
        bool fused;  // whether a gated pack applies
    };
    const Case cases[] = {
        {"one depth block, partial groups", 40, 24, 77, 1, true, GGML_TYPE_F16, true},
        {"several depth blocks and a partial one", 330, 20, 70, 2, false, GGML_TYPE_F16, true},
        {"odd depth", 37, 9, 129, 1, true, GGML_TYPE_F16, true},
        {"few rows: the dot form, gate first", 16, 8, 3, 1, true, GGML_TYPE_F16, false},
        // The BF16 dot, where the CPU has it, gates in its own packing.
        {"BF16 weight", 48, 16, 70, 1, true, GGML_TYPE_BF16, true},
        {"BF16 weight, odd depth over several blocks", 331, 12, 45, 2, false, GGML_TYPE_BF16, true},
    };
    GemmIsaReset reset;
    for (const Case& c : cases) {
        const size_t np = static_cast<size_t>(2 * c.K * c.rows * c.batch);
        std::vector<float> pv = random_vector(np, 81, -12.f, 12.f);
        const std::vector<float> s = special_values();
        for (size_t i = 0; i < np; i += 7) {
            const float v = s[(i / 7) % s.size()];
            if (!std::isnan(v) && !std::isinf(v) && std::fabs(v) < 1e5f) pv[i] = v;  // finite sums
        }
        const sd::Tensor<float> proj({2 * c.K, c.rows, c.batch}, pv);
        const std::vector<float> wv = random_vector(static_cast<size_t>(c.K * c.M), 82, -0.5f, 0.5f);
        const std::vector<float> bv = random_vector(static_cast<size_t>(c.M), 83);
        for (GemmF16wIsa isa : runnable_gemm_isas()) {
            ASSERT_TRUE(gemm_f16w_force_isa(isa));
            bool bf16_dot = false;  // whether the BF16 dot takes the gated activations
            auto run      = [&](bool fused, int threads, bool* had_pack) {
                auto wm = std::make_shared<RecordingWeightManager>();
                TestRunner runner(wm);
                ggml_tensor* w = ggml_new_tensor_2d(runner.params_ctx, c.wtype, c.K, c.M);
                ggml_tensor* b = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.M);
                runner.alloc_params();
                set_weight(w, wv);
                set_tensor_f32(b, bv);
                return runner.run(
                    [&](GGMLRunnerContext* ctx) {
                        ggml_context* g = ctx->ggml_ctx;
                        ggml_tensor* p  = runner.make_input(proj);
                        ggml_tensor* bb = c.bias ? b : nullptr;
                        bf16_dot        = ggml_mul_mat_bf16w_supported(w, ggml_geglu_swapped(g, p));
                        ggml_tensor* y  = fused ? ggml_mul_mat_f16w_geglu_linear(g, w, p, bb) : nullptr;
                        *had_pack       = y != nullptr;
                        if (y == nullptr) {
                            ggml_tensor* h = ggml_geglu_swapped(g, p);
                            y              = ggml_mul_mat_f16w_linear(g, w, h, bb);
                            if (y == nullptr) y = bb ? ggml_add(g, ggml_mul_mat(g, w, h), bb) : ggml_mul_mat(g, w, h);
                        } else {
                            EXPECT_TRUE(has_source_of_kind(y, bf16_dot ? GGML_OP_MUL_MAT_BF16W_PACK_GEGLU
                                                                       : GGML_OP_MUL_MAT_F16W_PACK_GEGLU));
                        }
                        return y;
                    },
                    threads);
            };
            bool had_pack  = false;
            const auto ref = run(false, 2, &had_pack);
            ASSERT_TRUE(ref.has_value());
            for (int threads : {1, 3, 8}) {
                SCOPED_TRACE(testing::Message() << c.name << ", kernel " << static_cast<int>(isa) << ", " << threads
                                                << " threads");
                const auto got = run(true, threads, &had_pack);
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(had_pack, c.fused);
                ASSERT_EQ(got->shape(), ref->shape());
                EXPECT_EQ(std::memcmp(got->data(), ref->data(), ref->numel() * sizeof(float)), 0);
            }
        }
    }
}

// The feed-forward block with F16 and BF16 weights on the CPU: its output
// product gates while packing, with the bits of the projection, ggml's gate
// and the output layer one after the other, on 1 and 3 threads.
TEST(GegluRows, FeedForwardGatesInItsProduct) {
    const int64_t dim = 16, rows = 70;
    const sd::Tensor<float> x({dim, rows}, random_vector(static_cast<size_t>(dim * rows), 91, -3.f, 3.f));
    for (auto [wtype, threads] : {std::pair{GGML_TYPE_F16, 1}, std::pair{GGML_TYPE_F16, 3},
                                  std::pair{GGML_TYPE_BF16, 1}, std::pair{GGML_TYPE_BF16, 3}}) {
        SCOPED_TRACE(testing::Message() << ggml_type_name(wtype) << ", " << threads << " threads");
        std::optional<sd::Tensor<float>> got[2];
        for (int fused = 0; fused < 2; fused++) {
            OrderedMap<std::string, TensorStorage> storage;
            for (const char* name : {"ff.net.0.proj.weight", "ff.net.2.weight"}) {
                TensorStorage ts;
                ts.type       = wtype;
                storage[name] = ts;
            }
            auto wm = std::make_shared<RecordingWeightManager>();
            TestRunner runner(wm);
            FeedForward ff(dim, dim);
            ff.init(runner.params_ctx, storage, "ff");
            runner.alloc_params();
            auto* proj = dynamic_cast<Linear*>(ff.blocks["net.0"]->blocks["proj"].get());
            auto* out  = dynamic_cast<Linear*>(ff.blocks["net.2"].get());
            ASSERT_EQ(out->params["weight"]->type, wtype);
            set_weight(proj->params["weight"], random_vector(static_cast<size_t>(dim * 8 * dim), 92, -1.f, 1.f));
            set_tensor_f32(proj->params["bias"], random_vector(static_cast<size_t>(8 * dim), 93));
            set_weight(out->params["weight"], random_vector(static_cast<size_t>(4 * dim * dim), 94, -1.f, 1.f));
            set_tensor_f32(out->params["bias"], random_vector(static_cast<size_t>(dim), 95));
            got[fused] = runner.run(
                [&](GGMLRunnerContext* ctx) {
                    ggml_tensor* in = runner.make_input(x);
                    if (fused) {
                        ggml_tensor* y = ff.forward(ctx, in);
                        EXPECT_TRUE(has_source_of_kind(y, GGML_OP_MUL_MAT_F16W_PACK_GEGLU) ||
                                    has_source_of_kind(y, GGML_OP_MUL_MAT_BF16W_PACK_GEGLU));
                        return y;
                    }
                    return out->forward(ctx, ggml_geglu_swapped(ctx->ggml_ctx, proj->forward(ctx, in)));
                },
                threads);
            ASSERT_TRUE(got[fused].has_value());
        }
        ASSERT_EQ(got[0]->shape(), got[1]->shape());
        EXPECT_EQ(std::memcmp(got[0]->data(), got[1]->data(), got[0]->numel() * sizeof(float)), 0);
    }
}
