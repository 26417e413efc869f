/*
 * Builds the ggml graph pieces of an audio decoder, mostly over signals laid out [time, channels,
 * batch], up to a generator that lengthens its input stage by stage. Free functions supply padding
 * and convolutions, and the blocks hold the weights and chain those functions. init_params creates
 * the weight tensors, and forward then only adds nodes, so sample values exist only once the graph
 * runs. Several forwards first ask whether a combined CPU kernel supports their operands and
 * otherwise compose the result from general ggml operations. Process-wide state is limited to a
 * locked table of reversed indices.
 */
#include "model/vae/audio_vae_layers.h"

#include "core/kernels/ggml_channel_rms_norm.h"
#include "core/kernels/ggml_conv_panels.h"
#include "core/kernels/ggml_snake_resample.h"
#include "core/kernels/graph_backend.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace LTXV {

// On Vulkan, half-precision input is widened to F32 for the repeat and cast back afterwards, so
// the caller gets the type of x on every backend. All other cases go straight to ggml_repeat_4d.
ggml_tensor* repeat_with_vulkan_f32_workaround(ggml_backend_t backend, ggml_context* ctx, ggml_tensor* x,
                                               int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    if ((x->type == GGML_TYPE_F16 || x->type == GGML_TYPE_BF16) && ggml_ext_backend_is(backend, "vulkan")) {
        ggml_tensor* r = ggml_repeat_4d(ctx, ggml_cast(ctx, x, GGML_TYPE_F32), ne0, ne1, ne2, ne3);
        return ggml_cast(ctx, r, x->type);
    }
    return ggml_repeat_4d(ctx, x, ne0, ne1, ne2, ne3);
}

// Stretches a single time step to count steps. The assertion matters because a longer axis would
// be tiled as a whole pattern instead of holding one value.
ggml_tensor* repeat_1d_value(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t count) {
    GGML_ASSERT(x->ne[0] == 1);
    return repeat_with_vulkan_f32_workaround(ctx->backend, ctx->ggml_ctx, x, count, x->ne[1], x->ne[2], x->ne[3]);
}

// Extends the time axis by repeating the edge samples: [3, 5, 9] with left 2 and right 1 becomes
// [3, 3, 3, 5, 9, 9]. With both counts at zero or below, x itself comes back and no node is added.
ggml_tensor* replicate_pad_1d(GGMLRunnerContext* ctx, ggml_tensor* x, int left, int right) {
    ggml_context* c = ctx->ggml_ctx;
    ggml_tensor* out = x;
    if (left > 0) {
        ggml_tensor* first = ggml_cont(c, ggml_view_4d(c, x, 1, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2],
                                                       x->nb[3], 0));
        out = ggml_concat(c, repeat_1d_value(ctx, first, left), out, 0);
    }
    if (right > 0) {
        // The view is taken from x and not from out, which may already carry the left padding; the
        // byte offset (ne[0] - 1) * nb[0] is therefore right whether or not the left branch ran.
        ggml_tensor* last = ggml_cont(c, ggml_view_4d(c, x, 1, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2],
                                                      x->nb[3], static_cast<size_t>(x->ne[0] - 1) * x->nb[0]));
        out = ggml_concat(c, out, repeat_1d_value(ctx, last, right), 0);
    }
    return out;
}

namespace {

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

bool castable_to_f32(ggml_type type) {
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16;
}

}  // namespace

