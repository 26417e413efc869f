// The BF16-weight product on the BF16 dot: its rounding of the activations
// bit for bit against ggml's conversion (ties, NaNs, infinities,
// denormals), its results against a double-precision product of the same
// BF16-rounded operands over shapes that leave partial panels, row groups,
// odd depths and uneven depth blocks, Linear's choice of it, and the
// operands it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/kernels/gemm/gemm_bf16w.h"
#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/gemm_test_util.h"
#include "core/graph/graph_test_util.h"
#include "ggml-backend.h"

using namespace graph_test;

namespace {

float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

TEST(GemmBf16w, RoundsActivationsAsGgmlConverts) {
    const uint32_t bits[] = {
        0x3f800000u,  // 1: exact
        0x3f808000u,  // tie, even below: stays
        0x3f818000u,  // tie, odd below: up
        0x3f807fffu,  // just below a tie: down
        0x3f808001u,  // just above a tie: up
        0xbf818000u,  // negative tie, odd below
        0x7f7fffffu,  // largest finite: rounds to infinity
        0x7f800000u,  // infinity
        0xff800000u,  // negative infinity
        0x7fc00000u,  // quiet NaN
        0x7f800001u,  // signalling NaN, low payload: stays a NaN
        0xffa00000u,  // negative signalling NaN
        0x00000001u,  // smallest denormal
        0x00018000u,  // denormal tie, odd below
        0x807fffffu,  // largest negative denormal: rounds to the smallest normal
        0x80000000u,  // -0
        0x00000000u,  // +0
        0x3eaaaaabu,  // 1/3
    };
    std::vector<float> x;
    // The vector form (16 at a time) and the tail both see every value.
    for (int rep = 0; rep < 3; rep++) {
        for (uint32_t b : bits) x.push_back(from_bits(b));
    }
    const auto extra = random_vector(13, 91, -1e6f, 1e6f);
    x.insert(x.end(), extra.begin(), extra.end());
    for (size_t n : {x.size(), size_t(16), size_t(5)}) {
        std::vector<ggml_bf16_t> got(n);
        gemm_bf16w_round_row(x.data(), got.data(), static_cast<int64_t>(n));
        for (size_t i = 0; i < n; i++) {
            uint32_t u;
            std::memcpy(&u, &x[i], 4);
            EXPECT_EQ(got[i].bits, ggml_fp32_to_bf16(x[i]).bits) << "value bits 0x" << std::hex << u;
        }
    }
}

const ProductCase kCases[] = {
    {"single feature and depth", 1, 1, {16, 1, 1}},
    {"odd depth, partial panel and group", 19, 33, {29, 1, 1}},
    {"depth of exactly one block", 320, 64, {24, 1, 1}},
    {"odd depth one past a block", 321, 65, {25, 1, 1}},
    {"uneven depth blocks, many groups", 700, 100, {101, 1, 1}},
    {"batch axes", 40, 48, {7, 3, 2}},
    {"rows in many chunks", 320, 320, {403, 1, 1}},
};

// The double product of the weight and the activations, each rounded to
// BF16 as the product rounds them: the product differs from it only by
// its F32 sums.
std::vector<double> rounded_product(const std::vector<float>& w, const std::vector<float>& x, int64_t K, int64_t M,
                                    int64_t N) {
    std::vector<float> xr(x.size());
    for (size_t i = 0; i < x.size(); i++) xr[i] = ggml_bf16_to_fp32(ggml_fp32_to_bf16(x[i]));
    return double_product(w, xr, K, M, N);
}

TEST(GemmBf16w, MatchesDoubleProductOfRoundedOperands) {
    if (!gemm_bf16w_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    for (const auto& c : kCases) {
        const int64_t N = c.rows[0] * c.rows[1] * c.rows[2];
        const auto sw   = store(GGML_TYPE_BF16, random_vector(static_cast<size_t>(c.K * c.M), 3), c.K, c.M);
        const auto xv   = random_vector(static_cast<size_t>(c.K * N), 4);
        const auto ref  = rounded_product(sw.values, xv, c.K, c.M, N);
        const auto bv   = random_vector(static_cast<size_t>(c.M), 8);
        const sd::Tensor<float> x({c.K, c.rows[0], c.rows[1], c.rows[2]}, xv);
        for (int threads : {1, 3}) {
            for (bool bias : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads" << (bias ? ", bias" : ""));
                auto wm = std::make_shared<RecordingWeightManager>();
                TestRunner runner(wm);
                ggml_tensor* wt = ggml_new_tensor_2d(runner.params_ctx, GGML_TYPE_BF16, c.K, c.M);
                ggml_tensor* bt = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.M);
                runner.alloc_params();
                ggml_backend_tensor_set(wt, sw.bytes.data(), 0, sw.bytes.size());
                set_tensor_f32(bt, bv);
                auto got = runner.run(
                    [&](GGMLRunnerContext* ctx) {
                        ggml_tensor* y = ggml_mul_mat_bf16w(ctx->ggml_ctx, wt, runner.make_input(x), bias ? bt : nullptr);
                        EXPECT_EQ(ggml_ext_op_kind(y), GGML_OP_MUL_MAT_BF16W);
                        return y;
                    },
                    threads);
                expect_matches_double_product(got, ref, c.K, c.M, bias ? &bv : nullptr);
            }
        }
    }
}

// Linear takes the BF16 dot for a BF16 weight with enough rows while it is
// active, and the F32 product when it is switched off or a narrower kernel
// variant is forced; an F16 weight never takes it. Each result is the
// layer's within its own rounding.
TEST(GemmBf16w, LinearChoosesTheDot) {
    GemmIsaReset reset;
    struct Choice {
        const char* name;
        ggml_type wtype;
        bool enabled;
        bool force_avx2;
        bool expect_dot;
    };
    const bool has = gemm_bf16w_active();
    const Choice choices[] = {
        {"BF16 weight", GGML_TYPE_BF16, true, false, has},
        {"BF16 weight, dot switched off", GGML_TYPE_BF16, false, false, false},
        {"BF16 weight, AVX2 variant forced", GGML_TYPE_BF16, true, true, false},
        {"F16 weight", GGML_TYPE_F16, true, false, false},
    };
    const int64_t in = 96, out = 40, rows = GGML_MUL_MAT_F16W_MIN_ROWS + 5;
    for (const auto& c : choices) {
        SCOPED_TRACE(c.name);
        if (c.force_avx2 && !gemm_f16w_force_isa(GemmF16wIsa::avx2)) continue;
        gemm_bf16w_set_enabled(c.enabled);
        auto wm = std::make_shared<RecordingWeightManager>();
        TestRunner runner(wm);
        auto layer = declared_linear(runner, c.wtype, in, out);
        runner.alloc_params();
        ASSERT_EQ(layer->params["weight"]->type, c.wtype);
        const auto sw = store(c.wtype, random_vector(static_cast<size_t>(in * out), 41), in, out);
        ggml_backend_tensor_set(layer->params["weight"], sw.bytes.data(), 0, sw.bytes.size());
        const auto b = random_vector(static_cast<size_t>(out), 42);
        set_tensor_f32(layer->params["bias"], b);
        const auto xv = random_vector(static_cast<size_t>(in * rows), 43);
        const sd::Tensor<float> x({in, rows}, xv);
        int dot = -1, f32 = -1;
        auto got = runner.run([&](GGMLRunnerContext* ctx) {
            ggml_tensor* y     = layer->forward(ctx, runner.make_input(x));
            ggml_cgraph* probe = ggml_new_graph(ctx->ggml_ctx);
            ggml_build_forward_expand(probe, y);
            dot = count_nodes(probe, GGML_OP_MUL_MAT_BF16W);
            f32 = count_nodes(probe, GGML_OP_MUL_MAT_F16W);
            return y;
        });
        gemm_bf16w_set_enabled(true);
        gemm_f16w_reset_isa();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(dot, c.expect_dot ? 1 : 0);
        EXPECT_EQ(f32, c.expect_dot ? 0 : 1);
        const auto ref = c.expect_dot ? rounded_product(sw.values, xv, in, out, rows)
                                      : double_product(sw.values, xv, in, out, rows);
        for (int64_t n = 0; n < rows; n++) {
            for (int64_t m = 0; m < out; m++) {
                const size_t i = static_cast<size_t>(n * out + m);
                EXPECT_LE(std::fabs(got->values()[i] - (ref[i] + b[m])), 4e-7 * (1 + in)) << n << ", " << m;
            }
        }
    }
}

TEST(GemmBf16w, RefusesWhatItDoesNotHandle) {
    if (!gemm_bf16w_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    GraphProbe g;
    struct Shape {
        const char* name;
        ggml_type wtype, xtype;
        int64_t wk, xk, rows;
        bool ok;
    };
    const int64_t cap_rows = static_cast<int64_t>(GGML_MUL_MAT_F16W_MAX_PACKED_BYTES / 2048);
    const Shape shapes[] = {
        {"supported", GGML_TYPE_BF16, GGML_TYPE_F32, 8, 8, GGML_MUL_MAT_F16W_MIN_ROWS, true},
        {"F16 weight", GGML_TYPE_F16, GGML_TYPE_F32, 8, 8, 16, false},
        {"Q8_0 weight", GGML_TYPE_Q8_0, GGML_TYPE_F32, 32, 32, 16, false},
        {"F16 activations", GGML_TYPE_BF16, GGML_TYPE_F16, 8, 8, 16, false},
        {"depth mismatch", GGML_TYPE_BF16, GGML_TYPE_F32, 8, 9, 16, false},
        {"too few rows", GGML_TYPE_BF16, GGML_TYPE_F32, 8, 8, GGML_MUL_MAT_F16W_MIN_ROWS - 1, false},
        // 1024-deep rows pack to 2 KiB: 4 weight rows pad to 32.
        {"packed operands at the cap", GGML_TYPE_BF16, GGML_TYPE_F32, 1024, 1024, cap_rows - 33, true},
        {"packed operands past the cap", GGML_TYPE_BF16, GGML_TYPE_F32, 1024, 1024, cap_rows, false},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.name);
        ggml_tensor* w = ggml_new_tensor_2d(g.ctx, s.wtype, s.wk, 4);
        ggml_tensor* x = ggml_new_tensor_2d(g.ctx, s.xtype, s.xk, s.rows);
        EXPECT_EQ(ggml_mul_mat_bf16w_supported(w, x), s.ok);
    }
    ggml_tensor* w = ggml_new_tensor_2d(g.ctx, GGML_TYPE_BF16, 8, 4);
    ggml_tensor* x = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, 16, 16, 2);
    EXPECT_FALSE(ggml_mul_mat_bf16w_supported(w, ggml_view_2d(g.ctx, x, 8, 32, x->nb[1], 0))) << "rows with gaps";
    int repack_tag = 0;
    w->extra       = &repack_tag;
    EXPECT_FALSE(ggml_mul_mat_bf16w_supported(w, ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, 8, 32)))
        << "weight in a repacked layout";
    w->extra = nullptr;
}

}  // namespace
