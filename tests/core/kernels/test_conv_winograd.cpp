// The Winograd convolution (tiles 2 and 4) against a double-precision
// convolution of the same F32 input and kernel, for every micro-kernel
// variant the machine runs: images smaller than a tile, sizes not a multiple
// of the tile, padding 0, 1 and 2 (mixed per axis), batches, partial
// panels, several depth blocks, several channel blocks with a partial group,
// F16 and F32 kernels, with and without a bias, one and several threads;
// and which convolutions the panel convolution hands to it; and the
// vectorised gathering of tile rows against its plain definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/kernels/conv_winograd.h"
#include "core/kernels/cpu_isa.h"
#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/ggml_conv_panels.h"
#include "core/kernels/gemm_test_util.h"
#include "core/graph/graph_test_util.h"

using namespace graph_test;

namespace {

struct Shape {
    const char* name;
    int64_t IW, IH, IC, OC, N;
    int p0, p1;
};

const Shape kShapes[] = {
    {"1x1 image, padding 1", 1, 1, 8, 7, 1, 1, 1},
    {"2x3 image, padding 2", 2, 3, 5, 6, 1, 2, 2},
    {"7x5 image, no padding", 7, 5, 9, 8, 1, 0, 0},
    {"13x11, padding 1, batch 2", 13, 11, 33, 35, 2, 1, 1},
    {"padding 0 across, 2 down", 10, 9, 16, 13, 1, 0, 2},
    {"rows of several panels, partial last panel", 70, 9, 40, 70, 1, 1, 1},
    {"depth over several blocks", 9, 8, 300, 20, 1, 1, 1},
    {"several channel blocks, partial channel group", 12, 12, 24, 131, 1, 1, 1},
    {"a trained layer's shape, batch 2", 24, 20, 64, 64, 2, 1, 1},
};

int64_t out_extent(int64_t in, int p) {
    return in + 2 * p - 2;
}

// y[n][oc][oh][ow] = sum over ic, ky, kx of w[oc][ic][ky][kx] * x[n][ic][oh + ky - p1][ow + kx - p0].
std::vector<double> reference(const Shape& c, const std::vector<float>& x, const std::vector<float>& w) {
    const int64_t OW = out_extent(c.IW, c.p0), OH = out_extent(c.IH, c.p1);
    std::vector<double> y(static_cast<size_t>(OW * OH * c.OC * c.N), 0.0);
    for (int64_t n = 0; n < c.N; n++) {
        for (int64_t oc = 0; oc < c.OC; oc++) {
            double* yo = y.data() + (n * c.OC + oc) * OH * OW;
            for (int64_t ic = 0; ic < c.IC; ic++) {
                const float* xi = x.data() + (n * c.IC + ic) * c.IH * c.IW;
                const float* g  = w.data() + (oc * c.IC + ic) * 9;
                for (int64_t oh = 0; oh < OH; oh++) {
                    for (int64_t ow = 0; ow < OW; ow++) {
                        double s = 0;
                        for (int ky = 0; ky < 3; ky++) {
                            const int64_t iy = oh + ky - c.p1;
                            if (iy < 0 || iy >= c.IH) continue;
                            for (int kx = 0; kx < 3; kx++) {
                                const int64_t ix = ow + kx - c.p0;
                                if (ix < 0 || ix >= c.IW) continue;
                                s += static_cast<double>(g[ky * 3 + kx]) * xi[iy * c.IW + ix];
                            }
                        }
                        yo[oh * OW + ow] += s;
                    }
                }
            }
        }
    }
    return y;
}

struct TileReset {
    int saved = ggml_conv_2d_winograd_tile();
    ~TileReset() { ggml_conv_2d_winograd_set_tile(saved); }
};

// Inputs in [-1, 1], kernels scaled as a trained layer's (1/sqrt(9 IC)), so
// outputs are about 0.6 on average. Errors are measured as the largest
// difference over the root mean square of the double-precision outputs.
TEST(ConvWinograd, MatchesDoubleConvolution) {
    GemmIsaReset reset;
    for (const auto& c : kShapes) {
        const auto xv    = random_vector(static_cast<size_t>(c.IW * c.IH * c.IC * c.N), 61);
        const float gain = 1.0f / std::sqrt(9.0f * static_cast<float>(c.IC));
        auto wv          = random_vector(static_cast<size_t>(9 * c.IC * c.OC), 62, -gain, gain);
        const auto bv    = random_vector(static_cast<size_t>(c.OC), 63);
        const int64_t OW = out_extent(c.IW, c.p0), OH = out_extent(c.IH, c.p1), P = OW * OH;
        const sd::Tensor<float> x({c.IW, c.IH, c.IC, c.N}, xv);
        for (ggml_type wtype : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            const auto wq  = wtype == GGML_TYPE_F16 ? f16_rounded(wv) : wv;
            const auto ref = reference(c, xv, wq);
            double ms      = 0;
            for (double v : ref) ms += v * v;
            const double rms = std::sqrt(ms / static_cast<double>(ref.size()));
            for (int m : {2, 4}) {
                // Measured on these shapes: at most 1.5e-6 (tile 2) and
                // 8.5e-6 (tile 4) of the outputs' RMS; a misplaced or missing
                // element errs by a good part of the RMS.
                const double tol = (m == 2 ? 4e-6 : 2.4e-5) * rms;
                for (GemmF16wIsa isa : runnable_gemm_isas()) {
                    ASSERT_TRUE(gemm_f16w_force_isa(isa));
                    for (bool with_bias : {false, true}) {
                        for (int threads : {1, 3}) {
                            SCOPED_TRACE(testing::Message()
                                         << c.name << ", tile " << m << ", kernel " << static_cast<int>(isa)
                                         << (wtype == GGML_TYPE_F16 ? ", F16" : ", F32") << " weights"
                                         << (with_bias ? ", bias, " : ", ") << threads << " threads");
                            auto wm = std::make_shared<RecordingWeightManager>();
                            TestRunner runner(wm);
                            ggml_tensor* w = ggml_new_tensor_4d(runner.params_ctx, wtype, 3, 3, c.IC, c.OC);
                            ggml_tensor* b = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.OC);
                            runner.alloc_params();
                            set_tensor_f32(w, wq);
                            set_tensor_f32(b, bv);
                            auto got = runner.run(
                                [&](GGMLRunnerContext* ctx) {
                                    ggml_tensor* xi = runner.make_input(x);
                                    EXPECT_TRUE(ggml_conv_2d_winograd_fits(w, xi, 1, 1, c.p0, c.p1, 1, 1, m));
                                    ggml_tensor* bias = with_bias ? b : nullptr;
                                    ggml_tensor* y = ggml_conv_2d_winograd(ctx->ggml_ctx, w, xi, c.p0, c.p1, m, &bias);
                                    EXPECT_EQ(bias, nullptr) << "the bias is added by the output transform";
                                    EXPECT_EQ(ggml_ext_op_kind(y), GGML_OP_CONV_2D_WINOGRAD);
                                    EXPECT_EQ(ggml_ext_op_kind(y->src[1]), GGML_OP_CONV_2D_WINOGRAD_PACK_KERNEL);
                                    return y;
                                },
                                threads);
                            ASSERT_TRUE(got.has_value());
                            std::vector<int64_t> got_shape = got->shape();
                            got_shape.resize(4, 1);
                            ASSERT_EQ(got_shape, (std::vector<int64_t>{OW, OH, c.OC, c.N}));
                            double worst = 0;
                            for (size_t i = 0; i < ref.size(); i++) {
                                const double want =
                                    ref[i] + (with_bias ? bv[(i / static_cast<size_t>(P)) % c.OC] : 0.0);
                                worst = std::max(worst, std::fabs(got->values()[i] - want));
                            }
                            EXPECT_LE(worst, tol) << "relative " << worst / rms;
                        }
                    }
                }
            }
        }
    }
}

