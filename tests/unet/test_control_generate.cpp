// Generation with a ControlNet through the engine interface on the seeded
// random SD 1.x test set, against diffusers' ControlNet pipeline run on the
// same networks, noise and sigmas (tools/ref/ref_control.py --generate), and
// loading, replacing and unloading a ControlNet in a live context.
// ControlNets in diffusers' own layout (save_pretrained) on the SD 1.x and
// SD 2.x sets, against the same pipeline at two strengths
// (tools/ref/ref_control_diffusers.py), and files in no known layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fixture_model.h"
#include "common/fixture_weights.h"
#include "common/latent_recorder.h"
#include "common/image_diff.h"
#include "common/source_paths.h"
#include "setup/engine_context.h"
#include "model/diffusion/unet/control.h"
#include "model/diffusion/model.h"
#include "model/te/clip_sizes_testing.h"
#include "ruvidu-zodizodud.h"
#include "test_model/control.h"
#include "test_model/sd2.h"
#include "test_model/test_model.h"

namespace {

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/control/" + name; }

std::mutex g_log_mutex;
std::string g_log;

void capture_log(sd_log_level_t level, const char* text, void*) {
    if (level >= SD_LOG_LEVEL_INFO && text != nullptr) {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log += text;
    }
}

std::string take_log() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::string s;
    s.swap(g_log);
    return s;
}

std::vector<float> read_floats(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<float> v(in ? static_cast<size_t>(in.tellg()) / 4 : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
    return v;
}

// The control image of the reference case: interleaved bytes (RGB for the
// reference case).
std::vector<uint8_t> control_bytes(int width, int height, uint32_t channels) {
    const uint32_t seed = qd_test::fnv1a32("input.control.image");
    std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * channels);
    for (size_t i = 0; i < bytes.size(); i++) {
        const float u = qd_test::fixture_uniform_pm1(seed, static_cast<uint32_t>(i));
        const float v = (u + 1.0f) * 0.5f * 255.0f;
        bytes[i] = static_cast<uint8_t>(std::floor(v + 0.5f));
    }
    return bytes;
}

using qd_test::image_diff;
using Diff = qd_test::ImageDiff;

int max_byte_diff(const sd_image_t& a, const sd_image_t& b) {
    int m = 0;
    const size_t n = static_cast<size_t>(a.width) * a.height * a.channel;
    for (size_t i = 0; i < n; i++) m = std::max(m, std::abs(int(a.data[i]) - int(b.data[i])));
    return m;
}

