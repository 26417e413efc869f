#pragma once
// Test helper for comparing whole requests with reference loops: stands in
// front of a context's diffusion runner and keeps what its calls receive
// (the first call's latent, conditioning and reference latents, and the time
// of every call), so that a reference can run on exactly the engine's
// inputs. Every call goes on to the real runner.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "model/diffusion/model.h"

namespace qd_test {

class CallRecorder : public DiffusionModelRunner {
public:
    explicit CallRecorder(std::shared_ptr<DiffusionModelRunner> inner)
        : DiffusionModelRunner(inner->runtime_backend, inner->prefix, nullptr), inner_(std::move(inner)) {}
    std::string get_desc() override { return inner_->get_desc(); }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override {
        if (times.empty()) {
            first_x = *params.x;
            if (params.context) context = *params.context;
            if (params.ref_latents && params.ref_image_params.pass_to_dit) refs = *params.ref_latents;
        }
        times.push_back(params.timesteps->data()[0]);
        with_context.push_back(params.context != nullptr && !params.context->empty());
        return inner_->compute(n_threads, params);
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) override {
        inner_->get_param_tensors(tensors, p);
    }
    void clear() {
        times.clear();
        with_context.clear();
        refs.clear();
    }

    std::vector<float> times;         // the time handed to every call
    std::vector<bool> with_context;   // whether that call carried text
    sd::Tensor<float> first_x, context;
    std::vector<sd::Tensor<float>> refs;

private:
    std::shared_ptr<DiffusionModelRunner> inner_;
};

}  // namespace qd_test
