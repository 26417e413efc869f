/*
 * Saves model evaluations during sampling by adding a stored residual (output minus input of an
 * earlier evaluation) to the current input. init_sample_cache_runtime checks the request and fills
 * one cache state in the runtime, which lives across steps; a SampleStepCacheDispatcher is a
 * short-lived view of it for one step. For each condition, before_condition either fills the
 * output or returns false, and after_condition then takes in the evaluated result. The first
 * condition seen becomes the anchor: its inputs and outputs drive the decision, and the other
 * conditions follow it, so the anchor has to be asked first in a step. Spectrum is only set up and
 * summarised here and does not pass through the dispatcher.
 */
#include "runtime/sample-cache.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "core/platform/util.h"
#include "runtime/denoiser.h"

namespace sd_sample {

// Divides by the size of a and indexes b with the same range, so b must be at least as long; the
// callers compare the sizes first.
float mean_abs_change(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty()) return 0.0f;
    float s = 0.0f;
    for (size_t i = 0; i < a.size(); i++) s += std::fabs(a[i] - b[i]);
    return s / static_cast<float>(a.size());
}

float mean_abs_size(const std::vector<float>& a) {
    if (a.empty()) return 0.0f;
    float s = 0.0f;
    for (float v : a) s += std::fabs(v);
    return s / static_cast<float>(a.size());
}

// Reads comma-separated integers into out. Null and empty text give an empty list and true, and a
// trailing comma is accepted, but an empty item as in "1,,2" fails. On failure out keeps the
// numbers read so far and error receives the offending item.
bool parse_cachedit_step_list(const char* text, std::vector<int>& out, std::string* error) {
    out.clear();
    if (text == nullptr) return true;
    std::string s(text);
    size_t pos = 0;
    while (pos < s.size()) {
        size_t comma = s.find(',', pos);
        std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // strtol sets errno only on overflow and does not clear it, so a stale ERANGE would reject
        // a good number. The INT_MAX and INT_MIN tests are needed as well, since long can be wider
        // than int.
        errno = 0;
        char* end = nullptr;
        long v = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || end == item.c_str() || errno == ERANGE || v > INT_MAX || v < INT_MIN) {
            if (error) *error = item;
            return false;
        }
        out.push_back(static_cast<int>(v));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return true;
}

// Returns false with output untouched when the condition has no residual or the element counts
// differ; otherwise output becomes input plus residual.
bool UCacheState::apply_cache(const void* cond, const sd::Tensor<float>& input, sd::Tensor<float>* output) const {
    auto it = entries.find(cond);
    if (it == entries.end() || it->second.residual.empty() || output == nullptr || input.empty() ||
        static_cast<size_t>(input.numel()) != it->second.residual.size()) {
        return false;
    }
    *output = input;
    auto& ov = output->values();
    for (size_t i = 0; i < ov.size(); i++) ov[i] += it->second.residual[i];
    return true;
}

// Scales the threshold by the block counts: 2 % up or down for each front block away from 8,
// capped at double, and 3 % down per back block, with a floor of one half. Threshold 0.08 with
// fn_blocks 12 and bn_blocks 4 gives 0.08 * 1.08 * 0.88, about 0.076. Counts of 0 or less leave it
// alone.
float CacheDitConditionState::effective_threshold() const {
    float limit = threshold;
    if (fn_blocks > 0) {
        limit *= std::min(static_cast<float>(fn_blocks - 8) * 0.02f + 1.0f, 2.0f);
    }
    if (bn_blocks > 0) {
        float f = 1.0f - static_cast<float>(bn_blocks) * 0.03f;
        limit *= f > 0.5f ? f : 0.5f;
    }
    return limit;
}

// ------------------------------------------------------------------ setup

