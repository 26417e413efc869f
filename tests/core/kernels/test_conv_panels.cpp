// The panel convolution against a double-precision convolution of the same
// F32 input and kernel, for every micro-kernel variant the machine runs,
// over kernel sizes, strides, padding, dilation, images narrower than a
// panel (panels crossing output rows), rows that end mid-panel, channel
// counts that leave partial channel groups and several channel chunks,
// depths over several blocks, batches and thread counts; and where the
// convolution layer takes it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/ggml_conv_panels.h"
#include "core/kernels/gemm_test_util.h"
#include "core/graph/graph_test_util.h"

using namespace graph_test;

namespace {

// Rows of the tables below fill these fields by position, so a new or moved field shifts every
// row. Extents are in samples, and s0, p0 and d0 act along the width and s1, p1 and d1 along the
// height.
struct ConvCase {
    const char* name;
    int64_t IW, IH, IC, N, OC;
    int KW, KH, s0, s1, p0, p1, d0, d1;
};

// Each row runs under every variant, both weight types and two thread counts, so the extents stay
// small. The row with padding wider than the kernel reach has a 4-pixel row, 3 taps and padding 4,
// giving 10 output columns. Columns 0, 1, 8 and 9 see no input pixel at all, so their values must
// come out as the bare bias, or zero without one.
const ConvCase kCases[] = {
    {"1x1", 7, 5, 3, 1, 4, 1, 1, 1, 1, 0, 0, 1, 1},
    {"1x1 stride 2, batch 2", 9, 6, 17, 2, 5, 1, 1, 2, 2, 0, 0, 1, 1},
    {"3x3 padding 1, odd channels, depth over two blocks", 13, 11, 19, 1, 13, 3, 3, 1, 1, 1, 1, 1, 1},
    {"3x3 stride 2 padding 1, batch 2", 15, 9, 5, 2, 3, 3, 3, 2, 2, 1, 1, 1, 1},
    {"3x3 stride 2 no padding", 8, 8, 4, 1, 8, 3, 3, 2, 2, 0, 0, 1, 1},
    {"3x3 dilation 2 padding 2", 10, 7, 3, 1, 2, 3, 3, 1, 1, 2, 2, 2, 2},
    {"5x3 mixed strides and padding", 12, 9, 2, 1, 3, 5, 3, 1, 2, 2, 1, 1, 1},
    {"rows wider than a panel, ending mid-panel", 70, 3, 2, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1},
    {"padding wider than the kernel reach", 4, 3, 3, 1, 2, 3, 3, 1, 1, 4, 3, 1, 1},
    {"7x1 on a single row", 20, 1, 3, 1, 2, 7, 1, 1, 1, 3, 0, 1, 1},
    {"more channels than one chunk", 6, 5, 4, 1, 400, 3, 3, 1, 1, 1, 1, 1, 1},
    {"many pixel chunks, batch 2", 40, 33, 6, 2, 30, 3, 3, 1, 1, 1, 1, 1, 1},
    {"depth over two blocks of 16-pixel panels ending mid-row, partial channel group", 9, 7, 43, 1, 14, 3, 3, 1, 1,
     1, 1, 1, 1},
    {"5x3 dilated, depth blocks ending mid-row", 12, 8, 25, 1, 9, 5, 3, 1, 1, 3, 1, 2, 1},
    {"depth over three blocks, 1x1", 11, 3, 700, 1, 7, 1, 1, 1, 1, 0, 0, 1, 1},
    // A kernel far larger than the input: the patches are gathered first
    // for all the images (runs of panels by depth blocks), panels cross
    // from one image to the next, and the kernel's channel groups pass
    // every panel of a chunk in turn.
    {"kernel larger than the input, batch 3, images smaller than a panel", 5, 3, 40, 3, 100, 3, 3, 1, 1, 1, 1, 1, 1},
    {"kernel larger than the input, stride 2, batch 2", 7, 5, 16, 2, 64, 3, 3, 2, 2, 1, 1, 1, 1},
    {"kernel larger than the input, 1x1, batch 5, many channel chunks", 3, 3, 20, 5, 130, 1, 1, 1, 1, 0, 0, 1, 1},
    {"kernel larger than the input, images wider than a panel, batch 2", 40, 2, 30, 2, 200, 3, 3, 1, 1, 1, 1, 1, 1},
    {"kernel larger than the input, several runs of panels and depth blocks, batch 2", 20, 8, 40, 2, 80, 3, 3, 1, 1, 1,
     1, 1, 1},
};

// Number of kernel positions along one axis with p zeros added at both ends. The division drops a
// last partial stride: 8 pixels, 3 taps, stride 2 and no padding give (8 - 2 - 1) / 2 + 1 = 3.
// With dilation 2, 3 taps span 5 pixels, so 10 pixels padded by 2 give (10 + 4 - 4 - 1) / 1 + 1 =
// 10. The padded input must hold the dilated kernel, because a negative numerator rounds towards
// zero and the result would then mean nothing.
int64_t out_extent(int64_t in, int k, int s, int p, int d) {
    return (in + 2 * p - static_cast<int64_t>(d) * (k - 1) - 1) / s + 1;
}

// y[n][oc][oh][ow] = sum over ic, ky, kx of w[oc][ic][ky][kx] * x[n][ic][iy][ix];
// outside the input zero, or the input wrapped around (circular).
std::vector<double> reference(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& w,
                              bool circular = false) {
    const int64_t OW = out_extent(c.IW, c.KW, c.s0, c.p0, c.d0), OH = out_extent(c.IH, c.KH, c.s1, c.p1, c.d1);
    std::vector<double> y(static_cast<size_t>(OW * OH * c.OC * c.N));
    for (int64_t n = 0; n < c.N; n++) {
        for (int64_t oc = 0; oc < c.OC; oc++) {
            for (int64_t oh = 0; oh < OH; oh++) {
                for (int64_t ow = 0; ow < OW; ow++) {
                    double s = 0;
                    for (int64_t ic = 0; ic < c.IC; ic++) {
                        for (int ky = 0; ky < c.KH; ky++) {
                            int64_t iy = oh * c.s1 + ky * c.d1 - c.p1;
                            // The remainder in C++ takes the sign of the dividend, so one % is not
                            // enough above the image. With IH 7, row -1 gives -1, then 6 after
                            // adding IH, and the second % brings rows that were already positive
                            // back into range.
                            if (circular) iy = (iy % c.IH + c.IH) % c.IH;
                            // Skipping the tap is the same as multiplying it by a padding zero. A
                            // wrapped row is already in range, so this only acts on the
                            // zero-padded form.
                            if (iy < 0 || iy >= c.IH) continue;
                            for (int kx = 0; kx < c.KW; kx++) {
                                int64_t ix = ow * c.s0 + kx * c.d0 - c.p0;
                                if (circular) ix = (ix % c.IW + c.IW) % c.IW;
                                if (ix < 0 || ix >= c.IW) continue;
                                // One factor is widened before the multiplication, so the product
                                // is formed in double, where the product of two F32 values is
                                // exact. Only the summation rounds, far below the tolerances used
                                // by the tests.
                                s += static_cast<double>(w[((oc * c.IC + ic) * c.KH + ky) * c.KW + kx]) *
                                     x[((n * c.IC + ic) * c.IH + iy) * c.IW + ix];
                            }
                        }
                    }
                    // The width runs fastest, then height, channel and image, which is the element
                    // order of a tensor of shape {OW, OH, OC, N}. The tests rely on this to
                    // compare both arrays with a single index.
                    y[((n * c.OC + oc) * OH + oh) * OW + ow] = s;
                }
            }
        }
    }
    return y;
}

TEST(ConvPanels, MatchesDoubleConvolutionOnEveryKernel) {
    GemmIsaReset reset;
    for (const auto& c : kCases) {
        const auto xv = random_vector(static_cast<size_t>(c.IW * c.IH * c.IC * c.N), 31);
        // Rounding the kernel to values that F16 holds exactly lets both weight types share one
        // reference. Without it the F16 tensor would differ from wv by up to about 5e-4 of each
        // weight, far more than the tolerance allows.
        const auto wv = f16_rounded(random_vector(static_cast<size_t>(c.KW * c.KH * c.IC * c.OC), 32));
        const auto bv  = random_vector(static_cast<size_t>(c.OC), 33);
        const auto ref = reference(c, xv, wv);
        const sd::Tensor<float> x({c.IW, c.IH, c.IC, c.N}, xv);
        // Output pixels in one channel of one image, used below to find the channel of a flat
        // output index.
        const int64_t P = out_extent(c.IW, c.KW, c.s0, c.p0, c.d0) * out_extent(c.IH, c.KH, c.s1, c.p1, c.d1);
        // Products summed into one output value, which sets the allowed error: 3 channels with a
        // 1x1 kernel allow 4e-7 * 4 = 1.6e-6, and 700 channels allow about 2.8e-4. Taps that fall
        // into the padding are counted too, so border pixels get a slightly wider bound than they
        // need.
        const int64_t K = c.IC * c.KW * c.KH;
        // F32 accumulation of K products of magnitude <= 1.
        const double tol = 4e-7 * (1.0 + static_cast<double>(K));
        for (GemmF16wIsa isa : runnable_gemm_isas()) {
            // A failed ASSERT leaves the whole test, so no results are reported under the name of
            // a variant that could not be selected.
            ASSERT_TRUE(gemm_f16w_force_isa(isa));
            for (ggml_type wtype : {GGML_TYPE_F16, GGML_TYPE_F32}) {
                // The bias starts the outputs with the F16 kernels; the F32
                // kernels run without one.
                const bool with_bias = wtype == GGML_TYPE_F16;
                // 3 threads leave threads without a chunk on the small cases.
                for (int threads : {1, 3}) {
                    SCOPED_TRACE(testing::Message() << c.name << ", kernel " << static_cast<int>(isa)
                                                    << (wtype == GGML_TYPE_F16 ? ", F16" : ", F32") << " weights, "
                                                    << threads << " threads");
                    auto wm = std::make_shared<RecordingWeightManager>();
                    TestRunner runner(wm);
                    // ggml lists the fastest axis first, so this shape matches the index ((oc * IC
                    // + ic) * KH + ky) * KW + kx used by the reference, and wv can be copied in as
                    // it is.
                    ggml_tensor* w = ggml_new_tensor_4d(runner.params_ctx, wtype, c.KW, c.KH, c.IC, c.OC);
                    // The bias tensor exists in both weight runs, but only reaches the graph when
                    // with_bias is set.
                    ggml_tensor* b = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.OC);
                    runner.alloc_params();
                    set_tensor_f32(w, wv);
                    set_tensor_f32(b, bv);
                    auto got = runner.run(
                        [&](GGMLRunnerContext* ctx) {
                            ggml_tensor* y = ggml_conv_2d_panels(ctx->ggml_ctx, w, runner.make_input(x), c.s0, c.s1,
                                                                 c.p0, c.p1, c.d0, c.d1, with_bias ? b : nullptr);
                            // Correct numbers alone would not show which path produced them, so
                            // the graph itself is checked: the result must be the panel operation
                            // and its second source the packed kernel. These are EXPECTs because
                            // ASSERT returns nothing and cannot be used in a lambda that returns a
                            // tensor.
                            EXPECT_EQ(ggml_ext_op_kind(y), GGML_OP_CONV_2D_PANELS);
                            EXPECT_EQ(ggml_ext_op_kind(y->src[1]), GGML_OP_CONV_2D_PACK_KERNEL);
                            return y;
                        },
                        threads);
                    ASSERT_TRUE(got.has_value());
                    const std::vector<int64_t> shape = {out_extent(c.IW, c.KW, c.s0, c.p0, c.d0),
                                                        out_extent(c.IH, c.KH, c.s1, c.p1, c.d1), c.OC, c.N};
                    std::vector<int64_t> got_shape = got->shape();
                    got_shape.resize(4, 1);  // trailing unit axes are dropped
                    // This has to stop the test on a mismatch, since the loop below indexes the
                    // result by the size of the reference.
                    ASSERT_EQ(got_shape, shape);
                    double worst = 0;
                    for (size_t i = 0; i < ref.size(); i++) {
                        // Dividing by P numbers the channel planes across all images, and the
                        // remainder by OC drops the image. In the stride 2 batch the output is
                        // 5x3, so P is 15 and OC is 5: element 100 lies in plane 6, which is
                        // channel 1 of the second image.
                        const double want = ref[i] + (with_bias ? bv[(i / static_cast<size_t>(P)) % c.OC] : 0.0);
                        worst             = std::max(worst, std::fabs(got->values()[i] - want));
                    }
                    EXPECT_LE(worst, tol);
                }
            }
        }
    }
}

