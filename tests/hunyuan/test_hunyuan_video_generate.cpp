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

#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/latent_recorder.h"
#include "common/pipeline_match.h"
#include "common/source_paths.h"
#include "common/video_frames.h"
#include "setup/engine_context.h"
#include "model/diffusion/model.h"
#include "model/vae/hunyuan_vae_sizes_testing.h"
#include "model/vae/vae.h"
#include "ruvidu-zodizodud.h"
#include "test_model/ernie_image.h"
#include "test_model/hunyuan_video.h"
#include "test_model/hunyuan_video_vae.h"
#include "test_model/llm.h"
#include "test_model/siglip_vision.h"
#include "test_model/test_model.h"
#include "hunyuan/hunyuan_tiny_set.h"

namespace {

using Ctx = qd_test::ContextPtr;

const std::vector<int64_t>& kVaeChannels = qd_test::hunyuan_tiny_vae_channels();

qd_test::HunyuanVideoTestSpec transformer_spec() { return qd_test::hunyuan_tiny_transformer_spec(); }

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
    return qd_test::cached_tensor_file(name, format, t);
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
    static Ctx load(const std::string& path) { return Ctx(qd_test::open_cpu_noise_context(path)); }
};

// The tiny SigLIP tower under the names of the published tower files, read
// through the context's vision-tower path.
std::string write_siglip_tower() {
    std::string error;
    const std::string path = qd_test::ensure_cached_model("hunyuan_video_siglip_tiny.safetensors",
                                                          [&](const std::string& p, std::string* e) {
        return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors,
                                          qd_test::siglip_vision_test_tensors({}, ""), e);
    }, &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// Text to video and image to video with Euler in 4 steps on the engine's
// noise and sigmas against diffusers' HunyuanVideo15Pipeline and
// HunyuanVideo15ImageToVideoPipeline (tools/ref/ref_hunyuan_video_generate.py):
// the final latent within 5e-3 and the frames within 1.2e-2. The start image
// goes into the condition channels (its latent at frame 0 and a mask of that
// frame); with a SigLIP tower loaded its tokens also enter the text stream
// (the pipeline's SiglipVisionModel on the same weights), without one the
// pipeline's features are zero, which it reads as no image. The frames are
// written as PNG files and their folder logged.
TEST_F(HunyuanVideoGenerate, VideoMatchesPipeline) {
    struct Case {
        const char* name;
        bool image;
        bool tower;
        int width, height;
    };
    qd_test::ErrorLog log;
    const std::string set = write_set("hunyuan_video_tiny_img.safetensors", [](auto&) {});
    Ctx plain             = load(set);
    ASSERT_NE(plain, nullptr) << log.text();
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    const std::string tower_path = write_siglip_tower();
    cp.model_path                = set.c_str();
    cp.clip_vision_path          = tower_path.c_str();
    cp.n_threads                 = 2;
    cp.rng_type = cp.sampler_rng_type = CPU_RNG;
    Ctx with_tower(new_sd_ctx(&cp));
    ASSERT_NE(with_tower, nullptr) << log.text();
    ASSERT_NE(with_tower->sd->siglip_vision, nullptr);
    EXPECT_EQ(plain->sd->siglip_vision, nullptr);
    const auto plain_latents = record_latents(plain.get());
    const auto tower_latents = record_latents(with_tower.get());
    for (const Case& c : {Case{"t2v", false, false, 32, 48}, Case{"i2v", true, false, 32, 48},
                          Case{"i2v_siglip", true, true, 48, 48}}) {
        sd_ctx_t* ctx = c.tower ? with_tower.get() : plain.get();
        const auto& recorder = c.tower ? tower_latents : plain_latents;
        recorder->latents.clear();
        // The start frame of the reference script: byte (7 x + 13 y + 101 c + 17) mod 256.
        std::vector<uint8_t> pixels(size_t(c.width) * c.height * 3);
        for (int y = 0; y < c.height; y++)
            for (int x = 0; x < c.width; x++)
                for (int ch = 0; ch < 3; ch++)
                    pixels[size_t((y * c.width + x) * 3 + ch)] = uint8_t((7 * x + 13 * y + 101 * ch + 17) % 256);
        const float sigmas[]  = {1.0f, 0.9375f, 0.8333333f, 0.625f, 0.0f};
        sd_vid_gen_params_t p =
            qd_test::euler_video_request("a fox running through snow", c.width, c.height, 5, sigmas, 5);
        if (c.image) p.init_image = sd_image_t{uint32_t(c.width), uint32_t(c.height), 3, pixels.data()};
        sd_image_t* frames = nullptr;
        int count          = 0;
        ASSERT_TRUE(generate_video(ctx, &p, &frames, &count, nullptr)) << c.name << ": " << log.text();
        ASSERT_EQ(count, 5) << c.name;

        ASSERT_FALSE(recorder->latents.empty()) << c.name;
        const sd::Tensor<float>& latent = recorder->latents.back();
        EXPECT_EQ(latent.shape(), (std::vector<int64_t>{c.width / 16, c.height / 16, 2, 32, 1})) << c.name;
        const std::string fixture = std::string(QD_FIXTURES) + "/hunyuan/generate_" + c.name;
        const double latent_error = qd_test::latent_max_diff(latent, qd_test::read_f32_file(fixture + "_latent.bin"));
        EXPECT_LE(latent_error, 5e-3) << c.name;

        const qd_test::FramesMatch m = qd_test::match_frames(frames, count, qd_test::read_f32_file(fixture + ".bin"),
                                                             c.width, c.height, std::string("hunyuan-") + c.name);
        free_sd_images(frames, count);
        ASSERT_TRUE(m.error.empty()) << c.name << ": " << m.error;
        std::printf("[ frames   ] hunyuan %s: %d PNG frames in %s (latent %.3g, frames %.3g)\n", c.name, count,
                    m.folder.c_str(), latent_error, m.worst);
        EXPECT_LE(m.worst, 1.2e-2) << c.name;
    }
}

// A still image through the exported image call is the one-frame clip.
TEST_F(HunyuanVideoGenerate, StillImageIsTheOneFrameClip) {
    qd_test::ErrorLog log;
    Ctx ctx = load(write_set("hunyuan_video_tiny_img.safetensors", [](auto&) {}));
    ASSERT_NE(ctx, nullptr) << log.text();
    const float sigmas[] = {1.0f, 0.9375f, 0.8333333f, 0.625f, 0.0f};
    EXPECT_EQ(qd_test::still_image_is_one_frame_clip(
                  ctx.get(), qd_test::euler_video_request("a fox running through snow", 32, 48, 1, sigmas, 5)),
              "")
        << log.text();
}

// The set as the diffusers folder the family is published in (transformer/
// under HunyuanVideo15Transformer3DModel's names with q, k and v apart and
// the final norm's halves swapped, vae/ under AutoencoderKLHunyuanVideo15's
// names, text_encoder/ under the language model's): it loads as the same
// family and its text-to-video run meets the single file's reference.
TEST_F(HunyuanVideoGenerate, DiffusersFolderMatchesPipeline) {
    std::vector<qd_test::TestModelTensor> set =
        qd_test::hunyuan_video_diffusers_tensors(transformer_spec(), "model.diffusion_model.");
    for (const auto& t : set) ASSERT_EQ(t.name.find("unmapped."), std::string::npos) << t.name;
    qd_test::LLMTestSpec llm;
    llm.arch  = "qwen2.5vl";
    llm.vocab = 152064;
    const auto te = qd_test::llm_test_tensors(llm, "text_encoders.llm.");
    set.insert(set.end(), te.begin(), te.end());
    std::vector<qd_test::TestModelTensor> vae = qd_test::hunyuan_video_vae_test_tensors(kVaeChannels, "");
    for (auto& t : vae) t.name = qd_test::hunyuan_video_vae_diffusers_name(t.name);
    std::string error;
    const std::string path = qd_test::ensure_cached_model("hunyuan_video_tiny_diffusers", [&](const std::string& p,
                                                                                             std::string* e) {
        return qd_test::write_llm_family_set(p, qd_test::TestModelFormat::Diffusers, set,
                                             qd_test::test_model_fixtures_dir(), e, &vae);
    }, &error);
    ASSERT_FALSE(path.empty()) << error;
    qd_test::ErrorLog log;
    Ctx ctx = load(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(ctx->sd->version, VERSION_HUNYUAN_VIDEO);
    const auto recorder = record_latents(ctx.get());
    const float sigmas[]  = {1.0f, 0.9375f, 0.8333333f, 0.625f, 0.0f};
    sd_vid_gen_params_t p = qd_test::euler_video_request("a fox running through snow", 32, 48, 5, sigmas, 5);
    sd_image_t* frames    = nullptr;
    int count             = 0;
    ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, nullptr)) << log.text();
    ASSERT_EQ(count, 5);
    ASSERT_FALSE(recorder->latents.empty());
    const std::string fixture = std::string(QD_FIXTURES) + "/hunyuan/generate_t2v";
    EXPECT_LE(qd_test::latent_max_diff(recorder->latents.back(), qd_test::read_f32_file(fixture + "_latent.bin")),
              5e-3);
    const qd_test::FramesMatch m =
        qd_test::match_frames(frames, count, qd_test::read_f32_file(fixture + ".bin"), 32, 48, "hunyuan-diffusers");
    free_sd_images(frames, count);
    ASSERT_TRUE(m.error.empty()) << m.error;
    EXPECT_LE(m.worst, 1.2e-2);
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
    const std::string problem =
        qd_test::cut_copy_fails_to_load(write_set("hunyuan_video_tiny_img.safetensors", [](auto&) {}));
    EXPECT_TRUE(problem.empty()) << problem;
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
    Ctx ctx = load(write_set("hunyuan_video_tiny_img.gguf", merge_kernels, qd_test::TestModelFormat::GGUF));
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(ctx->sd->version, VERSION_HUNYUAN_VIDEO);
    ASSERT_NE(ctx->sd->diffusion_model, nullptr);
    EXPECT_EQ(ctx->sd->diffusion_model->get_desc(), "hunyuan_video");
    EXPECT_EQ(ctx->sd->first_stage_model->get_desc(), "hunyuan_video_vae");
}

}  // namespace