namespace {
// Turns progress fractions into noise levels: a start of 0.25 asks the denoiser for the sigma at t
// = 749.25. A start of 0 means no upper bound, and an end of 1 keeps the window open for any sigma
// above 0. An end of 0 or less gives an empty window. The denoiser must not be null; both callers
// check it.
void window_from_denoiser(StepCacheCommon& s, Denoiser* d, float start_percent, float end_percent) {
    s.start_sigma = start_percent == 0.0f ? FLT_MAX : d->t_to_sigma((1.0f - start_percent) * 999.0f);
    if (end_percent <= 0.0f) {
        s.end_sigma = FLT_MAX;
    } else if (end_percent >= 1.0f) {
        s.end_sigma = 0.0f;
    } else {
        s.end_sigma = d->t_to_sigma((1.0f - end_percent) * 999.0f);
    }
}

// Returns the step count when the list holds two or more values, else 0.
int window_from_sigmas(StepCacheCommon& s, const std::vector<float>& sigmas, float fs, float fe) {
    const int n = static_cast<int>(sigmas.size());
    if (n < 2) return 0;
    const int steps = n - 1;
    // Nine sigmas make 8 steps, so fractions 0.25 and 0.75 pick sigmas[2] and sigmas[6]. A
    // fraction of 1 would pick the final sigma and is pulled back to index n - 2. Taking the
    // larger value as start keeps the window in order whatever way the list runs.
    int i_s = static_cast<int>(fs * static_cast<float>(steps));
    int i_e = static_cast<int>(fe * static_cast<float>(steps));
    if (i_s >= steps) i_s = n - 2;
    if (i_e >= steps) i_e = n - 2;
    i_s = std::max(i_s, 0);
    i_e = std::max(i_e, 0);
    s.start_sigma = std::max(sigmas[i_s], sigmas[i_e]);
    s.end_sigma = std::min(sigmas[i_s], sigmas[i_e]);
    return steps;
}

bool percent_range_ok(const sd_cache_params_t& p) {
    return p.start_percent >= 0.0f && p.start_percent < 1.0f && p.end_percent > 0.0f && p.end_percent <= 1.0f &&
           p.start_percent < p.end_percent;
}

// Positive infinity selects the built-in value. NaN, zero and negative values become 0, which
// prevents reuse because the accumulated change must be strictly below the limit.
float resolve_threshold(float t, float builtin) {
    if (std::isinf(t) && t > 0) return builtin;
    return t > 0.0f ? t : 0.0f;
}
}  // namespace

