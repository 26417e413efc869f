#include "model/common/video_blocks.h"

#include <algorithm>

#include "core/kernels/conv3d_f16w.h"
#include "core/kernels/ggml_channel_rms_norm.h"
#include "core/kernels/graph_backend.h"

namespace WAN {

ggml_type conv_kernel_type(const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& name) {
    auto it = tensor_storage_map.find(name);
    if (it == tensor_storage_map.end()) {
        return GGML_TYPE_F16;
    }
    const TensorStorage& r = it->second;
    const ggml_type t = r.requested_type != GGML_TYPE_COUNT ? r.requested_type : r.type;
    return t == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

ggml_type causal_conv_kernel_type(const ggml_context* ctx,
                                  const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                  const std::string& name) {
    if (ggml_ext_lookup_weight_type(tensor_storage_map, name) == GGML_TYPE_BF16 && ggml_ext_bf16_conv_params(ctx)) {
        return GGML_TYPE_BF16;
    }
    return conv_kernel_type(tensor_storage_map, name);
}

ggml_tensor* frames(ggml_context* ctx, ggml_tensor* x, int64_t start, int64_t end) {
    GGML_ASSERT(start >= 0 && end > start && end <= x->ne[2]);
    if (start == 0 && end == x->ne[2]) {
        return x;
    }
    ggml_tensor* v = ggml_view_4d(ctx, x, x->ne[0], x->ne[1], end - start, x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                  static_cast<size_t>(start) * x->nb[2]);
    return ggml_cont(ctx, v);
}

// ---------------------------------------------------------------- CausalConv3d

CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> kernel_size,
                           std::tuple<int, int, int> stride, std::tuple<int, int, int> padding,
                           std::tuple<int, int, int> dilation, bool bias)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size{std::get<2>(kernel_size), std::get<1>(kernel_size), std::get<0>(kernel_size)},
      stride{std::get<2>(stride), std::get<1>(stride), std::get<0>(stride)},
      padding{std::get<2>(padding), std::get<1>(padding), std::get<0>(padding)},
      dilation{std::get<2>(dilation), std::get<1>(dilation), std::get<0>(dilation)},
      bias(bias) {}

void CausalConv3d::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                               std::string prefix_) {
    prefix = prefix_;
    params["weight"] = ggml_new_tensor_4d(ctx, causal_conv_kernel_type(ctx, tensor_storage_map, prefix + "weight"),
                                          kernel_size[0], kernel_size[1], kernel_size[2], in_channels * out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

// A stride-1 3-D convolution of one clip x [W, H, T, IC] (already padded) as
// kt frame-shifted 2-D convolutions summed: one 2-D im2col over all frames
// (frames as the batch) gives the columns, and time tap t multiplies the
// columns of frames t .. t + OD - 1 by its kernel slice. The same sums as
// the 3-D im2col, with a third of its column work for a 3-frame kernel.
// Null when the backend lacks an operation, or when the 3-D im2col moves
// less data (the caller then takes it): every time tap but the first needs
// its own copy of the kernel slice, which pays only when the output has more
// frames than the kernel and the frames are large next to the channel count
// (a per-frame chunk of a decode has one output frame from kt input frames:
// the same column work either way, plus the kernel copies).
static ggml_tensor* conv_by_time_taps(ggml_context* g, ggml_backend_t backend, ggml_tensor* w, ggml_tensor* x) {
    const int64_t KW = w->ne[0], KH = w->ne[1], KT = w->ne[2], IC = x->ne[3], OC = w->ne[3] / IC;
    const int64_t OD = x->ne[2] - KT + 1;
    if (OD < 1 || x->ne[0] < KW || x->ne[1] < KH) {
        return nullptr;
    }
    // Column elements saved, KW KH IC OW OH (KT - 1)(OD - 1), against the
    // kernel elements copied, KT KW KH IC OC.
    const int64_t OW = x->ne[0] - KW + 1, OH = x->ne[1] - KH + 1;
    if (KT > 1 && (KT - 1) * (OD - 1) * OW * OH <= KT * OC) {
        return nullptr;
    }
    const ggml_type col_type = w->type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    auto tap = [&](int64_t t) {  // [KW, KH, IC, OC]: weight (w, h, t, o * IC + i)
        if (KT == 1 && ggml_is_contiguous(w)) {
            return ggml_reshape_4d(g, w, KW, KH, IC, OC);  // the kernel itself, no copy
        }
        return ggml_cont(g, ggml_view_4d(g, w, KW, KH, IC, OC, w->nb[1], w->nb[3], w->nb[3] * IC,
                                         static_cast<size_t>(t) * w->nb[2]));
    };
    ggml_tensor* first = tap(0);
    ggml_tensor* frames_as_batch = ggml_cont(g, ggml_permute(g, x, 0, 1, 3, 2));  // [W, H, IC, T]
    ggml_tensor* cols = ggml_im2col(g, first, frames_as_batch, 1, 1, 0, 0, 1, 1, true, col_type);
    if (backend != nullptr && !ggml_backend_supports_op(backend, cols)) {
        return nullptr;
    }
    // cols [IC * KH * KW, OW, OH, T]
    const int64_t K = cols->ne[0];  // OW, OH as above: unit steps, no padding here
    ggml_tensor* y = nullptr;
    for (int64_t t = 0; t < KT; t++) {
        ggml_tensor* c = ggml_view_2d(g, cols, K, OW * OH * OD, cols->nb[1], static_cast<size_t>(t) * cols->nb[3]);
        ggml_tensor* k = t == 0 ? first : tap(t);
        ggml_tensor* p = ggml_mul_mat(g, c, ggml_reshape_2d(g, k, K, OC));  // [OW * OH * OD, OC]
        if (col_type == GGML_TYPE_F32) {
            ggml_mul_mat_set_prec(p, GGML_PREC_F32);
        }
        y = y == nullptr ? p : ggml_add(g, y, p);
    }
    return ggml_reshape_4d(g, y, OW, OH, OD, OC);
}

ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cache_x, RMS_norm* norm_silu,
                                   ggml_tensor* residual) {
    ggml_tensor* y = convolve(ctx, x, cache_x, norm_silu, residual);
    return residual != nullptr ? ggml_add(ctx->ggml_ctx, y, residual) : y;
}

std::pair<ggml_tensor*, ggml_tensor*> CausalConv3d::patched_params(GGMLRunnerContext* ctx) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* w  = params["weight"];
    ggml_tensor* b  = bias ? params["bias"] : nullptr;
    if (ctx->weight_adapter) {
        const ggml_type wtype = w->type;
        w = ctx->weight_adapter->patch_weight(g, ctx->backend, w, prefix + "weight");
        if (w->type != wtype) {
            w = ggml_cast(g, w, wtype);
        }
        if (b != nullptr) {
            b = ctx->weight_adapter->patch_weight(g, ctx->backend, b, prefix + "bias");
        }
    }
    return {w, b};
}

