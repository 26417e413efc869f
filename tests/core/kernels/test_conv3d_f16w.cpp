// The column-free 3-D convolution against a double-precision convolution of
// the same F16-rounded kernel and F32 input, for every micro-kernel variant
// the machine can run and two thread counts, over kernels of one and of
// many taps, channel counts that leave partial panels and uneven depth
// blocks, inputs no larger than the kernel and inputs spread over many work
// chunks, zero padding on every side it takes with and without a bias,
// cached frames before the clip; and which inputs the operation declines.
// The steps it folds into its own passes (edge frames repeated in time, the
// input norm with a shift, depth-to-space, the residual, frame-range views)
// against the same steps as separate ggml operations.
#include <gtest/gtest.h>

#include <cmath>

#include "core/kernels/conv3d_f16w.h"
#include "core/kernels/gemm/gemm_f16w.h"
#include "core/graph/graph_test_util.h"

using namespace graph_test;

namespace {

struct ConvCase {
    const char* name;
    int64_t KW, KH, KT, IC, OC;
    int64_t W, H, T;
    Conv3dF16wPadding pad = {};
    bool bias             = false;
    int64_t cached        = 0;  // frames of a cache before the clip (after pad.t zero frames)
    int norm              = 0;  // input normed through SiLU: 0 no, 1 without a gain, 2 with one
    bool residual         = false;  // a tensor of the output's shape added to it
    int upsample          = 1;      // nearest upsampling of width and height before the padding
    Conv3dF16wStride stride = {};
};

const ConvCase kCases[] = {
    {"one-tap kernel", 1, 1, 1, 16, 16, 5, 4, 3},
    {"3x3x3, partial panel", 3, 3, 3, 17, 33, 6, 5, 4},
    {"3x3x3, one output frame", 3, 3, 3, 24, 40, 7, 6, 3},
    {"input as large as the kernel", 3, 3, 3, 16, 16, 3, 3, 3},
    {"deep input, uneven depth blocks", 3, 3, 2, 170, 20, 4, 5, 3},
    {"flat kernel, wide frames", 3, 1, 2, 16, 48, 9, 3, 2},
    {"many work chunks", 3, 3, 3, 32, 64, 20, 12, 5},
    {"padded on every side, bias", 3, 3, 3, 19, 21, 7, 5, 2, {1, 1, 2}, true},
    {"padded, odd widths, no bias", 3, 3, 3, 16, 18, 5, 3, 3, {1, 1, 2}, false},
    {"padding wider than the frame", 3, 3, 1, 20, 16, 1, 1, 1, {2, 1, 0}, true},
    {"time padding only, bias", 1, 1, 3, 24, 32, 6, 6, 2, {0, 0, 2}, true},
    {"cached frames before the clip", 3, 3, 3, 16, 20, 5, 4, 1, {1, 1, 0}, true, 2},
    {"zero frame, cached frame, clip", 3, 3, 3, 17, 16, 4, 5, 2, {1, 1, 1}, false, 1},
    // Shallow inputs: several taps per depth block (all 27 for three
    // channels, 9 and 9 and 9 for 16, uneven groups for 40), thin outputs.
    {"three input channels, all taps in one block", 3, 3, 3, 3, 20, 6, 5, 3, {1, 1, 2}, true},
    {"taps grouped by nine", 3, 3, 3, 16, 17, 5, 4, 3},
    {"uneven tap groups", 3, 3, 3, 40, 16, 4, 4, 3, {1, 1, 2}, true},
    {"three output channels", 3, 3, 3, 24, 3, 7, 5, 2, {1, 1, 2}, true, 2},
    {"one channel in, two out", 3, 3, 3, 1, 2, 5, 5, 3, {1, 1, 2}, true},
    // The input normed over its channels and through SiLU as it is copied,
    // the cached frames too, the padding still zero.
    {"input norm, no gain", 3, 3, 3, 16, 16, 5, 4, 2, {1, 1, 2}, true, 0, 1},
    {"input norm with a gain, cached frames", 3, 3, 3, 21, 17, 6, 5, 1, {1, 1, 0}, false, 2, 2},
    {"input norm, one channel", 3, 3, 3, 1, 5, 4, 4, 2, {1, 1, 2}, true, 0, 2},
    {"residual added, bias", 3, 3, 3, 16, 18, 6, 5, 2, {1, 1, 2}, true, 0, 0, true},
    {"residual added, no bias, input norm", 3, 3, 3, 20, 7, 5, 4, 1, {1, 1, 0}, false, 2, 2, true},
    // Frames upsampled twice as they are copied (odd widths end a block of
    // source positions early), with cached frames and the input norm.
    {"upsampled 3x3 per frame", 3, 3, 1, 16, 20, 5, 3, 2, {1, 1, 0}, true, 0, 0, false, 2},
    {"upsampled, wider than one block", 3, 3, 1, 17, 16, 19, 2, 1, {1, 1, 0}, false, 0, 0, false, 2},
    {"upsampled with cache, norm, residual", 3, 3, 3, 16, 16, 4, 5, 1, {1, 1, 0}, true, 2, 2, true, 2},
    // Strided outputs, padding after the frame only (the encoders'
    // downsamplers), an even and an odd width; a time stride of two.
    {"stride 2, padding after only", 3, 3, 1, 16, 20, 8, 6, 2, {0, 0, 0, 1, 1}, true, 0, 0, false, 1, {2, 2, 1}},
    {"stride 2, odd extents", 3, 3, 1, 17, 16, 9, 7, 1, {0, 0, 0, 1, 1}, false, 0, 0, false, 1, {2, 2, 1}},
    {"time stride 2", 1, 1, 3, 24, 16, 5, 4, 5, {}, true, 0, 0, false, 1, {1, 1, 2}},
    {"uneven strides with cache and norm", 3, 3, 3, 16, 17, 7, 6, 2, {1, 1, 0}, true, 1, 2, false, 1, {3, 2, 2}},
};

int64_t padded_width(const ConvCase& c) {
    return c.upsample * c.W + c.pad.w + (c.pad.w_end == -1 ? c.pad.w : c.pad.w_end);
}

int64_t padded_height(const ConvCase& c) {
    return c.upsample * c.H + c.pad.h + (c.pad.h_end == -1 ? c.pad.h : c.pad.h_end);
}

// out (ow, oh, od, o) = b (o) + sum over i, kw, kh, kt of
// w (kw, kh, kt, o * IC + i) x (ow + kw - pw, oh + kh - ph, od + kt - pt, i),
// x the cached frames and the clip joined (c.T + c.cached frames), zero
// outside.
std::vector<double> reference(const ConvCase& c, const std::vector<float>& w, const std::vector<double>& x,
                              const std::vector<float>& b) {
    const int64_t TT = c.T + c.cached, u = c.upsample;
    const int64_t Wp = padded_width(c), Hp = padded_height(c), Tp = TT + c.pad.t;
    const int64_t OW = (Wp - c.KW) / c.stride.w + 1, OH = (Hp - c.KH) / c.stride.h + 1;
    const int64_t OD = (Tp - c.KT) / c.stride.t + 1;
    auto at = [&](int64_t iw, int64_t ih, int64_t it, int64_t i) -> double {
        iw -= c.pad.w, ih -= c.pad.h, it -= c.pad.t;
        if (iw < 0 || iw >= u * c.W || ih < 0 || ih >= u * c.H || it < 0 || it >= TT) {
            return 0.0;
        }
        return x[iw / u + c.W * (ih / u + c.H * (it + TT * i))];
    };
    std::vector<double> y(static_cast<size_t>(OW * OH * OD * c.OC));
    for (int64_t o = 0; o < c.OC; o++) {
        for (int64_t od = 0; od < OD; od++) {
            for (int64_t oh = 0; oh < OH; oh++) {
                for (int64_t ow = 0; ow < OW; ow++) {
                    double s = b.empty() ? 0.0 : b[o];
                    for (int64_t i = 0; i < c.IC; i++) {
                        for (int64_t kt = 0; kt < c.KT; kt++) {
                            for (int64_t kh = 0; kh < c.KH; kh++) {
                                for (int64_t kw = 0; kw < c.KW; kw++) {
                                    const double wv =
                                        w[kw + c.KW * (kh + c.KH * (kt + c.KT * (o * c.IC + i)))];
                                    s += wv * at(ow * c.stride.w + kw, oh * c.stride.h + kh,
                                                 od * c.stride.t + kt, i);
                                }
                            }
                        }
                    }
                    y[ow + OW * (oh + OH * (od + OD * o))] = s;
                }
            }
        }
    }
    return y;
}

std::vector<float> f16_rounded(std::vector<float> v) {
    for (auto& x : v) {
        x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    }
    return v;
}

struct IsaReset {
    ~IsaReset() { gemm_f16w_reset_isa(); }
};

// The joined frames x [W, H, TT, IC] (eps 1e-6), each position divided by
// the root mean square of its channels, times the gain g (empty: none),
// through SiLU; unchanged without a norm.
std::vector<double> normed_input(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& g) {
    std::vector<double> y(x.begin(), x.end());
    if (c.norm == 0) return y;
    const int64_t P = c.W * c.H * (c.T + c.cached);
    for (int64_t p = 0; p < P; p++) {
        double ss = 0;
        for (int64_t i = 0; i < c.IC; i++) ss += y[i * P + p] * y[i * P + p];
        const double s = 1.0 / std::sqrt(ss / static_cast<double>(c.IC) + 1e-6);
        for (int64_t i = 0; i < c.IC; i++) {
            const double v = y[i * P + p] * s * (g.empty() ? 1.0 : g[i]);
            y[i * P + p]   = v / (1.0 + std::exp(-v));
        }
    }
    return y;
}

TEST(Conv3dF16w, MatchesDoubleConvolutionOnEveryKernel) {
    IsaReset reset;
    for (const auto& c : kCases) {
        const auto w   = f16_rounded(random_vector(static_cast<size_t>(c.KW * c.KH * c.KT * c.IC * c.OC), 11));
        const int64_t frame = c.W * c.H, TT = c.T + c.cached;
        const auto xv  = random_vector(static_cast<size_t>(frame * TT * c.IC), 12);
        const auto bv  = c.bias ? random_vector(static_cast<size_t>(c.OC), 13) : std::vector<float>();
        const auto gv  = c.norm == 2 ? random_vector(static_cast<size_t>(c.IC), 14, -2.f, 2.f) : std::vector<float>();
        auto ref = reference(c, w, normed_input(c, xv, gv), bv);
        const auto rv = c.residual ? random_vector(ref.size(), 15) : std::vector<float>();
        for (size_t i = 0; i < rv.size(); i++) ref[i] += rv[i];
        // The joined frames split into the cache and the clip.
        std::vector<float> cv, clip;
        for (int64_t i = 0; i < c.IC; i++) {
            const auto at = xv.begin() + i * TT * frame;
            cv.insert(cv.end(), at, at + c.cached * frame);
            clip.insert(clip.end(), at + c.cached * frame, at + TT * frame);
        }
        const sd::Tensor<float> x({c.W, c.H, c.T, c.IC}, clip);
        const sd::Tensor<float> cache_in({c.W, c.H, std::max<int64_t>(c.cached, 1), c.IC},
                                         c.cached > 0 ? cv : std::vector<float>(static_cast<size_t>(frame * c.IC)));
        const std::vector<int64_t> out_shape = {(padded_width(c) - c.KW) / c.stride.w + 1,
                                                (padded_height(c) - c.KH) / c.stride.h + 1,
                                                (c.T + c.cached + c.pad.t - c.KT) / c.stride.t + 1, c.OC};
        const sd::Tensor<float> residual_in(out_shape, c.residual ? rv : std::vector<float>(ref.size()));
        for (GemmF16wIsa isa : {GemmF16wIsa::generic, GemmF16wIsa::avx2, GemmF16wIsa::avx512}) {
            if (!gemm_f16w_force_isa(isa)) {
                continue;
            }
            for (int threads : {1, 3}) {
                SCOPED_TRACE(testing::Message() << c.name << ", kernel " << static_cast<int>(isa) << ", "
                                                << threads << " threads");
                auto wm = std::make_shared<RecordingWeightManager>();
                TestRunner runner(wm);
                ggml_tensor* wt =
                    ggml_new_tensor_4d(runner.params_ctx, GGML_TYPE_F16, c.KW, c.KH, c.KT, c.IC * c.OC);
                ggml_tensor* bt = c.bias ? ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.OC) : nullptr;
                ggml_tensor* gt = c.norm == 2 ? ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.IC) : nullptr;
                runner.alloc_params();
                set_tensor_f32(wt, w);
                if (bt != nullptr) {
                    set_tensor_f32(bt, bv);
                }
                if (gt != nullptr) {
                    set_tensor_f32(gt, gv);
                }
                Conv3dF16wInputNorm norm;
                norm.enabled = c.norm != 0;
                norm.gamma   = gt;
                norm.eps     = 1e-6f;
                auto got = runner.run(
                    [&](GGMLRunnerContext* ctx) {
                        ggml_tensor* in    = runner.make_input(x);
                        ggml_tensor* cache = c.cached > 0 ? runner.make_input(cache_in) : nullptr;
                        ggml_tensor* res   = c.residual ? runner.make_input(residual_in) : nullptr;
                        EXPECT_TRUE(
                            ggml_conv_3d_f16w_supported(wt, in, c.IC, c.pad, cache, norm, c.upsample, c.stride));
                        return ggml_conv_3d_f16w(ctx->ggml_ctx, wt, in, c.IC, c.pad, bt, cache, norm, res,
                                                 c.upsample, c.stride);
                    },
                    threads);
                ASSERT_TRUE(got.has_value());
                ASSERT_EQ(got->shape(), out_shape);
                // F32 accumulation of IC x taps products of magnitude <= 1.
                const double tol = 4e-7 * (1.0 + static_cast<double>(c.IC * c.KW * c.KH * c.KT));
                double worst     = 0;
                for (size_t i = 0; i < ref.size(); i++) {
                    worst = std::max(worst, std::fabs(got->values()[i] - ref[i]));
                }
                EXPECT_LE(worst, tol);
            }
        }
    }
}