class ControlGenerate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::ifstream in(fixture("generate.json"));
        ASSERT_TRUE(in) << "missing " << fixture("generate.json");
        case_ = nlohmann::json::parse(in)["case"];
        std::string error;
        model_path_ = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
        ASSERT_FALSE(model_path_.empty()) << error;
        control_path_ = qd_test::ensure_test_control_net(qd_test::TestModelFormat::Safetensors, &error);
        ASSERT_FALSE(control_path_.empty()) << error;
        sd_set_log_callback(capture_log, nullptr);
    }
    static void TearDownTestSuite() { sd_set_log_callback(nullptr, nullptr); }
    void TearDown() override {
        if (ctx_ != nullptr) free_sd_ctx(ctx_);
        ctx_ = nullptr;
    }

    // A context on the SD 1.x set, or on the model at model_path with the
    // given prediction (automatic by default).
    void open(const char* control_net_path, const std::string& model_path = "",
              prediction_kind_t prediction = PREDICTION_COUNT) {
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path = model_path.empty() ? model_path_.c_str() : model_path.c_str();
        cp.control_net_path = control_net_path;
        cp.prediction = prediction;
        cp.n_threads = 4;
        cp.rng_type = CPU_RNG;
        cp.sampler_rng_type = CPU_RNG;
        ctx_ = new_sd_ctx(&cp);
        ASSERT_NE(ctx_, nullptr) << take_log();
    }

    // One request of the reference case, with or without its control image
    // (of the given channel count).
    bool generate(bool with_control, sd_image_t* out, uint32_t control_channels = 3, int steps = 0) {
        const std::string prompt = case_["prompt"].get<std::string>();
        const int w = case_["width"].get<int>(), h = case_["height"].get<int>();
        std::vector<uint8_t> bytes = control_bytes(w, h, control_channels);
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt = prompt.c_str();
        p.negative_prompt = "";
        p.width = w;
        p.height = h;
        p.seed = case_["seed"].get<int64_t>();
        p.sample_params.sample_method = EULER_A_SAMPLE_METHOD;
        p.sample_params.scheduler = DISCRETE_SCHEDULER;
        p.sample_params.sample_steps = steps > 0 ? steps : case_["steps"].get<int>();
        p.sample_params.eta = case_["eta"].get<float>();
        p.sample_params.guidance.txt_cfg = case_["cfg_scale"].get<float>();
        p.control_strength = strength_ >= 0.0f ? strength_ : case_["control_strength"].get<float>();
        p.circular_x = circular_x_;
        p.circular_y = circular_y_;
        if (with_control) {
            p.control_image =
                sd_image_t{static_cast<uint32_t>(w), static_cast<uint32_t>(h), control_channels, bytes.data()};
        }
        sd_image_t* images = nullptr;
        int count = 0;
        if (!generate_image(ctx_, &p, &images, &count) || count != 1 || images == nullptr) {
            return false;
        }
        *out = images[0];
        free(images);
        return true;
    }

    static nlohmann::json case_;
    static std::string model_path_;
    static std::string control_path_;
    sd_ctx_t* ctx_ = nullptr;
    bool circular_x_ = false, circular_y_ = false;  // of the next request
    float strength_ = -1.0f;                        // of the next request; < 0: the case's
};

nlohmann::json ControlGenerate::case_;
std::string ControlGenerate::model_path_;
std::string ControlGenerate::control_path_;

// The whole guided run with the control image matches the reference; the
// same request without it is far from it.
TEST_F(ControlGenerate, RunWithControlImageMatchesReference) {
    open(control_path_.c_str());
    auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx_->sd->first_stage_model);
    ctx_->sd->first_stage_model = recorder;
    const std::vector<float> ref = read_floats(fixture(case_["image_file"].get<std::string>()));
    const std::vector<float> ref_latent = read_floats(fixture(case_["latent_file"].get<std::string>()));
    ASSERT_EQ(ref.size(), 3u * case_["width"].get<size_t>() * case_["height"].get<size_t>());
    ASSERT_EQ(ref_latent.size(), 4u * (case_["width"].get<size_t>() / 8) * (case_["height"].get<size_t>() / 8));
    double peak = 0;
    for (float v : ref_latent) peak = std::max(peak, static_cast<double>(std::fabs(v)));
    sd_image_t img{};
    ASSERT_TRUE(generate(true, &img)) << take_log();
    const Diff same = image_diff(img, ref);
    free(img.data);
    ASSERT_EQ(recorder->latents.size(), 1u);
    const double latent_same = qd_test::latent_max_diff(recorder->latents[0], ref_latent);
    std::printf("with control: final latent max |diff| %.3g (largest value %.3g); pixels max |diff| %.3g, mean "
                "|diff| %.3g\n",
                latent_same, peak, same.max_abs, same.mean_abs);
    // The final latent against the reference's largest magnitude: the tiny
    // random UNet ends far from unit scale.
    EXPECT_LT(latent_same, 5e-3 * peak);
    EXPECT_LT(same.max_abs, 1.2e-2);
    EXPECT_LT(same.mean_abs, 2e-3);

    sd_image_t plain{};
    ASSERT_TRUE(generate(false, &plain)) << take_log();
    const Diff far = image_diff(plain, ref);
    free(plain.data);
    ASSERT_EQ(recorder->latents.size(), 2u);
    const double latent_far = qd_test::latent_max_diff(recorder->latents[1], ref_latent);
    std::printf("without control: final latent max |diff| %.3g; pixels max |diff| %.3g, mean |diff| %.3g\n",
                latent_far, far.max_abs, far.mean_abs);
    EXPECT_GT(far.mean_abs, 10 * same.mean_abs + 5e-3);
    EXPECT_GT(latent_far, 10 * latent_same);
}

