// The F16-weight product against a double-precision product of the same
// F16-rounded weights and F32 activations, for every kernel variant the
// machine can run, over shapes that leave partial panels and row groups,
// depths that split into uneven blocks, batch axes and thread counts; the
// bias and the thread count leaving the sums' bits alone; the choice of the
// product in Linear; products whose packed operands pass
// the limit, run in blocks within it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/gemm/gemm_f16w_shared.h"
#include "core/kernels/gemm_test_util.h"
#include "core/graph/graph_test_util.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

using namespace graph_test;

namespace {

const ProductCase kCases[] = {
    {"single feature, one depth step", 1, 1, {16, 1, 1}},
    {"depth of two", 2, 24, {19, 1, 1}},
    {"fewer features than a panel", 5, 7, {17, 1, 1}},
    {"partial panel and partial group", 19, 33, {29, 1, 1}},
    {"depth of exactly one block", 160, 64, {24, 1, 1}},
    {"depth one past a block", 161, 65, {25, 1, 1}},
    {"uneven depth blocks, many groups", 330, 100, {101, 1, 1}},
    {"batch axes", 40, 48, {7, 3, 2}},
    // A few rows are multiplied with the weight rows as stored, in chunks of
    // weight rows dealt round robin over the threads.
    {"few rows, weight rows in many chunks", 96, 203, {40, 1, 1}},
    {"few rows, odd depth", 333, 70, {64, 1, 1}},
    {"few rows, depth over several blocks", 1100, 21, {30, 1, 1}},
    {"width 320 over many chunks", 320, 320, {150, 1, 1}},
    // Up to a few hundred rows the product widens the weight panel by panel
    // for one wide chunk of rows; past that it packs the weight whole first.
    {"one wide chunk of rows", 48, 40, {400, 1, 1}},
    {"rows enough for a packed weight", 330, 37, {801, 1, 1}},
};

// Our product of weight wt with x in one graph: plain, or in the linear
// form with the bias bt added by the product itself.
std::optional<sd::Tensor<float>> run_ours(TestRunner& runner, ggml_tensor* wt, ggml_tensor* bt,
                                          const sd::Tensor<float>& x, bool bias, int threads) {
    return runner.run(
        [&](GGMLRunnerContext* ctx) {
            ggml_tensor* in = runner.make_input(x);
            ggml_tensor* y  = bias ? ggml_mul_mat_f16w_linear(ctx->ggml_ctx, wt, in, bt)
                                   : ggml_mul_mat_f16w(ctx->ggml_ctx, wt, in);
            EXPECT_EQ(ggml_ext_op_kind(y), GGML_OP_MUL_MAT_F16W);
            return y;
        },
        threads);
}

// One run of a product: its thread count and whether the bias is added.
struct ProductRun {
    int threads;
    bool bias;
};

// Our product of an F16 weight holding w (K x M) and the bias bv with x, in
// a runner of its own, as run r asks.
std::optional<sd::Tensor<float>> run_f16_weight(const std::vector<float>& w, const std::vector<float>& bv, int64_t K,
                                                int64_t M, const sd::Tensor<float>& x, const ProductRun& r) {
    auto wm = std::make_shared<RecordingWeightManager>();
    TestRunner runner(wm);
    ggml_tensor* wt = ggml_new_tensor_2d(runner.params_ctx, GGML_TYPE_F16, K, M);
    ggml_tensor* bt = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, M);
    runner.alloc_params();
    set_tensor_f32(wt, w);
    set_tensor_f32(bt, bv);
    return run_ours(runner, wt, bt, x, r.bias, r.threads);
}

// check(run) for every kernel variant the machine runs and every run.
template <typename Check>
void on_every_kernel(const char* name, std::initializer_list<ProductRun> runs, Check&& check) {
    for (GemmF16wIsa isa : runnable_gemm_isas()) {
        ASSERT_TRUE(gemm_f16w_force_isa(isa));
        for (const auto& r : runs) {
            SCOPED_TRACE(testing::Message() << name << ", kernel " << static_cast<int>(isa) << ", " << r.threads
                                            << " threads" << (r.bias ? ", bias" : ""));
            check(r);
        }
    }
}

