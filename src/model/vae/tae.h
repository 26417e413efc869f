#pragma once
// The tiny autoencoders: a small convolutional image autoencoder (TAESD) and
// its causal video counterpart (TAEHV). Both work on [0, 1] pixels and take
// the diffusion model's latents as they are (no scale, no shift, no
// sampling), so they serve as fast first stages and as preview decoders.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/vae/vae.h"

// ------------------------------------------------------------------ image

// relu(conv.4(relu(conv.2(relu(conv.0(x))))) + skip(x)); with use_pool a
// widened branch (1x1 to 4x channels, group norm, relu, 1x1 back) is added to
// the input first, and the residual uses that sum.
class TAEBlock : public UnaryBlock {
public:
    int in_channels;
    int out_channels;
    bool use_pool;
    TAEBlock(int in_channels, int out_channels, bool use_pool);
    ~TAEBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Latent [W, H, z, N] -> image [8W, 8H, 3, N]; positions without a child
// are the relu (1) and the nearest-neighbour upsamples.
class TinyDecoder : public UnaryBlock {
public:
    int z_channels;
    int channels     = 64;
    int out_channels = 3;
    int num_blocks   = 3;
    TinyDecoder(int z_channels, bool use_pool);
    ~TinyDecoder() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Image [W, H, 3, N] -> latent [ceil(W/8), ceil(H/8), z, N].
class TinyEncoder : public UnaryBlock {
public:
    int in_channels = 3;
    int channels    = 64;
    int z_channels;
    int num_blocks = 3;
    TinyEncoder(int z_channels, bool use_pool);
    ~TinyEncoder() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class TAESD : public GGMLBlock {
public:
    bool decode_only;
    bool packed_latents;  // latents cross the runner folded 2x2 into channels
    int z_channels;
    TAESD(bool decode_only, int z_channels, bool packed_latents);
    ~TAESD() = default;
};

// Latent channels and 2x2 packing of the tiny image autoencoder of a version.
struct TAESDLayout {
    int z_channels;
    bool packed_latents;
};
TAESDLayout taesd_layout(SDVersion version);

class TinyImageAutoEncoder : public VAE {
public:
    std::shared_ptr<TAESD> taesd;
    bool decode_only;

    TinyImageAutoEncoder(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                         bool decode_only, SDVersion version,
                         std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~TinyImageAutoEncoder() override = default;

    std::string get_desc() override { return "taesd"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override;
    // What encode returns: z_channels, four times that for packed latents.
    int get_encoder_output_channels(int latent_channels) override;
    sd::Tensor<float> vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& rng) override;
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latent) override { return latent; }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latent) override { return latent; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    ggml_cgraph* build_graph(const sd::Tensor<float>& input, bool decode_graph);
};

// ------------------------------------------------------------------ video

// Frame t of the result is frame t-1 of x; frame 0 is zeros.
ggml_tensor* tae_previous_frames(GGMLRunnerContext* ctx, ggml_tensor* x);

// conv stack over concat(x, past) on channels, plus skip(x), relu.
class MemBlock : public GGMLBlock {
public:
    bool has_skip;
    MemBlock(int in_channels, int out_channels);
    ~MemBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past);
};

// The wide decoder's memory block: 1x1 mixing with grouped 3x3 convolutions.
class WideMemBlock : public GGMLBlock {
public:
    bool has_skip;
    int groups;
    WideMemBlock(int n_in, int n_out);
    ~WideMemBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past);
};

// 1x1 convolution to stride x channels, then channel groups become frames.
class TGrow : public UnaryBlock {
public:
    int stride;
    TGrow(int channels, int stride);
    ~TGrow() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Groups of stride frames become channel groups, then a 1x1 convolution.
class TPool : public UnaryBlock {
public:
    int stride;
    TPool(int channels, int stride);
    ~TPool() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class TinyVideoDecoder : public UnaryBlock {
public:
    int z_channels;
    int out_channels = 3;
    int num_blocks   = 3;
    std::vector<int> channels;
    int patch_size;
    int time_upscale;
    bool wide_blocks;
    TinyVideoDecoder(int z_channels, int patch_size, std::vector<bool> time_upscale_flags, bool wide_blocks);
    ~TinyVideoDecoder() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class TinyVideoEncoder : public UnaryBlock {
public:
    int in_channels = 3;
    int channels    = 64;
    int z_channels;
    int num_blocks = 3;
    int num_stages = 3;
    int patch_size;
    int time_downscale;
    TinyVideoEncoder(int z_channels, int patch_size, std::vector<bool> time_downscale_flags);
    ~TinyVideoEncoder() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class TAEHV : public GGMLBlock {
public:
    bool decode_only;
    SDVersion version;
    bool wide_decoder;
    int latent_channels = 16;
    int patch_size      = 1;
    std::vector<bool> encoder_frame_pattern = {true, true, false};
    std::vector<bool> decoder_frame_pattern = {false, true, true};
    TAEHV(bool decode_only, SDVersion version, bool wide_decoder);
    ~TAEHV() = default;
};

// True for the versions served by the video autoencoder.
bool tae_uses_video_network(SDVersion version);
// True for the versions whose latents arrive as [W, H, T, C].
bool taehv_frames_on_axis2(SDVersion version);

class TinyVideoAutoEncoder : public VAE {
public:
    std::shared_ptr<TAEHV> taehv;
    bool decode_only;
    bool wide_blocks = false;

    // prefix names the decoder inside the file ("decoder"): a tensor
    // prefix + ".3.conv.6.weight" selects the wide decoder.
    TinyVideoAutoEncoder(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                         const std::string& prefix, bool decode_only, SDVersion version,
                         std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~TinyVideoAutoEncoder() override = default;

    std::string get_desc() override { return "taehv"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override;
    int get_encoder_output_channels(int latent_channels) override;
    sd::Tensor<float> vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& rng) override;
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latent) override { return latent; }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latent) override { return latent; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    ggml_cgraph* build_graph(const sd::Tensor<float>& input, bool decode_graph);
};

// The factory of context setup: the video network for the video-latent
// versions, the image network otherwise.
std::shared_ptr<VAE> make_tiny_autoencoder(ggml_backend_t backend,
                                           const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                           bool decode_only, SDVersion version,
                                           std::shared_ptr<RunnerWeightManager> weight_manager);