// Slides one filter over every row of x without padding and without reversing it, so this is a
// correlation. The output length is (T - K) / s + 1: T = 10, K = 4, s = 2 gives 4. Callers pad
// beforehand, and a signal shorter than the filter trips the assertion. Channels and batch items
// are flattened into rows and restored at the end.
ggml_tensor* shared_filter_conv1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* filter, int s) {
    const int64_t K    = ggml_nelements(filter);
    const int64_t T    = x->ne[0];
    const int64_t rows = x->ne[1] * x->ne[2] * x->ne[3];
    GGML_ASSERT(T >= K);
    ggml_tensor* f  = ggml_reshape_2d(ctx, as_f32(ctx, ggml_cont(ctx, filter)), K, 1);
    ggml_tensor* xb = ggml_reshape_3d(ctx, ggml_cont(ctx, x), T, rows, 1);
    // The patches of every row at once, [rows K, OL]: ggml's patch
    // gathering shares its threads out by input channel, so the rows are
    // its channels (a view of x stands for the kernel, whose values it does
    // not read).
    ggml_tensor* shape = ggml_view_2d(ctx, xb, K, rows, xb->nb[1], 0);
    ggml_tensor* cols  = ggml_im2col(ctx, shape, xb, s, 0, 0, 0, 1, 0, false, GGML_TYPE_F32);
    const int64_t OL   = cols->ne[1];
    // Each column of cols holds K samples of row 0, then K of row 1 and so on, so the reshape
    // yields one patch per column with the row index running fastest. That order is why the
    // product has to be transposed before time is the innermost axis again.
    ggml_tensor* y     = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, K, rows * OL), f);  // [rows OL]
    // The transpose is only a view with swapped strides; ggml_cont makes it contiguous, which the
    // following reshape requires.
    y = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, rows, OL)));            // [OL, rows]
    return ggml_reshape_4d(ctx, y, OL, x->ne[1], x->ne[2], x->ne[3]);
}

namespace {

// K - 1, ..., 0: row indices that reverse a K-tap filter. Entries live as
// long as the process, so graphs may read them as input data.
const int32_t* reversed_indices(int64_t K) {
    // Graphs may be built from several threads, hence the lock. Each vector sits behind its own
    // pointer and is not changed once filled, so a returned address stays valid while other
    // lengths are added to the map.
    static std::mutex lock;
    static std::map<int64_t, std::unique_ptr<std::vector<int32_t>>> table;
    std::lock_guard<std::mutex> guard(lock);
    auto& entry = table[K];
    if (!entry) {
        entry = std::make_unique<std::vector<int32_t>>(static_cast<size_t>(K));
        for (int64_t i = 0; i < K; i++) (*entry)[static_cast<size_t>(i)] = static_cast<int32_t>(K - 1 - i);
    }
    return entry->data();
}

// s times the transposed convolution: the stuffed signal padded by K - 1
// on both sides, correlated with the reversed filter rev.
ggml_tensor* stuffed_correlation(ggml_context* ctx, ggml_tensor* x, ggml_tensor* rev, int s) {
    // Lengths for T = 3, s = 2, K = 4: stuffing gives 6 samples, padding 12, the correlation 9,
    // and out_time is 4 + 6 - 2 = 8, which equals (T - 1) * s + K.
    const int64_t K = ggml_nelements(rev);
    const int64_t T = x->ne[0];
    const int64_t C = x->ne[1];
    // Zero-stuff: s - 1 zeros after every sample.
    ggml_tensor* u = ggml_reshape_3d(ctx, ggml_cont(ctx, x), 1, T, C);
    if (s > 1) {
        // In the shape [1, T, C] each sample is a row of its own, so padding axis 0 at its end
        // puts the zeros between neighbouring samples once the tensor is flattened to s * T.
        u = ggml_pad(ctx, u, s - 1, 0, 0, 0);
    }
    u = ggml_reshape_4d(ctx, u, s * T, C, 1, 1);
    u = ggml_pad_ext(ctx, u, static_cast<int>(K - 1), static_cast<int>(K - 1), 0, 0, 0, 0, 0, 0);
    ggml_tensor* y = shared_filter_conv1d(ctx, u, rev, 1);  // [s T + K - 1, C]
    const int64_t out_time = K + s * T - s;
    // The zeros stuffed after the last sample lengthen the correlation by s - 1 steps that a
    // transposed convolution does not have; they are cut from the end. With s = 1 there is nothing
    // to cut.
    if (y->ne[0] > out_time) {
        y = ggml_cont(ctx, ggml_view_2d(ctx, y, out_time, C, y->nb[1], 0));
    }
    GGML_ASSERT(y->ne[0] == out_time);
    // Only one in s stuffed samples carries signal, so a filter whose taps sum to 1 would bring a
    // constant down to 1/s of its level on average. The factor s makes up for that.
    return ggml_reshape_4d(ctx, ggml_scale(ctx, y, static_cast<float>(s)), out_time, C, 1, 1);
}

// Batch items must already be folded into the channel axis, since stuffed_correlation reads only
// the first two axes of x; the filter must be a single row of taps shared by all channels.
void check_depthwise_args(ggml_tensor* x, ggml_tensor* filter) {
    GGML_ASSERT(x->ne[2] == 1 && x->ne[3] == 1);
    GGML_ASSERT(filter->ne[1] == 1);
    GGML_ASSERT(filter->ne[2] == 1 && filter->ne[3] == 1);
}

}  // namespace

