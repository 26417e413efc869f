// AnimateDiff clips through generate_video: the tiny SD 1.x set with a motion
// module file, the frame count rules of the route and one generation against
// diffusers' AnimateDiffPipeline on the engine's noise and sigmas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/fixture_model.h"
#include "common/latent_recorder.h"
#include "common/png_writer.h"
#include "setup/engine_context.h"
#include "ruvidu-zodizodud.h"
#include "test_model/test_model.h"

namespace {

std::mutex g_log_mutex;
std::vector<std::string> g_log;

void capture(sd_log_level_t, const char* text, void*) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back(text);
    if (getenv("ANIMATEDIFF_LOG")) fputs(text, stderr);
}

bool logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    for (const auto& l : g_log) {
        if (l.find(part) != std::string::npos) return true;
    }
    return false;
}

std::string log_text() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::string all;
    for (const auto& l : g_log) all += l;
    return all;
}

void clear_log() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
}

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using Ctx = std::unique_ptr<sd_ctx_t, CtxDeleter>;

class AnimateDiffVideo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        model_path_ = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
        ASSERT_FALSE(model_path_.empty()) << error;
        // The motion modules with the middle one, in single precision.
        motion_path_ = qd_test::write_listed_model(std::string(QD_FIXTURES) + "/animatediff/motion_tensors.txt",
                                                   "ad_video_motion",
                                                   [](const std::string&, const std::vector<int64_t>&) { return 0; });
        sd_set_log_callback(capture, nullptr);
    }
    static void TearDownTestSuite() {
        sd_set_log_callback(nullptr, nullptr);
        std::remove(motion_path_.c_str());
    }
    void SetUp() override { clear_log(); }

    static Ctx load(bool with_motion) {
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path         = model_path_.c_str();
        cp.motion_module_path = with_motion ? motion_path_.c_str() : nullptr;
        cp.n_threads          = 2;
        cp.rng_type           = CPU_RNG;
        cp.sampler_rng_type   = CPU_RNG;
        return Ctx(new_sd_ctx(&cp));
    }

    static sd_vid_gen_params_t request(int frames) {
        sd_vid_gen_params_t p;
        sd_vid_gen_params_init(&p);
        p.prompt                          = "a red fox in the snow, oil painting";
        p.negative_prompt                 = "";
        p.width                           = 64;
        p.height                          = 64;
        p.seed                            = 42;
        p.video_frames                    = frames;
        p.sample_params.sample_method     = EULER_SAMPLE_METHOD;
        p.sample_params.scheduler         = DISCRETE_SCHEDULER;
        p.sample_params.sample_steps      = 4;
        p.sample_params.guidance.txt_cfg  = 7.f;
        return p;
    }

    static std::string model_path_;
    static std::string motion_path_;
};
std::string AnimateDiffVideo::model_path_;
std::string AnimateDiffVideo::motion_path_;

// The route's frame rules: below one frame is refused, above the modules'
// 32 positions is capped with a warning, every frame comes back at the
// request size; without a motion module an SD 1.x context makes no video.
TEST_F(AnimateDiffVideo, FrameCountRules) {
    Ctx plain = load(false);
    ASSERT_NE(plain, nullptr) << log_text();
    EXPECT_FALSE(plain->sd->has_motion_module);
    EXPECT_FALSE(sd_ctx_supports_video_generation(plain.get()));
    sd_vid_gen_params_t p = request(2);
    sd_image_t* frames    = nullptr;
    int count             = -1;
    EXPECT_FALSE(generate_video(plain.get(), &p, &frames, &count, nullptr));
    EXPECT_EQ(frames, nullptr);
    EXPECT_EQ(count, 0);
    plain.reset();

    Ctx ctx = load(true);
    ASSERT_NE(ctx, nullptr) << log_text();
    ASSERT_TRUE(ctx->sd->has_motion_module);
    EXPECT_TRUE(sd_ctx_supports_video_generation(ctx.get()));
    struct Case {
        int requested, frames;
        bool capped;
    };
    const Case cases[] = {{0, 0, false}, {-4, 0, false}, {1, 1, false}, {33, 32, true}};
    for (const Case& c : cases) {
        clear_log();
        sd_vid_gen_params_t r = request(c.requested);
        r.sample_params.sample_steps = 1;
        frames                = nullptr;
        count                 = -1;
        const bool ok         = generate_video(ctx.get(), &r, &frames, &count, nullptr);
        EXPECT_EQ(ok, c.frames > 0) << c.requested << log_text();
        EXPECT_EQ(count, c.frames) << c.requested;
        EXPECT_TRUE(logged("AnimateDiff dispatch")) << c.requested;
        EXPECT_EQ(logged("must be >= 1"), c.frames == 0) << c.requested;
        EXPECT_EQ(logged("capping to 32"), c.capped) << c.requested;
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(frames[i].width, 64u);
            EXPECT_EQ(frames[i].height, 64u);
        }
        if (frames != nullptr) free_sd_images(frames, count);
        EXPECT_EQ(ctx->sd->animatediff_frames, 0) << "the clip length outlives the request";
    }
}

