/*
 * Converts between timesteps and noise levels for each prediction kind, and supplies the matching
 * output scalings, noise mixing and sigma lists. make_denoiser picks the object; the base
 * get_sigmas then picks a scheduler and gives it that object's sigma range and t_to_sigma, so
 * schedulers need not know the model's formula. CompVisDenoiser converts through tables that
 * set_alphas_cumprod rebuilds, while the flow variants use closed formulas. Two flow variants
 * build their own lists instead, and SefiFlowDenoiser also leaves a pair of schedules in its
 * members.
 */
#include "runtime/denoiser.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/platform/util.h"
#include "runtime/schedulers.h"

std::vector<float> scaled_linear_alphas_cumprod() {
    std::vector<float> out(TIMESTEPS);
    float prod = 1.0f;
    for (int i = 0; i < TIMESTEPS; i++) {
        // The interpolation is linear in the square root of beta, from kScaledLinearStart at i = 0
        // to start plus range at i = 999; squaring then gives beta itself.
        float v = kScaledLinearStart + (static_cast<float>(i) / 999.0f) * kScaledLinearRange;
        float beta = v * v;
        prod *= 1.0f - beta;
        out[i] = prod;
    }
    return out;
}

// ------------------------------------------------------------------ CompVis

void CompVisDenoiser::set_alphas_cumprod(const std::vector<float>& alphas_cumprod) {
    // The supplied table is taken whole or not at all: a wrong length or a single NaN, zero,
    // negative or above-one entry selects the scaled linear table. A zero would otherwise divide
    // by zero below.
    bool usable = alphas_cumprod.size() == TIMESTEPS;
    for (float a : alphas_cumprod) usable = usable && std::isfinite(a) && a > 0.0f && a <= 1.0f;
    std::vector<float> ac = usable ? alphas_cumprod : scaled_linear_alphas_cumprod();
    for (int i = 0; i < TIMESTEPS; i++) {
        // Ratio of noise to signal: a cumulative alpha of 0.5 gives sigma 1, and 0.2 gives
        // sqrt(0.8 / 0.2) = 2. Both tables must be written together, since the conversions below
        // read log_sigmas.
        sigmas[i] = std::sqrt((1.0f - ac[i]) / ac[i]);
        log_sigmas[i] = std::log(sigmas[i]);
    }
}

// Finds the fractional timestep by counting the table entries at or below log(sigma) and
// interpolating between the last of them and its successor. This relies on log_sigmas rising with
// the index.
float CompVisDenoiser::sigma_to_t(float sigma) {
    float ls = std::log(sigma);
    int count = 0;
    for (int i = 0; i < TIMESTEPS; i++) {
        if (ls - log_sigmas[i] >= 0) count++;
    }
    // Stopping at TIMESTEPS - 2 keeps high inside the table. A sigma above the table gets the last
    // pair and one below it the first.
    int low = std::min(std::max(count - 1, 0), TIMESTEPS - 2);
    int high = low + 1;
    float w = (log_sigmas[low] - ls) / (log_sigmas[low] - log_sigmas[high]);
    // Clamping the weight pins sigmas outside the table to its first or last timestep instead of
    // extrapolating. The negated comparison also turns a NaN weight into 1.
    if (!(w < 1.0f)) w = 1.0f;
    if (!(w > 0.0f)) w = 0.0f;
    return (1.0f - w) * static_cast<float>(low) + w * static_cast<float>(high);
}

float CompVisDenoiser::t_to_sigma(float t) {
    // Single-precision schedules can land a hair outside 0..999 (the last
    // discrete timestep, for example); keep every read inside the table.
    if (!(t >= 0.0f)) t = 0.0f;
    if (t > static_cast<float>(TIMESTEPS - 1)) t = static_cast<float>(TIMESTEPS - 1);
    int low = static_cast<int>(std::floor(t));
    int high = static_cast<int>(std::ceil(t));
    float w = t - static_cast<float>(low);
    // Interpolates in log space, as sigma_to_t does. For t = 10.25 this is 0.75 of entry 10 plus
    // 0.25 of entry 11; a whole t has low equal to high and weight 0, so it returns its own entry.
    float ls = (1.0f - w) * log_sigmas[low] + w * log_sigmas[high];
    return std::exp(ls);
}