// The threads take the chunks in an order and of a size that depend on the
// thread count and on whether the transformed kernel outweighs the input;
// every output is still the same sums, so its bits may not change with the
// thread count.
TEST(ConvWinograd, SameBitsOnEveryThreadCount) {
    const Shape shapes[] = {
        {"kernel far larger than the input, batch 2", 8, 8, 64, 130, 2, 1, 1},
        {"input larger than the kernel, batch 2", 40, 36, 16, 16, 2, 1, 1},
    };
    GemmIsaReset reset;
    TileReset tile_reset;
    for (const auto& c : shapes) {
        const auto xv = random_vector(static_cast<size_t>(c.IW * c.IH * c.IC * c.N), 71);
        const auto wv = f16_rounded(random_vector(static_cast<size_t>(9 * c.IC * c.OC), 72, -0.1f, 0.1f));
        const auto bv = random_vector(static_cast<size_t>(c.OC), 73);
        const sd::Tensor<float> x({c.IW, c.IH, c.IC, c.N}, xv);
        for (int m : {2, 4}) {
            expect_conv_same_bits_on_thread_counts(
                std::string(c.name) + ", tile " + std::to_string(m), x, {3, 3, c.IC, c.OC}, wv, bv,
                [&](ggml_context* ctx, ggml_tensor* w, ggml_tensor* xi, ggml_tensor* b) {
                    ggml_tensor* bias = b;
                    return ggml_conv_2d_winograd(ctx, w, xi, c.p0, c.p1, m, &bias);
                });
        }
    }
}

