// The row-parallel patch gathering and the convolution built on it against
// ggml's own im2col and conv_2d on the CPU backend: same values bit for bit,
// over kernel sizes, strides, padding, dilation, odd extents and channel
// counts, batches, and thread counts that leave threads without rows. With
// a BF16 kernel: BF16 patches against ggml's F32 patches rounded by ggml's
// conversion, bit for bit, and the convolution on the BF16 dot against
// ggml's own BF16 convolution, both within F32 summation of a double
// product of the same BF16 operands; which kernels stay BF16 at load and
// which convolutions take the dot.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/kernels/conv_winograd.h"
#include "core/kernels/gemm/gemm_bf16w.h"
#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/gemm_test_util.h"
#include "core/kernels/ggml_conv.h"
#include "core/kernels/ggml_conv_panels.h"
#include "core/graph/graph_test_util.h"

using namespace graph_test;

namespace {

struct ConvCase {
    const char* name;
    int64_t IW, IH, IC, N, OC;
    int KW, KH, s0, s1, p0, p1, d0, d1;
};

const ConvCase kCases[] = {
    {"1x1", 7, 5, 3, 1, 4, 1, 1, 1, 1, 0, 0, 1, 1},
    {"1x1 stride 2, batch 2", 9, 6, 17, 2, 5, 1, 1, 2, 2, 0, 0, 1, 1},
    {"3x3 padding 1, odd channels", 13, 11, 19, 1, 6, 3, 3, 1, 1, 1, 1, 1, 1},
    {"3x3 stride 2 padding 1, batch 2", 15, 9, 5, 2, 3, 3, 3, 2, 2, 1, 1, 1, 1},
    {"3x3 stride 2 no padding", 8, 8, 4, 1, 8, 3, 3, 2, 2, 0, 0, 1, 1},
    {"3x3 dilation 2 padding 2", 10, 7, 3, 1, 2, 3, 3, 1, 1, 2, 2, 2, 2},
    {"5x3 mixed strides and padding", 12, 9, 2, 1, 3, 5, 3, 1, 2, 2, 1, 1, 1},
    {"rows longer than one gather block", 37, 3, 2, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1},
    {"padding wider than the kernel reach", 4, 3, 3, 1, 2, 3, 3, 1, 1, 4, 3, 1, 1},
    {"7x7 on a single row", 20, 1, 3, 1, 2, 7, 1, 1, 1, 3, 0, 1, 1},
    {"1x1, depth past a vector and odd", 21, 6, 37, 1, 29, 1, 1, 1, 1, 0, 0, 1, 1},
    {"3x3 over 35 channels, 13 kernels", 11, 10, 35, 1, 13, 3, 3, 1, 1, 1, 1, 1, 1},
    // Depth 369: two depth blocks of the BF16 dot's pairs, the last one odd.
    {"3x3 over 41 channels, 14 kernels", 9, 7, 41, 1, 14, 3, 3, 1, 1, 1, 1, 1, 1},
    // Batches whose images fill whole panels of the BF16 dot's patches (32
    // pixels): its product writes each image's planes itself.
    {"3x3 padding 1, batch 3 of 32 pixels", 8, 4, 5, 3, 7, 3, 3, 1, 1, 1, 1, 1, 1},
    {"3x3 padding 1, batch 2 of 64 pixels, 13 kernels", 8, 8, 6, 2, 13, 3, 3, 1, 1, 1, 1, 1, 1},
};

sd::Tensor<float> input_of(const ConvCase& c) {
    return sd::Tensor<float>({c.IW, c.IH, c.IC, c.N}, random_vector(static_cast<size_t>(c.IW * c.IH * c.IC * c.N), 21));
}

// Bit-identical float vectors (the F16 patches read back as F32 are exact).
void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

TEST(ConvRows, PatchesEqualGgmlIm2col) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto x = input_of(c);
        // The kernel tensor only gives ggml_im2col its extents.
        auto wm = std::make_shared<RecordingWeightManager>();
        TestRunner ref_runner(wm);
        ggml_tensor* kshape = ggml_new_tensor_4d(ref_runner.params_ctx, GGML_TYPE_F16, c.KW, c.KH, c.IC, 1);
        ref_runner.alloc_params();
        auto ref = ref_runner.run([&](GGMLRunnerContext* ctx) {
            ggml_tensor* im = ggml_im2col(ctx->ggml_ctx, kshape, ref_runner.make_input(x), c.s0, c.s1, c.p0, c.p1,
                                          c.d0, c.d1, true, GGML_TYPE_F16);
            return ggml_cast(ctx->ggml_ctx, im, GGML_TYPE_F32);
        });
        ASSERT_TRUE(ref.has_value());
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            TestRunner runner;
            auto got = runner.run(
                [&](GGMLRunnerContext* ctx) {
                    ggml_tensor* im = ggml_im2col_rows(ctx->ggml_ctx, runner.make_input(x), c.KW, c.KH, c.s0, c.s1,
                                                       c.p0, c.p1, c.d0, c.d1);
                    EXPECT_EQ(ggml_ext_op_kind(im), GGML_OP_IM2COL_ROWS);
                    return ggml_cast(ctx->ggml_ctx, im, GGML_TYPE_F32);
                },
                threads);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->shape(), ref->shape());
            expect_same_bits(got->values(), ref->values());
        }
    }
}