bool CausalConv3d::f16w_usable(GGMLRunnerContext* ctx) const {
    return dilation == std::array<int, 3>{1, 1, 1} && ctx->mul_mat_f16w_enabled && !ctx->circular_x_enabled &&
           !ctx->circular_y_enabled;
}

ggml_tensor* CausalConv3d::convolve(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cache_x, RMS_norm* norm_silu,
                                    ggml_tensor*& residual) {
    ggml_context* g = ctx->ggml_ctx;
    auto [w, b]     = patched_params(ctx);
    const int pw = padding[0], ph = padding[1];
    int lt = 2 * padding[2];
    ggml_tensor* cache = cache_x != nullptr && lt > 0 ? cache_x : nullptr;
    const int cached   = cache != nullptr ? static_cast<int>(cache->ne[2]) : 0;
    const int64_t IC = in_channels;
    const bool unit_steps = stride == std::array<int, 3>{1, 1, 1} && dilation == std::array<int, 3>{1, 1, 1};
    const bool f16w       = dilation == std::array<int, 3>{1, 1, 1} && ctx->mul_mat_f16w_enabled;
    const Conv3dF16wStride steps{stride[0], stride[1], stride[2]};
    const Conv3dF16wPadding pad{pw, ph, std::max(lt - cached, 0)};
    Conv3dF16wInputNorm norm;
    if (norm_silu != nullptr) {
        norm.enabled = true;
        norm.gamma   = norm_silu->gain(g);
        norm.eps     = RMS_norm::kEps;
    }
    if (w->type == GGML_TYPE_BF16 &&
        !(f16w_usable(ctx) && ggml_conv_3d_f16w_supported(w, x, IC, pad, cache, norm, 1, steps))) {
        // Only the CPU kernel takes a BF16 kernel (on the BF16 dot); the
        // other forms take the F16 kernel the load would have made.
        w = ggml_cast(g, w, GGML_TYPE_F16);
    }
    if (f16w_usable(ctx) && ggml_conv_3d_f16w_supported(w, x, IC, pad, cache, norm, 1, steps)) {
        // No columns, no joined or padded copy, no normed copy, and F32
        // activations (see conv3d_f16w.h).
        ggml_tensor* y = ggml_conv_3d_f16w(g, w, x, IC, pad, b, cache, norm, residual, 1, steps);
        residual       = nullptr;
        return y;
    }
    if (norm_silu != nullptr) {
        x = WAN::norm_silu(ctx, norm_silu, x);
        if (cache != nullptr) {
            cache = WAN::norm_silu(ctx, norm_silu, cache);
        }
    }
    if (cache != nullptr) {
        x = ggml_concat(g, cache, x, 2);
        lt -= cached;
    }
    // The time axis is never wrapped around: zero (or cached) frames only.
    if (lt > 0) {
        x = ggml_ext_pad_ext(g, ctx->backend, x, 0, 0, 0, 0, lt, 0, 0, 0);
    }
    if (pw > 0 || ph > 0) {
        x = ggml_ext_pad_ext(g, ctx->backend, x, pw, pw, ph, ph, 0, 0, 0, 0, ctx->circular_x_enabled,
                             ctx->circular_y_enabled);
    }
    if (f16w && ggml_conv_3d_f16w_supported(w, x, IC, {}, nullptr, {}, 1, steps)) {
        return ggml_conv_3d_f16w(g, w, x, IC, {}, b, nullptr, {}, nullptr, 1, steps);
    }
    if (unit_steps && x->ne[3] == IC) {
        ggml_tensor* y = conv_by_time_taps(g, ctx->backend, w, x);
        if (y != nullptr) {
            if (b != nullptr) {
                y = ggml_add_inplace(g, y, ggml_reshape_4d(g, b, 1, 1, 1, b->ne[0]));
            }
            return y;
        }
    }
    bool use_im2col = ctx->backend == nullptr;
    if (!use_im2col) {
        ggml_tensor* probe = ggml_im2col_3d(g, w, x, IC, stride[0], stride[1], stride[2], 0, 0, 0, dilation[0],
                                            dilation[1], dilation[2], w->type);
        use_im2col = ggml_backend_supports_op(ctx->backend, probe);
    }
    ggml_tensor* y;
    if (use_im2col && w->type == GGML_TYPE_F32) {
        // Columns in F32 and one F32 product, so a full-precision kernel
        // keeps full precision.
        ggml_tensor* cols = ggml_im2col_3d(g, w, x, IC, stride[0], stride[1], stride[2], 0, 0, 0, dilation[0],
                                           dilation[1], dilation[2], GGML_TYPE_F32);
        const int64_t N = x->ne[3] / IC, OC = w->ne[3] / IC, K = cols->ne[0];
        const int64_t OW = cols->ne[1], OH = cols->ne[2], OD = cols->ne[3] / N;
        ggml_tensor* P = ggml_mul_mat(g, ggml_reshape_2d(g, cols, K, OW * OH * OD * N), ggml_reshape_2d(g, w, K, OC));
        ggml_mul_mat_set_prec(P, GGML_PREC_F32);
        P = ggml_reshape_4d(g, P, OW * OH, OD, N, OC);
        P = ggml_cont(g, ggml_permute(g, P, 0, 1, 3, 2));
        y = ggml_reshape_4d(g, P, OW, OH, OD, OC * N);
    } else if (use_im2col) {
        y = ggml_conv_3d(g, w, x, IC, stride[0], stride[1], stride[2], 0, 0, 0, dilation[0], dilation[1],
                         dilation[2]);
    } else {
        y = ggml_conv_3d_direct(g, w, x, stride[0], stride[1], stride[2], 0, 0, 0, dilation[0], dilation[1],
                                dilation[2], static_cast<int>(IC), static_cast<int>(x->ne[3] / IC),
                                static_cast<int>(w->ne[3] / IC));
    }
    if (b != nullptr) {
        y = ggml_add_inplace(g, y, ggml_reshape_4d(g, b, 1, 1, 1, b->ne[0]));
    }
    return y;
}

