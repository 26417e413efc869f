#pragma once
// The LTX latent upsampler: a small convolutional network that enlarges an
// un-normalised LTX video latent without decoding it, spatially by 2 (pixel
// shuffle), by a rational factor such as 3/2 (pixel shuffle then a blurred
// strided subsample) or temporally by 2. Its layout is read from the weight
// names and sizes of its own checkpoint (no name prefix).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor.h"
#include "model/common/video_blocks.h"

namespace LTXVUpsampler {

struct LatentUpsamplerConfig {
    int64_t in_channels      = 128;
    int64_t mid_channels     = 1024;
    int num_blocks_per_stage = 4;
    int dims                 = 3;
    bool spatial_upsample    = false;
    bool temporal_upsample   = false;
    bool rational_resampler  = false;
    float spatial_scale      = 2.0f;
    int rational_num         = 2;
    int rational_den         = 1;
    int temporal_up_factor   = 1;

    static LatentUpsamplerConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensors,
                                                     const std::string& prefix = "");
    // Why no network can be built from this configuration, or empty.
    std::string error() const;
};

// out[w * r + j, h * r + i, c, n] = in[w, h, c * r * r + i * r + j, n].
ggml_tensor* pixel_shuffle_2d(ggml_context* ctx, ggml_tensor* x, int r);
// out[w, h, t * r + k, c] = in[w, h, t, c * r + k].
ggml_tensor* temporal_pixel_shuffle(ggml_context* ctx, ggml_tensor* x, int r);

// A 3x3x3 convolution with one zero frame, row and column on every side.
class PaddedConv3d : public WAN::CausalConv3d {
public:
    PaddedConv3d(int64_t in_channels, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Group norm with 32 groups over all frames and positions, eps 1e-5.
class VideoGroupNorm : public GGMLBlock {
public:
    int64_t channels;
    std::string prefix;
    explicit VideoGroupNorm(int64_t channels) : channels(channels) {}
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class ResBlock : public GGMLBlock {
public:
    explicit ResBlock(int64_t channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Depthwise 5x5 binomial blur with a stride; the kernel is a graph input.
class BlurDownsample : public GGMLBlock {
public:
    int64_t channels;
    int stride;
    std::vector<float> kernel;
    std::string kernel_name = "blur_down.kernel";
    BlurDownsample(int64_t channels, int stride);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class SpatialRationalResampler : public GGMLBlock {
public:
    int num, den;
    SpatialRationalResampler(int64_t channels, int num, int den);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class LatentUpsampler : public GGMLBlock {
public:
    LatentUpsamplerConfig config;
    explicit LatentUpsampler(const LatentUpsamplerConfig& config);
    // x [W, H, T, in_channels] -> the enlarged latent.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class LatentUpsamplerRunner : public GGMLRunner {
public:
    LatentUpsamplerConfig config;
    std::shared_ptr<LatentUpsampler> upsampler;
    std::string prefix;

    // Builds the network the weights describe; when they describe none,
    // `load_error` says why and compute refuses.
    LatentUpsamplerRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                          const std::string& prefix = "",
                          std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    std::string load_error;

    std::string get_desc() override { return "ltx_latent_upsampler"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);
    // x [W, H, T, C] or [W, H, T, C, 1]; empty on failure.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x);
};

}  // namespace LTXVUpsampler