TEST(ConvRows, ConvolutionEqualsGgmlConv2d) {
    for (const auto& c : kCases) {
        for (ggml_type wtype : {GGML_TYPE_F16, GGML_TYPE_F32}) {
            SCOPED_TRACE(testing::Message() << c.name << (wtype == GGML_TYPE_F16 ? " F16" : " F32") << " weights");
            const auto x = input_of(c);
            const auto wv = random_vector(static_cast<size_t>(c.KW * c.KH * c.IC * c.OC), 22);
            // ggml's convolution; ours whole; ours in bands of one output
            // row; ours in bands of three rows (a partial last band).
            const size_t row_bytes = static_cast<size_t>(c.IC * c.KW * c.KH) * 2 *
                                     static_cast<size_t>((c.IW + 2 * c.p0 - c.d0 * (c.KW - 1) - 1) / c.s0 + 1);
            const size_t bands[4] = {0, 0, 1, 3 * row_bytes};
            std::vector<float> results[4];
            std::vector<int64_t> shapes[4];
            for (int path = 0; path < 4; path++) {
                SCOPED_TRACE(testing::Message() << "path " << path);
                auto wm = std::make_shared<RecordingWeightManager>();
                TestRunner runner(wm);
                ggml_tensor* w = ggml_new_tensor_4d(runner.params_ctx, wtype, c.KW, c.KH, c.IC, c.OC);
                runner.alloc_params();
                set_tensor_f32(w, wv);
                auto y = runner.run([&](GGMLRunnerContext* ctx) {
                    ggml_tensor* xi = runner.make_input(x);
                    return path == 0 ? ggml_conv_2d(ctx->ggml_ctx, w, xi, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1)
                                     : ggml_conv_2d_rows(ctx->ggml_ctx, w, xi, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1,
                                                         bands[path]);
                });
                ASSERT_TRUE(y.has_value());
                const int64_t OW = (c.IW + 2 * c.p0 - c.d0 * (c.KW - 1) - 1) / c.s0 + 1;
                const int64_t OH = (c.IH + 2 * c.p1 - c.d1 * (c.KH - 1) - 1) / c.s1 + 1;
                EXPECT_EQ(static_cast<int64_t>(y->values().size()), OW * OH * c.OC * c.N);
                results[path] = y->values();
                shapes[path]  = y->shape();
            }
            for (int path = 1; path < 4; path++) {
                SCOPED_TRACE(testing::Message() << "path " << path);
                EXPECT_EQ(shapes[path], shapes[0]);
                expect_same_bits(results[path], results[0]);
            }
        }
    }
}

