// Whole SD3.x text-to-image runs through the engine interface on the tiny
// SD3 set (tools/test_model/sd3.*), against diffusers' StableDiffusion3Pipeline
// on the same weights, the engine's initial noise and its sigmas
// (tools/ref/ref_sd3.py, fixtures in tests/fixtures/sd3/): Euler with
// classifier-free guidance, once with skip-layer guidance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/png_writer.h"
#include "common/source_paths.h"
#include "conditioning/conditioner.h"
#include "model/diffusion/model.h"
#include "setup/engine_context.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "ruvidu-zodizodud.h"
#include "runtime/denoiser.h"
#include "test_model/sd3.h"

namespace {

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/sd3/" + name; }

// Error lines of the engine while the suite runs.
std::unique_ptr<qd_test::ErrorLog> g_log;

std::string log_text() { return g_log ? g_log->text() : std::string(); }

// A context on the set, its CLIP-bigG at the set's width through the size
// record (restored once the context is built).
sd_ctx_t* open_context(sd_ctx_params_t cp) {
    cp.n_threads = 2;
    cp.rng_type = CPU_RNG;
    cp.sampler_rng_type = CPU_RNG;
    clip_sizes_testing::set_text(OPEN_CLIP_VIT_BIGG_14, qd_test::sd3_clip_g_sizes());
    sd_ctx_t* ctx = new_sd_ctx(&cp);
    clip_sizes_testing::reset();
    return ctx;
}

sd_ctx_t* open_file(const std::string& path) {
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = path.c_str();
    return open_context(cp);
}

struct Request {
    nlohmann::json c;
    std::vector<int> slg_layers;
    sd_img_gen_params_t params;

    explicit Request(const nlohmann::json& case_) : c(case_) {
        sd_img_gen_params_init(&params);
        params.prompt = c["prompt"].get_ref<const std::string&>().c_str();
        params.negative_prompt = c["negative_prompt"].get_ref<const std::string&>().c_str();
        params.width = c["width"].get<int>();
        params.height = c["height"].get<int>();
        params.seed = c["seed"].get<int64_t>();
        params.sample_params.sample_method = EULER_SAMPLE_METHOD;
        params.sample_params.scheduler = DISCRETE_SCHEDULER;
        params.sample_params.sample_steps = c["steps"].get<int>();
        params.sample_params.guidance.txt_cfg = c["cfg_scale"].get<float>();
        if (c.contains("slg")) {
            const auto& s = c["slg"];
            slg_layers = s["layers"].get<std::vector<int>>();
            auto& g = params.sample_params.guidance.slg;
            g.layers = slg_layers.data();
            g.layer_count = slg_layers.size();
            g.scale = s["scale"].get<float>();
            g.layer_start = s["engine_start"].get<float>();
            g.layer_end = s["engine_end"].get<float>();
        } else {
            params.sample_params.guidance.slg.scale = 0.0f;
        }
    }
    int64_t latent_w() const { return c["width"].get<int64_t>() / 8; }
    int64_t latent_h() const { return c["height"].get<int64_t>() / 8; }
};

bool generate(sd_ctx_t* ctx, const Request& r, sd_image_t* out) {
    sd_image_t* images = nullptr;
    int count = 0;
    if (!generate_image(ctx, &r.params, &images, &count) || count != 1 || images == nullptr) return false;
    *out = images[0];
    std::free(images);
    return true;
}

// The engine's sampling of a request on its own conditioning: what
// generate_image decodes, kept as a latent.
sd::Tensor<float> sample_latent(sd_ctx_t* ctx, const Request& r) {
    RuviduZodizodudGGML* sd = ctx->sd;
    ConditionerParams cp;
    cp.text = r.params.prompt;
    cp.width = r.params.width;
    cp.height = r.params.height;
    const SDCondition cond = sd->cond_stage_model->get_learned_condition(2, cp);
    cp.text = r.params.negative_prompt;
    const SDCondition uncond = sd->cond_stage_model->get_learned_condition(2, cp);
    const sd::Tensor<float> init = sd->generate_init_latent(r.params.width, r.params.height, 1, false);
    sd->rng->manual_seed(static_cast<uint64_t>(r.params.seed));
    sd->sampler_rng->manual_seed(static_cast<uint64_t>(r.params.seed));
    sd::Tensor<float> noise = sd::Tensor<float>::randn(init.shape(), sd->rng);
    const std::vector<float> sigmas = sd->denoiser->get_sigmas(static_cast<uint32_t>(r.params.sample_params.sample_steps),
                                                               0, DISCRETE_SCHEDULER, sd->version, nullptr);
    RefImageParams rp;
    return sd->sample(sd->diffusion_model, true, init, std::move(noise), cond, uncond, SDCondition(),
                      sd::Tensor<float>(), 1.0f, r.params.sample_params.guidance, 0.0f, 0, EULER_SAMPLE_METHOD, true,
                      nullptr, sigmas, {}, rp, sd::Tensor<float>(), sd::Tensor<float>(), 1.0f, 0, 16.0f, nullptr,
                      sd::Tensor<float>());
}

// Interleaved bytes (H, W, C) against planar floats in [0, 1] (C, H, W).
double image_max_diff(const sd_image_t& img, const std::vector<float>& ref) {
    const size_t plane = static_cast<size_t>(img.width) * img.height;
    if (plane * img.channel != ref.size()) return INFINITY;
    double d = 0.0;
    for (size_t c = 0; c < img.channel; c++) {
        for (size_t p = 0; p < plane; p++) {
            d = std::max(d, std::fabs(img.data[p * img.channel + c] / 255.0 - ref[c * plane + p]));
        }
    }
    return d;
}

// A PNG of the image beside the test models, so a run can be looked at.
std::string write_png(const sd_image_t& img, const std::string& name) {
    const std::string path = (std::filesystem::path(qd_test::test_model_cache_dir()) / name).string();
    return qd_test::write_png(img, path) ? path : std::string("(not written)");
}

// Cases of the full ("rms") set drawn with the "cpu" generator; the others
// name their transformer variant or go through the exported functions.
bool full_set_case(const nlohmann::json& c) {
    return c.value("variant", std::string("rms")) == "rms" && c.value("rng", std::string("cpu")) == "cpu";
}

class SD3Generate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::ifstream in(fixture("meta.json"));
        ASSERT_TRUE(in) << "missing " << fixture("meta.json");
        meta_ = nlohmann::json::parse(in);
        g_log = std::make_unique<qd_test::ErrorLog>();
        std::string error;
        const std::string path = qd_test::ensure_sd3_test_model(qd_test::TestModelFormat::Safetensors, &error);
        ASSERT_FALSE(path.empty()) << error;
        ctx_ = open_file(path);
        ASSERT_NE(ctx_, nullptr) << log_text();
    }
    static void TearDownTestSuite() {
        if (ctx_ != nullptr) free_sd_ctx(ctx_);
        ctx_ = nullptr;
        g_log.reset();
    }
    void SetUp() override {
        ASSERT_NE(ctx_, nullptr) << "context set-up failed: " << log_text();
        ASSERT_GE(meta_["cases"].size(), 2u);
    }
    static nlohmann::json meta_;
    static sd_ctx_t* ctx_;
};

