#pragma once
// The HunyuanVideo autoencoder: a causal 3-D convolutional VAE with 32 latent
// channels, 16x spatial and 4x temporal compression. Convolutions pad the
// clip's start by repeating its first frame (or take the frames a previous
// chunk handed on) and the borders by repeating the edge pixels; resampling
// moves pixels between space-time and channels around a convolution, with a
// parameter-free shortcut doing the same rearrangement.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/vae/vae.h"

namespace Hunyuan {

// Frames handed from one decoder chunk to the next: each causal convolution
// consumes the next entry of `input` and appends its own to `output`, in the
// same order in every chunk.
struct TemporalConvCarry {
    const std::vector<ggml_tensor*>* input = nullptr;
    std::vector<ggml_tensor*>* output      = nullptr;
    size_t input_index                     = 0;
};

// Channel operations of the resampling levels ([W, H, T, C] clips).
// Channel ch + C * (bw + fs * bh + fs * fs * bt) of the result holds input
// channel ch at (w * fs + bw, h * fs + bh, t * ft + bt).
ggml_tensor* pixel_unshuffle_3d(GGMLRunnerContext* ctx, ggml_tensor* x, int factor_t, int factor_s);
// The exact inverse of pixel_unshuffle_3d.
ggml_tensor* pixel_shuffle_3d(GGMLRunnerContext* ctx, ggml_tensor* x, int factor_t, int factor_s);
// Output channel c is the mean of input channels c * g ... c * g + g - 1.
ggml_tensor* mean_channel_groups(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t group_size);
// Output channel c * repeats + i is input channel c.
ggml_tensor* repeat_interleave_channels(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t repeats);

class CausalConv3d : public GGMLBlock {
public:
    int kernel;
    CausalConv3d(int64_t in_channels, int64_t out_channels, int kernel);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalConvCarry* carry);
};

class ResnetBlock : public UnaryBlock {
public:
    bool shortcut;
    ResnetBlock(int64_t in_channels, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override { return forward(ctx, x, nullptr); }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalConvCarry* carry);
};

// Single-head self-attention over every position; a token sees its own
// frame and the frames before it.
class AttnBlock : public UnaryBlock {
public:
    int64_t channels;
    explicit AttnBlock(int64_t channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class MidBlock : public UnaryBlock {
public:
    explicit MidBlock(int64_t channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class Downsample : public GGMLBlock {
public:
    int64_t in_channels, out_channels;
    int factor_t;
    int64_t group_size;
    Downsample(int64_t in_channels, int64_t out_channels, bool temporal);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class Upsample : public GGMLBlock {
public:
    int64_t in_channels, out_channels;
    int factor_t;
    int64_t repeats;
    Upsample(int64_t in_channels, int64_t out_channels, bool temporal);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalConvCarry* carry);
};

class DownBlock : public UnaryBlock {
public:
    int count;
    DownBlock(int64_t in_channels, int64_t out_channels, int count, int64_t resample_out, bool temporal);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class UpBlock : public GGMLBlock {
public:
    int count;
    UpBlock(int64_t in_channels, int64_t out_channels, int count, int64_t resample_out, bool temporal);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalConvCarry* carry);
};

struct HunyuanVAEConfig {
    int64_t latent_channels             = 32;
    std::vector<int64_t> block_channels = {128, 256, 512, 1024, 1024};  // encoder order
    int num_res_blocks                  = 2;
    int spatial_compression             = 16;
    int temporal_compression            = 4;
    // The channel lists a size record cut, or why they cannot make a network.
    std::string error;
    static HunyuanVAEConfig make(const std::vector<int64_t>& block_channels);
};

class Encoder : public GGMLBlock {
public:
    HunyuanVAEConfig config;
    int levels;
    explicit Encoder(const HunyuanVAEConfig& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class Decoder : public GGMLBlock {
public:
    HunyuanVAEConfig config;
    int levels;
    int64_t input_repeats;
    explicit Decoder(const HunyuanVAEConfig& config);
    // z [w, h, T', latent]; the upper part runs one latent frame at a time,
    // chained by carries.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z);
};

class HunyuanVideoVAERunner : public VAE {
public:
    HunyuanVAEConfig config;
    std::shared_ptr<Encoder> encoder;
    std::shared_ptr<Decoder> decoder;
    bool encoder_absent = false;

    HunyuanVideoVAERunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                          const std::string& prefix, bool decode_only, SDVersion version,
                          std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);

    bool ok() const { return decoder != nullptr; }
    std::string get_desc() override { return "hunyuan_video_vae"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override;
    int get_encoder_output_channels(int) override { return (int)config.latent_channels; }
    sd::Tensor<float> vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& rng) override;
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latent) override;
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latent) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    // Why the input cannot go through the network, or empty when it can.
    std::string check_input(const sd::Tensor<float>& input, bool decode_graph) const;
};

}  // namespace Hunyuan