// A single image whose patches exceed the band size is computed in bands of
// output rows, at most 32 of them; a batch never is.
TEST(ConvRows, BandCount) {
    struct Case {
        int64_t OH, N;
        size_t band_rows;  // band size in patch rows
        int gathers;
    };
    const Case cases[] = {
        {10, 1, 3, 4}, {10, 1, 10, 1}, {10, 1, 0, 1}, {100, 1, 1, 25}, {64, 1, 1, 32}, {10, 2, 3, 1}, {1, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "OH " << c.OH << " N " << c.N << " band rows " << c.band_rows);
        GraphProbe p;
        ggml_tensor* x = ggml_new_tensor_4d(p.ctx, GGML_TYPE_F32, 6, c.OH, 4, c.N);
        ggml_tensor* w = ggml_new_tensor_4d(p.ctx, GGML_TYPE_F16, 3, 3, 4, 2);
        const size_t row_bytes = 6 * 4 * 9 * 2;
        ggml_tensor* y = ggml_conv_2d_rows(p.ctx, w, x, 1, 1, 1, 1, 1, 1, c.band_rows * row_bytes);
        ggml_cgraph* gf = p.expand(y);
        EXPECT_EQ(count_nodes(gf, GGML_OP_IM2COL_ROWS), c.gathers);
        EXPECT_EQ(y->ne[0], 6);
        EXPECT_EQ(y->ne[1], c.OH);
        EXPECT_EQ(y->ne[2], 2);
        EXPECT_EQ(y->ne[3], c.N);
    }
}

// Where the gathering node cannot stand in, ggml's own operations are built.
TEST(ConvRows, FallsBackToGgmlWhereNotSupported) {
    struct Case {
        const char* name;
        ggml_type x_type, w_type;
        int s0, p0, d0;
        bool rows;
    };
    const Case cases[] = {
        {"F32 input, F16 kernel", GGML_TYPE_F32, GGML_TYPE_F16, 1, 1, 1, true},
        {"F16 input", GGML_TYPE_F16, GGML_TYPE_F16, 1, 1, 1, false},
        {"BF16 kernel", GGML_TYPE_F32, GGML_TYPE_BF16, 1, 1, 1, true},
        {"stride beyond its field", GGML_TYPE_F32, GGML_TYPE_F16, 16, 0, 1, false},
        {"padding beyond its field", GGML_TYPE_F32, GGML_TYPE_F16, 1, 32, 1, false},
        {"dilation beyond its field", GGML_TYPE_F32, GGML_TYPE_F16, 1, 1, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphProbe p;
        ggml_tensor* x = ggml_new_tensor_4d(p.ctx, c.x_type, 40, 9, 4, 1);
        ggml_tensor* w = ggml_new_tensor_4d(p.ctx, c.w_type, 3, 3, 4, 2);
        EXPECT_EQ(ggml_im2col_rows_supported(w, x, c.s0, 1, c.p0, 1, c.d0, 1), c.rows);
        ggml_cgraph* gf = p.expand(ggml_conv_2d_rows(p.ctx, w, x, c.s0, 1, c.p0, 1, c.d0, 1));
        EXPECT_EQ(count_nodes(gf, GGML_OP_IM2COL_ROWS), c.rows ? 1 : 0);
        EXPECT_EQ(count_nodes(gf, GGML_OP_IM2COL), c.rows ? 0 : 1);
    }
}

// Output extents of a case.
int64_t out_w(const ConvCase& c) {
    return (c.IW + 2 * c.p0 - c.d0 * (c.KW - 1) - 1) / c.s0 + 1;
}
int64_t out_h(const ConvCase& c) {
    return (c.IH + 2 * c.p1 - c.d1 * (c.KH - 1) - 1) / c.s1 + 1;
}

// ggml's F32 patches of a case, [K, OW, OH, N].
std::vector<float> ggml_f32_patches(const ConvCase& c, const sd::Tensor<float>& x) {
    auto wm = std::make_shared<RecordingWeightManager>();
    TestRunner runner(wm);
    ggml_tensor* kshape = ggml_new_tensor_4d(runner.params_ctx, GGML_TYPE_F16, c.KW, c.KH, c.IC, 1);
    runner.alloc_params();
    auto ref = runner.run([&](GGMLRunnerContext* ctx) {
        return ggml_im2col(ctx->ggml_ctx, kshape, runner.make_input(x), c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, true,
                           GGML_TYPE_F32);
    });
    EXPECT_TRUE(ref.has_value());
    return ref.has_value() ? ref->values() : std::vector<float>();
}

// A shape as results report it: trailing unit extents dropped.
std::vector<int64_t> shape_of(std::vector<int64_t> ne) {
    while (ne.size() > 1 && ne.back() == 1) ne.pop_back();
    return ne;
}

float bf16_rounded(float v) {
    return ggml_bf16_to_fp32(ggml_fp32_to_bf16(v));
}

float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The BF16 patches are ggml's F32 patches rounded by ggml's conversion, bit
// for bit (read back widened, which is exact), for whole images and for
// bands of output rows. The input holds rounding ties of both parities, a
// denormal, an infinity and a NaN besides random values, so the vector
// rounding of whole blocks of rows meets them.
TEST(ConvRows, Bf16PatchesEqualGgmlsRoundedIm2col) {
    const uint32_t specials[] = {0x3f818000u, 0x3f808000u, 0xbf818000u, 0x00018000u, 0x7f800000u, 0x7fc00001u,
                                 0x7f7fffffu, 0x80000000u};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        sd::Tensor<float> x = input_of(c);
        for (size_t i = 0; i < sizeof(specials) / sizeof(specials[0]); i++) {
            x.data()[(i * 7) % static_cast<size_t>(x.numel())] = from_bits(specials[i]);
        }
        const std::vector<float> f32 = ggml_f32_patches(c, x);
        ASSERT_FALSE(f32.empty());
        std::vector<float> want(f32.size());
        for (size_t i = 0; i < f32.size(); i++) want[i] = bf16_rounded(f32[i]);
        const int64_t K = c.IC * c.KW * c.KH, OW = out_w(c), OH = out_h(c);
        // Whole image; then bands: one row at the middle, the last rows.
        struct Band {
            int64_t oh0, rows;
        };
        const Band bands[] = {{0, -1}, {OH / 2, 1}, {OH > 2 ? OH - 2 : 0, OH > 2 ? 2 : OH}};
        for (const Band& band : bands) {
            const int64_t rows = band.rows < 0 ? OH : band.rows;
            for (int threads : {1, 3}) {
                SCOPED_TRACE(testing::Message() << "rows from " << band.oh0 << ", " << threads << " threads");
                TestRunner runner;
                auto got = runner.run(
                    [&](GGMLRunnerContext* ctx) {
                        ggml_tensor* im = ggml_im2col_rows(ctx->ggml_ctx, runner.make_input(x), c.KW, c.KH, c.s0,
                                                           c.s1, c.p0, c.p1, c.d0, c.d1, band.oh0, band.rows,
                                                           GGML_TYPE_BF16);
                        EXPECT_EQ(im->type, GGML_TYPE_BF16);
                        return ggml_cast(ctx->ggml_ctx, im, GGML_TYPE_F32);
                    },
                    threads);
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(got->shape(), shape_of({K, OW, rows, c.N}));
                std::vector<float> slice;
                for (int64_t n = 0; n < c.N; n++) {
                    const auto* from = want.data() + (n * OH + band.oh0) * OW * K;
                    slice.insert(slice.end(), from, from + rows * OW * K);
                }
                expect_same_bits(got->values(), slice);
            }
        }
    }
}

