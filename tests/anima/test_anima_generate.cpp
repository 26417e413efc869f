// Whole Anima generations on the tiny set (transformer with its adapter at
// the test widths but the full T5 vocabulary, a 2-layer qwen3 text encoder
// of width 32 and the WAN autoencoder, written at test time): one request
// against the reference run on the engine's noise, sigmas and conditioning
// (tools/ref_anima_pipeline.py), the exported single call, the training
// checkpoint layout, and a cut file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/stb_image_reader.h"

#include "common/error_log.h"
#include "common/pipeline_match.h"
#include "model/diffusion/anima_sizes_testing.h"
#include "quendar_sd.h"
#include "test_model/anima.h"
#include "test_model/llm.h"
#include "test_model/wan_vae.h"

namespace fs = std::filesystem;

namespace {

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using CtxPtr = std::unique_ptr<sd_ctx_t, CtxDeleter>;

qd_test::AnimaTestSpec set_spec() {
    qd_test::AnimaTestSpec s;
    s.adapter_vocab = 32128;
    return s;
}

// The network's fixed widths replaced by the test set's while a test runs.
struct TinySizes {
    TinySizes() {
        const qd_test::AnimaTestSpec s = set_spec();
        Anima::AnimaSizes z;
        z.hidden_size    = s.hidden;
        z.num_heads      = s.heads;
        z.head_dim       = s.head_dim;
        z.context_dim    = s.context;
        z.adapter_dim    = s.context;
        z.adapter_heads  = s.adapter_heads;
        z.adapter_vocab  = s.adapter_vocab;
        z.adapter_blocks = s.adapter_blocks;
        anima_sizes_testing::set_sizes(z);
    }
    ~TinySizes() { anima_sizes_testing::reset(); }
};

// root: "model.diffusion_model.net." or the training layout
// "model.diffusion_model.model.net.".
std::string anima_set_file(const std::string& file, const std::string& root) {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        file,
        [&](const std::string& p, std::string* e) {
            std::vector<qd_test::TestModelTensor> t = qd_test::anima_test_tensors(set_spec(), root);
            qd_test::LLMTestSpec llm;
            llm.arch   = "qwen3";
            llm.hidden = 32;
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

std::string anima_set() {
    return anima_set_file("anima-tiny-set.safetensors", "model.diffusion_model.net.");
}

CtxPtr open_context(const std::string& model) {
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = model.c_str();
    cp.n_threads  = 2;
    return CtxPtr(new_sd_ctx(&cp));
}

std::vector<uint8_t> generate(sd_ctx_t* ctx, int w, int h) {
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt                      = "a red fox";
    p.negative_prompt             = "";
    p.width                       = w;
    p.height                      = h;
    p.seed                        = 7;
    p.sample_params.sample_method = sd_get_default_sample_method(ctx);
    p.sample_params.scheduler     = sd_get_default_scheduler(ctx, p.sample_params.sample_method);
    p.sample_params.sample_steps  = 2;
    sd_image_t* images = nullptr;
    int count          = 0;
    if (!generate_image(ctx, &p, &images, &count) || count != 1) {
        if (images != nullptr) free_sd_images(images, count);
        return {};
    }
    std::vector<uint8_t> out(images[0].data, images[0].data + (size_t)w * h * 3);
    free_sd_images(images, count);
    return out;
}

// Sigma list, conditioning, final latent and pixels against the reference.
TEST(AnimaGenerate, MatchesThePipeline) {
    TinySizes sizes;
    const std::string path = anima_set();
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(ctx->sd->version, VERSION_ANIMA);
    const qd_test::PipelineMatch r =
        qd_test::match_pipeline(ctx.get(), VERSION_ANIMA, std::string(QD_FIXTURES) + "/anima/pipeline", "anima");
    ASSERT_TRUE(r.error.empty()) << r.error << "\n" << log.text();
    qd_test::expect_pipeline_match(r, "anima");
}

// The exported single call writes the image generate_image gives for the
// same request (the engine defaults: cfg 7 with the empty negative prompt);
// the training checkpoint layout loads to the same network and image.
TEST(AnimaGenerate, ExportedCallAndTrainingLayoutGiveTheEngineImage) {
    TinySizes sizes;
    const std::string path = anima_set();
    ASSERT_FALSE(path.empty());
    const std::string png = (fs::path(::testing::TempDir()) / "anima_exported.png").string();
    const std::string error = qd_test::exported_call_matches_generate(path, "a red fox", 64, 48, 2, 7, png);
    ASSERT_TRUE(error.empty()) << error;
    printf("anima exported image: %s\n", png.c_str());

    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr);
    const std::vector<uint8_t> engine = generate(ctx.get(), 64, 48);
    ctx.reset();

    const std::string nested = anima_set_file("anima-tiny-set-training.safetensors", "model.diffusion_model.model.net.");
    ASSERT_FALSE(nested.empty());
    CtxPtr other = open_context(nested);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->sd->version, VERSION_ANIMA);
    EXPECT_EQ(generate(other.get(), 64, 48), engine);
}

// The set cut in the middle of its data fails the load with a message.
TEST(AnimaGenerate, CutFileFailsTheLoad) {
    TinySizes sizes;
    const std::string path = anima_set();
    ASSERT_FALSE(path.empty());
    const std::string cut = (fs::path(::testing::TempDir()) / "anima_cut.safetensors").string();
    fs::copy_file(path, cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, fs::file_size(cut) / 2);
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(cut);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(log.text().find("init model loader from file failed"), std::string::npos) << log.text();
    fs::remove(cut);
}

}  // namespace
