/*
 * Checks the denoisers and sigma schedules against fixed numbers worked out beforehand, without
 * running a model. The tests first pin each denoiser's mapping between timestep and sigma, then
 * call schedules on their own with a step count, a sigma range and a callback from timestep to
 * sigma. The last group goes through the denoiser's own get_sigmas, which picks a schedule,
 * applies the extra argument string and returns the list. Small helpers compare lists, record the
 * timesteps asked for and build a denoiser whose table is filled. Most state is local to a test,
 * so expected values depend on the calls made earlier in that test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/util.h"
#include "log_capture.h"
#include "runtime/denoiser.h"
#include "runtime/schedulers.h"

namespace {

// The empty list selects the built-in alphas. The call is needed before sigmas or log_sigmas is
// read, because the table is filled by it and not by construction.
std::shared_ptr<CompVisDenoiser> compvis() {
    auto d = std::make_shared<CompVisDenoiser>();
    d->set_alphas_cumprod({});
    return d;
}

// The size check comes first so that the loop cannot index past the end of want. ASSERT_EQ returns
// from this helper alone, so the calling test carries on after a size mismatch. A tol of 0 asks
// for exact equality.
void expect_list(const std::vector<float>& got, const std::vector<float>& want, float tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], want[i], tol) << what << " [" << i << "]";
}

// Records the timesteps a schedule hands to t_to_sigma.
struct Recorder {
    // Grows over all calls and is never cleared, so each schedule under test needs its own
    // Recorder.
    std::vector<float> ts;
    // The callback holds a pointer to this Recorder, which must therefore outlive it and stay
    // where it is. It returns t unchanged, so the sigmas a schedule produces through it are the
    // timesteps themselves.
    t_to_sigma_fn fn() {
        return [this](float t) {
            ts.push_back(t);
            return t;
        };
    }
};

// ------------------------------------------------------------------ denoisers

TEST(Denoiser, CompVisTable) {
    auto d = compvis();
    EXPECT_NEAR(d->sigmas[0], 0.0291672f, 1e-6f);
    EXPECT_NEAR(d->sigmas[999], 14.6146f, 1e-3f);
    for (int k : {0, 1, 250, 500, 998, 999}) {
        EXPECT_NEAR(d->sigma_to_t(d->sigmas[k]), static_cast<float>(k), 2e-3f) << k;
        // At a whole timestep there is nothing to interpolate, so the result must equal the
        // exponential of the stored log sigma bit for bit.
        EXPECT_EQ(d->t_to_sigma(static_cast<float>(k)), std::exp(d->log_sigmas[k])) << k;
    }
    // This is the geometric mean of entries 400 and 401. It maps back to 400.5 because
    // interpolation is linear in log sigma, not in sigma.
    float mid = std::exp((d->log_sigmas[400] + d->log_sigmas[401]) * 0.5f);
    EXPECT_NEAR(d->sigma_to_t(mid), 400.5f, 2e-3f);
    // Sigmas beyond the table clamp to its ends: 0.0001 lies below the first entry of about 0.029
    // and gives 0, while 100 lies above the last of about 14.6 and gives 999.
    EXPECT_EQ(d->sigma_to_t(0.0001f), 0.0f);
    EXPECT_EQ(d->sigma_to_t(100.0f), 999.0f);
    for (float s : {0.05f, 0.7f, 3.3f, 12.0f}) EXPECT_NEAR(d->t_to_sigma(d->sigma_to_t(s)), s, s * 1e-4f);
    // Timesteps a hair outside the table stay inside it.
    EXPECT_EQ(d->t_to_sigma(-1e-4f), d->t_to_sigma(0.0f));
    // Floats near 999 are about 0.00006 apart, so 999.0001f is a distinct value past the last
    // index. Rounding it up without a clamp would ask for entry 1000 of a table that ends at 999.
    EXPECT_EQ(d->t_to_sigma(999.0001f), d->t_to_sigma(999.0f));
}

TEST(Denoiser, FactoryAndTableRefresh) {
    // The flags say which dynamic_casts must succeed. Each row with flux set also has flow set,
    // since a FluxFlowDenoiser is a DiscreteFlowDenoiser too. The version matters as well as the
    // kind: SD3_FLOW_PRED gives the plain flow type for SD3 and the flux type for LTXAV.
    struct Case {
        prediction_kind_t kind;
        SDVersion version;
        bool compvis;
        bool flow;
        bool flux;
    };
    const Case cases[] = {
        {EPS_PRED, VERSION_SD1, true, false, false},        {V_PRED, VERSION_SD2, true, false, false},
        {EDM_V_PRED, VERSION_SDXL, true, false, false},     {SD3_FLOW_PRED, VERSION_SD3, false, true, false},
        {SD3_FLOW_PRED, VERSION_LTXAV, false, true, true},  {FLUX_FLOW_PRED, VERSION_FLUX, false, true, true},
        {SEFI_FLOW_PRED, VERSION_SEFI_IMAGE, false, true, true}, {MINIT2I_FLOW_PRED, VERSION_MINIT2I, false, false, false},
    };
    for (const auto& c : cases) {
        auto d = make_denoiser(c.kind, c.version);
        EXPECT_EQ(dynamic_cast<CompVisDenoiser*>(d.get()) != nullptr, c.compvis) << c.kind;
        EXPECT_EQ(dynamic_cast<DiscreteFlowDenoiser*>(d.get()) != nullptr, c.flow) << c.kind;
        EXPECT_EQ(dynamic_cast<FluxFlowDenoiser*>(d.get()) != nullptr, c.flux) << c.kind;
        // The return value tells whether the denoiser had a CompVis table to refill; for the flow
        // types the call reports false.
        EXPECT_EQ(refresh_compvis_denoiser_sigmas(d.get(), {}), c.compvis);
    }
    auto v = make_denoiser(V_PRED, VERSION_SD2);
    // A borrowed pointer into v, which must stay alive while cv is used.
    auto* cv = dynamic_cast<CompVisVDenoiser*>(v.get());
    EXPECT_EQ(cv->sigmas[500], 0.0f);  // zero tables until the refresh
    refresh_compvis_denoiser_sigmas(v.get(), {});
    EXPECT_EQ(cv->sigmas, compvis()->sigmas);
    EXPECT_EQ(cv->sigma_data, 1.0f);
    auto edm = make_denoiser(EDM_V_PRED, VERSION_SDXL);
    // The EDM limits are fixed numbers here and are right even though this denoiser's table has
    // not been refreshed.
    EXPECT_FLOAT_EQ(edm->sigma_min(), 0.002f);
    EXPECT_FLOAT_EQ(edm->sigma_max(), 120.0f);
    auto sefi = std::dynamic_pointer_cast<SefiFlowDenoiser>(make_denoiser(SEFI_FLOW_PRED, VERSION_SEFI_IMAGE));
    EXPECT_EQ(sefi->shift, 3.0f);
    EXPECT_EQ(sefi->sefi_delta_t, 0.1f);
    EXPECT_EQ(sefi->sefi_alpha, 1.0f);
    // Both lists stay empty until get_sigmas fills them.
    EXPECT_TRUE(sefi->lead_sigmas.empty() && sefi->lag_sigmas.empty());

    // A model's own cumulative alphas are used only when all 1000 are valid.
    std::vector<float> ac(1000);
    // Falls evenly from 0.9991 to 0.1, so every entry is usable. With sigma = sqrt((1 - a) / a)
    // the first entry gives about 0.03001, far enough from the built-in 0.02917 for the check to
    // tell the two tables apart.
    for (int i = 0; i < 1000; i++) ac[i] = 1.0f - 0.0009f * static_cast<float>(i + 1);
    CompVisDenoiser own;
    own.set_alphas_cumprod(ac);
    EXPECT_NEAR(own.sigmas[0], std::sqrt(0.0009 / 0.9991), 1e-6);
    // One zero alpha would mean a division by zero, so the whole list is refused. The built-in
    // table then replaces the one loaded just before; the earlier custom values do not linger.
    ac[10] = 0.0f;
    own.set_alphas_cumprod(ac);
    EXPECT_EQ(own.sigmas, compvis()->sigmas);
    ac.pop_back();
    own.set_alphas_cumprod(ac);
    EXPECT_EQ(own.sigmas, compvis()->sigmas);
}

// The three numbers are the weight of the noisy input in the result, the weight of the model
// output, and the scale applied to the input before the model sees it. For v prediction at sigma 1
// they are 1 / (1 + 1) = 0.5, -1 / sqrt(2) and 1 / sqrt(2). At sigma 0 both CompVis kinds return
// the input untouched.
TEST(Denoiser, Scalings) {
    auto eps = compvis();
    CompVisVDenoiser v;
    expect_list(eps->get_scalings(0.0f), {1.0f, 0.0f, 1.0f}, 0.0f, "eps 0");
    expect_list(v.get_scalings(0.0f), {1.0f, 0.0f, 1.0f}, 0.0f, "v 0");
    expect_list(v.get_scalings(1.0f), {0.5f, -0.7071068f, 0.7071068f}, 1e-6f, "v 1");
    DiscreteFlowDenoiser flow;
    expect_list(flow.get_scalings(0.4f), {1.0f, -0.4f, 1.0f}, 0.0f, "flow");
    MiniT2IFlowDenoiser mini;
    expect_list(mini.get_scalings(0.3f), {0.0f, 1.0f, 1.0f}, 0.0f, "minit2i");
}

TEST(Denoiser, TimestepMappings) {
    EDMVDenoiser edm;
    EXPECT_FLOAT_EQ(edm.sigma_min(), 0.002f);
    EXPECT_FLOAT_EQ(edm.sigma_max(), 120.0f);
    EXPECT_EQ(edm.sigma_to_t(1.0f), 0.0f);
    EXPECT_EQ(edm.t_to_sigma(0.0f), 1.0f);
    // The expected value is exp(999 * 0.004), about 54.4, so the last timestep does not reach the
    // sigma_max of 120.
    EXPECT_NEAR(edm.t_to_sigma(999.0f), std::exp(3.996f), 1e-4f);

    DiscreteFlowDenoiser f1(1.0f);
    // With a shift of 1 the mapping is (t + 1) / 1000: timestep 10 gives 0.011, 0 gives the
    // minimum 0.001 and 999 gives the maximum 1.
    EXPECT_FLOAT_EQ(f1.t_to_sigma(10.0f), 0.011f);
    EXPECT_FLOAT_EQ(f1.sigma_min(), 0.001f);
    EXPECT_FLOAT_EQ(f1.sigma_max(), 1.0f);
    DiscreteFlowDenoiser f3(3.0f);
    // A shift k turns s into k * s / (1 + (k - 1) * s). Timestep 499 is s = 0.5, so a shift of 3
    // gives 1.5 / 2 = 0.75. The top value 1 is left in place by any shift.
    EXPECT_FLOAT_EQ(f3.t_to_sigma(499.0f), 0.75f);
    EXPECT_FLOAT_EQ(f3.sigma_max(), 1.0f);
    EXPECT_FLOAT_EQ(f3.sigma_min(), 0.003f / 1.002f);

    // Here the shift is exponential, so mu = 0 means a factor of 1 and leaves 0.5 as it is.
    // sigma_to_t returns sigma itself, not a table index.
    FluxFlowDenoiser fx(0.0f);
    EXPECT_FLOAT_EQ(fx.t_to_sigma(499.0f), 0.5f);
    EXPECT_EQ(fx.sigma_to_t(0.37f), 0.37f);
    for (float mu : {0.0f, 1.15f, 3.0f}) {
        FluxFlowDenoiser f(mu);
        EXPECT_FLOAT_EQ(f.sigma_max(), 1.0f);
    }
    CompVisDenoiser cv;
    // CompVis turns a noise level n into n / (1 - n), which gives 1 at 0.5 and infinity at 1. Flow
    // denoisers use the level directly as sigma, and MiniT2IFlowDenoiser returns 1 for 0.3.
    EXPECT_TRUE(std::isinf(cv.noise_level_to_sigma(1.0f)));
    EXPECT_FLOAT_EQ(cv.noise_level_to_sigma(0.5f), 1.0f);
    EXPECT_EQ(f3.noise_level_to_sigma(0.3f), 0.3f);
    EXPECT_EQ(MiniT2IFlowDenoiser().noise_level_to_sigma(0.3f), 1.0f);
}

TEST(Denoiser, NoiseScaling) {
    sd::Tensor<float> noise({2, 2}, {1.0f, -2.0f, 3.0f, 0.5f});
    sd::Tensor<float> latent({2, 2}, {0.25f, 0.5f, -1.0f, 2.0f});
    CompVisDenoiser cv;
    auto a = cv.noise_scaling(2.0f, noise, latent);
    // CompVis adds scaled noise to the latent: 0.25 + 2 * 1 = 2.25 and 0.5 + 2 * -2 = -3.5.
    expect_list(a.values(), {2.25f, -3.5f, 5.0f, 3.0f}, 0.0f, "compvis");
    DiscreteFlowDenoiser flow;
    // Flow blends instead, with sigma as the share of noise and 1 - sigma as the share of latent.
    // The ends therefore return one input exactly, and the inverse divides by 1 - sigma, so 0.25
    // at sigma 0.5 becomes 0.5.
    EXPECT_EQ(flow.noise_scaling(1.0f, noise, latent).values(), noise.values());
    EXPECT_EQ(flow.noise_scaling(0.0f, noise, latent).values(), latent.values());
    EXPECT_EQ(flow.inverse_noise_scaling(0.0f, latent).values(), latent.values());
    expect_list(flow.inverse_noise_scaling(0.5f, latent).values(), {0.5f, 1.0f, -2.0f, 4.0f}, 0.0f, "inverse");
    MiniT2IFlowDenoiser mini;
    // Three elements against the noise's four: the result is just the noise times 2, so neither
    // the latent nor its size plays a part, and sigma 0.3 has no effect either.
    sd::Tensor<float> other({3}, {1.0f, 2.0f, 3.0f});
    expect_list(mini.noise_scaling(0.3f, noise, other).values(), {2.0f, -4.0f, 6.0f, 1.0f}, 0.0f, "minit2i");
    EXPECT_EQ(cv.inverse_noise_scaling(0.7f, latent).values(), latent.values());
}

// GoogleTest runs suites whose names end in DeathTest before the others, so keep the suffix when
// renaming.
TEST(DenoiserDeathTest, NoiseScalingSizeMismatchAborts) {
    // Keeps ggml from printing a backtrace when the child process aborts. It has to be set before
    // the EXPECT_DEATH lines so that the child inherits it.
    setenv("GGML_NO_BACKTRACE", "1", 1);
    sd::Tensor<float> noise({3}, {1.0f, 2.0f, 3.0f});
    sd::Tensor<float> latent({2}, {1.0f, 2.0f});
    CompVisDenoiser cv;
    DiscreteFlowDenoiser flow;
    EXPECT_DEATH(cv.noise_scaling(1.0f, noise, latent), "noise.numel\\(\\) == latent.numel\\(\\)");
    EXPECT_DEATH(flow.noise_scaling(1.0f, noise, latent), "noise.numel\\(\\) == latent.numel\\(\\)");
}

// ------------------------------------------------------------------ formula schedules

TEST(Schedules, TimestepsForFourSteps) {
    // Expected timesteps for four steps. Discrete divides 999 to 0 into three gaps of 333, while
    // sgm_uniform uses four gaps of 999 / 4 = 249.75 and so stops short of 0. Smoothstep at a
    // quarter of the way gives 999 * (1 - 0.15625), rounded to 843. LCM picks entries 0, 12, 25
    // and 37 of the series 999, 979, 959 and so on, hence 759 and 259.
    struct Case {
        std::shared_ptr<SigmaScheduler> s;
        std::vector<float> ts;
        const char* name;
    };
    const Case cases[] = {
        {std::make_shared<DiscreteScheduler>(), {999, 666, 333, 0}, "discrete"},
        {std::make_shared<SimpleScheduler>(), {999, 749, 499, 249}, "simple"},
        {std::make_shared<SGMUniformScheduler>(), {999, 749.25f, 499.5f, 249.75f}, "sgm_uniform"},
        {std::make_shared<SmoothStepScheduler>(), {999, 843, 500, 156}, "smoothstep"},
        {std::make_shared<LCMScheduler>(), {999, 759, 499, 259}, "lcm"},
    };
    for (const auto& c : cases) {
        Recorder r;
        auto out = c.s->get_sigmas(4, 0.1f, 10.0f, r.fn());
        expect_list(r.ts, c.ts, 1e-3f, c.name);
        // Four timesteps were recorded but five values come back: the closing 0 is appended
        // without asking the callback.
        ASSERT_EQ(out.size(), 5u) << c.name;
        EXPECT_EQ(out.back(), 0.0f) << c.name;
    }
}

TEST(Schedules, ZeroAndOneStep) {
    struct Case {
        std::shared_ptr<SigmaScheduler> s;
        // Schedules differ at zero steps: some return an empty list and others a lone 0, so a
        // caller cannot count on n + 1 entries there.
        std::vector<float> zero;
        std::vector<float> one;
        const char* name;
    };
    // t_to_sigma returns t + 1000 here so that its use is visible.
    const Case cases[] = {
        {std::make_shared<DiscreteScheduler>(), {}, {1999, 0}, "discrete"},
        {std::make_shared<SimpleScheduler>(), {}, {1999, 0}, "simple"},
        {std::make_shared<SmoothStepScheduler>(), {}, {1999, 0}, "smoothstep"},
        {std::make_shared<KLOptimalScheduler>(), {}, {10, 0}, "kl_optimal"},
        {std::make_shared<BongTangentScheduler>(), {}, {5.05f, 0}, "bong_tangent"},
        {std::make_shared<BetaScheduler>(), {}, {1999, 0}, "beta"},
        {std::make_shared<KarrasScheduler>(), {0}, {10, 0}, "karras"},
        {std::make_shared<ExponentialScheduler>(), {0}, {10, 0}, "exponential"},
        {std::make_shared<SGMUniformScheduler>(), {0}, {1999, 0}, "sgm_uniform"},
        {std::make_shared<LCMScheduler>(), {0}, {1999, 0}, "lcm"},
    };
    // A result of 1999 shows that timestep 999 went through the callback. A 10 shows that the
    // schedule took the upper sigma limit directly, and bong_tangent's 5.05 is the midpoint of 0.1
    // and 10.
    auto fn = [](float t) { return t + 1000.0f; };
    for (const auto& c : cases) {
        expect_list(c.s->get_sigmas(0, 0.1f, 10.0f, fn), c.zero, 0.0f, std::string(c.name) + " n=0");
        expect_list(c.s->get_sigmas(1, 0.1f, 10.0f, fn), c.one, 1e-4f, std::string(c.name) + " n=1");
    }
}

TEST(Schedules, SigmaRangeSchedules) {
    auto fn = [](float t) { return t; };
    // Equal steps in log sigma put 1 halfway between 10 and 0.1. The next schedule reaches the
    // same 1 by another route: it averages arctangents, and atan(10) + atan(0.1) is a right angle,
    // whose half has tangent 1.
    expect_list(ExponentialScheduler().get_sigmas(3, 0.1f, 10.0f, fn), {10, 1, 0.1f, 0}, 1e-5f, "exponential");
    expect_list(KLOptimalScheduler().get_sigmas(3, 0.1f, 10.0f, fn), {10, 1, 0.1f, 0}, 1e-5f, "kl_optimal");
    // Karras averages seventh roots: those of 10 and 0.1 are about 1.3895 and 0.7197, and their
    // mean raised to the seventh power is 1.4507.
    expect_list(KarrasScheduler().get_sigmas(3, 0.1f, 10.0f, fn), {10, 1.4507f, 0.1f, 0}, 1e-4f, "karras");
    // A zero minimum starts the power law at 1e-6.
    auto k0 = KarrasScheduler().get_sigmas(3, 0.0f, 10.0f, fn);
    // Index 2 is the last sigma before the appended 0, so this reads the floor and not the closing
    // entry.
    EXPECT_NEAR(k0[2], 1e-6f, 1e-9f);
    auto kl0 = KLOptimalScheduler().get_sigmas(3, 0.0f, 10.0f, fn);
    EXPECT_NEAR(kl0[2], 1e-6f, 1e-9f);
    // The fourth sigma is still 1.7424, well above the lower limit of 0.029, so the last step
    // makes a large jump to 0.
    expect_list(BongTangentScheduler().get_sigmas(4, 0.0291672f, 14.6146f, fn),
                {14.6146f, 12.5323f, 7.3219f, 1.7424f, 0}, 1e-4f, "bong_tangent");
}

TEST(Schedules, LcmRepeatsAndDiscreteEndsInsideTable) {
    Recorder r50, r100;
    LCMScheduler().get_sigmas(50, 0, 1, r50.fn());
    ASSERT_EQ(r50.ts.size(), 50u);
    // Fifty steps use up the whole LCM series, 20 apart. With 100 steps each entry is used twice,
    // so indices 2 and 3 both give 979.
    for (int i = 0; i < 50; i++) EXPECT_EQ(r50.ts[i], static_cast<float>(999 - 20 * i));
    LCMScheduler().get_sigmas(100, 0, 1, r100.fn());
    for (int i = 0; i < 100; i++) EXPECT_EQ(r100.ts[i], r50.ts[i / 2]);

    // For every step count the last discrete timestep reads the table's first
    // entry (single precision can leave it a hair below 0).
    auto d = compvis();
    // Starts at 2 because a single step sits at timestep 999 and never reaches the first table
    // entry.
    for (unsigned n = 2; n <= 200; n++) {
        // The second argument is the token count, which the discrete schedule does not need.
        auto s = d->get_sigmas(n, 0, DISCRETE_SCHEDULER, VERSION_SD1, nullptr);
        ASSERT_EQ(s.size(), n + 1);
        EXPECT_NEAR(s[n - 1], d->sigmas[0], 1e-6f) << n;
        EXPECT_TRUE(std::isfinite(s[n - 1])) << n;
    }
}

TEST(Schedules, BetaMergesEqualTimesteps) {
    BetaScheduler steep;
    // Parameters this far below 1 push nearly all the weight to the two ends, so many of the 60
    // timesteps round to the same number. Repeats are dropped before the callback is asked, which
    // makes the list shorter than 61; callers must go by its size, not by the step count.
    steep.alpha = 0.05;
    steep.beta = 0.05;
    Recorder r;
    auto s = steep.get_sigmas(60, 0, 1, r.fn());
    EXPECT_LT(s.size(), 61u);
    EXPECT_EQ(s.back(), 0.0f);
    EXPECT_GE(r.ts.front(), 990.0f);
    for (size_t i = 1; i < r.ts.size(); i++) EXPECT_NE(r.ts[i], r.ts[i - 1]);
    // The quantile inverts the distribution: symmetric parameters give 0.5 at 0.5.
    EXPECT_NEAR(BetaScheduler::beta_quantile(0.5, 0.6, 0.6), 0.5, 1e-6);
    // With both parameters at 1 the distribution is uniform, so the quantile of 0.25 is 0.25.
    EXPECT_NEAR(BetaScheduler::beta_quantile(0.25, 1.0, 1.0), 0.25, 1e-6);
}

// ------------------------------------------------------------------ tabled schedules

TEST(Schedules, LogLinearInterpolation) {
    // New points are geometric means of their neighbours: sqrt(10 * 1) = 3.1623 and sqrt(1 * 0.1)
    // = 0.31623.
    expect_list(log_linear_interpolation({10, 1, 0.1f}, 5), {10, 3.1623f, 1, 0.31623f, 0.1f}, 1e-4f, "5");
    expect_list(log_linear_interpolation({10, 1, 0.1f}, 3), {10, 1, 0.1f}, 1e-5f, "same");
    // A single point takes the last entry, not the first.
    expect_list(log_linear_interpolation({10, 1, 0.1f}, 1), {0.1f}, 1e-7f, "one");
    EXPECT_TRUE(log_linear_interpolation({10, 1, 0.1f}, 0).empty());
}

TEST(Schedules, AlignYourSteps) {
    LogCapture log;
    AYSScheduler a;
    a.version = VERSION_SD1;
    auto ten = a.get_sigmas(10, 0, 0, nullptr);
    const std::vector<float> sd15 = {14.614641f, 6.474576f,  3.8636746f,  2.6946151f,  1.8841921f, 1.3943805f,
                                     0.9642584f, 0.6523686f, 0.39774564f, 0.15152326f, 0.0f};
    // Ten steps match the length of the table, so its entries come back exactly, without
    // interpolation.
    EXPECT_EQ(ten, sd15);
    EXPECT_TRUE(log.has("AYS_SCHEDULER using SD1.5 noise levels"));
    // Five points over eleven entries fall at positions 0, 2.5, 5, 7.5 and 10. Position 2.5 gives
    // sqrt(3.8637 * 2.6946) = 3.2266.
    expect_list(a.get_sigmas(4, 0, 0, nullptr), {14.61463f, 3.22663f, 1.39438f, 0.50939f, 0}, 1e-4f, "n=4");
    auto twenty = a.get_sigmas(20, 0, 0, nullptr);
    ASSERT_EQ(twenty.size(), 21u);
    expect_list({twenty[0], twenty[1], twenty[2], twenty[3], twenty[4]},
                {14.61464f, 9.72747f, 6.47458f, 5.00157f, 3.86368f}, 1e-3f, "n=20 head");
    // The last entry is set to 0 after interpolation, not before. twenty[19] = 0.06648 is the
    // geometric mean of 0.15152 and a tabled end of about 0.0292; with a 0 there already, the
    // logarithm would break down.
    expect_list({twenty[16], twenty[17], twenty[18], twenty[19], twenty[20]},
                {0.39775f, 0.24549f, 0.15152f, 0.06648f, 0.0f}, 1e-4f, "n=20 tail");
    EXPECT_EQ(a.get_sigmas(0, 0, 0, nullptr), std::vector<float>{0.0f});

    a.version = VERSION_SDXL;
    EXPECT_NEAR(a.get_sigmas(10, 0, 0, nullptr)[1], 6.3184485f, 0.0f);
    a.version = VERSION_SVD;
    EXPECT_EQ(a.get_sigmas(10, 0, 0, nullptr)[0], 700.0f);
    a.version = VERSION_SD2;
    auto sd2 = a.get_sigmas(10, 0, 0, nullptr);
    // SD2 gets a warning but still receives a usable list, unlike the incompatible version below.
    EXPECT_TRUE(log.has("AYS_SCHEDULER not designed for SD2.X models", SD_LOG_LEVEL_WARN));
    EXPECT_EQ(sd2[0], 14.614641f);

    // An incompatible model gets no list (not n + 1 zeros that would sample nothing).
    a.version = VERSION_FLUX;
    EXPECT_TRUE(a.get_sigmas(8, 0, 0, nullptr).empty());
    EXPECT_TRUE(log.has("Version not compatible with AYS_SCHEDULER scheduler", SD_LOG_LEVEL_ERROR));
}

TEST(Schedules, Gits) {
    GITSScheduler g;
    // Two is the smallest step count that gives a list; 1 and 0 give none.
    expect_list(g.get_sigmas(2, 0, 1, nullptr), {14.614641f, 0.803307f, 0}, 0.0f, "n=2");
    auto twenty = g.get_sigmas(20, 0, 1, nullptr);
    auto row = gits_noise_1_20(20);
    // The schedule overwrites the end of the tabled row with 0, so the reference needs the same
    // change before an exact comparison.
    row.back() = 0.0f;
    EXPECT_EQ(twenty, row);
    // Beyond 20 steps there is no row of that length and the list is interpolated. It must still
    // fall strictly, since equal neighbours would make a step that does nothing.
    auto long_list = g.get_sigmas(25, 0, 1, nullptr);
    ASSERT_EQ(long_list.size(), 26u);
    EXPECT_NEAR(long_list[0], 14.614641f, 1e-5f);
    EXPECT_EQ(long_list[25], 0.0f);
    for (size_t i = 1; i < 25; i++) EXPECT_LT(long_list[i], long_list[i - 1]);
    // A third argument of 0 yields no list even for a step count that is otherwise valid.
    EXPECT_TRUE(g.get_sigmas(10, 0, 0.0f, nullptr).empty());
    EXPECT_TRUE(g.get_sigmas(1, 0, 1, nullptr).empty());
    EXPECT_TRUE(g.get_sigmas(0, 0, 1, nullptr).empty());
}

// ------------------------------------------------------------------ flow schedules

TEST(Schedules, Flux) {
    FluxScheduler f;
    f.image_seq_len = 4096;
    // The shift grows with the token count. For 4096 tokens mu is 1.15, so 0.75 becomes e^1.15 /
    // (e^1.15 + 1/3) = 0.9045; for 256 tokens mu is 0.5 and the same point becomes 0.8318.
    expect_list(f.get_sigmas(4, 0, 0, nullptr), {1, 0.90453f, 0.75951f, 0.51284f, 0}, 1e-5f, "4096");
    f.image_seq_len = 256;
    expect_list(f.get_sigmas(4, 0, 0, nullptr), {1, 0.83182f, 0.62246f, 0.35466f, 0}, 1e-5f, "256");
    // With no steps the start value 1 remains and no closing 0 is added.
    EXPECT_EQ(f.get_sigmas(0, 0, 0, nullptr), std::vector<float>{1.0f});
    Flux2Scheduler f2;
    EXPECT_EQ(f2.get_sigmas(0, 0, 0, nullptr), std::vector<float>{1.0f});
}

TEST(Schedules, Flux2Shift) {
    LogCapture log;
    struct Case {
        int len;
        unsigned n;
        const char* mu;
    };
    // At 4096 tokens mu changes with the step count, from 2.291 to 2.151, while at 8192 tokens it
    // is the same for 4 and 50 steps.
    const Case cases[] = {{4096, 4, "mu=2.291"}, {4096, 28, "mu=2.151"}, {8192, 4, "mu=1.843"}, {8192, 50, "mu=1.843"}};
    for (const auto& c : cases) {
        // Two neighbouring cases expect the same mu text, so messages left from the earlier one
        // would satisfy the later.
        log.lines.clear();
        Flux2Scheduler f;
        f.image_seq_len = c.len;
        auto s = f.get_sigmas(c.n, 0, 0, nullptr);
        EXPECT_TRUE(log.has(c.mu)) << c.len << " " << c.n;
        EXPECT_EQ(s.front(), 1.0f);
        EXPECT_EQ(s.back(), 0.0f);
    }
}

TEST(Schedules, Ltx2) {
    LTX2Scheduler s;
    // Stretching rescales the distance from 1 so that the last nonzero sigma lands on 0.1. Without
    // it that sigma is 0.72139, so the factor is 0.9 / 0.27861 = 3.2303, and 0.95885 becomes 1 -
    // 0.04115 * 3.2303 = 0.8671.
    expect_list(s.get_sigmas(4, 0, 0, nullptr), {1, 0.86708f, 0.63157f, 0.1f, 0}, 1e-5f, "default");
    s.stretch = false;
    expect_list(s.get_sigmas(4, 0, 0, nullptr), {1, 0.95885f, 0.88595f, 0.72139f, 0}, 1e-5f, "no stretch");
    LTX2Scheduler s1024;
    s1024.tokens = 1024;
    expect_list(s1024.get_sigmas(4, 0, 0, nullptr), {1, 0.80865f, 0.53267f, 0.1f, 0}, 1e-5f, "1024");
    expect_list(s1024.get_sigmas(2, 0, 0, nullptr), {1, 0.1f, 0}, 1e-6f, "n=2");
    // With one step the only nonzero sigma is 1, whose distance from 1 is 0, so there is nothing
    // to stretch and 1 is kept.
    expect_list(s1024.get_sigmas(1, 0, 0, nullptr), {1, 0}, 0.0f, "n=1");
    EXPECT_EQ(s1024.get_sigmas(0, 0, 0, nullptr), std::vector<float>{0.0f});
    LTX2Scheduler big;
    big.parse_extra_sample_args("terminal=2");
    // A terminal of 2 is limited to 0.99, which keeps the stretched sigmas below the starting 1.
    EXPECT_NEAR(big.get_sigmas(4, 0, 0, nullptr)[3], 0.99f, 1e-6f);
    LogCapture log;
    LTX2Scheduler bad;
    bad.parse_extra_sample_args("max_shift=x;stretch=maybe");
    // A value that cannot be parsed leaves the field at its default and is reported in the log.
    EXPECT_FLOAT_EQ(bad.max_shift, 2.05f);
    EXPECT_TRUE(bad.stretch);
    EXPECT_TRUE(log.has("ignoring invalid ltx2 scheduler arg 'max_shift=x'"));
    EXPECT_TRUE(log.has("ignoring invalid ltx2 scheduler arg 'stretch=maybe'"));
}

TEST(Schedules, LogitNormalThroughDenoiser) {
    FluxFlowDenoiser d;
    struct Case {
        int tokens;
        const char* extra;
        float mid;
    };
    // The first sigma is the logistic function at 9 whatever the token count. The middle one
    // shifts with resolution: 4096 tokens are four times 1024, the square root is 2, and doubling
    // the odds of 0.5 gives 2/3. A count of 0 or resolution_aware=false leaves it at 0.5.
    const Case cases[] = {{0, nullptr, 0.5f},
                          {1024, nullptr, 0.5f},
                          {4096, nullptr, 0.6666667f},
                          {4096, "resolution_aware=false", 0.5f}};
    for (const auto& c : cases) {
        auto s = d.get_sigmas(2, c.tokens, LOGIT_NORMAL_SCHEDULER, VERSION_IDEOGRAM4, c.extra);
        expect_list(s, {0.9998766f, c.mid, 0}, 1e-6f, std::to_string(c.tokens));
    }
    EXPECT_EQ(d.get_sigmas(0, 0, LOGIT_NORMAL_SCHEDULER, VERSION_IDEOGRAM4, nullptr), std::vector<float>{0.0f});
    EXPECT_NEAR(LogitNormalScheduler::normal_quantile(0.975), 1.959964, 1e-6);
    EXPECT_NEAR(LogitNormalScheduler::normal_quantile(0.01), -2.326348, 1e-6);
}

// ------------------------------------------------------------------ sigma list resolution

TEST(SigmaList, FactoryArgumentsAndDefaults) {
    auto d = compvis();
    LogCapture log;
    // SCHEDULER_COUNT and the unknown value 31 both fall back to the discrete schedule instead of
    // failing.
    auto def = d->get_sigmas(4, 0, SCHEDULER_COUNT, VERSION_SD1, nullptr);
    EXPECT_TRUE(log.has("get_sigmas with discrete scheduler (default)"));
    EXPECT_EQ(def, d->get_sigmas(4, 0, static_cast<scheduler_t>(31), VERSION_SD1, nullptr));
    EXPECT_EQ(def, d->get_sigmas(4, 0, DISCRETE_SCHEDULER, VERSION_SD1, nullptr));

    log.lines.clear();
    FluxFlowDenoiser flux;
    // One bad argument does not discard the others: base_shift takes effect while max_shift keeps
    // its default. The token count of 256 reaches the schedule as image_seq_len, which the
    // reference below sets by hand.
    auto f = flux.get_sigmas(4, 256, FLUX_SCHEDULER, VERSION_FLUX, "base_shift=0.7;max_shift=abc");
    EXPECT_TRUE(log.has("ignoring invalid flux scheduler arg 'max_shift=abc'", SD_LOG_LEVEL_WARN));
    FluxScheduler ref;
    ref.image_seq_len = 256;
    ref.base_shift = 0.7f;
    EXPECT_EQ(f, ref.get_sigmas(4, 0, 0, nullptr));

    log.lines.clear();
    // Both parameters must be above 0, so each is refused on its own and falls back to 0.6.
    d->get_sigmas(4, 0, BETA_SCHEDULER, VERSION_SD1, "alpha=0,beta=-1");
    EXPECT_TRUE(log.has("ignoring invalid beta scheduler arg 'alpha=0'"));
    EXPECT_TRUE(log.has("ignoring invalid beta scheduler arg 'beta=-1'"));
    EXPECT_TRUE(log.has("alpha=0.6000, beta=0.6000"));
    log.lines.clear();
    d->get_sigmas(4, 0, BETA_SCHEDULER, VERSION_SD1, "alpha=0.5, beta=0.7");
    EXPECT_TRUE(log.has("Beta scheduler: alpha=0.5000, beta=0.7000", SD_LOG_LEVEL_DEBUG));

    // ltx2 with no token count schedules for 4096 tokens.
    LTX2Scheduler l;
    EXPECT_EQ(flux.get_sigmas(4, 0, LTX2_SCHEDULER, VERSION_LTXAV, nullptr), l.get_sigmas(4, 0, 0, nullptr));
}

TEST(SigmaList, SefiDualSchedule) {
    SefiFlowDenoiser d;
    auto s = d.get_sigmas(4, 0, DISCRETE_SCHEDULER, VERSION_SEFI_IMAGE, nullptr);
    // The returned list is the lag one and it ends at 0.001, not 0. In the middle the lead values
    // are lower by sefi_delta_t, as in 0.826 - 0.1 = 0.726, while both lists are held to 1 and
    // 0.001 at the ends. The timesteps are the sigmas times 1000.
    expect_list(s, {1, 0.826f, 0.551f, 0.276f, 0.001f}, 1e-6f, "lag");
    expect_list(d.lead_sigmas, {1, 0.726f, 0.451f, 0.176f, 0.001f}, 1e-6f, "lead");
    expect_list(d.lag_timesteps, {1000, 826, 551, 276, 1}, 0.0f, "lag t");
    expect_list(d.lead_timesteps, {1000, 726, 451, 176, 1}, 0.0f, "lead t");
    // Same address, so main_sigmas is another name for the lag list and not a copy; a change to
    // one shows in the other.
    EXPECT_EQ(&d.main_sigmas, &d.lag_sigmas);
    d.get_sigmas(4, 0, DISCRETE_SCHEDULER, VERSION_SEFI_IMAGE, "sefi_delta_t=0.2");
    EXPECT_FLOAT_EQ(d.sefi_delta_t, 0.2f);
    d.get_sigmas(4, 0, DISCRETE_SCHEDULER, VERSION_SEFI_IMAGE, nullptr);
    // An extra argument is stored in the denoiser and outlasts the call, so a later call without
    // arguments still uses 0.2.
    EXPECT_FLOAT_EQ(d.sefi_delta_t, 0.2f);
    SefiFlowDenoiser z;
    EXPECT_EQ(z.get_sigmas(0, 0, DISCRETE_SCHEDULER, VERSION_SEFI_IMAGE, nullptr), std::vector<float>{1.0f});
    EXPECT_EQ(z.lead_sigmas.size(), 1u);
}

TEST(SigmaList, MiniT2I) {
    MiniT2IFlowDenoiser d;
    // The requested schedule is ignored: each of these gives the same even steps of 1 / 4 from 1
    // down to 0.
    for (scheduler_t s : {DISCRETE_SCHEDULER, KARRAS_SCHEDULER, FLUX_SCHEDULER}) {
        expect_list(d.get_sigmas(4, 0, s, VERSION_MINIT2I, nullptr), {1, 0.75f, 0.5f, 0.25f, 0}, 0.0f, "n=4");
    }
    EXPECT_EQ(d.get_sigmas(0, 0, DISCRETE_SCHEDULER, VERSION_MINIT2I, nullptr), std::vector<float>{0.0f});
}

}  // namespace