// Weights rounded to F16 as the layer stores them.
std::vector<float> f16_rounded(std::vector<float> v) {
    for (auto& x : v) {
        x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    }
    return v;
}

TEST(GemmF16w, MatchesDoubleProductOnEveryKernel) {
    GemmIsaReset reset;
    ASSERT_TRUE(gemm_f16w_isa_available(GemmF16wIsa::generic));
    for (const auto& c : kCases) {
        const int64_t N = c.rows[0] * c.rows[1] * c.rows[2];
        const auto w    = f16_rounded(random_vector(static_cast<size_t>(c.K * c.M), 3));
        const auto xv   = random_vector(static_cast<size_t>(c.K * N), 4);
        const auto ref  = double_product(w, xv, c.K, c.M, N);
        const auto bv   = random_vector(static_cast<size_t>(c.M), 8);
        const sd::Tensor<float> x({c.K, c.rows[0], c.rows[1], c.rows[2]}, xv);
        // The bias is added per work chunk: checked where the product
        // splits into several chunks per thread.
        on_every_kernel(c.name, {{1, false}, {3, false}, {3, true}}, [&](const ProductRun& r) {
            // The bias is part of the product node.
            expect_matches_double_product(run_f16_weight(w, bv, c.K, c.M, x, r), ref, c.K, c.M,
                                          r.bias ? &bv : nullptr);
        });
    }
}

// The bias the product adds itself as it stores its outputs gives the bits
// of the plain product with the bias added after it, and neither changes
// with the thread count: the depth blocks' sums are added in one order
// however many blocks a tile takes at once and whichever thread runs it.
TEST(GemmF16w, BiasAndThreadCountsKeepTheSums) {
    GemmIsaReset reset;
    const ProductCase cases[] = {
        {"weight widened as it goes, uneven depth blocks", 330, 100, {101, 1, 1}},
        {"packed weight, several passes of depth blocks", 700, 70, {801, 1, 1}},
        {"packed weight, partial panel and group", 161, 45, {1000, 1, 1}},
    };
    for (const auto& c : cases) {
        const int64_t N = c.rows[0] * c.rows[1] * c.rows[2];
        const auto w    = f16_rounded(random_vector(static_cast<size_t>(c.K * c.M), 11));
        const auto bv   = random_vector(static_cast<size_t>(c.M), 12);
        const sd::Tensor<float> x({c.K, c.rows[0], c.rows[1], c.rows[2]},
                                  random_vector(static_cast<size_t>(c.K * N), 13));
        std::vector<float> want;
        on_every_kernel(c.name, {{1, false}, {1, true}, {3, true}, {5, true}}, [&](const ProductRun& r) {
            auto got = run_f16_weight(w, bv, c.K, c.M, x, r);
            ASSERT_TRUE(got.has_value());
            std::vector<float> v(got->values().begin(), got->values().end());
            ASSERT_EQ(v.size(), static_cast<size_t>(N * c.M));
            if (!r.bias) {
                // Each kernel's plain product, with the bias added after it.
                want = v;
                for (size_t i = 0; i < want.size(); i++) {
                    want[i] += bv[i % static_cast<size_t>(c.M)];
                }
                return;
            }
            EXPECT_EQ(std::memcmp(v.data(), want.data(), v.size() * sizeof(float)), 0);
        });
    }
}