// Variant for a bare ggml context, which offers no way to feed input data: the reversed filter is
// joined from K one-element views, last tap first. This costs K - 1 concat nodes, so the graph
// grows with the filter length.
ggml_tensor* depthwise_conv_transpose1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* filter, int s) {
    GGML_ASSERT(ctx != nullptr);
    check_depthwise_args(x, filter);
    const int64_t K = filter->ne[0];
    ggml_tensor* f   = as_f32(ctx, ggml_cont(ctx, filter));
    ggml_tensor* rev = ggml_view_1d(ctx, f, 1, static_cast<size_t>(K - 1) * f->nb[0]);
    for (int64_t k = K - 2; k >= 0; k--) {
        rev = ggml_concat(ctx, rev, ggml_view_1d(ctx, f, 1, static_cast<size_t>(k) * f->nb[0]), 0);
    }
    return stuffed_correlation(ctx, x, rev, s);
}

// Reverses the filter with a single row lookup: the taps become K rows of one element, and the
// index tensor K - 1, ..., 0 selects them backwards. The index data is handed over by pointer and
// must outlive this call, which the process-wide table ensures. Without a set_input_data callback
// the concat variant is used.
ggml_tensor* depthwise_conv_transpose1d(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* filter, int s) {
    GGML_ASSERT(ctx != nullptr);
    if (!ctx->set_input_data) {
        return depthwise_conv_transpose1d(ctx->ggml_ctx, x, filter, s);
    }
    check_depthwise_args(x, filter);
    ggml_context* c = ctx->ggml_ctx;
    const int64_t K = filter->ne[0];
    ggml_tensor* idx = ggml_new_tensor_1d(c, GGML_TYPE_I32, K);
    ctx->set_input_data(idx, reversed_indices(K));
    ggml_tensor* rows = ggml_reshape_2d(c, as_f32(c, ggml_cont(c, filter)), 1, K);
    return stuffed_correlation(c, x, ggml_get_rows(c, rows, idx), s);
}

// Plain convolution of x [T, IC, B] with w [K, IC, OC], giving [OL, OC, B]. The bias argument goes
// both ways: *bias is set to null when the bias was already added here, and whatever is still
// non-null on return must be added by the caller. Passing bias as null means there is none.
ggml_tensor* conv1d_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s, int p, int d, ggml_tensor** bias) {
    const int64_t K  = w->ne[0];
    const int64_t IC = w->ne[1];
    const int64_t OC = w->ne[2];
    GGML_ASSERT(x->ne[1] == IC && x->ne[3] == 1);
    const int64_t B = x->ne[2];
    if (ggml_ext_context_on_cpu(ctx) && ggml_is_contiguous(w) && x->type == GGML_TYPE_F32) {
        // A convolution of one-row images: the CPU's direct convolution
        // gathers its patches in cache and writes [OL, OC, B] with the bias
        // added, no patch matrix and no permutation.
        ggml_tensor* w2 = ggml_reshape_4d(ctx, w, K, 1, IC, OC);
        ggml_tensor* x2 = ggml_reshape_4d(ctx, ggml_is_contiguous(x) ? x : ggml_cont(ctx, x), x->ne[0], 1, IC, B);
        if (ggml_conv_2d_panels_supported(w2, x2, s, 1, p, 0, d, 1)) {
            ggml_tensor* b = bias != nullptr ? *bias : nullptr;
            // The bias goes into the kernel only as contiguous F32 with exactly one value per
            // output channel. Otherwise *bias stays set and the caller adds it, so it is applied
            // once in either case.
            const bool fused = b != nullptr && b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) &&
                               ggml_nelements(b) == OC;
            ggml_tensor* y = ggml_conv_2d_panels(ctx, w2, x2, s, 1, p, 0, d, 1, fused ? b : nullptr);
            if (fused) {
                *bias = nullptr;
            }
            return ggml_reshape_3d(ctx, y, y->ne[0], OC, B);
        }
    }
    ggml_tensor* cols = ggml_im2col(ctx, w, x, s, 0, p, 0, d, 0, false, GGML_TYPE_F32);  // [IC K, OL, B]
    const int64_t OL  = cols->ne[1];
    ggml_tensor* cols2 = ggml_reshape_2d(ctx, cols, IC * K, OL * B);
    ggml_tensor* y;  // [OL B, OC]
    // Weights of a float type are widened to F32 and used as the second factor, which puts OL * B
    // innermost as wanted. Other types, such as quantized ones, stay uncast as the first factor;
    // that product comes out as [OC, OL B] and needs the transpose.
    if (castable_to_f32(w->type)) {
        y = ggml_mul_mat(ctx, cols2, ggml_reshape_2d(ctx, as_f32(ctx, w), IC * K, OC));
    } else {
        y = ggml_cont(ctx, ggml_transpose(ctx, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w, IC * K, OC), cols2)));
    }
    y = ggml_reshape_3d(ctx, y, OL, B, OC);
    // Batch and channel axes have to swap places. With a single batch item the memory order is the
    // same either way, so a reshape replaces the copy.
    if (B > 1) {
        y = ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));
    } else {
        y = ggml_reshape_3d(ctx, y, OL, OC, 1);
    }
    return y;
}