SampleCacheRuntime init_sample_cache_runtime(SDVersion version, const sd_cache_params_t* params, Denoiser* denoiser,
                                             const std::vector<float>& sigmas) {
    SampleCacheRuntime rt;
    if (params == nullptr || params->mode == SD_CACHE_DISABLED) return rt;
    const sd_cache_params_t& p = *params;
    const int mode = static_cast<int>(p.mode);
    // The checks below compare plain enum values, so inserting or moving a version or cache mode
    // means revisiting these ranges.
    const int v = static_cast<int>(version);
    if ((mode == 1 || mode == 2) && !percent_range_ok(p)) {
        LOG_WARN("Cache disabled due to invalid percent range (start=%.3f, end=%.3f)", p.start_percent,
                 p.end_percent);
        return rt;
    }
    switch (mode) {
        case 1: {
            if (v < 15 || v > 45) {
                LOG_WARN("EasyCache requested but not supported for this model type");
                return rt;
            }
            EasyCacheState& s = rt.easycache;
            s.enabled = true;
            s.threshold = resolve_threshold(p.threshold, 0.2f);
            s.start_percent = p.start_percent;
            s.end_percent = p.end_percent;
            s.denoiser = denoiser;
            if (denoiser == nullptr) {
                LOG_WARN("EasyCache requested but could not be initialized for this run");
                return rt;
            }
            window_from_denoiser(s, denoiser, s.start_percent, s.end_percent);
            // initialized and mode are set only after the denoiser check and the window. A return
            // before this point leaves the state unready for the dispatcher even though enabled is
            // already true.
            s.initialized = true;
            rt.mode = 1;
            LOG_INFO("EasyCache enabled - threshold: %.3f, start: %.2f, end: %.2f", s.threshold, s.start_percent,
                     s.end_percent);
            return rt;
        }
        case 2: {
            if (v > 13) {
                LOG_WARN("UCache requested but not supported for this model type (only UNET models)");
                return rt;
            }
            UCacheState& s = rt.ucache;
            s.enabled = true;
            s.threshold = resolve_threshold(p.threshold, 1.0f);
            // A decay limited to 0 to 1 lets the accumulated change fade but not grow by itself.
            s.decay = p.decay >= 1.0f ? 1.0f : std::max(p.decay, 0.0f);
            s.relative = p.relative_threshold;
            s.reset_on_compute = p.reset_on_compute;
            s.start_percent = p.start_percent;
            s.end_percent = p.end_percent;
            s.denoiser = denoiser;
            if (denoiser == nullptr) {
                LOG_WARN("UCache requested but could not be initialized for this run");
                return rt;
            }
            window_from_denoiser(s, denoiser, s.start_percent, s.end_percent);
            // With two or more sigmas this replaces the window computed from the denoiser just
            // above; with fewer, that window stands and total_steps is 0, which makes decide
            // estimate the run length.
            s.total_steps = window_from_sigmas(s, sigmas, s.start_percent, s.end_percent);
            s.initialized = true;
            rt.mode = 2;
            LOG_INFO("UCache enabled - threshold: %.3f, start: %.2f, end: %.2f, decay: %.2f, relative: %s, reset: %s",
                     s.threshold, s.start_percent, s.end_percent, s.decay, s.relative ? "true" : "false",
                     s.reset_on_compute ? "true" : "false");
            return rt;
        }
        case 3:
        case 4:
        case 5: {
            if (v < 15 || v > 45) {
                LOG_WARN("CacheDIT requested but not supported for this model type (only DiT models)");
                return rt;
            }
            CacheDitConditionState& s = rt.cachedit;
            std::string bad;
            // A null list parses successfully, so the warning below only formats a list that is
            // not null.
            if (!parse_cachedit_step_list(p.cachedit_step_list, s.step_list, &bad)) {
                // A malformed list from the request is refused here rather
                // than left to throw inside the run.
                LOG_WARN("CacheDIT disabled: invalid step list item '%s' in '%s'", bad.c_str(), p.cachedit_step_list);
                s.step_list.clear();
                return rt;
            }
            s.fn_blocks = p.fn_blocks;
            s.bn_blocks = p.bn_blocks;
            s.threshold = p.cachedit_threshold;
            s.warmup = p.cachedit_warmup;
            s.warmup_countdown = p.cachedit_warmup;
            s.aux_1 = p.cachedit_aux_1;
            s.aux_2 = p.cachedit_aux_2;
            s.aux_4 = p.cachedit_aux_4;
            s.aux_flag = p.cachedit_aux_flag;
            // The third of the four integers after the warm-up is the
            // TaylorSeer derivative order.
            s.taylorseer_order = p.cachedit_aux_3;
            s.dbcache = mode == 3 || mode == 5;
            s.taylorseer = mode == 4 || mode == 5;
            if (s.taylorseer) {
                int order = std::max(0, s.taylorseer_order);
                // Index 0 holds the output itself and index k its k-th difference, hence order + 1
                // lists; a negative order counts as 0.
                s.derivatives.assign(order + 1, {});
                s.prev_derivatives.assign(order + 1, {});
            }
            s.enabled = s.dbcache || s.taylorseer;
            s.initialized = s.enabled;
            // CacheDIT uses fixed fractions, not the request's percentages, which is why the range
            // check above covers modes 1 and 2 only.
            window_from_sigmas(s, sigmas, 0.15f, 0.95f);
            rt.mode = 3;
            const char* name = mode == 3 ? "DBCache" : (mode == 4 ? "TaylorSeer" : "DBCache+TaylorSeer");
            LOG_INFO("CacheDIT enabled - mode: %s, Fn: %d, Bn: %d, threshold: %.3f, warmup: %d", name, p.fn_blocks,
                     p.bn_blocks, p.cachedit_threshold, p.cachedit_warmup);
            return rt;
        }
        case 6: {
            if (v == 14 || v == 46 || v >= 47 || v < 0) {
                LOG_WARN("Spectrum requested but not supported for this model type (only UNET and DiT models)");
                return rt;
            }
            // rt.mode is not touched here: Spectrum has its own flag and state, and the
            // dispatcher's state() does not cover it.
            rt.spectrum.setup(p, sigmas);
            rt.spectrum_enabled = true;
            LOG_INFO("Spectrum enabled - w: %.2f, m: %d, lam: %.2f, window: %d, flex: %.2f, warmup: %d, stop: %.0f%%",
                     p.spectrum_w, p.spectrum_m, p.spectrum_lam, p.spectrum_window, p.spectrum_flex,
                     p.spectrum_warmup, p.spectrum_stop_percent * 100.0f);
            return rt;
        }
        default:
            return rt;
    }
}