// Linear takes the product on the CPU backend for F16 weights with enough
// rows, and ggml's product otherwise; both give the layer's result.
// The threads take the product's chunks from a shared counter, the last
// activation rows in narrower chunks: every output is computed exactly
// once, each chunk's activation groups start where the packing put them
// (whole groups from the first row) and the narrower chunks come last.
TEST(GemmF16w, ChunksCoverEveryOutputOnce) {
    struct Case {
        int64_t M, N;
        int nth;
    };
    const Case cases[] = {{320, 8192, 4}, {320, 8192, 8}, {1280, 512, 4}, {64, 1000, 3}, {40, 25, 5},
                          {5, 7, 2},      {300, 700, 1},  {2560, 4096, 8}, {96, 203, 16}};
    for (const auto& c : cases) {
        for (GemmF16wIsa isa : runnable_gemm_isas()) {
            const GemmF16wTiles v = gemm_f16w_tiles(isa);
            SCOPED_TRACE(testing::Message() << c.M << " x " << c.N << ", " << c.nth << " threads, kernel "
                                            << static_cast<int>(isa));
            const GemmF16wChunks ch = gemm_f16w_chunks(c.M, c.N, v.mr, v.nr, c.nth);
            // The UNet's shapes on several threads end in narrower chunks.
            if (c.nth > 1 && c.N >= 512) {
                EXPECT_LT(ch.tail, c.N);
                EXPECT_LT(ch.nt, ch.nc);
            }
            if (ch.tail < c.N) {
                EXPECT_EQ(ch.tail % ch.nc, 0);
            }
            std::vector<int> taken(static_cast<size_t>(c.M * c.N), 0);
            std::atomic<int64_t> next{0};
            bool narrow_seen = false;
            for (int ith = 0; ith < c.nth; ith++) {
                gemm_f16w_shared::for_each_chunk(ch, c.M, c.N, v.nr, &next, ith, c.nth,
                                                 [&](int64_t m0, int64_t m1, int64_t n0, int64_t n1, const int* widths,
                                                     int groups) {
                    EXPECT_EQ(m0 % v.mr, 0);
                    EXPECT_EQ(n0 % v.nr, 0);
                    const bool narrow = n0 >= ch.tail;
                    if (ith == 0) {
                        // Thread 0 takes every chunk after the first round,
                        // in dealing order.
                        EXPECT_TRUE(narrow || !narrow_seen);
                        narrow_seen = narrow_seen || narrow;
                    }
                    int64_t n = n0;
                    for (int g = 0; g < groups; g++) {
                        EXPECT_EQ(widths[g], gemm_f16w_group_width(c.N - n, v.nr));
                        n += widths[g];
                    }
                    EXPECT_EQ(n, n1);
                    for (int64_t m = m0; m < m1; m++) {
                        for (int64_t r = n0; r < n1; r++) taken[static_cast<size_t>(m * c.N + r)]++;
                    }
                });
            }
            EXPECT_EQ(std::count(taken.begin(), taken.end(), 1), static_cast<long>(taken.size()));
        }
    }
}

TEST(GemmF16w, LinearChoosesTheProduct) {
    struct Choice {
        const char* name;
        ggml_type wtype;
        int64_t rows;
        bool enabled;
        bool expect_ours;
    };
    const Choice choices[] = {
        {"F16 weight, enough rows", GGML_TYPE_F16, GGML_MUL_MAT_F16W_MIN_ROWS, true, true},
        {"F16 weight, few rows", GGML_TYPE_F16, GGML_MUL_MAT_F16W_MIN_ROWS - 1, true, false},
        {"F32 weight", GGML_TYPE_F32, 64, true, false},
        {"switched off", GGML_TYPE_F16, 64, false, false},
    };
    const int64_t in = 24, out = 40;
    for (const auto& c : choices) {
        SCOPED_TRACE(c.name);
        OrderedMap<std::string, TensorStorage> storage;
        TensorStorage ts;
        ts.type             = c.wtype;
        storage["l.weight"] = ts;
        auto wm = std::make_shared<RecordingWeightManager>();
        TestRunner runner(wm);
        runner.mul_mat_f16w_enabled = c.enabled;
        Linear layer(in, out, true);
        layer.init(runner.params_ctx, storage, "l");
        runner.alloc_params();
        const auto w = f16_rounded(random_vector(static_cast<size_t>(in * out), 5));
        const auto b = random_vector(static_cast<size_t>(out), 6);
        set_tensor_f32(layer.params["weight"], w);
        set_tensor_f32(layer.params["bias"], b);
        const auto xv = random_vector(static_cast<size_t>(in * c.rows), 7);
        const sd::Tensor<float> x({in, c.rows}, xv);
        int ours = -1;
        auto got = runner.run([&](GGMLRunnerContext* ctx) {
            ggml_tensor* y = layer.forward(ctx, runner.make_input(x));
            ggml_cgraph* probe = ggml_new_graph(ctx->ggml_ctx);
            ggml_build_forward_expand(probe, y);
            ours = count_nodes(probe, GGML_OP_MUL_MAT_F16W);
            return y;
        });
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(ours, c.expect_ours ? 1 : 0);
        auto ref = double_product(w, xv, in, out, c.rows);
        double worst = 0;
        for (int64_t n = 0; n < c.rows; n++) {
            for (int64_t m = 0; m < out; m++) {
                worst = std::max(worst, std::fabs(got->values()[n * out + m] - (ref[n * out + m] + b[m])));
            }
        }
        // ggml's product rounds the activations to F16; ours keeps F32.
        EXPECT_LE(worst, c.expect_ours ? 2e-5 : 2e-2);
    }
}

