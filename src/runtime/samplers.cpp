/*
 * Turns a noisy latent into a finished one by walking down a list of noise levels. At each pair of
 * levels the samplers ask the denoise callback for a clean prediction and move x towards it, with
 * formulas that differ in order, in how much past prediction they reuse and in whether fresh noise
 * goes back in. sample_with_method picks the sampler; the multistep ones keep earlier predictions
 * or slopes in locals, so nothing survives between runs. Random draws come from the caller's
 * generator in call order, so adding, dropping or moving a draw changes the images that follow. An
 * empty prediction makes a sampler return an empty tensor at once.
 */
#include "runtime/samplers.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>

#include "core/platform/util.h"
#include "runtime/brownian.h"
#include "runtime/denoiser.h"

using sd::guidance::GuiderOutput;
using Tensor = sd::Tensor<float>;

namespace {

// One normal tensor shaped like x: a single generator call of its element
// count, in element order.
Tensor noise_like(const Tensor& x, const std::shared_ptr<RNG>& rng) {
    // Samplers that draw nothing may be given a null generator, so the check sits here, at the
    // moment noise is really needed.
    if (!rng) throw std::invalid_argument("Tensor randn requires a valid RNG");
    return Tensor(x.shape(), rng->randn(static_cast<uint32_t>(x.numel())));
}

// d = (x - den) / sigma, a difference followed by an element-wise division.
std::vector<float> derivative(const Tensor& x, const Tensor& den, float sigma) {
    // Both tensors need the same element count and sigma must not be zero. With x = 3, den = 1 and
    // sigma = 2 the slope is 1, the change in x per unit of sigma.
    const auto& xv = x.values();
    const auto& dv = den.values();
    std::vector<float> d(xv.size());
    for (size_t i = 0; i < d.size(); i++) d[i] = (xv[i] - dv[i]) / sigma;
    return d;
}

// x += t * c (a scaled copy added).
void add_scaled(Tensor& x, const std::vector<float>& t, float c) {
    // t is indexed by the length of x, so it must hold at least as many elements.
    auto& xv = x.values();
    for (size_t i = 0; i < xv.size(); i++) xv[i] += t[i] * c;
}

// Consumes one full tensor of draws from the generator even when scale is 0, so a caller that
// wants the random stream left alone has to skip the call itself.
void add_noise(Tensor& x, const std::shared_ptr<RNG>& rng, float scale) {
    Tensor n = noise_like(x, rng);
    add_scaled(x, n.values(), scale);
}

void scale_inplace(Tensor& x, float c) {
    for (float& v : x.values()) v *= c;
}

// n + 1 levels make n steps. An empty list gives -1, which the step loops treat as no work.
int step_count(const std::vector<float>& sigmas) { return static_cast<int>(sigmas.size()) - 1; }

// Walks the whole argument list, so of several valid entries for one key the last wins, and an
// unparsable one is only logged. given is written on each call, also when the key is absent, which
// lets a caller tell a default from a value that happens to equal it.
bool read_float_arg(const sample_extra_args_t& args, const char* key, float& value, const char* method,
                    bool* given = nullptr) {
    bool any = false;
    for (const auto& kv : args) {
        if (kv.first != key) continue;
        if (parse_strict_float(kv.second, value)) {
            any = true;
        } else {
            LOG_WARN("ignoring invalid %s extra sample arg '%s=%s'", method, kv.first.c_str(), kv.second.c_str());
        }
    }
    if (given) *given = any;
    return any;
}

// The logarithm is taken in double and rounded once to float. A level of 0 gives minus infinity,
// which dpmpp_2m_impl relies on for its last step.
float ln_f(float s) { return static_cast<float>(std::log(static_cast<double>(s))); }

// For an argument of minus infinity the result is exactly -1, so a step down to 0 puts the full
// weight on the prediction.
float expm1_d(float v) { return static_cast<float>(std::exp(static_cast<double>(v)) - 1.0); }

}  // namespace

// ------------------------------------------------------------------ ancestral splits

AncestralStep split_ancestral_step(float sigma, float next, float eta) {
    // Splits a move from sigma to next into a deterministic part ending at sigma_down and noise of
    // strength sigma_up, with up^2 + down^2 = next^2. Written as a negated comparison so that a
    // NaN eta also lands in the noise-free case, where sigma_down is simply next.
    if (!(eta > 0.0f)) return {1.0f, 0.0f, next};
    float next_sq = next * next;
    float sigma_sq = sigma * sigma;
    float up = 0.0f;
    if (sigma_sq > 0.0f) {
        // For sigma = 2, next = 1 and eta = 1, r is (4 - 1) * 1 / 4 = 0.75, so up is about 0.866,
        // next_sq falls to 0.25 and down becomes 0.5.
        float r = ((sigma_sq - next_sq) * next_sq) / sigma_sq;
        // r is negative when the schedule rises, and a large eta could ask for more noise than
        // next holds. The two clamps keep both square roots real.
        up = std::min(std::sqrt(std::max(r, 0.0f)) * eta, next);
        next_sq = next_sq - up * up;
    }
    float down = next_sq > 0.0f ? std::sqrt(next_sq) : 0.0f;
    return {1.0f, up, down};
}

// The split for flow models, where the signal weight is 1 - sigma. Signal and noise cannot be
// balanced by added noise alone, so x must also be multiplied by alpha_scale. For sigma = 0.8,
// next = 0.4 and eta = 1, down is 0.2, alpha is 0.6 / 0.8 = 0.75, g is 0.375 and up is about
// 0.371; (0.75 * 0.2)^2 + 0.371^2 gives back 0.4^2.
AncestralStep get_ancestral_step_flow(float sigma, float next, float eta) {
    if (!(eta > 0.0f) || !(sigma > 0.0f) || !(next > 0.0f)) return {1.0f, 0.0f, next};
    float e = eta > 1.0f ? 1.0f : eta;
    float down = next * ((next / sigma - 1.0f) * e + 1.0f);
    // A rising schedule would put down above next. The cap keeps the deterministic part from
    // stopping at a higher level than the step's own target.
    down = std::min(down, next);
    float alpha, g;
    if (down > 0.0f) {
        // At a level of 1 or more no signal weight is left to divide by, so the step falls back to
        // the noise-free form.
        if (1.0f - down <= 0.0f) return {1.0f, 0.0f, next};
        alpha = (1.0f - next) / (1.0f - down);
        g = (down / next) * alpha;
    } else {
        down = 0.0f;
        alpha = 1.0f - next;
        g = 0.0f;
    }
    // g is the share of the target noise that survives the rescaling. Outside -1..1 the root would
    // have a negative argument, so no noise is added.
    float up = (g > -1.0f && g < 1.0f) ? std::sqrt(1.0f - g * g) * next : 0.0f;
    return {alpha, up, down};
}

// ------------------------------------------------------------------ Euler family

Tensor sample_euler(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas) {
    const int n = step_count(sigmas);
    for (int i = 0; i < n; i++) {
        float sigma = sigmas[i], next = sigmas[i + 1];
        GuiderOutput o = denoise(x, sigma, i + 1);
        if (o.denoised.empty()) return {};
        std::vector<float> d = derivative(x, o.denoised, sigma);
        // Follows the slope in a straight line: x = 3, prediction 1, sigma 2 and next 1 give 3 + 1
        // * (1 - 2) = 2. With next at 0 the same formula lands on the prediction, up to rounding.
        add_scaled(x, d, next - sigma);
    }
    return x;
}

