// The column-free 3-D convolution with a BF16 kernel on the BF16 dot,
// against a double-precision convolution of the BF16-rounded operands (the
// input rounded after the norm and SiLU where that is on), at 1 and 3
// threads, over odd channel counts (an odd last pair), shallow inputs whose
// depth blocks hold several taps and deep ones split within a tap, every
// padding the operation takes (cached frames, edge frames, padding after
// only), strides, upsampling, depth-to-space, the residual and the bias.
#include <gtest/gtest.h>

#include <cmath>

#include "core/graph/graph_test_util.h"
#include "core/kernels/conv3d_f16w.h"
#include "core/kernels/gemm/gemm_bf16w.h"
#include "core/kernels/gemm/gemm_f16w.h"

using namespace graph_test;

namespace {

struct Bf16Case {
    const char* name;
    int64_t KW, KH, KT, IC, OC;
    int64_t W, H, T;
    Conv3dF16wPadding pad = {};
    bool bias             = false;
    int64_t cached        = 0;      // frames of a cache before the clip
    int norm              = 0;      // 0 none, 1 without a gain, 2 with a gain, 3 with a gain and a shift
    bool residual         = false;  // a tensor of the result's shape added to it
    int upsample          = 1;
    Conv3dF16wStride stride    = {};
    Conv3dF16wDepthToSpace d2s = {};
};

const Bf16Case kCases[] = {
    {"one-tap kernel", 1, 1, 1, 16, 16, 5, 4, 3},
    {"odd channels, partial panel", 3, 3, 3, 17, 33, 6, 5, 4},
    {"one input channel (half a pair)", 3, 3, 3, 1, 5, 5, 5, 3, {1, 1, 2}, true},
    {"three input channels, all taps in one block", 3, 3, 3, 3, 20, 6, 5, 3, {1, 1, 2}, true},
    {"uneven tap groups", 3, 3, 3, 41, 16, 4, 4, 3, {1, 1, 2}, true},
    {"deep input, split within a tap", 3, 3, 2, 341, 20, 4, 5, 3},
    {"three output channels", 3, 3, 3, 24, 3, 7, 5, 2, {1, 1, 2}, true, 2},
    {"many work chunks", 3, 3, 3, 32, 70, 20, 12, 5, {1, 1, 2}, true},
    {"padding wider than the frame", 3, 3, 1, 20, 16, 1, 1, 1, {2, 1, 0}, true},
    {"cached frames before the clip", 3, 3, 3, 19, 20, 5, 4, 1, {1, 1, 0}, true, 2},
    {"zero frame, cached frame, clip", 3, 3, 3, 17, 16, 4, 5, 2, {1, 1, 1}, false, 1},
    {"edge frames before and after", 3, 3, 3, 15, 16, 4, 4, 2, {1, 1, 2, -1, -1, 1, true}, true, 1},
    {"input norm, no gain", 3, 3, 3, 16, 16, 5, 4, 2, {1, 1, 2}, true, 0, 1},
    {"input norm with a gain, odd channels, cache", 3, 3, 3, 21, 17, 6, 5, 1, {1, 1, 0}, false, 2, 2},
    {"input norm with gain and shift", 3, 3, 3, 13, 24, 5, 4, 2, {1, 1, 0, -1, -1, 2, true}, true, 0, 3},
    {"residual and bias", 3, 3, 3, 16, 18, 6, 5, 2, {1, 1, 2}, true, 0, 0, true},
    {"residual, norm, cache, no bias", 3, 3, 3, 23, 7, 5, 4, 1, {1, 1, 0}, false, 2, 2, true},
    {"upsampled per frame", 3, 3, 1, 16, 20, 5, 3, 2, {1, 1, 0}, true, 0, 0, false, 2},
    {"upsampled, odd channels, cache, norm, residual", 3, 3, 3, 15, 16, 4, 5, 1, {1, 1, 0}, true, 2, 2, true, 2},
    {"stride 2, padding after only", 3, 3, 1, 16, 20, 8, 6, 2, {0, 0, 0, 1, 1}, true, 0, 0, false, 1, {2, 2, 1}},
    {"stride 2, odd extents and channels", 3, 3, 1, 17, 16, 9, 7, 1, {0, 0, 0, 1, 1}, false, 0, 0, false, 1,
     {2, 2, 1}},
    {"time stride 2", 1, 1, 3, 24, 16, 5, 4, 5, {}, true, 0, 0, false, 1, {1, 1, 2}},
    {"uneven strides with cache and norm", 3, 3, 3, 16, 17, 7, 6, 2, {1, 1, 0}, true, 1, 2, false, 1, {3, 2, 2}},
    {"depth-to-space 2x2x2, first frame dropped", 3, 3, 3, 16, 32, 4, 3, 2, {1, 1, 2}, true, 0, 0, false, 1, {},
     {2, 2, true}},
    {"depth-to-space in space, residual, odd channels", 3, 3, 3, 9, 20, 5, 3, 2, {1, 1, 2}, true, 1, 2, true, 1, {},
     {1, 2, false}},
    {"depth-to-space in time, edge frames", 3, 3, 3, 16, 18, 5, 4, 2, {1, 1, 1, -1, -1, 1, true}, false, 0, 0, false,
     1, {}, {2, 1, true}},
};

float bf16_rounded(float v) {
    return ggml_bf16_to_fp32(ggml_fp32_to_bf16(v));
}

int64_t padded_extent(int64_t n, int u, int before, int after) {
    return u * n + before + (after == -1 ? before : after);
}

// The joined frames x [W, H, TT, IC] (cache, then clip), normed over the
// channels and through SiLU where the case asks, then rounded to BF16 as
// the product rounds its activations. slack: for a normed value so close to
// a rounding boundary that the kernel's F32 norm may round it to the
// neighbouring BF16 value, the distance between the two (else 0).
std::vector<double> rounded_input(const Bf16Case& c, const std::vector<float>& x, const std::vector<float>& g,
                                  const std::vector<float>& sh, std::vector<double>& slack) {
    std::vector<double> y(x.begin(), x.end());
    const int64_t P = c.W * c.H * (c.T + c.cached);
    if (c.norm != 0) {
        for (int64_t p = 0; p < P; p++) {
            double ss = 0;
            for (int64_t i = 0; i < c.IC; i++) ss += y[i * P + p] * y[i * P + p];
            const double s = 1.0 / std::sqrt(ss / static_cast<double>(c.IC) + 1e-6);
            for (int64_t i = 0; i < c.IC; i++) {
                const double v = y[i * P + p] * s * (g.empty() ? 1.0 : g[i]) + (sh.empty() ? 0.0 : sh[i]);
                y[i * P + p]   = v / (1.0 + std::exp(-v));
            }
        }
    }
    slack.assign(y.size(), 0.0);
    for (size_t i = 0; i < y.size(); i++) {
        if (c.norm != 0) {
            const double m  = std::fabs(y[i]) * 1e-5;
            const double lo = bf16_rounded(static_cast<float>(y[i] - m));
            const double hi = bf16_rounded(static_cast<float>(y[i] + m));
            slack[i]        = hi - lo;
        }
        y[i] = bf16_rounded(static_cast<float>(y[i]));
    }
    return y;
}

std::vector<int64_t> conv_extents(const Bf16Case& c) {
    const int64_t Wp = padded_extent(c.W, c.upsample, c.pad.w, c.pad.w_end);
    const int64_t Hp = padded_extent(c.H, c.upsample, c.pad.h, c.pad.h_end);
    const int64_t Tp = c.T + c.cached + c.pad.t + c.pad.t_end;
    return {(Wp - c.KW) / c.stride.w + 1, (Hp - c.KH) / c.stride.h + 1, (Tp - c.KT) / c.stride.t + 1, c.OC};
}

std::vector<int64_t> result_extents(const Bf16Case& c) {
    const auto e = conv_extents(c);
    return {e[0] * c.d2s.fs, e[1] * c.d2s.fs, e[2] * c.d2s.ft - (c.d2s.drop_first ? 1 : 0),
            c.OC / (c.d2s.ft * c.d2s.fs * c.d2s.fs)};
}

// The convolution in double of the rounded kernel w and rounded input x
// (joined frames), plus the bias, rearranged by depth-to-space, in the
// result's layout.
std::vector<double> reference(const Bf16Case& c, const std::vector<float>& w, const std::vector<double>& x,
                              const std::vector<float>& b) {
    const int64_t TT = c.T + c.cached, u = c.upsample;
    const auto e = conv_extents(c);
    const int64_t OW = e[0], OH = e[1], OD = e[2];
    auto at = [&](int64_t iw, int64_t ih, int64_t it, int64_t i) -> double {
        iw -= c.pad.w, ih -= c.pad.h, it -= c.pad.t;
        if (c.pad.t_edge) it = std::min<int64_t>(std::max<int64_t>(it, 0), TT - 1);
        if (iw < 0 || iw >= u * c.W || ih < 0 || ih >= u * c.H || it < 0 || it >= TT) return 0.0;
        return x[iw / u + c.W * (ih / u + c.H * (it + TT * i))];
    };
    const auto r = result_extents(c);
    std::vector<double> y(static_cast<size_t>(r[0] * r[1] * r[2] * r[3]));
    const int64_t ft = c.d2s.ft, fs = c.d2s.fs, group = ft * fs * fs;
    for (int64_t o = 0; o < c.OC; o++) {
        const int64_t ch = o / group, q = o % group, dt = q / (fs * fs), dh = (q / fs) % fs, dw = q % fs;
        for (int64_t od = 0; od < OD; od++) {
            const int64_t td = od * ft + dt - (c.d2s.drop_first ? 1 : 0);
            if (td < 0) continue;
            for (int64_t oh = 0; oh < OH; oh++) {
                for (int64_t ow = 0; ow < OW; ow++) {
                    double s = b.empty() ? 0.0 : b[o];
                    for (int64_t i = 0; i < c.IC; i++) {
                        for (int64_t kt = 0; kt < c.KT; kt++) {
                            for (int64_t kh = 0; kh < c.KH; kh++) {
                                for (int64_t kw = 0; kw < c.KW; kw++) {
                                    s += w[kw + c.KW * (kh + c.KH * (kt + c.KT * (o * c.IC + i)))] *
                                         at(ow * c.stride.w + kw, oh * c.stride.h + kh, od * c.stride.t + kt, i);
                                }
                            }
                        }
                    }
                    y[ow * fs + dw + r[0] * (oh * fs + dh + r[1] * (td + r[2] * ch))] = s;
                }
            }
        }
    }
    return y;
}

void set_bf16(ggml_tensor* t, const std::vector<float>& v) {
    std::vector<ggml_bf16_t> h(v.size());
    ggml_fp32_to_bf16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_bf16_t));
}

