/*
 * Checks the caches that let a sampler skip model runs, and the Spectrum forecaster, by comparing
 * decisions, outputs, counters and log lines with values worked out by hand. The cache tests build
 * a SampleCacheRuntime from defaults() and drive it through one SampleStepCacheDispatcher per
 * step: before_condition may supply a reused output, and otherwise after_condition stores the
 * fresh one. What is remembered between steps lives in the runtime, so steps have to run in order
 * on the same runtime. The Spectrum tests work on SpectrumState directly, calling either record or
 * predict for a step, and check the forecast against a separate solver in double precision.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/platform/util.h"
#include "log_capture.h"
#include "runtime/denoiser.h"
#include "runtime/sample-cache.h"
#include "runtime/spectrum.h"

using namespace sd_sample;
using Tensor = sd::Tensor<float>;

namespace {

// Fills the settings of all modes at once, so a test changes only the field it examines. The
// expected numbers throughout these tests depend on these values.
sd_cache_params_t defaults(int mode) {
    sd_cache_params_t p{};
    p.mode = static_cast<sd_cache_mode_t>(mode);
    // Infinity stands for a threshold that was not set: setup then chooses 0.2 for mode 1 and 1.0
    // for mode 2, as checked below.
    p.threshold = INFINITY;
    p.start_percent = 0.15f;
    p.end_percent = 0.95f;
    p.decay = 1.0f;
    p.relative_threshold = true;
    p.reset_on_compute = true;
    p.fn_blocks = 8;
    p.bn_blocks = 0;
    p.cachedit_threshold = 0.08f;
    p.cachedit_warmup = 8;
    p.cachedit_aux_1 = -1;
    p.cachedit_aux_2 = -1;
    p.cachedit_aux_3 = 1;
    p.cachedit_aux_4 = 1;
    p.cachedit_step_list = nullptr;
    p.cachedit_aux_flag = true;
    p.spectrum_w = 0.4f;
    p.spectrum_m = 3;
    p.spectrum_lam = 1.0f;
    p.spectrum_window = 2;
    p.spectrum_flex = 0.5f;
    p.spectrum_warmup = 4;
    p.spectrum_stop_percent = 0.9f;
    return p;
}

// Returns steps + 1 values falling evenly from 1 to 0. With 20 steps, entry 3 is 0.85 and entry 19
// is 0.05.
std::vector<float> linear_sigmas(int steps) {
    std::vector<float> s;
    for (int i = 0; i <= steps; i++) s.push_back(1.0f - static_cast<float>(i) / static_cast<float>(steps));
    return s;
}

// ------------------------------------------------------------------ setup

TEST(StepCache, SetupRefusalsAndDefaults) {
    LogCapture log;
    DiscreteFlowDenoiser flow(1.0f);
    const auto sig = linear_sigmas(20);
    // Null settings mean no caching and leave the mode at 0.
    EXPECT_EQ(init_sample_cache_runtime(VERSION_FLUX, nullptr, &flow, sig).mode, 0);

    auto bad = defaults(1);
    // The window start lies after its end, so the whole cache is refused instead of the two values
    // being swapped.
    bad.start_percent = 0.95f;
    bad.end_percent = 0.15f;
    EXPECT_EQ(init_sample_cache_runtime(VERSION_FLUX, &bad, &flow, sig).mode, 0);
    EXPECT_EQ(log.count("Cache disabled due to invalid percent range (start=0.950, end=0.150)"), 1);

    struct Case {
        int mode;
        SDVersion version;
        bool accepted;
        const char* refusal;
    };
    const Case cases[] = {
        {1, VERSION_FLUX, true, nullptr},
        {1, VERSION_SDXL, false, "EasyCache requested but not supported for this model type"},
        {2, VERSION_SD1, true, nullptr},
        {2, VERSION_SVD, false, "UCache requested but not supported for this model type (only UNET models)"},
        {3, VERSION_SD1, false, "CacheDIT requested but not supported for this model type (only DiT models)"},
        {5, VERSION_QWEN_IMAGE, true, nullptr},
        {6, VERSION_SVD, false, "Spectrum requested but not supported for this model type (only UNET and DiT models)"},
        {6, VERSION_SD1, true, nullptr},
        {6, VERSION_FLUX, true, nullptr},
        {6, VERSION_ESRGAN, false, "Spectrum requested but not supported"},
    };
    for (const auto& c : cases) {
        // Clearing the log makes the expected count of 1 belong to this case alone.
        log.lines.clear();
        auto p = defaults(c.mode);
        auto rt = init_sample_cache_runtime(c.version, &p, &flow, sig);
        // Spectrum reports success through its own flag, so mode 6 cannot be judged by rt.mode
        // like the others.
        bool on = c.mode == 6 ? rt.spectrum_enabled : rt.mode != 0;
        EXPECT_EQ(on, c.accepted) << c.mode << " " << c.version;
        if (c.refusal) {
            EXPECT_EQ(log.count(c.refusal), 1) << c.refusal;
        }
    }

    auto p1 = defaults(1);
    EXPECT_FLOAT_EQ(init_sample_cache_runtime(VERSION_FLUX, &p1, &flow, sig).easycache.threshold, 0.2f);
    // An explicit negative threshold is raised to 0; it is not treated as unset, which would have
    // given 0.2.
    p1.threshold = -1.0f;
    EXPECT_FLOAT_EQ(init_sample_cache_runtime(VERSION_FLUX, &p1, &flow, sig).easycache.threshold, 0.0f);
    auto p2 = defaults(2);
    EXPECT_FLOAT_EQ(init_sample_cache_runtime(VERSION_SD1, &p2, &flow, sig).ucache.threshold, 1.0f);
    p2.decay = -3.0f;
    EXPECT_FLOAT_EQ(init_sample_cache_runtime(VERSION_SD1, &p2, &flow, sig).ucache.decay, 0.0f);
    log.lines.clear();
    // EasyCache turns its percent window into sigmas through the denoiser, so without one it stays
    // off and says so.
    EXPECT_EQ(init_sample_cache_runtime(VERSION_FLUX, &p1, nullptr, sig).mode, 0);
    EXPECT_EQ(log.count("EasyCache requested but could not be initialized for this run"), 1);
}

TEST(StepCache, CacheDitSettings) {
    LogCapture log;
    const auto sig = linear_sigmas(20);
    // CacheDIT works without a denoiser: its window is read from the sigma schedule by position.
    auto p = defaults(3);
    // One trailing comma is accepted, while a lone comma or an empty item between two commas is
    // refused below.
    p.cachedit_step_list = "3,5,7,";
    auto rt = init_sample_cache_runtime(VERSION_FLUX, &p, nullptr, sig);
    EXPECT_EQ(rt.mode, 3);
    EXPECT_EQ(rt.cachedit.step_list, (std::vector<int>{3, 5, 7}));
    // With 8 front blocks and no back blocks the scaling factor is 1, so the configured threshold
    // applies unchanged.
    EXPECT_FLOAT_EQ(rt.cachedit.effective_threshold(), 0.08f);
    // The percents pick schedule entries: 0.15 * 20 = 3 and 0.95 * 20 = 19.
    EXPECT_FLOAT_EQ(rt.cachedit.start_sigma, sig[3]);
    EXPECT_FLOAT_EQ(rt.cachedit.end_sigma, sig[19]);
    EXPECT_EQ(log.count("CacheDIT enabled - mode: DBCache, Fn: 8, Bn: 0, threshold: 0.080, warmup: 8"), 1);

    // A step list that does not parse is refused with a message (no exception).
    for (const char* bad : {"3,x", "1,,2", "abc", ","}) {
        log.lines.clear();
        p.cachedit_step_list = bad;
        auto r = init_sample_cache_runtime(VERSION_FLUX, &p, nullptr, sig);
        EXPECT_EQ(r.mode, 0) << bad;
        EXPECT_EQ(log.count("CacheDIT disabled: invalid step list"), 1) << bad;
    }

    // Block counts with the factor they should apply to the threshold.
    struct F {
        int fn, bn;
        float factor;
    };
    // The values fit 1 + 0.02 * (fn - 8), capped at 2: fn 1 gives 0.86, fn 58 reaches 2.0 and fn
    // 100 stays there. For bn they fit 1 - 0.03 * bn with a floor of 0.5: bn 1 gives 0.97, and bn
    // 17 would give 0.49 and is raised to 0.5. An fn of 0 leaves the threshold unscaled.
    for (const F& f : {F{1, 0, 0.86f}, F{58, 0, 2.0f}, F{100, 0, 2.0f}, F{0, 0, 1.0f}, F{8, 1, 0.97f}, F{8, 17, 0.5f},
                       F{8, 40, 0.5f}}) {
        // No threshold is set on this state, so the 0.08 in the check is the default of the struct
        // itself.
        CacheDitConditionState s;
        s.fn_blocks = f.fn;
        s.bn_blocks = f.bn;
        EXPECT_NEAR(s.effective_threshold(), 0.08f * f.factor, 1e-7f) << f.fn << " " << f.bn;
    }
    auto p5 = defaults(5);
    p5.cachedit_aux_3 = 2;
    auto r5 = init_sample_cache_runtime(VERSION_FLUX, &p5, nullptr, sig);
    // Mode 5 switches both methods on together. The value 2 set above yields three derivative
    // slots, one more than the value.
    EXPECT_TRUE(r5.cachedit.dbcache && r5.cachedit.taylorseer);
    EXPECT_EQ(r5.cachedit.derivatives.size(), 3u);
}

// ------------------------------------------------------------------ dispatcher

TEST(StepCache, DispatcherWindowAndInertSteps) {
    DiscreteFlowDenoiser flow(1.0f);  // t_to_sigma(t) = (t + 1) / 1000
    auto p = defaults(1);
    auto rt = init_sample_cache_runtime(VERSION_FLUX, &p, &flow, linear_sigmas(20));
    const float start = rt.easycache.start_sigma, end = rt.easycache.end_sigma;
    // A percent of 0.15 becomes t = 0.85 * 999 = 849.15 and sigma 0.85015; 0.95 becomes t = 49.95
    // and sigma 0.05095. Sigma falls during a run, so start is the larger of the two.
    EXPECT_FLOAT_EQ(start, flow.t_to_sigma(0.85f * 999.0f));
    EXPECT_FLOAT_EQ(end, flow.t_to_sigma((1.0f - 0.95f) * 999.0f));
    // Conditions are told apart by address, so what the variable holds does not matter.
    int key = 0;
    Tensor x = tensor_1d({1.0f}), out;
    {
        // Sigma 0.5 lies inside the window, so it is the step index 0 alone that makes this step
        // inert. The runtime is left untouched, as last_step still being -1 shows.
        SampleStepCacheDispatcher d(rt, 0, 0.5f);
        EXPECT_FALSE(d.before_condition(&key, x, &out));
        EXPECT_EQ(rt.easycache.last_step, -1);
    }
    {
        // The end of the window is exclusive: a sigma equal to it is already outside.
        SampleStepCacheDispatcher d(rt, 1, end);
        EXPECT_FALSE(rt.easycache.active);
    }
    {
        // The start is inclusive. Even in an active step, a missing condition key or a missing
        // output tensor just means no reuse.
        SampleStepCacheDispatcher d(rt, 2, start);
        EXPECT_TRUE(rt.easycache.active);
        EXPECT_FALSE(d.before_condition(nullptr, x, &out));
        EXPECT_FALSE(d.before_condition(&key, x, nullptr));
    }
}

// Plays a sampler with two conditions against a runtime owned by the test. The addresses of anchor
// and other serve as cache keys, so one object has to be used for the whole run; a second one
// would look like new conditions.
struct Scripted {
    SampleCacheRuntime& rt;
    int anchor = 1, other = 2;
    // One step: anchor then the other condition; the model is y = 2x + 1.
    // Returns whether the anchor reused; out_a/out_b get the outputs used.
    bool step(int k, float sigma, float xa, float xb, float& out_a, float& out_b) {
        // A dispatcher covers a single step and is gone when the step returns. The anchor has to
        // be asked first, since its decision settles whether the step is skipped.
        SampleStepCacheDispatcher d(rt, k, sigma);
        // Both elements are equal, so the mean absolute value of a tensor is the value itself,
        // which keeps the expected numbers easy to work out.
        Tensor in_a = tensor_1d({xa, xa}), in_b = tensor_1d({xb, xb}), o;
        bool ra = d.before_condition(&anchor, in_a, &o);
        if (ra) {
            out_a = o.values()[0];
        } else {
            Tensor y = tensor_1d({2 * xa + 1, 2 * xa + 1});
            out_a = y.values()[0];
            // Called only after a real model run, with the input and output that belong together.
            // Feeding a reused output back would make the cache measure its own guesses.
            d.after_condition(&anchor, in_a, y);
        }
        Tensor ob;
        if (d.before_condition(&other, in_b, &ob)) {
            out_b = ob.values()[0];
        } else {
            Tensor y = tensor_1d({2 * xb + 1, 2 * xb + 1});
            out_b = y.values()[0];
            d.after_condition(&other, in_b, y);
        }
        // The step counts as skipped exactly when the anchor was reused; the other condition has
        // no say in it.
        EXPECT_EQ(d.is_step_skipped(), ra);
        return ra;
    }
};

TEST(StepCache, EasyCacheDecisions) {
    LogCapture log;
    DiscreteFlowDenoiser flow(1.0f);
    auto p = defaults(1);
    auto rt = init_sample_cache_runtime(VERSION_FLUX, &p, &flow, linear_sigmas(20));
    Scripted s{rt};
    float a, b;
    // Input changes 0.1 per step; output change 0.2 -> rate 2; output size 3.2.
    EXPECT_FALSE(s.step(1, 0.8f, 1.0f, 5.0f, a, b));  // no earlier call
    EXPECT_FALSE(s.step(2, 0.7f, 1.1f, 5.1f, a, b));  // no rate yet
    EXPECT_TRUE(s.step(3, 0.6f, 1.2f, 5.2f, a, b));   // 0.1 * 2 / 3.2 = 0.0625 < 0.2
    // Step 2 mapped 1.1 to 3.2, so its residual is 2.1. The result differs from the true 3.4,
    // which proves that the model was not run.
    EXPECT_NEAR(a, 1.2f + 2.1f, 1e-6f);               // input + residual of step 2
    // Each condition keeps its own residual: step 2 mapped 5.1 to 11.2, which leaves 6.1.
    EXPECT_NEAR(b, 5.2f + 6.1f, 1e-5f);               // the other condition follows
    // The input change is measured from the last step that really ran, not from the step before.
    // Step 4 therefore adds 1.3 - 1.1 = 0.2 and step 5 adds 1.4 - 1.1 = 0.3, times 2 / 3.2 each.
    EXPECT_TRUE(s.step(4, 0.5f, 1.3f, 5.3f, a, b));   // + 0.2 * 2 / 3.2 -> 0.1875
    EXPECT_FALSE(s.step(5, 0.4f, 1.4f, 5.4f, a, b));  // + 0.1875 -> 0.375: run, restart the sum
    EXPECT_FLOAT_EQ(rt.easycache.accumulated_change, 0.0f);
    EXPECT_EQ(rt.easycache.skip_count, 2);
    log_sample_cache_summary(rt, 5);
    // The speedup is total steps over steps that ran: 5 / (5 - 2) = 1.67.
    EXPECT_EQ(log.count("EasyCache skipped 2/5 steps (1.67x estimated speedup)"), 1);
}

TEST(StepCache, UCacheDecisions) {
    DiscreteFlowDenoiser flow(1.0f);
    auto p = defaults(2);
    auto rt = init_sample_cache_runtime(VERSION_SD1, &p, &flow, linear_sigmas(20));
    // The schedule holds 21 sigmas, which is 20 steps.
    EXPECT_EQ(rt.ucache.total_steps, 20);
    Scripted s{rt};
    float a, b;
    EXPECT_FALSE(s.step(1, 0.8f, 1.0f, 5.0f, a, b));
    EXPECT_FALSE(s.step(2, 0.7f, 1.1f, 5.1f, a, b));
    // a = 0.1 * 2 / sqrt(max(1.6 * 0.2) * 3.2) = 0.1976 < 0.5 (early factor, progress 2/20).
    EXPECT_TRUE(s.step(3, 0.6f, 1.2f, 5.2f, a, b));
    // The input change of 0.1 times the rate of 2 gives 0.2, divided by the square root of 0.32 *
    // 3.2, about 1.012.
    EXPECT_NEAR(rt.ucache.accumulated_change, 0.2f / std::sqrt(0.32f * 3.2f), 1e-6f);
    EXPECT_EQ(rt.ucache.consecutive_reuses, 1);
    // 1.5 * 0.3953 + 0.1976 > 0.5: run and reset.
    EXPECT_FALSE(s.step(4, 0.5f, 1.3f, 5.3f, a, b));
    // Step 4 is 0.2 away from step 2, the last real run, so its own term doubles to 0.3953. The
    // sum would reach about 0.79, well above 0.5, so the model runs and both counters start again.
    EXPECT_FLOAT_EQ(rt.ucache.accumulated_change, 0.0f);
    EXPECT_EQ(rt.ucache.consecutive_reuses, 0);
    // Steps 1, 2 and 4 ran. The count follows the anchor alone, although the other condition ran
    // in those steps too.
    EXPECT_EQ(rt.ucache.real_calls, 3);
}

// The change estimate is divided by the size of the last output. With an output of zeros that
// would be 0 / 0, so every step has to run the model, however little the input moves.
TEST(StepCache, AllZeroOutputNeverReuses) {
    DiscreteFlowDenoiser flow(1.0f);
    auto p = defaults(1);
    auto rt = init_sample_cache_runtime(VERSION_FLUX, &p, &flow, linear_sigmas(20));
    int key = 1;
    for (int k = 1; k <= 6; k++) {
        // The sigmas run from 0.75 down to 0.5, all inside the window, so the window cannot be
        // what prevents reuse.
        SampleStepCacheDispatcher d(rt, k, 0.8f - 0.05f * k);
        Tensor x = tensor_1d({1.0f + 0.01f * k}), o;
        EXPECT_FALSE(d.before_condition(&key, x, &o)) << k;
        d.after_condition(&key, x, tensor_1d({0.0f}));
    }
}

TEST(StepCache, CacheDitDecisions) {
    LogCapture log;
    auto p = defaults(3);
    const auto sig = linear_sigmas(20);
    auto rt = init_sample_cache_runtime(VERSION_FLUX, &p, nullptr, sig);
    Scripted s{rt};
    float a, b;
    // Steps count from 1, so step k uses sigma entry k - 1. Entry 3 equals the window start, which
    // still counts as inside.
    EXPECT_FALSE(s.step(4, sig[3], 1.0f, 5.0f, a, b));   // no entry yet
    // Both figures are sums over the two elements: |1.05 - 1.0| twice is 0.1, and the stored input
    // adds up to 2.
    EXPECT_TRUE(s.step(5, sig[4], 1.05f, 5.1f, a, b));   // 0.1 / 2 = 0.05 < 0.08
    // The residual comes from step 4, which mapped 1.0 to 3.0.
    EXPECT_NEAR(a, 1.05f + 2.0f, 1e-6f);
    // The comparison still uses the input of step 4, the last one that ran: |1.2 - 1.0| twice is
    // 0.4.
    EXPECT_FALSE(s.step(6, sig[5], 1.2f, 5.2f, a, b));   // 0.4 / 2 = 0.2
    // The input moved by only 0.02 / 2.4, far below the threshold, so this step would be reused if
    // the window had not ended.
    EXPECT_FALSE(s.step(20, sig[19], 1.21f, 5.2f, a, b));  // outside the window (sigma == end)
    EXPECT_EQ(rt.cachedit.skip_count, 1);
    // A condition whose input and output counts differ loses its data.
    SampleStepCacheDispatcher d(rt, 7, sig[6]);
    int c = 2;
    // The residual is output minus input element by element, so it cannot be formed when the
    // counts differ.
    d.after_condition(&c, tensor_1d({1.0f, 2.0f}), tensor_1d({1.0f}));
    EXPECT_FALSE(rt.cachedit.entries[&c].valid);
    EXPECT_TRUE(rt.cachedit.entries[&c].residual.empty());
    log_sample_cache_summary(rt, 20);
    EXPECT_EQ(log.count("CacheDIT skipped 1/20 steps (1.05x estimated speedup)"), 1);
}

// Sets the counters by hand, because the summary depends only on the mode, the skip count and the
// total.
TEST(StepCache, SummaryLines) {
    LogCapture log;
    SampleCacheRuntime rt;
    rt.mode = 1;
    rt.easycache.skip_count = 5;
    log_sample_cache_summary(rt, 20);
    EXPECT_EQ(log.count("EasyCache skipped 5/20 steps (1.33x estimated speedup)"), 1);
    rt.easycache.skip_count = 0;
    log_sample_cache_summary(rt, 20);
    EXPECT_EQ(log.count("EasyCache completed without skipping steps"), 1);
    log.lines.clear();
    // With a total of zero nothing is logged at all, not even the line about no skipped steps.
    log_sample_cache_summary(rt, 0);
    EXPECT_TRUE(log.lines.empty());
    rt.mode = 2;
    rt.ucache.skip_count = 4;
    log_sample_cache_summary(rt, 4);
    // With all steps skipped the divisor 4 - 4 of the speedup is zero, so only the part of the
    // line before it is checked.
    EXPECT_EQ(log.count("UCache skipped 4/4 steps"), 1);
}

// ------------------------------------------------------------------ Spectrum

// Drives the forecaster the way the sampling driver does and returns the
// pattern of real (R) and forecast (F) steps.
std::string timeline(SpectrumState& s, int calls) {
    std::string out;
    for (int k = 0; k < calls; k++) {
        Tensor den = tensor_1d({static_cast<float>(k), 1.0f});
        // Each turn makes one successful call, either predict or record. Both advance the step
        // counter, so the schedule of later steps depends on this pairing.
        if (s.should_forecast()) {
            // The output needs as many elements as the recorded tensors, or predict refuses it.
            Tensor f = tensor_1d({0.0f, 0.0f});
            EXPECT_TRUE(s.predict(&f));
            out += 'F';
        } else {
            s.record(den);
            out += 'R';
        }
    }
    return out;
}

TEST(Spectrum, TimelineWithDefaults) {
    auto p = defaults(6);
    SpectrumState s;
    s.setup(p, linear_sigmas(20));
    EXPECT_EQ(s.stop_step, 18);
    EXPECT_EQ(s.capacity, 6);
    // Four warmup steps run first. After that each group ends in one real step, and its length is
    // the whole part of a window that starts at 2 and grows by 0.5: 2, 2.5, 3, 3.5 and 4 give FR,
    // FR, FFR, FFR and FFFR. Steps 18 and 19 are real because forecasting stops at 0.9 * 20 = 18.
    EXPECT_EQ(timeline(s, 20), "RRRRFRFRFFRFFRFFFRRR");
    EXPECT_EQ(s.forecast_count, 9);
}

TEST(Spectrum, NeverForecastsWithUnitWindow) {
    auto p = defaults(6);
    p.spectrum_window = 1;
    // Without growth the window stays at 1, which leaves room for the real step only.
    p.spectrum_flex = 0.0f;
    SpectrumState s;
    s.setup(p, linear_sigmas(30));
    EXPECT_EQ(timeline(s, 30), std::string(30, 'R'));
}

TEST(Spectrum, HistoryCapacity) {
    SpectrumState s;
    s.setup(defaults(6), linear_sigmas(20));
    // Seven records go into a history of six, so the first one is dropped and the value 1 becomes
    // the oldest. Times must be dropped together with their predictions, or the fit would pair
    // values with wrong times.
    for (int k = 0; k < 7; k++) s.record(tensor_1d({static_cast<float>(k)}));
    ASSERT_EQ(s.history_predictions.size(), 6u);
    EXPECT_EQ(s.history_predictions.front()[0], 1.0f);
    EXPECT_FLOAT_EQ(s.history_times.front(), SpectrumState::time_of(1));
}

// Ridge fit at the query time, solved independently in double precision by
// Gaussian elimination on the normal equations.
double ridge_fit(const std::vector<float>& times, const std::vector<double>& ys, double tq, int m, double lam) {
    // A degree of m needs m + 1 basis functions, the constant included.
    const int b = m + 1, N = static_cast<int>(times.size());
    auto basis = [&](double t) {
        std::vector<double> v(b);
        v[0] = 1.0;
        if (b > 1) v[1] = t;
        // Chebyshev recurrence. For t = 0.5 the values are 1, 0.5, -0.5 and -1.
        for (int k = 2; k < b; k++) v[k] = 2 * t * v[k - 1] - v[k - 2];
        return v;
    };
    // The extra column holds the right-hand side, so elimination transforms it along with the
    // matrix.
    std::vector<std::vector<double>> A(b, std::vector<double>(b + 1, 0.0));
    for (int r = 0; r < N; r++) {
        auto x = basis(times[r]);
        for (int i = 0; i < b; i++) {
            for (int j = 0; j < b; j++) A[i][j] += x[i] * x[j];
            A[i][b] += x[i] * ys[r];
        }
    }
    // The penalty is added to every diagonal entry, the constant term too, so even constant data
    // is pulled slightly towards zero.
    for (int i = 0; i < b; i++) A[i][i] += lam;
    // Rows are never exchanged. That works because a positive lam makes the matrix positive
    // definite and keeps the pivots above zero; do not call this with lam 0 and too few samples.
    for (int i = 0; i < b; i++) {
        for (int k = i + 1; k < b; k++) {
            double f = A[k][i] / A[i][i];
            for (int j = i; j <= b; j++) A[k][j] -= f * A[i][j];
        }
    }
    std::vector<double> c(b);
    // Back substitution from the last coefficient up, since each row needs the ones after it.
    for (int i = b - 1; i >= 0; i--) {
        double v = A[i][b];
        for (int j = i + 1; j < b; j++) v -= A[i][j] * c[j];
        c[i] = v / A[i][i];
    }
    auto q = basis(tq);
    double fit = 0.0;
    for (int i = 0; i < b; i++) fit += q[i] * c[i];
    return fit;
}

TEST(Spectrum, ForecastBlend) {
    // Weight 0 leaves only the extrapolation, weight 1 only the ridge fit, and 0.4 mixes them.
    for (float w : {0.0f, 1.0f, 0.4f}) {
        auto p = defaults(6);
        p.spectrum_w = w;
        SpectrumState s;
        s.setup(p, linear_sigmas(20));
        std::vector<double> ys;
        for (int k = 0; k < 5; k++) {
            ys.push_back(static_cast<double>(k * k));
            s.record(tensor_1d({static_cast<float>(k * k), 2.0f}));
        }
        const std::vector<float> times = s.history_times;
        // The query time has to be read before predict, because a successful forecast moves
        // step_counter on.
        const double tq = SpectrumState::time_of(s.step_counter);
        Tensor out = tensor_1d({0.0f, 0.0f});
        ASSERT_TRUE(s.predict(&out));
        const float last = 16.0f, prev = 9.0f;
        // The extrapolation adds half of the last difference: (16 - 9) * 0.5 + 16 = 19.5.
        const double extrap = (last - prev) * 0.5 + last;
        const double fit = ridge_fit(times, ys, tq, 3, 1.0);
        EXPECT_NEAR(out.values()[0], w * fit + (1 - w) * extrap, 1e-3) << w;
        if (w == 0.0f) {
            // With weight 0 the fit must contribute nothing at all, so the comparison is exact.
            EXPECT_EQ(out.values()[0], (last - prev) * 0.5f + last);
        }
        // The second element is always 2, so its extrapolation is 2 as well, but the penalty
        // shrinks the fit and the blend need not be 2.
        EXPECT_NEAR(out.values()[1], w * ridge_fit(times, std::vector<double>(5, 2.0), tq, 3, 1.0) + (1 - w) * 2.0,
                    1e-4);
    }
}

TEST(Spectrum, SingularSystemsAreHandled) {
    // lam 0 with fewer history entries than basis functions: the diagonal boost.
    auto p = defaults(6);
    p.spectrum_lam = 0.0f;
    SpectrumState s;
    s.setup(p, linear_sigmas(20));
    // Two samples against four basis functions give a matrix of rank two at most, which cannot be
    // factorised as it stands when lam is 0.
    s.record(tensor_1d({1.0f}));
    s.record(tensor_1d({2.0f}));
    Tensor out = tensor_1d({0.0f});
    EXPECT_TRUE(s.predict(&out));
    EXPECT_TRUE(std::isfinite(out.values()[0]));
    // A system that cannot be factorised even after the boost (here: times
    // that are not numbers) gives no forecast instead of dividing by zero;
    // the step runs the network.
    SpectrumState z;
    z.setup(defaults(6), linear_sigmas(20));
    z.record(tensor_1d({1.0f}));
    z.record(tensor_1d({2.0f}));
    // Replaces the times after recording, keeping the count at two so that only their values are
    // at fault.
    z.history_times = {NAN, NAN};
    Tensor o2 = tensor_1d({5.0f});
    const int before = z.step_counter;
    // A failed forecast must leave no trace: the output, the step counter and the forecast count
    // keep their values, so the caller can still run this step normally.
    EXPECT_FALSE(z.predict(&o2));
    EXPECT_EQ(o2.values()[0], 5.0f);
    EXPECT_EQ(z.step_counter, before);
    EXPECT_EQ(z.forecast_count, 0);
    // Mismatched sizes are refused.
    Tensor wrong = tensor_1d({0.0f, 0.0f});
    // The history of s holds one element per entry, so an output of two elements does not match.
    EXPECT_FALSE(s.predict(&wrong));
}

TEST(SpectrumDeathTest, NullOutputAborts) {
    // Set before the death test starts its child process, which inherits it and then aborts
    // without printing a backtrace.
    setenv("GGML_NO_BACKTRACE", "1", 1);
    SpectrumState s;
    // The state was never set up, so the null check has to come before anything that needs
    // history.
    EXPECT_DEATH(s.predict(nullptr), "denoised != nullptr");
}

}  // namespace