// Chooses the type a convolution weight is created with: F16 when the checkpoint has no tensor of
// that name, F16 in place of BF16, and otherwise the type the lookup reports. The name must
// include the full prefix.
ggml_type audio_conv_weight_type(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                 const std::string& name) {
    if (tensor_storage_map.find(name) == tensor_storage_map.end()) {
        return GGML_TYPE_F16;
    }
    ggml_type t = ggml_ext_lookup_weight_type(tensor_storage_map, name);
    return t == GGML_TYPE_BF16 ? GGML_TYPE_F16 : t;
}

// ------------------------------------------------------------------ Conv1D

Conv1D::Conv1D(int64_t in_channels, int64_t out_channels, int kernel_size, int stride, int padding, int dilation,
               bool bias)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias) {}

void Conv1D::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                         std::string prefix) {
    // The weight may take a half-precision or quantized type, while the bias is created as F32,
    // one of the conditions conv1d_f32 sets for merging it.
    params["weight"] = ggml_new_tensor_3d(ctx, audio_conv_weight_type(tensor_storage_map, prefix + "weight"),
                                          kernel_size, in_channels, out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

ggml_tensor* Conv1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // b is a local copy of the pointer, so conv1d_f32 can clear it without touching params; the
    // next graph build still finds the bias.
    ggml_tensor* b = bias ? params["bias"] : nullptr;
    ggml_tensor* y = conv1d_f32(ctx->ggml_ctx, params["weight"], x, stride, padding, dilation, &b);
    if (b != nullptr) {
        // The shape [1, out_channels, 1, 1] spreads one value per channel over time and batch.
        // Adding in place is possible because y is a fresh result that nothing else reads.
        y = ggml_add_inplace(ctx->ggml_ctx, y, ggml_reshape_4d(ctx->ggml_ctx, b, 1, out_channels, 1, 1));
    }
    return y;
}

// ------------------------------------------------------------------ ConvTranspose1D

ConvTranspose1D::ConvTranspose1D(int64_t in_channels, int64_t out_channels, int kernel_size, int stride, int padding,
                                 int dilation, bool bias)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias) {}

