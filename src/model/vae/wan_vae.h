#pragma once
// The WAN video autoencoder: a causal 3-D convolutional encoder and decoder
// (Wan 2.1 layout with 16 latent channels, Wan 2.2 layout with 48 latent
// channels, 2x2 pixel patches and average shortcuts, and a 2-D variant of
// either), run chunk by chunk in one graph, and its VAE runner with the
// per-channel latent statistics.
//
// Chunks of one graph are linked through a feature cache: one slot per
// cached convolution, holding the last frames (at most two) of that
// convolution's input in the previous chunk. `feat_idx` is reset to 0 before
// each chunk, so a slot always belongs to the same convolution.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/video_blocks.h"
#include "model/vae/vae.h"

namespace WAN {

using FeatCache = std::vector<ggml_tensor*>;

// The widths and layout of one autoencoder. for_version gives the published
// networks' values; tests narrow the widths to build small networks of the
// same structure.
struct WanVAEConfig {
    bool wan2_2 = false;
    int64_t image_channels = 3;
    int patch_size = 1;
    int64_t z_dim = 16;
    int64_t dim = 96;
    int64_t dec_dim = 96;
    std::vector<int> dim_mult = {1, 2, 4, 4};
    int num_res_blocks = 2;
    std::vector<bool> temporal_downsample = {false, true, true};
    std::vector<bool> temporal_upsample = {true, true, false};
    bool use_2d = false;
    int dec_conv_num = 33;
    int enc_conv_num = 28;

    static WanVAEConfig for_version(SDVersion version, bool use_2d);
};

// One 3x3x3 convolution (or its per-frame 3x3 replacement) run with the
// cached-convolution step: the last two frames of its input go to slot
// feat_idx, the slot's previous content is its left context. With norm,
// the convolution sees silu(norm(x)) (the slots then keep the frames before
// the norm, which the convolution norms with the clip's); a residual is
// added to the output.
ggml_tensor* cached_conv(GGMLRunnerContext* ctx, GGMLBlock* conv, ggml_tensor* x, FeatCache& feat_cache,
                         int& feat_idx, RMS_norm* norm = nullptr, ggml_tensor* residual = nullptr);

class ResidualBlock : public GGMLBlock {
public:
    int64_t in_dim;
    int64_t out_dim;
    bool use_2d;
    ResidualBlock(int64_t in_dim, int64_t out_dim, bool use_2d);
    ~ResidualBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatCache& feat_cache, int& feat_idx);
};

// Single-head self-attention over the pixels of each frame.
class AttentionBlock : public GGMLBlock {
public:
    int64_t dim;
    explicit AttentionBlock(int64_t dim);
    ~AttentionBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b);
};

// Modes: "none", "upsample2d", "upsample3d", "downsample2d", "downsample3d".
class Resample : public GGMLBlock {
public:
    int64_t dim;
    std::string mode;
    Resample(int64_t dim, const std::string& mode, bool wan2_2);
    ~Resample() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatCache& feat_cache, int& feat_idx,
                         int chunk_id);
};

class Down_ResidualBlock : public GGMLBlock {
public:
    int mult;
    bool down_flag;
    Down_ResidualBlock(int64_t in_dim, int64_t out_dim, int mult, bool temporal_downsample, bool down_flag,
                       bool use_2d);
    ~Down_ResidualBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatCache& feat_cache, int& feat_idx,
                         int chunk_id);
};

class Up_ResidualBlock : public GGMLBlock {
public:
    int mult;
    bool up_flag;
    Up_ResidualBlock(int64_t in_dim, int64_t out_dim, int mult, bool temporal_upsample, bool up_flag, bool use_2d);
    ~Up_ResidualBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatCache& feat_cache, int& feat_idx,
                         int chunk_id);
};

class Encoder3d : public GGMLBlock {
public:
    bool wan2_2;
    bool use_2d;
    int n_children = 0;  // numbered children of the Wan 2.1 layout
    // Widths: base `dim`, output channels (2 * z_dim), input channels.
    Encoder3d(int64_t dim, int64_t z_dim, int64_t in_channels, std::vector<int> dim_mult, int num_res_blocks,
              std::vector<bool> temporal_downsample, bool wan2_2, bool use_2d);
    ~Encoder3d() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatCache& feat_cache, int& feat_idx,
                         int chunk_id);
};

class Decoder3d : public GGMLBlock {
public:
    bool wan2_2;
    bool use_2d;
    int n_children = 0;
    // Widths: base `dec_dim`, input channels (z_dim), output channels.
    Decoder3d(int64_t dim, int64_t z_dim, int64_t out_channels, std::vector<int> dim_mult, int num_res_blocks,
              std::vector<bool> temporal_upsample, bool wan2_2, bool use_2d);
    ~Decoder3d() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatCache& feat_cache, int& feat_idx,
                         int chunk_id);
};

class WanVAE : public GGMLBlock {
public:
    bool decode_only;
    WanVAEConfig config;
    bool wan2_2;
    int64_t image_channels;
    int patch_size;
    int64_t z_dim;
    bool use_2d;
    int dec_conv_idx = 0;
    FeatCache dec_feat_cache;
    int enc_conv_idx = 0;
    FeatCache enc_feat_cache;

    WanVAE(bool decode_only, SDVersion version, bool use_2d);
    WanVAE(bool decode_only, const WanVAEConfig& config);
    ~WanVAE() = default;

    void clear_cache();
    // x: [W, H, T, image_channels / patch_size^2] in [-1, 1], b = 1; the
    // latent mean [W / f, H / f, 1 + (T - 1) / 4, z_dim].
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b);
    static ggml_tensor* patchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t b) {
        return WAN::patchify(ctx, x, p, b);
    }
    static ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t b) {
        return WAN::unpatchify(ctx, x, p, b);
    }
};

// Per-channel latent statistics (16 or 48 channels) as (mean, std) shaped
// to broadcast against the latent (channel axis 3 of a 5-D latent, else 2).
// False for any other channel count (the count found goes to *channels).
bool latents_mean_std(const sd::Tensor<float>& latent, sd::Tensor<float>& mean, sd::Tensor<float>& std_dev,
                      int64_t* channels = nullptr);

class WanVAERunner : public VAE {
public:
    float scale_factor = 1.0f;
    bool use_2d = false;
    std::shared_ptr<WanVAE> ae;

    WanVAERunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                 const std::string& prefix, SDVersion version,
                 std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    // Builds a network of the given widths (tests build small networks).
    WanVAERunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                 const std::string& prefix, SDVersion version, std::shared_ptr<RunnerWeightManager> weight_manager,
                 WanVAEConfig config);
    ~WanVAERunner() override = default;

    // True when the first tensor named "...decoder.conv1.weight" has a third
    // extent above 3 (a 2-D kernel's input channels, not a kernel depth).
    static bool detect_2d(const OrderedMap<std::string, TensorStorage>& tensor_storage_map);

    std::string get_desc() override { return "wan_vae"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override;
    int get_encoder_output_channels(int latent_channels) override;
    sd::Tensor<float> vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& rng) override;
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latent) override;
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latent) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    ggml_cgraph* build_graph(const sd::Tensor<float>& input, bool decode_graph);

    // The reason the input cannot go through the network (batch other than
    // 1, wrong channel count, too few pixels), or empty when it can.
    std::string check_input(const sd::Tensor<float>& input, bool decode_graph) const;
};

}  // namespace WAN
