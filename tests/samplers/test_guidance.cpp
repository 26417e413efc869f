/*
 * Checks how the guidance classes combine model predictions and how their option strings are
 * parsed. The guidance tests point a GuidanceInput at small tensors, call forward and compare the
 * result with the formula written out per element. AdaptiveProjectedGuidance keeps momentum
 * between calls on one object, so the order of those calls matters, while SkipLayerGuidance builds
 * on the GuiderOutput handed to it. The parser tests also read the captured log, because bad
 * options are reported there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/platform/util.h"
#include "log_capture.h"
#include "runtime/guidance.h"

using namespace sd::guidance;
using Tensor = sd::Tensor<float>;

namespace {

// The size check has to be fatal, since the loop indexes the tensor by the wanted length. It ends
// only this helper, and the calling test carries on.
void expect_near(const Tensor& t, const std::vector<float>& want, float tol = 1e-5f) {
    ASSERT_EQ(t.values().size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(t.values()[i], want[i], tol) << i;
}

// The differences between these tensors vary by element in size and sign, so a swapped operand
// changes the result. They sit at namespace scope because the lambdas in the case table capture
// nothing.
const Tensor C = tensor_1d({1.0f, -2.0f, 0.5f});
const Tensor U = tensor_1d({0.5f, -1.0f, 0.0f});
const Tensor I = tensor_1d({0.25f, 0.0f, 1.0f});

TEST(Guidance, ClassifierFree) {
    ClassifierFreeGuidance g(7.5f, 1.5f);
    // A null pointer means that the prediction is absent; an empty scale keeps the one given to
    // the constructor.
    struct Case {
        const Tensor* u;
        const Tensor* i;
        std::optional<float> scale;
        std::function<float(size_t)> want;
    };
    const Case cases[] = {
        {nullptr, nullptr, std::nullopt, [](size_t k) { return C.values()[k]; }},
        {&U, nullptr, std::nullopt,
         [](size_t k) { return U.values()[k] + 7.5f * (C.values()[k] - U.values()[k]); }},
        {nullptr, &I, std::nullopt,
         [](size_t k) { return I.values()[k] + 7.5f * (C.values()[k] - I.values()[k]); }},
        {&U, &I, std::nullopt,
         [](size_t k) {
             return I.values()[k] + 1.5f * (U.values()[k] - I.values()[k]) + 7.5f * (C.values()[k] - U.values()[k]);
         }},
        {&U, &I, 5.0f,
         [](size_t k) {
             // The scale passed to forward replaces 7.5 only; the image scale stays at 1.5. The
             // first element becomes 3.125.
             return I.values()[k] + 1.5f * (U.values()[k] - I.values()[k]) + 5.0f * (C.values()[k] - U.values()[k]);
         }},
    };
    for (const auto& c : cases) {
        // The input holds pointers, so the tensors must outlive the call to forward.
        GuidanceInput in;
        in.cond = &C;
        in.uncond = c.u;
        in.img_cond = c.i;
        auto out = g.forward(in, {}, c.scale);
        std::vector<float> want;
        for (size_t k = 0; k < 3; k++) want.push_back(c.want(k));
        expect_near(out.denoised, want);
        EXPECT_TRUE(out.uncond_denoised.empty());
    }
    GuidanceInput none;
    // Without a conditional prediction there is nothing to guide, and the result is an empty
    // tensor.
    EXPECT_TRUE(g.forward(none, {}, std::nullopt).denoised.empty());
    // Scale 1 with an unconditional prediction gives the conditional one; an
    // empty tensor counts as absent.
    Tensor empty;
    GuidanceInput one;
    one.cond = &C;
    one.uncond = &U;
    one.img_cond = &empty;
    expect_near(ClassifierFreeGuidance(1.0f, 1.0f).forward(one, {}, std::nullopt).denoised, C.values());
}

TEST(Guidance, AdaptiveProjected) {
    GuidanceInput in;
    in.cond = &C;
    in.uncond = &U;
    // Nothing active: classifier-free guidance.
    AdaptiveProjectedGuidance plain(3.0f, 1.0f, {});
    std::vector<float> cfg;
    // This is the usual U + 3 * (C - U) written from C, which is why the factor is 3 - 1 = 2.
    for (size_t k = 0; k < 3; k++) cfg.push_back(C.values()[k] + 2.0f * (C.values()[k] - U.values()[k]));
    expect_near(plain.forward(in, {}, std::nullopt).denoised, cfg);

    // Momentum: the second call uses D2 + 0.5 * D1; a shape change restarts.
    AdaptiveProjectedGuidanceParams mp;
    mp.momentum = 0.5f;
    AdaptiveProjectedGuidance mom(2.0f, 1.0f, mp);
    // The result is dropped; the call is needed because it stores the first difference as
    // momentum.
    mom.forward(in, {}, std::nullopt);
    Tensor C2 = tensor_1d({2.0f, 0.0f, -1.0f});
    GuidanceInput in2 = in;
    in2.cond = &C2;
    auto second = mom.forward(in2, {}, std::nullopt);
    std::vector<float> want2;
    for (size_t k = 0; k < 3; k++) {
        float d1 = C.values()[k] - U.values()[k];
        float d2 = C2.values()[k] - U.values()[k] + 0.5f * d1;
        // A scale of 2 leaves a factor of 1. For the first element d1 is 0.5 and d2 is 1.5 + 0.25
        // = 1.75, which gives 3.75.
        want2.push_back(C2.values()[k] + 1.0f * d2);
    }
    expect_near(second.denoised, want2);
    Tensor C4 = tensor_1d({1.0f, 1.0f, 1.0f, 1.0f}), U4 = tensor_1d({0.0f, 0.0f, 0.0f, 0.0f});
    GuidanceInput in4;
    in4.cond = &C4;
    in4.uncond = &U4;
    // Four elements no longer match the stored three, so the old momentum is discarded and the
    // result is C4 + D = 2.
    expect_near(mom.forward(in4, {}, std::nullopt).denoised, {2.0f, 2.0f, 2.0f, 2.0f});

    // Norm bound: D = 1/128 over 65536 elements gives norm 2.
    Tensor Cn = Tensor::full({65536}, 1.0f / 128.0f), Un = Tensor::zeros({65536});
    GuidanceInput inn;
    inn.cond = &Cn;
    inn.uncond = &Un;
    struct NormCase {
        float smoothing;
        float factor;
    };
    // A norm of 2 against a threshold of 1 scales D by 0.5 when there is no smoothing. With
    // smoothing 1 the factor is lower, 0.5 / (1 + 0.5) = 1/3.
    for (const NormCase& nc : {NormCase{0.0f, 0.5f}, NormCase{1.0f, 1.0f / 3.0f}}) {
        AdaptiveProjectedGuidanceParams np;
        np.norm_threshold = 1.0f;
        np.norm_threshold_smoothing = nc.smoothing;
        // s = 2: result C + D * factor.
        auto out = AdaptiveProjectedGuidance(2.0f, 1.0f, np).forward(inn, {}, std::nullopt);
        EXPECT_NEAR(out.denoised.values()[0], 1.0f / 128.0f * (1.0f + nc.factor), 1e-7f) << nc.smoothing;
    }

    // eta 0 removes the part of D parallel to C; an all-zero C leaves D alone.
    AdaptiveProjectedGuidanceParams ep;
    ep.eta = 0.0f;
    Tensor Cp = tensor_1d({1.0f, 0.0f}), Up = tensor_1d({0.0f, -1.0f});
    GuidanceInput inp;
    inp.cond = &Cp;
    inp.uncond = &Up;
    // D is (1, 1) and its part along C is (1, 0). Removing that leaves (0, 1), and adding C gives
    // (1, 1).
    expect_near(AdaptiveProjectedGuidance(2.0f, 1.0f, ep).forward(inp, {}, std::nullopt).denoised, {1.0f, 1.0f});
    Tensor Cz = tensor_1d({0.0f, 0.0f});
    inp.cond = &Cz;
    // Projecting onto a vector of zeros would divide by its zero length, so D = (0, 1) is used
    // whole.
    expect_near(AdaptiveProjectedGuidance(2.0f, 1.0f, ep).forward(inp, {}, std::nullopt).denoised, {0.0f, 1.0f});

    // Image condition only: I + s * D.
    GuidanceInput ini;
    ini.cond = &C;
    ini.img_cond = &I;
    std::vector<float> wi;
    // Here the image prediction takes the place of the unconditional one: the first element is
    // 0.25 + 3 * 0.75 = 2.5.
    for (size_t k = 0; k < 3; k++) wi.push_back(I.values()[k] + 3.0f * (C.values()[k] - I.values()[k]));
    expect_near(AdaptiveProjectedGuidance(3.0f, 1.0f, {}).forward(ini, {}, std::nullopt).denoised, wi);
    GuidanceInput only;
    only.cond = &C;
    // With nothing to compare against, the conditional prediction is returned as it is.
    expect_near(plain.forward(only, {}, std::nullopt).denoised, C.values());
}

TEST(Guidance, SkipLayer) {
    int runs = 0;
    Tensor skipped = tensor_1d({0.0f, 0.0f, 0.0f});
    GuidanceInput in;
    in.cond = &C;
    // There are 21 sigmas and so 20 steps. The window from 0.01 to 0.2 covers positions 0.2 to 4
    // with the end excluded, which leaves steps 1, 2 and 3.
    in.sigma_count = 21;
    in.skip_layer_fn = [&] {
        runs++;
        return skipped;
    };
    SkipLayerGuidance slg({7, 8, 9}, 2.5f, 0.01f, 0.2f);
    for (int step = -3; step <= 6; step++) {
        in.step = step;
        EXPECT_EQ(slg.is_enabled_for_step(in), step >= 1 && step <= 3) << step;
    }
    in.step = 2;
    GuiderOutput prev;
    prev.denoised = U;
    // The scale of 9 passed here has no effect; the expected values use the 2.5 from the
    // constructor.
    auto out = slg.forward(in, std::move(prev), 9.0f);
    std::vector<float> want;
    // The term is 2.5 * (C - skipped), and skipped is all zeros. The first element is 0.5 + 2.5 =
    // 3.
    for (size_t k = 0; k < 3; k++) want.push_back(U.values()[k] + 2.5f * C.values()[k]);
    expect_near(out.denoised, want);
    EXPECT_EQ(out.skip_layer_denoised.values(), skipped.values());
    // Asking whether a step is enabled did not run the model; only forward did, and only once.
    EXPECT_EQ(runs, 1);

    // Pass-through cases never run the skip-layer model.
    for (auto* g : {new SkipLayerGuidance({}, 2.5f, 0.0f, 1.0f), new SkipLayerGuidance({1}, 0.0f, 0.0f, 1.0f)}) {
        GuiderOutput p;
        p.denoised = U;
        // With no layers to skip or a scale of zero, the incoming prediction comes back unchanged.
        EXPECT_EQ(g->forward(in, std::move(p), std::nullopt).denoised.values(), U.values());
        delete g;
    }
    EXPECT_EQ(runs, 1);
    // Failures inside the window: empty incoming prediction or empty skip-layer output.
    EXPECT_TRUE(slg.forward(in, GuiderOutput{}, std::nullopt).denoised.empty());
    // This replacement does not count its runs, so runs says nothing from here on.
    in.skip_layer_fn = [] { return Tensor(); };
    GuiderOutput p2;
    p2.denoised = U;
    EXPECT_TRUE(slg.forward(in, std::move(p2), std::nullopt).denoised.empty());
}

TEST(Guidance, ExtraSampleArguments) {
    LogCapture log;
    auto d = parse_adaptive_projected_guidance_args(nullptr);
    EXPECT_EQ(d.eta, 1.0f);
    EXPECT_FALSE(is_adaptive_projected_guidance_enabled(d));
    // A value that does not parse keeps the default for that key alone; the valid eta in the same
    // string still applies.
    auto p = parse_adaptive_projected_guidance_args("apg_eta=0.5,apg_momentum=abc");
    EXPECT_EQ(p.eta, 0.5f);
    EXPECT_EQ(p.momentum, 0.0f);
    EXPECT_TRUE(is_adaptive_projected_guidance_enabled(p));
    EXPECT_EQ(log.count("ignoring invalid APG extra sample arg 'apg_momentum=abc'"), 1);
    // Smoothing only shapes the norm bound, so without a threshold it does not switch the guidance
    // on.
    EXPECT_FALSE(is_adaptive_projected_guidance_enabled(
        parse_adaptive_projected_guidance_args("apg_norm_threshold_smoothing=0.5")));
    // Any momentum other than zero counts as active, negative values included.
    EXPECT_TRUE(is_adaptive_projected_guidance_enabled(parse_adaptive_projected_guidance_args("apg_momentum=-0.5")));
    EXPECT_TRUE(is_adaptive_projected_guidance_enabled(parse_adaptive_projected_guidance_args("apg_norm_threshold=2")));

    EXPECT_FALSE(parse_skip_layer_guidance_uncond_arg(nullptr));
    // Semicolons separate arguments too, and an invalid later value leaves the earlier valid one
    // in force.
    EXPECT_TRUE(parse_skip_layer_guidance_uncond_arg("slg_uncond=1;slg_uncond=maybe"));
    EXPECT_EQ(log.count("ignoring invalid SLG extra sample arg 'slg_uncond=maybe'"), 1);
}

TEST(Guidance, Schedule) {
    LogCapture log;
    struct Case {
        const char* args;
        std::vector<float> want;
        const char* message;
    };
    // A schedule is a chain of <guidance>x<count> segments joined by plus signs, and one bad
    // segment empties the whole result. A trailing plus is accepted and a leading one is not.
    // Spaces are not trimmed, so the count in "7x10 + 3x10" is read as "10 " and refused. The
    // count 2000000000 fits an int but is still refused as too large. When the key appears twice,
    // the later one wins, even if it is empty.
    const Case cases[] = {
        {"guidance_schedule=3.5x2+7x1", {3.5f, 3.5f, 7.0f}, nullptr},
        {"guidance_schedule=5x3+", {5, 5, 5}, nullptr},
        {"guidance_schedule=7x10 + 3x10", {}, "Invalid count in guidance schedule: '10 '"},
        {"guidance_schedule=+5x3", {}, "Invalid guidance schedule segment: ''"},
        {"guidance_schedule=5", {}, "Invalid guidance schedule segment: '5' (expected <guidance>x<count>)"},
        {"guidance_schedule=5x0", {}, "Guidance schedule count must be positive"},
        {"guidance_schedule=5X3", {}, "Invalid guidance schedule segment: '5X3'"},
        {"guidance_schedule=5x2.5", {}, "Invalid count in guidance schedule: '2.5'"},
        {"guidance_schedule=abcx2", {}, "Invalid guidance value in guidance schedule: 'abc'"},
        {"guidance_schedule=1e60x2", {}, "Invalid guidance value in guidance schedule: '1e60'"},
        {"guidance_schedule=2x99999999999", {}, "Invalid count in guidance schedule: '99999999999'"},
        {"guidance_schedule=2x2000000000", {}, "Invalid count in guidance schedule: '2000000000'"},
        {"guidance_schedule=2x1,guidance_schedule=", {}, nullptr},
        {nullptr, {}, nullptr},
    };
    for (const auto& c : cases) {
        log.lines.clear();
        EXPECT_EQ(parse_guidance_schedule(c.args), c.want) << (c.args ? c.args : "null");
        if (c.message) {
            EXPECT_EQ(log.count(c.message), 1) << c.args;
        }
    }
    std::vector<float> ten(10, 7.0f), both = ten;
    both.insert(both.end(), 10, 4.5f);
    // This entry point takes the bare schedule without the key: ten steps at 7 followed by ten at
    // 4.5.
    EXPECT_EQ(parse_guidance_schedule_from_spec("7x10+4.5x10"), both);
}

}  // namespace
