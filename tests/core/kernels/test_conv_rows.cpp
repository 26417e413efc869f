// The row-parallel patch gathering and the convolution built on it against
// ggml's own im2col and conv_2d on the CPU backend: same values bit for bit,
// over kernel sizes, strides, padding, dilation, odd extents and channel
// counts, batches, and thread counts that leave threads without rows.
#include <gtest/gtest.h>

#include <cstring>

#include "core/kernels/ggml_conv.h"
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
        {"BF16 kernel", GGML_TYPE_F32, GGML_TYPE_BF16, 1, 1, 1, false},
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

}  // namespace