// What the panel convolution hands to the Winograd path (at the tile in
// force) and what stays on the direct panels.
TEST(ConvWinograd, PanelConvolutionTakesItWhereItPays) {
    TileReset keep;
    struct Case {
        const char* name;
        int64_t IW, IH, IC, OC, N;
        int k, s, p, d, tile;
        ggml_type w_type;
        bool winograd;
    };
    const Case cases[] = {
        {"3x3, 64 channels, 32x32, tile 4", 32, 32, 64, 64, 1, 3, 1, 1, 1, 4, GGML_TYPE_F16, true},
        {"3x3, tile 2", 32, 32, 64, 64, 1, 3, 1, 1, 1, 2, GGML_TYPE_F16, true},
        {"F32 kernel", 32, 32, 64, 64, 1, 3, 1, 1, 1, 4, GGML_TYPE_F32, true},
        {"padding 0", 34, 34, 64, 64, 1, 3, 1, 0, 1, 4, GGML_TYPE_F16, true},
        {"padding 2", 32, 32, 64, 64, 1, 3, 1, 2, 1, 4, GGML_TYPE_F16, true},
        {"pixels reached by the batch", 8, 8, 64, 64, 16, 3, 1, 1, 1, 4, GGML_TYPE_F16, true},
        {"switched off", 32, 32, 64, 64, 1, 3, 1, 1, 1, 0, GGML_TYPE_F16, false},
        {"padding 3", 32, 32, 64, 64, 1, 3, 1, 3, 1, 4, GGML_TYPE_F16, false},
        {"stride 2", 32, 32, 64, 64, 1, 3, 2, 1, 1, 4, GGML_TYPE_F16, false},
        {"dilation 2", 32, 32, 64, 64, 1, 3, 1, 2, 2, 4, GGML_TYPE_F16, false},
        {"1x1 kernel", 32, 32, 64, 64, 1, 1, 1, 0, 1, 4, GGML_TYPE_F16, false},
        {"5x5 kernel", 32, 32, 64, 64, 1, 5, 1, 2, 1, 4, GGML_TYPE_F16, false},
        {"few input channels", 32, 32, 31, 64, 1, 3, 1, 1, 1, 4, GGML_TYPE_F16, false},
        {"few output channels", 32, 32, 64, 3, 1, 3, 1, 1, 1, 4, GGML_TYPE_F16, false},
        {"few pixels", 16, 16, 64, 64, 2, 3, 1, 1, 1, 4, GGML_TYPE_F16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ggml_conv_2d_winograd_set_tile(c.tile));
        GraphProbe p;
        ggml_tensor* x = ggml_new_tensor_4d(p.ctx, GGML_TYPE_F32, c.IW, c.IH, c.IC, c.N);
        ggml_tensor* w = ggml_new_tensor_4d(p.ctx, c.w_type, c.k, c.k, c.IC, c.OC);
        EXPECT_EQ(ggml_conv_2d_winograd_applies(w, x, c.s, c.s, c.p, c.p, c.d, c.d), c.winograd);
        ggml_tensor* y = ggml_conv_2d_panels(p.ctx, w, x, c.s, c.s, c.p, c.p, c.d, c.d);
        EXPECT_EQ(ggml_ext_op_kind(y), c.winograd ? GGML_OP_CONV_2D_WINOGRAD : GGML_OP_CONV_2D_PANELS);
    }
    ASSERT_TRUE(ggml_conv_2d_winograd_set_tile(2));
    EXPECT_FALSE(ggml_conv_2d_winograd_set_tile(3));
    EXPECT_FALSE(ggml_conv_2d_winograd_set_tile(6));
    EXPECT_EQ(ggml_conv_2d_winograd_tile(), 2) << "a refused setting leaves the one in force";
    // The transformed kernel (36 points of IC x OC at tile 4) stays within
    // the packed-kernel limit: past it, the direct panels take it.
    GraphProbe p;
    ggml_tensor* x        = ggml_new_tensor_4d(p.ctx, GGML_TYPE_F32, 32, 32, 64, 1);
    const int64_t oc_cap  = static_cast<int64_t>(GGML_CONV_2D_PANELS_MAX_KERNEL_BYTES / (4 * 36 * 64)) - 1;
    ggml_tensor* w_in     = ggml_new_tensor_4d(p.ctx, GGML_TYPE_F16, 3, 3, 64, oc_cap);
    ggml_tensor* w_over   = ggml_new_tensor_4d(p.ctx, GGML_TYPE_F16, 3, 3, 64, oc_cap + 2);
    EXPECT_TRUE(ggml_conv_2d_winograd_fits(w_in, x, 1, 1, 1, 1, 1, 1, 4));
    EXPECT_FALSE(ggml_conv_2d_winograd_fits(w_over, x, 1, 1, 1, 1, 1, 1, 4));
    EXPECT_TRUE(ggml_conv_2d_winograd_fits(w_over, x, 1, 1, 1, 1, 1, 1, 2)) << "16 points at tile 2";
}