// ------------------------------------------------------------------ dispatcher

SampleStepCacheDispatcher::SampleStepCacheDispatcher(SampleCacheRuntime& runtime, int step, float sigma)
    : runtime_(runtime), step_(step), sigma_(sigma), step_index_(std::max(step, 0) - 1) {
    // Steps count from 1, so step 5 has index 4, while 0 and negative steps give -1 and switch
    // caching off for this dispatcher. Comparing last_step keeps a decision already taken when a
    // second dispatcher is built for the same step.
    if (step_index_ != -1 && state_ready()) {
        StepCacheCommon* s = state();
        if (s->last_step != step_index_) start_step();
    }
}

StepCacheCommon* SampleStepCacheDispatcher::state() const {
    switch (runtime_.mode) {
        case 1: return &runtime_.easycache;
        case 2: return &runtime_.ucache;
        case 3: return &runtime_.cachedit;
        default: return nullptr;
    }
}

bool SampleStepCacheDispatcher::state_ready() const {
    StepCacheCommon* s = state();
    return s != nullptr && s->initialized && s->enabled;
}

// Clears the flags of the previous step and tests the window. The anchor, residuals and
// accumulated change are kept, since they belong to the whole run.
void SampleStepCacheDispatcher::start_step() {
    StepCacheCommon* s = state();
    s->last_step = step_index_;
    s->skipped = false;
    s->active = false;
    if (runtime_.mode == 1) runtime_.easycache.input_change_measured = false;
    if (runtime_.mode == 2) runtime_.ucache.input_change_measured = false;
    // Active means end_sigma < sigma <= start_sigma: for a window from 10 to 1, sigma 10 takes
    // part and sigma 1 does not. The negated comparison also makes a NaN sigma inactive.
    if (sigma_ > s->start_sigma || !(sigma_ > s->end_sigma)) return;
    s->active = true;
    if (runtime_.mode == 3 && runtime_.cachedit.warmup_countdown > 0) runtime_.cachedit.warmup_countdown--;
}

// Applies the stored residual without touching flags or counters, so it serves both the anchor and
// the conditions that follow it. False means there is no residual of matching size and output was
// not written.
bool SampleStepCacheDispatcher::reuse(const void* cond, const sd::Tensor<float>& input, sd::Tensor<float>* output) {
    const std::vector<float>* residual = nullptr;
    switch (runtime_.mode) {
        case 1: {
            auto it = runtime_.easycache.entries.find(cond);
            if (it != runtime_.easycache.entries.end()) residual = &it->second.residual;
            break;
        }
        case 2: return runtime_.ucache.apply_cache(cond, input, output);
        case 3: {
            auto it = runtime_.cachedit.entries.find(cond);
            if (it != runtime_.cachedit.entries.end()) residual = &it->second.residual;
            break;
        }
        default: break;
    }
    if (residual == nullptr || residual->empty() || residual->size() != static_cast<size_t>(input.numel())) {
        return false;
    }
    *output = input;
    auto& ov = output->values();
    for (size_t i = 0; i < ov.size(); i++) ov[i] += (*residual)[i];
    return true;
}

namespace {
// Tells whether there is enough history to predict the output change. The input change is measured
// before the rate is checked, because change_cache_update needs it to form the first rate. So the
// first evaluation stores a reference, the second yields a rate, and the third step is the
// earliest that can be skipped.
template <typename S, typename E>
bool change_cache_prepare(S& s, const std::unordered_map<const void*, E>& entries, const void* anchor,
                          const sd::Tensor<float>& x) {
    if (!s.has_prev_input || !s.has_prev_output) return false;
    auto it = entries.find(anchor);
    if (it == entries.end() || it->second.residual.empty()) return false;
    if (static_cast<size_t>(x.numel()) != s.prev_input.size()) return false;
    s.input_change = mean_abs_change(x.values(), s.prev_input);
    s.input_change_measured = true;
    if (!s.output_size_positive || !s.has_rate) return false;
    if (!(s.input_change > 0.0f && s.output_size > 0.0f)) return false;
    return true;
}
}  // namespace