// The product node under the result (through the scatter and any residual
// or bias addition).
bool took_bf16_form(const ggml_tensor* t) {
    for (int depth = 0; t != nullptr && depth < 6; depth++) {
        if (ggml_conv_3d_bf16w_node(t)) return true;
        for (int s = 0; s < GGML_MAX_SRC; s++) {
            if (t->src[s] != nullptr && ggml_conv_3d_bf16w_node(t->src[s])) return true;
        }
        t = t->src[0];
    }
    return false;
}

TEST(Conv3dBf16w, MatchesDoubleConvolutionOfRoundedOperands) {
    if (!gemm_bf16w_active()) GTEST_SKIP() << "no BF16 dot on this CPU";
    for (const auto& c : kCases) {
        const int64_t frame = c.W * c.H, TT = c.T + c.cached;
        auto w = random_vector(static_cast<size_t>(c.KW * c.KH * c.KT * c.IC * c.OC), 31);
        for (auto& v : w) v = bf16_rounded(v);
        const auto xv = random_vector(static_cast<size_t>(frame * TT * c.IC), 32, -2.f, 2.f);
        const auto bv = c.bias ? random_vector(static_cast<size_t>(c.OC), 33) : std::vector<float>();
        const auto gv = c.norm >= 2 ? random_vector(static_cast<size_t>(c.IC), 34, -2.f, 2.f) : std::vector<float>();
        const auto sv = c.norm == 3 ? random_vector(static_cast<size_t>(c.IC), 35) : std::vector<float>();
        std::vector<double> slack;
        const auto xr = rounded_input(c, xv, gv, sv, slack);
        auto ref      = reference(c, w, xr, bv);
        // Each output's room for inputs rounded the other way: the same
        // convolution of |w| and the slack.
        std::vector<float> wabs(w);
        for (auto& v : wabs) v = std::fabs(v);
        const auto room = reference(c, wabs, slack, {});
        const auto rv = c.residual ? random_vector(ref.size(), 36) : std::vector<float>();
        for (size_t i = 0; i < rv.size(); i++) ref[i] += rv[i];
        double largest_input = 0;
        for (double v : xr) largest_input = std::max(largest_input, std::fabs(v));
        std::vector<float> cv, clip;
        for (int64_t i = 0; i < c.IC; i++) {
            const auto at = xv.begin() + i * TT * frame;
            cv.insert(cv.end(), at, at + c.cached * frame);
            clip.insert(clip.end(), at + c.cached * frame, at + TT * frame);
        }
        const sd::Tensor<float> x({c.W, c.H, c.T, c.IC}, clip);
        const sd::Tensor<float> cache_in({c.W, c.H, std::max<int64_t>(c.cached, 1), c.IC},
                                         c.cached > 0 ? cv : std::vector<float>(static_cast<size_t>(frame * c.IC)));
        const auto shape = result_extents(c);
        const sd::Tensor<float> residual_in(shape, c.residual ? rv : std::vector<float>(ref.size()));
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            auto wm = std::make_shared<RecordingWeightManager>();
            TestRunner runner(wm);
            ggml_tensor* wt = ggml_new_tensor_4d(runner.params_ctx, GGML_TYPE_BF16, c.KW, c.KH, c.KT, c.IC * c.OC);
            ggml_tensor* bt = c.bias ? ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.OC) : nullptr;
            ggml_tensor* gt = c.norm >= 2 ? ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.IC) : nullptr;
            ggml_tensor* st = c.norm == 3 ? ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.IC) : nullptr;
            runner.alloc_params();
            set_bf16(wt, w);
            if (bt != nullptr) set_tensor_f32(bt, bv);
            if (gt != nullptr) set_tensor_f32(gt, gv);
            if (st != nullptr) set_tensor_f32(st, sv);
            Conv3dF16wInputNorm norm;
            norm.enabled = c.norm != 0;
            norm.gamma   = gt;
            norm.beta    = st;
            norm.eps     = 1e-6f;
            bool bf16_form = false;
            auto got       = runner.run(
                [&](GGMLRunnerContext* ctx) {
                    ggml_tensor* in    = runner.make_input(x);
                    ggml_tensor* cache = c.cached > 0 ? runner.make_input(cache_in) : nullptr;
                    ggml_tensor* res   = c.residual ? runner.make_input(residual_in) : nullptr;
                    EXPECT_TRUE(ggml_conv_3d_f16w_supported(wt, in, c.IC, c.pad, cache, norm, c.upsample, c.stride,
                                                            c.d2s));
                    ggml_tensor* y = ggml_conv_3d_f16w(ctx->ggml_ctx, wt, in, c.IC, c.pad, bt, cache, norm, res,
                                                       c.upsample, c.stride, c.d2s);
                    bf16_form      = took_bf16_form(y);
                    return y;
                },
                threads);
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(got->shape(), shape);
            EXPECT_TRUE(bf16_form);
            // F32 accumulation of the IC x taps products of rounded
            // operands (|w| <= 1, |x| <= largest_input), plus the room for
            // normed inputs next to a rounding boundary.
            const double depth = static_cast<double>(c.IC * c.KW * c.KH * c.KT);
            const double tol   = 4e-7 * largest_input * (1.0 + depth) + 1e-6;
            double worst       = 0;
            for (size_t i = 0; i < ref.size(); i++) {
                worst = std::max(worst, std::fabs(got->values()[i] - ref[i]) - room[i]);
            }
            EXPECT_LE(worst, tol);
        }
    }
}

}  // namespace
