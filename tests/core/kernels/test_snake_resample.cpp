// The one-pass anti-aliased SnakeBeta of the CPU backend against the same
// steps built from ggml's operations (replicate pads by concatenation, ggml's
// transposed convolution, the elementwise snake, patch gathering and a
// product for the low-pass), over signal lengths down to one sample, ratios,
// filter lengths, batches, strided inputs and thread counts; and the operands
// the pass refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/graph/graph_test_util.h"
#include "core/kernels/ggml_snake_resample.h"

using namespace graph_test;

namespace {

struct SnakeCase {
    const char* name;
    int64_t T, C, B;
    int up_taps, down_taps;
    int up_ratio, down_ratio;
    int64_t row_gap;  // extra samples between input rows (a strided view)
    float amplitude = 2.f;  // input values drawn from [-amplitude, amplitude]
    float beta_shift = 0.f;  // added to every beta (the log of the denominator)
};

const SnakeCase kCases[] = {
    {"vocoder shape", 40, 3, 1, 12, 12, 2, 2, 0},
    {"one sample", 1, 2, 1, 12, 12, 2, 2, 0},
    {"shorter than the filters", 3, 2, 2, 12, 12, 2, 2, 0},
    {"batch of two, strided rows", 29, 4, 2, 12, 12, 2, 2, 5},
    {"odd filters", 17, 2, 1, 7, 9, 2, 2, 0},
    {"ratio 3 up, 2 down", 23, 2, 1, 12, 8, 3, 2, 0},
    {"no resampling", 19, 2, 1, 1, 1, 1, 1, 0},
    {"long rows split into chunks", 1500, 2, 1, 12, 12, 2, 2, 0},
    {"sine arguments over many periods", 64, 2, 1, 12, 12, 2, 2, 0, 3000.f},
    {"sine arguments of tens of thousands", 16, 2, 1, 12, 12, 2, 2, 0, 30000.f},
    {"sine arguments of millions", 40, 2, 1, 12, 12, 2, 2, 0, 3e6f},
    {"sine arguments beyond the fast range, the sine below the signal's precision", 16, 2, 1, 12, 12, 2, 2, 0, 3e9f},
    // One-tap filters: both forms sine the same arguments, whose sine here
    // outweighs the signal.
    {"sine arguments beyond the fast range over a tiny denominator", 19, 2, 1, 1, 1, 1, 1, 0, 3e9f, -60.f},
    {"ratio 3 up and down, filters not a multiple", 37, 3, 1, 11, 7, 3, 3, 0},
    {"long odd rows, ratio 2 down only", 301, 2, 2, 12, 12, 1, 2, 3},
};

ggml_tensor* replicate_pad(ggml_context* c, ggml_tensor* x, int64_t left, int64_t right) {
    const int64_t R = x->ne[1];
    if (left > 0) {
        ggml_tensor* first = ggml_cont(c, ggml_view_2d(c, x, 1, R, x->nb[1], 0));
        x = ggml_concat(c, ggml_repeat_4d(c, first, left, R, 1, 1), x, 0);
    }
    if (right > 0) {
        ggml_tensor* last = ggml_cont(c, ggml_view_2d(c, x, 1, R, x->nb[1], (x->ne[0] - 1) * x->nb[0]));
        x = ggml_concat(c, x, ggml_repeat_4d(c, last, right, R, 1, 1), 0);
    }
    return x;
}

// The activation from ggml's operations; x is [T, C, B] contiguous.
ggml_tensor* reference(ggml_context* c, ggml_tensor* x, ggml_tensor* fu, ggml_tensor* fd, ggml_tensor* alpha,
                       ggml_tensor* beta, const SnakeCase& k) {
    const int64_t T = k.T, C = k.C, B = k.B, R = C * B, s = k.up_ratio;
    const int64_t p = k.up_taps / s - 1;
    ggml_tensor* h  = replicate_pad(c, ggml_reshape_2d(c, x, T, R), p, p);
    // ggml's transposed convolution, one signal at a time.
    ggml_tensor* w  = ggml_reshape_3d(c, fu, k.up_taps, 1, 1);
    ggml_tensor* up = nullptr;
    for (int64_t r = 0; r < R; r++) {
        ggml_tensor* row = ggml_cont(c, ggml_view_2d(c, h, h->ne[0], 1, h->nb[1], r * h->nb[1]));
        ggml_tensor* y   = ggml_conv_transpose_1d(c, w, row, static_cast<int>(s), 0, 1);
        y                = ggml_reshape_2d(c, y, y->ne[0], 1);
        up               = up == nullptr ? y : ggml_concat(c, up, y, 1);
    }
    const int64_t cut = p * s + (k.up_taps - s) / 2, U = s * T;
    up = ggml_scale(c, ggml_cont(c, ggml_view_2d(c, up, U, R, up->nb[1], cut * up->nb[0])), static_cast<float>(s));
    up = ggml_reshape_3d(c, up, U, C, B);
    ggml_tensor* a   = ggml_reshape_3d(c, ggml_exp(c, alpha), 1, C, 1);
    ggml_tensor* den = ggml_reshape_3d(c, ggml_scale_bias(c, ggml_exp(c, beta), 1.f, 1e-9f), 1, C, 1);
    ggml_tensor* act = ggml_add(c, up, ggml_div(c, ggml_sqr(c, ggml_sin(c, ggml_mul(c, up, a))), den));
    const int64_t left = k.down_taps % 2 == 0 ? k.down_taps / 2 - 1 : k.down_taps / 2;
    ggml_tensor* hp    = replicate_pad(c, ggml_reshape_2d(c, act, U, R), left, k.down_taps / 2);
    hp                 = ggml_reshape_3d(c, hp, hp->ne[0], R, 1);
    // The low-pass through patch gathering (rows as channels) and a product.
    ggml_tensor* shape = ggml_view_2d(c, hp, k.down_taps, R, hp->nb[1], 0);
    ggml_tensor* cols  = ggml_im2col(c, shape, hp, k.down_ratio, 0, 0, 0, 1, 0, false, GGML_TYPE_F32);
    const int64_t OL   = cols->ne[1];
    ggml_tensor* y     = ggml_mul_mat(c, ggml_reshape_2d(c, cols, k.down_taps, R * OL),
                                      ggml_reshape_2d(c, fd, k.down_taps, 1));
    y = ggml_cont(c, ggml_transpose(c, ggml_reshape_2d(c, y, R, OL)));
    return ggml_reshape_3d(c, y, OL, C, B);
}

struct PortableReset {
    ~PortableReset() { ggml_snake_resample_force_portable(false); }
};

TEST(SnakeResample, MatchesGgmlOperations) {
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        const SnakeResampleConfig cfg{k.up_ratio, k.down_ratio, 1e-9f};
        const int64_t stride = k.T + k.row_gap;
        const sd::Tensor<float> xs({stride, k.C, k.B}, random_vector(stride * k.C * k.B, 11, -k.amplitude, k.amplitude));
        const sd::Tensor<float> fu({k.up_taps}, random_vector(k.up_taps, 12, -0.5f, 0.5f));
        const sd::Tensor<float> fd({k.down_taps}, random_vector(k.down_taps, 13, -0.5f, 0.5f));
        const sd::Tensor<float> alpha({k.C}, random_vector(k.C, 14, -0.5f, 0.5f));
        const sd::Tensor<float> beta({k.C}, random_vector(k.C, 15, k.beta_shift - 0.5f, k.beta_shift + 0.5f));
        // The graph built by one of the two forms, on the input rows as
        // a view with the case's row stride.
        auto run = [&](bool one_pass, int threads) {
            TestRunner runner;
            runner.alloc_params();
            return runner.run(
                [&](GGMLRunnerContext* ctx) {
                    ggml_context* c = ctx->ggml_ctx;
                    ggml_tensor* x  = runner.make_input(xs);
                    x = ggml_view_3d(c, x, k.T, k.C, k.B, x->nb[1], x->nb[2], 0);
                    ggml_tensor *u = runner.make_input(fu), *d = runner.make_input(fd);
                    ggml_tensor *a = runner.make_input(alpha), *b = runner.make_input(beta);
                    return one_pass ? ggml_snake_resample(c, x, u, d, a, b, cfg)
                                    : reference(c, ggml_cont(c, x), u, d, a, b, k);
                },
                threads, 65536);
        };
        auto ref = run(false, 1);
        ASSERT_TRUE(ref.has_value());
        const int64_t L = ggml_snake_resample_length(k.T, k.up_taps, k.down_taps, cfg);
        ASSERT_EQ(ref->shape()[0], L);
        ASSERT_EQ(ref->values().size(), static_cast<size_t>(L * k.C * k.B));
        float scale = 1.f;
        for (float v : ref->values()) scale = std::max(scale, std::fabs(v));
        // The AVX2 row kernels where the CPU has them, and the portable ones.
        for (bool portable : {false, true}) {
            PortableReset reset;
            ggml_snake_resample_force_portable(portable);
            if (!portable && !ggml_snake_resample_vectorized()) continue;
            for (int threads : {1, 3, 8}) {
                SCOPED_TRACE(testing::Message() << threads << " threads" << (portable ? ", portable" : ""));
                auto got = run(true, threads);
                ASSERT_TRUE(got.has_value());
                ASSERT_EQ(got->shape(), ref->shape());
                // Same sums in another order: F32 rounding of the result's size.
                EXPECT_LE(max_abs_diff(got->values(), ref->values()), 2e-6f * scale);
            }
        }
    }
}

