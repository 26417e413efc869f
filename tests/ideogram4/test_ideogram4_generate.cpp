// Whole Ideogram 4 requests on the tiny set (transformer with and without
// its second network, a 37-layer qwen3vl text encoder of width 8 whose 13
// stacked taps make the 104 text features, and a 32-channel KL autoencoder
// with its 128-entry latent statistics, written at test time): the final
// latent and the pixels of generate_image (Euler, 4 steps, cfg 3) against
// diffusers' Ideogram4Pipeline on the engine's starting latent, sigmas and
// conditioning (tools/ref/ref_ideogram4_pipeline.py), and the exported call.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/call_recorder.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/image_diff.h"
#include "common/latent_recorder.h"
#include "common/pipeline_match.h"
#include "common/source_paths.h"
#include "setup/engine_context.h"
#include "model/diffusion/ideogram4/ideogram4.h"
#include "model/diffusion/ideogram4/ideogram4_sizes_testing.h"
#include "ruvidu-zodizodud.h"
#include "test_model/ernie_image.h"
#include "test_model/ideogram4.h"
#include "test_model/llm.h"


namespace {

using CtxPtr = qd_test::ContextPtr;

std::string set_file(const std::string& name, const qd_test::Ideogram4TestSpec& spec,
                     qd_test::TestModelFormat format = qd_test::TestModelFormat::Safetensors) {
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
            if (!qd_test::folded_vae_test_tensors(qd_test::test_model_fixtures_dir(), t, e)) return false;
            if (format == qd_test::TestModelFormat::Diffusers) {
                qd_test::ideogram4_to_diffusers_names(t, "model.diffusion_model.");
            }
            return qd_test::write_llm_family_set(p, format, t, qd_test::test_model_fixtures_dir(), e);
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
        const std::string path = set_file(std::string("ideogram4-stats-") + c.name + ".safetensors", spec);
        ASSERT_FALSE(path.empty());
        qd_test::ErrorLog log;
        CtxPtr ctx(qd_test::open_cpu_noise_context(path));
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
        ASSERT_TRUE(generate_image(ctx.get(), &p, &out, &count)) << log.text();
        ASSERT_EQ(count, 1);
        std::unique_ptr<sd_image_t, void (*)(sd_image_t*)> image(out, [](sd_image_t* o) { free_sd_images(o, 1); });
        ASSERT_NE(image->data, nullptr);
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

        const std::string dir = std::string(QD_FIXTURES) + "/ideogram4/pipeline/" + c.name;
        const auto pixels     = qd_test::read_f32_file(dir + "_image.bin");
        ASSERT_EQ(pixels.size(), (size_t)64 * 64 * 3);
        const qd_test::ImageDiff px = qd_test::image_diff(*image, pixels);
        std::vector<uint8_t> ref_bytes(pixels.size());
        for (size_t ch = 0; ch < 3; ch++) {
            for (size_t i = 0; i < 64 * 64; i++) {
                const float v = std::min(std::max(pixels[ch * 64 * 64 + i], 0.0f), 1.0f);
                ref_bytes[i * 3 + ch] = static_cast<uint8_t>(std::lround(v * 255.0f));
            }
        }
        const std::string name = std::string("ideogram4-") + c.name;
        printf("ideogram4 %s: pixels off by %.3g (mean %.3g); images: engine %s, pipeline %s\n", c.name, px.max_abs,
               px.mean_abs, qd_test::write_png_beside_models(name + "-engine.png", 64, 64, 3, image->data).c_str(),
               qd_test::write_png_beside_models(name + "-pipeline.png", 64, 64, 3, ref_bytes.data()).c_str());
        EXPECT_LE(px.max_abs, 1.2e-2);
    }
}

// The exported single call loads the set and writes the image generate_image
// gives for the same request.
TEST(Ideogram4Generate, ExportedCallWritesTheImage) {
    qd_test::Ideogram4TestSpec spec;
    spec.uncond = true;
    const std::string path = set_file("ideogram4-stats-uncond.safetensors", spec);
    ASSERT_FALSE(path.empty());
    const std::string png = (std::filesystem::path(::testing::TempDir()) / "ideogram4_exported.png").string();
    ideogram4_sizes_testing::set_config(spec.config());
    const std::string error = qd_test::exported_call_matches_generate(path, "a red fox", 64, 48, 2, 7, png);
    ideogram4_sizes_testing::reset();
    EXPECT_TRUE(error.empty()) << error;
    printf("ideogram4 exported image: %s\n", png.c_str());
}

// The GGUF file of a set gives the single file's image byte for byte, with
// and without the second network, and so does the diffusers folder (split
// q, k, v joined at load; the second network in unconditional_transformer/,
// which with cfg 3 changes the image if it were not read); another prompt
// gives another image.
TEST(Ideogram4Generate, LayoutsGiveTheSameImage) {
    for (bool uncond : {false, true}) {
        SCOPED_TRACE(uncond ? "uncond" : "single");
        qd_test::Ideogram4TestSpec spec;
        spec.uncond           = uncond;
        const std::string tag = std::string("ideogram4-stats-") + (uncond ? "uncond" : "single");
        const std::string single_path = set_file(tag + ".safetensors", spec);
        const std::vector<std::string> others = {set_file(tag + ".gguf", spec, qd_test::TestModelFormat::GGUF),
                                                 set_file(tag + "-diffusers", spec, qd_test::TestModelFormat::Diffusers)};
        ASSERT_FALSE(single_path.empty());
        qd_test::ErrorLog log;
        ideogram4_sizes_testing::set_config(spec.config());
        const auto single = qd_test::euler_image_of(single_path, "a red fox", 32, 48, 1, 5, 3.0f);
        const auto other  = qd_test::euler_image_of(single_path, "a lighthouse at dusk", 32, 48, 1, 5, 3.0f);
        std::vector<std::vector<uint8_t>> images;
        for (const std::string& path : others) {
            images.push_back(qd_test::euler_image_of(path, "a red fox", 32, 48, 1, 5, 3.0f));
        }
        ideogram4_sizes_testing::reset();
        ASSERT_FALSE(single.empty()) << log.text();
        EXPECT_NE(other, single);
        for (size_t i = 0; i < others.size(); i++) EXPECT_EQ(images[i], single) << others[i] << "\n" << log.text();
    }
}

// A file cut short fails the load with the loader's message instead of
// stopping the process.
TEST(Ideogram4Generate, CutFileFailsTheLoad) {
    qd_test::Ideogram4TestSpec spec;
    const std::string path = set_file("ideogram4-stats-single.safetensors", spec);
    ASSERT_FALSE(path.empty());
    qd_test::expect_cut_set_fails_to_open(path, "ideogram4", [&](const std::string& cut) {
        ideogram4_sizes_testing::set_config(spec.config());
        sd_ctx_t* ctx = qd_test::open_cpu_noise_context(cut);
        ideogram4_sizes_testing::reset();
        return ctx;
    });
}

}  // namespace
