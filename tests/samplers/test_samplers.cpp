/*
 * Tests the samplers by running them on a model whose best prediction has a closed form, so that
 * results can be checked against references, exact solutions or replays by hand. A test builds the
 * model, passes its callback, a start latent, a sigma list and a generator to a sampler, and then
 * inspects the latent, the recorded calls and the noise used. Most generators are scripted with
 * fixed values, so both the amount and the order of the draws can be checked. Other tests cover
 * step numbering, early stops, argument handling and the order of convergence. The callback writes
 * into its model, so the model has to outlive the sampler call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/util.h"
#include "log_capture.h"
#include "fixture.h"
#include "runtime/brownian.h"
#include "runtime/denoiser.h"
#include "runtime/rng_impl.h"
#include "runtime/samplers.h"

using sd::guidance::GuiderOutput;
using Tensor = sd::Tensor<float>;

namespace {

// Optimal denoiser of Gaussian data N(mu, s^2), in the variance-exploding
// (sigma) or the flow parameterisation.
struct GaussianModel {
    // Means are repeated over the latent by index modulo the length, so a short list serves any
    // latent size, but the list must not be empty when eval runs.
    std::vector<double> mu;
    // Left empty, this makes the callback return no unconditional prediction at all.
    std::vector<double> mu_uncond;
    double s = 0.8;
    bool flow = false;
    // Step numbers in call order; sigmas_seen runs parallel to it with one entry per call.
    std::vector<int> steps;
    std::vector<float> sigmas_seen;

    // Computes in double and rounds once at the end, which keeps the model's own error near float
    // precision. It records nothing, so tests can call it directly to get an expected prediction.
    std::vector<float> eval(const Tensor& x, float sigma, const std::vector<double>& m) const {
        std::vector<float> out(x.values().size());
        const double sg = sigma;
        for (size_t i = 0; i < out.size(); i++) {
            const double xi = x.values()[i];
            double v;
            if (flow) {
                // In the flow form x = a * data + sigma * noise with a = 1 - sigma. With s = 0.8
                // and sigma = 0.5, k = 0.32 / 0.41, about 0.78. At sigma 1, a and k are 0 and the
                // prediction is the mean itself.
                double a = 1.0 - sg;
                double k = a * s * s / (a * a * s * s + sg * sg);
                v = m[i % m.size()] + k * (xi - a * m[i % m.size()]);
            } else {
                // The weight k says how far to trust x over the mean. With s = 0.8 and sigma = 0.8
                // it is 0.5, halfway between the two; at sigma 0 it is 1 and x comes back
                // unchanged.
                double k = s * s / (s * s + sg * sg);
                v = m[i % m.size()] + k * (xi - m[i % m.size()]);
            }
            out[i] = static_cast<float>(v);
        }
        return out;
    }

    // The returned function captures this, so it must not be called after the model is gone, and
    // repeated runs with one model append to the same records.
    denoise_cb_t callback() {
        return [this](const Tensor& x, float sigma, int step) {
            steps.push_back(step);
            sigmas_seen.push_back(sigma);
            GuiderOutput o;
            o.denoised = Tensor(x.shape(), eval(x, sigma, mu));
            if (!mu_uncond.empty()) o.uncond_denoised = Tensor(x.shape(), eval(x, sigma, mu_uncond));
            return o;
        };
    }
};

std::vector<double> to_doubles(const nlohmann::json& j) { return j.get<std::vector<double>>(); }

using Runner = std::function<Tensor(denoise_cb_t, Tensor, const std::vector<float>&, std::shared_ptr<RNG>, bool, float)>;

// The keys are the case names of the fixture. Variants such as euler_a and euler_a_flow map to the
// same call, because eta and the flow flag come from the case; only extra arguments are fixed
// here.
const std::map<std::string, Runner>& runners() {
    static const std::map<std::string, Runner> m = [] {
        std::map<std::string, Runner> r;
        // The inner lambda copies mt and extra, since the stored runners live on after this
        // builder has returned.
        auto method = [](sample_method_t mt, sample_extra_args_t extra = {}) {
            return [mt, extra](denoise_cb_t d, Tensor x, const std::vector<float>& s, std::shared_ptr<RNG> g,
                               bool flow, float eta) {
                return sample_with_method(mt, d, std::move(x), s, g, flow, eta, extra);
            };
        };
        r["euler"] = method(EULER_SAMPLE_METHOD);
        r["euler_cfg_pp"] = method(EULER_CFG_PP_SAMPLE_METHOD);
        r["euler_a"] = method(EULER_A_SAMPLE_METHOD);
        // The eta-0 case goes through the ddim_trailing entry, so that name is compared with a
        // reference too.
        r["euler_a_eta0"] = method(DDIM_TRAILING_SAMPLE_METHOD);
        r["euler_a_flow"] = method(EULER_A_SAMPLE_METHOD);
        r["euler_a_cfg_pp"] = method(EULER_A_CFG_PP_SAMPLE_METHOD);
        r["euler_ge"] = method(EULER_GE_SAMPLE_METHOD);
        r["euler_ge_gamma"] = method(EULER_GE_SAMPLE_METHOD, {{"gamma", "1.5"}});
        r["euler_ge_flow"] = method(EULER_GE_SAMPLE_METHOD);
        r["heun"] = method(HEUN_SAMPLE_METHOD);
        r["dpm2"] = method(DPM2_SAMPLE_METHOD);
        r["dpmpp_2s_a"] = method(DPMPP2S_A_SAMPLE_METHOD);
        r["dpmpp_2s_a_flow"] = method(DPMPP2S_A_SAMPLE_METHOD);
        r["dpmpp_2m"] = method(DPMPP2M_SAMPLE_METHOD);
        r["dpmpp_2m_v2"] = method(DPMPP2Mv2_SAMPLE_METHOD);
        r["dpmpp_2m_sde"] = method(DPMPP2M_SDE_SAMPLE_METHOD);
        r["dpmpp_2m_sde_eta0"] = method(DPMPP2M_SDE_SAMPLE_METHOD);
        r["ipndm"] = method(IPNDM_SAMPLE_METHOD);
        r["ipndm_v"] = method(IPNDM_V_SAMPLE_METHOD);
        r["lcm"] = method(LCM_SAMPLE_METHOD);
        r["lcm_flow_scaled"] = method(LCM_SAMPLE_METHOD, {{"noise_scale_start", "1"}, {"noise_scale_end", "0"}});
        r["tcd"] = method(TCD_SAMPLE_METHOD);
        r["tcd_gamma"] = method(TCD_SAMPLE_METHOD);
        r["res_multistep"] = method(RES_MULTISTEP_SAMPLE_METHOD);
        r["res_multistep_eta"] = method(RES_MULTISTEP_SAMPLE_METHOD);
        r["res_multistep_flow"] = method(RES_MULTISTEP_SAMPLE_METHOD);
        r["res_2s"] = method(RES_2S_SAMPLE_METHOD);
        r["res_2s_eta"] = method(RES_2S_SAMPLE_METHOD);
        r["er_sde"] = method(ER_SDE_SAMPLE_METHOD);
        r["er_sde_eta"] = method(ER_SDE_SAMPLE_METHOD);
        r["er_sde_flow"] = method(ER_SDE_SAMPLE_METHOD);
        r["lms"] = method(LMS_SAMPLE_METHOD);
        r["lms_div10"] = method(LMS_SAMPLE_METHOD, {{"lms_divisions", "10"}});
        return r;
    }();
    return m;
}

// Every method against its float64 reference (checked against k-diffusion
// where that package has the method), with the same scripted model and the
// same injected noise.
TEST(Samplers, MatchFloat64References) {
    const auto& fx = sampler_fixture()["samplers"];
    const auto pool = fx["noise_pool"].get<std::vector<float>>();
    const auto shape = fx["shape"].get<std::vector<int64_t>>();
    double worst = 0.0;
    for (const auto& c : fx["cases"]) {
        const std::string name = c["name"];
        SCOPED_TRACE(name);
        auto it = runners().find(name);
        // A fixture case without a runner ends the test here, before the iterator is used.
        ASSERT_NE(it, runners().end());
        GaussianModel model;
        model.mu = to_doubles(fx["mu"]);
        // Only the CFG++ cases get an unconditional mean; the others run with an empty
        // unconditional prediction.
        if (name.find("cfg_pp") != std::string::npos) model.mu_uncond = to_doubles(fx["mu_uncond"]);
        model.flow = c["is_flow"].get<bool>();
        auto rng = std::make_shared<ScriptedRNG>(pool);
        Tensor x(shape, c["x0"].get<std::vector<float>>());
        Tensor out = it->second(model.callback(), x, c["sigmas"].get<std::vector<float>>(), rng, model.flow,
                                c["eta"].get<float>());
        const auto want = to_doubles(c["result"]);
        ASSERT_EQ(out.values().size(), want.size());
        // The number of noise values must match as well. A draw that is scaled by 0 would not show
        // in the latent, yet it would shift whatever is drawn next.
        EXPECT_EQ(rng->used(), c["noise_used"].get<size_t>());
        for (size_t i = 0; i < want.size(); i++) {
            // The error is relative for wanted values above 1 in size and absolute below that, so
            // values near 0 do not blow it up. A wanted value of 20 allows a difference of 2e-4.
            double err = std::fabs(out.values()[i] - want[i]) / std::max(1.0, std::fabs(want[i]));
            worst = std::max(worst, err);
            EXPECT_LT(err, 1e-5) << "element " << i << " got " << out.values()[i] << " want " << want[i];
        }
    }
    // Stores the largest error over all cases in the test report, so a slow loss of accuracy can
    // be seen before the limit is reached.
    RecordProperty("worst_relative_error", std::to_string(worst));
}

// ------------------------------------------------------------------ loop contract

struct MethodCase {
    sample_method_t method;
    bool two_evals;  // evaluates twice in its inner steps
};

// The two tests below that loop over this table cover just the methods listed, so a new method
// needs a row here.
const MethodCase kAllMethods[] = {
    {EULER_SAMPLE_METHOD, false},       {EULER_A_SAMPLE_METHOD, false},      {HEUN_SAMPLE_METHOD, true},
    {DPM2_SAMPLE_METHOD, true},         {DPMPP2S_A_SAMPLE_METHOD, true},     {DPMPP2M_SAMPLE_METHOD, false},
    {DPMPP2Mv2_SAMPLE_METHOD, false},   {IPNDM_SAMPLE_METHOD, false},        {IPNDM_V_SAMPLE_METHOD, false},
    {LCM_SAMPLE_METHOD, false},         {DDIM_TRAILING_SAMPLE_METHOD, false}, {TCD_SAMPLE_METHOD, false},
    {RES_MULTISTEP_SAMPLE_METHOD, false}, {RES_2S_SAMPLE_METHOD, true},       {ER_SDE_SAMPLE_METHOD, false},
    {EULER_CFG_PP_SAMPLE_METHOD, false}, {EULER_A_CFG_PP_SAMPLE_METHOD, false}, {EULER_GE_SAMPLE_METHOD, false},
    {DPMPP2M_SDE_SAMPLE_METHOD, false}, {DPMPP2M_SDE_BT_SAMPLE_METHOD, false}, {LMS_SAMPLE_METHOD, false},
};

TEST(Samplers, ShortListsReturnInputWithoutCalls) {
    for (const auto& mc : kAllMethods) {
        // A step needs two sigmas, so a list with none or one has no steps, and the latent must
        // come back as it went in.
        for (const std::vector<float>& sig : {std::vector<float>{}, std::vector<float>{3.0f}}) {
            GaussianModel model;
            model.mu = std::vector<double>{0.5};
            model.mu_uncond = std::vector<double>{0.1};
            Tensor x({2}, {1.0f, 2.0f});
            auto rng = std::make_shared<ScriptedRNG>(std::vector<float>{0.5f});
            Tensor out = sample_with_method(mc.method, model.callback(), x, sig, rng, false, 1.0f, {});
            EXPECT_EQ(out.values(), x.values()) << mc.method;
            EXPECT_TRUE(model.steps.empty()) << mc.method;
        }
    }
}

TEST(Samplers, EmptyPredictionStopsAtOnce) {
    // Ten steps are enough for every method to reach a third model call, whether it makes one or
    // two calls per step.
    const std::vector<float> sig = {10, 6, 3, 1.5f, 0.8f, 0.4f, 0.2f, 0.1f, 0.05f, 0.02f, 0};
    for (const auto& mc : kAllMethods) {
        int calls = 0;
        denoise_cb_t cb = [&](const Tensor& x, float, int) {
            GuiderOutput o;
            // The first two calls succeed and the third returns an empty prediction. A method with
            // two calls per step meets it at the start of its second step, the others in their
            // third.
            if (++calls >= 3) return o;
            o.denoised = x;
            // The CFG++ methods need this value too; without it they would stop at the first call
            // instead of the third.
            o.uncond_denoised = x;
            return o;
        };
        auto rng = std::make_shared<ScriptedRNG>(std::vector<float>{0.25f, -0.5f});
        Tensor out = sample_with_method(mc.method, cb, Tensor({2}, {1.0f, 2.0f}), sig, rng, false, 1.0f, {});
        EXPECT_TRUE(out.empty()) << mc.method;
        EXPECT_TRUE(out.shape().empty()) << mc.method;
        // A count above 3 would mean that a sampler went on after the empty prediction.
        EXPECT_EQ(calls, 3) << mc.method;
    }
    // The CFG++ methods also stop on a missing unconditional prediction.
    for (sample_method_t m : {EULER_CFG_PP_SAMPLE_METHOD, EULER_A_CFG_PP_SAMPLE_METHOD}) {
        int calls = 0;
        denoise_cb_t cb = [&](const Tensor& x, float, int) {
            calls++;
            GuiderOutput o;
            o.denoised = x;
            return o;
        };
        auto rng = std::make_shared<ScriptedRNG>(std::vector<float>{0.25f});
        EXPECT_TRUE(sample_with_method(m, cb, Tensor({1}, {1.0f}), sig, rng, false, 1.0f, {}).empty());
        // The conditional prediction was present, so the missing unconditional one alone has to
        // end the run after the first call.
        EXPECT_EQ(calls, 1);
    }
}

TEST(Samplers, StepNumbers) {
    struct Case {
        sample_method_t method;
        bool flow;
        std::vector<float> sigmas;
        std::vector<int> steps;
    };
    // In a step with two evaluations the first is reported as minus the step number and the second
    // as plus. A last step down to 0 evaluates once and keeps the negative number, so {4, 2, 1, 0}
    // gives -1, 1, -2, 2, -3 for Heun. The flow case of dpm++2s_a evaluates once in its first
    // step, from sigma 1, and reports it as plain 1.
    const Case cases[] = {
        {HEUN_SAMPLE_METHOD, false, {4, 2, 1, 0}, {-1, 1, -2, 2, -3}},
        {DPM2_SAMPLE_METHOD, false, {4, 1, 0}, {-1, 1, -2}},
        {DPMPP2S_A_SAMPLE_METHOD, false, {4, 2, 0}, {-1, 1, -2}},
        {DPMPP2S_A_SAMPLE_METHOD, true, {1.0f, 0.6f, 0.3f, 0}, {1, -2, 2, -3}},
        {RES_2S_SAMPLE_METHOD, false, {4, 2, 0}, {-1, 1, -2}},
        {EULER_SAMPLE_METHOD, false, {4, 2, 0}, {1, 2}},
        {LMS_SAMPLE_METHOD, false, {4, 2, 1, 0}, {1, 2, 3}},
        {ER_SDE_SAMPLE_METHOD, false, {4, 2, 1, 0}, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        GaussianModel model;
        model.mu = std::vector<double>{0.2};
        model.flow = c.flow;
        auto rng = std::make_shared<ScriptedRNG>(std::vector<float>{0.1f, -0.3f});
        sample_with_method(c.method, model.callback(), Tensor({1}, {0.7f}), c.sigmas, rng, c.flow, 0.5f, {});
        EXPECT_EQ(model.steps, c.steps) << c.method << (c.flow ? " flow" : "");
    }
    // DPM2 evaluates its second point at the geometric mean.
    GaussianModel m;
    m.mu = std::vector<double>{0.0};
    sample_dpm2(m.callback(), Tensor({1}, {1.0f}), {4, 1, 0});
    ASSERT_GE(m.sigmas_seen.size(), 2u);
    // The first step goes from 4 to 1, and sqrt(4 * 1) = 2.
    EXPECT_FLOAT_EQ(m.sigmas_seen[1], 2.0f);
}

TEST(Samplers, AncestralSplits) {
    struct Case {
        bool flow;
        float sigma, next, eta;
        AncestralStep want;
    };
    // For 1 to 0.5 with eta 1, the plain split gives sigma_up = sqrt(0.25 * 0.75) = 0.433 and
    // sigma_down = sqrt(0.25 - 0.1875) = 0.25. In the flow form sigma_down = 0.5 * 0.5 = 0.25 and
    // alpha_scale = 0.5 / 0.75 = 2/3. The flow rows with eta 2 and -1 show that eta is limited to
    // 0..1.
    const Case cases[] = {
        {false, 1, 0.5f, 1, {1, 0.4330127f, 0.25f}},
        {false, 1, 0, 1, {1, 0, 0}},
        {false, 1, 0.5f, 0, {1, 0, 0.5f}},
        {true, 1, 0.5f, 1, {2.0f / 3.0f, 0.4714045f, 0.25f}},
        {true, 1, 0.5f, 2, {2.0f / 3.0f, 0.4714045f, 0.25f}},
        {true, 0.8f, 0.6f, 0.5f, {0.8421053f, 0.40564f, 0.525f}},
        {true, 1, 0, 1, {1, 0, 0}},
        {true, 1, 0.5f, -1, {1, 0, 0.5f}},
    };
    for (const auto& c : cases) {
        AncestralStep s = c.flow ? get_ancestral_step_flow(c.sigma, c.next, c.eta)
                                 : split_ancestral_step(c.sigma, c.next, c.eta);
        EXPECT_NEAR(s.alpha_scale, c.want.alpha_scale, 1e-6f);
        // The tolerance is wider here because one wanted value, 0.40564, is written to five places
        // only.
        EXPECT_NEAR(s.sigma_up, c.want.sigma_up, 5e-6f);
        EXPECT_NEAR(s.sigma_down, c.want.sigma_down, 1e-6f);
    }
}

TEST(Samplers, NoiseDrawCounts) {
    // How often each method asks the generator for a tensor.
    struct Case {
        sample_method_t method;
        float eta;
        bool flow;
        int calls;
    };
    const std::vector<float> sig = {8, 4, 2, 1, 0};  // four steps, the last one ends at 0
    // Some methods skip the draw when eta is 0, while others draw anyway and scale the noise by 0.
    // Both habits are pinned down, because one draw more or less changes the generator state and
    // so every value drawn after it. Three calls for four steps means that the step ending at 0
    // draws nothing.
    const Case cases[] = {
        {EULER_A_SAMPLE_METHOD, 0.0f, false, 0},
        {EULER_A_SAMPLE_METHOD, 1.0f, false, 3},
        {EULER_A_CFG_PP_SAMPLE_METHOD, 0.0f, false, 3},
        {DPMPP2S_A_SAMPLE_METHOD, 0.0f, false, 3},
        {DPMPP2M_SDE_SAMPLE_METHOD, 0.0f, false, 0},
        {DPMPP2M_SDE_SAMPLE_METHOD, 1.0f, false, 3},
        {DPMPP2M_SDE_BT_SAMPLE_METHOD, 0.0f, false, 1},  // the two seed values only
        {DPMPP2M_SDE_BT_SAMPLE_METHOD, 1.0f, false, 1},
        {ER_SDE_SAMPLE_METHOD, 0.0f, false, 0},
        {RES_MULTISTEP_SAMPLE_METHOD, 0.0f, false, 0},
        {RES_2S_SAMPLE_METHOD, 0.0f, true, 0},
        {TCD_SAMPLE_METHOD, 0.0f, false, 0},
        {LCM_SAMPLE_METHOD, 0.0f, false, 3},
    };
    for (const auto& c : cases) {
        GaussianModel model;
        model.mu = std::vector<double>{0.3};
        model.mu_uncond = std::vector<double>{0.1};
        model.flow = c.flow;
        auto rng = std::make_shared<ScriptedRNG>(std::vector<float>{0.4f, -0.2f, 1.1f});
        // The flow form mixes with 1 - sigma, so its list has to stay within 0..1; it has four
        // steps like the other one.
        const std::vector<float> s = c.flow ? std::vector<float>{0.9f, 0.6f, 0.3f, 0.1f, 0} : sig;
        sample_with_method(c.method, model.callback(), Tensor({2}, {1.0f, -1.0f}), s, rng, c.flow, c.eta, {});
        EXPECT_EQ(rng->calls(), c.calls) << c.method << " eta " << c.eta;
    }
}

TEST(Samplers, EquivalencesAndLastSteps) {
    const std::vector<float> sig = {10, 5, 2.5f, 1, 0.3f, 0};
    // Each run builds a new model, so two runs share no state except a generator the caller passes
    // to both.
    auto run = [&](sample_method_t m, float eta, std::shared_ptr<RNG> rng, std::vector<float> s) {
        GaussianModel model;
        model.mu = std::vector<double>{0.3, -0.4};
        return sample_with_method(m, model.callback(), Tensor({2}, {3.0f, -2.0f}), s, rng, false, eta, {});
    };
    auto g = [] { return std::make_shared<MT19937RNG>(); };
    // The Brownian-tree variant without noise is the plain sampler without noise.
    auto a = run(DPMPP2M_SDE_SAMPLE_METHOD, 0.0f, g(), sig);
    auto b = run(DPMPP2M_SDE_BT_SAMPLE_METHOD, 0.0f, g(), sig);
    EXPECT_EQ(a.values(), b.values());
    // Same generator state, same result; the tree path is reproducible.
    auto r1 = g(), r2 = g();
    // Both generators get the same seed, because a single one shared by the two runs would have
    // moved on after the first.
    r1->manual_seed(7);
    r2->manual_seed(7);
    EXPECT_EQ(run(DPMPP2M_SDE_BT_SAMPLE_METHOD, 1.0f, r1, sig).values(),
              run(DPMPP2M_SDE_BT_SAMPLE_METHOD, 1.0f, r2, sig).values());
    // ddim_trailing and euler_a are one function.
    EXPECT_EQ(run(EULER_A_SAMPLE_METHOD, 0.6f, std::make_shared<ScriptedRNG>(std::vector<float>{0.3f}), sig).values(),
              run(DDIM_TRAILING_SAMPLE_METHOD, 0.6f, std::make_shared<ScriptedRNG>(std::vector<float>{0.3f}), sig)
                  .values());
    // Equal step lengths make dpm++2mv2 equal to dpm++2m.
    const std::vector<float> geo = {16, 8, 4, 2, 1, 0};
    // Each ratio between the positive sigmas is 2, so the steps have equal length in log sigma.
    // The generator may be null because neither method draws noise.
    EXPECT_EQ(run(DPMPP2M_SAMPLE_METHOD, 0, nullptr, geo).values(), run(DPMPP2Mv2_SAMPLE_METHOD, 0, nullptr, geo).values());

    // One-step lists return the prediction of the single call.
    GaussianModel pm;
    pm.mu = std::vector<double>{0.3, -0.4};
    const Tensor x0({2}, {3.0f, -2.0f});
    // With sigma 7 the weight is 0.64 / 49.64, about 0.0129, so the start value 3 turns into 0.3 +
    // 0.0129 * 2.7, about 0.335. That is far enough from 3 to tell the prediction from the start
    // latent.
    const std::vector<float> pred = pm.eval(x0, 7.0f, pm.mu);
    for (sample_method_t m : {DPMPP2M_SAMPLE_METHOD, DPMPP2Mv2_SAMPLE_METHOD, DPMPP2M_SDE_SAMPLE_METHOD,
                              EULER_A_SAMPLE_METHOD, ER_SDE_SAMPLE_METHOD, RES_2S_SAMPLE_METHOD,
                              DPMPP2M_SDE_BT_SAMPLE_METHOD}) {
        auto rng = std::make_shared<ScriptedRNG>(std::vector<float>{0.9f});
        auto out = run(m, 1.0f, rng, {7.0f, 0.0f});
        EXPECT_EQ(out.values(), pred) << m;  // never the noised start latent
    }
    // Euler-type one-step lists give the prediction up to rounding.
    for (sample_method_t m : {EULER_SAMPLE_METHOD, HEUN_SAMPLE_METHOD, IPNDM_SAMPLE_METHOD, LMS_SAMPLE_METHOD}) {
        // An Euler step to 0 computes x + (x - D) / 7 * (0 - 7). This equals D on paper, but the
        // division and multiplication round, hence the tolerance in place of equality.
        auto out = run(m, 0.0f, nullptr, {7.0f, 0.0f});
        for (size_t i = 0; i < 2; i++) EXPECT_NEAR(out.values()[i], pred[i], 1e-5f) << m;
    }
}

// The Brownian-tree variant adds, per step, the tree's unit-variance
// increment between the step's sigmas, from a tree seeded by two values of
// the sampler's generator; feeding those increments to the plain variant as
// its "fresh" noise must give the same latent bit for bit.
class IncrementRNG : public RNG {
public:
    // Keeps a reference to the tree, which must outlive this object, and its own copy of the sigma
    // list.
    IncrementRNG(BrownianTreeNoiseSampler& tree, std::vector<float> sigmas) : tree_(tree), sigmas_(std::move(sigmas)) {}
    // Seeding does nothing, since the values come from the tree and the position in the sigma
    // list.
    void manual_seed(uint64_t) override {}
    // Serves one whole tensor per call, for the next step that ends above 0. The sampler must
    // therefore call it exactly once for each such step and in order; an extra call would pair the
    // noise with the wrong sigmas.
    std::vector<float> randn(uint32_t n) override {
        while (sigmas_[step_ + 1] == 0.0f) step_++;
        auto v = tree_.step_noise(sigmas_[step_], sigmas_[step_ + 1]).values();
        step_++;
        EXPECT_EQ(v.size(), n);
        return v;
    }

private:
    BrownianTreeNoiseSampler& tree_;
    std::vector<float> sigmas_;
    // Index of the step whose noise is handed out next.
    size_t step_ = 0;
};

TEST(Samplers, BrownianTreeNoiseWiring) {
    const std::vector<float> sig = {9.0f, 4.5f, 2.0f, 0.9f, 0.3f, 0.0f};
    const std::vector<float> pool = {0.731f, -1.204f, 0.5f};
    GaussianModel m1, m2;
    m1.mu = std::vector<double>{0.3, -0.2, 0.8};
    m2.mu = m1.mu;
    const Tensor x0({3}, {4.0f, -3.0f, 1.5f});
    auto seed_rng = std::make_shared<ScriptedRNG>(pool);
    Tensor bt = sample_dpmpp_2m_sde_bt(m1.callback(), x0, sig, seed_rng, 0.8f);
    // The sampler takes just two values to seed its tree, so the third pool value stays untouched.
    EXPECT_EQ(seed_rng->used(), 2u);

    ScriptedRNG word_src(pool);
    // A second scripted generator over the same pool repeats the seed draw, which gives the test
    // the same word the sampler built for itself.
    uint64_t word = BrownianTreeNoiseSampler::draw_seed_word(word_src);
    // The lower end is 0.3f widened to double, about 0.300000012, to match the sampler's float
    // sigma. The literal 0.3 would give a tree with a slightly different range and break the bit
    // comparison.
    BrownianTreeNoiseSampler tree(static_cast<double>(0.3f), 9.0, x0.shape(), word);
    auto inc = std::make_shared<IncrementRNG>(tree, sig);
    Tensor plain = sample_dpmpp_2m_sde(m2.callback(), x0, sig, inc, 0.8f);
    EXPECT_EQ(bt.values(), plain.values());
    // The first value drawn fills the low 32 bits of the seed word and the second fills the high
    // 32 bits.
    EXPECT_EQ(word & 0xFFFFFFFFu, float_to_bits(pool[0]));
    EXPECT_EQ(word >> 32, float_to_bits(pool[1]));
}

TEST(Samplers, ExtraArgumentsAndRefusals) {
    LogCapture log;
    GaussianModel model;
    model.mu = std::vector<double>{0.1};
    auto rng = std::make_shared<ScriptedRNG>(std::vector<float>{0.2f});
    // An argument that does not parse is logged and ignored instead of ending the run. Each log
    // count is checked right after its own call, before later calls can add messages.
    sample_gradient_estimation(model.callback(), Tensor({1}, {1.0f}), {2, 1, 0}, rng, false, 0.0f,
                               {{"gamma", "abc"}, {"other", "x"}});
    EXPECT_EQ(log.count("ignoring invalid euler_ge extra sample arg 'gamma=abc'"), 1);
    sample_gradient_estimation(model.callback(), Tensor({1}, {1.0f}), {2, 1, 0}, rng, false, 0.0f, {{"gamma", "0.5"}});
    EXPECT_EQ(log.count("setting euler_ge gamma to 0.50"), 1);
    sample_lms(model.callback(), Tensor({1}, {1.0f}), {2, 1, 0}, {});
    EXPECT_EQ(log.count("integrating using 1000 divisions"), 1);
    sample_lms(model.callback(), Tensor({1}, {1.0f}), {2, 1, 0}, {{"lms_divisions", "1"}});
    EXPECT_EQ(log.count("integrating using 1 division"), 1);
    sample_lms(model.callback(), Tensor({1}, {1.0f}), {2, 1, 0}, {{"lms_divisions", "abc"}});
    EXPECT_EQ(log.count("ignoring invalid lms extra sample arg 'lms_divisions=abc'"), 1);
    sample_lcm(model.callback(), Tensor({1}, {1.0f}), {2, 1, 0}, rng, false, {{"noise_clip_std", "?"}});
    EXPECT_EQ(log.count("ignoring invalid lcm extra sample arg 'noise_clip_std=?'"), 1);

    // lms_divisions=-5 keeps the latent; =0 moves by the interval length.
    auto still = sample_lms(model.callback(), Tensor({1}, {1.0f}), {2, 1, 0}, {{"lms_divisions", "-5"}});
    // With a negative division count the integration adds nothing, so the start value must come
    // back exactly.
    EXPECT_EQ(still.values()[0], 1.0f);

    std::string err;
    // The number 21 stands for no method in the table above. The call reports this through an
    // empty tensor and a message; the call after it leaves out the message pointer and must still
    // return an empty tensor.
    auto bad = sample_with_method(static_cast<sample_method_t>(21), model.callback(), Tensor({1}, {1.0f}), {2, 0},
                                  rng, false, 0.0f, {}, &err);
    EXPECT_TRUE(bad.empty());
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(sample_with_method(static_cast<sample_method_t>(31), model.callback(), Tensor({1}, {1.0f}), {2, 0},
                                   rng, false, 0.0f, {})
                    .empty());

    std::vector<float> out;
    const float good[] = {3.0f, 1.0f, 0.0f};
    EXPECT_TRUE(check_custom_sigmas(good, 3, out, &err));
    EXPECT_EQ(out.size(), 3u);
    // A null pointer, a list shorter than two entries and a list holding NaN are each refused.
    EXPECT_FALSE(check_custom_sigmas(nullptr, 3, out, &err));
    EXPECT_FALSE(check_custom_sigmas(good, 1, out, &err));
    const float nan_list[] = {3.0f, NAN, 0.0f};
    EXPECT_FALSE(check_custom_sigmas(nan_list, 3, out, &err));

    struct StrengthCase {
        float strength;
        uint32_t steps;
        bool ok;
        uint64_t t_enc;
    };
    // The result is steps * strength cut to an integer and held to steps - 1 at most. So 0.75 * 20
    // gives 15, 0.999 * 20 = 19.98 gives 19, and strength 1 or 3 also gives 19. A negative or NaN
    // strength and a step count of 0 are refused.
    const StrengthCase strengths[] = {{0.75f, 20, true, 15},  {0.999f, 20, true, 19}, {1.0f, 20, true, 19},
                                      {3.0f, 20, true, 19},   {0.0f, 20, true, 0},    {-0.5f, 20, false, 0},
                                      {NAN, 20, false, 0},    {0.5f, 0, false, 0}};
    for (const auto& c : strengths) {
        // The start value matches no expected result, so a call that reports success without
        // writing t fails the check.
        uint64_t t = 12345;
        // Clearing the text makes sure that a message found below comes from this case and not
        // from an earlier one.
        err.clear();
        EXPECT_EQ(resolve_img2img_t_enc(c.strength, c.steps, t, &err), c.ok) << c.strength;
        if (c.ok) {
            EXPECT_EQ(t, c.t_enc) << c.strength;
        } else {
            EXPECT_FALSE(err.empty());
        }
    }

    // A missing generator at a noise draw is misuse, reported as an exception.
    EXPECT_THROW(sample_euler_ancestral(model.callback(), Tensor({1}, {1.0f}), {2, 1, 0}, nullptr, false, 1.0f),
                 std::invalid_argument);
}

TEST(Samplers, TcdEdges) {
    // Last step: x = den * sqrt(abar0) + eps * sqrt(1 - abar0).
    GaussianModel model;
    model.mu = std::vector<double>{0.5};
    Tensor x({1}, {2.0f});
    auto out = sample_tcd(model.callback(), x, {1.5f, 0.0f}, nullptr, 0.0f);
    // Here den is about 0.832 and eps about 0.779, so the expected result is about 0.855. Unlike
    // the samplers that end on the prediction itself, the last step keeps a little of the noise
    // part.
    float den = model.eval(x, 1.5f, model.mu)[0];
    float eps = (2.0f - den) / 1.5f;
    EXPECT_NEAR(out.values()[0], den * std::sqrt(0.99915f) + eps * std::sqrt(0.00085f), 1e-6f);
    // eta outside 0..1 stays inside the table and gives finite values.
    for (float eta : {1.7f, -0.5f}) {
        auto rng = std::make_shared<ScriptedRNG>(std::vector<float>{0.3f});
        auto r = sample_tcd(model.callback(), x, {10.0f, 0.01f, 0.0f}, rng, eta);
        EXPECT_TRUE(std::isfinite(r.values()[0])) << eta;
    }
}

TEST(Samplers, SefiEuler) {
    SefiFlowDenoiser d;
    // This call fills lead_sigmas and lag_sigmas, which the sampler and the replay below both
    // read, so it has to come first.
    d.get_sigmas(4, 0, DISCRETE_SCHEDULER, VERSION_SEFI_IMAGE, nullptr);
    const std::vector<int64_t> shape = {1, 1, 144, 1};
    std::vector<float> init(144);
    // Each channel starts from its own value, from -0.5 up to 0.93, so moving on the wrong clock
    // or mixing up channels would show.
    for (int c = 0; c < 144; c++) init[c] = 0.01f * static_cast<float>(c) - 0.5f;
    GaussianModel model;
    model.mu = std::vector<double>{0.2};
    model.flow = true;
    auto out = sample_sefi_euler(&d, model.callback(), Tensor(shape, init));
    EXPECT_EQ(model.steps, (std::vector<int>{1, 2, 3, 4}));
    // Replay by hand: both clocks, one derivative.
    std::vector<float> x = init;
    for (int j = 0; j < 4; j++) {
        float s = d.lag_sigmas[j];
        auto den = model.eval(Tensor(shape, x), s, model.mu);
        for (int c = 0; c < 144; c++) {
            float dd = (x[c] - den[c]) / s;
            // The first 16 channels move by the lead clock and the other 128 by the lag clock,
            // while the model call and the division above use the lag sigma for all of them.
            float dt = c < 16 ? d.lead_sigmas[j + 1] - d.lead_sigmas[j] : d.lag_sigmas[j + 1] - d.lag_sigmas[j];
            x[c] = x[c] + dd * dt;
        }
    }
    // The match is exact, so the replay has to keep the sampler's order of float operations.
    EXPECT_EQ(out.values(), x);
    // Lists of one entry: unchanged, no call.
    SefiFlowDenoiser z;
    // Zero steps leave a single entry in each list, so there is no interval to step over.
    z.get_sigmas(0, 0, DISCRETE_SCHEDULER, VERSION_SEFI_IMAGE, nullptr);
    GaussianModel m2;
    m2.mu = std::vector<double>{0.0};
    EXPECT_EQ(sample_sefi_euler(&z, m2.callback(), Tensor(shape, init)).values(), init);
    EXPECT_TRUE(m2.steps.empty());
}

// ------------------------------------------------------------------ convergence order

// Gaussian data N(mu, s^2): the probability-flow ODE dx/dsigma = (x - D)/sigma
// has the exact solution x(sigma) = mu + (x0 - mu) sqrt((s^2 + sigma^2)/(s^2 + sigma0^2)).
double solve_error(sample_method_t m, int n) {
    const double s = 0.5, smax = 8.0, smin = 0.4;
    std::vector<float> sig(n + 1);
    // The grid is geometric, so the ratio between neighbours is constant: for n = 8 it is
    // 0.05^(1/8), about 0.688. It ends at 0.4 and not at 0, which keeps the special last step to 0
    // out of the measured error.
    for (int i = 0; i <= n; i++) sig[i] = static_cast<float>(smax * std::pow(smin / smax, double(i) / n));
    GaussianModel model;
    model.mu = std::vector<double>{0.25};
    model.s = s;
    const float x0 = 6.0f;
    // eta 0: some methods still draw (and scale by 0) a noise tensor.
    auto rng = std::make_shared<MT19937RNG>();
    // The high division count is read by the LMS method, so that its numeric integration adds
    // little to the error being measured.
    auto out = sample_with_method(m, model.callback(), Tensor({1}, {x0}), sig, rng, false, 0.0f,
                                  {{"lms_divisions", "4000"}});
    // Uses the float endpoints the sampler was given, not smax and smin, so rounding of the grid
    // is not counted as solver error. The exact value is 0.25 + 5.75 * sqrt(0.41 / 64.25), about
    // 0.709.
    const double exact =
        0.25 + (x0 - 0.25) * std::sqrt((s * s + double(sig[n]) * sig[n]) / (s * s + double(sig[0]) * sig[0]));
    return std::fabs(out.values()[0] - exact);
}

TEST(Samplers, ConvergenceOrder) {
    // Observed order between n and 2n steps. The multistep methods start with
    // lower-order steps, whose error dominates at these step counts, so their
    // observed order is about 2 (their own order shows in the constant).
    // euler_ge reaches its first order only past 32 steps. er_sde is left
    // out: with its noise off it integrates the reverse SDE's drift, not the
    // probability-flow ODE.
    struct Case {
        sample_method_t method;
        // The smaller step count; the second run uses twice as many.
        int n;
        double min_order;
        double max_order;
    };
    const Case cases[] = {
        {EULER_SAMPLE_METHOD, 8, 0.8, 1.3},          {DDIM_TRAILING_SAMPLE_METHOD, 8, 0.8, 1.3},
        {HEUN_SAMPLE_METHOD, 8, 1.8, 2.4},           {DPM2_SAMPLE_METHOD, 8, 1.8, 2.4},
        {DPMPP2S_A_SAMPLE_METHOD, 8, 1.8, 2.4},      {DPMPP2M_SAMPLE_METHOD, 8, 1.7, 2.4},
        {DPMPP2Mv2_SAMPLE_METHOD, 8, 1.7, 2.4},      {DPMPP2M_SDE_SAMPLE_METHOD, 8, 1.7, 2.4},
        {RES_MULTISTEP_SAMPLE_METHOD, 8, 1.7, 3.0},  {RES_2S_SAMPLE_METHOD, 8, 1.8, 2.4},
        {IPNDM_SAMPLE_METHOD, 8, 1.6, 3.5},          {IPNDM_V_SAMPLE_METHOD, 8, 1.6, 3.5},
        {LMS_SAMPLE_METHOD, 8, 1.6, 3.5},            {EULER_GE_SAMPLE_METHOD, 32, 0.7, 1.3},
    };
    for (const auto& c : cases) {
        double e1 = solve_error(c.method, c.n);
        double e2 = solve_error(c.method, 2 * c.n);
        // An error that shrinks by h^p falls by the factor 2^p when the steps are halved, so the
        // logarithm gives p. An error that drops to a quarter means order 2.
        double order = std::log2(e1 / e2);
        EXPECT_GE(order, c.min_order) << c.method << " errors " << e1 << " " << e2;
        // The upper bound catches a fine run whose error is tiny by chance, which would otherwise
        // pass as a very high order.
        EXPECT_LE(order, c.max_order) << c.method << " errors " << e1 << " " << e2;
    }
}

}  // namespace