// A BF16 kernel's convolution through the gathering node on the BF16 dot,
// whole and in bands, with its bias added by the product (one image, or a
// batch whose images fill whole panels) or after it (other batches), and
// ggml's own product of the BF16 kernel with its F32
// patches rounded to BF16 by ggml's conversion (the convolution ggml
// defines for a BF16 kernel; its CPU im2col writes no BF16): each is the double convolution of the
// BF16 operands up to F32 sums. The products of BF16 pairs are exact in F32
// (8-bit significands), so the only error is the summation's: at most
// (K - 1) 2^-24 times the sum of the products' magnitudes for any order;
// the bound allows K 2^-23 of it.
TEST(ConvRows, Bf16ConvolutionOnTheDotMatchesGgmlsBf16Convolution) {
    if (!gemm_bf16w_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto x = input_of(c);
        const int64_t K = c.IC * c.KW * c.KH, OW = out_w(c), OH = out_h(c), P = OW * OH;
        const auto sw = store(GGML_TYPE_BF16, random_vector(static_cast<size_t>(K * c.OC), 22), K, c.OC);
        const auto bv = random_vector(static_cast<size_t>(c.OC), 23);
        // The double convolution of the rounded patches with the BF16 kernel,
        // and the sums of the products' magnitudes.
        const std::vector<float> f32 = ggml_f32_patches(c, x);
        ASSERT_EQ(f32.size(), static_cast<size_t>(K * P * c.N));
        std::vector<double> ref(static_cast<size_t>(P * c.OC * c.N)), mag(ref.size());
        for (int64_t n = 0; n < c.N; n++) {
            for (int64_t oc = 0; oc < c.OC; oc++) {
                for (int64_t p = 0; p < P; p++) {
                    double sum = 0, abs_sum = 0;
                    for (int64_t k = 0; k < K; k++) {
                        const double t = static_cast<double>(sw.values[oc * K + k]) *
                                         bf16_rounded(f32[static_cast<size_t>((n * P + p) * K + k)]);
                        sum += t;
                        abs_sum += std::fabs(t);
                    }
                    ref[static_cast<size_t>((n * c.OC + oc) * P + p)] = sum;
                    mag[static_cast<size_t>((n * c.OC + oc) * P + p)] = abs_sum;
                }
            }
        }
        const size_t row_bytes = static_cast<size_t>(K * OW) * 2;
        struct Path {
            const char* name;
            bool ours;
            size_t band_bytes;
            bool bias;
            bool panels = false;
        };
        const Path paths[] = {
            {"ggml's BF16 product", false, 0, true},
            {"ours whole", true, 0, false},
            {"ours whole, bias", true, 0, true},
            {"ours in bands of a row, bias", true, 1, true},
            {"ours in bands of three rows", true, 3 * row_bytes, false},
            {"patches gathered per chunk", true, 0, false, true},
            {"patches gathered per chunk, bias", true, 0, true, true},
        };
        for (const Path& path : paths) {
            for (int threads : {1, 3}) {
                SCOPED_TRACE(testing::Message() << path.name << ", " << threads << " threads");
                auto wm = std::make_shared<RecordingWeightManager>();
                TestRunner runner(wm);
                ggml_tensor* w = ggml_new_tensor_4d(runner.params_ctx, GGML_TYPE_BF16, c.KW, c.KH, c.IC, c.OC);
                ggml_tensor* b = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.OC);
                runner.alloc_params();
                ggml_backend_tensor_set(w, sw.bytes.data(), 0, sw.bytes.size());
                set_tensor_f32(b, bv);
                int dots = 0;
                auto got = runner.run(
                    [&](GGMLRunnerContext* ctx) {
                        ggml_context* g = ctx->ggml_ctx;
                        ggml_tensor* xi = runner.make_input(x);
                        ggml_tensor* bias = path.bias ? b : nullptr;
                        ggml_tensor* y = nullptr;
                        if (path.panels) {
                            EXPECT_TRUE(ggml_conv_2d_panels_bf16_supported(w, xi, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1));
                            y    = ggml_conv_2d_panels_bf16(g, w, xi, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, bias);
                            bias = nullptr;
                        } else if (path.ours) {
                            y = ggml_conv_2d_rows(g, w, xi, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, path.band_bytes,
                                                  &bias);
                        } else {
                            ggml_tensor* im = ggml_im2col(g, w, xi, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, true,
                                                          GGML_TYPE_F32);
                            im = ggml_cast(g, ggml_reshape_2d(g, im, K, P * c.N), GGML_TYPE_BF16);
                            y  = ggml_mul_mat(g, im, ggml_reshape_2d(g, w, K, c.OC));  // [P N, OC]
                            y  = ggml_cont(g, ggml_permute(g, ggml_reshape_4d(g, y, OW, OH, c.N, c.OC), 0, 1, 3, 2));
                        }
                        if (bias != nullptr) {
                            y = ggml_add(g, y, ggml_reshape_4d(g, bias, 1, 1, c.OC, 1));
                        }
                        ggml_cgraph* probe = ggml_new_graph_custom(g, 4096, false);
                        ggml_build_forward_expand(probe, y);
                        dots = count_nodes(probe, GGML_OP_MUL_MAT_BF16W) +
                               count_nodes(probe, GGML_OP_CONV_2D_PANELS_BF16);
                        return y;
                    },
                    threads);
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(got->shape(), shape_of({OW, OH, c.OC, c.N}));
                if (path.ours) {
                    EXPECT_GE(dots, 1) << "the product runs on the BF16 dot";
                } else {
                    EXPECT_EQ(dots, 0);
                }
                ASSERT_EQ(got->values().size(), ref.size());
                double worst = 0;
                for (size_t i = 0; i < ref.size(); i++) {
                    const double want = ref[i] + (path.bias ? bv[(i / static_cast<size_t>(P)) % c.OC] : 0.0);
                    const double tol  = static_cast<double>(K) * std::ldexp(1.0, -23) * mag[i] +
                                        (path.bias ? std::ldexp(std::fabs(want), -23) : 0.0);
                    const double err  = std::fabs(got->values()[i] - want);
                    if (err > tol) {
                        ADD_FAILURE() << "output " << i << ": " << got->values()[i] << " against " << want
                                      << " (bound " << tol << ")";
                        break;
                    }
                    worst = std::max(worst, err);
                }
            }
        }
    }
}