TEST(GemmF16w, RefusesShapesItDoesNotHandle) {
    GraphProbe g;
    struct Shape {
        const char* name;
        ggml_type wtype, xtype;
        int64_t wk, xk, rows;
        bool ok;
    };
    const Shape shapes[] = {
        {"supported", GGML_TYPE_F16, GGML_TYPE_F32, 8, 8, 16, true},
        {"F32 weight", GGML_TYPE_F32, GGML_TYPE_F32, 8, 8, 16, false},
        {"F16 activations", GGML_TYPE_F16, GGML_TYPE_F16, 8, 8, 16, false},
        {"depth mismatch", GGML_TYPE_F16, GGML_TYPE_F32, 8, 9, 16, false},
        {"too few rows", GGML_TYPE_F16, GGML_TYPE_F32, 8, 8, GGML_MUL_MAT_F16W_MIN_ROWS - 1, false},
        // 4 KiB rows: the 4 weight rows pad to 32, the rest is activations.
        {"packed operands at the cap", GGML_TYPE_F16, GGML_TYPE_F32, 1024, 1024,
         static_cast<int64_t>(GGML_MUL_MAT_F16W_MAX_PACKED_BYTES / 4096) - 32, true},
        // Past the cap the product runs in blocks of weight rows (an F16
        // weight is widened as it goes); a depth at which a block of a few
        // dozen rows alone passes the cap is refused.
        {"packed operands past the cap", GGML_TYPE_F16, GGML_TYPE_F32, 1024, 1024,
         static_cast<int64_t>(GGML_MUL_MAT_F16W_MAX_PACKED_BYTES / 4096) - 31, true},
        {"depth too large for any block", GGML_TYPE_F16, GGML_TYPE_F32,
         static_cast<int64_t>(GGML_MUL_MAT_F16W_MAX_PACKED_BYTES / 128),
         static_cast<int64_t>(GGML_MUL_MAT_F16W_MAX_PACKED_BYTES / 128), 100, false},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.name);
        ggml_tensor* w = ggml_new_tensor_2d(g.ctx, s.wtype, s.wk, 4);
        ggml_tensor* x = ggml_new_tensor_2d(g.ctx, s.xtype, s.xk, s.rows);
        EXPECT_EQ(ggml_mul_mat_f16w_supported(w, x), s.ok);
    }
    ggml_tensor* w = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, 8, 4);
    ggml_tensor* x = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, 16, 8, 2);
    EXPECT_FALSE(ggml_mul_mat_f16w_supported(w, ggml_view_2d(g.ctx, x, 8, 16, x->nb[1], 0)))
        << "rows with gaps";
}