// The gathering of a tile row's input columns into lanes, which each
// instruction set's transforms do with vector shuffles (whole vectors, half
// vectors, then tile by tile), against its definition: element c of tile l
// is row[l * m + c], at dd[c * lanes + l]; nothing past the run is written.
// Run lengths around each form's vector and half-vector widths (4 and 2
// generic, 8 and 4 AVX2, 16 and 8 AVX-512).
TEST(ConvWinograd, GatherPutsEveryTileColumnInItsLane) {
    struct Form {
        const char* name;
        bool runs;
        ConvWinogradTransforms (*transforms)();
    };
    const Form forms[] = {
        {"generic", true, conv_winograd_transforms_generic},
#if defined(__x86_64__) || defined(_M_X64)
        {"avx2", qd_cpu_avx2(), conv_winograd_transforms_avx2},
        {"avx512", qd_cpu_avx512(), conv_winograd_transforms_avx512},
#endif
    };
    const ptrdiff_t lens[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 27, 31, 32, 40, 47};
    const ptrdiff_t lanes  = 48;
    const float unwritten  = -7.0f;
    for (const auto& f : forms) {
        if (!f.runs) continue;
        const ConvWinogradTransforms t = f.transforms();
        for (int idx = 0; idx < 2; idx++) {
            const int m = idx == 0 ? 2 : 4, n = m + 2;
            for (ptrdiff_t len : lens) {
                SCOPED_TRACE(testing::Message() << f.name << ", tile " << m << ", " << len << " tiles");
                // Distinct values, so a column or tile out of place shows.
                std::vector<float> row(static_cast<size_t>(len * m + 2));
                for (size_t i = 0; i < row.size(); i++) row[i] = static_cast<float>(i + 1);
                std::vector<float> dd(static_cast<size_t>(n * lanes), unwritten);
                t.gather[idx](row.data(), len, dd.data(), lanes);
                for (int c = 0; c < n; c++) {
                    for (ptrdiff_t l = 0; l < lanes; l++) {
                        const float want = l < len ? row[static_cast<size_t>(l * m + c)] : unwritten;
                        ASSERT_EQ(dd[static_cast<size_t>(c * lanes + l)], want) << "column " << c << ", tile " << l;
                    }
                }
            }
        }
    }
}

}  // namespace
