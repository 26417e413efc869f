// Whole Krea2 generations on the tiny set (transformer, a 9-layer qwen3vl text
// encoder and the WAN autoencoder, written at test time): one request against
// diffusers' Krea2Pipeline on the engine's noise, sigmas and conditioning
// (tools/ref_krea2_pipeline.py), the exported single call, and a cut file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/stb_image_reader.h"

#include "common/error_log.h"
#include "common/pipeline_match.h"
#include "quendar_sd.h"
#include "test_model/krea2.h"
#include "test_model/llm.h"
#include "test_model/wan_vae.h"

namespace fs = std::filesystem;

namespace {

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using CtxPtr = std::unique_ptr<sd_ctx_t, CtxDeleter>;

// The transformer, a qwen3vl of width 32 with 9 layers (the published taps
// 2, 5, 8 ... that fall inside it are 2, 5 and 8: the 3 x 32 the tiny text
// fusion takes) and the full vocabulary, F32; the WAN 2.1 autoencoder at its
// published widths with F16 kernels.
std::string krea2_set_file() {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        "krea2-tiny-set.safetensors",
        [](const std::string& p, std::string* e) {
            std::vector<qd_test::TestModelTensor> t = qd_test::krea2_test_tensors({}, "model.diffusion_model.");
            qd_test::LLMTestSpec llm;
            llm.arch   = "qwen3vl";
            llm.hidden = 32;
            llm.layers = 9;
            llm.vocab  = 151936;
            for (auto& x : qd_test::llm_test_tensors(llm, "text_encoders.llm.")) t.push_back(x);
            std::vector<qd_test::TestModelTensor> vae;
            if (!qd_test::wan_vae_tensors(std::string(QD_FIXTURES) + "/wan_vae/wan21_full/tensors.txt",
                                          qd_test::WanVaeLayout::Single, true, vae, e)) {
                return false;
            }
            t.insert(t.end(), vae.begin(), vae.end());
            return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, t, e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

CtxPtr open_context(const std::string& model) {
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = model.c_str();
    cp.n_threads  = 2;
    return CtxPtr(new_sd_ctx(&cp));
}

// Sigma list, conditioning, final latent and pixels against the pipeline.
TEST(Krea2Generate, MatchesThePipeline) {
    const std::string path = krea2_set_file();
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(ctx->sd->version, VERSION_KREA2);
    const qd_test::PipelineMatch r =
        qd_test::match_pipeline(ctx.get(), VERSION_KREA2, std::string(QD_FIXTURES) + "/krea2/pipeline", "krea2");
    ASSERT_TRUE(r.error.empty()) << r.error << "\n" << log.text();
    printf("krea2: sigmas off by %.3g, conditioning %.3g, final latent %.3g (peak %.3g), pixels %.3g (mean %.3g)\n",
           r.sigma_gap, r.cond_diff, r.latent_diff, r.latent_peak, r.pixels.max_abs, r.pixels.mean_abs);
    printf("krea2 images: engine %s, pipeline %s\n", r.engine_png.c_str(), r.reference_png.c_str());
    EXPECT_EQ(r.sigma_count, 5u);
    EXPECT_LE(r.sigma_gap, 1e-6);
    EXPECT_LE(r.cond_diff, 1e-4);
    EXPECT_LE(r.latent_diff, 5e-3);
    EXPECT_LE(r.pixels.max_abs, 1.2e-2);
}

// The exported single call writes the image generate_image gives for the
// same request (the engine defaults: cfg 7 with the empty negative prompt).
TEST(Krea2Generate, ExportedCallWritesTheEngineImage) {
    const std::string path = krea2_set_file();
    ASSERT_FALSE(path.empty());
    const std::string png = (fs::path(::testing::TempDir()) / "krea2_exported.png").string();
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
    printf("krea2 exported image: %s\n", png.c_str());

    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr);
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt                      = "a red fox";
    p.negative_prompt             = "";
    p.width                       = 64;
    p.height                      = 48;
    p.seed                        = 7;
    p.sample_params.sample_method = sd_get_default_sample_method(ctx.get());
    p.sample_params.scheduler     = sd_get_default_scheduler(ctx.get(), p.sample_params.sample_method);
    p.sample_params.sample_steps  = 2;
    sd_image_t* images = nullptr;
    int count          = 0;
    ASSERT_TRUE(generate_image(ctx.get(), &p, &images, &count));
    ASSERT_EQ(count, 1);
    const std::vector<uint8_t> direct(images[0].data, images[0].data + 64 * 48 * 3);
    free_sd_images(images, count);
    EXPECT_EQ(exported, direct);
}

// The set cut in the middle of its data fails the load with a message.
TEST(Krea2Generate, CutFileFailsTheLoad) {
    const std::string path = krea2_set_file();
    ASSERT_FALSE(path.empty());
    const std::string cut = (fs::path(::testing::TempDir()) / "krea2_cut.safetensors").string();
    fs::copy_file(path, cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, fs::file_size(cut) / 2);
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(cut);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(log.text().find("init model loader from file failed"), std::string::npos) << log.text();
    fs::remove(cut);
}

}  // namespace
