// The tiled attention operation against a double-precision reference over
// head widths the models use, token counts that leave partial query and key
// blocks, grouped key/value heads, batch 2, every mask form (one row for all
// queries, a row per query, a plane per head, keys hidden from whole
// queries and whole key blocks), F32 and F16 inputs, every kernel variant
// the machine runs and 1 or 3 threads; then the attention helper with the
// operation against ggml's own attention ops in both input layouts and
// against PyTorch, and which graph the helper builds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "core/kernels/attention_tiled.h"
#include "core/kernels/gemm/gemm_bf16w.h"
#include "core/kernels/graph_backend.h"
#include "core/graph/graph_test_util.h"

using namespace graph_test;

namespace {

enum class Mask { None, Rows, OneRow, Planes, HiddenQueries, HiddenBlock };

struct TiledCase {
    const char* name;
    int64_t D, Dv, H, Hkv, Lq, Lk, N;
    Mask mask;
    bool f16;
};

const TiledCase kCases[] = {
    {"width 40, partial query and key blocks", 40, 40, 2, 2, 67, 71, 1, Mask::None, false},
    {"width 40, a mask row per query", 40, 40, 2, 2, 67, 71, 1, Mask::Rows, false},
    {"width 64, one query, batch 2", 64, 64, 2, 2, 1, 77, 2, Mask::None, false},
    {"width 64, one mask row for all queries", 64, 64, 2, 2, 33, 130, 2, Mask::OneRow, false},
    {"width 80, grouped key/value heads", 80, 80, 4, 2, 70, 33, 1, Mask::None, false},
    {"width 80, a mask plane per head", 80, 80, 3, 3, 19, 65, 2, Mask::Planes, false},
    {"width 128, queries whose keys are all hidden", 128, 128, 2, 1, 9, 65, 1, Mask::HiddenQueries, false},
    {"width 160, a hidden key block", 160, 160, 1, 1, 40, 200, 1, Mask::HiddenBlock, false},
    {"width 8, value width 20", 8, 20, 4, 4, 5, 7, 2, Mask::None, false},
    {"width 40, F16 inputs and mask", 40, 40, 2, 2, 67, 71, 1, Mask::Rows, true},
    {"width 72, F16 inputs, one key", 72, 72, 2, 1, 31, 1, 1, Mask::None, true},
    // Value widths whose output tiles mix full and one-narrower widths
    // (45), or end in a tile of one column (13); 131 keys leave a last
    // block of 3.
    {"width 96, value width 45, a mask row per query", 96, 45, 2, 2, 37, 131, 1, Mask::Rows, false},
    {"width 16, value width 13, batch 2", 16, 13, 3, 1, 18, 131, 2, Mask::None, false},
    // The UNet's head widths with value widths (23, 5, 160) and key
    // counts (89, 150) that leave narrow last output tiles and short last
    // key blocks.
    {"width 40, value width 23, 89 keys, a mask row per query", 40, 23, 2, 2, 45, 89, 1, Mask::Rows, false},
    {"width 160, value width 5, 150 keys", 160, 5, 2, 2, 33, 150, 1, Mask::None, false},
    {"width 80, value width 160, 89 keys, one mask row", 80, 160, 2, 1, 35, 89, 1, Mask::OneRow, false},
};

// Mask values [Lk, rows, planes] of a case, with its rows and planes.
struct MaskData {
    std::vector<float> values;
    int64_t rows = 0, planes = 0;
};

MaskData make_mask(const TiledCase& c) {
    MaskData m;
    if (c.mask == Mask::None) {
        return m;
    }
    m.rows   = c.mask == Mask::OneRow ? 1 : c.Lq;
    m.planes = c.mask == Mask::Planes ? c.H : 1;
    m.values = random_vector(static_cast<size_t>(c.Lk * m.rows * m.planes), 24, -3.f, 1.f);
    if (c.mask == Mask::HiddenQueries) {
        // Queries 0, 3, 6, ... see no key.
        for (int64_t i = 0; i < m.rows; i += 3)
            for (int64_t j = 0; j < c.Lk; j++) m.values[static_cast<size_t>(i * c.Lk + j)] = -INFINITY;
    }
    if (c.mask == Mask::HiddenBlock) {
        // Keys 64..127 (one whole key block) are hidden from every query.
        for (int64_t i = 0; i < m.rows; i++)
            for (int64_t j = 64; j < 128; j++) m.values[static_cast<size_t>(i * c.Lk + j)] = -INFINITY;
    }
    return m;
}

std::vector<float> f16_rounded(std::vector<float> v) {
    for (auto& x : v) {
        x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    }
    return v;
}

// Double-precision attention, q [D, H, Lq, N], k [D, Hkv, Lk, N], v [Dv,
// Hkv, Lk, N] (ggml order), mask [Lk, rows, planes]; out [Dv, H, Lq, N].
// A query that sees no key gets zeros.
std::vector<float> reference(const TiledCase& c, const std::vector<float>& q, const std::vector<float>& k,
                             const std::vector<float>& v, const MaskData& m) {
    std::vector<float> out(static_cast<size_t>(c.Dv * c.H * c.Lq * c.N));
    const double scale = 1.0 / std::sqrt(static_cast<double>(c.D));
    std::vector<double> s(static_cast<size_t>(c.Lk));
    for (int64_t n = 0; n < c.N; n++) {
        for (int64_t h = 0; h < c.H; h++) {
            const int64_t g = h / (c.H / c.Hkv);
            for (int64_t i = 0; i < c.Lq; i++) {
                const float* qi = &q[static_cast<size_t>(((n * c.Lq + i) * c.H + h) * c.D)];
                double mx       = -std::numeric_limits<double>::infinity();
                for (int64_t j = 0; j < c.Lk; j++) {
                    const float* kj = &k[static_cast<size_t>(((n * c.Lk + j) * c.Hkv + g) * c.D)];
                    double dot      = 0;
                    for (int64_t d = 0; d < c.D; d++) dot += static_cast<double>(qi[d]) * kj[d];
                    s[j] = dot * scale;
                    if (!m.values.empty()) {
                        const int64_t plane = (h + n * c.H) % m.planes, row = m.rows == 1 ? 0 : i;
                        s[j] += m.values[static_cast<size_t>((plane * m.rows + row) * c.Lk + j)];
                    }
                    mx = std::max(mx, s[j]);
                }
                float* o = &out[static_cast<size_t>(((n * c.Lq + i) * c.H + h) * c.Dv)];
                if (mx == -std::numeric_limits<double>::infinity()) {
                    continue;
                }
                double sum = 0;
                for (int64_t j = 0; j < c.Lk; j++) {
                    s[j] = std::exp(s[j] - mx);
                    sum += s[j];
                }
                for (int64_t d = 0; d < c.Dv; d++) {
                    double acc = 0;
                    for (int64_t j = 0; j < c.Lk; j++) {
                        acc += s[j] * v[static_cast<size_t>(((n * c.Lk + j) * c.Hkv + g) * c.Dv + d)];
                    }
                    o[d] = static_cast<float>(acc / sum);
                }
            }
        }
    }
    return out;
}

// Nodes of the given kind among t and its sources.
int count_kind(const ggml_tensor* t, int kind, std::set<const ggml_tensor*>& seen) {
    if (t == nullptr || !seen.insert(t).second) {
        return 0;
    }
    int n = ggml_ext_op_kind(t) == kind ? 1 : 0;
    for (const ggml_tensor* s : t->src) {
        n += count_kind(s, kind, seen);
    }
    return n;
}

int count_kind(const ggml_tensor* t, int kind) {
    std::set<const ggml_tensor*> seen;
    return count_kind(t, kind, seen);
}

struct IsaReset {
    ~IsaReset() { gemm_f16w_reset_isa(); }
};

// Inputs of a case and the operation's output with the BF16 form on or off.
struct CaseInputs {
    std::vector<float> q, k, v;
    MaskData m;
    explicit CaseInputs(const TiledCase& c, uint32_t seed = 51) {
        q = random_vector(static_cast<size_t>(c.D * c.H * c.Lq * c.N), seed, -2.f, 2.f);
        k = random_vector(static_cast<size_t>(c.D * c.Hkv * c.Lk * c.N), seed + 1, -2.f, 2.f);
        v = random_vector(static_cast<size_t>(c.Dv * c.Hkv * c.Lk * c.N), seed + 2);
        m = make_mask(c);
        if (c.f16) {
            q        = f16_rounded(q);
            k        = f16_rounded(k);
            v        = f16_rounded(v);
            m.values = f16_rounded(m.values);
        }
    }
};

std::vector<float> run_tiled(const TiledCase& c, const CaseInputs& in, bool bf16, int threads, int* bf16_nodes) {
    TestRunner runner;
    sd::Tensor<float> q({c.D, c.H, c.Lq, c.N}, in.q);
    sd::Tensor<float> k({c.D, c.Hkv, c.Lk, c.N}, in.k);
    sd::Tensor<float> v({c.Dv, c.Hkv, c.Lk, c.N}, in.v);
    sd::Tensor<float> mt({c.Lk, std::max<int64_t>(in.m.rows, 1), std::max<int64_t>(in.m.planes, 1)},
                         in.m.values.empty() ? std::vector<float>(static_cast<size_t>(c.Lk)) : in.m.values);
    auto y = runner.run(
        [&](GGMLRunnerContext* ctx) {
            ggml_context* g = ctx->ggml_ctx;
            auto input      = [&](const sd::Tensor<float>& t) {
                ggml_tensor* x = runner.make_input(t);
                return c.f16 ? ggml_cast(g, x, GGML_TYPE_F16) : x;
            };
            ggml_tensor* mask = c.mask == Mask::None ? nullptr : input(mt);
            ggml_tensor* out  = ggml_attention_tiled(g, input(q), input(k), input(v), mask,
                                                     1.f / std::sqrt(static_cast<float>(c.D)), bf16);
            *bf16_nodes       = count_kind(out, GGML_OP_ATTENTION_TILED_BF16);
            return out;
        },
        threads);
    EXPECT_TRUE(y.has_value());
    return y.has_value() ? y->values() : std::vector<float>{};
}

TEST(AttentionTiled, AgainstDoubleReference) {
    IsaReset reset;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const CaseInputs in(c, 21);
        const auto expect = reference(c, in.q, in.k, in.v, in.m);
        for (GemmF16wIsa isa : {GemmF16wIsa::generic, GemmF16wIsa::avx2, GemmF16wIsa::avx512}) {
            if (!gemm_f16w_force_isa(isa)) {
                continue;
            }
            for (int threads : {1, 3}) {
                SCOPED_TRACE(testing::Message() << "variant " << static_cast<int>(isa) << ", threads " << threads);
                int bf16_nodes = 0;
                const std::vector<float> y = run_tiled(c, in, false, threads, &bf16_nodes);
                ASSERT_EQ(y.size(), expect.size());
                const float err = max_abs_diff(y, expect);
                if (getenv("QD_TEST_VERBOSE") != nullptr) {
                    printf("%s variant %d threads %d: max abs diff %.3g\n", c.name, static_cast<int>(isa), threads,
                           err);
                }
                EXPECT_LE(err, 2e-6f);
            }
        }
    }
}

