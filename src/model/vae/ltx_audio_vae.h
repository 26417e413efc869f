#pragma once
// The LTX audio autoencoder (decode only): the audio latent [16 bins,
// T frames, 8 channels, N] is un-normalised, decoded to a stereo log-mel
// spectrogram of 4T - 3 frames, turned into a 16 kHz waveform by the
// vocoder and, when the weights carry a bandwidth-extension generator,
// lifted to 48 kHz: the generator's residual from the waveform's own
// log-mel spectrogram plus the waveform resampled by 3.
#include <memory>
#include <string>
#include <vector>

#include "model/vae/audio_vae.h"
#include "model/vae/audio_vae_layers.h"

namespace LTXV {

struct LTXAudioVAEConfig {
    int sample_rate            = 16000;
    int hop_length             = 160;
    int mel_bins               = 64;
    int latent_channels        = 8;
    int latent_frequency_bins  = 16;
    int audio_channels         = 2;
    int base_channels          = 128;
    std::vector<int> ch_mult   = {1, 2, 4};
    int num_res_blocks         = 2;
    int upsample_initial_channel = 1536;
    std::vector<int> upsample_rates        = {5, 2, 2, 2, 2, 2};
    std::vector<int> upsample_kernel_sizes = {11, 4, 4, 4, 4, 4};
    std::vector<int> resblock_kernel_sizes = {3, 7, 11};
    std::vector<std::vector<int>> resblock_dilation_sizes = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
    bool has_bwe               = false;
    int bwe_input_sample_rate  = 16000;
    int bwe_output_sample_rate = 48000;
    int bwe_hop_length         = 80;
    int bwe_n_fft              = 512;
    int bwe_mel_bins           = 64;
    int bwe_upsample_initial_channel = 512;
    std::vector<int> bwe_upsample_rates        = {6, 5, 2, 2, 2};
    std::vector<int> bwe_upsample_kernel_sizes = {12, 11, 4, 4, 4};
    std::vector<int> bwe_resblock_kernel_sizes = {3, 7, 11};
    std::vector<std::vector<int>> bwe_resblock_dilation_sizes = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};

    // Reads what the weights tell; what cannot be read keeps its default,
    // and detection stops at the first inconsistency (see check_weights).
    static LTXAudioVAEConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                                 const std::string& prefix);
    // Empty when the weights give a decoder and vocoder that can be built and
    // run; otherwise why not (detection stopped early, a mono or unequal
    // layout, a level name that is not a number).
    static std::string check_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                     const std::string& prefix);

    AMPGeneratorSettings vocoder_settings(bool bwe, bool clamp_output) const;
    int output_sample_rate() const;
};

// A 2-D convolution causal along time (height: kernel height - 1 zero rows
// in front, none behind) and centred along frequency (width).
class HeightCausalConv2D : public UnaryBlock {
public:
    std::pair<int, int> kernel;  // (height, width)
    HeightCausalConv2D(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel,
                       std::pair<int, int> stride = {1, 1}, bool bias = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // The causal padding as end padding plus a rotation, for backends that
    // cannot pad in front.
    static ggml_tensor* pad_by_roll(ggml_context* ctx, ggml_tensor* x, int left, int right, int top);
};

class AudioResnetBlock2D : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    AudioResnetBlock2D(int64_t in_channels, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class AudioUpsample2D : public GGMLBlock {
public:
    explicit AudioUpsample2D(int64_t channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class AudioDecoder : public GGMLBlock {
public:
    LTXAudioVAEConfig config;
    explicit AudioDecoder(const LTXAudioVAEConfig& config);
    // z [F, T, C, N] -> log-mel [mel_bins, frames, audio channels, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* mean, ggml_tensor* std, int64_t frames,
                         int64_t mel_bins);
};

// The stereo vocoder: [M, frames, 2, N] log-mel -> waveform.
class Vocoder : public AMPGenerator {
public:
    LTXAudioVAEConfig config;
    Vocoder(const LTXAudioVAEConfig& config, bool bwe, bool clamp_output);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* mel);
};

// Log-mel spectrogram [mel bins, frames, channels, N] of a waveform
// [samples, channels, N] through the causal windowed-DFT basis
// [n_fft, 1, 2 n_freqs] and the mel basis [n_freqs, mel bins].
ggml_tensor* log_mel_spectrogram(GGMLRunnerContext* ctx, ggml_tensor* waveform, ggml_tensor* forward_basis,
                                 ggml_tensor* mel_basis, int hop_length);

// The Hann-windowed sinc of the bandwidth-extension skip path (14 r + 1
// taps for the rate ratio r, scaled by 1 / r).
std::vector<float> bwe_skip_filter_taps(int ratio);

class LTXAudioVAE : public GGMLBlock {
public:
    LTXAudioVAEConfig config;
    explicit LTXAudioVAE(const LTXAudioVAEConfig& config);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* skip_filter);
};

class LTXAudioVAERunner : public AudioVAERunner {
public:
    LTXAudioVAEConfig config;
    LTXAudioVAE vae;
    std::string prefix;
    sd::Tensor<float> bwe_skip_filter;

    // Builds the runner, or logs why the weights cannot make one and returns
    // null.
    static std::shared_ptr<LTXAudioVAERunner> create(ggml_backend_t backend,
                                                     const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                                     const std::string& prefix,
                                                     std::shared_ptr<RunnerWeightManager> weight_manager);
    LTXAudioVAERunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                      const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager);

    std::string get_desc() override { return "ltx_audio_vae"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    uint64_t get_params_mem_size() override;
    sd::Tensor<float> decode(int n_threads, const sd::Tensor<float>& latent) override;
    int output_sample_rate() const override { return config.output_sample_rate(); }
};

}  // namespace LTXV
