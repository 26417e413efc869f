// IP-Adapter on the seeded random SDXL set (two text towers, a 2048-wide
// prompt embedding, the 70 cross-attention layers of the SDXL layout): whole
// requests with and without the adapter image against diffusers'
// StableDiffusionXLPipeline with the adapter loaded by load_ip_adapter
// (tools/ref/ref_ip_adapter.py --generate-sdxl). The run without the image is
// also the plain SDXL text-to-image request of the set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fixture_model.h"
#include "common/fixture_weights.h"
#include "common/image_diff.h"
#include "common/latent_recorder.h"
#include "common/log_capture.h"
#include "common/source_paths.h"
#include "setup/engine_context.h"
#include "ip_adapter/ip_request.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "ruvidu-zodizodud.h"
#include "test_model/clip_vision.h"
#include "test_model/ip_adapter.h"
#include "test_model/sdxl.h"
#include "test_model/test_model.h"

namespace {

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/ip_adapter/" + name; }

class IPAdapterSdxl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::ifstream in(fixture("generate_sdxl.json"));
        ASSERT_TRUE(in) << "missing " << fixture("generate_sdxl.json");
        case_ = nlohmann::json::parse(in)["case"];
        std::string error;
        const std::string model = qd_test::ensure_sdxl_test_model(qd_test::TestModelFormat::Safetensors, &error);
        ASSERT_FALSE(model.empty()) << error;
        const std::string tower_path = qd_test::ip_tower_file(&error);
        ASSERT_FALSE(tower_path.empty()) << error;
        qd_test::IPAdapterTestSpec spec;
        spec.image_width = qd_test::ip_tower_spec().projection;
        spec.token_width = 2048;
        spec.sdxl = true;
        const std::string adapter_path = qd_test::ip_adapter_file("sdxl_simple", spec, qd_test::IPLayout::Safetensors);
        ASSERT_FALSE(adapter_path.empty());
        log_ = new qd_test::InfoLog();

        ctx_ = qd_test::open_ip_context(model, tower_path, adapter_path, true, 2);
        ASSERT_NE(ctx_, nullptr) << qd_test::InfoLog::take();
    }
    static void TearDownTestSuite() {
        if (ctx_ != nullptr) free_sd_ctx(ctx_);
        ctx_ = nullptr;
        delete log_;
        log_ = nullptr;
    }

    // One request of the reference case, with or without the adapter image.
    static bool generate(bool with_image, sd_image_t* out) { return qd_test::generate_ip_case(ctx_, case_, with_image, out); }

    static nlohmann::json case_;
    static sd_ctx_t* ctx_;
    static qd_test::InfoLog* log_;
};

nlohmann::json IPAdapterSdxl::case_;
sd_ctx_t* IPAdapterSdxl::ctx_ = nullptr;
qd_test::InfoLog* IPAdapterSdxl::log_ = nullptr;

// Each run matches the pipeline's run of its own kind, and is far from the
// pipeline's run of the other kind (so the bounds say something about the
// adapter, not only about SDXL text-to-image).
TEST_F(IPAdapterSdxl, RunsMatchDiffusers) {
    ASSERT_EQ(ctx_->sd->version, VERSION_SDXL);
    ASSERT_NE(ctx_->sd->ip_adapter, nullptr);
    auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx_->sd->first_stage_model);
    auto inner = ctx_->sd->first_stage_model;
    ctx_->sd->first_stage_model = recorder;
    struct Case {
        const char* tag;
        bool with_image;
        const char* other;
    };
    const Case cases[] = {{"image", true, "plain"}, {"plain", false, "image"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string tag = c.tag, other = c.other;
        const std::string image_file = fixture(case_[tag + "_image_file"].get<std::string>());
        qd_test::InfoLog::take();
        recorder->latents.clear();
        sd_image_t img{};
        ASSERT_TRUE(generate(c.with_image, &img)) << qd_test::InfoLog::take();
        const std::string log = qd_test::InfoLog::take();
        EXPECT_EQ(log.find("IP-Adapter: 4 image tokens, strength 0.80") != std::string::npos, c.with_image) << log;
        ASSERT_EQ(recorder->latents.size(), 1u);
        const qd_test::IPRunDiff d = qd_test::ip_run_diff(
            recorder->latents[0], img, fixture(case_[tag + "_latent_file"].get<std::string>()), image_file);
        const double latent_other =
            qd_test::ip_run_diff(recorder->latents[0], img, fixture(case_[other + "_latent_file"].get<std::string>()),
                                 image_file)
                .latent;
        std::printf("%s: final latent max |diff| %.3g (largest value %.3g, other run %.3g); pixels max |diff| %.3g, "
                    "mean %.3g\n",
                    c.tag, d.latent, d.peak, latent_other, d.pixels.max_abs, d.pixels.mean_abs);
        qd_test::expect_ip_run_matches(d);
        EXPECT_GT(latent_other, 10 * d.latent);
        free(img.data);
    }
    ctx_->sd->first_stage_model = inner;
}

}  // namespace
