#pragma once
// The MiniMax H3 video autoencoder: a causal 3-D convolutional encoder
// (reflection-padded space, zero frames in front in time; group norms per
// frame) giving 24 latent channels at 1/16 of the sides and 5 latent frames
// per 17, and a transformer decoder over latent cells with partial rotary
// positions that emits a 4 x 16 x 16 pixel patch per cell. Videos go through
// in fixed temporal chunks (17 frames to encode, windows of 7 latent frames
// to decode, blended where they overlap) and fixed 16-cell spatial tiles.
#include <map>
#include <memory>
#include <string>

#include "core/graph/ggml_extend.h"
#include "model/common/video_blocks.h"
#include "model/vae/minimax_h3_vae_sizes_testing.h"
#include "model/vae/vae.h"

namespace MiniMaxH3VAE {

// Reflection-padded causal convolution: `reflect` columns and rows on each
// side, then the shared causal convolution (zero frames in front).
class CausalConv3d : public WAN::CausalConv3d {
public:
    int reflect;
    CausalConv3d(int64_t in, int64_t out, int kernel, int stride_t, int stride_s, int reflect, int causal_t);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Group norm whose statistics are taken over each frame on its own.
class TemporalGroupNorm : public GroupNorm {
public:
    using GroupNorm::GroupNorm;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);  // [W, H, T, C]
};

class ResnetBlock3D : public GGMLBlock {
public:
    int64_t in_channels, out_channels;
    ResnetBlock3D(int64_t in, int64_t out, int64_t groups);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class Downsample3D : public GGMLBlock {
public:
    int spatial_factor;
    Downsample3D(int64_t channels, int spatial_factor, int temporal_factor);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class Encoder : public GGMLBlock {
public:
    explicit Encoder(const minimax_h3_vae_sizes_testing::Sizes& sizes);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);  // [W, H, T, 3] -> [W/16, H/16, T', 48]
};

class DecoderBlock : public GGMLBlock {
public:
    int64_t hidden, heads;
    DecoderBlock(int64_t hidden, int64_t heads);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);
};

class Decoder : public GGMLBlock {
public:
    int64_t hidden, blocks_count;
    explicit Decoder(const minimax_h3_vae_sizes_testing::Sizes& sizes);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* pe);  // -> [16W, 16H, 4T, 3]
};

class MiniMaxH3VideoVAE : public GGMLBlock {
public:
    explicit MiniMaxH3VideoVAE(const minimax_h3_vae_sizes_testing::Sizes& sizes);
};

// The decoder's rotary table for a grid of T x H x W cells plus the five
// extra tokens at angle 0: [2, 2, 3 * axis / 2, T * H * W + 5].
std::vector<float> decoder_rope(int64_t T, int64_t H, int64_t W, int head_dim);

class MiniMaxH3VideoVAERunner : public VAE {
public:
    minimax_h3_vae_sizes_testing::Sizes sizes;
    std::shared_ptr<MiniMaxH3VideoVAE> net;
    sd::Tensor<float> image_mean, image_std, latent_mean, latent_std;
    std::vector<float> decoder_pe;

    MiniMaxH3VideoVAERunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                            const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);

    bool ok() const { return net != nullptr; }
    std::string get_desc() override { return "minimax_h3_video_vae"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override;
    int get_encoder_output_channels(int) override { return 24; }
    sd::Tensor<float> encode(int n_threads, const sd::Tensor<float>& image, const sd_tiling_params_t& tiling,
                             bool circular_x = false, bool circular_y = false) override;
    sd::Tensor<float> decode(int n_threads, const sd::Tensor<float>& latent, const sd_tiling_params_t& tiling,
                             bool decode_video = false, bool circular_x = false, bool circular_y = false,
                             bool silent = false) override;
    sd::Tensor<float> vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& rng) override;
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latent) override;
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latent) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    // Why the input cannot go through the network, or empty when it can.
    static std::string check_input(const sd::Tensor<float>& input, bool decode_graph);
};

// Frames [start, end) of a 5-D clip [W, H, F, C, 1].
sd::Tensor<float> clip_frames(const sd::Tensor<float>& clip, int64_t start, int64_t end);
// a then b along the frame axis.
sd::Tensor<float> join_frames(const sd::Tensor<float>& a, const sd::Tensor<float>& b);

}  // namespace MiniMaxH3VAE