nlohmann::json SD3Generate::meta_;
sd_ctx_t* SD3Generate::ctx_ = nullptr;

TEST_F(SD3Generate, IsAFlowModelWithTheReferenceSigmas) {
    EXPECT_EQ(ctx_->sd->version, VERSION_SD3);
    EXPECT_TRUE(ctx_->sd->is_flow_denoiser());
    auto* flow = dynamic_cast<DiscreteFlowDenoiser*>(ctx_->sd->denoiser.get());
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->shift, 3.0f);
    EXPECT_EQ(ctx_->sd->default_flow_shift, 3.0f);
    EXPECT_EQ(ctx_->sd->get_latent_channel(), 16);
    for (const auto& c : meta_["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const std::vector<float> want = c["sigmas"].get<std::vector<float>>();
        const std::vector<float> got =
            ctx_->sd->denoiser->get_sigmas(c["steps"].get<uint32_t>(), 0, DISCRETE_SCHEDULER, ctx_->sd->version, nullptr);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-6) << "sigma " << i;
    }
}

// The engine's decoder on the pipeline's final latent: separates the decode
// error from the sampling error.
TEST_F(SD3Generate, DecodeOfThePipelineLatent) {
    for (const auto& c : meta_["cases"]) {
        if (!full_set_case(c)) continue;
        SCOPED_TRACE(c["name"].get<std::string>());
        const Request r(c);
        const std::vector<float> latent = qd_test::read_f32_file(fixture(c["latent_file"]));
        const std::vector<float> ref = qd_test::read_f32_file(fixture(c["image_file"]));
        ASSERT_EQ(latent.size(), static_cast<size_t>(16 * r.latent_w() * r.latent_h()));
        const sd::Tensor<float> z({r.latent_w(), r.latent_h(), 16, 1}, latent);
        const sd::Tensor<float> image = ctx_->sd->decode_first_stage(z, false);
        const double d = qd_test::max_abs_diff(image, ref);
        std::printf("%s: decode of the pipeline latent: max |diff| %.3g\n", c["name"].get<std::string>().c_str(), d);
        EXPECT_LT(d, 5e-3);
    }
}