TEST(SnakeResample, RefusesOperandsItCannotTake) {
    ggml_init_params p{};
    p.mem_size      = 64 * ggml_tensor_overhead();
    p.no_alloc      = true;
    ggml_context* g = ggml_init(p);
    ggml_tensor* x      = ggml_new_tensor_3d(g, GGML_TYPE_F32, 16, 3, 2);
    ggml_tensor* xh     = ggml_new_tensor_3d(g, GGML_TYPE_F16, 16, 3, 2);
    ggml_tensor* xt     = ggml_transpose(g, x);
    ggml_tensor* x4     = ggml_new_tensor_4d(g, GGML_TYPE_F32, 16, 3, 1, 2);
    ggml_tensor* f12    = ggml_new_tensor_1d(g, GGML_TYPE_F32, 12);
    ggml_tensor* f12h   = ggml_new_tensor_1d(g, GGML_TYPE_F16, 12);
    ggml_tensor* f1     = ggml_new_tensor_1d(g, GGML_TYPE_F32, 1);
    ggml_tensor* a3     = ggml_new_tensor_1d(g, GGML_TYPE_F32, 3);
    ggml_tensor* a4     = ggml_new_tensor_1d(g, GGML_TYPE_F32, 4);
    const SnakeResampleConfig two{2, 2, 1e-9f}, zero{0, 2, 1e-9f};
    struct {
        const char* what;
        ggml_tensor *x, *fu, *fd, *alpha;
        SnakeResampleConfig cfg;
        bool taken;
    } cases[] = {
        {"vocoder operands", x, f12, f12, a3, two, true},
        {"half-precision signal", xh, f12, f12, a3, two, false},
        {"samples not adjacent", xt, f12, f12, a3, two, false},
        {"4-D signal", x4, f12, f12, a3, two, false},
        {"half-precision filter", x, f12, f12h, a3, two, false},
        {"up filter shorter than its ratio", x, f1, f12, a3, two, false},
        {"ratio 0", x, f12, f12, a3, zero, false},
        {"one alpha per channel missing", x, f12, f12, a4, two, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ggml_snake_resample_supported(c.x, c.fu, c.fd, c.alpha, c.alpha, c.cfg), c.taken);
    }
    ggml_free(g);
}

}  // namespace