// ---------------------------------------------------------------- 2-D convolutions

void FileTypedConv2d::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                  std::string prefix_) {
    Conv2d::init_params(ctx, tensor_storage_map, prefix_);
    if (conv_kernel_type(tensor_storage_map, prefix + "weight") == GGML_TYPE_F32) {
        params["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kernel_size.second, kernel_size.first, in_channels,
                                              out_channels);
    }
}

ggml_tensor* FileTypedConv2d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = params["weight"];
    if (w->type != GGML_TYPE_F32 || ctx->weight_adapter || ctx->conv2d_direct_enabled || scale != 1.f) {
        return Conv2d::forward(ctx, x);
    }
    // Columns in F32 and one F32 product, so a full-precision kernel keeps
    // full precision.
    return ggml_ext_conv_2d_f32_cols(ctx->ggml_ctx, ctx->backend, x, w, bias ? params["bias"] : nullptr,
                                     stride.second, stride.first, padding.second, padding.first, dilation.second,
                                     dilation.first, ctx->circular_x_enabled, ctx->circular_y_enabled);
}

ggml_tensor* conv2d_frames(GGMLRunnerContext* ctx, FileTypedConv2d* conv, ggml_tensor* x, int upsample,
                           Conv3dF16wPadding pre) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* w  = conv->params["weight"];
    ggml_tensor* b  = conv->bias ? conv->params["bias"] : nullptr;
    const int w_end = pre.w_end == -1 ? pre.w : pre.w_end, h_end = pre.h_end == -1 ? pre.h : pre.h_end;
    const bool plain = conv->dilation == std::pair<int, int>{1, 1} &&
                       conv->scale == 1.0f && ctx->weight_adapter == nullptr && ctx->mul_mat_f16w_enabled &&
                       !ctx->circular_x_enabled && !ctx->circular_y_enabled && w->type == GGML_TYPE_F16 &&
                       ggml_is_contiguous(w) && x->ne[3] == conv->in_channels;
    if (plain) {
        // A kernel [KW, KH, IC, OC] is the one-frame 3-D kernel
        // [KW, KH, 1, IC * OC] element for element.
        ggml_tensor* w3 = ggml_reshape_4d(g, w, w->ne[0], w->ne[1], 1, w->ne[2] * w->ne[3]);
        const int pw = conv->padding.second, ph = conv->padding.first;
        Conv3dF16wPadding pad{pre.w + pw, pre.h + ph, 0};
        pad.w_end = w_end + pw;
        pad.h_end = h_end + ph;
        const Conv3dF16wStride steps{conv->stride.second, conv->stride.first, 1};
        if (ggml_conv_3d_f16w_supported(w3, x, conv->in_channels, pad, nullptr, {}, upsample, steps)) {
            return ggml_conv_3d_f16w(g, w3, x, conv->in_channels, pad, b, nullptr, {}, nullptr, upsample, steps);
        }
    }
    x = ggml_cont(g, ggml_permute(g, x, 0, 1, 3, 2));  // [W, H, C, T]: frames as the batch
    if (upsample > 1) {
        x = ggml_upscale(g, x, upsample, GGML_SCALE_MODE_NEAREST);
    }
    if (pre.w > 0 || pre.h > 0 || w_end > 0 || h_end > 0) {
        x = ggml_ext_pad_ext(g, ctx->backend, x, pre.w, w_end, pre.h, h_end, 0, 0, 0, 0, ctx->circular_x_enabled,
                             ctx->circular_y_enabled);
    }
    x = conv->FileTypedConv2d::forward(ctx, x);
    return ggml_cont(g, ggml_permute(g, x, 0, 1, 3, 2));
}