// The attention helper with the tiled operation against ggml's own ops (the
// plain products when masked; the flash kernel with F32 keys and values
// when not), with q/k/v as views of one fused projection in the helper's
// [heads * width, tokens, N] layout and as rotary output [width, tokens,
// heads * N] with values [width, heads, tokens, N].
// A NaN score (here from the mask, in the second key block) makes its own
// query's output NaN, as a softmax over it does, instead of being clamped
// into a zero probability by the exponential; the other queries keep the
// reference's values.
TEST(AttentionTiled, NanScorePoisonsOnlyItsQuery) {
    IsaReset reset;
    const TiledCase c{"NaN in one mask row", 40, 40, 1, 1, 20, 100, 1, Mask::Rows, false};
    const int64_t poisoned = 5;
    auto qv    = random_vector(static_cast<size_t>(c.D * c.Lq), 41, -2.f, 2.f);
    auto kv    = random_vector(static_cast<size_t>(c.D * c.Lk), 42, -2.f, 2.f);
    auto vv    = random_vector(static_cast<size_t>(c.Dv * c.Lk), 43);
    MaskData m = make_mask(c);
    const auto expect = reference(c, qv, kv, vv, m);
    m.values[static_cast<size_t>(poisoned * c.Lk + 70)] = std::numeric_limits<float>::quiet_NaN();
    for (GemmF16wIsa isa : {GemmF16wIsa::generic, GemmF16wIsa::avx2, GemmF16wIsa::avx512}) {
        if (!gemm_f16w_force_isa(isa)) {
            continue;
        }
        SCOPED_TRACE(testing::Message() << "variant " << static_cast<int>(isa));
        TestRunner runner;
        sd::Tensor<float> q({c.D, c.H, c.Lq, c.N}, qv);
        sd::Tensor<float> k({c.D, c.Hkv, c.Lk, c.N}, kv);
        sd::Tensor<float> v({c.Dv, c.Hkv, c.Lk, c.N}, vv);
        sd::Tensor<float> mt({c.Lk, c.Lq}, m.values);
        auto y = runner.run(
            [&](GGMLRunnerContext* ctx) {
                return ggml_attention_tiled(ctx->ggml_ctx, runner.make_input(q), runner.make_input(k),
                                            runner.make_input(v), runner.make_input(mt),
                                            1.f / std::sqrt(static_cast<float>(c.D)));
            },
            1);
        ASSERT_TRUE(y.has_value());
        ASSERT_EQ(y->values().size(), expect.size());
        for (int64_t i = 0; i < c.Lq; i++) {
            for (int64_t d = 0; d < c.Dv; d++) {
                const size_t at = static_cast<size_t>(i * c.Dv + d);
                if (i == poisoned) {
                    EXPECT_TRUE(std::isnan(y->values()[at])) << "query " << i << " column " << d;
                } else {
                    EXPECT_NEAR(y->values()[at], expect[at], 2e-6f) << "query " << i << " column " << d;
                }
            }
        }
    }
}