// The threads take the chunks in an order and of a size that depend on the
// thread count and on whether the kernel outweighs the input; every output
// is still one sum over the same depth blocks, so its bits may not change
// with the thread count.
TEST(ConvPanels, SameBitsOnEveryThreadCount) {
    // The rows lie on both sides of the balance between kernel and input. The first has 3 * 3 * 64
    // * 200 = 115200 weights against 4 * 4 * 64 * 2 = 2048 input values, the second 1620 weights
    // against 15840 input values.
    const ConvCase cases[] = {
        {"kernel far larger than the input, batch 2", 4, 4, 64, 2, 200, 3, 3, 1, 1, 1, 1, 1, 1},
        {"input larger than the kernel, batch 2", 40, 33, 6, 2, 30, 3, 3, 1, 1, 1, 1, 1, 1},
        {"1x1, more channels than one chunk", 9, 7, 40, 1, 400, 1, 1, 1, 1, 0, 0, 1, 1},
        {"kernel far larger than the input, images smaller than a panel, batch 3", 5, 3, 40, 3, 100, 3, 3, 1, 1, 1, 1, 1,
         1},
        {"kernel far larger than the input, 1x1, batch 5", 3, 3, 20, 5, 130, 1, 1, 1, 1, 0, 0, 1, 1},
    };
    GemmIsaReset reset;
    for (const auto& c : cases) {
        const auto xv = random_vector(static_cast<size_t>(c.IW * c.IH * c.IC * c.N), 41);
        const auto wv = f16_rounded(random_vector(static_cast<size_t>(c.KW * c.KH * c.IC * c.OC), 42));
        const auto bv = random_vector(static_cast<size_t>(c.OC), 43);
        const sd::Tensor<float> x({c.IW, c.IH, c.IC, c.N}, xv);
        // The helper receives the data and a way to build the graph, but no reference and no
        // tolerance. Accuracy is left to the test above; this one is about runs agreeing with each
        // other.
        expect_conv_same_bits_on_thread_counts(c.name, x, {c.KW, c.KH, c.IC, c.OC}, wv, bv,
                                               [&](ggml_context* ctx, ggml_tensor* w, ggml_tensor* xi, ggml_tensor* b) {
                                                   return ggml_conv_2d_panels(ctx, w, xi, c.s0, c.s1, c.p0, c.p1,
                                                                              c.d0, c.d1, b);
                                               });
    }
}

