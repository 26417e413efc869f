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
    qd_test::expect_pipeline_match(r, "krea2");
}

// The exported single call writes the image generate_image gives for the
// same request (the engine defaults: cfg 7 with the empty negative prompt).
TEST(Krea2Generate, ExportedCallWritesTheEngineImage) {
    const std::string path = krea2_set_file();
    ASSERT_FALSE(path.empty());
    const std::string png = (fs::path(::testing::TempDir()) / "krea2_exported.png").string();
    const std::string error = qd_test::exported_call_matches_generate(path, "a red fox", 64, 48, 2, 7, png);
    EXPECT_TRUE(error.empty()) << error;
    printf("krea2 exported image: %s\n", png.c_str());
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