TEST(AttentionTiled, HelperAgainstGgmlOps) {
    struct Case {
        const char* name;
        int64_t D, H, Hkv, L, N;
        bool mask, heads_last;
    };
    const Case cases[] = {
        {"fused projection view, width 40", 40, 2, 2, 70, 2, false, false},
        {"fused projection view, mask, grouped heads", 64, 4, 2, 67, 1, true, false},
        {"rotary layout, width 128", 128, 2, 2, 65, 2, false, true},
        {"rotary layout, mask, width 80", 80, 3, 3, 33, 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t width = (c.H + 2 * c.Hkv) * c.D;
        const auto xv       = random_vector(static_cast<size_t>(width * c.L * c.N), 31, -2.f, 2.f);
        const auto mv       = random_vector(static_cast<size_t>(c.L * c.L), 32, -3.f, 1.f);
        std::vector<float> result[2];
        for (bool tiled : {false, true}) {
            attention_tiled_set_enabled(tiled);
            TestRunner runner;
            sd::Tensor<float> x({width, c.L, c.N}, xv);
            sd::Tensor<float> mt({c.L, c.L}, mv);
            int tiled_nodes = -1;
            auto y          = runner.run([&](GGMLRunnerContext* ctx) {
                ggml_context* g = ctx->ggml_ctx;
                ggml_tensor* xi = runner.make_input(x);
                ggml_tensor* mask = c.mask ? runner.make_input(mt) : nullptr;
                ggml_tensor *q, *k, *v;
                const size_t es = sizeof(float);
                if (!c.heads_last) {
                    q = ggml_view_3d(g, xi, c.H * c.D, c.L, c.N, xi->nb[1], xi->nb[2], 0);
                    k = ggml_view_3d(g, xi, c.Hkv * c.D, c.L, c.N, xi->nb[1], xi->nb[2], c.H * c.D * es);
                    v = ggml_view_3d(g, xi, c.Hkv * c.D, c.L, c.N, xi->nb[1], xi->nb[2], (c.H + c.Hkv) * c.D * es);
                    if (!tiled) {
                        // ggml's paths reshape their inputs: they need copies.
                        q = ggml_cont(g, q);
                        k = ggml_cont(g, k);
                        v = ggml_cont(g, v);
                    }
                } else {
                    ggml_tensor* y4 = ggml_reshape_4d(g, xi, c.D, c.H + 2 * c.Hkv, c.L, c.N);
                    auto heads      = [&](int64_t n, int64_t first) {
                        ggml_tensor* t = ggml_view_4d(g, y4, c.D, n, c.L, c.N, y4->nb[1], y4->nb[2], y4->nb[3],
                                                      first * y4->nb[1]);
                        return ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, t, 0, 2, 1, 3)), c.D, c.L, n * c.N);
                    };
                    q = heads(c.H, 0);
                    k = heads(c.Hkv, c.H);
                    v = ggml_view_4d(g, y4, c.D, c.Hkv, c.L, c.N, y4->nb[1], y4->nb[2], y4->nb[3],
                                     (c.H + c.Hkv) * y4->nb[1]);
                }
                ggml_tensor* out = ggml_ext_attention_ext(g, ctx->backend, q, k, v, c.H, mask, c.heads_last, false);
                tiled_nodes      = count_kind(out, GGML_OP_ATTENTION_TILED);
                return out;
            });
            attention_tiled_set_enabled(true);
            ASSERT_TRUE(y.has_value());
            EXPECT_EQ(tiled_nodes, tiled ? 1 : 0);
            EXPECT_EQ(y->shape()[0], c.H * c.D);
            EXPECT_EQ(y->shape()[1], c.L);
            result[tiled] = y->values();
        }
        const float err = max_abs_diff(result[0], result[1]);
        if (getenv("QD_TEST_VERBOSE") != nullptr) {
            printf("%s: tiled vs ggml max abs diff %.3g\n", c.name, err);
        }
        EXPECT_LE(err, 5e-6f);
    }
}