// The predicate is tested by itself, on tensors that serve only for their types, shapes and
// strides. Nothing is computed here.
TEST(ConvPanels, RefusesWhatItDoesNotHandle) {
    struct Case {
        // Only the horizontal parameters vary. The calls below fix the kernel height at 3 and the
        // vertical stride, padding and dilation at 1, which fit the 9-row input.
        const char* name;
        ggml_type x_type, w_type;
        int kw, s0, p0, d0;
        bool ok;
    };
    // In the last row, 31 taps over 24 unpadded pixels leave no position for the kernel, as 24 -
    // 30 - 1 is negative. The BF16 kernel is accepted here, unlike in the transposed convolution's
    // table further down.
    const Case cases[] = {
        {"F32 input, F16 kernel", GGML_TYPE_F32, GGML_TYPE_F16, 3, 1, 1, 1, true},
        {"F32 kernel", GGML_TYPE_F32, GGML_TYPE_F32, 3, 1, 1, 1, true},
        {"F16 input", GGML_TYPE_F16, GGML_TYPE_F16, 3, 1, 1, 1, false},
        {"BF16 kernel (widened)", GGML_TYPE_F32, GGML_TYPE_BF16, 3, 1, 1, 1, true},
        {"kernel wider than its field", GGML_TYPE_F32, GGML_TYPE_F16, 32, 1, 1, 1, false},
        {"stride beyond its field", GGML_TYPE_F32, GGML_TYPE_F16, 3, 16, 0, 1, false},
        {"padding beyond its field", GGML_TYPE_F32, GGML_TYPE_F16, 3, 1, 32, 1, false},
        {"dilation beyond its field", GGML_TYPE_F32, GGML_TYPE_F16, 3, 1, 1, 16, false},
        {"kernel reaching past the padded input", GGML_TYPE_F32, GGML_TYPE_F16, 31, 1, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphProbe p;
        ggml_tensor* x = ggml_new_tensor_4d(p.ctx, c.x_type, 24, 9, 4, 1);
        ggml_tensor* w = ggml_new_tensor_4d(p.ctx, c.w_type, c.kw, 3, 4, 2);
        EXPECT_EQ(ggml_conv_2d_panels_supported(w, x, c.s0, 1, c.p0, 1, c.d0, 1), c.ok);
    }
    GraphProbe p;
    ggml_tensor* x  = ggml_new_tensor_4d(p.ctx, GGML_TYPE_F32, 24, 9, 4, 1);
    ggml_tensor* w4 = ggml_new_tensor_4d(p.ctx, GGML_TYPE_F16, 3, 3, 8, 2);
    // The view takes the first 4 of 8 input channels, so its shape suits x, but it keeps the
    // strides of w4. Each output channel holds 36 weights while the next one starts 72 weights
    // later, and the predicate must refuse such a kernel on its strides alone.
    EXPECT_FALSE(ggml_conv_2d_panels_supported(ggml_view_4d(p.ctx, w4, 3, 3, 4, 2, w4->nb[1], w4->nb[2], w4->nb[3], 0),
                                               x, 1, 1, 1, 1, 1, 1))
        << "kernel with gaps";
    // The whole of w4 has no gaps, but its 8 input channels do not match the 4 of x.
    EXPECT_FALSE(ggml_conv_2d_panels_supported(w4, x, 1, 1, 1, 1, 1, 1)) << "channel mismatch";
    // 256 MiB of packed F32 kernel is the limit.
    const int64_t oc_at_cap = static_cast<int64_t>(GGML_CONV_2D_PANELS_MAX_KERNEL_BYTES / (4 * 9 * 4));
    // Each output channel takes 4 bytes * 9 taps * 4 channels = 144 bytes, so 256 MiB holds
    // 1864135 of them with 16 bytes left over. The kernel is F16, yet it is counted at 4 bytes a
    // weight because the limit applies to its packed F32 form.
    ggml_tensor* wcap = ggml_new_tensor_4d(p.ctx, GGML_TYPE_F16, 3, 3, 4, oc_at_cap);
    EXPECT_TRUE(ggml_conv_2d_panels_supported(wcap, x, 1, 1, 1, 1, 1, 1));
    // One more output channel needs 144 bytes where 16 are left, so the pair of checks pins the
    // limit to a single channel.
    ggml_tensor* wover = ggml_new_tensor_4d(p.ctx, GGML_TYPE_F16, 3, 3, 4, oc_at_cap + 1);
    EXPECT_FALSE(ggml_conv_2d_panels_supported(wover, x, 1, 1, 1, 1, 1, 1));
}

// The convolution helpers take the panels on the CPU where the switch is on
// and the convolution is neither direct nor circular; a scaled convolution
// (the scale guards half-precision patches) is computed unscaled. Every
// choice gives the layer's values.
TEST(ConvPanels, ConvolutionHelpersChooseThePanels) {
    // The fields direct and scale reach only ggml_ext_conv_2d; the call for f32_cols does not take
    // them. A new row that combines them with f32_cols would therefore test nothing extra.
    struct Choice {
        const char* name;
        bool panels, direct, circular, f32_cols;
        float scale;
        bool expect_panels;
    };
    // Circular padding keeps ggml_ext_conv_2d off the panels but not ggml_ext_conv_2d_f32_cols,
    // hence the two circular rows with different expectations.
    const Choice choices[] = {
        {"panels on", true, false, false, false, 1.f, true},
        {"panels on, scaled", true, false, false, false, 0.25f, true},
        {"panels off (patch rows)", false, false, false, false, 1.f, false},
        {"direct", true, true, false, false, 1.f, false},
        {"circular", true, false, true, false, 1.f, false},
        {"F32 patches, panels on", true, false, false, true, 1.f, true},
        {"F32 patches, circular", true, false, true, true, 1.f, true},
        {"F32 patches, panels off", false, false, false, true, 1.f, false},
    };
    // With 3 taps, stride 1 and padding 1 the output keeps the 11x7 extent of the input. The plane
    // size computed below as IW * IH depends on that.
    const ConvCase c = {"3x3", 11, 7, 5, 1, 6, 3, 3, 1, 1, 1, 1, 1, 1};
    const auto xv    = random_vector(static_cast<size_t>(c.IW * c.IH * c.IC), 41);
    const auto wv    = f16_rounded(random_vector(static_cast<size_t>(9 * c.IC * c.OC), 42));
    const auto bv    = random_vector(static_cast<size_t>(c.OC), 43);
    const auto ref   = reference(c, xv, wv);
    // Differs from ref only in the border pixels, where the kernel reads from the opposite edge
    // instead of zeros.
    const auto ref_c = reference(c, xv, wv, true);
    const sd::Tensor<float> x({c.IW, c.IH, c.IC, 1}, xv);
    for (const auto& ch : choices) {
        SCOPED_TRACE(ch.name);
        auto wm = std::make_shared<RecordingWeightManager>();
        TestRunner runner(wm);
        ggml_tensor* w = ggml_new_tensor_4d(runner.params_ctx, GGML_TYPE_F16, 3, 3, c.IC, c.OC);
        ggml_tensor* b = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.OC);
        runner.alloc_params();
        set_tensor_f32(w, wv);
        set_tensor_f32(b, bv);
        // Starts at a value that neither expectation accepts, so a builder that never ran cannot
        // pass as having no panel nodes.
        int panels = -1;
        auto got   = runner.run([&](GGMLRunnerContext* ctx) {
            ggml_tensor* xi = runner.make_input(x);
            ggml_tensor* y =
                ch.f32_cols ? ggml_ext_conv_2d_f32_cols(ctx->ggml_ctx, ctx->backend, xi, w, b, 1, 1, 1, 1, 1, 1,
                                                          ch.circular, ch.circular, ch.panels)
                              : ggml_ext_conv_2d(ctx->ggml_ctx, xi, w, b, 1, 1, 1, 1, 1, 1, ch.direct, ch.circular,
                                                 ch.circular, ch.scale, true, ch.panels);
            // A second graph, used only for counting. Expanding it from y gathers every node y
            // depends on, so a panel convolution is found even when another operation follows it.
            ggml_cgraph* probe = ggml_new_graph(ctx->ggml_ctx);
            ggml_build_forward_expand(probe, y);
            panels = count_nodes(probe, GGML_OP_CONV_2D_PANELS);
            return y;
        });
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(panels, ch.expect_panels ? 1 : 0);
        // The scale is left out of the reference on purpose: the row with 0.25 must give the same
        // values as the one with 1.
        const auto& want = ch.circular ? ref_c : ref;
        // For the panel and F32 patch paths the bound of 2e-5 is close to the rule of the first
        // test, as 5 channels * 9 taps give 4e-7 * 46 = 1.84e-5.
        double worst     = 0;
        const int64_t P  = c.IW * c.IH;
        for (size_t i = 0; i < want.size(); i++) {
            // There is a single image, so the plane number is the channel itself: the last index,
            // 461, divided by 77 is 5.
            worst = std::max(worst, std::fabs(got->values()[i] - (want[i] + bv[i / P])));
        }
        // Half-precision patches (the other paths) round the activations.
        EXPECT_LE(worst, ch.expect_panels || ch.f32_cols ? 2e-5 : 2e-2);
    }
}