std::vector<float> CompVisDenoiser::get_scalings(float sigma) {
    float c_skip = 1.0f;
    float c_out = -sigma;
    // Latents with variance sigma_data squared plus independent noise of variance sigma squared
    // come out with unit variance after this factor. The result order is c_skip, c_out, c_in,
    // which the other get_scalings versions share.
    float c_in = 1.0f / std::sqrt(sigma * sigma + sigma_data * sigma_data);
    return {c_skip, c_out, c_in};
}

// Adds noise without shrinking the latent, which is why inverse_noise_scaling has no factor to
// undo and returns its input. The assertion matters because both value arrays are read with the
// latent's length.
sd::Tensor<float> CompVisDenoiser::noise_scaling(float sigma, const sd::Tensor<float>& noise,
                                                 const sd::Tensor<float>& latent) {
    GGML_ASSERT(noise.numel() == latent.numel());
    std::vector<float> out(latent.values().size());
    for (size_t i = 0; i < out.size(); i++) out[i] = latent.values()[i] + sigma * noise.values()[i];
    return sd::Tensor<float>(latent.shape(), std::move(out));
}

sd::Tensor<float> CompVisDenoiser::inverse_noise_scaling(float, const sd::Tensor<float>& latent) { return latent; }

// Turns a mixing fraction into a noise-to-signal ratio: 0.5 gives 1 and 0.8 gives 4. The fraction
// must stay below 1, where the divisor reaches zero.
float CompVisDenoiser::noise_level_to_sigma(float x) { return x / (1.0f - x); }

// Velocity prediction mixes input and output: with sigma and sigma_data both 1, c_skip is 0.5,
// c_out about -0.707 and c_in about 0.707. At sigma 0 the output has no weight and the input
// passes through.
std::vector<float> CompVisVDenoiser::get_scalings(float sigma) {
    float d2 = sigma_data * sigma_data;
    float s2 = sigma * sigma + d2;
    float c_skip = d2 / s2;
    float c_out = -sigma * sigma_data / std::sqrt(s2);
    float c_in = 1.0f / std::sqrt(s2);
    return {c_skip, c_out, c_in};
}

float EDMVDenoiser::sigma_to_t(float sigma) { return 0.25f * std::log(sigma); }

// Here t counts in thousandths, unlike the result of sigma_to_t: t = 250 gives e, about 2.718,
// while sigma_to_t returns 0.25 for that sigma.
float EDMVDenoiser::t_to_sigma(float t) { return std::exp(t * 4.0f / 1000.0f); }

// ------------------------------------------------------------------ flow

float DiscreteFlowDenoiser::t_to_sigma(float t) {
    // The offset of one makes t = 999 map to exactly 1 and t = 0 to 0.001. With shift 3, t = 499
    // gives x = 0.5 and then 1.5 / 2 = 0.75.
    float x = (t + 1.0f) / 1000.0f;
    if (shift == 1.0f) return x;
    return shift * x / ((shift - 1.0f) * x + 1.0f);
}

std::vector<float> DiscreteFlowDenoiser::get_scalings(float sigma) { return {1.0f, -sigma, 1.0f}; }

sd::Tensor<float> DiscreteFlowDenoiser::noise_scaling(float sigma, const sd::Tensor<float>& noise,
                                                      const sd::Tensor<float>& latent) {
    GGML_ASSERT(noise.numel() == latent.numel());
    std::vector<float> out(latent.values().size());
    // Flow noising is a straight blend, so sigma 1 leaves pure noise and sigma 0 the untouched
    // latent.
    const float keep = 1.0f - sigma;
    for (size_t i = 0; i < out.size(); i++) out[i] = keep * latent.values()[i] + sigma * noise.values()[i];
    return sd::Tensor<float>(latent.shape(), std::move(out));
}