ggml_tensor* Conv2dBut3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return conv2d_frames(ctx, this, x);
}

// ---------------------------------------------------------------- RMS_norm

RMS_norm::RMS_norm(int64_t dim) : dim(dim) {}

void RMS_norm::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                           std::string prefix_) {
    prefix = prefix_;
    // The stored extents are taken only when they hold one vector of `dim`
    // scales (the channel axis with unit axes around it); any other shape
    // gets the plain vector, so that the load refuses the file's tensor by
    // name and shape instead of scaling with a vector of another length.
    // (dim elements whose largest extent is dim: every other axis is 1.)
    auto it = tensor_storage_map.find(prefix + "gamma");
    bool one_vector = it != tensor_storage_map.end() && it->second.n_dims >= 1 && it->second.n_dims <= 4;
    if (one_vector) {
        const int64_t* ne = it->second.ne;
        one_vector = it->second.nelements() == dim && *std::max_element(ne, ne + it->second.n_dims) == dim;
    }
    if (one_vector) {
        params["gamma"] = ggml_new_tensor(ctx, GGML_TYPE_F32, it->second.n_dims, it->second.ne);
    } else {
        params["gamma"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, dim);
    }
}

ggml_tensor* RMS_norm::gain(ggml_context* g) {
    ggml_tensor* gamma = params["gamma"];
    return ggml_reshape_1d(g, gamma, ggml_nelements(gamma));
}