// The transposed 1-D convolution as phase convolutions, against a
// double-precision transposed convolution and ggml's own (one signal at a
// time, cropped), for every micro-kernel variant: strides 1 to 5 with
// kernels shorter than, equal to and not a multiple of the stride, cropping,
// channel counts leaving partial groups, batches and thread counts.
struct TransposedCase {
    const char* name;
    // T is the samples per input channel, IC and OC the channels in and out, and B the signals in
    // the batch.
    int64_t T, IC, OC, B;
    // K is the taps of the kernel and s the stride. p is the number of samples cut from each end
    // of the full output, so it shortens the result where padding would lengthen it.
    int K, s, p;
};

// A phase is an output position modulo the stride. With 7 taps and stride 3, phase 0 uses taps 0,
// 3 and 6 and the other two use two taps each. With 2 taps and stride 4, phases 2 and 3 get no tap
// at all, so those samples must be zero or the bare bias.
const TransposedCase kTransposedCases[] = {
    {"stride 1, 3 taps", 9, 3, 2, 1, 3, 1, 1},
    {"stride 2, 4 taps, crop 1", 17, 5, 7, 2, 4, 2, 1},
    {"stride 3, 7 taps (not a multiple), batch 2", 6, 4, 5, 2, 7, 3, 2},
    {"stride 4, 2 taps (shorter than the stride)", 11, 2, 3, 1, 2, 4, 0},
    {"stride 5, 11 taps, crop 3 (a vocoder's first stage)", 13, 19, 9, 1, 11, 5, 3},
    {"stride 5, 9 taps, crop 2, batch 2", 5, 6, 13, 2, 9, 5, 2},
    {"stride 2, one input sample", 1, 3, 4, 1, 4, 2, 1},
    {"stride 3, 12 taps, deep", 8, 150, 20, 1, 12, 3, 4},
    {"crop past the first phase", 10, 3, 3, 1, 10, 2, 4},
};