sd::Tensor<float> DiscreteFlowDenoiser::inverse_noise_scaling(float sigma, const sd::Tensor<float>& latent) {
    sd::Tensor<float> out = latent;
    // Undoes the latent's share of the blend in noise_scaling: sigma 0.75 kept a quarter, so the
    // factor is 4. Sigma must be below 1, as the divisor vanishes there.
    const float f = 1.0f / (1.0f - sigma);
    for (float& v : out.values()) v *= f;
    return out;
}

float FluxFlowDenoiser::t_to_sigma(float t) {
    float x = (t + 1.0f) / 1000.0f;
    float e = std::exp(shift);
    // Same curve as the discrete flow formula, with exp(shift) in place of shift. At x = 0.5 a
    // shift of 3 gives about 20.09 / 21.09 = 0.953, and x = 1 stays at 1.
    return e / (e + 1.0f / x - 1.0f);
}

// Starts from noise alone, doubled; neither sigma nor the latent affects the result, so an input
// image would have no influence here.
sd::Tensor<float> MiniT2IFlowDenoiser::noise_scaling(float, const sd::Tensor<float>& noise, const sd::Tensor<float>&) {
    sd::Tensor<float> out = noise;
    for (float& v : out.values()) v *= 2.0f;
    return out;
}

sd::Tensor<float> MiniT2IFlowDenoiser::inverse_noise_scaling(float, const sd::Tensor<float>& latent) { return latent; }

// ------------------------------------------------------------------ sigma lists