// The folded steps against separate ggml operations around the plain
// convolution (itself checked against the double-precision one above): the
// edge frames joined by concatenation, the norm through ggml's RMS norm,
// gain, shift and SiLU, depth-to-space by permuted copies, the residual by
// an addition; 1, 3 and 8 threads.
struct FoldCase {
    const char* name;
    int64_t KW, KH, KT, IC, OC, W, H, T;
    int front, back;     // edge frames repeated before and after
    int64_t cached;      // frames of a cache before the clip
    int norm;            // 0 none, 1 plain, 2 with gain and shift
    Conv3dF16wDepthToSpace d2s;
    bool residual;
    bool view;           // the clip a range of frames of a longer one
    Conv3dF16wStride stride;
};

const FoldCase kFoldCases[] = {
    {"causal, first frame twice", 3, 3, 3, 16, 20, 5, 4, 3, 2, 0, 0, 0, {}, false, false, {}},
    {"first and last frame once", 3, 3, 3, 17, 16, 4, 5, 2, 1, 1, 0, 0, {}, false, false, {}},
    {"one frame padded to three", 3, 3, 3, 16, 16, 4, 4, 1, 1, 1, 0, 1, {}, false, false, {}},
    {"one frame, causal", 3, 3, 3, 12, 8, 3, 3, 1, 2, 0, 0, 0, {}, true, false, {}},
    {"cache then last frame twice", 3, 3, 3, 16, 17, 5, 4, 2, 0, 2, 2, 1, {}, false, false, {}},
    {"edge frames of a frame range", 3, 3, 3, 16, 16, 6, 5, 3, 1, 1, 0, 2, {}, true, true, {}},
    {"cache and clip both views", 3, 3, 3, 20, 12, 4, 4, 2, 0, 1, 1, 0, {}, false, true, {}},
    {"norm with gain and shift, residual", 3, 3, 3, 24, 24, 6, 5, 3, 1, 1, 0, 2, {}, true, false, {}},
    {"strided, edge frames", 3, 3, 3, 16, 16, 7, 6, 4, 2, 0, 0, 1, {}, false, false, {2, 2, 2}},
    {"depth-to-space 2x2x2, first frame dropped", 3, 3, 3, 16, 32, 4, 3, 2, 1, 1, 0, 1, {2, 2, true}, false, false, {}},
    {"depth-to-space 2x2x2, kept", 3, 3, 3, 8, 24, 3, 4, 2, 1, 1, 0, 0, {2, 2, false}, false, false, {}},
    {"depth-to-space in space only", 3, 3, 3, 16, 20, 5, 3, 2, 1, 1, 0, 2, {1, 2, false}, false, false, {}},
    {"depth-to-space in time only, dropped", 3, 3, 3, 16, 18, 5, 4, 2, 1, 1, 0, 1, {2, 1, true}, false, false, {}},
    {"depth-to-space, one frame, dropped", 3, 3, 3, 12, 16, 3, 3, 1, 1, 1, 0, 2, {2, 2, true}, false, false, {}},
    {"depth-to-space with residual and cache", 3, 3, 3, 16, 16, 4, 4, 2, 0, 1, 1, 2, {2, 2, true}, true, false, {}},
    {"odd channel count per group", 3, 3, 3, 16, 40, 5, 3, 2, 1, 1, 0, 0, {2, 2, false}, false, true, {}},
};