// The helper with the tiled operation against PyTorch's
// scaled_dot_product_attention (tools/ref/ref_graph.py attention_widths): head
// widths 64/80/128, odd token counts, grouped heads, batch 2, a mask row per
// query with hidden keys and one mask row for all queries; both settings of
// the flash switch.
TEST(AttentionTiled, AgainstTorch) {
    auto fx = read_fixture("attention_widths.bin");
    struct Case {
        const char* name;
        int64_t heads;
        bool mask;
    };
    const Case cases[] = {{"a", 2, true}, {"b", 1, false}, {"c", 1, true}};
    for (const auto& c : cases) {
        const std::string p = c.name;
        for (bool flash : {false, true}) {
            SCOPED_TRACE(testing::Message() << "case " << c.name << ", flash " << flash);
            TestRunner runner;
            sd::Tensor<float> q(fx[p + ":q"].shape, fx[p + ":q"].data);
            sd::Tensor<float> k(fx[p + ":k"].shape, fx[p + ":k"].data);
            sd::Tensor<float> v(fx[p + ":v"].shape, fx[p + ":v"].data);
            sd::Tensor<float> m = c.mask ? sd::Tensor<float>(fx[p + ":mask"].shape, fx[p + ":mask"].data)
                                         : sd::Tensor<float>({1}, {0.f});
            int tiled_nodes = -1;
            auto y          = runner.run([&](GGMLRunnerContext* ctx) {
                ggml_tensor* mask = c.mask ? runner.make_input(m) : nullptr;
                ggml_tensor* out  = ggml_ext_attention_ext(ctx->ggml_ctx, ctx->backend, runner.make_input(q),
                                                           runner.make_input(k), runner.make_input(v), c.heads, mask,
                                                           false, flash);
                tiled_nodes       = count_kind(out, GGML_OP_ATTENTION_TILED);
                return out;
            });
            ASSERT_TRUE(y.has_value());
            EXPECT_EQ(tiled_nodes, 1);
            const auto& expect = fx[p + ":out"].data;
            ASSERT_EQ(y->values().size(), expect.size());
            const float err = max_abs_diff(y->values(), expect);
            if (getenv("QD_TEST_VERBOSE") != nullptr) {
                printf("case %s flash %d: max abs diff vs PyTorch %.3g\n", c.name, flash, err);
            }
            EXPECT_LE(err, 1e-5f);
        }
    }
}

