// HunyuanVideo through the engine: a tiny set (LLM text encoder, the 1.5
// transformer layout under the published checkpoint names, the autoencoder
// at cut widths) loaded from one file, a short text-to-video generation, and
// the files the load must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cut_file.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/latent_recorder.h"
#include "common/png_writer.h"
#include "engine_context.h"
#include "model/diffusion/model.h"
#include "model/vae/hunyuan_vae_sizes_testing.h"
#include "model/vae/vae.h"
#include "ruvidu-zodizodud.h"
#include "test_model/hunyuan_video.h"
#include "test_model/hunyuan_video_vae.h"
#include "test_model/llm.h"
#include "test_model/test_model.h"

namespace {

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
    // The names of the published checkpoints, which the load renames.
    s.checkpoint_names = true;
    return s;
}

std::string write_set(const std::string& name, const std::function<void(std::vector<qd_test::TestModelTensor>&)>& edit,
                      qd_test::TestModelFormat format = qd_test::TestModelFormat::Safetensors) {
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
        return qd_test::write_tensor_file(p, format, t, e);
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
    }
    static void TearDownTestSuite() { hunyuan_vae_sizes_testing::reset(); }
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

// Text to video with Euler in 4 steps on the engine's noise and sigmas
// against diffusers' HunyuanVideo15Pipeline (tools/ref_hunyuan_video_generate.py):
// the final latent within 5e-3 and the frames within 1.2e-2. The frames are
// written as PNG files and their folder logged.
TEST_F(HunyuanVideoGenerate, TextToVideoMatchesPipeline) {
    qd_test::ErrorLog log;
    Ctx ctx = load(write_set("hunyuan_video_tiny_ckpt.safetensors", [](auto&) {}));
    ASSERT_NE(ctx, nullptr) << log.text();
    auto recorder = record_latents(ctx.get());
    const float sigmas[] = {1.0f, 0.9375f, 0.8333333f, 0.625f, 0.0f};
    sd_vid_gen_params_t p;
    sd_vid_gen_params_init(&p);
    p.prompt                              = "a fox running through snow";
    p.width                               = 32;
    p.height                              = 48;
    p.seed                                = 42;
    p.video_frames                        = 5;
    p.sample_params.sample_method         = EULER_SAMPLE_METHOD;
    p.sample_params.sample_steps          = 4;
    p.sample_params.custom_sigmas         = sigmas;
    p.sample_params.custom_sigmas_count   = 5;
    p.sample_params.guidance.txt_cfg      = 1.f;
    sd_image_t* frames = nullptr;
    int count          = 0;
    ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, nullptr)) << log.text();
    ASSERT_EQ(count, 5);

    ASSERT_FALSE(recorder->latents.empty());
    const sd::Tensor<float>& latent = recorder->latents.back();
    EXPECT_EQ(latent.shape(), (std::vector<int64_t>{2, 3, 2, 32, 1}));
    const std::vector<float> want_latent =
        qd_test::read_f32_file(std::string(QD_FIXTURES) + "/hunyuan/generate_t2v_latent.bin");
    const double latent_error = qd_test::latent_max_diff(latent, want_latent);
    EXPECT_LE(latent_error, 5e-3);

    const std::filesystem::path folder = std::filesystem::path(qd_test::test_model_cache_dir()) / "hunyuan-t2v";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::vector<float> want = qd_test::read_f32_file(std::string(QD_FIXTURES) + "/hunyuan/generate_t2v.bin");
    const size_t frame_size       = 32 * 48 * 3;
    ASSERT_EQ(want.size(), frame_size * 5);
    double worst = 0;
    for (int f = 0; f < count; f++) {
        char name[32];
        std::snprintf(name, sizeof(name), "frame_%03d.png", f);
        EXPECT_TRUE(qd_test::write_png(frames[f], (folder / name).string()));
        ASSERT_EQ(frames[f].width, 32u);
        ASSERT_EQ(frames[f].height, 48u);
        ASSERT_EQ(frames[f].channel, 3u);
        for (size_t i = 0; i < frame_size; i++) {
            worst = std::max(worst, std::fabs(frames[f].data[i] / 255.0 - want[(size_t)f * frame_size + i]));
        }
    }
    std::printf("[ frames   ] hunyuan t2v: %d PNG frames in %s\n", count, folder.string().c_str());
    ::testing::Test::RecordProperty("t2v_latent", std::to_string(latent_error));
    ::testing::Test::RecordProperty("t2v_frames", std::to_string(worst));
    EXPECT_LE(worst, 1.2e-2);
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
                if (x.name.find("_k_norm.weight") != std::string::npos ||
                    x.name.find("_q_norm.weight") != std::string::npos) {
                    x.torch_shape = x.value_shape = {width};
                }
            }
        };
    };
    const Case cases[] = {
        {"head width 64", "hunyuan_video_ckpt_head64.safetensors", key_norms(64), "head width 64"},
        {"hidden width not a multiple of the heads", "hunyuan_video_ckpt_head96.safetensors", key_norms(96),
         "not a whole number of attention heads"},
    };
    for (const Case& c : cases) {
        qd_test::ErrorLog log;
        Ctx ctx = load(write_set(c.file, c.edit));
        EXPECT_EQ(ctx, nullptr) << c.what;
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
    }
    // A file cut short: its tensor data runs past the end.
    const std::string cut = qd_test::cut_copy(write_set("hunyuan_video_tiny_ckpt.safetensors", [](auto&) {}), 0.6);
    ASSERT_FALSE(cut.empty());
    qd_test::ErrorLog log;
    Ctx ctx = load(cut);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_FALSE(log.text().empty());
    std::error_code ec;
    std::filesystem::remove(cut, ec);
}

// The same set written as GGUF, whose tensors have at most four extents (the
// 3-D kernels with their input and output channels merged, as such files
// store them), loads as the same family and sizes.
TEST_F(HunyuanVideoGenerate, LoadsFromGGUF) {
    auto merge_kernels = [](std::vector<qd_test::TestModelTensor>& t) {
        for (auto& x : t) {
            if (x.torch_shape.size() == 5) {
                const auto& k = x.torch_shape;
                x.torch_shape = {k[0] * k[1], k[2], k[3], k[4]};
            }
        }
    };
    qd_test::ErrorLog log;
    Ctx ctx = load(write_set("hunyuan_video_tiny_ckpt.gguf", merge_kernels, qd_test::TestModelFormat::GGUF));
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(ctx->sd->version, VERSION_HUNYUAN_VIDEO);
    ASSERT_NE(ctx->sd->diffusion_model, nullptr);
    EXPECT_EQ(ctx->sd->diffusion_model->get_desc(), "hunyuan_video");
    EXPECT_EQ(ctx->sd->first_stage_model->get_desc(), "hunyuan_video_vae");
}

}  // namespace
