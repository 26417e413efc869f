#pragma once
// The runner interface of every audio autoencoder: a waveform in, a latent
// out, and back. An empty result always means failure or "not supported"
// (a decode-only autoencoder answers encode with an empty tensor).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor.h"
#include "core/platform/util.h"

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

protected:
    // One graph of the output build makes (it makes its own inputs), sized
    // for the long chains of a whole clip; the result restored to rank 4,
    // empty when the compute failed.
    sd::Tensor<float> run_graph(int n_threads, const std::function<ggml_tensor*(GGMLRunnerContext*)>& build) {
        auto result = compute<float>(
            [&]() {
                ggml_cgraph* gf =
                    new_graph_custom(655360 + (weight_adapter ? weight_adapter->get_extra_graph_size() : 0));
                GGMLRunnerContext ctx = get_context();
                ggml_build_forward_expand(gf, build(&ctx));
                return gf;
            },
            n_threads, false, false);
        return restore_trailing_singleton_dims<float>(std::move(result), 4);
    }
    // f() (empty when the input was refused), then the timing line
    // timing_format (one %.2f for the seconds) whatever the outcome.
    static sd::Tensor<float> timed(const char* timing_format, const std::function<sd::Tensor<float>()>& f) {
        const int64_t t0      = ggml_time_ms();
        sd::Tensor<float> out = f();
        LOG_INFO(timing_format, (ggml_time_ms() - t0) / 1000.0);
        return out;
    }
};