// The helper builds the tiled operation for graphs of a CPU runner, reading
// the queries in place and packing keys and values (interleaved by heads
// here) once; other contexts, other backends, the
// switch turned off and masks it does not take keep ggml's ops.
TEST(AttentionTiled, HelperChoice) {
    struct Case {
        const char* name;
        bool marked, cpu, enabled;
        int64_t mask_rows;  // 0: no mask
        bool flash;
        int tiled, copies;
    };
    const Case cases[] = {
        {"CPU runner graph", true, true, true, 0, false, 1, 2},
        {"CPU runner graph, flash switch", true, true, true, 0, true, 1, 2},
        {"CPU runner graph, mask", true, true, true, 70, false, 1, 2},
        {"mask rows repeating over the queries", true, true, true, 35, false, 0, 4},
        {"switched off", true, true, false, 0, false, 0, 4},
        {"context not of a CPU runner", false, true, true, 0, false, 0, 4},
        {"no backend", true, false, true, 0, false, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphProbe p;
        ggml_ext_mark_cpu_context(p.ctx, c.marked);
        attention_tiled_set_enabled(c.enabled);
        const int64_t H = 2, D = 40, L = 70;
        ggml_tensor* q    = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, H * D, L, 1);
        ggml_tensor* k    = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, H * D, L, 1);
        ggml_tensor* v    = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, H * D, L, 1);
        ggml_tensor* mask = c.mask_rows > 0 ? ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, L, c.mask_rows) : nullptr;
        ggml_tensor* out = ggml_ext_attention_ext(p.ctx, c.cpu ? cpu_backend() : nullptr, q, k, v, H, mask, false,
                                                  c.flash);
        ggml_cgraph* gf  = p.expand(out);
        attention_tiled_set_enabled(true);
        ggml_ext_mark_cpu_context(p.ctx, false);
        EXPECT_EQ(count_nodes(gf, GGML_OP_ATTENTION_TILED), c.tiled);
        EXPECT_EQ(count_nodes(gf, GGML_OP_CONT) + count_nodes(gf, GGML_OP_CPY), c.copies);
        EXPECT_EQ(out->ne[0], H * D);
        EXPECT_EQ(out->ne[1], L);
    }
}

// Shapes the operation does not take are refused, not misread.
TEST(AttentionTiled, Supported) {
    GraphProbe p;
    auto t4 = [&](ggml_type type, int64_t a, int64_t b, int64_t c, int64_t d) {
        return ggml_new_tensor_4d(p.ctx, type, a, b, c, d);
    };
    ggml_tensor* q = t4(GGML_TYPE_F32, 40, 4, 9, 2);
    ggml_tensor* k = t4(GGML_TYPE_F32, 40, 2, 11, 2);
    ggml_tensor* v = t4(GGML_TYPE_F32, 24, 2, 11, 2);
    struct Case {
        const char* name;
        const ggml_tensor *q, *k, *v, *mask;
        bool ok;
    };
    const Case cases[] = {
        {"grouped heads, other value width", q, k, v, nullptr, true},
        {"F16 keys", q, t4(GGML_TYPE_F16, 40, 2, 11, 2), v, nullptr, true},
        {"one mask row", q, k, v, t4(GGML_TYPE_F32, 11, 1, 1, 1), true},
        {"mask planes per head and batch", q, k, v, t4(GGML_TYPE_F16, 11, 9, 8, 1), true},
        {"key width differs", q, t4(GGML_TYPE_F32, 32, 2, 11, 2), v, nullptr, false},
        {"heads not a multiple of key heads", q, t4(GGML_TYPE_F32, 40, 3, 11, 2), t4(GGML_TYPE_F32, 24, 3, 11, 2),
         nullptr, false},
        {"values of other token count", q, k, t4(GGML_TYPE_F32, 24, 2, 12, 2), nullptr, false},
        {"batch differs", q, t4(GGML_TYPE_F32, 40, 2, 11, 1), v, nullptr, false},
        {"quantised keys", t4(GGML_TYPE_F32, 64, 4, 9, 2), t4(GGML_TYPE_Q8_0, 64, 2, 11, 2), v, nullptr, false},
        {"mask of other key count", q, k, v, t4(GGML_TYPE_F32, 12, 9, 1, 1), false},
        {"mask with fewer rows than queries", q, k, v, t4(GGML_TYPE_F32, 11, 5, 1, 1), false},
        {"mask planes not dividing heads x batch", q, k, v, t4(GGML_TYPE_F32, 11, 9, 3, 1), false},
        {"query elements not adjacent", ggml_permute(p.ctx, t4(GGML_TYPE_F32, 4, 40, 9, 2), 1, 0, 2, 3), k, v, nullptr,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ggml_attention_tiled_supported(c.q, c.k, c.v, c.mask), c.ok);
    }
}

// ---------------------------------------------------------------- BF16 form

// Shapes for the BF16 form: the head widths of the models (40, 64, 80, 128)
// and odd ones (13: a last query pair of one element; value width 45: an
// odd value pair count and mixed output tiles), odd query and key counts,
// grouped key/value heads, batch 2, every mask form, queries that see no
// key, F16 inputs.
const TiledCase kBf16Cases[] = {
    {"width 40, partial query and key blocks", 40, 40, 2, 2, 67, 71, 1, Mask::None, false},
    {"width 40, a mask row per query", 40, 40, 2, 2, 67, 71, 1, Mask::Rows, false},
    {"width 64, one query, batch 2", 64, 64, 2, 2, 1, 77, 2, Mask::None, false},
    {"width 64, one mask row for all queries, 129 keys", 64, 64, 2, 2, 33, 129, 2, Mask::OneRow, false},
    {"width 80, grouped key/value heads, odd counts", 80, 80, 4, 2, 75, 33, 1, Mask::None, false},
    {"width 80, a mask plane per head", 80, 80, 3, 3, 19, 65, 2, Mask::Planes, false},
    {"width 128, queries whose keys are all hidden", 128, 128, 2, 1, 9, 65, 1, Mask::HiddenQueries, false},
    {"width 128, a hidden key block, 201 keys", 128, 128, 1, 1, 40, 201, 1, Mask::HiddenBlock, false},
    {"width 13, value width 45, a mask row per query", 13, 45, 2, 2, 37, 131, 1, Mask::Rows, false},
    {"width 72, F16 inputs, one key", 72, 72, 2, 1, 31, 1, 1, Mask::None, true},
    // The same widths and key counts in the BF16 form.
    {"width 40, value width 23, 89 keys, a mask row per query", 40, 23, 2, 2, 45, 89, 1, Mask::Rows, false},
    {"width 160, value width 5, 150 keys", 160, 5, 2, 2, 33, 150, 1, Mask::None, false},
    {"width 80, value width 160, 89 keys, one mask row", 80, 160, 2, 1, 35, 89, 1, Mask::OneRow, false},
};