ggml_tensor* RMS_norm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* gamma = gain(g);
    if (ggml_ext_context_on_cpu(g) && ggml_channel_rms_norm_supported(x, gamma)) {
        return ggml_channel_rms_norm(g, x, gamma, kEps);  // no channel-innermost copies
    }
    x = ggml_ext_cont(g, ggml_permute(g, x, 1, 2, 3, 0));  // [C, W, H, T]
    x = ggml_rms_norm(g, x, kEps);
    x = ggml_mul(g, x, gamma);
    return ggml_ext_cont(g, ggml_permute(g, x, 3, 0, 1, 2));
}

ggml_tensor* norm_silu(GGMLRunnerContext* ctx, RMS_norm* norm, ggml_tensor* x) {
    return ggml_silu(ctx->ggml_ctx, norm->forward(ctx, x));
}

// ---------------------------------------------------------------- AvgDown3D / DupUp3D

AvgDown3D::AvgDown3D(int64_t in_channels, int64_t out_channels, int factor_t, int factor_s)
    : in_channels(in_channels),
      out_channels(out_channels),
      factor_t(factor_t),
      factor_s(factor_s),
      factor(factor_t * factor_s * factor_s) {
    GGML_ASSERT(in_channels * factor % out_channels == 0);
    group_size = in_channels * factor / out_channels;
}

ggml_tensor* AvgDown3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t B) {
    GGML_ASSERT(B == 1);
    ggml_context* g = ctx->ggml_ctx;
    const int64_t fs = factor_s, ft = factor_t;
    const int64_t pad = (ft - x->ne[2] % ft) % ft;
    if (pad > 0) {
        x = ggml_ext_pad_ext(g, ctx->backend, x, 0, 0, 0, 0, static_cast<int>(pad), 0, 0, 0);
    }
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3];
    GGML_ASSERT(W % fs == 0 && H % fs == 0 && C == in_channels);
    const int64_t Wo = W / fs, Ho = H / fs, To = T / ft;
    // Memory order becomes (w', h', t', column offset, row offset, frame
    // offset, channel), so that the combined channel index is contiguous.
    x = ggml_reshape_4d(g, x, W * H, ft, To, C);
    x = ggml_ext_cont(g, ggml_permute(g, x, 0, 2, 1, 3));  // [W*H, T', ft, C]
    x = ggml_reshape_4d(g, x, W, fs, Ho * To, C * ft);
    x = ggml_ext_cont(g, ggml_permute(g, x, 0, 2, 1, 3));  // [W, H'*T', fs, C*ft]
    x = ggml_reshape_4d(g, x, fs, Wo, Ho * To, C * ft * fs);
    x = ggml_ext_cont(g, ggml_permute(g, x, 2, 0, 1, 3));  // [W', H'*T', fs, C*ft*fs]
    x = ggml_reshape_3d(g, x, Wo * Ho * To, group_size, out_channels);
    x = ggml_ext_cont(g, ggml_permute(g, x, 1, 0, 2, 3));  // [G, W'*H'*T', out]
    x = ggml_mean(g, x);
    return ggml_reshape_4d(g, x, Wo, Ho, To, out_channels);
}