// Decides for the anchor whether this step can be skipped, and fills output if so. Modes 1 and 2
// predict the output change as input change times rate and add it up over steps; mode 3 compares
// the input directly with the last stored one.
bool SampleStepCacheDispatcher::decide(const void* anchor, const sd::Tensor<float>& x, sd::Tensor<float>* output) {
    bool reuse_now = false;
    switch (runtime_.mode) {
        case 1: {
            EasyCacheState& s = runtime_.easycache;
            if (!change_cache_prepare(s, s.entries, anchor, x)) return false;
            // An input change of 0.02, a rate of 1.5 and an output size of 0.5 add 0.06. If that
            // repeats with threshold 0.2, the sums 0.06, 0.12 and 0.18 are reused, and the fourth,
            // 0.24, forces an evaluation and restarts the sum.
            s.accumulated_change = (s.input_change * s.rate) / s.output_size + s.accumulated_change;
            if (s.threshold > s.accumulated_change) {
                reuse_now = true;
            } else {
                s.accumulated_change = 0.0f;
            }
            break;
        }
        case 2: {
            UCacheState& s = runtime_.ucache;
            if (!change_cache_prepare(s, s.entries, anchor, x)) return false;
            float a = s.input_change * s.rate;
            if (s.relative) {
                float d = std::max(1e-6f, s.output_size);
                float r = s.average_ready ? std::max(1e-6f, std::max(1.0f, s.normaliser_factor) * s.average_output_change)
                                          : d;
                // The divisor is the geometric mean of the output size and the usual output
                // change, both floored at 1e-6 to avoid dividing by 0. A prediction of 0.03 with
                // output size 0.5, average change 0.02 and a normaliser of at most 1 gives 0.03 /
                // 0.1 = 0.3. Without an average yet, it is simply divided by the output size.
                a = a / std::sqrt(r * d);
            }
            // Each reuse in a row weighs more. With a = 0.1 and decay 0.9 the sum goes 0.1, then
            // 0.15 + 0.09 = 0.24, then 0.2 + 0.216 = 0.416.
            s.accumulated_change = ((static_cast<float>(s.consecutive_reuses) * 0.5f + 1.0f) * a) +
                                   s.decay * s.accumulated_change;
            // Progress counts evaluated anchor calls, not skipped steps. With an unknown length, 3
            // calls give 3 / 20 = 0.15, still early; from 10 calls on it stays at 0.5, so the late
            // factor is not reached.
            int N = s.total_steps > 0 ? s.total_steps : std::max(2 * s.real_calls, 20);
            float progress = static_cast<float>(s.real_calls) / static_cast<float>(N);
            float factor;
            if (progress >= 1.0f) {
                factor = s.late_factor;
            } else if (progress < 0.2f) {
                factor = s.early_factor;
            } else if (progress > 0.8f) {
                factor = s.late_factor;
            } else {
                factor = 1.0f;
            }
            float limit = s.threshold * factor;
            // Without relative mode the sum is in units of the output, so the limit has to be
            // scaled to the same units.
            if (!s.relative) limit = limit * s.output_size;
            if (limit > s.accumulated_change) {
                s.consecutive_reuses++;
                reuse_now = true;
            } else if (s.reset_on_compute) {
                s.accumulated_change = 0.0f;
            }
            break;
        }
        case 3: {
            CacheDitConditionState& s = runtime_.cachedit;
            auto it = s.entries.find(anchor);
            if (it == s.entries.end() || !it->second.valid) return false;
            const auto& prev = it->second.prev_input;
            if (static_cast<size_t>(x.numel()) != prev.size()) return false;
            float num = 0.0f, den = 0.0f;
            for (size_t i = 0; i < prev.size(); i++) num += std::fabs(prev[i] - x.values()[i]);
            for (size_t i = 0; i < prev.size(); i++) den += std::fabs(prev[i]);
            // Relative L1 distance: a summed difference of 3 against a summed size of 100 gives
            // 0.03. The small constant avoids dividing by 0 for an all-zero input. Nothing
            // accumulates between steps in this mode.
            float diff = num / (den + 1e-6f);
            reuse_now = s.effective_threshold() > diff;
            break;
        }
        default: return false;
    }
    if (!reuse_now) return false;
    StepCacheCommon* s = state();
    // The step is marked and counted only after the output has been filled. The count is of steps,
    // not conditions, because only the anchor gets here.
    if (!reuse(anchor, x, output)) return false;
    s->skipped = true;
    s->skip_count++;
    return true;
}

