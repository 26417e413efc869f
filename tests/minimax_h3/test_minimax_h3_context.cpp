// MiniMax H3 through context setup: a tiny set in one file (the transformer
// under "model.diffusion_model.", a two-layer qwen3vl text encoder under
// "text_encoders.llm.", the video autoencoder under "first_stage_model." at
// the widths of its sizes seam), written at test time. The family's runners
// are built from it; damaged files fail the load with a message, and a video
// request without an audio autoencoder is refused before sampling. With the
// audio autoencoder (its own file, narrow widths) the family generates video
// and sound: text only, from a start image, and from references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/pipeline_match.h"
#include "common/png_writer.h"
#include "common/wav_writer.h"
#include "engine_context.h"
#include "model/diffusion/minimax_h3.h"
#include "model/vae/minimax_h3_audio_sizes_testing.h"
#include "model/vae/minimax_h3_video_vae.h"
#include "ruvidu-zodizodud.h"
#include "test_model/audio_vae.h"
#include "test_model/llm.h"
#include "test_model/minimax_h3.h"
#include "test_model/minimax_h3_video_vae.h"

namespace {

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using CtxPtr = std::unique_ptr<sd_ctx_t, CtxDeleter>;

// The text encoder and the video autoencoder, and the transformer of spec
// when `transformer` is set, as one safetensors file.
std::string write_set(const std::string& name, const qd_test::MiniMaxH3TestSpec& spec, bool transformer = true) {
    std::vector<qd_test::TestModelTensor> t;
    if (transformer) t = qd_test::minimax_h3_test_tensors(spec, "model.diffusion_model.");
    qd_test::LLMTestSpec llm;
    llm.arch  = "qwen3vl";
    llm.vocab = 151936;
    for (auto& x : qd_test::llm_test_tensors(llm, "text_encoders.llm.")) t.push_back(x);
    for (auto& x : qd_test::minimax_h3_video_vae_test_tensors(qd_test::minimax_h3_vae_test_sizes(), "first_stage_model.")) {
        t.push_back(x);
    }
    const std::string path = ::testing::TempDir() + "qd_minimax_h3_" + name + ".safetensors";
    std::string error;
    EXPECT_TRUE(qd_test::write_tensor_file(path, qd_test::TestModelFormat::Safetensors, t, &error)) << error;
    return path;
}

// The transformer alone as GGUF (F16 matrices), the way it is published
// beside the other networks: GGUF holds at most four extents, so the
// autoencoder's 3-D kernels stay in safetensors.
std::string write_transformer_gguf(const std::string& name, qd_test::MiniMaxH3TestSpec spec) {
    spec.f16               = true;
    const std::string path = ::testing::TempDir() + "qd_minimax_h3_" + name + ".gguf";
    std::string error;
    EXPECT_TRUE(qd_test::write_tensor_file(path, qd_test::TestModelFormat::GGUF,
                                           qd_test::minimax_h3_test_tensors(spec, ""), &error))
        << error;
    return path;
}

qd_test::MiniMaxH3TestSpec base_spec() {
    qd_test::MiniMaxH3TestSpec s;
    s.text_dim = 64;  // the tiny text encoder's width
    return s;
}

// The whole set, as one safetensors file and with the transformer as GGUF
// (F16 matrices) beside the other networks, loads as MiniMax H3 with its own transformer and video
// autoencoder; a video request without an audio autoencoder stops before
// sampling with the reason.
TEST(MiniMaxH3Context, BuildsTheFamily) {
  for (const bool gguf : {false, true}) {
    SCOPED_TRACE(gguf ? "transformer in GGUF" : "one safetensors file");
    const std::string path        = write_set(gguf ? "components" : "complete", base_spec(), !gguf);
    const std::string transformer = gguf ? write_transformer_gguf("transformer", base_spec()) : "";
    minimax_h3_vae_sizes_testing::set_sizes(qd_test::minimax_h3_vae_test_sizes());
    qd_test::ErrorLog log;
    CtxPtr ctx(qd_test::open_cpu_noise_context(path, transformer));
    minimax_h3_vae_sizes_testing::reset();
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(ctx->sd->version, VERSION_MINIMAX_H3);
    auto* runner = dynamic_cast<MiniMaxH3::MiniMaxH3Runner*>(ctx->sd->diffusion_model.get());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->config.layers, 2);
    EXPECT_EQ(runner->config.text_dim, 64);
    EXPECT_NE(dynamic_cast<MiniMaxH3VAE::MiniMaxH3VideoVAERunner*>(ctx->sd->first_stage_model.get()), nullptr);

    sd_vid_gen_params_t p;
    sd_vid_gen_params_init(&p);
    p.prompt                      = "waves on a beach";
    p.width                       = 64;
    p.height                      = 64;
    p.video_frames                = 5;
    p.sample_params.sample_steps  = 2;
    sd_image_t* frames            = nullptr;
    int count                     = 0;
    sd_audio_t* audio             = nullptr;
    EXPECT_FALSE(generate_video(ctx.get(), &p, &frames, &count, &audio));
    EXPECT_EQ(frames, nullptr);
    EXPECT_TRUE(log.has("needs an audio autoencoder")) << log.text();
    std::filesystem::remove(path);
    if (gguf) std::filesystem::remove(transformer);
  }
}