// Which kernels stay BF16 at load: a BF16 one (as the file stores it or as
// the weight-type setting asks) in a module on the CPU while the dot is
// active; F16 with the dot switched off or a narrower product variant
// forced, and for any other stored type. The convolution layer then takes
// the dot below the pixel limit and the widened kernel's panels above it.
TEST(ConvRows, Bf16KernelsKeptOnlyWhereTheDotRuns) {
    GemmIsaReset reset;
    struct Choice {
        const char* name;
        ggml_type stored;
        bool enabled, force_avx2;
        bool expect_bf16;
    };
    const bool has = gemm_bf16w_active();
    const Choice choices[] = {
        {"BF16 kernel", GGML_TYPE_BF16, true, false, has},
        {"BF16 kernel, dot switched off", GGML_TYPE_BF16, false, false, false},
        {"BF16 kernel, AVX2 variant forced", GGML_TYPE_BF16, true, true, false},
        {"F16 kernel", GGML_TYPE_F16, true, false, false},
        {"F32 kernel", GGML_TYPE_F32, true, false, false},
    };
    for (const auto& c : choices) {
        SCOPED_TRACE(c.name);
        if (c.force_avx2 && !gemm_f16w_force_isa(GemmF16wIsa::avx2)) continue;
        gemm_bf16w_set_enabled(c.enabled);
        auto wm = std::make_shared<RecordingWeightManager>();
        TestRunner runner(wm);
        OrderedMap<std::string, TensorStorage> storage;
        TensorStorage ts;
        ts.type             = c.stored;
        storage["c.weight"] = ts;
        Conv2d conv(8, 6, {3, 3}, {1, 1}, {1, 1});
        conv.init(runner.params_ctx, storage, "c");
        gemm_bf16w_set_enabled(true);
        gemm_f16w_reset_isa();
        EXPECT_EQ(conv.params["weight"]->type, c.expect_bf16 ? GGML_TYPE_BF16 : GGML_TYPE_F16);
        if (!c.expect_bf16) continue;
        runner.alloc_params();
        const int64_t K = 72;
        const auto sw   = store(GGML_TYPE_BF16, random_vector(static_cast<size_t>(K * 6), 31), K, 6);
        ggml_backend_tensor_set(conv.params["weight"], sw.bytes.data(), 0, sw.bytes.size());
        set_tensor_f32(conv.params["bias"], random_vector(6, 32));
        // 10 x 10 output pixels against limits above and at that count:
        // the dot, then the panels over the widened kernel; equal results
        // up to the dot's rounding of the activations to BF16.
        const sd::Tensor<float> x({10, 10, 8, 1}, random_vector(800, 33));
        const int64_t saved = ggml_conv_2d_bf16_dot_pixel_limit();
        std::vector<float> outs[2];
        for (int i = 0; i < 2; i++) {
            ggml_conv_2d_bf16_set_dot_pixel_limit(i == 0 ? 101 : 100);
            int dots = 0, panels = 0;
            auto y = runner.run([&](GGMLRunnerContext* ctx) {
                ggml_tensor* out   = conv.forward(ctx, runner.make_input(x));
                ggml_cgraph* probe = ggml_new_graph_custom(ctx->ggml_ctx, 4096, false);
                ggml_build_forward_expand(probe, out);
                dots   = count_nodes(probe, GGML_OP_MUL_MAT_BF16W);
                panels = count_nodes(probe, GGML_OP_CONV_2D_PANELS) +
                         count_nodes(probe, GGML_OP_CONV_2D_WINOGRAD);
                return out;
            });
            ASSERT_TRUE(y.has_value());
            EXPECT_EQ(dots, i == 0 ? 1 : 0);
            EXPECT_EQ(panels, i == 0 ? 0 : 1);
            outs[i] = y->values();
        }
        ggml_conv_2d_bf16_set_dot_pixel_limit(saved);
        ASSERT_EQ(outs[0].size(), outs[1].size());
        // Activations in [-1, 1] rounded to BF16 (relative 2^-9) over 72
        // products of weights in [-1, 1]: at most 72 2^-9.
        for (size_t i = 0; i < outs[0].size(); i++) {
            ASSERT_NEAR(outs[0][i], outs[1][i], 72.0 / 512.0) << i;
        }
    }
}

