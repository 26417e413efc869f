// HunyuanVideo through the engine: a tiny set (LLM text encoder, the 1.5
// transformer layout, the autoencoder at cut widths) loaded from one file,
// a short text-to-video generation, and the files the load must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/latent_recorder.h"
#include "engine_context.h"
#include "model/vae/hunyuan_vae_sizes_testing.h"
#include "ruvidu-zodizodud.h"
#include "test_model/hunyuan_video.h"
#include "test_model/hunyuan_video_vae.h"
#include "test_model/llm.h"
#include "test_model/test_model.h"

namespace {

std::mutex g_log_mutex;
std::string g_log;

void capture(sd_log_level_t level, const char* text, void*) {
    if (level >= SD_LOG_LEVEL_WARN && text != nullptr) {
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

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using Ctx = std::unique_ptr<sd_ctx_t, CtxDeleter>;

const std::vector<int64_t> kVaeChannels = {16, 32, 32, 64, 64};

qd_test::HunyuanVideoTestSpec transformer_spec() {
    qd_test::HunyuanVideoTestSpec s;
    s.in_channels  = 65;
    s.out_channels = 32;
    s.patch[1] = s.patch[2] = 1;
    s.byt5      = true;
    s.cond_type = true;
    return s;
}

std::string write_set(const std::string& name, const std::function<void(std::vector<qd_test::TestModelTensor>&)>& edit) {
    std::vector<qd_test::TestModelTensor> t =
        qd_test::hunyuan_video_test_tensors(transformer_spec(), "model.diffusion_model.");
    qd_test::LLMTestSpec llm;
    llm.arch  = "qwen2.5vl";
    llm.vocab = 152064;
    const auto te  = qd_test::llm_test_tensors(llm, "text_encoders.llm.");
    const auto vae = qd_test::hunyuan_video_vae_test_tensors(kVaeChannels, "first_stage_model.");
    t.insert(t.end(), te.begin(), te.end());
    t.insert(t.end(), vae.begin(), vae.end());
    edit(t);
    std::string error;
    const std::string path = qd_test::ensure_cached_model(name, [&](const std::string& p, std::string* e) {
        return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, t, e);
    }, &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// Puts a recorder in front of the context's autoencoder, so the final latent
// can be read.
std::shared_ptr<qd_test::LatentRecorder> record_latents(sd_ctx_t* ctx) {
    auto recorder              = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
    ctx->sd->first_stage_model = recorder;
    return recorder;
}

class HunyuanVideoGenerate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        hunyuan_vae_sizes_testing::set_block_channels(kVaeChannels);
        sd_set_log_callback(capture, nullptr);
    }
    static void TearDownTestSuite() {
        sd_set_log_callback(nullptr, nullptr);
        hunyuan_vae_sizes_testing::reset();
    }
    static Ctx load(const std::string& path) {
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path       = path.c_str();
        cp.n_threads        = 2;
        cp.rng_type         = CPU_RNG;
        cp.sampler_rng_type = CPU_RNG;
        return Ctx(new_sd_ctx(&cp));
    }
};

// Text to video with Euler in 4 steps: 5 frames of the request size whose
// pixels are finite and not all equal, from a final latent of 2 frames.
TEST_F(HunyuanVideoGenerate, TextToVideo) {
    Ctx ctx = load(write_set("hunyuan_video_tiny.safetensors", [](auto&) {}));
    ASSERT_NE(ctx, nullptr) << take_log();
    auto recorder = record_latents(ctx.get());
    sd_vid_gen_params_t p;
    sd_vid_gen_params_init(&p);
    p.prompt                         = "a fox running through snow";
    p.width                          = 32;
    p.height                         = 48;
    p.seed                           = 42;
    p.video_frames                   = 5;
    p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
    p.sample_params.sample_steps     = 4;
    p.sample_params.guidance.txt_cfg = 1.f;
    sd_image_t* frames = nullptr;
    int count          = 0;
    ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, nullptr)) << take_log();
    ASSERT_EQ(count, 5);
    ASSERT_FALSE(recorder->latents.empty());
    EXPECT_EQ(recorder->latents.back().shape(), (std::vector<int64_t>{2, 3, 2, 32, 1}));
    uint8_t lo = 255, hi = 0;
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(frames[i].width, 32u);
        EXPECT_EQ(frames[i].height, 48u);
        for (uint32_t k = 0; k < frames[i].width * frames[i].height * 3; k++) {
            lo = std::min(lo, frames[i].data[k]);
            hi = std::max(hi, frames[i].data[k]);
        }
    }
    EXPECT_LT(lo, hi);
    free_sd_images(frames, count);
}

// Files the network cannot run fail the load with a message, no abort.
TEST_F(HunyuanVideoGenerate, UnrunnableFilesFailTheLoad) {
    struct Case {
        const char* what;
        const char* file;
        std::function<void(std::vector<qd_test::TestModelTensor>&)> edit;
        const char* message;
    };
    auto key_norms = [](int64_t width) {
        return [width](std::vector<qd_test::TestModelTensor>& t) {
            for (auto& x : t) {
                if (x.name.find("norm.key_norm.scale") != std::string::npos ||
                    x.name.find("norm.query_norm.scale") != std::string::npos) {
                    x.torch_shape = x.value_shape = {width};
                }
            }
        };
    };
    const Case cases[] = {
        {"head width 64", "hunyuan_video_head64.safetensors", key_norms(64), "head width 64"},
        {"hidden width not a multiple of the heads", "hunyuan_video_head96.safetensors", key_norms(96),
         "not a whole number of attention heads"},
    };
    for (const Case& c : cases) {
        take_log();
        Ctx ctx = load(write_set(c.file, c.edit));
        EXPECT_EQ(ctx, nullptr) << c.what;
        EXPECT_NE(take_log().find(c.message), std::string::npos) << c.what;
    }
}

}  // namespace