// Files the network cannot be built from fail the load with a message.
TEST(MiniMaxH3Context, RefusesDamagedFiles) {
    struct Case {
        const char* name;
        std::vector<int> blocks;
        int64_t table_rows;
        bool truncate;
        const char* message;  // part of an error line
    };
    const Case cases[] = {
        {"gap", {0, 1, 5}, 0, false, "block 2 is missing"},
        {"one_row_table", {0, 1}, 1, false, "timestep table has 1 row"},
        {"truncated", {0, 1}, 0, true, ""},
    };
    for (const Case& c : cases) {
        qd_test::MiniMaxH3TestSpec spec = base_spec();
        spec.blocks                     = c.blocks;
        spec.table_rows                 = c.table_rows;
        const std::string path          = write_set(c.name, spec);
        if (c.truncate) {
            std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
        }
        qd_test::ErrorLog log;
        CtxPtr ctx(qd_test::open_cpu_noise_context(path));
        EXPECT_EQ(ctx, nullptr) << c.name;
        EXPECT_FALSE(log.text().empty()) << c.name;
        EXPECT_TRUE(log.has(c.message)) << c.name << ": " << log.text();
        std::filesystem::remove(path);
    }
}

// The audio autoencoder's narrow widths (the latent keeps 32 channels and
// the 800-sample frame).
minimax_h3_audio_sizes_testing::Sizes narrow_audio() {
    minimax_h3_audio_sizes_testing::Sizes s;
    s.encoder_dim = 2;
    s.latent_dim  = 512;
    s.decoder_dim = 128;
    return s;
}

// The whole family with its audio autoencoder, written once for the suite.
class MiniMaxH3Generate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_path() = write_set("generate", base_spec());
        audio_path() = ::testing::TempDir() + "qd_minimax_h3_generate_audio.safetensors";
        qd_test::MiniMaxH3AudioSizes a;
        a.encoder_dim = static_cast<int>(narrow_audio().encoder_dim);
        a.latent_dim  = static_cast<int>(narrow_audio().latent_dim);
        a.decoder_dim = static_cast<int>(narrow_audio().decoder_dim);
        std::string error;
        ASSERT_TRUE(qd_test::write_minimax_h3_audio_vae(audio_path(), qd_test::TestModelFormat::Safetensors, a,
                                                        &error))
            << error;
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path       = set_path().c_str();
        cp.audio_vae_path   = audio_path().c_str();
        cp.n_threads        = 2;
        cp.rng_type         = CPU_RNG;
        cp.sampler_rng_type = CPU_RNG;
        minimax_h3_vae_sizes_testing::set_sizes(qd_test::minimax_h3_vae_test_sizes());
        minimax_h3_audio_sizes_testing::set_sizes(narrow_audio());
        context() = new_sd_ctx(&cp);
        minimax_h3_vae_sizes_testing::reset();
        minimax_h3_audio_sizes_testing::reset();
    }
    static void TearDownTestSuite() {
        if (context() != nullptr) free_sd_ctx(context());
        context() = nullptr;
        std::filesystem::remove(set_path());
        std::filesystem::remove(audio_path());
    }
    static std::string& set_path() {
        static std::string p;
        return p;
    }
    static std::string& audio_path() {
        static std::string p;
        return p;
    }
    static sd_ctx_t*& context() {
        static sd_ctx_t* c = nullptr;
        return c;
    }
};