float bf16_round(float x) {
    return ggml_bf16_to_fp32(ggml_fp32_to_bf16(x));
}

// Output of the BF16 form and the bound of its F32 summation, per element
// of [Dv, H, Lq, N].
struct Bf16Reference {
    std::vector<float> out;
    std::vector<double> bound;
};

// The BF16 form's arithmetic in double precision: queries times
// scale * log2(e) in F32 then rounded to BF16, keys and values rounded to
// BF16, scores s_j in log2 units plus mask * log2(e) (in F32, as the
// operation adds it), probabilities p_j = 2^(s_j - B) for an integer B
// rounded to BF16, output sum p_j v_j / sum p_j.
//
// The bound: the operation forms each score with d additions in F32
// (|error| <= g_d sum |q_c k_c| + |mask|, g_n = n u / (1 - n u), u = 2^-24),
// its exponential is within 3e-7 relative, and the numerator and the sum of
// the probabilities take Lk additions (plus one per key block). Where a
// probability lies so close to the middle between two BF16 values that
// those errors can move it across, the operation may round it to either:
// the bound allows for that one BF16 step (here and nowhere else).
Bf16Reference bf16_reference(const TiledCase& c, const std::vector<float>& q, const std::vector<float>& k,
                             const std::vector<float>& v, const MaskData& m) {
    constexpr double u  = 1.0 / (1 << 24);
    auto gamma          = [](double n) { return n * u / (1 - n * u); };
    const float log2e   = 1.4426950408889634f;
    const float qscale  = (1.f / std::sqrt(static_cast<float>(c.D))) * log2e;
    Bf16Reference r;
    r.out.assign(static_cast<size_t>(c.Dv * c.H * c.Lq * c.N), 0.f);
    r.bound.assign(r.out.size(), 0.0);
    std::vector<double> s(static_cast<size_t>(c.Lk)), err(static_cast<size_t>(c.Lk)), p(s.size()), slack(s.size());
    std::vector<float> qr(static_cast<size_t>(c.D));
    for (int64_t n = 0; n < c.N; n++) {
        for (int64_t h = 0; h < c.H; h++) {
            const int64_t g = h / (c.H / c.Hkv);
            for (int64_t i = 0; i < c.Lq; i++) {
                const float* qi = &q[static_cast<size_t>(((n * c.Lq + i) * c.H + h) * c.D)];
                for (int64_t d = 0; d < c.D; d++) qr[d] = bf16_round(qi[d] * qscale);
                double mx = -std::numeric_limits<double>::infinity();
                for (int64_t j = 0; j < c.Lk; j++) {
                    const float* kj = &k[static_cast<size_t>(((n * c.Lk + j) * c.Hkv + g) * c.D)];
                    double dot = 0, mag = 0;
                    for (int64_t d = 0; d < c.D; d++) {
                        const double t = static_cast<double>(qr[d]) * bf16_round(kj[d]);
                        dot += t;
                        mag += std::fabs(t);
                    }
                    double bias = 0;
                    if (!m.values.empty()) {
                        const int64_t plane = (h + n * c.H) % m.planes, row = m.rows == 1 ? 0 : i;
                        bias = m.values[static_cast<size_t>((plane * m.rows + row) * c.Lk + j)] * log2e;
                    }
                    s[j]   = dot + bias;
                    err[j] = std::isinf(bias) ? 0.0 : gamma(static_cast<double>(c.D + 1)) * (mag + std::fabs(bias));
                    mx     = std::max(mx, s[j]);
                }
                if (mx == -std::numeric_limits<double>::infinity()) {
                    continue;  // no key seen: zeros, exactly
                }
                const double B = std::ceil(mx);
                double sum = 0, slack_sum = 0;
                for (int64_t j = 0; j < c.Lk; j++) {
                    const double x = s[j] - B;
                    if (std::isinf(x)) {
                        p[j] = slack[j] = 0;
                        continue;
                    }
                    const double eta = std::log(2.0) * (err[j] + u * (std::fabs(x) + 2)) + 3e-7;
                    const double e   = std::exp2(x);
                    p[j]             = bf16_round(static_cast<float>(e));
                    // Below 2^-125 the exponential and the conversion may
                    // flush to zero.
                    const float lo = static_cast<float>(e * (1 - eta)), hi = static_cast<float>(e * (1 + eta));
                    slack[j] = e < 0x1p-125 ? p[j] + 0x1p-125 : bf16_round(hi) - bf16_round(lo);
                    sum += p[j];
                    slack_sum += slack[j];
                }
                const double g_sum = gamma(static_cast<double>(c.Lk + (c.Lk + 63) / 64 + 1));
                for (int64_t dcol = 0; dcol < c.Dv; dcol++) {
                    double acc = 0, mag = 0, slack_v = 0;
                    for (int64_t j = 0; j < c.Lk; j++) {
                        const double vj = bf16_round(v[static_cast<size_t>(((n * c.Lk + j) * c.Hkv + g) * c.Dv + dcol)]);
                        acc += p[j] * vj;
                        mag += p[j] * std::fabs(vj);
                        slack_v += slack[j] * std::fabs(vj);
                    }
                    const double o   = acc / sum;
                    const size_t at  = static_cast<size_t>(((n * c.Lq + i) * c.H + h) * c.Dv + dcol);
                    const double den = sum - slack_sum - g_sum * sum;
                    r.out[at]        = static_cast<float>(o);
                    r.bound[at] = (g_sum * mag + slack_v + std::fabs(o) * (g_sum * sum + slack_sum)) / den +
                                  3 * u * std::fabs(o) + 1e-30;
                }
            }
        }
    }
    return r;
}