// Works by scattering: each input sample adds its K weighted taps to the output from position i *
// s on, and overlapping taps add up. This follows the definition directly and shares no phase
// arithmetic with the code under test.
std::vector<double> transposed_reference(const TransposedCase& c, const std::vector<float>& x,
                                         const std::vector<float>& w) {
    // For one input sample, 4 taps, stride 2 and crop 1 the full output has 4 samples and L is 2.
    // Only taps 1 and 2 survive, at positions 0 and 1.
    const int64_t full = (c.T - 1) * c.s + c.K, L = full - 2 * c.p;
    std::vector<double> y(static_cast<size_t>(L * c.OC * c.B), 0.0);
    for (int64_t n = 0; n < c.B; n++) {
        for (int64_t oc = 0; oc < c.OC; oc++) {
            for (int64_t ic = 0; ic < c.IC; ic++) {
                for (int64_t i = 0; i < c.T; i++) {
                    for (int k = 0; k < c.K; k++) {
                        const int64_t t = i * c.s + k - c.p;
                        // Cropped samples are dropped here, so the index below stays within the
                        // current channel and cannot spill into its neighbour.
                        if (t < 0 || t >= L) continue;
                        // The kernel index has the output channel inside the input channel, the
                        // reverse of the 2-D kernel, which matches the {K, OC, IC} shape of the
                        // tensors below.
                        y[static_cast<size_t>((n * c.OC + oc) * L + t)] +=
                            static_cast<double>(w[static_cast<size_t>((ic * c.OC + oc) * c.K + k)]) *
                            x[static_cast<size_t>((n * c.IC + ic) * c.T + i)];
                    }
                }
            }
        }
    }
    return y;
}