// Depth-to-space by permuted copies: channel ((c * ft + dt) * fs + dh) * fs
// + dw to (w * fs + dw, h * fs + dh, t * ft + dt, c), the first frame left
// out with drop.
ggml_tensor* depth_to_space_ops(ggml_context* g, ggml_tensor* y, Conv3dF16wDepthToSpace d) {
    const int64_t W = y->ne[0], H = y->ne[1], T = y->ne[2], C = y->ne[3] / (d.ft * d.fs * d.fs);
    const int64_t fs = d.fs, ft = d.ft;
    ggml_tensor* a = ggml_cont(g, y);
    if (fs > 1) {
        a = ggml_reshape_4d(g, a, W, H * T, fs, C * ft * fs);
        a = ggml_cont(g, ggml_permute(g, a, 1, 2, 0, 3));  // [dw, W, H*T, rest]
        a = ggml_reshape_4d(g, a, W * fs, H * T, fs, C * ft);
        a = ggml_cont(g, ggml_permute(g, a, 0, 2, 1, 3));  // [W*fs, dh, H*T, C*ft]
    }
    if (ft > 1) {
        a = ggml_reshape_4d(g, a, W * fs * H * fs, T, ft, C);
        a = ggml_cont(g, ggml_permute(g, a, 0, 2, 1, 3));  // [.., dt, T, C]
    }
    a = ggml_reshape_4d(g, a, W * fs, H * fs, T * ft, C);
    if (d.drop_first) {
        a = ggml_cont(g, ggml_view_4d(g, a, a->ne[0], a->ne[1], a->ne[2] - 1, a->ne[3], a->nb[1], a->nb[2], a->nb[3],
                                      a->nb[2]));
    }
    return a;
}

