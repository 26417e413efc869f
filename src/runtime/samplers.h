#pragma once
// Sampling loops: each walks a sigma list from high to low noise, asking the
// per-step callback for the guided prediction of the clean latent once or
// twice per step. An empty prediction stops the loop with an empty tensor.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"
#include "ruvidu-zodizodud.h"
#include "runtime/guidance.h"
#include "core/tensor/rng.h"

class SefiFlowDenoiser;

using denoise_cb_t = std::function<sd::guidance::GuiderOutput(const sd::Tensor<float>& x, float sigma, int step)>;
using sample_extra_args_t = std::vector<std::pair<std::string, std::string>>;

struct AncestralStep {
    float alpha_scale;
    float sigma_up;
    float sigma_down;
};

AncestralStep split_ancestral_step(float sigma, float next, float eta);
AncestralStep get_ancestral_step_flow(float sigma, float next, float eta);

sd::Tensor<float> sample_euler(denoise_cb_t denoise, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_euler_cfg_pp(denoise_cb_t denoise, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_euler_ancestral(denoise_cb_t denoise, sd::Tensor<float> x, const std::vector<float>& sigmas,
                                         std::shared_ptr<RNG> rng, bool is_flow, float eta);
sd::Tensor<float> sample_euler_ancestral_cfg_pp(denoise_cb_t denoise, sd::Tensor<float> x,
                                                const std::vector<float>& sigmas, std::shared_ptr<RNG> rng, float eta);
sd::Tensor<float> sample_gradient_estimation(denoise_cb_t denoise, sd::Tensor<float> x,
                                             const std::vector<float>& sigmas, std::shared_ptr<RNG> rng, bool is_flow,
                                             float eta, const sample_extra_args_t& extra_args);
sd::Tensor<float> sample_heun(denoise_cb_t denoise, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_dpm2(denoise_cb_t denoise, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_dpmpp_2s_ancestral(denoise_cb_t denoise, sd::Tensor<float> x,
                                            const std::vector<float>& sigmas, std::shared_ptr<RNG> rng, float eta);
sd::Tensor<float> sample_dpmpp_2s_ancestral_flow(denoise_cb_t denoise, sd::Tensor<float> x,
                                                 const std::vector<float>& sigmas, std::shared_ptr<RNG> rng,
                                                 float eta);
sd::Tensor<float> sample_dpmpp_2m(denoise_cb_t denoise, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_dpmpp_2m_v2(denoise_cb_t denoise, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_dpmpp_2m_sde(denoise_cb_t denoise, sd::Tensor<float> x, const std::vector<float>& sigmas,
                                      std::shared_ptr<RNG> rng, float eta);
sd::Tensor<float> sample_dpmpp_2m_sde_bt(denoise_cb_t denoise, sd::Tensor<float> x, const std::vector<float>& sigmas,
                                         std::shared_ptr<RNG> rng, float eta);
sd::Tensor<float> sample_ipndm(denoise_cb_t denoise, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_ipndm_v(denoise_cb_t denoise, sd::Tensor<float> x, const std::vector<float>& sigmas);
sd::Tensor<float> sample_lcm(denoise_cb_t denoise, sd::Tensor<float> x, const std::vector<float>& sigmas,
                             std::shared_ptr<RNG> rng, bool is_flow, const sample_extra_args_t& extra_args);
sd::Tensor<float> sample_tcd(denoise_cb_t denoise, sd::Tensor<float> x, const std::vector<float>& sigmas,
                             std::shared_ptr<RNG> rng, float eta);
sd::Tensor<float> sample_res_multistep(denoise_cb_t denoise, sd::Tensor<float> x, const std::vector<float>& sigmas,
                                       std::shared_ptr<RNG> rng, bool is_flow, float eta);
sd::Tensor<float> sample_res_2s(denoise_cb_t denoise, sd::Tensor<float> x, const std::vector<float>& sigmas,
                                std::shared_ptr<RNG> rng, bool is_flow, float eta);
sd::Tensor<float> sample_er_sde(denoise_cb_t denoise, sd::Tensor<float> x, std::vector<float> sigmas,
                                std::shared_ptr<RNG> rng, bool is_flow, float eta);
sd::Tensor<float> sample_lms(denoise_cb_t denoise, sd::Tensor<float> x, const std::vector<float>& sigmas,
                             const sample_extra_args_t& extra_args);
sd::Tensor<float> sample_sefi_euler(SefiFlowDenoiser* denoiser, denoise_cb_t denoise, sd::Tensor<float> x);

// Runs the sampler of a method (the table of the sampling methods, the two
// driver loops included). A method value outside 0..20 is refused: the error
// goes to *error (when given) and the log, and the result is empty.
sd::Tensor<float> sample_with_method(sample_method_t method, denoise_cb_t denoise, sd::Tensor<float> x,
                                     const std::vector<float>& sigmas, std::shared_ptr<RNG> rng, bool is_flow,
                                     float eta, const sample_extra_args_t& extra_args, std::string* error = nullptr);

// Default-mode img2img start: t_enc = trunc(sample_steps * strength), one
// less when it reaches sample_steps. A negative or non-finite strength (or
// zero steps) is refused with a message instead of wrapping to a huge count.
bool resolve_img2img_t_enc(float strength, uint32_t sample_steps, uint64_t& t_enc, std::string* error);

// Checks a caller-supplied sigma list before sampling: a null pointer, fewer
// than two values, or a non-finite value are refused with a message.
bool check_custom_sigmas(const float* sigmas, int count, std::vector<float>& out, std::string* error);
