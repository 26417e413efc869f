#pragma once
// Test helper for comparing whole requests (generate_image) with reference
// runs in latent space.
#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"
#include "ruvidu-zodizodud.h"
#include "model/vae/audio_vae.h"
#include "model/vae/vae.h"

namespace qd_test {

// Stands in front of the context's first stage and keeps the latent that
// sampling hands to the decoder, so a whole request can be compared with the
// reference run before decoding; every call goes on to the real autoencoder.
class LatentRecorder : public VAE {
public:
    explicit LatentRecorder(std::shared_ptr<VAE> inner)
        : VAE(inner->version, inner->runtime_backend, inner->prefix, nullptr), inner_(std::move(inner)) {}
    std::string get_desc() override { return inner_->get_desc(); }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override {
        return inner_->_compute(n_threads, input, decode_graph);
    }
    int get_encoder_output_channels(int latent_channels) override {
        return inner_->get_encoder_output_channels(latent_channels);
    }
    sd::Tensor<float> encode(int n_threads, const sd::Tensor<float>& image, const sd_tiling_params_t& tiling,
                             bool circular_x, bool circular_y) override {
        return inner_->encode(n_threads, image, tiling, circular_x, circular_y);
    }
    sd::Tensor<float> decode(int n_threads, const sd::Tensor<float>& latent, const sd_tiling_params_t& tiling,
                             bool decode_video, bool circular_x, bool circular_y, bool silent) override {
        return inner_->decode(n_threads, latent, tiling, decode_video, circular_x, circular_y, silent);
    }
    sd::Tensor<float> vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& rng) override {
        return inner_->vae_output_to_latents(vae_output, rng);
    }
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latent) override {
        latents.push_back(latent);
        return inner_->diffusion_to_vae_latents(latent);
    }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latent) override {
        return inner_->vae_to_diffusion_latents(latent);
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override {
        inner_->get_param_tensors(tensors);
    }
    void set_conv2d_scale(float scale) override { inner_->set_conv2d_scale(scale); }
    void set_temporal_tiling_enabled(bool enabled) override { inner_->set_temporal_tiling_enabled(enabled); }
    void set_tiling_params(const sd_tiling_params_t& tiling) override { inner_->set_tiling_params(tiling); }

    std::vector<sd::Tensor<float>> latents;

private:
    std::shared_ptr<VAE> inner_;
};

// The same for the audio autoencoder of the audio-video families: keeps
// every latent handed to the decoder, then decodes it for real.
class AudioLatentRecorder : public AudioVAERunner {
public:
    std::shared_ptr<AudioVAERunner> inner;
    std::vector<sd::Tensor<float>> latents;
    explicit AudioLatentRecorder(std::shared_ptr<AudioVAERunner> in)
        : AudioVAERunner(in->runtime_backend, nullptr), inner(std::move(in)) {}
    std::string get_desc() override { return inner->get_desc(); }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& t) override { inner->get_param_tensors(t); }
    uint64_t get_params_mem_size() override { return inner->get_params_mem_size(); }
    int input_sample_rate() const override { return inner->input_sample_rate(); }
    int output_sample_rate() const override { return inner->output_sample_rate(); }
    sd::Tensor<float> encode(int n_threads, const sd::Tensor<float>& wave) override {
        return inner->encode(n_threads, wave);
    }
    sd::Tensor<float> decode(int n_threads, const sd::Tensor<float>& latent) override {
        latents.push_back(latent);
        return inner->decode(n_threads, latent);
    }
};

// Largest |a - b| over two latents of the same size (planar, as the
// reference stores them).
inline double latent_max_diff(const sd::Tensor<float>& got, const std::vector<float>& want) {
    if (got.numel() != static_cast<int64_t>(want.size())) return 1e9;
    double m = 0;
    for (size_t i = 0; i < want.size(); i++) {
        const double d = std::fabs((double)got.data()[i] - want[i]);
        if (!std::isfinite(d)) return std::numeric_limits<double>::infinity();  // never lost in the maximum
        m = std::max(m, d);
    }
    return m;
}

inline double latent_max_diff(const sd::Tensor<float>& got, const sd::Tensor<float>& want) {
    return latent_max_diff(got, std::vector<float>(want.data(), want.data() + want.numel()));
}

// Runs one request that must give exactly one image; hands back the image
// and the latent the recorder kept for it.
inline bool generate_one_recorded(sd_ctx_t* ctx, const sd_img_gen_params_t& p, const LatentRecorder& recorder,
                                  sd_image_t* out, sd::Tensor<float>* latent) {
    const size_t before = recorder.latents.size();
    sd_image_t* images = nullptr;
    int count = 0;
    if (!generate_image(ctx, &p, &images, &count) || count != 1 || images == nullptr) {
        return false;
    }
    *out = images[0];
    free(images);
    if (recorder.latents.size() != before + 1) return false;
    *latent = recorder.latents.back();
    return true;
}

}  // namespace qd_test