// True means output holds the result for this condition; false means it has to be evaluated. A
// null condition or output, a step index of -1 and an unready state all give false.
bool SampleStepCacheDispatcher::before_condition(const void* cond, const sd::Tensor<float>& input,
                                                 sd::Tensor<float>* output) {
    if (step_index_ == -1 || cond == nullptr || output == nullptr || !state_ready()) return false;
    StepCacheCommon* s = state();
    // The constructor has normally started the step already; this branch covers a last_step that
    // has changed since. No decision exists for the step yet, so any condition but the anchor is
    // refused.
    if (s->last_step != step_index_) {
        start_step();
        if (!s->active) return false;
        if (s->need_anchor) {
            s->anchor = cond;
            s->need_anchor = false;
        } else if (cond != s->anchor) {
            return false;
        }
        return decide(cond, input, output);
    }
    if (!s->active) return false;
    if (s->need_anchor) {
        s->anchor = cond;
        s->need_anchor = false;
    }
    // Once the anchor was skipped, the others reuse their own residuals without a test of their
    // own. One lacking a matching residual still gets false and must be evaluated.
    if (s->skipped) return reuse(cond, input, output);
    if (cond == s->anchor) return decide(cond, input, output);
    return false;
}

namespace {
// Takes in an evaluated result for modes 1 and 2. Every condition refreshes its residual, but only
// the anchor updates the history used for predictions. Differing sizes clear the residual so that
// it cannot be reused, while an empty tensor leaves the old one in place.
template <typename S>
void change_cache_update(S& s, bool ucache, const void* cond, const sd::Tensor<float>& x, const sd::Tensor<float>& y,
                         std::vector<float>& residual) {
    if (!x.empty() && !y.empty()) {
        if (x.numel() == y.numel()) {
            residual.resize(y.values().size());
            for (size_t i = 0; i < residual.size(); i++) residual[i] = y.values()[i] - x.values()[i];
        } else {
            residual.clear();
        }
    }
    if (cond != s.anchor) return;
    s.prev_input = x.values();
    s.has_prev_input = true;
    float output_change = 0.0f;
    // This must come before prev_output is overwritten below. Outputs of different size count as
    // no change.
    if (s.has_prev_output && s.prev_output.size() == y.values().size()) {
        output_change = mean_abs_change(y.values(), s.prev_output);
    }
    if constexpr (std::is_same<S, UCacheState>::value) {
        if (std::isfinite(output_change) && output_change > 0.0f) {
            // Running average with weight 0.2 for the new value: 0.10 followed by 0.20 gives 0.12.
            // The first change is taken as it is.
            s.average_output_change =
                s.average_ready ? 0.8f * s.average_output_change + 0.2f * output_change : output_change;
            s.average_ready = true;
        }
    }
    s.prev_output = y.values();
    s.has_prev_output = true;
    s.output_size = mean_abs_size(y.values());
    s.output_size_positive = s.output_size > 0.0f;
    // Both changes are measured against the same earlier evaluation, so their ratio is the output
    // change per unit of input change, such as 0.03 / 0.02 = 1.5. If either is missing or not
    // positive, the former rate stays in use.
    if (s.input_change_measured && s.input_change > 0.0f && output_change > 0.0f &&
        std::isfinite(output_change / s.input_change)) {
        s.rate = output_change / s.input_change;
        s.has_rate = true;
    }
    // EasyCache starts a new sum after every evaluated anchor, including those where decide
    // returned before reaching its own reset.
    if (!ucache) s.accumulated_change = 0.0f;
    s.input_change_measured = false;
}
}  // namespace