TEST(ConvTransposePanels, MatchesDoubleAndGgmlTransposedConvolution) {
    GemmIsaReset reset;
    for (const auto& c : kTransposedCases) {
        const auto xv  = random_vector(static_cast<size_t>(c.T * c.IC * c.B), 51);
        // Left unrounded, unlike in the 2-D test, because the F32 kernel is also compared with
        // ggml's at full precision.
        const auto wv  = random_vector(static_cast<size_t>(c.K * c.OC * c.IC), 52);
        const auto bv  = random_vector(static_cast<size_t>(c.OC), 53);
        const auto ref = transposed_reference(c, xv, wv);
        const int64_t L = (c.T - 1) * c.s + c.K - 2 * c.p;
        const sd::Tensor<float> x({c.T, c.IC, c.B}, xv);
        // IC * K is more than any output sums, since a sample gets only the taps of its phase. The
        // case with 150 channels, 12 taps and stride 3 adds 600 products but is bounded as if it
        // added 1800.
        const double tol = 4e-7 * (1.0 + static_cast<double>(c.IC * c.K));
        for (GemmF16wIsa isa : runnable_gemm_isas()) {
            ASSERT_TRUE(gemm_f16w_force_isa(isa));
            for (ggml_type wtype : {GGML_TYPE_F32, GGML_TYPE_F16}) {
                const auto wq = wtype == GGML_TYPE_F16 ? f16_rounded(wv) : wv;
                // The F16 run has its own reference built from the rounded weights, so the
                // rounding of the kernel does not count as an error of the convolution.
                const auto rq = wtype == GGML_TYPE_F16 ? transposed_reference(c, xv, wq) : ref;
                // Eight threads outnumber the two output samples per channel in the case with one
                // input sample.
                for (int threads : {1, 3, 8}) {
                    for (bool with_bias : {false, true}) {
                        SCOPED_TRACE(testing::Message() << c.name << ", kernel " << static_cast<int>(isa)
                                                        << (wtype == GGML_TYPE_F16 ? ", F16" : ", F32") << " weights, "
                                                        << threads << " threads" << (with_bias ? ", bias" : ""));
                        auto wm = std::make_shared<RecordingWeightManager>();
                        TestRunner runner(wm);
                        ggml_tensor* w = ggml_new_tensor_3d(runner.params_ctx, wtype, c.K, c.OC, c.IC);
                        ggml_tensor* b = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.OC);
                        runner.alloc_params();
                        set_tensor_f32(w, wq);
                        set_tensor_f32(b, bv);
                        auto got = runner.run(
                            [&](GGMLRunnerContext* ctx) {
                                ggml_tensor* xi = runner.make_input(x);
                                // The predicate and the builder must agree, so every case of the
                                // table also has to be reported as supported.
                                EXPECT_TRUE(ggml_conv_transpose_1d_panels_supported(w, xi, c.s, c.p));
                                ggml_tensor* y = ggml_conv_transpose_1d_panels(ctx->ggml_ctx, w, xi, c.s, c.p,
                                                                               with_bias ? b : nullptr);
                                EXPECT_EQ(ggml_ext_op_kind(y), GGML_OP_CONV_TRANSPOSE_1D_INTERLEAVE);
                                return y;
                            },
                            threads);
                        ASSERT_TRUE(got.has_value());
                        std::vector<int64_t> got_shape = got->shape();
                        got_shape.resize(3, 1);
                        ASSERT_EQ(got_shape, (std::vector<int64_t>{L, c.OC, c.B}));
                        double worst = 0;
                        for (size_t i = 0; i < rq.size(); i++) {
                            const double want = rq[i] + (with_bias ? bv[(i / static_cast<size_t>(L)) % c.OC] : 0.0);
                            worst             = std::max(worst, std::fabs(got->values()[i] - want));
                        }
                        EXPECT_LE(worst, tol);
                    }
                }
            }
        }
        // ggml's transposed convolution (F32 kernel, one signal at a time,
        // uncropped) gives the same values.
        SCOPED_TRACE(c.name);
        // This comparison sits outside the loops over variants, weight types and thread counts,
        // and runs once per signal.
        auto wm = std::make_shared<RecordingWeightManager>();
        TestRunner runner(wm);
        ggml_tensor* w = ggml_new_tensor_3d(runner.params_ctx, GGML_TYPE_F32, c.K, c.OC, c.IC);
        runner.alloc_params();
        set_tensor_f32(w, wv);
        for (int64_t n = 0; n < c.B; n++) {
            // The batch is the slowest axis, so one signal is a contiguous run of T * IC values.
            // With T 6 and IC 4 the second signal is elements 24 to 47.
            const std::vector<float> xn(xv.begin() + n * c.T * c.IC, xv.begin() + (n + 1) * c.T * c.IC);
            const sd::Tensor<float> x1({c.T, c.IC, 1}, xn);
            std::optional<sd::Tensor<float>> ours, theirs;
            for (bool ggml_own : {false, true}) {
                auto got = runner.run(
                    [&](GGMLRunnerContext* ctx) {
                        ggml_context* g = ctx->ggml_ctx;
                        ggml_tensor* xi = runner.make_input(x1);
                        if (!ggml_own) {
                            return ggml_conv_transpose_1d_panels(g, w, xi, c.s, c.p);
                        }
                        // ggml's operation accepts only padding 0 and dilation 1, so it computes
                        // the full length and the crop is made afterwards.
                        ggml_tensor* y = ggml_conv_transpose_1d(g, w, ggml_reshape_2d(g, xi, c.T, c.IC), c.s, 0, 1);
                        // The view starts p samples into each channel and keeps L of them, while
                        // its row stride is still that of the full output. The copy closes those
                        // gaps so that the values can be compared by a flat index.
                        return ggml_cont(g, ggml_view_2d(g, y, L, c.OC, y->nb[1], static_cast<size_t>(c.p) * y->nb[0]));
                    },
                    3);
                ASSERT_TRUE(got.has_value());
                (ggml_own ? theirs : ours) = std::move(got);
            }
            // Counts are compared rather than shapes, because ggml's result is built with two axes
            // and ours from an input with three. The loop below needs equal counts to stay in
            // range.
            ASSERT_EQ(ours->numel(), theirs->numel());
            double worst = 0;
            for (int64_t i = 0; i < ours->numel(); i++) {
                worst = std::max(worst, static_cast<double>(std::fabs(ours->values()[i] - theirs->values()[i])));
            }
            // Each side may be off by tol from the exact value, so the two may differ by twice
            // that.
            EXPECT_LE(worst, 2 * tol);
        }
    }
}

