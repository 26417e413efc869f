// Whole MiniT2I generations on the tiny set (the transformer at width 64
// with patch 4 and a 2-block T5 of width 64 with the full vocabulary,
// written at test time): non-square requests on the patch grid, sides off
// it refused before sampling, the exported single call, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/source_paths.h"
#include "common/stb_image_reader.h"

#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/pipeline_match.h"
#include "conditioning/conditioner.h"
#include "setup/engine_context.h"
#include "model/diffusion/minit2i.h"
#include "quendar_sd.h"
#include "ruvidu-zodizodud.h"
#include "test_model/minit2i.h"
#include "test_model/t5.h"

namespace fs = std::filesystem;

namespace {

using CtxPtr = qd_test::ContextPtr;

std::vector<qd_test::TestModelTensor> set_tensors(const qd_test::MiniT2ITestSpec& spec) {
    std::vector<qd_test::TestModelTensor> t = qd_test::minit2i_test_tensors(spec, "model.diffusion_model.model.net.");
    for (auto& x : qd_test::t5_test_tensors(qd_test::T5TestSpec{}, "text_encoders.t5xxl.transformer.")) {
        t.push_back(x);
    }
    return t;
}

std::string write_set(const std::string& file, const qd_test::MiniT2ITestSpec& spec) {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        file,
        [&](const std::string& p, std::string* e) {
            return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, set_tensors(spec), e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

std::string minit2i_set() {
    return write_set("minit2i-tiny-set.safetensors", {});
}

CtxPtr open_context(const std::string& model) { return CtxPtr(qd_test::open_two_thread_context(model)); }

bool generate(sd_ctx_t* ctx, int w, int h, std::vector<uint8_t>* out) {
    const std::vector<uint8_t> image = qd_test::engine_default_image(ctx, "a red fox", w, h, 2, 7);
    if (out != nullptr) *out = image;
    return !image.empty();
}

// 256 x 192 runs on a grid of 48 x 64 patches; a second request of the same
// size keeps the position tables; 250 x 250 is refused with the reason
// before any step.
TEST(MiniT2IGenerate, SizesOnAndOffThePatchGrid) {
    const std::string path = minit2i_set();
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(ctx->sd->version, VERSION_MINIT2I);
    auto* runner = dynamic_cast<MiniT2I::MiniT2IRunner*>(ctx->sd->diffusion_model.get());
    ASSERT_NE(runner, nullptr);
    std::vector<uint8_t> first, second;
    ASSERT_TRUE(generate(ctx.get(), 256, 192, &first)) << log.text();
    EXPECT_EQ(runner->pos_embed->ne[1], (192 / 4) * (256 / 4));
    const int64_t builds = runner->position_cache_builds;
    ASSERT_TRUE(generate(ctx.get(), 256, 192, &second));
    EXPECT_EQ(runner->position_cache_builds, builds);
    EXPECT_EQ(first, second);

    qd_test::ErrorLog refused;
    EXPECT_FALSE(generate(ctx.get(), 250, 250, nullptr));
    EXPECT_TRUE(refused.has("must be whole multiples of the patch 4")) << refused.text();
}

// Requests (Euler, 4 steps, 64 x 48) against the reference run on the
// engine's noise and sigmas (tools/ref/ref_minit2i_pipeline.py: the PyTorch
// transcription of the network in an Euler loop of its own): conditioning,
// then pixels without guidance and with cfg 3, whose unconditional
// prediction is the prompt under an all-zero text mask. The guided request
// names a negative prompt, which that prediction must not read. Images are
// written beside the test models.
TEST(MiniT2IGenerate, MatchesTheReferenceRun) {
    const std::string path = minit2i_set();
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    const std::string dir = std::string(QD_FIXTURES) + "/minit2i/pipeline";
    ConditionerParams cp;
    cp.text                = "a red fox in the snow";
    cp.width               = 64;
    cp.height              = 48;
    const SDCondition cond = ctx->sd->cond_stage_model->get_learned_condition(2, cp);
    const double cond_diff = qd_test::latent_max_diff(cond.context, qd_test::read_f32_file(dir + "/cond.bin"));
    EXPECT_LE(cond_diff, 1e-4);

    struct Case {
        float cfg;
        const char* negative_prompt;
        const char* reference;
        const char* png;
    };
    const Case cases[] = {{1.0f, "", "image.bin", "minit2i"},
                          {3.0f, "blurry, low quality", "image_cfg.bin", "minit2i-cfg"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt                         = "a red fox in the snow";
        p.negative_prompt                = c.negative_prompt;
        p.width                          = 64;
        p.height                         = 48;
        p.seed                           = 42;
        p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
        p.sample_params.scheduler        = DISCRETE_SCHEDULER;
        p.sample_params.sample_steps     = 4;
        p.sample_params.guidance.txt_cfg = c.cfg;
        sd_image_t* images = nullptr;
        int count          = 0;
        ASSERT_TRUE(generate_image(ctx.get(), &p, &images, &count)) << log.text();
        ASSERT_EQ(count, 1);
        const std::vector<float> ref = qd_test::read_f32_file(dir + "/" + c.reference);
        ASSERT_EQ(ref.size(), (size_t)64 * 48 * 3);
        const qd_test::ImageDiff d = qd_test::image_diff(images[0], ref);
        std::vector<uint8_t> ref_bytes(ref.size());
        for (size_t ch = 0; ch < 3; ch++) {
            for (size_t i = 0; i < (size_t)64 * 48; i++) {
                ref_bytes[i * 3 + ch] =
                    (uint8_t)std::lround(std::min(1.0f, std::max(0.0f, ref[ch * 64 * 48 + i])) * 255.0f);
            }
        }
        const std::string name       = c.png;
        const std::string engine_png = qd_test::write_png_beside_models(name + "-engine.png", 64, 48, 3, images[0].data);
        const std::string ref_png =
            qd_test::write_png_beside_models(name + "-reference.png", 64, 48, 3, ref_bytes.data());
        free_sd_images(images, count);
        printf("%s: conditioning %.3g, pixels %.3g (mean %.3g); images: engine %s, reference %s\n", c.reference,
               cond_diff, d.max_abs, d.mean_abs, engine_png.c_str(), ref_png.c_str());
        EXPECT_LE(d.max_abs, 1.2e-2);
    }
}

// The exported single call writes the image generate_image gives.
TEST(MiniT2IGenerate, ExportedCallWritesTheEngineImage) {
    const std::string path = minit2i_set();
    ASSERT_FALSE(path.empty());
    const std::string png = (fs::path(::testing::TempDir()) / "minit2i_exported.png").string();
    ASSERT_EQ(qd_sd_load(path.c_str(), nullptr, nullptr, 2), 0) << qd_sd_last_error();
    const int rc = qd_sd_generate("a red fox", nullptr, png.c_str(), 64, 48, 2, 7);
    qd_sd_unload();
    ASSERT_EQ(rc, 0) << qd_sd_last_error();
    int w = 0, h = 0, n = 0;
    unsigned char* pixels = stbi_load(png.c_str(), &w, &h, &n, 0);
    ASSERT_NE(pixels, nullptr);
    ASSERT_EQ(w, 64);
    ASSERT_EQ(h, 48);
    ASSERT_EQ(n, 3);
    const std::vector<uint8_t> exported(pixels, pixels + 64 * 48 * 3);
    stbi_image_free(pixels);
    printf("minit2i exported image: %s\n", png.c_str());
    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr);
    // The exported call uses the engine's default cfg (7) with the empty
    // negative prompt; generate() asks the same.
    std::vector<uint8_t> direct;
    ASSERT_TRUE(generate(ctx.get(), 64, 48, &direct));
    EXPECT_EQ(exported, direct);
}

// A zero-width patch kernel and a file cut in the middle of its data fail
// the load with a message.
TEST(MiniT2IGenerate, DamagedFilesFailTheLoad) {
    const std::string path = minit2i_set();
    ASSERT_FALSE(path.empty());
    qd_test::expect_cut_set_fails_to_open(path, "minit2i");

    // The set with the patch kernel's two spatial extents stored as 0.
    std::string error;
    const std::string flat = qd_test::ensure_cached_model(
        "minit2i-zero-patch.safetensors",
        [&](const std::string& p, std::string* e) {
            std::vector<qd_test::TestModelTensor> t = set_tensors({});
            for (auto& x : t) {
                if (x.value_name == "img_embedder.proj1.weight") {
                    x.torch_shape = {16, 3, 0, 0};
                    x.value_shape = x.torch_shape;
                }
            }
            return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, t, e);
        },
        &error);
    ASSERT_FALSE(flat.empty()) << error;
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(flat);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(log.text().find("the patch kernel has no width"), std::string::npos) << log.text();
}

}  // namespace