std::vector<float> Denoiser::get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, SDVersion version,
                                        const char* extra) {
    // The final call passes only the step count, sigma range and conversion function, so anything
    // else a scheduler needs, such as the version or token count, must be set on the concrete
    // object before it is stored here.
    std::shared_ptr<SigmaScheduler> sched;
    switch (scheduler) {
        case DISCRETE_SCHEDULER:
            LOG_INFO("get_sigmas with discrete scheduler");
            sched = std::make_shared<DiscreteScheduler>();
            break;
        case KARRAS_SCHEDULER:
            LOG_INFO("get_sigmas with Karras scheduler");
            sched = std::make_shared<KarrasScheduler>();
            break;
        case EXPONENTIAL_SCHEDULER:
            LOG_INFO("get_sigmas exponential scheduler");
            sched = std::make_shared<ExponentialScheduler>();
            break;
        case AYS_SCHEDULER: {
            LOG_INFO("get_sigmas with Align-Your-Steps scheduler");
            auto s = std::make_shared<AYSScheduler>();
            s->version = version;
            sched = s;
            break;
        }
        case GITS_SCHEDULER:
            LOG_INFO("get_sigmas with GITS scheduler");
            sched = std::make_shared<GITSScheduler>();
            break;
        case SGM_UNIFORM_SCHEDULER:
            LOG_INFO("get_sigmas with SGM Uniform scheduler");
            sched = std::make_shared<SGMUniformScheduler>();
            break;
        case SIMPLE_SCHEDULER:
            LOG_INFO("get_sigmas with Simple scheduler");
            sched = std::make_shared<SimpleScheduler>();
            break;
        case SMOOTHSTEP_SCHEDULER:
            LOG_INFO("get_sigmas with SmoothStep scheduler");
            sched = std::make_shared<SmoothStepScheduler>();
            break;
        case KL_OPTIMAL_SCHEDULER:
            LOG_INFO("get_sigmas with KL Optimal scheduler");
            sched = std::make_shared<KLOptimalScheduler>();
            break;
        case LCM_SCHEDULER:
            LOG_INFO("get_sigmas with LCM scheduler");
            sched = std::make_shared<LCMScheduler>();
            break;
        case BONG_TANGENT_SCHEDULER:
            LOG_INFO("get_sigmas with bong_tangent scheduler");
            sched = std::make_shared<BongTangentScheduler>();
            break;
        case LTX2_SCHEDULER: {
            LOG_INFO("get_sigmas with LTX2 scheduler");
            auto s = std::make_shared<LTX2Scheduler>();
            // A missing or negative sequence length falls back to 4096 tokens.
            s->tokens = image_seq_len > 0 ? image_seq_len : 4096;
            s->parse_extra_sample_args(extra);
            sched = s;
            break;
        }
        case LOGIT_NORMAL_SCHEDULER: {
            LOG_INFO("get_sigmas with Logit-Normal scheduler");
            auto s = std::make_shared<LogitNormalScheduler>();
            s->parse_extra_sample_args(image_seq_len, extra);
            // Logistic mapping of the bounds into 0..1: a bound of 0 gives 0.5 and 4 gives about
            // 0.881. It must follow the argument parsing so that bounds changed there take effect.
            s->sigma_hi = 1.0f / (1.0f + std::exp(-0.5f * s->logsnr_max));
            s->sigma_lo = 1.0f / (1.0f + std::exp(-0.5f * s->logsnr_min));
            sched = s;
            break;
        }
        case FLUX2_SCHEDULER: {
            LOG_INFO("get_sigmas with Flux2 scheduler");
            auto s = std::make_shared<Flux2Scheduler>();
            s->image_seq_len = image_seq_len;
            sched = s;
            break;
        }
        case FLUX_SCHEDULER: {
            LOG_INFO("get_sigmas with Flux scheduler");
            auto s = std::make_shared<FluxScheduler>();
            s->image_seq_len = image_seq_len;
            for (const auto& kv : parse_key_value_args(extra, "flux scheduler arg")) {
                // Other keys are skipped without a warning; only a bad value for one of these two
                // is reported.
                if (kv.first != "base_shift" && kv.first != "max_shift") continue;
                float& target = kv.first == "base_shift" ? s->base_shift : s->max_shift;
                if (!parse_strict_float(kv.second, target)) {
                    LOG_WARN("ignoring invalid flux scheduler arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
                }
            }
            sched = s;
            break;
        }
        case BETA_SCHEDULER: {
            LOG_INFO("get_sigmas with Beta scheduler");
            auto s = std::make_shared<BetaScheduler>();
            for (const auto& kv : parse_key_value_args(extra, "beta scheduler arg")) {
                if (kv.first != "alpha" && kv.first != "beta") continue;
                float v = 0.0f;
                // Parsing into a local first means a rejected value leaves the scheduler's setting
                // alone. The test refuses zero, negatives and NaN, so alpha=0 only logs a warning.
                if (parse_strict_float(kv.second, v) && v > 0.0f) {
                    (kv.first == "alpha" ? s->alpha : s->beta) = static_cast<double>(v);
                } else {
                    LOG_WARN("ignoring invalid beta scheduler arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
                }
            }
            LOG_DEBUG("Beta scheduler: alpha=%.4f, beta=%.4f", s->alpha, s->beta);
            sched = s;
            break;
        }
        default:
            LOG_INFO("get_sigmas with discrete scheduler (default)");
            sched = std::make_shared<DiscreteScheduler>();
            break;
    }
    auto fn = [this](float t) { return this->t_to_sigma(t); };
    float smax = sigma_max();
    float smin = sigma_min();
    return sched->get_sigmas(n, smin, smax, fn);
}

// Builds two parallel schedules of n + 1 entries, with the lag one trailing the lead one by
// sefi_delta_t. The scheduler choice is ignored. Parsed settings are stored in members, so they
// stay in force for later calls that don't override them.
std::vector<float> SefiFlowDenoiser::get_sigmas(uint32_t n, int, scheduler_t, SDVersion, const char* extra) {
    lead_sigmas.clear();
    lag_sigmas.clear();
    lead_timesteps.clear();
    lag_timesteps.clear();
    for (const auto& kv : parse_key_value_args(extra, "sefi scheduler arg")) {
        bool ok = true;
        if (kv.first == "sefi_alpha") {
            ok = parse_strict_float(kv.second, sefi_alpha);
        } else if (kv.first == "sefi_delta_t") {
            ok = parse_strict_float(kv.second, sefi_delta_t);
        }
        if (!ok) LOG_WARN("ignoring invalid sefi scheduler arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
    }
    const float a = sefi_alpha, dt = sefi_delta_t;
    for (uint32_t i = 0; i <= n; i++) {
        // With n = 0 the loop still runs once, and this guard avoids 0 / 0.
        float u = n > 0 ? static_cast<float>(i) / static_cast<float>(n) : 0.0f;
        // Bends the even spacing while keeping both ends fixed: alpha 3 moves u = 0.5 to 1.5 / 2 =
        // 0.75.
        if (a != 1.0f) u = a * u / ((a - 1.0f) * u + 1.0f);
        // Progress is stretched to 1 + dt so that the lag track can still finish after its delay.
        // With dt = 0.1 and u = 0.5, e is 0.55 and f 0.45, giving g = 1000 - 549 = 451 and h =
        // 1000 - 449 = 551, or sigmas 0.451 and 0.551.
        float e = (1.0f + dt) * u;
        float f = e - dt;
        int o = static_cast<int>(std::min(e, 1.0f) * 999.0f);
        int g = std::min(1000, std::max(1, 1000 - o));
        float lead_sigma = static_cast<float>(g) / 1000.0f;
        int h;
        float lag_sigma;
        // Until the delay has passed, the lag track waits at full noise while the lead track
        // already descends.
        if (f <= 0.0f) {
            h = 1000;
            lag_sigma = 1.0f;
        } else {
            int t = static_cast<int>(std::min(f, 1.0f) * 999.0f);
            h = 1000 - t;
            lag_sigma = static_cast<float>(h) / 1000.0f;
        }
        lead_timesteps.push_back(static_cast<float>(g));
        lag_timesteps.push_back(static_cast<float>(h));
        lead_sigmas.push_back(lead_sigma);
        lag_sigmas.push_back(lag_sigma);
    }
    LOG_DEBUG("SefiFlowDenoiser: built %u-step dual schedule (alpha=%.2f delta_t=%.2f)", n, a, dt);
    // Only the lag sigmas are returned; the lead sigmas and both timestep lists have to be read
    // from the members at the same index.
    return lag_sigmas;
}

std::vector<float> MiniT2IFlowDenoiser::get_sigmas(uint32_t n, int, scheduler_t, SDVersion, const char*) {
    std::vector<float> out;
    // Even steps down from 1, with the closing zero added separately: n = 4 gives 1, 0.75, 0.5,
    // 0.25, 0. With n = 0 the loop is skipped and only the zero remains.
    for (uint32_t i = 0; i < n; i++) out.push_back(1.0f - static_cast<float>(i) / static_cast<float>(n));
    out.push_back(0.0f);
    return out;
}

std::shared_ptr<Denoiser> make_denoiser(prediction_kind_t kind, SDVersion version) {
    switch (kind) {
        case V_PRED: return std::make_shared<CompVisVDenoiser>();
        case EDM_V_PRED: return std::make_shared<EDMVDenoiser>(0.002f, 120.0f);
        case SD3_FLOW_PRED:
            // This version shares the prediction kind but needs the exponential shift curve, so
            // the check must come before the general return.
            if (version == VERSION_LTXAV) return std::make_shared<FluxFlowDenoiser>(3.0f);
            return std::make_shared<DiscreteFlowDenoiser>(3.0f);
        case FLUX_FLOW_PRED: return std::make_shared<FluxFlowDenoiser>(3.0f);
        case SEFI_FLOW_PRED: return std::make_shared<SefiFlowDenoiser>();
        case MINIT2I_FLOW_PRED: return std::make_shared<MiniT2IFlowDenoiser>();
        default: return std::make_shared<CompVisDenoiser>();
    }
}

// Returns false, changing nothing, for a null pointer or a denoiser not derived from
// CompVisDenoiser. True means the tables were rebuilt, though possibly from the scaled linear
// fallback if the given list was unusable.
bool refresh_compvis_denoiser_sigmas(Denoiser* denoiser, const std::vector<float>& alphas_cumprod) {
    auto* cv = dynamic_cast<CompVisDenoiser*>(denoiser);
    if (cv == nullptr) return false;
    cv->set_alphas_cumprod(alphas_cumprod);
    return true;
}
