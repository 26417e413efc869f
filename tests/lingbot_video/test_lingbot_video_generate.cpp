// LingBot Video through the engine: a tiny set (Qwen3-VL text encoder, the
// transformer with a dense and a mixture-of-experts block, the WAN 2.1
// autoencoder) loaded from one file, a short text-to-video generation, and
// the files the load must refuse or take.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/latent_recorder.h"
#include "common/pipeline_match.h"
#include "common/source_paths.h"
#include "common/video_frames.h"
#include "conditioning/conditioner.h"
#include "core/tensor/image.h"
#include "setup/engine_context.h"
#include "model/diffusion/model.h"
#include "ruvidu-zodizodud.h"
#include "test_model/lingbot_video.h"
#include "test_model/llm_vision.h"
#include "test_model/test_model.h"
#include "test_model/wan_vae.h"

namespace {

using Ctx  = qd_test::ContextPtr;
using Edit = std::function<void(qd_test::LingBotVideoTestSpec&)>;

const std::string kFixtures = std::string(QD_FIXTURES) + "/lingbot_video/";

// The transformer of the reference script's "experts8" set (unless edited),
// a Qwen3-VL of width 64 with the full token table, and the WAN 2.1
// autoencoder at its published widths with F16 kernels.
// with_transformer false leaves the transformer out (it then comes from a
// file of its own) and gives the text encoder its vision tower (2 blocks, as
// the reference script's), so that file serves the runs with and without a
// start image through the tower.
std::string write_set(const std::string& name, const Edit& edit, bool with_transformer = true) {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        name,
        [&](const std::string& p, std::string* e) {
            qd_test::LingBotVideoTestSpec spec;
            edit(spec);
            std::vector<qd_test::TestModelTensor> t;
            if (with_transformer) t = qd_test::lingbot_video_test_tensors(spec, "model.diffusion_model.");
            qd_test::LLMTestSpec llm;
            llm.arch  = "qwen3vl";
            llm.vocab = 151936;
            if (!qd_test::append_llm_and_wan21_vae(t, llm, e)) return false;
            if (!with_transformer) {
                qd_test::LLMVisionTestSpec tower;
                tower.arch   = "qwen3vl";
                tower.layers = 2;
                for (auto& v : qd_test::llm_vision_test_tensors(tower, "text_encoders.llm.", "text_encoders.llm."))
                    t.push_back(std::move(v));
            }
            return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, t, e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// The transformer alone as GGUF (no prefix), as such files are published
// beside the text encoder and autoencoder.
std::string transformer_gguf() {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        "lingbot_video_tiny_transformer.gguf",
        [](const std::string& p, std::string* e) {
            return qd_test::write_tensor_file(p, qd_test::TestModelFormat::GGUF,
                                              qd_test::lingbot_video_test_tensors({}, ""), e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

Ctx load(const std::string& path, const std::string& diffusion_model = "") {
    return Ctx(qd_test::open_cpu_noise_context(path, diffusion_model));
}

// Text to video and image to video with Euler in 4 steps on the engine's
// noise and sigmas against the reference script's own loop
// (tools/ref/ref_lingbot_video_generate.py): the text states within 1e-4, the
// final latent within 5e-3 and the frames within 1.2e-2. The frames are
// written as PNG files and their folder logged. Text to video in both
// layouts (the whole set in one file; the transformer as GGUF beside a file
// of the other networks, whose text encoder has a vision tower that a text
// alone leaves unused); image to video keeps the encoded start frame clean
// at latent frame 0, and with the tower (second layout) the start image
// also conditions the text through it.
struct Run {
    const char* name;
    bool gguf;
    bool image;
};
class LingBotVideoRuns : public ::testing::TestWithParam<Run> {};

TEST_P(LingBotVideoRuns, VideoMatchesScriptLoop) {
    const bool gguf = GetParam().gguf;
    const std::string kind = GetParam().image ? (gguf ? "i2v_vision" : "i2v") : "t2v";
    qd_test::ErrorLog log;
    const std::string path = gguf ? write_set("lingbot_video_tiny_components_tower.safetensors", [](auto&) {}, false)
                                  : write_set("lingbot_video_tiny.safetensors", [](auto&) {});
    ASSERT_FALSE(path.empty());
    Ctx ctx = load(path, gguf ? transformer_gguf() : std::string());
    ASSERT_NE(ctx, nullptr) << log.text();
    ASSERT_EQ(ctx->sd->version, VERSION_LINGBOT_VIDEO);
    EXPECT_EQ(ctx->sd->diffusion_model->get_desc(), "lingbot_video");

    const char* prompt = "a fox running through snow";
    // The start frame of the reference script: byte (7 x + 13 y + 101 c + 17) mod 256.
    std::vector<uint8_t> pixels(32 * 32 * 3);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++)
            for (int c = 0; c < 3; c++) pixels[(size_t)((y * 32 + x) * 3 + c)] = (uint8_t)((7 * x + 13 * y + 101 * c + 17) % 256);
    const sd_image_t start = {32, 32, 3, pixels.data()};

    // The text states the run conditions on: the start image's tower tokens
    // sit between the system text and the prompt when the tower takes part.
    const bool tower = kind == "i2v_vision";
    const std::vector<sd::Tensor<float>> refs = {sd::sd_image_to_tensor(start)};
    ConditionerParams cp;
    cp.text                = prompt;
    cp.ref_images          = tower ? &refs : nullptr;
    const SDCondition cond = ctx->sd->cond_stage_model->get_learned_condition(2, cp);
    ctx->sd->cond_stage_model->runner_done();
    const std::vector<float> want_cond =
        qd_test::read_f32_file(kFixtures + (tower ? "generate_i2v_vision_cond.bin" : "generate_t2v_cond.bin"));
    ASSERT_EQ((size_t)cond.context.numel(), want_cond.size());
    EXPECT_LE(qd_test::latent_max_diff(cond.context, want_cond), 1e-4);

    auto recorder              = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
    ctx->sd->first_stage_model = recorder;
    const float sigmas[]       = {1.0f, 0.9375f, 0.8333333f, 0.625f, 0.0f};
    sd_vid_gen_params_t p      = qd_test::euler_video_request(prompt, 32, 32, 5, sigmas, 5);
    if (GetParam().image) p.init_image = start;
    sd_image_t* frames = nullptr;
    int count          = 0;
    ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, nullptr)) << log.text();
    ASSERT_EQ(count, 5);

    ASSERT_FALSE(recorder->latents.empty());
    const sd::Tensor<float>& latent = recorder->latents.back();
    EXPECT_EQ(latent.shape(), (std::vector<int64_t>{4, 4, 2, 16, 1}));
    const double latent_error =
        qd_test::latent_max_diff(latent, qd_test::read_f32_file(kFixtures + "generate_" + kind + "_latent.bin"));
    EXPECT_LE(latent_error, 5e-3);

    const qd_test::FramesMatch m =
        qd_test::match_frames(frames, count, qd_test::read_f32_file(kFixtures + "generate_" + kind + ".bin"), 32, 32,
                              std::string("lingbot-") + GetParam().name);
    ASSERT_TRUE(m.error.empty()) << m.error;
    std::printf("[ frames   ] lingbot %s: %d PNG frames in %s (latent %.3g, frames %.3g)\n", GetParam().name, count,
                m.folder.c_str(), latent_error, m.worst);
    EXPECT_LE(m.worst, 1.2e-2);
    free_sd_images(frames, count);
}

INSTANTIATE_TEST_SUITE_P(Runs, LingBotVideoRuns,
                         ::testing::Values(Run{"t2v", false, false}, Run{"t2v_gguf", true, false},
                                           Run{"i2v", false, true}, Run{"i2v_vision_gguf", true, true}),
                         [](const ::testing::TestParamInfo<Run>& i) { return std::string(i.param.name); });

// Files the network cannot run fail the load with a message, no abort; a
// file of 6 experts (fewer than a token picks, no whole groups) loads.
// A still image through the exported image call is the one-frame clip.
TEST(LingBotVideoGenerate, StillImageIsTheOneFrameClip) {
    qd_test::ErrorLog log;
    Ctx ctx = load(write_set("lingbot_video_tiny.safetensors", [](auto&) {}));
    ASSERT_NE(ctx, nullptr) << log.text();
    const float sigmas[] = {1.0f, 0.9375f, 0.8333333f, 0.625f, 0.0f};
    EXPECT_EQ(qd_test::still_image_is_one_frame_clip(
                  ctx.get(), qd_test::euler_video_request("a fox running through snow", 32, 32, 1, sigmas, 5)),
              "")
        << log.text();
}

TEST(LingBotVideoGenerate, FilesTheLoadRefusesOrTakes) {
    struct Case {
        const char* what;
        const char* file;
        Edit edit;
        const char* message;  // null: the load succeeds
    };
    const Case cases[] = {
        {"head width 64", "lingbot_video_head64.safetensors", [](auto& s) { s.head_dim = 64; },
         "head width 64 (the rotary axes need 128)"},
        {"hidden width not a multiple of the head", "lingbot_video_head96.safetensors",
         [](auto& s) { s.head_dim = 96; }, "not a whole number of attention heads"},
        {"6 experts", "lingbot_video_experts6.safetensors",
         [](auto& s) {
             s.experts      = 6;
             s.expert_width = 48;
         },
         nullptr},
    };
    for (const Case& c : cases) {
        qd_test::ErrorLog log;
        const std::string path = write_set(c.file, c.edit);
        ASSERT_FALSE(path.empty()) << c.what;
        Ctx ctx = load(path);
        if (c.message == nullptr) {
            ASSERT_NE(ctx, nullptr) << c.what << ": " << log.text();
            EXPECT_EQ(ctx->sd->version, VERSION_LINGBOT_VIDEO) << c.what;
            EXPECT_EQ(ctx->sd->diffusion_model->get_desc(), "lingbot_video") << c.what;
        } else {
            EXPECT_EQ(ctx, nullptr) << c.what;
            EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
        }
    }
    // A file cut short: its tensor data runs past the end.
    const std::string problem =
        qd_test::cut_copy_fails_to_load(write_set("lingbot_video_tiny.safetensors", [](auto&) {}));
    EXPECT_TRUE(problem.empty()) << problem;
}

}  // namespace

namespace {

// A one-frame 32x32 request of the test set, Euler with the given steps.
sd_vid_gen_params_t one_frame_request(int steps) {
    sd_vid_gen_params_t p;
    sd_vid_gen_params_init(&p);
    p.prompt                      = "a fox";
    p.width                       = 32;
    p.height                      = 32;
    p.video_frames                = 1;
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.sample_steps  = steps;
    return p;
}

// The image inputs not built for this family (end frame, control frames,
// reference images) are refused with a message before any sampling, nothing
// aborts, and the context still generates afterwards.
TEST(LingBotVideoGenerate, ImageConditionedRequestsAreRefused) {
    const std::string path = write_set("lingbot_video_tiny.safetensors", [](auto&) {});
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    Ctx ctx = load(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    std::vector<uint8_t> pixels(32 * 32 * 3, 128);
    sd_image_t image = {32, 32, 3, pixels.data()};
    struct Case {
        const char* what;
        std::function<void(sd_vid_gen_params_t&)> set;
    };
    const Case cases[] = {
        {"end image", [&](sd_vid_gen_params_t& p) { p.end_image = image; }},
        {"control frames",
         [&](sd_vid_gen_params_t& p) {
             p.control_frames       = &image;
             p.control_frames_count = 1;
         }},
        {"reference images",
         [&](sd_vid_gen_params_t& p) {
             p.ref_images       = &image;
             p.ref_images_count = 1;
         }},
        {"none (generates)", [](sd_vid_gen_params_t&) {}},
    };
    for (const Case& c : cases) {
        sd_vid_gen_params_t p = one_frame_request(1);
        c.set(p);
        qd_test::ErrorLog attempt;
        sd_image_t* frames = nullptr;
        int count          = 0;
        const bool refused = p.end_image.data != nullptr || p.control_frames_count > 0 || p.ref_images_count > 0;
        EXPECT_EQ(generate_video(ctx.get(), &p, &frames, &count, nullptr), !refused) << c.what;
        if (refused) {
            EXPECT_TRUE(attempt.has("image-conditioned video for 'LingBot Video' models is not available"))
                << c.what << ": " << attempt.text();
        } else {
            EXPECT_EQ(count, 1) << c.what;
        }
        if (frames != nullptr) free_sd_images(frames, count);
    }
}

// Step counts outside their range are refused before any sampling, naming
// the argument and its range. Custom sigmas set the count themselves,
// whatever sample_steps holds (the request samples as many steps as the
// list has), and a list longer than the cap is refused naming the list.
TEST(LingBotVideoGenerate, StepCountsOutsideTheirRangeAreRefused) {
    const std::string path = write_set("lingbot_video_tiny.safetensors", [](auto&) {});
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    Ctx ctx = load(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    const std::vector<float> one_step = {1.0f, 0.0f};
    const std::vector<float> two_steps = {1.0f, 0.5f, 0.0f};
    std::vector<float> over_cap(1002, 1.0f);
    over_cap.back() = 0.0f;
    const struct {
        int steps;
        const std::vector<float>* sigmas;  // nullptr: the computed schedule
        const char* message;               // nullptr: generates
    } cases[] = {
        {0, nullptr, "sample_steps must be between 1 and 1000 (got 0)"},
        {-2, nullptr, "sample_steps must be between 1 and 1000 (got -2)"},
        {1001, nullptr, "sample_steps must be between 1 and 1000 (got 1001)"},
        {0, &one_step, nullptr},
        {0, &two_steps, nullptr},
        {-1, &two_steps, nullptr},
        {2, &two_steps, nullptr},
        {5000, &two_steps, nullptr},
        {5000, &over_cap, "sample custom sigmas give 1001 steps, more than 1000"},
        {0, &over_cap, "sample custom sigmas give 1001 steps, more than 1000"},
    };
    // The step count of every progress report of the sampling. The first
    // request also reports the weights it loads: one runs before.
    {
        sd_vid_gen_params_t warm = one_frame_request(1);
        sd_image_t* frames       = nullptr;
        int count                = 0;
        ASSERT_TRUE(generate_video(ctx.get(), &warm, &frames, &count, nullptr)) << log.text();
        free_sd_images(frames, count);
    }
    std::vector<int> totals;
    sd_set_progress_callback(
        [](int, int steps, float, void* data) { static_cast<std::vector<int>*>(data)->push_back(steps); }, &totals);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.steps) +
                     (c.sigmas != nullptr ? " with " + std::to_string(c.sigmas->size()) + " custom sigmas" : ""));
        sd_vid_gen_params_t p = one_frame_request(c.steps);
        if (c.sigmas != nullptr) {
            p.sample_params.custom_sigmas       = c.sigmas->data();
            p.sample_params.custom_sigmas_count = static_cast<int>(c.sigmas->size());
        }
        qd_test::ErrorLog attempt;
        totals.clear();
        sd_image_t* frames = nullptr;
        int count          = 0;
        EXPECT_EQ(generate_video(ctx.get(), &p, &frames, &count, nullptr), c.message == nullptr) << attempt.text();
        if (c.message != nullptr) {
            EXPECT_TRUE(attempt.has(c.message)) << attempt.text();
            EXPECT_FALSE(attempt.has("no sigma schedule for the request"));
            if (c.sigmas != nullptr) {
                EXPECT_FALSE(attempt.has("sample_steps must be")) << attempt.text();
            }
            EXPECT_TRUE(totals.empty());
        } else {
            EXPECT_EQ(count, 1);
            EXPECT_FALSE(totals.empty());
            EXPECT_EQ(totals, std::vector<int>(totals.size(), static_cast<int>(c.sigmas->size()) - 1));
        }
        if (frames != nullptr) free_sd_images(frames, count);
    }
    sd_set_progress_callback(nullptr, nullptr);
}

}  // namespace