// Starts from the guided prediction but takes the noise direction from the unconditional one, so
// the callback has to fill both outputs; a missing one ends the run.
Tensor sample_euler_cfg_pp(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas) {
    const int n = step_count(sigmas);
    for (int i = 0; i < n; i++) {
        float sigma = sigmas[i], next = sigmas[i + 1];
        GuiderOutput o = denoise(x, sigma, i + 1);
        if (o.denoised.empty() || o.uncond_denoised.empty()) return {};
        // Must be computed before x is overwritten by the guided prediction on the next line,
        // since the slope needs the old x.
        std::vector<float> d = derivative(x, o.uncond_denoised, sigma);
        x = std::move(o.denoised);
        add_scaled(x, d, next);
    }
    return x;
}

Tensor sample_euler_ancestral(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas,
                              std::shared_ptr<RNG> rng, bool is_flow, float eta) {
    const int n = step_count(sigmas);
    for (int i = 0; i < n; i++) {
        float sigma = sigmas[i], next = sigmas[i + 1];
        GuiderOutput o = denoise(x, sigma, i + 1);
        if (o.denoised.empty()) return {};
        const Tensor& den = o.denoised;
        // The last step takes the prediction as it is, so neither split is asked about a target of
        // 0 and no random numbers are drawn.
        if (next == 0.0f) {
            x = den;
            continue;
        }
        AncestralStep s{1.0f, 0.0f, next};
        // With eta at 0 the initial split stays: the whole step is deterministic and the generator
        // is never touched, so it may be null.
        if (eta != 0.0f) s = is_flow ? get_ancestral_step_flow(sigma, next, eta) : split_ancestral_step(sigma, next, eta);
        float r = s.sigma_down / sigma;
        float q = 1.0f - r;
        auto& xv = x.values();
        const auto& dv = den.values();
        // Same result as an Euler step to sigma_down, written as a blend. For sigma = 2 and
        // sigma_down = 0.5, r is 0.25, so x = 3 with a prediction of 1 becomes 0.75 + 0.75 = 1.5.
        for (size_t k = 0; k < xv.size(); k++) xv[k] = xv[k] * r + dv[k] * q;
        if (eta != 0.0f && s.sigma_up > 0.0f) {
            // The scale goes on before the noise because sigma_up was computed for the already
            // scaled signal; swapping the two would shrink the new noise as well.
            if (is_flow) scale_inplace(x, s.alpha_scale);
            add_noise(x, rng, s.sigma_up);
        }
    }
    return x;
}

Tensor sample_euler_ancestral_cfg_pp(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas,
                                     std::shared_ptr<RNG> rng, float eta) {
    const int n = step_count(sigmas);
    for (int i = 0; i < n; i++) {
        float sigma = sigmas[i], next = sigmas[i + 1];
        GuiderOutput o = denoise(x, sigma, i + 1);
        if (o.denoised.empty() || o.uncond_denoised.empty()) return {};
        std::vector<float> d = derivative(x, o.uncond_denoised, sigma);
        AncestralStep s = split_ancestral_step(sigma, next, eta);
        x = std::move(o.denoised);
        add_scaled(x, d, s.sigma_down);
        // Only next is tested, not sigma_up, so with eta at 0 noise is still drawn and added with
        // weight 0. The generator therefore advances and has to be valid here.
        if (next > 0.0f) add_noise(x, rng, s.sigma_up);
    }
    return x;
}