// Lowers the packed-operand limit for one test and restores it.
struct PackedLimit {
    explicit PackedLimit(size_t bytes) { ggml_mul_mat_f16w_set_max_packed_bytes(bytes); }
    ~PackedLimit() { ggml_mul_mat_f16w_set_max_packed_bytes(0); }
};

// Activations of a case: uniform in [-1, 1]; just above 1 by steps of 2^-12
// (F16 keeps 10 bits: rounding them to F16 shows in every sum); or uniform
// times 10^5, past F16's largest value 65504.
enum class Activations { uniform, near_one, past_f16_range };

std::vector<float> activations(Activations kind, size_t n, uint32_t seed) {
    auto v = random_vector(n, seed);
    for (size_t i = 0; i < n; i++) {
        if (kind == Activations::near_one) {
            v[i] = 1.0f + std::ldexp(1.0f, -12) * static_cast<float>(1 + i % 3);
        } else if (kind == Activations::past_f16_range) {
            v[i] *= 1e5f;
        }
    }
    return v;
}

// The product of a weight and activations whose F32 copies pass the limit
// (the limit lowered to `cap` rows of K floats): it runs in blocks over the
// output's activation rows and weight rows, each block's packed operands
// within the limit; the results are the whole product's, bias included,
// with activations kept in F32, on every kernel variant and thread count.
TEST(GemmF16w, ProductPastThePackedLimitRunsInBlocks) {
    GemmIsaReset reset;
    struct Case {
        const char* name;
        ggml_type wtype;
        int64_t K, M;
        int64_t rows[3];
        int64_t cap;
        Activations acts;
    };
    // F16, Q8_0 and (on AVX2) Q4_0 and Q4_K rows are widened as the product
    // goes, with no copy of the weight, Q4_0 from depth blocks that end
    // inside its 32-element blocks. Q6_K (and Q4_0 and Q4_K elsewhere)
    // weights are packed in blocks of rows beside the activations.
    const Case cases[] = {
        {"weight widened as it goes, batch axes", GGML_TYPE_F16, 64, 600, {200, 2, 2}, 1000, Activations::uniform},
        {"activations F16 would round", GGML_TYPE_F16, 64, 300, {900, 1, 1}, 1000, Activations::near_one},
        {"activations past F16's range", GGML_TYPE_F16, 64, 300, {900, 1, 1}, 1000, Activations::past_f16_range},
        {"Q8_0 weight", GGML_TYPE_Q8_0, 64, 600, {600, 1, 1}, 700, Activations::uniform},
        {"Q4_0 weight, depth blocks inside its blocks", GGML_TYPE_Q4_0, 352, 320, {700, 1, 1}, 1000,
         Activations::uniform},
        {"Q4_K weight", GGML_TYPE_Q4_K, 256, 400, {800, 1, 1}, 1100, Activations::uniform},
        {"Q6_K weight rows in blocks", GGML_TYPE_Q6_K, 256, 300, {700, 1, 1}, 990, Activations::uniform},
    };
    for (const auto& c : cases) {
        const int64_t N    = c.rows[0] * c.rows[1] * c.rows[2];
        const size_t limit = sizeof(float) * static_cast<size_t>(c.cap * c.K + 48);
        // The whole product's F32 copies would pass the limit.
        ASSERT_GT(sizeof(float) * static_cast<size_t>(c.K * (N + c.M)), limit) << c.name;
        PackedLimit lowered(limit);
        // The weight as its type stores it, and the values that are.
        auto w = random_vector(static_cast<size_t>(c.K * c.M), 13);
        std::vector<uint8_t> wbytes(ggml_row_size(c.wtype, c.K) * static_cast<size_t>(c.M));
        ggml_quantize_chunk(c.wtype, w.data(), wbytes.data(), 0, c.M, c.K, nullptr);
        ggml_get_type_traits(c.wtype)->to_float(wbytes.data(), w.data(), c.K * c.M);
        const auto xv  = activations(c.acts, static_cast<size_t>(c.K * N), 14);
        const auto bv  = random_vector(static_cast<size_t>(c.M), 15);
        const auto ref = double_product(w, xv, c.K, c.M, N);
        double xmax    = 0;
        for (float v : xv) xmax = std::max(xmax, static_cast<double>(std::fabs(v)));
        const sd::Tensor<float> x({c.K, c.rows[0], c.rows[1], c.rows[2]}, xv);
        on_every_kernel(c.name, {{1, false}, {3, true}}, [&](const ProductRun& r) {
            auto wm = std::make_shared<RecordingWeightManager>();
            TestRunner runner(wm);
            ggml_tensor* wt = ggml_new_tensor_2d(runner.params_ctx, c.wtype, c.K, c.M);
            ggml_tensor* bt = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.M);
            runner.alloc_params();
            ggml_backend_tensor_set(wt, wbytes.data(), 0, wbytes.size());
            set_tensor_f32(bt, bv);
            if (r.threads == 1) {
                // What the graph allocator reserves beside the input and
                // the output: at most the limit, the blocks' copies
                // released before the next block packs its own.
                GraphProbe g;
                ggml_tensor* in = ggml_new_tensor_4d(g.ctx, GGML_TYPE_F32, c.K, c.rows[0], c.rows[1], c.rows[2]);
                ggml_set_input(in);
                ASSERT_TRUE(ggml_mul_mat_f16w_supported(wt, in));
                ggml_tensor* y = ggml_mul_mat_f16w(g.ctx, wt, in);
                ggml_set_output(y);
                ggml_cgraph* gf = g.expand(y);
                EXPECT_GE(count_nodes(gf, GGML_OP_MUL_MAT_F16W), 1);
                EXPECT_EQ(count_nodes(gf, GGML_OP_MUL_MAT), 0);
                ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
                ASSERT_TRUE(ggml_gallocr_reserve(ga, gf));
                const size_t reserved = ggml_gallocr_get_buffer_size(ga, 0);
                ggml_gallocr_free(ga);
                // Alignment of a few dozen tensors.
                EXPECT_LE(reserved, ggml_nbytes(in) + ggml_nbytes(y) + limit + 4096);
            }
            // F32 accumulation of K products of magnitude <= xmax.
            expect_matches_double_product(run_ours(runner, wt, bt, x, r.bias, r.threads), ref, c.K, c.M,
                                          r.bias ? &bv : nullptr, xmax);
        });
    }
}