// A ControlNet loaded into a running context (single file or GGUF) gives the
// image of one set up with the context; unloading returns to the plain run.
TEST_F(ControlGenerate, LiveLoadAndUnload) {
    std::string error;
    const std::string gguf = qd_test::ensure_test_control_net(qd_test::TestModelFormat::GGUF, &error);
    ASSERT_FALSE(gguf.empty()) << error;
    open(control_path_.c_str());
    sd_image_t want{};
    ASSERT_TRUE(generate(true, &want)) << take_log();
    free_sd_ctx(ctx_);
    ctx_ = nullptr;

    open(nullptr);
    EXPECT_FALSE(sd_ctx_has_control_net(ctx_));
    sd_image_t plain{};
    ASSERT_TRUE(generate(true, &plain)) << take_log();  // no ControlNet: the control image is not used
    for (const std::string& path : {control_path_, gguf}) {
        SCOPED_TRACE(path);
        take_log();
        ASSERT_TRUE(sd_ctx_load_control_net(ctx_, path.c_str())) << take_log();
        EXPECT_NE(take_log().find("sd_ctx_load_control_net: loaded '" + path + "'"), std::string::npos);
        EXPECT_TRUE(sd_ctx_has_control_net(ctx_));
        sd_image_t got{};
        ASSERT_TRUE(generate(true, &got)) << take_log();
        EXPECT_LE(max_byte_diff(got, want), 1);
        free(got.data);
    }
    ASSERT_TRUE(sd_ctx_unload_control_net(ctx_));
    EXPECT_FALSE(sd_ctx_has_control_net(ctx_));
    EXPECT_TRUE(sd_ctx_unload_control_net(ctx_));
    sd_image_t after{};
    ASSERT_TRUE(generate(true, &after)) << take_log();
    EXPECT_EQ(max_byte_diff(after, plain), 0);
    EXPECT_GT(max_byte_diff(want, plain), 10);
    free(want.data);
    free(plain.data);
    free(after.data);
}

// The request's circular padding reaches the ControlNet as it reaches the
// UNet, so the controls wrap around the borders the way the UNet does;
// each request sets both flags anew.
TEST_F(ControlGenerate, CircularPaddingReachesTheControlNet) {
    open(control_path_.c_str());
    ASSERT_NE(ctx_->sd->control_net, nullptr);
    struct Case {
        bool x, y;
    };
    // one step each: the flags are set before the first evaluation
    const Case cases[] = {{true, false}, {false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("x=") + (c.x ? "true" : "false") + " y=" + (c.y ? "true" : "false"));
        circular_x_ = c.x;
        circular_y_ = c.y;
        sd_image_t img{};
        ASSERT_TRUE(generate(true, &img, 3, 1)) << take_log();
        free(img.data);
        EXPECT_EQ(ctx_->sd->control_net->circular_x_enabled, c.x);
        EXPECT_EQ(ctx_->sd->control_net->circular_y_enabled, c.y);
        EXPECT_EQ(ctx_->sd->diffusion_model->circular_x_enabled, c.x);
        EXPECT_EQ(ctx_->sd->diffusion_model->circular_y_enabled, c.y);
    }
}

// A control image the ControlNet cannot encode makes its computation fail:
// the request fails with that message rather than sampling on without the
// control, and the next request with a fitting image runs.
TEST_F(ControlGenerate, FailedControlComputationFailsTheRequest) {
    open(control_path_.c_str());
    for (uint32_t channels : {1u, 4u}) {
        SCOPED_TRACE(channels);
        take_log();
        sd_image_t img{};
        EXPECT_FALSE(generate(true, &img, channels));
        const std::string log = take_log();
        EXPECT_NE(log.find("controlnet compute failed"), std::string::npos) << log;
        if (img.data != nullptr) free(img.data);
    }
    sd_image_t img{};
    ASSERT_TRUE(generate(true, &img)) << take_log();
    free(img.data);
}