TEST(Conv3dF16w, FoldedStepsMatchSeparateOperations) {
    for (const auto& c : kFoldCases) {
        const int64_t frame = c.W * c.H, extra = c.view ? 2 : 0;  // frames around the clip's range
        const auto w  = random_vector(static_cast<size_t>(3 * 3 * 3 * c.IC * c.OC), 21);
        const auto xv = random_vector(static_cast<size_t>(frame * (c.T + extra) * c.IC), 22);
        const auto cv = random_vector(static_cast<size_t>(frame * std::max<int64_t>(c.cached + extra, 1) * c.IC), 23);
        const auto bv = random_vector(static_cast<size_t>(c.OC), 24);
        const auto gv = random_vector(static_cast<size_t>(c.IC), 25, 0.f, 2.f);
        const auto sv = random_vector(static_cast<size_t>(c.IC), 26);
        const sd::Tensor<float> x({c.W, c.H, c.T + extra, c.IC}, xv);
        const sd::Tensor<float> cache_in({c.W, c.H, std::max<int64_t>(c.cached + extra, 1), c.IC}, cv);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            auto wm = std::make_shared<RecordingWeightManager>();
            TestRunner runner(wm);
            ggml_tensor* wt = ggml_new_tensor_4d(runner.params_ctx, GGML_TYPE_F16, 3, 3, 3, c.IC * c.OC);
            ggml_tensor* bt = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.OC);
            ggml_tensor* gt = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.IC);
            ggml_tensor* st = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.IC);
            runner.alloc_params();
            set_tensor_f32(wt, w);
            set_tensor_f32(bt, bv);
            set_tensor_f32(gt, gv);
            set_tensor_f32(st, sv);
            // The clip (and cache): frames [1, 1 + T) of longer ones as views.
            auto inputs = [&](ggml_context* g, ggml_tensor*& in, ggml_tensor*& cache) {
                in    = runner.make_input(x);
                cache = c.cached > 0 ? runner.make_input(cache_in) : nullptr;
                if (c.view) {
                    in = ggml_view_4d(g, in, c.W, c.H, c.T, c.IC, in->nb[1], in->nb[2], in->nb[3], in->nb[2]);
                    if (cache != nullptr) {
                        cache = ggml_view_4d(g, cache, c.W, c.H, c.cached, c.IC, cache->nb[1], cache->nb[2],
                                             cache->nb[3], cache->nb[2]);
                    }
                }
            };
            const Conv3dF16wPadding space{1, 1, 0};
            // The residual: the result's shape, from a first pass.
            std::vector<int64_t> shape;
            auto unfolded = [&](GGMLRunnerContext* ctx, ggml_tensor* residual) {
                ggml_context* g = ctx->ggml_ctx;
                ggml_tensor *in, *cache;
                inputs(g, in, cache);
                ggml_tensor* j = ggml_cont(g, in);
                if (cache != nullptr) j = ggml_concat(g, ggml_cont(g, cache), j, 2);
                auto frame_at = [&](int64_t t) {
                    return ggml_cont(g, ggml_view_4d(g, j, c.W, c.H, 1, c.IC, j->nb[1], j->nb[2], j->nb[3],
                                                     static_cast<size_t>(t) * j->nb[2]));
                };
                ggml_tensor* first = frame_at(0);
                ggml_tensor* last  = frame_at(j->ne[2] - 1);
                for (int i = 0; i < c.front; i++) j = ggml_concat(g, first, j, 2);
                for (int i = 0; i < c.back; i++) j = ggml_concat(g, j, last, 2);
                if (c.norm != 0) {
                    ggml_tensor* h = ggml_cont(g, ggml_permute(g, j, 1, 2, 3, 0));  // [C, W, H, T]
                    h              = ggml_rms_norm(g, h, 1e-6f);
                    if (c.norm == 2) h = ggml_add(g, ggml_mul(g, h, gt), st);
                    j = ggml_cont(g, ggml_permute(g, ggml_silu(g, h), 3, 0, 1, 2));
                }
                ggml_tensor* y = ggml_conv_3d_f16w(g, wt, j, c.IC, space, bt, nullptr, {}, nullptr, 1, c.stride);
                if (c.d2s.ft > 1 || c.d2s.fs > 1) y = depth_to_space_ops(g, y, c.d2s);
                return residual != nullptr ? ggml_add(g, y, residual) : y;
            };
            auto plain = runner.run([&](GGMLRunnerContext* ctx) { return unfolded(ctx, nullptr); }, threads);
            ASSERT_TRUE(plain.has_value());
            shape                        = plain->shape();
            const auto rv                = random_vector(static_cast<size_t>(plain->numel()), 27);
            const sd::Tensor<float> rin(shape, rv);
            auto want = runner.run(
                [&](GGMLRunnerContext* ctx) { return unfolded(ctx, c.residual ? runner.make_input(rin) : nullptr); },
                threads);
            auto got = runner.run(
                [&](GGMLRunnerContext* ctx) {
                    ggml_tensor *in, *cache;
                    inputs(ctx->ggml_ctx, in, cache);
                    Conv3dF16wPadding pad = space;
                    pad.t                 = c.front;
                    pad.t_end             = c.back;
                    pad.t_edge            = true;
                    Conv3dF16wInputNorm norm;
                    norm.enabled = c.norm != 0;
                    norm.gamma   = c.norm == 2 ? gt : nullptr;
                    norm.beta    = c.norm == 2 ? st : nullptr;
                    norm.eps     = 1e-6f;
                    EXPECT_TRUE(ggml_conv_3d_f16w_supported(wt, in, c.IC, pad, cache, norm, 1, c.stride, c.d2s));
                    return ggml_conv_3d_f16w(ctx->ggml_ctx, wt, in, c.IC, pad, bt, cache, norm,
                                             c.residual ? runner.make_input(rin) : nullptr, 1, c.stride, c.d2s);
                },
                threads);
            ASSERT_TRUE(want.has_value());
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(got->shape(), want->shape());
            // The same products; only the norm's rounding differs.
            double worst = 0, largest = 0;
            for (int64_t i = 0; i < want->numel(); i++) {
                worst   = std::max(worst, static_cast<double>(std::fabs(got->values()[i] - want->values()[i])));
                largest = std::max(largest, static_cast<double>(std::fabs(want->values()[i])));
            }
            EXPECT_LE(worst, (c.norm != 0 ? 1e-5 : 1e-6) * (1.0 + largest));
        }
    }
}