// Euler with an extrapolated slope: the current slope is mixed with the one from the step before,
// using weights gamma and 1 - gamma that add up to 1. A gamma of 1 gives the plain ancestral Euler
// step.
Tensor sample_gradient_estimation(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas,
                                  std::shared_ptr<RNG> rng, bool is_flow, float eta,
                                  const sample_extra_args_t& extra_args) {
    float gamma = 2.0f;
    for (const auto& kv : extra_args) {
        if (kv.first != "gamma") continue;
        if (parse_strict_float(kv.second, gamma)) {
            LOG_DEBUG("setting euler_ge gamma to %.2f", gamma);
        } else {
            LOG_WARN("ignoring invalid euler_ge extra sample arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
        }
    }
    const int n = step_count(sigmas);
    std::vector<float> d_prev;
    bool have_prev = false;
    for (int i = 0; i < n; i++) {
        float sigma = sigmas[i], next = sigmas[i + 1];
        GuiderOutput o = denoise(x, sigma, i + 1);
        if (o.denoised.empty()) return {};
        if (next == 0.0f) {
            x = std::move(o.denoised);
            continue;
        }
        AncestralStep s = is_flow ? get_ancestral_step_flow(sigma, next, eta) : split_ancestral_step(sigma, next, eta);
        std::vector<float> d = derivative(x, o.denoised, sigma);
        float dt = s.sigma_down - sigma;
        if (have_prev) {
            std::vector<float> blend(d.size());
            // With the default gamma of 2 this is 2 * d - d_prev. A slope that fell from 1.5 to
            // 1.0 is carried on to 0.5.
            for (size_t k = 0; k < d.size(); k++) blend[k] = d[k] * gamma + d_prev[k] * (1.0f - gamma);
            add_scaled(x, blend, dt);
        } else {
            add_scaled(x, d, dt);
        }
        // The raw slope is kept, not the blend, so the extrapolation does not feed on its own
        // output. The move is allowed only because d is no longer needed in this step.
        d_prev = std::move(d);
        have_prev = true;
        if (s.sigma_up > 0.0f) {
            if (is_flow) scale_inplace(x, s.alpha_scale);
            add_noise(x, rng, s.sigma_up);
        }
    }
    return x;
}

// ------------------------------------------------------------------ second-order single-step

Tensor sample_heun(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas) {
    const int n = step_count(sigmas);
    for (int i = 0; i < n; i++) {
        float sigma = sigmas[i], next = sigmas[i + 1];
        int k = i + 1;
        // Two-call steps pass the step number negated for the first evaluation and positive for
        // the second, so the callback can tell them apart. A final step to 0 makes only the
        // negated call.
        GuiderOutput o = denoise(x, sigma, -k);
        if (o.denoised.empty()) return {};
        std::vector<float> d = derivative(x, o.denoised, sigma);
        float dt = next - sigma;
        // The second slope would be divided by next, so a step to 0 stays first order.
        if (next == 0.0f) {
            add_scaled(x, d, dt);
            continue;
        }
        // The trial Euler step runs on a copy because the averaged slope has to be applied from
        // the original x.
        Tensor x2 = x;
        add_scaled(x2, d, dt);
        GuiderOutput o2 = denoise(x2, next, k);
        if (o2.denoised.empty()) return {};
        std::vector<float> d2 = derivative(x2, o2.denoised, next);
        std::vector<float> avg(d.size());
        // Averages the slopes at both ends of the step. With d = 1 and d2 = 0.5, a step of -1
        // moves x by -0.75 where plain Euler would move it by -1.
        for (size_t j = 0; j < d.size(); j++) avg[j] = (d[j] + d2[j]) * 0.5f;
        add_scaled(x, avg, dt);
    }
    return x;
}

Tensor sample_dpm2(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas) {
    const int n = step_count(sigmas);
    for (int i = 0; i < n; i++) {
        float sigma = sigmas[i], next = sigmas[i + 1];
        int k = i + 1;
        GuiderOutput o = denoise(x, sigma, -k);
        if (o.denoised.empty()) return {};
        std::vector<float> d = derivative(x, o.denoised, sigma);
        if (next == 0.0f) {
            add_scaled(x, d, next - sigma);
            continue;
        }
        // The midpoint is the geometric mean of the two levels, halfway in log sigma: 4 and 1 give
        // 2. A next of 0 has no logarithm, which is why it is handled above.
        float sigma_mid = static_cast<float>(
            std::exp((std::log(static_cast<double>(next)) + std::log(static_cast<double>(sigma))) * 0.5));
        Tensor x2 = x;
        add_scaled(x2, d, sigma_mid - sigma);
        GuiderOutput o2 = denoise(x2, sigma_mid, k);
        if (o2.denoised.empty()) return {};
        std::vector<float> d2 = derivative(x2, o2.denoised, sigma_mid);
        // Only the midpoint slope moves x, over the full step and from the original x; the first
        // slope served just to reach the midpoint.
        add_scaled(x, d2, next - sigma);
    }
    return x;
}

Tensor sample_dpmpp_2s_ancestral(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas,
                                 std::shared_ptr<RNG> rng, float eta) {
    const int n = step_count(sigmas);
    for (int i = 0; i < n; i++) {
        float sigma = sigmas[i], next = sigmas[i + 1];
        int k = i + 1;
        GuiderOutput o = denoise(x, sigma, -k);
        if (o.denoised.empty()) return {};
        AncestralStep s = split_ancestral_step(sigma, next, eta);
        // A zero sigma_down has no logarithm for the half step below, and the exact result there
        // is the prediction itself, so one evaluation is enough.
        if (s.sigma_down == 0.0f) {
            x = std::move(o.denoised);
        } else {
            float ls = ln_f(sigma), ld = ln_f(s.sigma_down);
            float h = ls - ld;
            float hh = 0.5f * h;
            // Halfway between sigma and sigma_down in log space. For 4 and 1, h is about 1.386 and
            // sigma_s is 2; c1 is then 0.5 and f1 is -0.5, so x2 is an even blend of x and the
            // first prediction.
            float sigma_s = static_cast<float>(std::exp(static_cast<double>(ls - hh)));
            float e_s = static_cast<float>(std::exp(static_cast<double>(ls)));
            float f1 = expm1_d(-hh);
            float f2 = expm1_d(-h);
            float e_d = static_cast<float>(std::exp(static_cast<double>(ld)));
            const float c1 = sigma_s / e_s;
            Tensor x2 = x;
            {
                auto& xv = x2.values();
                const auto& dv = o.denoised.values();
                for (size_t j = 0; j < xv.size(); j++) xv[j] = xv[j] * c1 - dv[j] * f1;
            }
            GuiderOutput o2 = denoise(x2, sigma_s, k);
            if (o2.denoised.empty()) return {};
            const float c2 = e_d / e_s;
            auto& xv = x.values();
            const auto& dv = o2.denoised.values();
            // Restarts from x rather than x2, using the midpoint prediction. In the 4 to 1 case c2
            // is 0.25 and f2 is -0.75, so the weights again add up to 1.
            for (size_t j = 0; j < xv.size(); j++) xv[j] = xv[j] * c2 - dv[j] * f2;
        }
        // Draws on each step with a positive next, even if the split returned a sigma_up of 0, so
        // the generator must be valid also with eta at 0.
        if (next > 0.0f) add_noise(x, rng, s.sigma_up);
    }
    return x;
}

Tensor sample_dpmpp_2s_ancestral_flow(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas,
                                      std::shared_ptr<RNG> rng, float eta) {
    const int n = step_count(sigmas);
    for (int i = 0; i < n; i++) {
        float sigma = sigmas[i], next = sigmas[i + 1];
        int k = i + 1;
        // At a sigma of 1 the midpoint formula below gives 1 again, and above 1 its root has a
        // negative argument. Such a step uses the single prediction for the whole move and reports
        // the positive step number, as no second call follows.
        bool near_one = (1.0 - static_cast<double>(sigma)) < 1e-6;
        GuiderOutput o = denoise(x, sigma, near_one ? k : -k);
        if (o.denoised.empty()) return {};
        if (next == 0.0f) {
            x = std::move(o.denoised);
            continue;
        }
        AncestralStep s = get_ancestral_step_flow(sigma, next, eta);
        Tensor D;
        if (!near_one) {
            // Takes the geometric mean of the signal-to-noise ratios (1 - s) / s and turns it back
            // into a level. For 0.8 and 0.2 the ratios are 0.25 and 4, their product is 1, and the
            // midpoint is 0.5.
            float sigma_mid = 1.0f / (std::sqrt(((1.0f - sigma) / sigma) * ((1.0f - s.sigma_down) / s.sigma_down)) + 1.0f);
            float r = sigma_mid / sigma;
            float q = 1.0f - r;
            Tensor x2 = x;
            auto& xv = x2.values();
            const auto& dv = o.denoised.values();
            for (size_t j = 0; j < xv.size(); j++) xv[j] = xv[j] * r + dv[j] * q;
            GuiderOutput o2 = denoise(x2, sigma_mid, k);
            if (o2.denoised.empty()) return {};
            D = std::move(o2.denoised);
        } else {
            D = std::move(o.denoised);
        }
        float q = s.sigma_down / sigma;
        float p = 1.0f - q;
        auto& xv = x.values();
        const auto& dv = D.values();
        for (size_t j = 0; j < xv.size(); j++) xv[j] = xv[j] * q + dv[j] * p;
        // The test is on eta rather than on sigma_up, so the draw happens whenever eta is
        // positive, and the signal is rescaled in the same loop that adds the noise.
        if (next > 0.0f && eta > 0.0f) {
            Tensor noise = noise_like(x, rng);
            for (size_t j = 0; j < xv.size(); j++) xv[j] = xv[j] * s.alpha_scale + noise.values()[j] * s.sigma_up;
        }
    }
    return x;
}

// ------------------------------------------------------------------ DPM++ 2M

namespace {
// Shared body of both 2M variants: an exponential step in log sigma on a prediction extrapolated
// from the current and previous ones. v2 changes only how the two log step lengths enter the
// weights.
Tensor dpmpp_2m_impl(denoise_cb_t& denoise, Tensor x, const std::vector<float>& sigmas, bool v2) {
    const int n = step_count(sigmas);
    // A placeholder value; the first step does not read it, and from then on it holds the previous
    // prediction.
    Tensor old_denoised = x;
    for (int i = 0; i < n; i++) {
        float sigma = sigmas[i], next = sigmas[i + 1];
        GuiderOutput o = denoise(x, sigma, i + 1);
        if (o.denoised.empty()) return {};
        Tensor D = std::move(o.denoised);
        float h = ln_f(sigma) - ln_f(next);
        float a = next / sigma;
        auto& xv = x.values();
        const auto& dv = D.values();
        if (i == 0 || next == 0.0f) {
            // First order on the first step, where no history exists, and on the last. With next
            // at 0, h is infinite, a is 0 and b is -1, so x becomes exactly the prediction.
            float b = expm1_d(-h);
            for (size_t j = 0; j < xv.size(); j++) xv[j] = a * xv[j] - b * dv[j];
        } else {
            float h_last = ln_f(sigmas[i - 1]) - ln_f(sigma);
            float b, r;
            if (!v2) {
                b = expm1_d(-h);
                // Compares the previous log step with the current one. Equal steps give r = 1 and
                // c = 0.5, so the extrapolated prediction is 1.5 * D - 0.5 * old.
                r = h_last / h;
            } else {
                float h_max = h > h_last ? h : h_last;
                float h_min = h < h_last ? h : h_last;
                // The longer step always goes on top, so on a falling schedule r is at least 1 and
                // c at most 0.5, which limits the extrapolation on uneven steps. b uses the mean
                // length: h = 0.4 and h_last = 0.8 give r = 2, c = 0.25 and b = exp(-0.6) - 1,
                // about -0.451.
                r = h_max / h_min;
                b = expm1_d(-(h_min + h_max) * 0.5f);
            }
            float c = 1.0f / (r + r);
            float c1 = 1.0f + c;
            const auto& ov = old_denoised.values();
            for (size_t j = 0; j < xv.size(); j++) {
                float dp = c1 * dv[j] - c * ov[j];
                xv[j] = a * xv[j] - b * dp;
            }
        }
        old_denoised = std::move(D);
    }
    return x;
}
}  // namespace

Tensor sample_dpmpp_2m(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas) {
    return dpmpp_2m_impl(denoise, std::move(x), sigmas, false);
}

Tensor sample_dpmpp_2m_v2(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas) {
    return dpmpp_2m_impl(denoise, std::move(x), sigmas, true);
}

// ------------------------------------------------------------------ DPM++ 2M SDE

namespace {
// Shared by the plain and the Brownian variants; the tree is borrowed and, when set, replaces the
// generator as the source of noise. With eta at 0 neither is used.
Tensor dpmpp_2m_sde_impl(denoise_cb_t& denoise, Tensor x, const std::vector<float>& sigmas,
                         const std::shared_ptr<RNG>& rng, float eta, BrownianTreeNoiseSampler* tree) {
    const int n = step_count(sigmas);
    Tensor old_denoised;
    float h_last = 0.0f;
    bool have_prev = false;
    for (int i = 0; i < n; i++) {
        float sigma = sigmas[i], next = sigmas[i + 1];
        GuiderOutput o = denoise(x, sigma, i + 1);
        if (o.denoised.empty()) return {};
        Tensor D = std::move(o.denoised);
        if (next == 0.0f) {
            // A copy, not a move, since D is still handed to old_denoised at the end of the loop
            // body.
            x = D;
        } else {
            float h = logf(sigma) - logf(next);
            float eh = eta * h;
            float m = expm1f(-h - eh);
            // fx and fd add up to 1, and eta shifts weight to the prediction to make room for the
            // new noise. For sigma = 2, next = 1 and eta = 1, h is about 0.693, fx is 0.25 and fd
            // is 0.75.
            float fx = (next / sigma) * expf(-eh);
            float fd = -m;
            auto& xv = x.values();
            const auto& dv = D.values();
            for (size_t j = 0; j < xv.size(); j++) xv[j] = xv[j] * fx + dv[j] * fd;
            if (have_prev) {
                // Second-order correction: half of the prediction weight, scaled by the ratio of
                // the current to the previous log step, times the change between predictions. With
                // fd = 0.75 and equal steps the factor is 0.375.
                float f = (-m * 0.5f) / (h_last / h);
                const auto& ov = old_denoised.values();
                for (size_t j = 0; j < xv.size(); j++) xv[j] += (dv[j] - ov[j]) * f;
            }
            h_last = h;
            if (eta > 0.0f) {
                // The noise that brings the level back up to next. In the 2 to 1 case with eta = 1
                // it is sqrt(1 - 0.25), about 0.866, the same amount split_ancestral_step gives.
                float f = next * std::sqrt(-expm1f(-2.0f * eh));
                if (tree != nullptr) {
                    Tensor N = tree->step_noise(sigma, next);
                    add_scaled(x, N.values(), f);
                } else if (rng) {
                    add_noise(x, rng, f);
                } else {
                    throw std::invalid_argument("Tensor randn requires a valid RNG");
                }
            }
        }
        old_denoised = std::move(D);
        have_prev = true;
    }
    return x;
}
}  // namespace

Tensor sample_dpmpp_2m_sde(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas, std::shared_ptr<RNG> rng,
                           float eta) {
    return dpmpp_2m_sde_impl(denoise, std::move(x), sigmas, rng, eta, nullptr);
}

Tensor sample_dpmpp_2m_sde_bt(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas,
                              std::shared_ptr<RNG> rng, float eta) {
    if (step_count(sigmas) < 1) return x;
    double t0 = 0.0, t1 = 0.0;
    if (!BrownianTreeNoiseSampler::range_of(sigmas, t0, t1)) {
        // No Brownian path over a single noise level; every step that could
        // add noise has a zero step length there, so the deterministic update
        // is the whole step. Running it (rather than handing back the noised
        // start latent) keeps a one-step schedule from returning pure noise.
        LOG_DEBUG("dpm++2m_sde_bt: no distinct positive sigmas, sampling without a Brownian tree");
        // eta is passed as 0, so the generator is neither needed nor advanced on this path; that
        // is why its null check comes only afterwards.
        return dpmpp_2m_sde_impl(denoise, std::move(x), sigmas, rng, 0.0f, nullptr);
    }
    if (!rng) throw std::invalid_argument("Tensor randn requires a valid RNG");
    // The one use of the generator in a run with a tree: later noise is asked of the tree by its
    // pair of levels. The draw must come before the tree is built, and the tree must outlive the
    // call that borrows it.
    uint64_t word = BrownianTreeNoiseSampler::draw_seed_word(*rng);
    BrownianTreeNoiseSampler tree(t0, t1, x.shape(), word);
    return dpmpp_2m_sde_impl(denoise, std::move(x), sigmas, rng, eta, &tree);
}

// ------------------------------------------------------------------ iPNDM

namespace {
// Linear multistep on slopes with up to three remembered ones. The order grows 1, 2, 3, 4 over the
// first steps and then stays at 4.
Tensor ipndm_impl(denoise_cb_t& denoise, Tensor x, const std::vector<float>& sigmas, bool variable) {
    const int n = step_count(sigmas);
    std::deque<std::vector<float>> hist;  // oldest first
    for (int i = 0; i < n; i++) {
        float sigma = sigmas[i], next = sigmas[i + 1];
        GuiderOutput o = denoise(x, sigma, i + 1);
        if (o.denoised.empty()) return {};
        std::vector<float> d = derivative(x, o.denoised, sigma);
        float dt = next - sigma;
        // Before step i the history holds min(i, 3) slopes, just the number this order reads, so
        // the indexing from the back below stays in range.
        int order = std::min(i + 1, 4);
        std::vector<float> U(d.size());
        if (order == 1) {
            U = d;
        } else if (order == 2) {
            const auto& b1 = hist[hist.size() - 1];
            if (variable) {
                float h = sigma - sigmas[i - 1];
                // Weighs the older slope by the ratio of the current step to the previous one.
                // Levels 4, 2, 1 give r = 0.5 and U = (2.5 * d - 0.5 * b1) / 2; equal steps give r
                // = 1 and the fixed formula below. The variable flag changes only this
                // second-order step.
                float r = dt / h;
                float w0 = r + 2.0f;
                for (size_t j = 0; j < d.size(); j++) U[j] = (w0 * d[j] - r * b1[j]) * 0.5f;
            } else {
                for (size_t j = 0; j < d.size(); j++) U[j] = (3.0f * d[j] - b1[j]) * 0.5f;
            }
        } else if (order == 3) {
            const auto& b1 = hist[hist.size() - 1];
            const auto& b2 = hist[hist.size() - 2];
            // The weights 23 - 16 + 5 add up to 12, and those of the fourth-order case to 24, so
            // after the division a constant slope comes out unchanged.
            for (size_t j = 0; j < d.size(); j++) U[j] = ((23.0f * d[j] - 16.0f * b1[j]) + 5.0f * b2[j]) / 12.0f;
        } else {
            const auto& b1 = hist[hist.size() - 1];
            const auto& b2 = hist[hist.size() - 2];
            const auto& b3 = hist[hist.size() - 3];
            for (size_t j = 0; j < d.size(); j++) {
                U[j] = (((55.0f * d[j] - 59.0f * b1[j]) + 37.0f * b2[j]) - 9.0f * b3[j]) / 24.0f;
            }
        }
        add_scaled(x, U, dt);
        // Dropping the oldest before adding keeps at most three entries.
        if (hist.size() == 3) hist.pop_front();
        hist.push_back(std::move(d));
    }
    return x;
}
}  // namespace

Tensor sample_ipndm(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas) {
    return ipndm_impl(denoise, std::move(x), sigmas, false);
}

Tensor sample_ipndm_v(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas) {
    return ipndm_impl(denoise, std::move(x), sigmas, true);
}

// ------------------------------------------------------------------ consistency samplers

Tensor sample_lcm(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas, std::shared_ptr<RNG> rng,
                  bool is_flow, const sample_extra_args_t& extra_args) {
    float clip_std = 0.0f, scale_start = 1.0f, scale_end = 1.0f;
    read_float_arg(extra_args, "noise_clip_std", clip_std, "lcm");
    bool start_given = false, end_given = false;
    read_float_arg(extra_args, "noise_scale_start", scale_start, "lcm", &start_given);
    read_float_arg(extra_args, "noise_scale_end", scale_end, "lcm", &end_given);
    // Giving only the start value means a constant scale, not a ramp back to 1. Giving only the
    // end value ramps from the default start of 1.
    if (!end_given && start_given) scale_end = scale_start;

    const int n = step_count(sigmas);
    for (int i = 0; i < n; i++) {
        float sigma = sigmas[i], next = sigmas[i + 1];
        GuiderOutput o = denoise(x, sigma, i + 1);
        if (o.denoised.empty()) return {};
        // Each step jumps straight to the prediction and then adds fresh noise to get back up to
        // next; nothing of the old x is kept.
        x = std::move(o.denoised);
        if (next > 0.0f) {
            // Makes the sum (1 - next) * prediction + noise at level next, the mix a flow model
            // expects.
            if (is_flow) scale_inplace(x, 1.0f - next);
            Tensor noise = noise_like(x, rng);
            auto& nv = noise.values();
            // Limits outliers to clip_std standard deviations measured on this very draw: a
            // deviation of 1 and a clip_std of 2 keep values within -2..2. The deviation is taken
            // around the mean, but the limits are centred on 0. Sums run in double so that large
            // tensors do not lose precision.
            if (clip_std > 0.0f && !nv.empty()) {
                double sum = 0.0;
                for (float v : nv) sum += static_cast<double>(v);
                double mean = sum / static_cast<double>(nv.size());
                double sq = 0.0;
                for (float v : nv) sq += (static_cast<double>(v) - mean) * (static_cast<double>(v) - mean);
                float sd = static_cast<float>(std::sqrt(sq / static_cast<double>(nv.size())));
                float c = sd * clip_std;
                for (float& v : nv) v = std::min(std::max(v, -c), c);
            }
            // Position in the run from 0 to 1, with a single step kept away from a division by
            // zero. For n = 5 and i = 3, t is 0.75, so a ramp from 1 to 0.5 gives a scale of 0.625
            // * next.
            float t = n == 1 ? 0.0f : static_cast<float>(i) / static_cast<float>(n - 1);
            float scale = ((scale_end - scale_start) * t + scale_start) * next;
            add_scaled(x, nv, scale);
        }
    }
    return x;
}

Tensor sample_tcd(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas, std::shared_ptr<RNG> rng,
                  float eta) {
    // ac holds the running product of 1 - beta and tab the matching noise level sqrt((1 - ac) /
    // ac). The product never grows, so tab never falls, which the search below depends on.
    std::vector<double> ac(TIMESTEPS), tab(TIMESTEPS);
    double prod = 1.0;
    for (int j = 0; j < TIMESTEPS; j++) {
        float v = (static_cast<float>(j) / 999.0f) * kScaledLinearRange + kScaledLinearStart;
        double beta = static_cast<double>(v) * static_cast<double>(v);
        prod = (1.0 - beta) * prod;
        ac[j] = prod;
        tab[j] = std::sqrt((1.0 - prod) / prod);
    }
    const float keep = 1.0f - eta;
    const int n = step_count(sigmas);
    for (int i = 0; i < n; i++) {
        float sigma = sigmas[i], next = sigmas[i + 1];
        double nd = next;
        int t_prev;
        {
            // Finds the first table level not below next and takes the nearer of it and its lower
            // neighbour; a tie goes to the lower index. With neighbours 1.0 and 1.4 and a target
            // of 1.1, the entry for 1.0 is chosen. Targets beyond either end use the end entry.
            int j = 0;
            while (j < TIMESTEPS && tab[j] < nd) j++;
            if (j == 0) {
                t_prev = 0;
            } else if (j == TIMESTEPS) {
                t_prev = TIMESTEPS - 1;
            } else {
                t_prev = std::fabs(tab[j] - nd) < std::fabs(tab[j - 1] - nd) ? j : j - 1;
            }
        }
        GuiderOutput o = denoise(x, sigma, i + 1);
        if (o.denoised.empty()) return {};
        std::vector<float> eps = derivative(x, o.denoised, sigma);
        // eta decides how far below the target timestep the deterministic part goes: t_prev = 500
        // with eta = 0.5 gives 250, and eta = 0 stays at 500.
        float ts_f = std::floor(keep * static_cast<float>(t_prev));
        // An eta outside 0..1 would index outside the table.
        int t_s = std::isnan(ts_f) ? 0 : static_cast<int>(std::min(999.0f, std::max(0.0f, ts_f)));
        float a_s = static_cast<float>(ac[t_s]);
        // The signal share that belongs to noise level next, taken from next itself and not from
        // the nearest table entry. Dividing by it below puts the result on the scale where the
        // prediction has weight 1.
        float a_prev = 1.0f / (next * next + 1.0f);
        float c_den = std::sqrt(a_s / a_prev);
        float c_eps = std::sqrt((1.0f - a_s) / a_prev);
        auto& xv = x.values();
        const auto& dv = o.denoised.values();
        for (size_t j = 0; j < xv.size(); j++) xv[j] = dv[j] * c_den + eps[j] * c_eps;
        if (eta > 0.0f && next > 0.0f) {
            // next below the table sigma at t_s gives a negative variance: add
            // no noise then.
            float var = 1.0f / a_prev - 1.0f / a_s;
            // Drawn before the variance is looked at, so the number of random draws does not
            // depend on whether the clamped variance is 0.
            Tensor noise = noise_like(x, rng);
            float c_noise = std::sqrt(std::max(var, 0.0f));
            // Cancels the factor c_den, leaving the prediction with weight 1. The variances 1/a_s
            // - 1 from eps and 1/a_prev - 1/a_s from the new noise then add up to next * next.
            float c_x = std::sqrt(a_prev / a_s);
            for (size_t j = 0; j < xv.size(); j++) xv[j] = xv[j] * c_x + noise.values()[j] * c_noise;
        }
    }
    return x;
}

// ------------------------------------------------------------------ RES

namespace {
// Computes phi1 = (1 - exp(-h)) / h and phi2 = (1 - phi1) / h, the weights of an exponential
// integrator. For h = ln 2 they are about 0.721 and 0.402. Near 0 both quotients turn into 0 / 0,
// so a short series takes over, with limits 1 and 0.5.
void phi_functions(float h, float& phi1, float& phi2) {
    if (std::fabs(h) < 1e-6f) {
        phi1 = 1.0f + (-h) * 0.5f + h * h / 6.0f;
        phi2 = (-h) / 6.0f + 0.5f + h * h / 24.0f;
    } else {
        phi1 = -(expf(-h) - 1.0f) / h;
        phi2 = -(phi1 - 1.0f) / h;
    }
}

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Shared end of a RES step. The generator stays untouched on the last step and when the split
// leaves no noise; otherwise scaling comes first, for the same reason as in the ancestral Euler
// sampler.
void res_noise(Tensor& x, const std::shared_ptr<RNG>& rng, bool is_flow, float next, const AncestralStep& s) {
    if (next > 0.0f && s.sigma_up > 0.0f) {
        if (is_flow) scale_inplace(x, s.alpha_scale);
        add_noise(x, rng, s.sigma_up);
    }
}
}  // namespace

Tensor sample_res_multistep(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas,
                            std::shared_ptr<RNG> rng, bool is_flow, float eta) {
    const int n = step_count(sigmas);
    Tensor old_denoised = x;
    float old_sigma_down = 0.0f;
    bool have_prev = false;
    for (int i = 0; i < n; i++) {
        float sigma = sigmas[i], next = sigmas[i + 1];
        GuiderOutput o = denoise(x, sigma, i + 1);
        if (o.denoised.empty()) return {};
        Tensor D = std::move(o.denoised);
        AncestralStep s = is_flow ? get_ancestral_step_flow(sigma, next, eta) : split_ancestral_step(sigma, next, eta);
        // The second-order formula needs a previous prediction and the logarithm of sigma_down.
        // Without either, the plain Euler step below is used, which for a sigma_down of 0 ends on
        // the prediction.
        if (s.sigma_down != 0.0f && have_prev) {
            float h = logf(sigma) - logf(s.sigma_down);
            // Places the previous prediction relative to this step, in units of h. Levels 4, 2, 1
            // with eta at 0 give c2 = -1, hence b2 = -0.402 and b1 = 1.123; times h these are
            // about 0.779 and -0.279, which with e = 0.5 add up to 1.
            float c2 = (logf(old_sigma_down) - logf(sigmas[i - 1])) / h;
            float phi1, phi2;
            phi_functions(h, phi1, phi2);
            // A repeated level makes c2 zero and the quotient infinite. Setting b2 to 0 drops the
            // old prediction and leaves b1 = phi1, a first-order step.
            float b2 = finite_or_zero(phi2 / c2);
            float b1 = finite_or_zero(phi1 - b2);
            float e = expf(-h);
            auto& xv = x.values();
            const auto& dv = D.values();
            const auto& ov = old_denoised.values();
            for (size_t j = 0; j < xv.size(); j++) xv[j] = e * xv[j] + (b1 * dv[j] + b2 * ov[j]) * h;
        } else {
            std::vector<float> d = derivative(x, D, sigma);
            add_scaled(x, d, s.sigma_down - sigma);
        }
        res_noise(x, rng, is_flow, next, s);
        old_denoised = std::move(D);
        // Keeps the level the deterministic part reached, which lies below next when noise was
        // added; c2 in the next step is built from it.
        old_sigma_down = s.sigma_down;
        have_prev = true;
    }
    return x;
}

Tensor sample_res_2s(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas, std::shared_ptr<RNG> rng,
                     bool is_flow, float eta) {
    const int n = step_count(sigmas);
    for (int i = 0; i < n; i++) {
        float sigma = sigmas[i], next = sigmas[i + 1];
        GuiderOutput o = denoise(x, sigma, -(i + 1));
        if (o.denoised.empty()) return {};
        Tensor D1 = std::move(o.denoised);
        AncestralStep s = is_flow ? get_ancestral_step_flow(sigma, next, eta) : split_ancestral_step(sigma, next, eta);
        // Both cases would take the logarithm of 0 below, so the first prediction is the result
        // and no second call is made.
        if (s.sigma_down == 0.0f || sigma == 0.0f) {
            x = std::move(D1);
        } else {
            // Both stages start from this copy, and the final loop overwrites x while still
            // reading the old values.
            const Tensor x0 = x;
            float h = logf(sigma) - logf(s.sigma_down);
            float z = 0.5f * (-h);
            // The phi1 weight for half the step, with its own series near 0. Times 0.5 * h it
            // becomes 1 - exp(-h / 2): going from 4 to 1 that is 0.5, so x2 lies halfway between x
            // and the first prediction at level 2.
            float q = std::fabs(z) < 1e-6f ? 0.5f * z + 1.0f + z * z / 6.0f : (expf(z) - 1.0f) / z;
            float phi1, phi2;
            phi_functions(h, phi1, phi2);
            float sigma_mid = expf(logf(sigma) - h / 2.0f);
            const auto& x0v = x0.values();
            const auto& d1v = D1.values();
            std::vector<float> E1(x0v.size());
            for (size_t j = 0; j < E1.size(); j++) E1[j] = d1v[j] - x0v[j];
            Tensor x2 = x0;
            add_scaled(x2, E1, (0.5f * q) * h);
            GuiderOutput o2 = denoise(x2, sigma_mid, i + 1);
            if (o2.denoised.empty()) return {};
            const auto& d2v = o2.denoised.values();
            // b1 + b2 equals phi1, so two equal predictions give the exact exponential step: from
            // 4 to 1, x moves 0.75 of the way to the prediction.
            float b2 = phi2 + phi2;
            float b1 = phi1 - b2;
            auto& xv = x.values();
            for (size_t j = 0; j < xv.size(); j++) {
                float e2 = d2v[j] - x0v[j];
                xv[j] = x0v[j] + (E1[j] * b1 + e2 * b2) * h;
            }
        }
        res_noise(x, rng, is_flow, next, s);
    }
    return x;
}

// ------------------------------------------------------------------ ER-SDE

Tensor sample_er_sde(denoise_cb_t denoise, Tensor x, std::vector<float> sigmas, std::shared_ptr<RNG> rng,
                     bool is_flow, float eta) {
    // sigmas is taken by value because the flow branch edits it, and the edited levels are also
    // what the callback receives.
    const int n = step_count(sigmas);
    if (n < 1) return x;
    // Keeps 1 - sigma away from 0 for the ratios below, and the logarithm-free lambda values above
    // 0.
    auto clampf = [](float v) { return std::min(std::max(v, 1e-6f), 0.9999f); };
    // Noise scaling function of the solver; it is 0 at or below 0, so the divisions by it are
    // guarded where they occur.
    auto ns = [](float l) {
        float m = std::max(l, 0.0f);
        return (expf(powf(m, 0.3f)) + 10.0f) * m;
    };
    std::vector<float> lam(sigmas.size());
    if (is_flow) {
        for (size_t k = 0; k + 1 < sigmas.size(); k++)
            if (sigmas[k] > 1.0f) sigmas[k] = 0.9999f;
        // Flow levels become the ratio of noise to signal: 0.5 gives 1 and 0.8 gives 4. The solver
        // works on these values, and the factors at and ra carry the result back to the flow
        // scale.
        for (size_t k = 0; k < sigmas.size(); k++) lam[k] = clampf(sigmas[k]) / (1.0f - clampf(sigmas[k]));
    } else {
        for (size_t k = 0; k < sigmas.size(); k++) lam[k] = std::max(sigmas[k], 1e-6f);
    }
    Tensor old_denoised = x;
    std::vector<float> old_dd;
    bool have_prev = false, have_dd = false;
    for (int i = 1; i <= n; i++) {
        GuiderOutput o = denoise(x, sigmas[i - 1], i);
        if (o.denoised.empty()) return {};
        Tensor D = std::move(o.denoised);
        if (sigmas[i] == 0.0f) {
            x = D;
        } else {
            float ls = lam[i - 1], lt = lam[i];
            float at = 1.0f, ra = 1.0f;
            if (is_flow) {
                at = 1.0f - clampf(sigmas[i]);
                float as = 1.0f - clampf(sigmas[i - 1]);
                ra = as > 0.0f ? at / as : 0.0f;
            }
            float nss = ns(ls), nst = ns(lt);
            // The share of the old state that survives. Its complement goes to the prediction, so
            // a smaller r means a stronger pull towards D.
            float r = nss > 0.0f ? nst / nss : 0.0f;
            {
                float fx = ra * r;
                float fd = (1.0f - r) * at;
                auto& xv = x.values();
                const auto& dv = D.values();
                for (size_t j = 0; j < xv.size(); j++) xv[j] = xv[j] * fx + dv[j] * fd;
            }
            // From the second step on, differences of predictions add higher-order terms. Their
            // weights have no closed form here, so S and U approximate integrals of 1 / ns(p) and
            // (p - ls) / ns(p) with 200 samples from lt up towards ls. For dt = -1 the spacing is
            // 0.005.
            if (i >= 2) {
                float dt = lt - ls;
                float delta = -dt / 200.0f;
                float S = 0.0f, U = 0.0f;
                for (int j = 0; j < 200; j++) {
                    float p = static_cast<float>(j) * delta + lt;
                    float v = ns(p);
                    if (v > 0.0f) {
                        S += 1.0f / v;
                        U += (p - ls) / v;
                    }
                }
                float l2 = lam[i - 2];
                // Clamping can make neighbouring levels equal, and the difference quotient would
                // then divide by zero. The correction is skipped and the older quotient stays in
                // place.
                if (std::fabs(ls - l2) > 1e-12f) {
                    float den = ls - l2;
                    const auto& dv = D.values();
                    const auto& ov = old_denoised.values();
                    std::vector<float> Dd(dv.size());
                    for (size_t j = 0; j < Dd.size(); j++) Dd[j] = (dv[j] - ov[j]) / den;
                    add_scaled(x, Dd, (nst * (S * delta) + dt) * at);
                    // Third-order term from the change between two quotients; it needs three
                    // levels of history and the quotient of an earlier step.
                    if (have_dd && i >= 3) {
                        float den3 = (ls - lam[i - 3]) * 0.5f;
                        if (std::fabs(den3) > 1e-12f) {
                            std::vector<float> Du(Dd.size());
                            for (size_t j = 0; j < Du.size(); j++) Du[j] = (Dd[j] - old_dd[j]) / den3;
                            add_scaled(x, Du, (dt * (0.5f * dt) + delta * U * nst) * at);
                        }
                    }
                    old_dd = std::move(Dd);
                    have_dd = true;
                }
            }
            if (eta > 0.0f) {
                // The variance still missing at lt after the old noise was shrunk by r. Rounding
                // or the schedule can make it zero or negative, and then nothing is drawn.
                float v = lt * lt - ((ls * ls) * r) * r;
                if (v > 0.0f) add_noise(x, rng, std::sqrt(v) * at);
            }
        }
        old_denoised = std::move(D);
        have_prev = true;
    }
    (void)have_prev;
    return x;
}

// ------------------------------------------------------------------ LMS

Tensor sample_lms(denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas,
                  const sample_extra_args_t& extra_args) {
    int N = 1000;
    for (const auto& kv : extra_args) {
        if (kv.first != "lms_divisions") continue;
        if (!parse_strict_int(kv.second, N)) {
            LOG_WARN("ignoring invalid lms extra sample arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
        }
    }
    LOG_DEBUG("linear multi-step sampler: integrating using %i division%s", N, N == 1 ? "" : "s");
    const int n = step_count(sigmas);
    if (n < 1) return x;
    const std::vector<float> t = sigmas;
    std::deque<std::vector<float>> hist;
    for (int i = 0; i < n; i++) {
        float sigma = t[i];
        GuiderOutput o = denoise(x, sigma, i + 1);
        if (o.denoised.empty()) return {};
        // Uses the current slope and up to three older ones. The history holds m - 1 entries at
        // this point.
        int m = std::min(i + 1, 4);
        float Z = t[i + 1] - t[i];
        float h = Z / static_cast<float>(N);
        std::vector<float> c(m, 0.0f);
        for (int j = 0; j < m; j++) {
            // A division count of 0 bypasses the integral and gives each coefficient the whole
            // step; a negative one gives 0, so x does not move.
            if (N == 0) {
                c[j] = Z;
                continue;
            }
            if (N < 0) {
                c[j] = 0.0f;
                continue;
            }
            float sum = 0.0f;
            // Samples sit in the middle of each division. c[j] is the integral over the step of
            // the Lagrange polynomial that is 1 at t[i - j] and 0 at the other nodes. Levels 4, 2,
            // 1 give c[0] = -1.25 and c[1] = 0.25 on the second step, adding up to the step of -1;
            // a single node gives plain Euler.
            const float base = t[i] + 0.5f * h;
            for (int k = 0; k < N; k++) {
                float tau = static_cast<float>(k) * h + base;
                float prod = 1.0f;
                for (int l = 0; l < m; l++) {
                    if (l == j) continue;
                    prod *= (tau - t[i - l]) / (t[i - j] - t[i - l]);
                }
                sum += prod;
            }
            c[j] = h * sum;
        }
        std::vector<float> d = derivative(x, o.denoised, sigma);
        // Counting from the back, hist[size - j] is the slope j steps ago, which pairs it with
        // c[j].
        for (int j = m - 1; j >= 1; j--) add_scaled(x, hist[hist.size() - j], c[j]);
        add_scaled(x, d, c[0]);
        if (hist.size() == 3) hist.pop_front();
        hist.push_back(std::move(d));
    }
    return x;
}

// ------------------------------------------------------------------ SeFi

Tensor sample_sefi_euler(SefiFlowDenoiser* denoiser, denoise_cb_t denoise, Tensor x) {
    // Works on the two schedules stored in the denoiser instead of a list passed in. Without a
    // denoiser, with fewer than two levels or with a lead list shorter than the lag list, x is
    // returned as it came.
    if (denoiser == nullptr) return x;
    const std::vector<float> main_s = denoiser->lag_sigmas;
    const std::vector<float> lead_s = denoiser->lead_sigmas;
    const int m = static_cast<int>(main_s.size());
    if (m < 2 || lead_s.size() < main_s.size()) return x;
    const auto& shape = x.shape();
    // Number of elements per channel, with dimension 0 varying fastest and dimension 2 as the
    // channel.
    const int64_t inner = shape.size() > 0 ? shape[0] * (shape.size() > 1 ? shape[1] : 1) : 0;
    const int64_t channels = shape.size() > 2 ? shape[2] : 1;
    for (int j = 0; j <= m - 2; j++) {
        float sigma = main_s[j];
        // The slope is divided by sigma, so levels at or near 0 are skipped without a call.
        if (sigma <= 1e-9f) continue;
        GuiderOutput o = denoise(x, sigma, j + 1);
        if (o.denoised.empty()) return {};
        std::vector<float> d = derivative(x, o.denoised, sigma);
        const float dl = lead_s[j + 1] - lead_s[j];
        const float dm = main_s[j + 1] - main_s[j];
        auto& xv = x.values();
        for (size_t e = 0; e < xv.size(); e++) {
            // The first 16 channels advance on the lead schedule and the rest on the lag one, all
            // with the same slope. In a 4 x 4 x 32 latent inner is 16: element 255 is channel 15
            // and uses dl, element 256 is channel 16 and uses dm. The modulo restarts the count
            // for further dimensions.
            int64_t c = inner > 0 ? (static_cast<int64_t>(e) / inner) % channels : 0;
            xv[e] = xv[e] + d[e] * (c < 16 ? dl : dm);
        }
    }
    return x;
}

// ------------------------------------------------------------------ dispatch

Tensor sample_with_method(sample_method_t method, denoise_cb_t denoise, Tensor x, const std::vector<float>& sigmas,
                          std::shared_ptr<RNG> rng, bool is_flow, float eta, const sample_extra_args_t& extra_args,
                          std::string* error) {
    // Only some methods receive the generator, eta or is_flow, so for the others those arguments
    // have no effect.
    switch (method) {
        case EULER_SAMPLE_METHOD: return sample_euler(denoise, std::move(x), sigmas);
        case EULER_A_SAMPLE_METHOD:
        case DDIM_TRAILING_SAMPLE_METHOD:
            return sample_euler_ancestral(denoise, std::move(x), sigmas, rng, is_flow, eta);
        case HEUN_SAMPLE_METHOD: return sample_heun(denoise, std::move(x), sigmas);
        case DPM2_SAMPLE_METHOD: return sample_dpm2(denoise, std::move(x), sigmas);
        case DPMPP2S_A_SAMPLE_METHOD:
            return is_flow ? sample_dpmpp_2s_ancestral_flow(denoise, std::move(x), sigmas, rng, eta)
                           : sample_dpmpp_2s_ancestral(denoise, std::move(x), sigmas, rng, eta);
        case DPMPP2M_SAMPLE_METHOD: return sample_dpmpp_2m(denoise, std::move(x), sigmas);
        case DPMPP2Mv2_SAMPLE_METHOD: return sample_dpmpp_2m_v2(denoise, std::move(x), sigmas);
        case IPNDM_SAMPLE_METHOD: return sample_ipndm(denoise, std::move(x), sigmas);
        case IPNDM_V_SAMPLE_METHOD: return sample_ipndm_v(denoise, std::move(x), sigmas);
        case LCM_SAMPLE_METHOD: return sample_lcm(denoise, std::move(x), sigmas, rng, is_flow, extra_args);
        case TCD_SAMPLE_METHOD: return sample_tcd(denoise, std::move(x), sigmas, rng, eta);
        case RES_MULTISTEP_SAMPLE_METHOD:
            return sample_res_multistep(denoise, std::move(x), sigmas, rng, is_flow, eta);
        case RES_2S_SAMPLE_METHOD: return sample_res_2s(denoise, std::move(x), sigmas, rng, is_flow, eta);
        case ER_SDE_SAMPLE_METHOD: return sample_er_sde(denoise, std::move(x), sigmas, rng, is_flow, eta);
        case EULER_CFG_PP_SAMPLE_METHOD: return sample_euler_cfg_pp(denoise, std::move(x), sigmas);
        case EULER_A_CFG_PP_SAMPLE_METHOD:
            return sample_euler_ancestral_cfg_pp(denoise, std::move(x), sigmas, rng, eta);
        case EULER_GE_SAMPLE_METHOD:
            return sample_gradient_estimation(denoise, std::move(x), sigmas, rng, is_flow, eta, extra_args);
        case DPMPP2M_SDE_SAMPLE_METHOD: return sample_dpmpp_2m_sde(denoise, std::move(x), sigmas, rng, eta);
        case DPMPP2M_SDE_BT_SAMPLE_METHOD: return sample_dpmpp_2m_sde_bt(denoise, std::move(x), sigmas, rng, eta);
        case LMS_SAMPLE_METHOD: return sample_lms(denoise, std::move(x), sigmas, extra_args);
        default: break;
    }
    // The result is empty, as after an empty prediction, but only this path writes *error; a
    // caller can tell the two apart by that.
    std::string msg = sd_format("invalid sample method %d", static_cast<int>(method));
    LOG_ERROR("%s", msg.c_str());
    if (error) *error = msg;
    return {};
}

// Accepts lists of at least two finite values. Order and sign are not examined, and out keeps its
// old content on failure.
bool check_custom_sigmas(const float* sigmas, int count, std::vector<float>& out, std::string* error) {
    std::string msg;
    if (sigmas == nullptr && count > 0) {
        msg = "custom sigmas are missing";
    } else if (count < 2) {
        msg = sd_format("custom sigmas need at least 2 values, got %d", count);
    } else {
        for (int i = 0; i < count; i++) {
            if (!std::isfinite(sigmas[i])) {
                msg = sd_format("custom sigma %d is not finite", i);
                break;
            }
        }
    }
    if (!msg.empty()) {
        LOG_ERROR("%s", msg.c_str());
        if (error) *error = msg;
        return false;
    }
    out.assign(sigmas, sigmas + count);
    return true;
}

// Turns the strength into a step count within 0..sample_steps - 1: 20 steps at 0.75 give 15. t_enc
// is written only on success.
bool resolve_img2img_t_enc(float strength, uint32_t sample_steps, uint64_t& t_enc, std::string* error) {
    std::string msg;
    if (!std::isfinite(strength) || strength < 0.0f) {
        msg = sd_format("img2img strength must be a number of at least 0, got %f", static_cast<double>(strength));
    } else if (sample_steps == 0) {
        msg = "img2img needs at least one sampling step";
    }
    if (!msg.empty()) {
        LOG_ERROR("%s", msg.c_str());
        if (error) *error = msg;
        return false;
    }
    float prod = static_cast<float>(sample_steps) * strength;
    // Compared as floats before the cast, since a huge strength could exceed the range of the
    // integer type.
    uint64_t t = prod >= static_cast<float>(sample_steps) ? sample_steps : static_cast<uint64_t>(prod);
    // Full strength would count all steps; one less keeps the value a valid step index, so 20
    // steps at strength 1 give 19.
    if (t == sample_steps) t = sample_steps - 1;
    t_enc = t;
    return true;
}