// Expects the input and the evaluated output of one condition. Outside the window nothing is
// recorded, so history starts with the first active step.
void SampleStepCacheDispatcher::after_condition(const void* cond, const sd::Tensor<float>& x,
                                                const sd::Tensor<float>& y) {
    if (step_index_ == -1 || cond == nullptr || !state_ready()) return;
    StepCacheCommon* st = state();
    if (!st->active) return;
    switch (runtime_.mode) {
        case 1: {
            EasyCacheState& s = runtime_.easycache;
            change_cache_update(s, false, cond, x, y, s.entries[cond].residual);
            break;
        }
        case 2: {
            UCacheState& s = runtime_.ucache;
            std::vector<float>& residual = s.entries[cond].residual;
            if (cond == s.anchor) {
                // An evaluated anchor ends the streak of reuses, and real_calls moves the progress
                // estimate in decide forward.
                s.consecutive_reuses = 0;
                s.real_calls++;
            }
            change_cache_update(s, true, cond, x, y, residual);
            break;
        }
        case 3: {
            CacheDitConditionState& s = runtime_.cachedit;
            auto& e = s.entries[cond];
            if (!x.empty() && !y.empty() && x.numel() == y.numel()) {
                e.residual.resize(y.values().size());
                for (size_t i = 0; i < e.residual.size(); i++) e.residual[i] = y.values()[i] - x.values()[i];
                e.prev_input = x.values();
                e.prev_output = y.values();
                e.valid = true;
            } else {
                // Clearing valid makes decide refuse this entry until a matching pair has been
                // stored again.
                e.residual.clear();
                e.prev_input.clear();
                e.prev_output.clear();
                e.valid = false;
            }
            if (s.taylorseer && cond == s.anchor && !s.derivatives.empty()) {
                // The old lists are copied first, since every new difference needs the old value
                // of the order below it.
                s.prev_derivatives = s.derivatives;
                s.derivatives[0] = y.values();
                // Evaluations may lie several steps apart, so differences are divided by that
                // distance: outputs 2.0 at index 4 and 3.0 at index 6 give a first difference of
                // 0.5.
                const float dist = static_cast<float>(std::max(1, step_index_ - s.last_derivative_step));
                // Orders are filled upwards because each uses the one just computed. One more
                // order becomes available per evaluation: the first gives only the output, the
                // second adds the first difference.
                for (size_t k = 0; k + 1 < s.derivatives.size(); k++) {
                    const auto& pk = s.prev_derivatives[k];
                    if (!pk.empty() && pk.size() == y.values().size()) {
                        std::vector<float> dk(pk.size());
                        for (size_t i = 0; i < dk.size(); i++) dk[i] = (s.derivatives[k][i] - pk[i]) / dist;
                        s.derivatives[k + 1] = std::move(dk);
                    } else {
                        s.derivatives[k + 1].clear();
                    }
                }
                s.last_derivative_step = step_index_;
            }
            break;
        }
        default: break;
    }
}

// Reflects the anchor's decision; another condition may still have been evaluated in the same
// step.
bool SampleStepCacheDispatcher::is_step_skipped() const {
    if (!state_ready()) return false;
    StepCacheCommon* s = state();
    return s->active && s->skipped;
}

void log_sample_cache_summary(const SampleCacheRuntime& rt, uint64_t total) {
    const size_t tot = static_cast<size_t>(total);
    if (rt.mode >= 1 && rt.mode <= 3 && total > 0) {
        const char* name = rt.mode == 1 ? "EasyCache" : (rt.mode == 2 ? "UCache" : "CacheDIT");
        int k = rt.mode == 1 ? rt.easycache.skip_count : (rt.mode == 2 ? rt.ucache.skip_count : rt.cachedit.skip_count);
        // Skipping 5 of 20 steps is reported as 20 / 15, a 1.33x speedup. The factor is left out
        // once k reaches total, where the unsigned difference would be 0 or wrap.
        if (k <= 0) {
            LOG_INFO("%s completed without skipping steps", name);
        } else if (static_cast<uint64_t>(k) < total) {
            double speed = static_cast<double>(total) / static_cast<double>(total - static_cast<uint64_t>(k));
            LOG_INFO("%s skipped %d/%zu steps (%.2fx estimated speedup)", name, k, tot, speed);
        } else {
            LOG_INFO("%s skipped %d/%zu steps", name, k, tot);
        }
    }
    if (rt.spectrum_enabled && rt.spectrum.forecast_count > 0 && total > 0) {
        int k = rt.spectrum.forecast_count;
        // Here the total itself stands in as the factor when no step was left to evaluate, which
        // again avoids the zero or wrapped divisor.
        double speed = static_cast<uint64_t>(k) < total
                           ? static_cast<double>(total) / static_cast<double>(total - static_cast<uint64_t>(k))
                           : static_cast<double>(total);
        LOG_INFO("Spectrum skipped %d/%zu steps (%.2fx estimated speedup)", k, tot, speed);
    }
}

}  // namespace sd_sample