void ConvTranspose1D::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&,
                                  std::string prefix) {
    (void)prefix;
    // The output channels come before the input channels here, the reverse of Conv1D, because
    // ggml's transposed convolution expects [K, OC, IC].
    params["weight"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kernel_size, out_channels, in_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

// Output length is (T - 1) * stride + K - 2 * padding: T = 10, stride 4, K = 8, padding 2 gives 44
// - 4 = 40. The CPU kernel receives padding and bias and returns the finished result; the general
// path applies both itself after the convolution.
ggml_tensor* ConvTranspose1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(dilation == 1);
    ggml_context* c = ctx->ggml_ctx;
    ggml_tensor* w  = params["weight"];
    ggml_tensor* bt = bias ? params["bias"] : nullptr;
    if (ggml_ext_context_on_cpu(c) && x->type == GGML_TYPE_F32 &&
        ggml_conv_transpose_1d_panels_supported(w, x, stride, padding)) {
        // The phases of the transposed convolution as one direct
        // convolution on the CPU, all batch items at once.
        return ggml_conv_transpose_1d_panels(c, w, x, stride, padding, bt);
    }
    // ggml's transposed convolution takes one signal at a time.
    ggml_tensor* y = nullptr;
    for (int64_t b = 0; b < x->ne[2]; b++) {
        ggml_tensor* xb = x->ne[2] == 1 ? x
                                        : ggml_cont(c, ggml_view_2d(c, x, x->ne[0], x->ne[1], x->nb[1],
                                                                    static_cast<size_t>(b) * x->nb[2]));
        ggml_tensor* yb = ggml_conv_transpose_1d(c, w, ggml_reshape_2d(c, ggml_cont(c, xb), xb->ne[0], xb->ne[1]),
                                                 stride, 0, 1);
        y = y == nullptr ? yb : ggml_concat(c, y, yb, 2);
    }
    // The convolution above ran with padding 0, so the padding takes effect here as a crop of that
    // many samples from each end. The copy gives the in-place bias addition a compact tensor of
    // its own.
    if (padding > 0) {
        const int64_t len = y->ne[0] - 2 * padding;
        y = ggml_cont(c, ggml_view_3d(c, y, len, y->ne[1], y->ne[2], y->nb[1], y->nb[2],
                                      static_cast<size_t>(padding) * y->nb[0]));
    }
    if (bias) {
        y = ggml_add_inplace(c, y, ggml_reshape_4d(c, params["bias"], 1, out_channels, 1, 1));
    }
    return y;
}

// ------------------------------------------------------------------ PixelNorm2D

ggml_tensor* PixelNorm2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Each pixel is divided by the root mean square of its channels. ggml_rms_norm works along the
    // innermost axis, so the general path moves channels there and back again; the CPU path needs
    // one contiguous image because it only reshapes.
    ggml_context* c = ctx->ggml_ctx;
    if (ggml_ext_context_on_cpu(c) && x->ne[3] == 1 && ggml_is_contiguous(x)) {
        // One image: its channels are the outermost axis of [W, H, 1, C],
        // normed in place of two channel-innermost copies.
        ggml_tensor* x4 = ggml_reshape_4d(c, x, x->ne[0], x->ne[1], 1, x->ne[2]);
        if (ggml_channel_rms_norm_supported(x4, nullptr)) {
            return ggml_reshape_4d(c, ggml_channel_rms_norm(c, x4, nullptr, eps), x->ne[0], x->ne[1], x->ne[2], 1);
        }
    }
    ggml_tensor* h  = ggml_cont(c, ggml_permute(c, x, 1, 2, 0, 3));  // [C, W, H, N]
    h = ggml_rms_norm(c, h, eps);
    return ggml_cont(c, ggml_permute(c, h, 2, 0, 1, 3));
}

// ------------------------------------------------------------------ SnakeBeta1D

SnakeBeta1D::SnakeBeta1D(int64_t channels, float eps) : channels(channels), eps(eps) {}

void SnakeBeta1D::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) {
    params["alpha"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    params["beta"]  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
}

// Computes x + sin²(x * exp(alpha)) / (exp(beta) + eps) per channel. The parameters are stored as
// logarithms, so frequency and divisor cannot turn negative, and eps keeps the divisor above zero
// when exp(beta) underflows. With alpha = beta = 0, an x of 1.571 becomes about 2.571.
ggml_tensor* SnakeBeta1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ggml_ctx;
    ggml_tensor* a  = ggml_reshape_4d(c, ggml_exp(c, params["alpha"]), 1, channels, 1, 1);
    ggml_tensor* b  = ggml_reshape_4d(c, ggml_scale_bias(c, ggml_exp(c, params["beta"]), 1.f, eps), 1, channels, 1, 1);
    ggml_tensor* s  = ggml_sqr(c, ggml_sin(c, ggml_mul(c, x, a)));
    return ggml_add(c, x, ggml_div(c, s, b));
}

