#pragma once
// Layers of the causal video autoencoders, shared by every family whose
// autoencoder is built from them (the WAN autoencoder, and the Hunyuan and LTX
// video autoencoders for the channel norm, the average shortcut and the
// patch folding).
//
// Tensors are one clip in ggml order [W, H, T, C]: width innermost, then
// height, frames and channels. The batch is always 1.
#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/kernels/conv3d_f16w.h"

namespace WAN {

// Weight type of a convolution kernel: F32 when the model file stores the
// kernel in F32 (so a full-precision file computes in full precision),
// F16 for every other stored type and when the file lacks the tensor.
ggml_type conv_kernel_type(const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& name);

// The kernel type of a causal 3-D convolution whose parameters live in ctx:
// conv_kernel_type, except a BF16 kernel of a module that keeps BF16
// convolution kernels (ggml_ext_bf16_conv_params: CPU backend, BF16 dot),
// which stays BF16 and runs on the dot (conv3d_f16w.h).
ggml_type causal_conv_kernel_type(const ggml_context* ctx,
                                  const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                  const std::string& name);

class RMS_norm;

// Causal 3-D convolution: the time axis is padded with 2 * padding_t frames in
// front and none at the back, so output frame t sees input frames up to t.
// Earlier frames given as `cache_x` take the place of that many zero frames.
class CausalConv3d : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    // Stored width, height, time.
    std::array<int, 3> kernel_size;
    std::array<int, 3> stride;
    std::array<int, 3> padding;
    std::array<int, 3> dilation;
    bool bias;
    std::string prefix;

    // Kernel, stride, padding and dilation are given as (time, height, width).
    CausalConv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> kernel_size,
                 std::tuple<int, int, int> stride = {1, 1, 1}, std::tuple<int, int, int> padding = {0, 0, 0},
                 std::tuple<int, int, int> dilation = {1, 1, 1}, bool bias = true);
    ~CausalConv3d() = default;

    // "weight" [kw, kh, kt, in * out] (a file's five-dimensional kernel
    // (out, in, kt, kh, kw) fills it element for element), "bias" [out].
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // With norm_silu, the input (x and cache_x alike) is first normed by it
    // and passed through SiLU, inside the convolution's own copy of its
    // input where the convolution runs on our CPU kernel; a residual (of
    // the output's shape) is added to the output, in the kernel's last pass
    // there.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cache_x = nullptr,
                         RMS_norm* norm_silu = nullptr, ggml_tensor* residual = nullptr);

    // The kernel and bias (null without one) as a call uses them, after the
    // run-time weight adapter's patches.
    std::pair<ggml_tensor*, ggml_tensor*> patched_params(GGMLRunnerContext* ctx);
    // Whether a call in this context may run on the CPU kernel of
    // conv3d_f16w.h (callers that pad or rearrange around the convolution
    // themselves ask, then check the kernel's own conditions).
    bool f16w_usable(GGMLRunnerContext* ctx) const;

private:
    // The convolution; clears `residual` when it added it.
    ggml_tensor* convolve(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cache_x, RMS_norm* norm_silu,
                          ggml_tensor*& residual);
};

// A 2-D convolution whose kernel keeps the stored type when that is F32
// (see conv_kernel_type); otherwise an ordinary Conv2d.
class FileTypedConv2d : public Conv2d {
public:
    using Conv2d::Conv2d;
    ~FileTypedConv2d() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// The 2-D convolution conv applied to every frame of a clip x [W, H, T, C]
// after nearest upsampling of width and height by `upsample` (1 or 2) and
// zero padding by `pre` (its t is ignored): [W', H', T, OC]. On our CPU
// kernel the clip is taken as it is (no copy with the frames outermost, no
// upsampled or padded copy).
ggml_tensor* conv2d_frames(GGMLRunnerContext* ctx, FileTypedConv2d* conv, ggml_tensor* x, int upsample = 1,
                           Conv3dF16wPadding pre = {});

// The same 2-D convolution applied to every frame of a [W, H, T, C] clip.
class Conv2dBut3d : public FileTypedConv2d {
public:
    using FileTypedConv2d::FileTypedConv2d;
    ~Conv2dBut3d() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Channel RMS norm. Contract for every caller: x is 4-D with the `dim`
// channels on ggml axis 3; every position over axes 0-2 is divided by the
// root mean square of its channel vector (epsilon 1e-12) and scaled by
// "gamma"; the output has the input's extents. "gamma" is created with the
// extents the model file stores it with ([dim], [dim, 1, 1] or
// [dim, 1, 1, 1] in PyTorch order) and used as one vector.
class RMS_norm : public UnaryBlock {
public:
    int64_t dim;
    std::string prefix;

    explicit RMS_norm(int64_t dim);
    ~RMS_norm() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // The gain as one vector.
    ggml_tensor* gain(ggml_context* ctx);
    static constexpr float kEps = 1e-12f;
};

// silu(norm(x)): the step before most convolutions of the video autoencoders.
ggml_tensor* norm_silu(GGMLRunnerContext* ctx, RMS_norm* norm, ggml_tensor* x);

// Space-time average downsampling without parameters. Contract for every
// caller: x is [W, H, T, in_channels] with W and H divisible by factor_s and
// B = 1; T is padded in front with zero frames to a multiple of factor_t
// (the zero frames take part in the mean). The result is
// [W / factor_s, H / factor_s, ceil(T / factor_t), out_channels]: the
// in_channels * factor values of one output cell, ordered
// (channel, frame offset, row offset, column offset), are averaged in groups
// of group_size consecutive values.
class AvgDown3D : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    int factor_t;
    int factor_s;
    int factor;
    int64_t group_size;

    AvgDown3D(int64_t in_channels, int64_t out_channels, int factor_t, int factor_s);
    ~AvgDown3D() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t B = 1);
};

// Duplicate upsampling, the inverse arrangement of AvgDown3D: every input
// channel is repeated `repeats` times and the copies are spread over
// factor_t frames and factor_s x factor_s pixels. [W, H, T, in_channels]
// becomes [W * factor_s, H * factor_s, T * factor_t, out_channels]; on the
// first chunk the first factor_t - 1 frames are dropped.
class DupUp3D : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    int factor_t;
    int factor_s;
    int factor;
    int64_t repeats;

    DupUp3D(int64_t in_channels, int64_t out_channels, int factor_t, int factor_s);
    ~DupUp3D() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool first_chunk);
};

// Folds p x p pixel patches into channels. Contract for every caller: x is
// [W, H, T, C * b] with W and H divisible by p; the result is
// [W / p, H / p, T, C * p * p * b], output channel ((n * C + c) * p + r) * p + q
// at (w, h) holding input channel n * C + c at column w * p + r, row h * p + q.
// p = 1 returns x itself.
ggml_tensor* patchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t b = 1);
// The exact inverse of patchify: [W, H, T, C * p * p * b] to
// [W * p, H * p, T, C * b]; p = 1 returns x itself.
ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t b = 1);

// Frames [start, end) of a [W, H, T, C] clip as a contiguous tensor; the clip
// itself when it is exactly that range.
ggml_tensor* frames(ggml_context* ctx, ggml_tensor* x, int64_t start, int64_t end);

}  // namespace WAN