// Sampling alone: prompt and negative prompt through the three encoders,
// guided Euler steps (with the skipped-layer pass where asked), against the
// pipeline's final latent.
TEST_F(SD3Generate, SampledLatentMatchesPipeline) {
    for (const auto& c : meta_["cases"]) {
        if (!full_set_case(c)) continue;
        SCOPED_TRACE(c["name"].get<std::string>());
        const Request r(c);
        const std::vector<float> ref = qd_test::read_f32_file(fixture(c["latent_file"]));
        const sd::Tensor<float> x = sample_latent(ctx_, r);
        ASSERT_EQ(x.numel(), static_cast<int64_t>(ref.size())) << log_text();
        const double d = qd_test::max_abs_diff(x, ref);
        std::printf("%s: final latent: max |diff| %.3g (largest value %.3g)\n", c["name"].get<std::string>().c_str(),
                    d, qd_test::max_abs(ref));
        EXPECT_LT(d, 5e-3);
    }
}

// The whole request through generate_image: pixels against the pipeline's
// decoded image; another seed is far from it (checked on the first case).
TEST_F(SD3Generate, ImageMatchesPipeline) {
    bool first = true;
    for (const auto& c : meta_["cases"]) {
        if (!full_set_case(c)) continue;
        const std::string name = c["name"].get<std::string>();
        SCOPED_TRACE(name);
        const std::vector<float> ref = qd_test::read_f32_file(fixture(c["image_file"]));
        Request r(c);
        sd_image_t img{};
        ASSERT_TRUE(generate(ctx_, r, &img)) << log_text();
        EXPECT_EQ(img.width, c["width"].get<uint32_t>());
        EXPECT_EQ(img.height, c["height"].get<uint32_t>());
        const double same = image_max_diff(img, ref);
        const std::string shown = write_png(img, "sd3-" + name + ".png");
        std::printf("%s: image vs pipeline: max |diff| %.3g; written to %s\n", name.c_str(), same, shown.c_str());
        std::free(img.data);
        EXPECT_LT(same, 1.2e-2);
        if (!first) continue;
        first = false;
        r.params.seed += 1;
        sd_image_t other{};
        ASSERT_TRUE(generate(ctx_, r, &other)) << log_text();
        const double far = image_max_diff(other, ref);
        std::free(other.data);
        EXPECT_GT(far, 10 * 1.2e-2) << "another seed should not match";
    }
}

// The other transformer variants, each from its own single file: layer
// norms with biases on queries and keys, and no query/key norms at all, both
// without the second attention. Sampled latent and pixels against the
// pipeline built on the same variant.
TEST_F(SD3Generate, VariantsMatchPipeline) {
    int run = 0;
    for (const auto& c : meta_["cases"]) {
        const std::string variant = c.value("variant", std::string("rms"));
        if (variant == "rms") continue;
        const std::string name = c["name"].get<std::string>();
        SCOPED_TRACE(name);
        std::string error;
        const std::string path = qd_test::ensure_sd3_variant_model(variant, &error);
        ASSERT_FALSE(path.empty()) << error;
        sd_ctx_t* ctx = open_file(path);
        ASSERT_NE(ctx, nullptr) << log_text();
        const Request r(c);
        const std::vector<float> latent_ref = qd_test::read_f32_file(fixture(c["latent_file"]));
        const sd::Tensor<float> x = sample_latent(ctx, r);
        const double dl = x.numel() == static_cast<int64_t>(latent_ref.size()) ? qd_test::max_abs_diff(x, latent_ref)
                                                                               : INFINITY;
        sd_image_t img{};
        const bool made = generate(ctx, r, &img);
        free_sd_ctx(ctx);
        ASSERT_TRUE(made) << log_text();
        const double dp = image_max_diff(img, qd_test::read_f32_file(fixture(c["image_file"])));
        std::free(img.data);
        std::printf("%s (%s): final latent max |diff| %.3g (largest value %.3g), image max |diff| %.3g\n",
                    name.c_str(), variant.c_str(), dl, qd_test::max_abs(latent_ref), dp);
        EXPECT_LT(dl, 5e-3);
        EXPECT_LT(dp, 1.2e-2);
        run++;
    }
    EXPECT_EQ(run, 2) << "one case per variant (\"ln\", \"plain\") in meta.json";
}

}  // namespace
