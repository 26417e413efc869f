#pragma once
// The convolutional KL autoencoder of the image families, and the
// pass-through autoencoder of the pixel-space models.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/common/upsample_block.h"
#include "model/vae/vae.h"

class ResnetBlock : public UnaryBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    ResnetBlock(int64_t in_channels, int64_t out_channels);
    ~ResnetBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// The residual block of the video decoder: the spatial block on every frame,
// then a residual block along the frames at each pixel ("time_stack"), the
// two blended by a learned factor: out = xs + (xt - xs) sigmoid(mix_factor).
// x is [W, H, C, T], the frames of one clip on the batch axis.
class VideoResnetBlock : public ResnetBlock {
public:
    VideoResnetBlock(int64_t in_channels, int64_t out_channels, int video_kernel_size);
    ~VideoResnetBlock() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// The video decoder's output convolution: the 2-D convolution on every
// frame, then "time_mix_conv" along the frames. x is [W, H, C, T].
class AE3DConv : public Conv2d {
public:
    AE3DConv(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, std::pair<int, int> stride,
             std::pair<int, int> padding, int video_kernel_size);
    ~AE3DConv() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Single-head spatial self-attention of the middle stage.
class AttnBlock : public UnaryBlock {
public:
    int64_t in_channels;
    bool linear_projections;
    AttnBlock(int64_t in_channels, bool linear_projections);
    ~AttnBlock() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

private:
    void make_projections(bool linear);
};

class Encoder : public GGMLBlock {
public:
    int ch;
    std::vector<int> channel_multipliers;
    int num_res_blocks;
    int in_channels;
    int latent_channels;
    bool double_latent;
    Encoder(int ch, std::vector<int> channel_multipliers, int num_res_blocks, int in_channels, int latent_channels,
            bool double_latent, bool linear_projections);
    virtual ~Encoder() = default;
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class Decoder : public GGMLBlock {
public:
    int ch;
    int out_channels;
    std::vector<int> channel_multipliers;
    int num_res_blocks;
    int latent_channels;
    bool video_decoder;
    int temporal_kernel_size;
    Decoder(int ch, int out_channels, std::vector<int> channel_multipliers, int num_res_blocks, int latent_channels,
            bool linear_projections, bool video_decoder, int temporal_kernel_size);
    virtual ~Decoder() = default;
    virtual std::shared_ptr<GGMLBlock> get_conv_out(int64_t in_channels, int64_t out_channels,
                                                    std::pair<int, int> kernel_size, std::pair<int, int> stride,
                                                    std::pair<int, int> padding);
    virtual std::shared_ptr<GGMLBlock> get_resnet_block(int64_t in_channels, int64_t out_channels);
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z);
};

class AutoEncoderKLModel : public GGMLBlock {
public:
    SDVersion version;
    bool decode_only;
    bool use_video_decoder;
    int embed_dim = 4;
    int z_channels = 4;
    int in_channels = 3;
    int out_ch = 3;
    int ch = 128;
    std::vector<int> ch_mult = {1, 2, 4, 4};
    int num_res_blocks = 2;
    bool double_z = true;
    bool use_quant = true;

    // The 128-channel group's file carries the batch-norm running statistics
    // of its folded latent ("bn.running_mean", "bn.running_var"); they are
    // declared only when the file has both at 128 entries.
    bool has_latent_statistics = false;

    AutoEncoderKLModel(SDVersion version, bool decode_only, bool use_linear_projection, bool use_video_decoder,
                       const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& prefix);
    ~AutoEncoderKLModel() = default;

    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
};

// True for the versions whose autoencoder has 32 channels folded 2x2 into
// 128 diffusion-latent channels.
bool vae_is_128_channel_group(SDVersion version);

class AutoEncoderKL : public VAE {
public:
    float scale_factor = 1.0f;
    float shift_factor = 0.0f;
    bool decode_only;
    std::shared_ptr<AutoEncoderKLModel> ae;

    AutoEncoderKL(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                  const std::string& prefix, bool decode_only, bool use_video_decoder, SDVersion version,
                  std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~AutoEncoderKL() override = default;

    std::string get_desc() override { return "vae"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override;
    int get_encoder_output_channels(int latent_channels) override;
    sd::Tensor<float> vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& rng) override;
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latent) override;
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latent) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_conv2d_scale(float scale) override;

    ggml_cgraph* build_graph(const sd::Tensor<float>& input, bool decode_graph);

    // Per-channel mean and standard deviation of the 128-channel latent,
    // 128 values each, read from the loaded batch-norm statistics on first
    // use; false (with an error line) when the file has none or they are
    // not usable.
    bool latent_statistics(std::vector<float>& mean, std::vector<float>& std_dev);

private:
    std::vector<float> stat_mean, stat_std;
};

class FakeVAE : public VAE {
public:
    FakeVAE(SDVersion version, ggml_backend_t backend, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    std::string get_desc() override { return "fake_vae"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override;
    int get_encoder_output_channels(int latent_channels) override { return latent_channels; }
    sd::Tensor<float> vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& rng) override;
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latent) override { return latent; }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latent) override { return latent; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& /*tensors*/) override {}
};