TEST(Conv3dF16w, DeclinesWhatItCannotTake) {
    struct Decline {
        const char* name;
        ggml_type wtype, xtype;
        int64_t IC, OC;
        int64_t xne[4];
        bool taken;
        Conv3dF16wPadding pad = {};
        int64_t gain          = 0;  // elements of an input norm's gain (0: no norm)
        int upsample          = 1;
        Conv3dF16wStride stride = {};
        Conv3dF16wDepthToSpace d2s = {};
        int64_t shift = 0;      // elements of the norm's shift (0: none)
        bool permuted = false;  // the clip a view with width and height swapped
    };
    const int64_t lo = 16;
    const Decline rows[] = {
        {"F16 kernel, F32 clip", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, true},
        {"F32 kernel", GGML_TYPE_F32, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, false},
        {"F16 input", GGML_TYPE_F16, GGML_TYPE_F16, lo, lo, {4, 4, 3, lo}, false},
        {"three input channels", GGML_TYPE_F16, GGML_TYPE_F32, 3, lo, {4, 4, 3, 3}, true},
        {"three output channels", GGML_TYPE_F16, GGML_TYPE_F32, lo, 3, {4, 4, 3, lo}, true},
        {"input channels unlike the clip's", GGML_TYPE_F16, GGML_TYPE_F32, 3, lo, {4, 4, 3, lo}, false},
        {"two clips", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, 2 * lo}, false},
        {"fewer frames than the kernel", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 2, lo}, false},
        {"narrower than the kernel", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {2, 4, 3, lo}, false},
        {"narrower, padded to the kernel", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {1, 1, 1, lo}, true, {1, 1, 2}},
        {"padding short of the kernel", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {1, 1, 1, lo}, false, {1, 1, 1}},
        {"negative padding", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, false, {-1, 0, 0}},
        {"padding past the limit", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, false, {0, 0, 1025}},
        {"input norm, gain per channel", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, true, {}, lo},
        {"input norm, gain of the wrong length", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, false, {}, lo - 1},
        {"narrower than the kernel, upsampled to it", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {2, 2, 3, lo}, true, {}, 0, 2},
        {"upsampling by three", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, false, {}, 0, 3},
        {"padding after the frame only, to the kernel", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {2, 2, 3, lo}, true,
         {0, 0, 0, 1, 1}},
        {"padding after past the limit", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, false,
         {0, 0, 0, 1025, 0}},
        {"stride 4", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, true, {}, 0, 1, {4, 4, 4}},
        {"stride 5", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, false, {}, 0, 1, {5, 1, 1}},
        {"stride 0", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, false, {}, 0, 1, {1, 0, 1}},
        {"fifteen edge frames after", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 1, lo}, true,
         {0, 0, 0, -1, -1, 15, true}},
        {"sixteen frames after", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, false,
         {0, 0, 0, -1, -1, 16, true}},
        {"frames after short of the kernel", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 1, lo}, false,
         {0, 0, 0, -1, -1, 1, true}},
        {"depth-to-space 2x2x2", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, true, {}, 0, 1, {}, {2, 2, true}},
        {"depth-to-space by 3 in space", GGML_TYPE_F16, GGML_TYPE_F32, lo, 18, {4, 4, 3, lo}, false, {}, 0, 1, {},
         {2, 3, false}},
        {"depth-to-space groups that do not divide", GGML_TYPE_F16, GGML_TYPE_F32, lo, 12, {4, 4, 3, lo}, false, {},
         0, 1, {}, {2, 2, false}},
        {"depth-to-space dropping the only frame", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, false, {}, 0,
         1, {}, {1, 2, true}},
        {"input norm, shift per channel", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, true, {}, lo, 1, {}, {},
         lo},
        {"input norm, shift of the wrong length", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, false, {}, lo,
         1, {}, {}, 2 * lo},
        {"clip whose rows are not contiguous", GGML_TYPE_F16, GGML_TYPE_F32, lo, lo, {4, 4, 3, lo}, false, {}, 0, 1, {},
         {}, 0, true},
    };
    ggml_init_params p = {16 * 1024 * 1024, nullptr, true};
    ggml_context* ctx  = ggml_init(p);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ggml_tensor* w = ggml_new_tensor_4d(ctx, r.wtype, 3, 3, 3, r.IC * r.OC);
        ggml_tensor* x = ggml_new_tensor_4d(ctx, r.xtype, r.xne[0], r.xne[1], r.xne[2], r.xne[3]);
        if (r.permuted) x = ggml_permute(ctx, x, 1, 0, 2, 3);
        Conv3dF16wInputNorm norm;
        norm.enabled = r.gain > 0;
        norm.gamma   = r.gain > 0 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, r.gain) : nullptr;
        norm.beta    = r.shift > 0 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, r.shift) : nullptr;
        EXPECT_EQ(ggml_conv_3d_f16w_supported(w, x, r.IC, r.pad, nullptr, norm, r.upsample, r.stride, r.d2s), r.taken);
    }
    ggml_free(ctx);
}

}  // namespace
