#pragma once
// The runner interface of every audio autoencoder: a waveform in, a latent
// out, and back. An empty result always means failure or "not supported"
// (a decode-only autoencoder answers encode with an empty tensor).
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/ggml_extend.h"
#include "core/tensor.h"

class AudioVAERunner : public GGMLRunner {
public:
    AudioVAERunner(ggml_backend_t backend, std::shared_ptr<RunnerWeightManager> weight_manager)
        : GGMLRunner(backend, std::move(weight_manager)) {}
    ~AudioVAERunner() override = default;

    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
    virtual uint64_t get_params_mem_size()                                     = 0;
    // waveform [samples, channels, 1, 1] -> latent; empty when unsupported.
    virtual sd::Tensor<float> encode(int n_threads, const sd::Tensor<float>& waveform) {
        (void)n_threads;
        (void)waveform;
        return {};
    }
    // latent -> waveform [samples, channels, 1, 1]; empty on failure.
    virtual sd::Tensor<float> decode(int n_threads, const sd::Tensor<float>& latent) = 0;
    virtual int input_sample_rate() const { return output_sample_rate(); }
    virtual int output_sample_rate() const = 0;
};
