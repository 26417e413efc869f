#pragma once
// 1-D layers and graph operations of the audio autoencoders: convolutions,
// the periodic SnakeBeta activation with its anti-aliasing filters, the
// AMP residual block and the generator built from them (an up-sampling
// chain of transposed convolutions, each followed by the average of parallel
// AMP blocks). Signals are [length, channels, batch] in ggml order.
#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"

namespace LTXV {

// repeat of x to the four extents; half-precision repeats go through F32 on
// Vulkan, which has no such repeat.
ggml_tensor* repeat_with_vulkan_f32_workaround(ggml_backend_t backend, ggml_context* ctx, ggml_tensor* x,
                                               int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
// x holds one sample (extent 0 is 1): that sample repeated count times.
ggml_tensor* repeat_1d_value(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t count);
// x with its first sample repeated left times in front and its last sample
// right times behind (dimension 0).
ggml_tensor* replicate_pad_1d(GGMLRunnerContext* ctx, ggml_tensor* x, int left, int right);
// s times the per-channel transposed convolution of x [T, C, 1, 1] with the
// filter [K, 1, 1, 1] at stride s: [(T - 1) s + K, C, 1, 1].
ggml_tensor* depthwise_conv_transpose1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* filter, int s);
// The same inside a runner's graph: the filter is reversed by one row
// lookup instead of a chain of one-tap concatenations.
ggml_tensor* depthwise_conv_transpose1d(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* filter, int s);
// The same filter [K] (any view with one non-unit extent) correlated with
// every channel of x [T, C, B, 1] at stride s, no padding: [(T - K) / s + 1,
// C, B, 1], computed in F32.
ggml_tensor* shared_filter_conv1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* filter, int s);
// The 1-D convolution of x [L, IC, B] with w [K, IC, OC], computed in F32
// whatever the weight type (ggml's own gathers the input in half precision).
// bias (optional, in/out): an [OC] bias the convolution has added is set to
// null; one left for the caller to add stays.
ggml_tensor* conv1d_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s, int p, int d,
                        ggml_tensor** bias = nullptr);

// The type a convolution weight is held in: the loader's type for it, with
// BF16 held as F16; F16 when the file lacks it.
ggml_type audio_conv_weight_type(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                 const std::string& name);

class Conv1D : public UnaryBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    int kernel_size;
    int stride;
    int padding;
    int dilation;
    bool bias;

    Conv1D(int64_t in_channels, int64_t out_channels, int kernel_size, int stride = 1, int padding = 0,
           int dilation = 1, bool bias = true);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Weight [K, out, in], always F32; the padding is cropped from both ends of
// the unpadded transposed convolution. Only dilation 1 is built.
class ConvTranspose1D : public UnaryBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    int kernel_size;
    int stride;
    int padding;
    int dilation;
    bool bias;

    ConvTranspose1D(int64_t in_channels, int64_t out_channels, int kernel_size, int stride = 1, int padding = 0,
                    int dilation = 1, bool bias = true);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Per-pixel RMS normalisation over the channels of [W, H, C, N].
class PixelNorm2D : public UnaryBlock {
public:
    float eps;
    explicit PixelNorm2D(float eps = 1e-6f) : eps(eps) {}
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// x + sin(x e^alpha)^2 / (e^beta + eps); alpha and beta stored as logarithms.
class SnakeBeta1D : public UnaryBlock {
public:
    int64_t channels;
    float eps;
    SnakeBeta1D(int64_t channels, float eps = 1e-9f);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// SnakeBeta at up_ratio times the rate: replicate-padded filtered
// up-sampling, the activation, low-pass filtered down-sampling. With ratios
// 2 and filters of 12 taps the length is kept.
class Activation1D : public GGMLBlock {
public:
    int64_t channels;
    int up_ratio;
    int down_ratio;
    int up_kernel_size;
    int down_kernel_size;

    Activation1D(int64_t channels, int up_ratio = 2, int down_ratio = 2, int up_kernel_size = 12,
                 int down_kernel_size = 12);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// How an AMP block names its six activations: two lists of three
// ("acts1.i", "acts2.i") or one list of six ("activations.2i" before the
// dilated convolution, "activations.2i+1" before the second).
enum class AMPActivationNames { TwoLists, OneList };

class AMPBlock1 : public GGMLBlock {
public:
    int64_t channels;
    int kernel_size;
    std::vector<int> dilations;
    AMPActivationNames names;

    AMPBlock1(int64_t channels, int kernel_size, std::vector<int> dilations,
              AMPActivationNames names = AMPActivationNames::TwoLists);
    std::string first_activation(int i) const;
    std::string second_activation(int i) const;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Sizes and child names of an AMP generator.
struct AMPGeneratorSettings {
    int64_t in_channels      = 128;
    int64_t initial_channels = 1536;
    std::vector<int> rates;
    std::vector<int> kernels;
    std::vector<int> res_kernels;
    std::vector<std::vector<int>> res_dilations;
    int64_t out_channels = 2;
    bool clamp_output    = true;
    bool post_bias       = false;
    std::string ups_suffix;              // "" ("ups.3") or ".0" ("ups.3.0")
    std::string act_post = "act_post";   // name of the output activation
    AMPActivationNames amp_names = AMPActivationNames::TwoLists;

    // Empty when the settings build a generator: one kernel per rate, at
    // least one residual kernel with a dilation list of three, channels that
    // stay positive through every halving.
    std::string check() const;
};

// "conv_pre", per stage "ups.s" and the stage's residual blocks
// "resblocks.j" (j counting on across stages), the output activation and
// "conv_post". x [T, in_channels, 1, 1] -> [T x product of rates,
// out_channels, 1, 1].
class AMPGenerator : public GGMLBlock {
public:
    AMPGeneratorSettings settings;
    explicit AMPGenerator(AMPGeneratorSettings settings);
    int64_t stage_channels(size_t stage) const;  // channels after stage's up-sampling
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

}  // namespace LTXV