// Failed loads say why and keep the ControlNet that was loaded.
TEST_F(ControlGenerate, FailedLoadsKeepTheLoadedOne) {
    std::string error;
    const std::string vae = qd_test::test_model_cache_dir() + "/control_test_other_family.safetensors";
    ASSERT_TRUE(qd_test::write_test_vae(vae, "", qd_test::test_model_fixtures_dir(), &error)) << error;
    const std::string missing = qd_test::test_model_cache_dir() + "/no_such_control_net.safetensors";
    // The test ControlNet without one tensor: in a known layout, incomplete.
    const std::string partial = qd_test::write_listed_model(
        fixture("sd1_tensors.txt"), "partial",
        [](const std::string&, const std::vector<int64_t>& shape) { return shape.size() >= 2 ? 1 : 0; },
        [](const std::string& name) { return name != "control_model.input_blocks.0.0.bias"; });
    open(control_path_.c_str());
    struct Case {
        std::string path;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"", {"sd_ctx_load_control_net: empty path"}},
        {missing, {"sd_ctx_load_control_net: failed to load '" + missing + "'"}},
        {vae,
         {"sd_ctx_load_control_net: no ControlNet tensors in a known layout", "its first tensor is 'decoder."}},
        {partial,
         {"1 tensors missing in '" + partial + "': 'input_blocks.0.0.bias'",
          "sd_ctx_load_control_net: registered tensors validation failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        take_log();
        EXPECT_FALSE(sd_ctx_load_control_net(ctx_, c.path.c_str()));
        const std::string log = take_log();
        for (const auto& m : c.messages) {
            EXPECT_NE(log.find(m), std::string::npos) << m << "\nlog: " << log;
        }
        EXPECT_TRUE(sd_ctx_has_control_net(ctx_));
    }
    EXPECT_FALSE(sd_ctx_load_control_net(ctx_, nullptr));
    // Still the working ControlNet: generation with the control image runs.
    sd_image_t img{};
    ASSERT_TRUE(generate(true, &img)) << take_log();
    free(img.data);
    std::remove(vae.c_str());
    std::remove(partial.c_str());
}

// ControlNets saved by diffusers' ControlNetModel.save_pretrained (made with
// from_unet on each set's UNet) give the pipeline's image within one level at
// strengths 1 and 0.5, on the SD 1.x set (eps) and on the SD 2.x set (64-wide
// heads, linear projections, 1024-wide context; v-prediction). Without the
// control image the image is far from it. On SD 1.x the diffusers file holds
// the values of the original-layout test ControlNet, so both give one image.
TEST_F(ControlGenerate, DiffusersLayoutMatchesThePipeline) {
    std::ifstream in(fixture("diffusers.json"));
    ASSERT_TRUE(in) << "missing " << fixture("diffusers.json");
    const nlohmann::json runs = nlohmann::json::parse(in)["runs"];
    std::string error;
    const std::string sd2_model = qd_test::ensure_sd2_test_model(&error);
    ASSERT_FALSE(sd2_model.empty()) << error;
    struct Set {
        std::string name, model;
        prediction_kind_t prediction;
    };
    const Set sets[] = {{"sd1", model_path_, PREDICTION_COUNT}, {"sd2", sd2_model, V_PRED}};
    for (const Set& set : sets) {
        SCOPED_TRACE(set.name);
        if (set.name == "sd2") {
            qd_test::sd2_install_clip_sizes();
        }
        const std::string control = qd_test::write_listed_model(
            fixture(set.name + "_diffusers_tensors.txt"), "diffusers_" + set.name,
            [](const std::string&, const std::vector<int64_t>& shape) { return shape.size() >= 2 ? 1 : 0; });
        take_log();
        open(control.c_str(), set.model, set.prediction);
        auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx_->sd->first_stage_model);
        ctx_->sd->first_stage_model = recorder;
        int checked = 0;
        std::vector<float> full_strength_ref;
        sd_image_t full_strength{};
        for (const auto& run : runs) {
            if (run["set"].get<std::string>() != set.name) continue;
            strength_ = run["control_strength"].get<float>();
            SCOPED_TRACE(strength_);
            const std::vector<float> ref = read_floats(fixture(run["image_file"].get<std::string>()));
            ASSERT_EQ(ref.size(), 3u * case_["width"].get<size_t>() * case_["height"].get<size_t>());
            sd_image_t img{};
            ASSERT_TRUE(generate(true, &img)) << take_log();
            const Diff d = image_diff(img, ref);
            const std::vector<float> ref_latent = read_floats(fixture(run["latent_file"].get<std::string>()));
            double peak = 0;
            for (float v : ref_latent) peak = std::max(peak, static_cast<double>(std::fabs(v)));
            ASSERT_FALSE(recorder->latents.empty());
            const double latent = qd_test::latent_max_diff(recorder->latents.back(), ref_latent);
            std::printf("%s, strength %.1f: final latent max |diff| %.3g (largest value %.3g); pixels max |diff| "
                        "%.3g, mean |diff| %.3g, %.3g%% beyond one level\n",
                        set.name.c_str(), strength_, latent, peak, d.max_abs, d.mean_abs, 100.0 * d.far_fraction);
            EXPECT_EQ(d.far_fraction, 0.0);
            EXPECT_LT(latent, 5e-3 * peak);
            if (strength_ == 1.0f) {
                full_strength_ref = ref;
                full_strength = img;
            } else {
                free(img.data);
            }
            checked++;
        }
        EXPECT_EQ(checked, 2);
        ASSERT_FALSE(full_strength_ref.empty());
        strength_ = 1.0f;
        sd_image_t plain{};
        ASSERT_TRUE(generate(false, &plain)) << take_log();
        const Diff far = image_diff(plain, full_strength_ref);
        std::printf("%s without control: pixels mean |diff| %.3g, %.3g%% beyond one level\n", set.name.c_str(),
                    far.mean_abs, 100.0 * far.far_fraction);
        EXPECT_GT(far.far_fraction, 0.2);
        free(plain.data);
        if (set.name == "sd1") {
            ASSERT_TRUE(sd_ctx_load_control_net(ctx_, control_path_.c_str())) << take_log();
            sd_image_t original{};
            ASSERT_TRUE(generate(true, &original)) << take_log();
            EXPECT_EQ(max_byte_diff(original, full_strength), 0);
            free(original.data);
        }
        free(full_strength.data);
        free_sd_ctx(ctx_);
        ctx_ = nullptr;
        clip_sizes_testing::reset();
        std::remove(control.c_str());
    }
    strength_ = -1.0f;
}

// A ControlNet file whose names are in no layout the engine knows is refused
// for that reason when the context is set up (not for a width of the layout
// that defaults would give).
TEST_F(ControlGenerate, UnknownLayoutIsRefusedForItsNames) {
    std::string error;
    const std::string vae = qd_test::test_model_cache_dir() + "/control_test_unknown_layout.safetensors";
    ASSERT_TRUE(qd_test::write_test_vae(vae, "", qd_test::test_model_fixtures_dir(), &error)) << error;
    take_log();
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = model_path_.c_str();
    cp.control_net_path = vae.c_str();
    cp.n_threads = 4;
    sd_ctx_t* ctx = new_sd_ctx(&cp);
    EXPECT_EQ(ctx, nullptr);
    if (ctx != nullptr) free_sd_ctx(ctx);
    const std::string log = take_log();
    EXPECT_NE(log.find("cannot use the ControlNet '" + vae + "': no ControlNet tensors in a known layout for 'SD 1.x'"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("its first tensor is 'decoder."), std::string::npos) << log;
    EXPECT_EQ(log.find("channels"), std::string::npos) << log;
    std::remove(vae.c_str());
}

}  // namespace
