/*
 * Combines the predictions made for one sampling step into a single denoised tensor and reads the
 * guidance settings from the extra sample arguments. The plain and the projected combiner build
 * their result from scratch and return an empty one when the conditional prediction is missing.
 * The skip-layer combiner corrects the output handed to it, so it has to run after one of them.
 * The parsers report bad input through the log.
 */
#include "runtime/guidance.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "core/platform/util.h"

namespace sd {
namespace guidance {

namespace {
// A null pointer and an empty tensor both count as a prediction that was not made.
bool present(const sd::Tensor<float>* t) { return t != nullptr && !t->empty(); }

double sum_sq(const sd::Tensor<float>& t) {
    double q = 0.0;
    for (float v : t.values()) q += static_cast<double>(v) * static_cast<double>(v);
    return q;
}

// Walks only the shorter length, so tensors of unequal size are not read past their end.
double dot(const sd::Tensor<float>& a, const sd::Tensor<float>& b) {
    double q = 0.0;
    const size_t n = std::min(a.values().size(), b.values().size());
    for (size_t i = 0; i < n; i++) q += static_cast<double>(a.values()[i]) * static_cast<double>(b.values()[i]);
    return q;
}
}  // namespace

// Ignores the incoming output. A given scale replaces txt_cfg for this call only; img_cfg has no
// override.
GuiderOutput ClassifierFreeGuidance::forward(const GuidanceInput& in, GuiderOutput, std::optional<float> scale) const {
    GuiderOutput out;
    if (!present(in.cond)) return out;
    const float s = scale ? *scale : txt_cfg;
    const float f = img_cfg;
    const sd::Tensor<float>& C = *in.cond;
    const bool has_u = present(in.uncond), has_i = present(in.img_cond);
    if (has_u && has_i) {
        const sd::Tensor<float>& U = *in.uncond;
        const sd::Tensor<float>& I = *in.img_cond;
        // The result is I + (U - I) * f + (C - U) * s. For C = 3, U = 2, I = 1, s = 7 and f = 1.5
        // that is 1 + 1.5 + 7 = 9.5.
        sd::Tensor<float> s_term = (C - U) * s;
        sd::Tensor<float> f_term = (U - I) * f;
        out.denoised = (I + f_term) + s_term;
    } else if (has_u) {
        out.denoised = *in.uncond + (C - *in.uncond) * s;
    } else if (has_i) {
        out.denoised = *in.img_cond + (C - *in.img_cond) * s;
    } else {
        out.denoised = C;
    }
    return out;
}

// Reshapes the guidance difference D before applying it: momentum, then the norm limit, then the
// projection. With neutral parameters the result equals that of ClassifierFreeGuidance up to
// rounding. Momentum ties a call to the earlier ones, so calls must follow the step order.
GuiderOutput AdaptiveProjectedGuidance::forward(const GuidanceInput& in, GuiderOutput,
                                                std::optional<float> scale) const {
    GuiderOutput out;
    if (!present(in.cond)) return out;
    const sd::Tensor<float>& C = *in.cond;
    const bool has_u = present(in.uncond), has_i = present(in.img_cond);
    if (!has_u && !has_i) {
        out.denoised = C;
        return out;
    }
    const float s = scale ? *scale : txt_cfg;
    const float f = img_cfg;
    sd::Tensor<float> D;
    if (has_u && has_i) {
        // The other branch divides by s - 1. At s = 1 the two-scale formula reduces to C + (U - I)
        // * (f - 1), so D is just U - I.
        if (s == 1.0f) {
            D = *in.uncond - *in.img_cond;
        } else {
            // Folds both differences into one D for which C + D * (s - 1) equals the two-scale
            // formula. With C = 3, U = 2, I = 1, s = 7 and f = 1.5, D is 3 - 11.5 / 6, and C + D *
            // 6 gives 9.5 again.
            sd::Tensor<float> num = (*in.uncond * (f - s)) + (*in.img_cond * (1.0f - f));
            D = C + num / (s - 1.0f);
        }
    } else if (has_u) {
        D = C - *in.uncond;
    } else {
        D = C - *in.img_cond;
    }
    if (params.momentum != 0.0f || std::isnan(params.momentum)) {
        if (momentum_buffer.shape() != D.shape()) momentum_buffer = sd::Tensor<float>::zeros(D.shape());
        D = D + momentum_buffer * params.momentum;
        // Stored before the limit and the projection, so neither feeds back into later steps. With
        // momentum 0.5 and a constant difference of 1 the buffer runs 1, 1.5, 1.75.
        momentum_buffer = D;
    }
    if (params.norm_threshold > 0.0f) {
        float q = static_cast<float>(sum_sq(D));
        float n = static_cast<float>(D.numel());
        // Root mean square of D times 256, which keeps the threshold independent of the number of
        // elements.
        float norm = (256.0f * std::sqrt(q)) / std::sqrt(n);
        float factor = 1.0f;
        if (norm > 0.0f) {
            float r = params.norm_threshold / norm;
            float k = params.norm_threshold_smoothing;
            if (k > 0.0f) {
                // Smooth form of min(r, 1) that nears the hard limit as k shrinks. With k = 1, r =
                // 3 gives 0.75 and r = 1 gives 0.5.
                factor = r / std::pow(std::pow(r, 1.0f / k) + 1.0f, k);
            } else {
                factor = std::min(r, 1.0f);
            }
        }
        D = D * factor;
    }
    if (params.eta != 1.0f) {
        float c2 = static_cast<float>(sum_sq(C));
        if (c2 != 0.0f) {
            float d = static_cast<float>(dot(C, D));
            // P is the part of D parallel to C. The next line scales that part by eta and keeps
            // the perpendicular part; eta = 0 leaves only the latter.
            sd::Tensor<float> P = C * (d / c2);
            D = D + P * (params.eta - 1.0f);
        }
    }
    if (has_u) {
        if (s == 1.0f) {
            out.denoised = has_i ? C + D * (f - 1.0f) : C;
        } else {
            out.denoised = C + D * (s - 1.0f);
        }
    } else {
        out.denoised = *in.img_cond + D * s;
    }
    return out;
}

// Both bounds are truncated to whole steps and excluded. With 20 sigmas, layer_start 0.25 and
// layer_end 0.5 they are 5 and 10, so steps 6 to 9 are enabled.
bool SkipLayerGuidance::is_enabled_for_step(const GuidanceInput& in) const {
    if (layers_.empty() || in.sigma_count == 0) return false;
    const float count = static_cast<float>(in.sigma_count);
    int lo = static_cast<int>(layer_start * count);
    int hi = static_cast<int>(layer_end * count);
    return lo < in.step && in.step < hi;
}

GuiderOutput SkipLayerGuidance::forward(const GuidanceInput& in, GuiderOutput output, std::optional<float>) const {
    if (scale == 0.0f || layers_.empty() || in.sigma_count == 0 || !is_enabled_for_step(in) || !in.skip_layer_fn) {
        return output;
    }
    // From here on an empty output means failure, unlike the untouched output returned above when
    // the step is not affected.
    if (output.denoised.empty() || !present(in.cond)) return GuiderOutput{};
    output.skip_layer_denoised = in.skip_layer_fn();
    if (output.skip_layer_denoised.empty()) return GuiderOutput{};
    output.denoised += (*in.cond - output.skip_layer_denoised) * scale;
    return output;
}

AdaptiveProjectedGuidanceParams parse_adaptive_projected_guidance_args(const char* extra_args) {
    AdaptiveProjectedGuidanceParams p;
    for (const auto& kv : parse_key_value_args(extra_args, "extra sample arg")) {
        float* target = nullptr;
        if (kv.first == "apg_eta") {
            target = &p.eta;
        } else if (kv.first == "apg_momentum") {
            target = &p.momentum;
        } else if (kv.first == "apg_norm_threshold") {
            target = &p.norm_threshold;
        } else if (kv.first == "apg_norm_threshold_smoothing") {
            target = &p.norm_threshold_smoothing;
        }
        if (target != nullptr && !parse_strict_float(kv.second, *target)) {
            LOG_WARN("ignoring invalid APG extra sample arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
        }
    }
    return p;
}

// Smoothing is not tested because it acts only when norm_threshold is above 0.
bool is_adaptive_projected_guidance_enabled(const AdaptiveProjectedGuidanceParams& p) {
    return p.eta != 1.0f || p.momentum != 0.0f || p.norm_threshold > 0.0f;
}

bool parse_skip_layer_guidance_uncond_arg(const char* extra_args) {
    bool v = false;
    for (const auto& kv : parse_key_value_args(extra_args, "extra sample arg")) {
        if (kv.first != "slg_uncond") continue;
        if (!parse_strict_bool(kv.second, v)) {
            LOG_WARN("ignoring invalid SLG extra sample arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
        }
    }
    return v;
}

// The last guidance_schedule entry wins, even when it is empty.
std::vector<float> parse_guidance_schedule(const char* extra_args) {
    bool found = false;
    std::string text;
    for (const auto& kv : parse_key_value_args(extra_args, "extra sample arg")) {
        if (kv.first == "guidance_schedule") {
            found = true;
            text = kv.second;
        }
    }
    if (!found || text.empty()) return {};
    return parse_guidance_schedule_from_spec(text);
}

namespace {
// The counts are summed before anything is allocated; a schedule longer than
// this is refused with the count message instead of exhausting memory.
constexpr long long kMaxScheduleEntries = 1LL << 24;
}  // namespace

// Expands segments joined by '+': "7.5x2+3x1" becomes 7.5, 7.5, 3. One bad segment discards the
// whole schedule. A trailing '+' is accepted, while an empty segment elsewhere is an error.
std::vector<float> parse_guidance_schedule_from_spec(std::string spec) {
    std::vector<float> out;
    long long total = 0;
    while (!spec.empty()) {
        size_t plus = spec.find('+');
        std::string seg = plus == std::string::npos ? spec : spec.substr(0, plus);
        size_t xpos = seg.find('x');
        if (xpos == std::string::npos) {
            LOG_ERROR("Invalid guidance schedule segment: '%s' (expected <guidance>x<count>)", seg.c_str());
            return {};
        }
        std::string gtxt = seg.substr(0, xpos);
        std::string ctxt = seg.substr(xpos + 1);
        // The C conversion functions set errno on a range error but never reset it, so it is
        // cleared before each call.
        errno = 0;
        char* end = nullptr;
        float g = std::strtof(gtxt.c_str(), &end);
        if (gtxt.empty() || end == gtxt.c_str() || *end != '\0' || errno == ERANGE || std::isnan(g)) {
            LOG_ERROR("Invalid guidance value in guidance schedule: '%s'", gtxt.c_str());
            return {};
        }
        errno = 0;
        end = nullptr;
        long c = std::strtol(ctxt.c_str(), &end, 10);
        if (ctxt.empty() || end == ctxt.c_str() || *end != '\0' || errno == ERANGE || c > INT_MAX || c < INT_MIN) {
            LOG_ERROR("Invalid count in guidance schedule: '%s'", ctxt.c_str());
            return {};
        }
        if (c < 1) {
            LOG_ERROR("Guidance schedule count must be positive");
            return {};
        }
        // The total is at most the limit before this line and c fits an int, so the sum cannot
        // overflow.
        total += c;
        if (total > kMaxScheduleEntries) {
            LOG_ERROR("Invalid count in guidance schedule: '%s'", ctxt.c_str());
            return {};
        }
        out.insert(out.end(), static_cast<size_t>(c), g);
        if (plus == std::string::npos) return out;
        spec.erase(0, plus + 1);
    }
    return out;
}

}  // namespace guidance
}  // namespace sd
