#pragma once
// The MiniMax H3 audio autoencoder: 32 kHz stereo waveforms to a latent of 32
// channels at 40 frames per second and back. Each audio channel goes through
// the same mono network: a strided snake-activated convolutional encoder
// (down by 800), a causal attention block projecting to the latent width,
// and a BigVGAN decoder (up by 800). Waveform [samples, 2, 1, 1], latent
// [frames, 2, 32, 1].
#include <memory>
#include <string>

#include "model/vae/audio_vae.h"
#include "model/vae/audio_vae_layers.h"
#include "model/vae/minimax_h3_audio_sizes_testing.h"

namespace MiniMaxH3 {

constexpr int64_t kAudioLatentChannels = 32;
constexpr int64_t kAudioHop            = 800;
constexpr int kAudioSampleRate         = 32000;

// x + sin(alpha x)^2 / (alpha + 1e-9), alpha [1, C, 1] per channel.
class AudioSnake1D : public UnaryBlock {
public:
    int64_t channels;
    explicit AudioSnake1D(int64_t channels) : channels(channels) {}
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class AudioEncoderResidualUnit : public GGMLBlock {
public:
    AudioEncoderResidualUnit(int64_t channels, int dilation);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class AudioEncoderBlock : public GGMLBlock {
public:
    AudioEncoderBlock(int64_t width, int stride);
};

class AudioEncoder : public GGMLBlock {
public:
    static constexpr int strides[5] = {2, 4, 4, 5, 5};
    AudioEncoder(int64_t encoder_dim, int64_t latent_dim);
    // [samples, 1, batch] -> [samples / 800, latent_dim, batch]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class AudioCausalAttention : public GGMLBlock {
public:
    int64_t dim;
    int64_t heads;
    AudioCausalAttention(int64_t dim, int64_t heads);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // [dim, frames, batch] -> [32, frames, batch]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class AudioAttentionProjection : public GGMLBlock {
public:
    AudioAttentionProjection(int64_t dim, int64_t heads);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// The BigVGAN generator: AMP blocks with one list of six activations,
// "ups.i.0" stages and "activation_post", one output channel, clamped.
class BigVGAN : public LTXV::AMPGenerator {
public:
    static constexpr int rates[7]   = {5, 5, 2, 2, 2, 2, 2};
    static constexpr int kernels[7] = {9, 9, 4, 4, 4, 4, 4};
    BigVGAN(int64_t in_channels, int64_t initial_channels);
    static LTXV::AMPGeneratorSettings settings_for(int64_t in_channels, int64_t initial_channels);
};

class AudioVAE : public GGMLBlock {
public:
    minimax_h3_audio_sizes_testing::Sizes sizes;
    explicit AudioVAE(const minimax_h3_audio_sizes_testing::Sizes& sizes);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // [samples, 2, 1, 1] -> [samples / 800, 2, 32, 1]
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* waveform);
    // [frames, 2, 32, B] -> [frames x 800, 2 B, 1, 1]
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* latent);
};

class AudioVAERunner : public ::AudioVAERunner {
public:
    AudioVAE vae;
    std::string prefix;

    AudioVAERunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                   const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager);

    std::string get_desc() override { return "minimax_h3_audio_vae"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    uint64_t get_params_mem_size() override;
    // Stereo, a whole number of 800-sample frames; empty otherwise.
    sd::Tensor<float> encode(int n_threads, const sd::Tensor<float>& waveform) override;
    // [frames, 2, 32, 1]; empty otherwise.
    sd::Tensor<float> decode(int n_threads, const sd::Tensor<float>& latent) override;
    int output_sample_rate() const override { return kAudioSampleRate; }
};

}  // namespace MiniMaxH3