// ------------------------------------------------------------------ Activation1D

Activation1D::Activation1D(int64_t channels, int up_ratio, int down_ratio, int up_kernel_size, int down_kernel_size)
    : channels(channels),
      up_ratio(up_ratio),
      down_ratio(down_ratio),
      up_kernel_size(up_kernel_size),
      down_kernel_size(down_kernel_size) {
    blocks["act"] = std::make_shared<SnakeBeta1D>(channels, 1e-9f);
}

void Activation1D::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                               std::string prefix) {
    params["upsample.filter"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, up_kernel_size, 1, 1);
    params["downsample.lowpass.filter"] =
        ggml_new_tensor_3d(ctx, audio_conv_weight_type(tensor_storage_map, prefix + "downsample.lowpass.filter"),
                           down_kernel_size, 1, 1);
}

// Applies the snake function at a higher sample rate: up-sample, activate, low-pass and
// down-sample. With equal ratios the length T is kept, which AMPBlock1 relies on for its residual
// sum.
ggml_tensor* Activation1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ggml_ctx;
    GGML_ASSERT(x->ne[3] == 1);
    const int64_t T = x->ne[0];
    const int64_t C = x->ne[1];
    const int64_t B = x->ne[2];
    if (ggml_ext_context_on_cpu(c)) {
        // One pass per signal row on the CPU.
        auto act          = child<SnakeBeta1D>("act");
        ggml_tensor* xin  = x->nb[0] == sizeof(float) ? x : ggml_cont(c, x);
        // init_params may have created the low-pass filter in a type other than F32, so it is
        // widened before the support test; the up-sampling filter is F32 from the start.
        ggml_tensor* down = as_f32(c, params["downsample.lowpass.filter"]);
        const SnakeResampleConfig cfg{up_ratio, down_ratio, act->eps};
        if (ggml_snake_resample_supported(xin, params["upsample.filter"], down, act->params["alpha"],
                                          act->params["beta"], cfg)) {
            return ggml_snake_resample(c, xin, params["upsample.filter"], down, act->params["alpha"],
                                       act->params["beta"], cfg);
        }
    }
    // Up-sample: every channel of every batch item is one signal.
    ggml_tensor* h = ggml_reshape_4d(c, ggml_cont(c, x), T, C * B, 1, 1);
    // With kernel 12 and ratio 2, p is 5: T + 10 samples go in, 2T + 30 come out, and 15 are cut
    // on each side, leaving 2T. The cuts remove the replicated edges and the filter's overhang;
    // rounding the right one up makes the length T * up_ratio for an odd difference as well.
    const int p    = up_kernel_size / up_ratio - 1;
    h = replicate_pad_1d(ctx, h, p, p);
    h = depthwise_conv_transpose1d(ctx, h, params["upsample.filter"], up_ratio);
    const int64_t cut_left  = static_cast<int64_t>(p) * up_ratio + (up_kernel_size - up_ratio) / 2;
    const int64_t cut_right = static_cast<int64_t>(p) * up_ratio + (up_kernel_size - up_ratio + 1) / 2;
    const int64_t up_len    = h->ne[0] - cut_left - cut_right;
    h = ggml_cont(c, ggml_view_2d(c, h, up_len, C * B, h->nb[1], static_cast<size_t>(cut_left) * h->nb[0]));
    // Channels and batch must be separated again before the activation, whose alpha and beta hold
    // one value per channel.
    h = ggml_reshape_4d(c, h, up_len, C, B, 1);
    h = child<SnakeBeta1D>("act")->forward(ctx, h);
    // Low-pass and down-sample.
    const int left  = down_kernel_size % 2 == 0 ? down_kernel_size / 2 - 1 : down_kernel_size / 2;
    // The two pads add up to down_kernel_size - 1 for even and odd kernels alike, so the strided
    // filter returns the length divided by down_ratio, rounded up. Kernel 12 gives 5 + 6 = 11: 2T
    // + 11 samples at ratio 2 yield T.
    const int right = down_kernel_size / 2;
    h = replicate_pad_1d(ctx, h, left, right);
    GGML_ASSERT(h->ne[3] == 1);
    return shared_filter_conv1d(c, h, params["downsample.lowpass.filter"], down_ratio);
}