// Four frames on the engine's noise and discrete sigmas, Euler, cfg 7,
// against diffusers' AnimateDiffPipeline (tools/ref/ref_animatediff_generate.py)
// with the same UNet, motion modules, text encoder and autoencoder: the
// final latent within 5e-3 of the largest magnitude and the frames within
// 1.2e-2. Each frame's latent is decoded alone, so the recorder sees the
// clip frame by frame.
TEST_F(AnimateDiffVideo, MatchesAnimateDiffPipeline) {
    Ctx ctx = load(true);
    ASSERT_NE(ctx, nullptr) << log_text();
    auto recorder                = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
    ctx->sd->first_stage_model = recorder;
    sd_vid_gen_params_t p = request(4);
    sd_image_t* frames    = nullptr;
    int count             = 0;
    ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, nullptr)) << log_text();
    ASSERT_EQ(count, 4);

    const std::string fixture = std::string(QD_FIXTURES) + "/animatediff/generate_";
    // The latent: the reference's [F, C, H, W] is the engine's [W, H, C, F],
    // whose frames the recorder got one by one.
    ASSERT_EQ(recorder->latents.size(), 4u);
    std::vector<float> got;
    for (const auto& l : recorder->latents) got.insert(got.end(), l.data(), l.data() + l.numel());
    std::vector<float> want(got.size());
    {
        std::ifstream in(fixture + "latent.bin", std::ios::binary);
        in.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size() * sizeof(float)));
        ASSERT_TRUE(in.good() && in.peek() == EOF) << "the latent has another size than the reference's";
    }
    double largest = 0;
    for (float v : want) largest = std::max(largest, static_cast<double>(std::fabs(v)));
    double latent = 0;
    for (size_t i = 0; i < want.size(); i++) latent = std::max(latent, std::fabs(double(got[i]) - want[i]));
    ::testing::Test::RecordProperty("latent", std::to_string(latent));
    EXPECT_LE(latent, 5e-3 * largest);

    const size_t frame_size = 64 * 64 * 3;
    std::vector<float> ref(4 * frame_size);
    {
        std::ifstream in(fixture + "frames.bin", std::ios::binary);
        in.read(reinterpret_cast<char*>(ref.data()), static_cast<std::streamsize>(ref.size() * sizeof(float)));
        ASSERT_TRUE(in.good() && in.peek() == EOF);
    }
    const std::filesystem::path folder = std::filesystem::path(qd_test::test_model_cache_dir()) / "animatediff-clip";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    double worst = 0;
    for (int f = 0; f < count; f++) {
        ASSERT_EQ(frames[f].width * frames[f].height * frames[f].channel, frame_size);
        char name[32];
        std::snprintf(name, sizeof(name), "frame_%03d.png", f);
        EXPECT_TRUE(qd_test::write_png(frames[f], (folder / name).string()));
        for (size_t i = 0; i < frame_size; i++) {
            const double got = frames[f].data[i] / 255.0;
            worst = std::max(worst, std::fabs(got - ref[static_cast<size_t>(f) * frame_size + i]));
        }
    }
    std::printf("[ frames   ] animatediff: %d PNG frames in %s\n", count, folder.string().c_str());
    ::testing::Test::RecordProperty("frames", std::to_string(worst));
    EXPECT_LE(worst, 1.2e-2);
    free_sd_images(frames, count);
}

}  // namespace
