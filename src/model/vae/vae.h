#pragma once
// Base of every first-stage autoencoder runner: pixel-range mapping, spatial
// tiling, the scale factor per model version, and per-call resource release.
#include <map>
#include <memory>
#include <string>

#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor.h"
#include "loading/model_version.h"
#include "ruvidu-zodizodud.h"
#include "core/tensor/rng.h"

class VAE : public GGMLRunner {
public:
    SDVersion version;
    std::string prefix;
    bool map_pixel_range = true;

    VAE(SDVersion version, ggml_backend_t backend, std::string prefix,
        std::shared_ptr<RunnerWeightManager> weight_manager);
    ~VAE() override = default;

    virtual sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) = 0;
    virtual int get_encoder_output_channels(int latent_channels) = 0;
    virtual sd::Tensor<float> encode(int n_threads, const sd::Tensor<float>& image, const sd_tiling_params_t& tiling,
                                     bool circular_x = false, bool circular_y = false);
    virtual sd::Tensor<float> decode(int n_threads, const sd::Tensor<float>& latent, const sd_tiling_params_t& tiling,
                                     bool decode_video = false, bool circular_x = false, bool circular_y = false,
                                     bool silent = false);
    virtual sd::Tensor<float> vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& rng) = 0;
    virtual sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latent) = 0;
    virtual sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latent) = 0;
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
    virtual void set_conv2d_scale(float /*scale*/) {}
    virtual void set_temporal_tiling_enabled(bool /*enabled*/) {}
    virtual void set_tiling_params(const sd_tiling_params_t& tiling) { set_temporal_tiling_enabled(tiling.temporal); }

    int get_scale_factor() const;
    sd::Tensor<float> tiled_compute(const sd::Tensor<float>& input, int n_threads, int output_width,
                                    int output_height, int scale, int tile_width, int tile_height, float overlap,
                                    bool circular_x, bool circular_y, bool decode_graph, const char* failure_message,
                                    bool silent);
};

// The spatial factor between pixels and latent cells of a model version.
int vae_scale_factor(SDVersion version);

// Tile size along one axis: latent extent, overlap (clamped), relative size,
// fixed size, multiplier and default.
int vae_tile_size(int latent_extent, float overlap, float rel_size, int tile_size, float multiplier, int fallback);
