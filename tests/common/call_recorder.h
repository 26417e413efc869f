#pragma once
// Test helper for comparing whole requests with reference loops: stands in
// front of a context's diffusion runner and keeps what its calls receive
// (the first call's latent, conditioning and reference latents, and the time
// of every call), so that a reference can run on exactly the engine's
// inputs. Every call goes on to the real runner.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"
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

    // Writes what the calls received into dir for a reference script:
    // meta.txt (text tokens; the time of every call; whether each call
    // carried text; the reference count and each reference's width and
    // height), x.bin, context.bin, ref<i>.bin and engine_latent.bin (the
    // final latent), little-endian float32.
    void dump(const std::string& dir, const sd::Tensor<float>& final_latent) const {
        std::filesystem::create_directories(dir);
        auto floats = [&](const std::string& name, const sd::Tensor<float>& t) {
            std::ofstream out(dir + "/" + name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(t.data()), (std::streamsize)(t.numel() * 4));
        };
        floats("x.bin", first_x);
        floats("context.bin", context);
        floats("engine_latent.bin", final_latent);
        std::ofstream meta(dir + "/meta.txt");
        meta.precision(9);
        meta << (context.dim() > 1 ? context.shape()[1] : 0) << "\n";
        for (float t : times) meta << t << " ";
        meta << "\n";
        for (bool b : with_context) meta << (b ? 1 : 0) << " ";
        meta << "\n" << refs.size() << "\n";
        for (size_t i = 0; i < refs.size(); i++) {
            floats("ref" + std::to_string(i) + ".bin", refs[i]);
            meta << refs[i].shape()[0] << " " << refs[i].shape()[1] << "\n";
        }
    }

    std::vector<float> times;         // the time handed to every call
    std::vector<bool> with_context;   // whether that call carried text
    sd::Tensor<float> first_x, context;
    std::vector<sd::Tensor<float>> refs;

private:
    std::shared_ptr<DiffusionModelRunner> inner_;
};

}  // namespace qd_test