struct Bf16Reset {
    ~Bf16Reset() {
        attention_tiled_set_bf16_enabled(true);
        gemm_f16w_reset_isa();
    }
};

// Each output column is its own sum over the keys, whichever output tile
// the kernels give it: with the values cut to their first columns (value
// widths that split into other tile widths), those columns come out
// bit for bit the same, in every kernel variant and both forms.
TEST(AttentionTiled, ColumnsIndependentOfValueWidth) {
    IsaReset isa_reset;
    Bf16Reset bf16_reset;
    const TiledCase full{"width 40, value width 40", 40, 40, 2, 2, 45, 89, 1, Mask::Rows, false};
    const CaseInputs in(full, 71);
    for (int64_t cut : {1, 5, 13, 23, 39}) {
        SCOPED_TRACE(testing::Message() << "value width " << cut);
        TiledCase c = full;
        c.Dv        = cut;
        CaseInputs part(c, 71);
        part.v.clear();
        for (size_t row = 0; row < in.v.size() / static_cast<size_t>(full.Dv); row++) {
            const auto at = in.v.begin() + static_cast<ptrdiff_t>(row * full.Dv);
            part.v.insert(part.v.end(), at, at + cut);
        }
        for (GemmF16wIsa isa : {GemmF16wIsa::generic, GemmF16wIsa::avx2, GemmF16wIsa::avx512}) {
            if (!gemm_f16w_force_isa(isa)) {
                continue;
            }
            for (bool bf16 : {false, true}) {
                SCOPED_TRACE(testing::Message() << "variant " << static_cast<int>(isa) << ", BF16 " << bf16);
                int nodes       = 0;
                const auto y    = run_tiled(full, in, bf16, 3, &nodes);
                const int fulln = nodes;
                const auto yc   = run_tiled(c, part, bf16, 3, &nodes);
                EXPECT_EQ(nodes, fulln);
                ASSERT_EQ(y.size() / full.Dv, yc.size() / cut);
                for (size_t row = 0; row < yc.size() / static_cast<size_t>(cut); row++) {
                    for (int64_t d = 0; d < cut; d++) {
                        ASSERT_EQ(yc[row * cut + d], y[row * full.Dv + d]) << "row " << row << " column " << d;
                    }
                }
            }
        }
    }
}

// The BF16 form against the same arithmetic in double precision from the
// same BF16-rounded queries, keys, probabilities and values: within the
// bound of its F32 sums (bf16_reference), on 1 and 3 threads.
TEST(AttentionTiledBf16, AgainstReferenceOfRoundedOperands) {
    Bf16Reset reset;
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    for (const auto& c : kBf16Cases) {
        SCOPED_TRACE(c.name);
        const CaseInputs in(c);
        const Bf16Reference ref = bf16_reference(c, in.q, in.k, in.v, in.m);
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "threads " << threads);
            int nodes          = 0;
            const auto y       = run_tiled(c, in, true, threads, &nodes);
            EXPECT_EQ(nodes, 1) << "the BF16 form was built";
            ASSERT_EQ(y.size(), ref.out.size());
            double worst = 0;  // largest error over its bound
            size_t over  = 0;
            for (size_t e = 0; e < y.size(); e++) {
                const double d = std::fabs(static_cast<double>(y[e]) - ref.out[e]);
                worst          = std::max(worst, d / ref.bound[e]);
                over += d > ref.bound[e] ? 1 : 0;
            }
            if (getenv("QD_TEST_VERBOSE") != nullptr) {
                printf("%s threads %d: largest error %.3g of its bound\n", c.name, threads, worst);
            }
            EXPECT_EQ(over, 0u) << "largest error " << worst << " of its bound";
            if (c.mask == Mask::HiddenQueries) {
                for (int64_t i = 0; i < c.Lq; i += 3)
                    for (int64_t h = 0; h < c.H; h++)
                        for (int64_t d = 0; d < c.Dv; d++)
                            EXPECT_EQ(y[static_cast<size_t>((i * c.H + h) * c.Dv + d)], 0.f) << "query " << i;
            }
        }
    }
}