// ------------------------------------------------------------------ AMPBlock1

AMPBlock1::AMPBlock1(int64_t channels, int kernel_size, std::vector<int> dilations_, AMPActivationNames names)
    : channels(channels), kernel_size(kernel_size), dilations(std::move(dilations_)), names(names) {
    // Only the first three dilations are used; further ones are ignored. The body must read the
    // member, since the parameter dilations_ has been moved from.
    GGML_ASSERT(dilations.size() >= 3);
    for (int i = 0; i < 3; i++) {
        const std::string n = std::to_string(i);
        blocks[first_activation(i)]  = std::make_shared<Activation1D>(channels);
        blocks[second_activation(i)] = std::make_shared<Activation1D>(channels);
        // For an odd kernel this padding keeps the length: kernel 3 with dilation 5 spans 11
        // samples and is padded by 5 on each side. The sum in forward needs equal lengths.
        blocks["convs1." + n] = std::make_shared<Conv1D>(channels, channels, kernel_size, 1,
                                                         dilations[i] * (kernel_size - 1) / 2, dilations[i], true);
        blocks["convs2." + n] = std::make_shared<Conv1D>(channels, channels, kernel_size, 1, kernel_size / 2, 1, true);
    }
}

// The names are keys into blocks, so constructor and forward both go through these two helpers. In
// the single-list scheme pair i takes entries 2i and 2i + 1, for example activations.2 and
// activations.3 for i = 1.
std::string AMPBlock1::first_activation(int i) const {
    return names == AMPActivationNames::TwoLists ? "acts1." + std::to_string(i) : "activations." + std::to_string(2 * i);
}

std::string AMPBlock1::second_activation(int i) const {
    return names == AMPActivationNames::TwoLists ? "acts2." + std::to_string(i)
                                                 : "activations." + std::to_string(2 * i + 1);
}

// Three residual steps in sequence: each adds its branch to x, and the next step starts from that
// sum. The first convolution of a step is dilated, the second is not.
ggml_tensor* AMPBlock1::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int i = 0; i < 3; i++) {
        const std::string n = std::to_string(i);
        ggml_tensor* t = child<Activation1D>(first_activation(i))->forward(ctx, x);
        t = child<Conv1D>("convs1." + n)->forward(ctx, t);
        t = child<Activation1D>(second_activation(i))->forward(ctx, t);
        t = child<Conv1D>("convs2." + n)->forward(ctx, t);
        x = ggml_add(ctx->ggml_ctx, x, t);
    }
    return x;
}

// ------------------------------------------------------------------ AMPGenerator

std::string AMPGeneratorSettings::check() const {
    // Returns the reason for a refusal, or an empty string when the settings can be built. The
    // constructor indexes these lists without testing them, so this has to pass first. The list
    // sizes are compared before the loops below, which depend on them for their indexing.
    if (rates.empty()) {
        return "no up-sampling stage";
    }
    if (kernels.size() != rates.size()) {
        return std::to_string(kernels.size()) + " up-sampling kernels for " + std::to_string(rates.size()) +
               " up-sampling rates";
    }
    if (res_kernels.empty()) {
        return "no residual block kernel";
    }
    if (res_dilations.size() < res_kernels.size()) {
        return "fewer dilation lists than residual block kernels";
    }
    for (size_t r = 0; r < res_kernels.size(); r++) {
        if (res_dilations[r].size() < 3 || res_kernels[r] < 1) {
            return "a residual block needs a positive kernel and three dilations";
        }
    }
    for (size_t s = 0; s < rates.size(); s++) {
        // A kernel at least as long as the rate keeps the constructor's padding (kernel - rate) /
        // 2 from going negative.
        if (rates[s] < 1 || kernels[s] < rates[s]) {
            return "up-sampling stage " + std::to_string(s) + " has kernel " + std::to_string(kernels[s]) +
                   " for rate " + std::to_string(rates[s]);
        }
    }
    if (in_channels < 1 || out_channels < 1) {
        return "no input or output channel";
    }
    // Channels halve at every stage, rounding down, and at least one must remain: 100 channels
    // pass with six stages (100 >> 6 = 1) and are refused with seven.
    if ((initial_channels >> rates.size()) < 1) {
        return std::to_string(initial_channels) + " channels cannot be halved over " + std::to_string(rates.size()) +
               " stages";
    }
    return "";
}

