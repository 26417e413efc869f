#pragma once
// Prediction-kind strategies: sigma range, sigma <-> timestep mapping, the
// three scalings of a sampling step, start-latent noising and the sigma list
// of a request.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/tensor/tensor.h"
#include "loading/model_version.h"
#include "ruvidu-zodizodud.h"

// sqrt(0.00085) and sqrt(0.012) - sqrt(0.00085) of the scaled-linear schedule.
constexpr float kScaledLinearStart = 0.029154759f;
constexpr float kScaledLinearRange = 0.08038975f;
constexpr int TIMESTEPS = 1000;

class Denoiser {
public:
    virtual float sigma_min() = 0;
    virtual float sigma_max() = 0;
    virtual float sigma_to_t(float sigma) = 0;
    virtual float t_to_sigma(float t) = 0;
    virtual std::vector<float> get_scalings(float sigma) = 0;
    virtual sd::Tensor<float> noise_scaling(float sigma, const sd::Tensor<float>& noise,
                                            const sd::Tensor<float>& latent) = 0;
    virtual sd::Tensor<float> inverse_noise_scaling(float sigma, const sd::Tensor<float>& latent) = 0;
    virtual float noise_level_to_sigma(float noise_level) = 0;
    virtual std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, SDVersion version,
                                          const char* extra_sample_args);
    virtual ~Denoiser() = default;
};

class CompVisDenoiser : public Denoiser {
public:
    std::array<float, TIMESTEPS> sigmas{};
    std::array<float, TIMESTEPS> log_sigmas{};
    float sigma_data = 1.0f;

    // Fills both tables from 1000 cumulative alphas, or from the built-in
    // scaled-linear schedule when alphas_cumprod does not hold 1000 values.
    void set_alphas_cumprod(const std::vector<float>& alphas_cumprod);

    float sigma_min() override { return sigmas[0]; }
    float sigma_max() override { return sigmas[TIMESTEPS - 1]; }
    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
    std::vector<float> get_scalings(float sigma) override;
    sd::Tensor<float> noise_scaling(float sigma, const sd::Tensor<float>& noise,
                                    const sd::Tensor<float>& latent) override;
    sd::Tensor<float> inverse_noise_scaling(float sigma, const sd::Tensor<float>& latent) override;
    float noise_level_to_sigma(float noise_level) override;
};

class CompVisVDenoiser : public CompVisDenoiser {
public:
    std::vector<float> get_scalings(float sigma) override;
};

class EDMVDenoiser : public CompVisVDenoiser {
public:
    float min_sigma = 0.002f;
    float max_sigma = 120.0f;
    EDMVDenoiser(float min_sigma = 0.002f, float max_sigma = 120.0f) : min_sigma(min_sigma), max_sigma(max_sigma) {}
    float sigma_min() override { return min_sigma; }
    float sigma_max() override { return max_sigma; }
    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
};

class DiscreteFlowDenoiser : public Denoiser {
public:
    float shift = 3.0f;
    explicit DiscreteFlowDenoiser(float shift = 3.0f) : shift(shift) {}
    float sigma_min() override { return t_to_sigma(0.0f); }
    float sigma_max() override { return t_to_sigma(static_cast<float>(TIMESTEPS - 1)); }
    float sigma_to_t(float sigma) override { return sigma * 1000.0f; }
    float t_to_sigma(float t) override;
    std::vector<float> get_scalings(float sigma) override;
    sd::Tensor<float> noise_scaling(float sigma, const sd::Tensor<float>& noise,
                                    const sd::Tensor<float>& latent) override;
    sd::Tensor<float> inverse_noise_scaling(float sigma, const sd::Tensor<float>& latent) override;
    float noise_level_to_sigma(float noise_level) override { return noise_level; }
};

class FluxFlowDenoiser : public DiscreteFlowDenoiser {
public:
    explicit FluxFlowDenoiser(float shift = 3.0f) : DiscreteFlowDenoiser(shift) {}
    float sigma_to_t(float sigma) override { return sigma; }
    float t_to_sigma(float t) override;
};

class SefiFlowDenoiser : public FluxFlowDenoiser {
public:
    float sefi_delta_t = 0.1f;
    float sefi_alpha = 1.0f;
    std::vector<float> lead_sigmas;
    std::vector<float> lag_sigmas;
    std::vector<float> lead_timesteps;
    std::vector<float> lag_timesteps;
    // The lagging stream is the main schedule the sampler walks.
    std::vector<float>& main_sigmas = lag_sigmas;
    std::vector<float>& main_timesteps = lag_timesteps;
    SefiFlowDenoiser() : FluxFlowDenoiser(3.0f) {}
    SefiFlowDenoiser(const SefiFlowDenoiser&) = delete;
    SefiFlowDenoiser& operator=(const SefiFlowDenoiser&) = delete;
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, SDVersion version,
                                  const char* extra_sample_args) override;
};

class MiniT2IFlowDenoiser : public Denoiser {
public:
    float sigma_min() override { return 0.0f; }
    float sigma_max() override { return 1.0f; }
    float sigma_to_t(float sigma) override { return 1.0f - sigma; }
    float t_to_sigma(float t) override { return 1.0f - t; }
    std::vector<float> get_scalings(float) override { return {0.0f, 1.0f, 1.0f}; }
    sd::Tensor<float> noise_scaling(float sigma, const sd::Tensor<float>& noise,
                                    const sd::Tensor<float>& latent) override;
    sd::Tensor<float> inverse_noise_scaling(float sigma, const sd::Tensor<float>& latent) override;
    float noise_level_to_sigma(float) override { return 1.0f; }
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, SDVersion version,
                                  const char* extra_sample_args) override;
};

// Denoiser of a prediction kind with its creation values ("sd3_flow" on the
// LTX audio-video family gives the exponential shift). The count value and
// unknown kinds give the eps denoiser.
std::shared_ptr<Denoiser> make_denoiser(prediction_kind_t kind, SDVersion version);

// Fills the sigma tables of a CompVis-family denoiser from the model's
// cumulative alphas (kept only when there are exactly 1000 of them, each
// finite, above 0 and at most 1) or from the built-in schedule. Returns
// false, leaving it untouched, for any other denoiser.
bool refresh_compvis_denoiser_sigmas(Denoiser* denoiser, const std::vector<float>& alphas_cumprod);

// Cumulative alphas of the built-in scaled-linear beta schedule, in single
// precision.
std::vector<float> scaled_linear_alphas_cumprod();
