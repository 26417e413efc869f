// Whole Ideogram 4 requests on the tiny set (transformer with and without
// its second network, a 37-layer qwen3vl text encoder of width 8 whose 13
// stacked taps make the 104 text features, and a 32-channel KL autoencoder,
// written at test time): the final latent of generate_image (Euler, 4 steps,
// cfg 3) against diffusers' Ideogram4Pipeline on the engine's starting
// latent, sigmas and conditioning (tools/ref_ideogram4_pipeline.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/call_recorder.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/latent_recorder.h"
#include "engine_context.h"
#include "model/diffusion/ideogram4_sizes_testing.h"
#include "ruvidu-zodizodud.h"
#include "test_model/flux.h"
#include "test_model/ideogram4.h"
#include "test_model/llm.h"


namespace {

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using CtxPtr = std::unique_ptr<sd_ctx_t, CtxDeleter>;

std::string set_file(const std::string& name, const qd_test::Ideogram4TestSpec& spec) {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        name,
        [&](const std::string& p, std::string* e) {
            std::vector<qd_test::TestModelTensor> t = qd_test::ideogram4_test_tensors(spec, "model.diffusion_model.");
            qd_test::LLMTestSpec llm;
            llm.arch   = "qwen3vl";
            llm.hidden = spec.text_unit;
            llm.layers = 37;  // the stacked taps reach layer 36
            llm.vocab  = 151936;
            for (auto& x : qd_test::llm_test_tensors(llm, "text_encoders.llm.")) t.push_back(x);
            if (!qd_test::kl_vae_tensors(qd_test::test_model_fixtures_dir(), spec.ae_channels, t, e)) return false;
            return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, t, e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// One request per set. With QD_IDEOGRAM4_DUMP naming a directory the engine's
// inputs are written there for the reference script; otherwise the final
// latent is compared with its stored result.
TEST(Ideogram4Generate, MatchesThePipeline) {
    struct Case {
        const char* name;
        bool uncond;
    };
    const Case cases[] = {{"single", false}, {"uncond", true}};
    const char* dump = std::getenv("QD_IDEOGRAM4_DUMP");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qd_test::Ideogram4TestSpec spec;
        spec.uncond = c.uncond;
        ideogram4_sizes_testing::set_config(spec.config());
        const std::string path = set_file(std::string("ideogram4-tiny-") + c.name + ".safetensors", spec);
        ASSERT_FALSE(path.empty());
        qd_test::ErrorLog log;
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path       = path.c_str();
        cp.n_threads        = 2;
        cp.rng_type         = CPU_RNG;
        cp.sampler_rng_type = CPU_RNG;
        CtxPtr ctx(new_sd_ctx(&cp));
        ideogram4_sizes_testing::reset();
        ASSERT_NE(ctx, nullptr) << log.text();
        EXPECT_EQ(ctx->sd->version, VERSION_IDEOGRAM4);
        auto* runner = dynamic_cast<Ideogram4::Ideogram4Runner*>(ctx->sd->diffusion_model.get());
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->has_uncond, c.uncond);
        auto recorder              = std::make_shared<qd_test::CallRecorder>(ctx->sd->diffusion_model);
        ctx->sd->diffusion_model   = recorder;
        auto latents               = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
        ctx->sd->first_stage_model = latents;

        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt                         = "a red fox in the snow";
        p.negative_prompt                = "";
        p.width                          = 64;
        p.height                         = 64;
        p.seed                           = 42;
        p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps     = 4;
        p.sample_params.guidance.txt_cfg = 3.f;
        sd_image_t* out = nullptr;
        int count       = 0;
        const bool decoded = generate_image(ctx.get(), &p, &out, &count);
        if (decoded) free_sd_images(out, count);
        // The decode needs the per-channel statistics of the 128-channel
        // latent, which this build lacks; the request is compared up to it.
        printf("ideogram4 %s: generate_image %s\n", c.name, decoded ? "decoded" : "stopped before decoding");
        ASSERT_EQ(latents->latents.size(), 1u) << log.text();
        // Four steps, each a conditional and a text-free call.
        ASSERT_EQ(recorder->times.size(), 8u);
        for (size_t i = 0; i < 8; i++) EXPECT_EQ(recorder->with_context[i], i % 2 == 0) << i;
        if (dump != nullptr) {
            recorder->dump(std::string(dump) + "/" + c.name, latents->latents[0]);
            continue;
        }
        const auto want =
            qd_test::read_f32_file(std::string(QD_FIXTURES) + "/ideogram4/pipeline/" + c.name + "_latent.bin");
        ASSERT_EQ((int64_t)want.size(), latents->latents[0].numel());
        const double diff = qd_test::latent_max_diff(latents->latents[0], want);
        printf("ideogram4 %s: final latent off by %.3g (peak %.3g)\n", c.name, diff, qd_test::max_abs(want));
        EXPECT_LE(diff, 5e-3);
    }
}

}  // namespace