AMPGenerator::AMPGenerator(AMPGeneratorSettings settings_) : settings(std::move(settings_)) {
    // The argument was moved into the member, so everything below reads settings through s.
    const auto& s = settings;
    const int64_t R = static_cast<int64_t>(s.res_kernels.size());
    blocks["conv_pre"] = std::make_shared<Conv1D>(s.in_channels, s.initial_channels, 7, 1, 3, 1, true);
    for (size_t i = 0; i < s.rates.size(); i++) {
        const int64_t in  = s.initial_channels >> i;
        const int64_t out = s.initial_channels >> (i + 1);
        // With kernel - rate even, the padding (kernel - rate) / 2 makes a stage multiply the
        // length by exactly its rate; an odd difference leaves one sample more.
        blocks["ups." + std::to_string(i) + s.ups_suffix] =
            std::make_shared<ConvTranspose1D>(in, out, s.kernels[i], s.rates[i], (s.kernels[i] - s.rates[i]) / 2, 1,
                                              true);
        for (int64_t r = 0; r < R; r++) {
            // Residual blocks are numbered in one run across all stages: with R = 3, the second
            // kernel of stage 2 is resblocks.7. forward computes the same index.
            blocks["resblocks." + std::to_string(static_cast<int64_t>(i) * R + r)] =
                std::make_shared<AMPBlock1>(out, s.res_kernels[r], s.res_dilations[r], s.amp_names);
        }
    }
    const int64_t last = stage_channels(s.rates.size() - 1);
    blocks[s.act_post] = std::make_shared<Activation1D>(last);
    blocks["conv_post"] = std::make_shared<Conv1D>(last, s.out_channels, 7, 1, 3, 1, s.post_bias);
}

// Channel count after the given zero-based stage: 1536 initial channels give 768 for stage 0.
int64_t AMPGenerator::stage_channels(size_t stage) const { return settings.initial_channels >> (stage + 1); }

// Takes [T, in_channels, B] to out_channels, the length growing by each rate in turn: rates 5, 2,
// 2 turn 100 steps into 2000 when every kernel - rate is even.
ggml_tensor* AMPGenerator::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const auto& s   = settings;
    ggml_context* c = ctx->ggml_ctx;
    const int64_t R = static_cast<int64_t>(s.res_kernels.size());
    x = child<Conv1D>("conv_pre")->forward(ctx, x);
    for (size_t i = 0; i < s.rates.size(); i++) {
        ggml_tensor* u = child<ConvTranspose1D>("ups." + std::to_string(i) + s.ups_suffix)->forward(ctx, x);
        ggml_tensor* h = nullptr;
        // The residual blocks of a stage run side by side on the same u, not one after another.
        // Their mean is passed on, so the level does not rise with the number of kernels. h is set
        // after the loop because check() refuses an empty res_kernels.
        for (int64_t r = 0; r < R; r++) {
            ggml_tensor* o = child<AMPBlock1>("resblocks." + std::to_string(static_cast<int64_t>(i) * R + r))
                                 ->forward(ctx, u);
            h = h == nullptr ? o : ggml_add(c, h, o);
        }
        x = ggml_scale(c, ggml_cont(c, h), 1.0f / static_cast<float>(R));
    }
    x = child<Activation1D>(s.act_post)->forward(ctx, x);
    x = child<Conv1D>("conv_post")->forward(ctx, x);
    // Without clamp_output the samples leave as conv_post produced them and may lie outside -1 ...
    // 1.
    if (s.clamp_output) {
        x = ggml_clamp(c, x, -1.f, 1.f);
    }
    return x;
}

}  // namespace LTXV