// Splitting adds nodes to graphs whose capacity is fixed: a product whose
// activations alone pass the limit (a long video sequence), or whose weight
// would need more than a few blocks, keeps ggml's product.
TEST(GemmF16w, ProductPastThePackedLimitKeepsGgmlWhenBlocksWouldMultiply) {
    GemmIsaReset reset;
    struct Case {
        const char* name;
        ggml_type wtype;
        int64_t K, M, N, cap;
    };
    const Case cases[] = {
        {"activations alone past the limit", GGML_TYPE_F16, 64, 100, 2000, 700},
        {"activations alone past the limit, packed weight", GGML_TYPE_Q6_K, 256, 300, 1500, 1100},
        {"weight in more than four blocks", GGML_TYPE_Q6_K, 256, 2000, 100, 400},
    };
    for (const auto& c : cases) {
        PackedLimit lowered(sizeof(float) * static_cast<size_t>(c.cap * c.K + 48));
        for (GemmF16wIsa isa : {GemmF16wIsa::generic, GemmF16wIsa::avx2, GemmF16wIsa::avx512}) {
            if (!gemm_f16w_force_isa(isa)) continue;
            GraphProbe g;
            ggml_tensor* w = ggml_new_tensor_2d(g.ctx, c.wtype, c.K, c.M);
            ggml_tensor* x = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, c.K, c.N);
            EXPECT_FALSE(ggml_mul_mat_f16w_supported(w, x)) << c.name << " isa " << static_cast<int>(isa);
        }
    }
}

}  // namespace
