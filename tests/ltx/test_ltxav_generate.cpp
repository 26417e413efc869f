// LTX audio-video through the engine: a tiny set (the Gemma 3 text encoder,
// the text projection, the audio-video transformer, the video autoencoder)
// written as one file with the audio autoencoder in a second, a short
// text-to-video generation with sound, and the files the load must refuse
// with a message instead of building a network that cannot run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cut_file.h"
#include "common/error_log.h"
#include "common/latent_recorder.h"
#include "common/png_writer.h"
#include "common/reference_prediction.h"
#include "common/wav_writer.h"
#include "engine_context.h"
#include "model/diffusion/model.h"
#include "model/vae/audio_vae.h"
#include "model/vae/vae.h"
#include "ruvidu-zodizodud.h"
#include "test_model/llm.h"
#include "test_model/audio_vae.h"
#include "test_model/ltx_video_vae.h"
#include "test_model/ltxav.h"
#include "test_model/test_model.h"

namespace {

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using Ctx = std::unique_ptr<sd_ctx_t, CtxDeleter>;

using Tensors = std::vector<qd_test::TestModelTensor>;

qd_test::TestModelTensor projection_tensor(const std::string& name, std::vector<int64_t> shape) {
    qd_test::TestModelTensor t;
    t.name        = "text_embedding_projection." + name;
    t.torch_shape = shape;
    t.value_name  = t.name;
    t.value_shape = std::move(shape);
    return t;
}

// Transformer (video 16, audio 8 wide, text contexts 16 + 8), the tiny Gemma
// 3 (hidden 64, 6 layers: 7 states, 448 stacked features) and the dual
// projection to 16 + 8 features.
std::string write_set(const std::string& name, const qd_test::LTXAVTestSpec& spec,
                      const std::function<void(Tensors&)>& edit, bool full_vocab = false) {
    Tensors t = qd_test::ltxav_test_tensors(spec, "model.diffusion_model.");
    qd_test::LLMTestSpec llm;
    llm.arch   = "gemma3_12b";
    llm.layers = 6;
    // Real prompts are tokenized with the whole Gemma vocabulary.
    if (full_vocab) llm.vocab = 262208;
    const auto te = qd_test::llm_test_tensors(llm, "text_encoders.llm.");
    t.insert(t.end(), te.begin(), te.end());
    for (auto p : {projection_tensor("video_aggregate_embed.weight", {16, 448}),
                   projection_tensor("video_aggregate_embed.bias", {16}),
                   projection_tensor("audio_aggregate_embed.weight", {8, 448}),
                   projection_tensor("audio_aggregate_embed.bias", {8})}) {
        t.push_back(p);
    }
    const auto vae = qd_test::ltx_video_vae_test_tensors("first_stage_model.", false);
    t.insert(t.end(), vae.begin(), vae.end());
    edit(t);
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        name, [&](const std::string& p, std::string* e) {
            return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, t, e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

Ctx load(const std::string& path, const std::string& audio_vae = "") {
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path       = path.c_str();
    cp.audio_vae_path   = audio_vae.empty() ? nullptr : audio_vae.c_str();
    cp.n_threads        = 2;
    cp.rng_type         = CPU_RNG;
    cp.sampler_rng_type = CPU_RNG;
    return Ctx(new_sd_ctx(&cp));
}

std::string write_audio_vae() {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        "ltxav_audio_vae_tiny.safetensors",
        [&](const std::string& p, std::string* e) {
            return qd_test::write_ltx_audio_vae(p, qd_test::TestModelFormat::Safetensors, qd_test::LtxAudioVaeSizes(),
                                                e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

qd_test::LTXAVTestSpec connector_spec() {
    qd_test::LTXAVTestSpec s;
    s.connector_layers = 1;
    s.registers        = 8;
    return s;
}

// Text to video with Euler in 4 steps on the engine's noise and sigmas
// against the PyTorch run of tools/ref_ltxav_generate.py (transformers' Gemma
// 3, diffusers' LTX2TextConnectors and LTX2VideoTransformer3DModel in
// LTX2Pipeline's loop without guidance): the final video and audio latents
// within 5e-3. The prompt is empty, which the tokenizer makes padding and BOS
// alone, so the reference needs no vocabulary.
TEST(LTXAVGenerate, TextToVideoMatchesReference) {
    qd_test::ErrorLog log;
    Ctx ctx = load(write_set("ltxav_ckpt_tiny_connectors.safetensors", connector_spec(), [](Tensors&) {}),
                   write_audio_vae());
    ASSERT_NE(ctx, nullptr) << log.text();
    auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
    ctx->sd->first_stage_model = recorder;
    auto audio_recorder = std::make_shared<qd_test::AudioLatentRecorder>(ctx->sd->audio_vae);
    ctx->sd->audio_vae  = audio_recorder;
    const float sigmas[] = {1.0f, 0.9375f, 0.8333333f, 0.625f, 0.0f};
    sd_vid_gen_params_t p;
    sd_vid_gen_params_init(&p);
    p.prompt                            = "";
    p.width                             = 64;
    p.height                            = 64;
    p.seed                              = 42;
    p.video_frames                      = 9;
    p.fps                               = 24;
    p.sample_params.sample_method       = EULER_SAMPLE_METHOD;
    p.sample_params.sample_steps        = 4;
    p.sample_params.custom_sigmas       = sigmas;
    p.sample_params.custom_sigmas_count = 5;
    p.sample_params.guidance.txt_cfg    = 1.f;
    sd_image_t* frames = nullptr;
    sd_audio_t* audio  = nullptr;
    int count          = 0;
    ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, &audio)) << log.text();
    ASSERT_EQ(count, 9);
    struct Check {
        const char* fixture;
        const std::vector<sd::Tensor<float>>& got;
    };
    for (const Check& c : {Check{"generate_t2v_latent", recorder->latents},
                           Check{"generate_t2v_audio_latent", audio_recorder->latents}}) {
        ASSERT_EQ(c.got.size(), 1u) << c.fixture;
        const auto want = qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/ltx/" + c.fixture + ".txt");
        const double error = qd_test::latent_max_diff(c.got[0], want.values);
        ::testing::Test::RecordProperty(c.fixture, std::to_string(error));
        EXPECT_LE(error, 5e-3) << c.fixture << " (peak " << want.peak << ")";
    }
    free_sd_images(frames, count);
    free_sd_audio(audio);
}

// Start and end images: with strength 1 the conditioned latent frames are
// kept whatever the noise (their tokens run at timestep 0 and the
// sampler writes them back), while the generated frames follow the seed. The
// end image of a clip is appended as a keyframe with its own positions and
// cut off before the decode; a one-frame clip takes both images at frame 0.
TEST(LTXAVGenerate, ImageConditionsKeepTheirFrames) {
    qd_test::ErrorLog log;
    Ctx ctx = load(write_set("ltxav_ckpt_tiny_vocab.safetensors", {}, [](Tensors&) {}, true));
    ASSERT_NE(ctx, nullptr) << log.text();
    auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
    ctx->sd->first_stage_model = recorder;
    std::vector<uint8_t> red(64 * 64 * 3), blue(64 * 64 * 3);
    for (size_t i = 0; i < red.size(); i++) {
        red[i]  = static_cast<uint8_t>(i % 3 == 0 ? 200 : (i * 7) % 50);
        blue[i] = static_cast<uint8_t>(i % 3 == 2 ? 220 : (i * 13) % 60);
    }
    const sd_image_t start = {64, 64, 3, red.data()};
    const sd_image_t end   = {64, 64, 3, blue.data()};
    struct Case {
        const char* what;
        bool with_start, with_end;
        int frames;
        int64_t latent_frames;
        bool first_kept;
    };
    const Case cases[] = {
        {"start and end images", true, true, 9, 2, true},
        {"one frame, both images", true, true, 1, 1, true},
    };
    for (const Case& c : cases) {
        std::vector<sd::Tensor<float>> finals;
        for (int64_t seed : {7, 8}) {
            sd_vid_gen_params_t p;
            sd_vid_gen_params_init(&p);
            p.prompt                         = "a red door";
            p.width                          = 64;
            p.height                         = 64;
            p.seed                           = seed;
            p.video_frames                   = c.frames;
            p.fps                            = 24;
            p.strength                       = 1.f;
            p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
            p.sample_params.sample_steps     = 3;
            p.sample_params.guidance.txt_cfg = 1.f;
            if (c.with_start) p.init_image = start;
            if (c.with_end) p.end_image = end;
            sd_image_t* frames = nullptr;
            int count          = 0;
            ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, nullptr)) << c.what << ": " << log.text();
            EXPECT_EQ(count, c.frames) << c.what;
            free_sd_images(frames, count);
            finals.push_back(recorder->latents.back());
        }
        ASSERT_EQ(finals[0].shape(), (std::vector<int64_t>{2, 2, c.latent_frames, 128, 1})) << c.what;
        // Frame 0 of every channel: kept exactly, or following the seed.
        double first = 0, rest = 0;
        for (int64_t ch = 0; ch < 128; ch++) {
            for (int64_t t = 0; t < c.latent_frames; t++) {
                for (int64_t i = 0; i < 4; i++) {
                    const int64_t k = (ch * c.latent_frames + t) * 4 + i;
                    const double d  = std::fabs(finals[0].data()[k] - finals[1].data()[k]);
                    (t == 0 ? first : rest) = std::max(t == 0 ? first : rest, d);
                }
            }
        }
        // Kept up to the rounding of the sampler's steps.
        if (c.first_kept) {
            EXPECT_LE(first, 1e-6) << c.what;
        } else {
            EXPECT_GT(first, 1e-3) << c.what;
        }
        if (c.latent_frames > 1) EXPECT_GT(rest, 1e-3) << c.what;
    }
}

// Text to video with sound, Euler in 4 steps: 9 frames of 64 x 64 (2 latent
// frames of 2 x 2) and ceil(9 / 24 x 25) = 10 audio latent frames, decoded to
// (4 x 10 - 3) x 160 stereo samples at 16 kHz. The frames are written as PNG
// files and the sound as a WAV file, their folder logged. The same request
// twice gives the same frames and sound.
TEST(LTXAVGenerate, TextToVideoWithSound) {
    qd_test::ErrorLog log;
    Ctx ctx = load(write_set("ltxav_ckpt_tiny_vocab.safetensors", {}, [](Tensors&) {}, true), write_audio_vae());
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(ctx->sd->version, VERSION_LTXAV);
    EXPECT_EQ(ctx->sd->diffusion_model->get_desc(), "ltxav");
    auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
    ctx->sd->first_stage_model = recorder;
    sd_vid_gen_params_t p;
    sd_vid_gen_params_init(&p);
    p.prompt                            = "a fox running through snow, wind howling";
    p.width                             = 64;
    p.height                            = 64;
    p.seed                              = 42;
    p.video_frames                      = 9;
    p.fps                               = 24;
    p.sample_params.sample_method       = EULER_SAMPLE_METHOD;
    p.sample_params.sample_steps        = 4;
    p.sample_params.guidance.txt_cfg    = 1.f;
    struct Run {
        sd_image_t* frames = nullptr;
        int count          = 0;
        sd_audio_t* audio  = nullptr;
    } runs[2];
    for (Run& r : runs) {
        ASSERT_TRUE(generate_video(ctx.get(), &p, &r.frames, &r.count, &r.audio)) << log.text();
        ASSERT_EQ(r.count, 9);
        ASSERT_NE(r.audio, nullptr);
        EXPECT_EQ(r.audio->sample_rate, 16000u);
        EXPECT_EQ(r.audio->channels, 2u);
        EXPECT_EQ(r.audio->sample_count, (uint64_t)(4 * 10 - 3) * 160);
    }
    // The video autoencoder saw the video part only: 2 x 2 x 2 x 128.
    ASSERT_FALSE(recorder->latents.empty());
    EXPECT_EQ(recorder->latents.back().shape(), (std::vector<int64_t>{2, 2, 2, 128, 1}));
    for (int f = 0; f < 9; f++) {
        ASSERT_EQ(runs[0].frames[f].width, 64u);
        ASSERT_EQ(runs[0].frames[f].height, 64u);
        const size_t n = 64 * 64 * runs[0].frames[f].channel;
        EXPECT_TRUE(std::equal(runs[0].frames[f].data, runs[0].frames[f].data + n, runs[1].frames[f].data)) << f;
    }
    const size_t values = runs[0].audio->sample_count * runs[0].audio->channels;
    EXPECT_TRUE(std::equal(runs[0].audio->data, runs[0].audio->data + values, runs[1].audio->data));
    bool sound = false;
    for (size_t i = 0; i < values; i++) sound = sound || (std::isfinite(runs[0].audio->data[i]) && runs[0].audio->data[i] != 0.f);
    EXPECT_TRUE(sound);

    const std::filesystem::path folder = std::filesystem::path(qd_test::test_model_cache_dir()) / "ltxav-t2v";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (int f = 0; f < 9; f++) {
        char name[32];
        std::snprintf(name, sizeof(name), "frame_%03d.png", f);
        EXPECT_TRUE(qd_test::write_png(runs[0].frames[f], (folder / name).string()));
    }
    EXPECT_TRUE(qd_test::write_wav((folder / "audio.wav").string(), *runs[0].audio));
    std::printf("LTXAV frames and audio written to %s\n", folder.string().c_str());
    for (Run& r : runs) {
        free_sd_images(r.frames, r.count);
        free_sd_audio(r.audio);
    }
}

// Files no network or text encoder can be made of fail the load with the
// reason, before anything runs: no transformer blocks (a network that would
// return its input projection as a prediction), heads that do not split the
// width, a missing or mis-sized text projection, a file cut short.
TEST(LTXAVGenerate, UnrunnableFilesFailTheLoad) {
    struct Case {
        const char* what;
        const char* file;
        qd_test::LTXAVTestSpec spec;
        std::function<void(Tensors&)> edit;
        const char* message;
    };
    qd_test::LTXAVTestSpec no_blocks;
    no_blocks.layers = 0;
    qd_test::LTXAVTestSpec three;
    three.heads = 3;
    auto drop_projection = [](Tensors& t) {
        t.erase(std::remove_if(t.begin(), t.end(),
                               [](const qd_test::TestModelTensor& x) {
                                   return x.name.rfind("text_embedding_projection.", 0) == 0;
                               }),
                t.end());
    };
    auto narrow_projection = [](Tensors& t) {
        for (auto& x : t) {
            if (x.name.find("aggregate_embed.weight") != std::string::npos) x.torch_shape[1] = x.value_shape[1] = 440;
        }
    };
    const Case cases[] = {
        {"no blocks", "ltxav_ckpt_no_blocks.safetensors", no_blocks, [](Tensors&) {},
         "no \"transformer_blocks.\" tensors"},
        {"3 gate values over 16 channels", "ltxav_ckpt_heads3.safetensors", three, [](Tensors&) {},
         "does not split into"},
        {"no text projection", "ltxav_ckpt_no_projection.safetensors", {}, drop_projection, "no text projection"},
        {"text projection of another width", "ltxav_ckpt_narrow_projection.safetensors", {}, narrow_projection,
         "takes 440 features"},
    };
    for (const Case& c : cases) {
        qd_test::ErrorLog log;
        Ctx ctx = load(write_set(c.file, c.spec, c.edit));
        EXPECT_EQ(ctx, nullptr) << c.what;
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
    }
    // A file cut short: its tensor data runs past the end.
    const std::string cut = qd_test::cut_copy(write_set("ltxav_ckpt_tiny.safetensors", {}, [](Tensors&) {}), 0.6);
    ASSERT_FALSE(cut.empty());
    qd_test::ErrorLog log;
    Ctx ctx = load(cut);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_FALSE(log.text().empty());
    std::error_code ec;
    std::filesystem::remove(cut, ec);
}

}  // namespace