struct Generated {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<float> audio;
    uint32_t rate = 0, channels = 0;
    uint64_t samples = 0;
};

// Frames and sound of one request; every frame written as a PNG and the
// sound as a WAV file into a folder named after the run (path printed).
Generated generate(sd_ctx_t* ctx, const sd_vid_gen_params_t& p, const std::string& name) {
    Generated r;
    sd_image_t* frames = nullptr;
    int count          = 0;
    sd_audio_t* audio  = nullptr;
    qd_test::ErrorLog log;
    EXPECT_TRUE(generate_video(ctx, &p, &frames, &count, &audio)) << log.text();
    const std::filesystem::path folder = std::filesystem::path(qd_test::test_model_cache_dir()) / ("minimax_h3_" + name);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(frames[i].width, (uint32_t)p.width);
        EXPECT_EQ(frames[i].height, (uint32_t)p.height);
        EXPECT_EQ(frames[i].channel, 3u);
        r.frames.emplace_back(frames[i].data, frames[i].data + (size_t)p.width * p.height * 3);
        char file[32];
        std::snprintf(file, sizeof(file), "frame_%03d.png", i);
        EXPECT_TRUE(qd_test::write_png(frames[i], (folder / file).string()));
    }
    if (audio != nullptr) {
        r.rate     = audio->sample_rate;
        r.channels = audio->channels;
        r.samples  = audio->sample_count;
        r.audio.assign(audio->data, audio->data + audio->sample_count * audio->channels);
        EXPECT_TRUE(qd_test::write_wav((folder / "audio.wav").string(), *audio));
    }
    std::printf("MiniMax H3 %s: frames and sound written to %s\n", name.c_str(), folder.string().c_str());
    if (frames != nullptr) free_sd_images(frames, count);
    free_sd_audio(audio);
    return r;
}

// A uniform RGB picture.
struct Picture {
    std::vector<uint8_t> bytes;
    sd_image_t image{};
    Picture(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) : bytes((size_t)w * h * 3) {
        for (size_t i = 0; i < bytes.size(); i += 3) {
            bytes[i]     = r;
            bytes[i + 1] = g;
            bytes[i + 2] = b;
        }
        image = {w, h, 3, bytes.data()};
    }
};

// Four Euler steps give five 64x64 frames and 5 / 24 s of 32 kHz stereo
// sound (8 audio latent frames of 800 samples); a start image or references
// change what is generated.
TEST_F(MiniMaxH3Generate, VideoAndSound) {
    ASSERT_NE(context(), nullptr);
    Picture start(64, 64, 250, 20, 20);
    Picture reference(96, 64, 20, 20, 250);
    std::vector<float> tone(3200);
    for (size_t i = 0; i < tone.size(); i++) tone[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
    sd_audio_t clip{16000, 1, tone.size(), tone.data()};

    struct Case {
        const char* name;
        bool start, references;
    };
    const Case cases[] = {{"text", false, false}, {"start_image", true, false}, {"references", false, true}};
    std::vector<Generated> runs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sd_vid_gen_params_t p;
        sd_vid_gen_params_init(&p);
        p.prompt                        = "waves on a beach";
        p.width                         = 64;
        p.height                        = 64;
        p.video_frames                  = 5;
        p.fps                           = 24;
        p.seed                          = 42;
        p.sample_params.sample_method   = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps    = 4;
        p.sample_params.guidance.txt_cfg = 1.f;
        if (c.start) p.init_image = start.image;
        if (c.references) {
            p.ref_images       = &reference.image;
            p.ref_images_count = 1;
            p.ref_audios       = &clip;
            p.ref_audios_count = 1;
        }
        runs.push_back(generate(context(), p, c.name));
        const Generated& r = runs.back();
        ASSERT_EQ(r.frames.size(), 5u);
        EXPECT_EQ(r.rate, 32000u);
        EXPECT_EQ(r.channels, 2u);
        EXPECT_EQ(r.samples, 8u * 800u);
        bool finite = true;
        for (float v : r.audio) finite = finite && std::isfinite(v) && std::fabs(v) <= 1.f;
        EXPECT_TRUE(finite);
    }
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_NE(runs[1].frames, runs[0].frames);
    EXPECT_NE(runs[2].frames, runs[0].frames);
    EXPECT_NE(runs[2].audio, runs[0].audio);
}

}  // namespace
