// One whole SD 1.x Euler-ancestral text-to-image run through the engine
// interface (new_sd_ctx + generate_image on the generated test model set),
// compared with an independent PyTorch / k-diffusion run of the same
// networks, weights, schedule and noise (tools/ref/ref_txt2img.py, fixtures in
// tests/fixtures/txt2img/). The "cpu" generator reproduces PyTorch's CPU
// normals, so both runs start from the same noise and add the same ancestral
// noise at every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/captured_log.h"
#include "common/case_request.h"
#include "common/image_diff.h"
#include "common/source_paths.h"
#include "setup/engine_context.h"
#include "ruvidu-zodizodud.h"
#include "runtime/denoiser.h"
#include "test_model/test_model.h"

namespace {

using qd_test::read_floats;

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/txt2img/" + name; }

std::mutex g_log_mutex;
std::string g_log;

void capture_log(sd_log_level_t level, const char* text, void*) {
    if (level >= SD_LOG_LEVEL_WARN && text != nullptr) {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log += text;
    }
}

using qd_test::image_diff;
using Diff = qd_test::ImageDiff;

class Txt2ImgReference : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::ifstream in(fixture("meta.json"));
        ASSERT_TRUE(in) << "missing " << fixture("meta.json");
        meta_ = nlohmann::json::parse(in);
        std::string error;
        model_path_ = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
        ASSERT_FALSE(model_path_.empty()) << error;
        sd_set_log_callback(capture_log, nullptr);
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path = model_path_.c_str();
        cp.n_threads = 4;
        cp.rng_type = CPU_RNG;
        cp.sampler_rng_type = CPU_RNG;
        ctx_ = new_sd_ctx(&cp);
        ASSERT_NE(ctx_, nullptr) << g_log;
    }
    static void TearDownTestSuite() {
        if (ctx_ != nullptr) {
            free_sd_ctx(ctx_);
            ctx_ = nullptr;
        }
        sd_set_log_callback(nullptr, nullptr);
    }
    void SetUp() override {
        ASSERT_NE(ctx_, nullptr) << "context set-up failed: " << g_log;
        ASSERT_TRUE(meta_.contains("cases") && !meta_["cases"].empty()) << "no cases in " << fixture("meta.json");
    }

    // Runs the request of one reference case with the given seed; the image
    // is owned by the caller.
    static bool generate(const nlohmann::json& c, int64_t seed, sd_image_t* out) {
        return qd_test::generate_euler_a_case(ctx_, c, seed, out);
    }

    static nlohmann::json meta_;
    static std::string model_path_;
    static sd_ctx_t* ctx_;
};

nlohmann::json Txt2ImgReference::meta_;
std::string Txt2ImgReference::model_path_;
sd_ctx_t* Txt2ImgReference::ctx_ = nullptr;

int64_t numel_of(const nlohmann::json& c, int64_t channels, int64_t div) {
    return channels * (c["width"].get<int64_t>() / div) * (c["height"].get<int64_t>() / div);
}

// Every request resolves to the reference's sigma list (the engine's
// built-in scaled-linear table, "discrete" schedule).
TEST_F(Txt2ImgReference, DiscreteSigmasMatchReference) {
    for (const auto& c : meta_["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const std::vector<float> want = c["sigmas"].get<std::vector<float>>();
        const std::vector<float> got =
            ctx_->sd->denoiser->get_sigmas(c["steps"].get<uint32_t>(), 0, DISCRETE_SCHEDULER, ctx_->sd->version, nullptr);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0f, want[i])) << "sigma " << i;
        }
    }
}

// The engine's decoder on the reference's final latent gives the reference
// image: separates the decode error from the sampling error below.
TEST_F(Txt2ImgReference, DecodeOfReferenceLatentMatches) {
    for (const auto& c : meta_["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const std::vector<float> latent = read_floats(fixture(c["latent_file"]), numel_of(c, 4, 8));
        const std::vector<float> ref = read_floats(fixture(c["image_file"]), numel_of(c, 3, 1));
        ASSERT_FALSE(latent.empty());
        ASSERT_FALSE(ref.empty());
        sd::Tensor<float> z({c["width"].get<int64_t>() / 8, c["height"].get<int64_t>() / 8, 4, 1}, latent);
        const sd::Tensor<float> image = ctx_->sd->decode_first_stage(z, false);
        ASSERT_EQ(image.numel(), static_cast<int64_t>(ref.size()));
        double max_abs = 0.0, mean_abs = 0.0;
        for (size_t i = 0; i < ref.size(); i++) {
            const double e = std::fabs(static_cast<double>(image.data()[i]) - ref[i]);
            max_abs = std::max(max_abs, e);
            mean_abs += e;
        }
        mean_abs /= static_cast<double>(ref.size());
        std::printf("%s: decode of the reference latent: max |diff| %.3g, mean |diff| %.3g\n",
                    c["name"].get<std::string>().c_str(), max_abs, mean_abs);
        EXPECT_LT(max_abs, 5e-3);
        EXPECT_LT(mean_abs, 5e-4);
    }
}

// The whole run: prompt and negative prompt through CLIP, guided
// Euler-ancestral sampling with the seeded noise, KL decode, bytes.
TEST_F(Txt2ImgReference, FullRunMatchesReference) {
    for (const auto& c : meta_["cases"]) {
        const std::string name = c["name"].get<std::string>();
        SCOPED_TRACE(name);
        const std::vector<float> ref = read_floats(fixture(c["image_file"]), numel_of(c, 3, 1));
        ASSERT_FALSE(ref.empty());
        sd_image_t img{};
        ASSERT_TRUE(generate(c, c["seed"].get<int64_t>(), &img)) << g_log;
        EXPECT_EQ(img.width, c["width"].get<uint32_t>());
        EXPECT_EQ(img.height, c["height"].get<uint32_t>());
        EXPECT_EQ(img.channel, 3u);
        if (static_cast<size_t>(img.width) * img.height * img.channel != ref.size()) {
            free(img.data);
            continue;
        }
        const Diff same = image_diff(img, ref);
        free(img.data);
        std::printf("%s: full run vs reference: max |diff| %.3g, mean |diff| %.3g, bytes off by more than one "
                    "level %.3g\n",
                    name.c_str(), same.max_abs, same.mean_abs, same.far_fraction);
        // Rounding to bytes alone gives max 0.5/255 and mean about 1/1020.
        // A separate (re-seeded) ancestral noise stream, cfg 6.5 instead of 7
        // or the penultimate CLIP layer each exceed these bounds (max 0.18,
        // 0.035, 0.14 in the fox case, measured on the PyTorch side).
        EXPECT_LT(same.max_abs, 1.2e-2);
        EXPECT_LT(same.mean_abs, 2e-3);
        EXPECT_LT(same.far_fraction, 1e-2);

        // The bounds discriminate: the same request with the next seed is far
        // from the reference.
        sd_image_t other{};
        ASSERT_TRUE(generate(c, c["seed"].get<int64_t>() + 1, &other)) << g_log;
        const Diff far = image_diff(other, ref);
        free(other.data);
        std::printf("%s: next seed vs reference: max |diff| %.3g, mean |diff| %.3g, bytes off by more than one "
                    "level %.3g\n",
                    name.c_str(), far.max_abs, far.mean_abs, far.far_fraction);
        EXPECT_GT(far.mean_abs, 10 * same.mean_abs + 1e-2);
    }
}

}  // namespace