DupUp3D::DupUp3D(int64_t in_channels, int64_t out_channels, int factor_t, int factor_s)
    : in_channels(in_channels),
      out_channels(out_channels),
      factor_t(factor_t),
      factor_s(factor_s),
      factor(factor_t * factor_s * factor_s) {
    GGML_ASSERT(out_channels * factor % in_channels == 0);
    repeats = out_channels * factor / in_channels;
}

ggml_tensor* DupUp3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool first_chunk) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t fs = factor_s, ft = factor_t;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    GGML_ASSERT(x->ne[3] == in_channels);
    // R copies along the frame axis: with channels outermost this is every
    // channel repeated R times in a row, frames inside.
    ggml_tensor* rep = x;
    for (int64_t r = 1; r < repeats; r++) {
        rep = ggml_concat(g, rep, x, 2);
    }
    x = ggml_reshape_4d(g, rep, W, T * H, fs, fs * ft * out_channels);
    x = ggml_ext_cont(g, ggml_permute(g, x, 1, 2, 0, 3));  // [fs, W, H*T, ...]
    x = ggml_reshape_4d(g, x, W * fs, T * H, fs, out_channels * ft);
    x = ggml_ext_cont(g, ggml_permute(g, x, 0, 2, 1, 3));  // [W*fs, fs, H*T, out*ft]
    x = ggml_reshape_4d(g, x, W * fs * fs * H, T, ft, out_channels);
    x = ggml_ext_cont(g, ggml_permute(g, x, 0, 2, 1, 3));  // [.., ft, T, out]
    x = ggml_reshape_4d(g, x, W * fs, H * fs, T * ft, out_channels);
    if (first_chunk && ft > 1) {
        x = frames(g, x, ft - 1, T * ft);
    }
    return x;
}

// ---------------------------------------------------------------- patches

ggml_tensor* patchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t b) {
    if (p == 1) {
        return x;
    }
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], CB = x->ne[3];
    GGML_ASSERT(W % p == 0 && H % p == 0 && CB % b == 0);
    const int64_t Wp = W / p, Hp = H / p;
    x = ggml_reshape_4d(ctx, x, W, p, Hp, T * CB);
    x = ggml_ext_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [W, H/p, p(row), T*C]
    x = ggml_reshape_4d(ctx, x, p, Wp, Hp * p, T * CB);
    x = ggml_ext_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [W/p, H/p*p, p(col), T*C]
    x = ggml_reshape_4d(ctx, x, Wp * Hp, p * p, T, CB);
    x = ggml_ext_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [W/p*H/p, T, p*p, C]
    return ggml_reshape_4d(ctx, x, Wp, Hp, T, p * p * CB);
}

ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t b) {
    if (p == 1) {
        return x;
    }
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], CPP = x->ne[3];
    GGML_ASSERT(CPP % (p * p * b) == 0);
    const int64_t CB = CPP / (p * p);
    x = ggml_reshape_4d(ctx, x, W * H, T, p * p, CB);
    x = ggml_ext_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [W*H, p*p, T, C]
    x = ggml_reshape_4d(ctx, x, W, p * H, p, T * CB);
    x = ggml_ext_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));  // [p(col), W, H*p, T*C]
    x = ggml_reshape_4d(ctx, x, p * W, H, p, T * CB);
    x = ggml_ext_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [p*W, p(row), H, T*C]
    return ggml_reshape_4d(ctx, x, p * W, p * H, T, CB);
}

}  // namespace WAN