// The BF16 form against the F32 kernel: within the effect of the BF16
// roundings. A score's rounding error is at most e = 2^-8 (1 + 2^-9) scale
// sum |q_c k_c| (both factors rounded, 2^-9 relative each), which moves a
// normalised weight by a factor within exp(+-2 e_max); the probabilities'
// and the values' roundings add 2^-8 and 2^-9 relative; so |diff| <=
// (exp(2 e_max) - 1 + 2^-8) 2 max|v| + 2^-9 max|v| per query.
TEST(AttentionTiledBf16, WithinBf16RoundingOfF32Kernel) {
    Bf16Reset reset;
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    for (const auto& c : kBf16Cases) {
        SCOPED_TRACE(c.name);
        const CaseInputs in(c, 61);
        int nodes        = 0;
        const auto f32   = run_tiled(c, in, false, 3, &nodes);
        EXPECT_EQ(nodes, 0);
        const auto y     = run_tiled(c, in, true, 3, &nodes);
        EXPECT_EQ(nodes, 1);
        ASSERT_EQ(y.size(), f32.size());
        double worst = 0, peak = 0, largest = 0;
        for (int64_t n = 0; n < c.N; n++) {
            for (int64_t h = 0; h < c.H; h++) {
                const int64_t g = h / (c.H / c.Hkv);
                double vmax     = 0;
                for (int64_t j = 0; j < c.Lk; j++)
                    for (int64_t d = 0; d < c.Dv; d++)
                        vmax = std::max<double>(vmax, std::fabs(in.v[static_cast<size_t>(((n * c.Lk + j) * c.Hkv + g) * c.Dv + d)]));
                for (int64_t i = 0; i < c.Lq; i++) {
                    const float* qi = &in.q[static_cast<size_t>(((n * c.Lq + i) * c.H + h) * c.D)];
                    double emax     = 0;
                    for (int64_t j = 0; j < c.Lk; j++) {
                        const float* kj = &in.k[static_cast<size_t>(((n * c.Lk + j) * c.Hkv + g) * c.D)];
                        double mag      = 0;
                        for (int64_t d = 0; d < c.D; d++) mag += std::fabs(static_cast<double>(qi[d]) * kj[d]);
                        emax = std::max(emax, mag / std::sqrt(static_cast<double>(c.D)));
                    }
                    emax *= (1.0 / 256) * (1 + 1.0 / 512);
                    const double bound = (std::expm1(2 * emax) + 1.0 / 256) * 2 * vmax + vmax / 512;
                    for (int64_t d = 0; d < c.Dv; d++) {
                        const size_t at = static_cast<size_t>(((n * c.Lq + i) * c.H + h) * c.Dv + d);
                        const double e  = std::fabs(static_cast<double>(y[at]) - f32[at]);
                        EXPECT_LE(e, bound) << "query " << i << " head " << h << " column " << d;
                        worst   = std::max(worst, e / bound);
                        largest = std::max(largest, e);
                        peak    = std::max<double>(peak, std::fabs(f32[at]));
                    }
                }
            }
        }
        if (getenv("QD_TEST_VERBOSE") != nullptr) {
            printf("%s: BF16 form vs F32 kernel max |diff| %.3g (%.3g of the peak), %.3g of the bound\n", c.name,
                   largest, largest / peak, worst);
        }
    }
}

// The BF16 form is built only for BF16-weight attention where it is active:
// not without the flag, not with the form switched off, not with a narrower
// kernel variant forced (the BF16-weight product is then off too); the
// helper passes the flag on. Runs everywhere: without the dot no case
// builds it.
TEST(AttentionTiledBf16, BuiltOnlyForBf16Weights) {
    Bf16Reset reset;
    struct Case {
        const char* name;
        bool flag, enabled, avx2;
        bool built;  // where the CPU has the BF16 dot
    };
    const Case cases[] = {
        {"BF16 weights", true, true, false, true},
        {"other weights", false, true, false, false},
        {"BF16 weights, form switched off", true, false, false, false},
        {"BF16 weights, avx2 variant forced", true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.avx2 && !gemm_f16w_force_isa(GemmF16wIsa::avx2)) {
            continue;
        }
        attention_tiled_set_bf16_enabled(c.enabled);
        const bool expect = c.built && gemm_bf16w_available();
        GraphProbe p;
        ggml_ext_mark_cpu_context(p.ctx, true);
        const int64_t H = 2, D = 40, L = 70;
        ggml_tensor* q   = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, H * D, L, 1);
        ggml_tensor* k   = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, H * D, L, 1);
        ggml_tensor* v   = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, H * D, L, 1);
        ggml_tensor* out = ggml_ext_attention_ext(p.ctx, cpu_backend(), q, k, v, H, nullptr, false, false, 1.f, c.flag);
        ggml_cgraph* gf  = p.expand(out);
        ggml_ext_mark_cpu_context(p.ctx, false);
        EXPECT_EQ(count_nodes(gf, GGML_OP_ATTENTION_TILED_BF16), expect ? 1 : 0);
        EXPECT_EQ(count_nodes(gf, GGML_OP_ATTENTION_TILED_BF16_PACK), expect ? 1 : 0);
        EXPECT_EQ(count_nodes(gf, GGML_OP_ATTENTION_TILED), expect ? 0 : 1);
        // The BF16 form reads keys and values in place: no copies.
        if (expect) {
            EXPECT_EQ(count_nodes(gf, GGML_OP_CONT) + count_nodes(gf, GGML_OP_CPY), 0);
        }
        EXPECT_EQ(out->ne[0], H * D);
        gemm_f16w_reset_isa();
        attention_tiled_set_bf16_enabled(true);
    }
}

}  // namespace