// Which path a convolution layer with a BF16 kernel takes on a CPU with the
// dot: the panels gathering per chunk for 1x1 and small-image kernels no
// larger than a few times the input, the dot over a patch matrix where the
// kernel dwarfs the input, few output channels on the widened kernel's
// panels, and large images' 3x3 on the Winograd tiles.
TEST(ConvRows, Bf16KernelsTakeTheMeasuredPath) {
    if (!gemm_bf16w_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    struct Choice {
        const char* name;
        int64_t ci, co;
        int k, s;
        int64_t w;
        int expect;  // 0 panels per chunk, 1 dot over patches, 2 F32 panels, 3 Winograd
    };
    const Choice choices[] = {
        {"1x1 at 48x48", 40, 40, 1, 1, 48, 0},
        {"3x3 at 16x16", 40, 40, 3, 1, 16, 0},
        {"3x3 stride 2 at 24x24", 40, 40, 3, 2, 24, 0},
        {"3x3, kernel far above the input", 256, 256, 3, 1, 4, 1},
        {"3x3 to 8 channels", 40, 8, 3, 1, 16, 1},
        {"3x3 to 8 channels at 48x48", 40, 8, 3, 1, 48, 2},
        {"3x3 at 48x48", 40, 40, 3, 1, 48, 3},
    };
    for (const auto& c : choices) {
        SCOPED_TRACE(c.name);
        auto wm = std::make_shared<RecordingWeightManager>();
        TestRunner runner(wm);
        OrderedMap<std::string, TensorStorage> storage;
        TensorStorage ts;
        ts.type             = GGML_TYPE_BF16;
        storage["c.weight"] = ts;
        Conv2d conv(c.ci, c.co, {c.k, c.k}, {c.s, c.s}, {c.k / 2, c.k / 2});
        conv.init(runner.params_ctx, storage, "c");
        ASSERT_EQ(conv.params["weight"]->type, GGML_TYPE_BF16);
        runner.alloc_params();
        const int64_t K = c.ci * c.k * c.k;
        const auto sw   = store(GGML_TYPE_BF16, random_vector(static_cast<size_t>(K * c.co), 41), K, c.co);
        ggml_backend_tensor_set(conv.params["weight"], sw.bytes.data(), 0, sw.bytes.size());
        set_tensor_f32(conv.params["bias"], random_vector(static_cast<size_t>(c.co), 42));
        const sd::Tensor<float> x({c.w, c.w, c.ci, 1}, random_vector(static_cast<size_t>(c.w * c.w * c.ci), 43));
        int counts[4] = {};
        auto y = runner.run([&](GGMLRunnerContext* ctx) {
            ggml_tensor* out   = conv.forward(ctx, runner.make_input(x));
            ggml_cgraph* probe = ggml_new_graph_custom(ctx->ggml_ctx, 4096, false);
            ggml_build_forward_expand(probe, out);
            counts[0] = count_nodes(probe, GGML_OP_CONV_2D_PANELS_BF16);
            counts[1] = count_nodes(probe, GGML_OP_MUL_MAT_BF16W);
            counts[2] = count_nodes(probe, GGML_OP_CONV_2D_PANELS);
            counts[3] = count_nodes(probe, GGML_OP_CONV_2D_WINOGRAD);
            return out;
        });
        ASSERT_TRUE(y.has_value());
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(counts[i], i == c.expect ? 1 : 0) << "path " << i;
        }
    }
}

}  // namespace