TEST(ConvTransposePanels, RefusesWhatItDoesNotHandle) {
    struct Case {
        const char* name;
        ggml_type x_type, w_type;
        int64_t T, K;
        int s, p;
        bool ok;
    };
    // Taps per phase are K / s rounded up: 62 taps at stride 2 give 31, and 63 give 32. For the
    // crop, 2 samples with 4 taps and stride 2 make 6 samples, and a crop of 3 at each end leaves
    // none, while 5 taps make 7 and leave one. The row with stride 16 has 2 taps per phase and 128
    // samples left, so it is the stride that gets it refused.
    const Case cases[] = {
        {"F32 kernel", GGML_TYPE_F32, GGML_TYPE_F32, 8, 11, 5, 3, true},
        {"F16 kernel", GGML_TYPE_F32, GGML_TYPE_F16, 8, 4, 2, 1, true},
        {"F16 input", GGML_TYPE_F16, GGML_TYPE_F32, 8, 4, 2, 1, false},
        {"BF16 kernel", GGML_TYPE_F32, GGML_TYPE_BF16, 8, 4, 2, 1, false},
        {"stride beyond its field", GGML_TYPE_F32, GGML_TYPE_F32, 8, 32, 16, 8, false},
        {"31 taps per phase", GGML_TYPE_F32, GGML_TYPE_F32, 8, 62, 2, 0, true},
        {"32 taps per phase", GGML_TYPE_F32, GGML_TYPE_F32, 8, 63, 2, 0, false},
        {"negative crop", GGML_TYPE_F32, GGML_TYPE_F32, 8, 4, 2, -1, false},
        {"crop taking every sample", GGML_TYPE_F32, GGML_TYPE_F32, 2, 4, 2, 3, false},
        {"crop leaving one sample", GGML_TYPE_F32, GGML_TYPE_F32, 2, 5, 2, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphProbe p;
        ggml_tensor* x = ggml_new_tensor_3d(p.ctx, c.x_type, c.T, 4, 2);
        ggml_tensor* w = ggml_new_tensor_3d(p.ctx, c.w_type, c.K, 3, 4);
        EXPECT_EQ(ggml_conv_transpose_1d_panels_supported(w, x, c.s, c.p), c.ok);
    }
    GraphProbe p;
    ggml_tensor* x = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, 8, 4, 1);
    // The last axis of the kernel is its input channels, 5 here against the 4 of x.
    EXPECT_FALSE(ggml_conv_transpose_1d_panels_supported(ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, 4, 3, 5), x, 2, 1))
        << "channel mismatch";
    // 256 MiB of packed F32 kernel is the limit: 2 taps x 4 channels x 2
    // phases per output channel.
    const int64_t oc_at_cap = static_cast<int64_t>(GGML_CONV_2D_PANELS_MAX_KERNEL_BYTES / (4 * 2 * 4 * 2));
    // An output channel takes 4 bytes * 2 taps * 4 channels * 2 phases = 64 bytes, which divides
    // 256 MiB exactly into 4194304 channels. This kernel fills the limit to the last byte, so the
    // limit itself must still be accepted.
    EXPECT_TRUE(ggml_conv_transpose_1d_panels_supported(ggml_new_tensor_3d(p.ctx, GGML_TYPE_F16, 4, oc_at_cap, 4), x,
                                                        2, 1));
    EXPECT_FALSE(ggml_conv_transpose_1d_panels_supported(
        ggml_new_tensor_3d(p.ctx, GGML_TYPE_F16, 4, oc_at_cap + 1, 4), x, 2, 1));
}

}  // namespace
