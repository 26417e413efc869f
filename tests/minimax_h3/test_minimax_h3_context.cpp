// MiniMax H3 through context setup: a tiny set in one file (the transformer
// under "model.diffusion_model.", a two-layer qwen3vl text encoder under
// "text_encoders.llm.", the video autoencoder under "first_stage_model." at
// the widths of its sizes seam), written at test time. The family's runners
// are built from it; damaged files fail the load with a message, and a video
// request without an audio autoencoder gives silent frames. With the audio
// autoencoder (its own file, narrow widths) the family generates video and
// sound: text only, from a start image, and from references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/error_log.h"
#include "common/fixed_context.h"
#include "common/fixture_weights.h"
#include "common/latent_recorder.h"
#include "common/log_capture.h"
#include "common/pipeline_match.h"
#include "common/png_writer.h"
#include "common/source_paths.h"
#include "common/strided_reference.h"
#include "common/video_frames.h"
#include "common/wav_writer.h"
#include "setup/engine_context.h"
#include "model/diffusion/minimax_h3/minimax_h3.h"
#include "model/vae/audio_vae.h"
#include "model/vae/minimax_h3_audio_sizes_testing.h"
#include "model/vae/minimax_h3_video_vae.h"
#include "quendar_sd.h"
#include "ruvidu-zodizodud.h"
#include "test_model/audio_vae.h"
#include "test_model/llm.h"
#include "test_model/minimax_h3.h"
#include "test_model/minimax_h3_folder.h"
#include "test_model/minimax_h3_video_vae.h"

namespace {

using CtxPtr = qd_test::ContextPtr;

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

// The transformer alone as GGUF (F16 matrices unless f16 is off), the way it
// is published beside the other networks: GGUF holds at most four extents, so the
// autoencoder's 3-D kernels stay in safetensors.
std::string write_transformer_gguf(const std::string& name, qd_test::MiniMaxH3TestSpec spec, bool f16 = true) {
    spec.f16               = f16;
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
// autoencoder; without an audio autoencoder a video request gives its frames
// without sound.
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
    p.negative_prompt             = "blurry";
    p.width                       = 64;
    p.height                      = 64;
    p.video_frames                = 5;
    p.sample_params.sample_steps  = 2;
    sd_image_t* frames            = nullptr;
    int count                     = 0;
    sd_audio_t* audio             = nullptr;
    EXPECT_TRUE(generate_video(ctx.get(), &p, &frames, &count, &audio)) << log.text();
    EXPECT_EQ(count, 5);
    EXPECT_NE(frames, nullptr);
    EXPECT_EQ(audio, nullptr);
    if (frames != nullptr) free_sd_images(frames, count);
    free_sd_audio(audio);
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

qd_test::MiniMaxH3AudioSizes narrow_audio_set() {
    qd_test::MiniMaxH3AudioSizes a;
    a.encoder_dim = static_cast<int>(narrow_audio().encoder_dim);
    a.latent_dim  = static_cast<int>(narrow_audio().latent_dim);
    a.decoder_dim = static_cast<int>(narrow_audio().decoder_dim);
    return a;
}

// The text encoder of write_set under the names of its own file.
std::vector<qd_test::TestModelTensor> folder_text_encoder() {
    qd_test::LLMTestSpec llm;
    llm.arch  = "qwen3vl";
    llm.vocab = 151936;
    std::vector<qd_test::TestModelTensor> t = qd_test::llm_test_tensors(llm, "text_encoders.llm.");
    for (auto& x : t) x.name = x.name.substr(std::string("text_encoders.llm.").size());
    return t;
}

// The folder writer names and shapes every tensor as the diffusers classes
// save them (tools/ref/ref_minimax_h3_folder.py lists them at the same sizes).
TEST(MiniMaxH3Folder, WritesTheClassesNames) {
    const qd_test::MiniMaxH3FolderFiles f =
        qd_test::minimax_h3_folder_files(base_spec(), qd_test::minimax_h3_vae_test_sizes(), narrow_audio_set());
    std::vector<std::string> written;
    for (const auto& c : {std::make_pair("transformer", &f.transformer), std::make_pair("vae", &f.vae),
                          std::make_pair("audio_vae", &f.audio_vae)}) {
        for (const auto& t : *c.second) {
            std::string shape;
            for (int64_t d : t.torch_shape) shape += (shape.empty() ? "" : ",") + std::to_string(d);
            written.push_back(std::string(c.first) + " " + t.name + " " + shape);
        }
    }
    std::sort(written.begin(), written.end());
    std::vector<std::string> expected;
    std::string error;
    ASSERT_TRUE(qd_test::read_list_lines(std::string(QD_FIXTURES) + "/minimax_h3/folder_names.txt", expected, &error))
        << error;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written.size(), expected.size());
    std::vector<std::string> missing, extra;
    std::set_difference(expected.begin(), expected.end(), written.begin(), written.end(), std::back_inserter(missing));
    std::set_difference(written.begin(), written.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << missing.size() << " not written, first " << (missing.empty() ? "" : missing[0]);
    EXPECT_TRUE(extra.empty()) << extra.size() << " not of the classes, first " << (extra.empty() ? "" : extra[0]);
}

// The whole family with its audio autoencoder, written once for the suite.
class MiniMaxH3Generate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Per process: ctest runs the suite's tests as parallel processes.
        const std::string pid = std::to_string(getpid());
        set_path()            = write_set("generate_" + pid, base_spec());
        audio_path()          = ::testing::TempDir() + "qd_minimax_h3_generate_audio_" + pid + ".safetensors";
        qd_test::MiniMaxH3AudioSizes a;
        a.encoder_dim = static_cast<int>(narrow_audio().encoder_dim);
        a.latent_dim  = static_cast<int>(narrow_audio().latent_dim);
        a.decoder_dim = static_cast<int>(narrow_audio().decoder_dim);
        std::string error;
        ASSERT_TRUE(qd_test::write_minimax_h3_audio_vae(audio_path(), qd_test::TestModelFormat::Safetensors, a,
                                                        &error))
            << error;
        context() = open_family(set_path(), "");
    }
    // A two-thread CPU-noise context of the set at path (and the transformer
    // file, when given) with the suite's audio autoencoder, both
    // autoencoders at the test widths.
    static sd_ctx_t* open_family(const std::string& path, const std::string& transformer, bool audio_file = true) {
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path           = path.c_str();
        cp.diffusion_model_path = transformer.empty() ? nullptr : transformer.c_str();
        cp.audio_vae_path       = audio_file ? audio_path().c_str() : nullptr;
        cp.n_threads            = 2;
        cp.rng_type             = CPU_RNG;
        cp.sampler_rng_type     = CPU_RNG;
        minimax_h3_vae_sizes_testing::set_sizes(qd_test::minimax_h3_vae_test_sizes());
        minimax_h3_audio_sizes_testing::set_sizes(narrow_audio());
        sd_ctx_t* ctx = new_sd_ctx(&cp);
        minimax_h3_vae_sizes_testing::reset();
        minimax_h3_audio_sizes_testing::reset();
        return ctx;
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

// An RGB picture whose byte at (x, y, c) is (kx x + ky y + kc c) mod 256,
// as tools/ref/ref_minimax_h3_pipeline.py draws it.
struct Picture {
    std::vector<uint8_t> bytes;
    sd_image_t image{};
    Picture(uint32_t w, uint32_t h, uint32_t kx, uint32_t ky, uint32_t kc) : bytes((size_t)w * h * 3) {
        for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = 0; x < w; x++) {
                for (uint32_t c = 0; c < 3; c++) bytes[((size_t)y * w + x) * 3 + c] = (kx * x + ky * y + kc * c) % 256;
            }
        }
        image = {w, h, 3, bytes.data()};
    }
};

// The test's reference sound: 3200 samples at 16 kHz of 0.5 sin(0.05 i).
std::vector<float> reference_tone() {
    std::vector<float> tone(3200);
    for (size_t i = 0; i < tone.size(); i++) tone[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
    return tone;
}

// The family's own four-step schedule: linspace(1, 0, 5) through the video
// shift 12.
struct Sigmas {
    float values[5];
    Sigmas() {
        for (int i = 0; i < 5; i++) {
            const double b = 1.0 - 0.25 * i;
            values[i]      = static_cast<float>(12.0 * b / (1.0 + 11.0 * b));
        }
    }
};

// Four Euler steps give five 64x64 frames and 5 / 24 s of 32 kHz stereo
// sound (8 audio latent frames of 800 samples); a start image or references
// change what is generated.
TEST_F(MiniMaxH3Generate, VideoAndSound) {
    ASSERT_NE(context(), nullptr);
    Picture start(64, 64, 7, 13, 50);
    Picture reference(96, 64, 3, 5, 80);
    std::vector<float> tone = reference_tone();
    sd_audio_t clip{16000, 1, tone.size(), tone.data()};

    struct Case {
        const char* name;
        bool start, references;
    };
    const Case cases[] = {{"text", false, false}, {"start_image", true, false}, {"references", false, true}};
    std::vector<Generated> runs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sigmas sigmas;
        sd_vid_gen_params_t p = qd_test::euler_video_request("waves on a beach", 64, 64, 5, sigmas.values, 5);
        p.fps                 = 24;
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

// The edges of a request: without an audio autoencoder the frames come back
// silent with a warning; another frame rate is replaced by the family's 24
// (the sound still lasts 5 / 24 s); a cancel that arrives once sampling is
// done stops before the sound is decoded and returns nothing.
TEST_F(MiniMaxH3Generate, RequestEdges) {
    ASSERT_NE(context(), nullptr);
    CtxPtr silent(open_family(set_path(), "", false));
    ASSERT_NE(silent, nullptr);
    ASSERT_EQ(silent->sd->audio_vae, nullptr);
    struct Case {
        const char* name;
        sd_ctx_t* ctx;
        int fps;
        const char* cancel_after;  // a log line after which the request is cancelled
        bool ok, sound;
        const char* message;  // a line the request logs
    };
    const Case cases[] = {
        {"no audio autoencoder", silent.get(), 24, nullptr, true, false,
         "no audio autoencoder is loaded; the MiniMax-H3 video is returned without sound"},
        {"30 fps", context(), 30, nullptr, true, true, "MiniMax-H3 uses 24 fps; overriding requested fps 30"},
        {"cancel before the sound", context(), 24, "generating latent video completed", false, false,
         "cancelling generation before audio decode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qd_test::InfoLog log;
        if (c.cancel_after != nullptr) {
            sd_ctx_t* ctx           = c.ctx;
            const std::string after = c.cancel_after;
            qd_test::InfoLog::on_line([ctx, after](const std::string& line) {
                if (line.find(after) != std::string::npos) sd_cancel_generation(ctx, SD_CANCEL_ALL);
            });
        }
        const Sigmas sigmas;
        sd_vid_gen_params_t p = qd_test::euler_video_request("waves on a beach", 64, 64, 5, sigmas.values, 5);
        p.fps                 = c.fps;
        sd_image_t* frames    = nullptr;
        int count             = -1;
        sd_audio_t* audio     = nullptr;
        const bool ok         = generate_video(c.ctx, &p, &frames, &count, &audio);
        const std::string text = qd_test::InfoLog::take();
        EXPECT_EQ(ok, c.ok) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_EQ(count, c.ok ? 5 : 0);
        EXPECT_EQ(frames != nullptr, c.ok);
        EXPECT_EQ(audio != nullptr, c.sound);
        if (audio != nullptr) EXPECT_EQ(audio->sample_count, 8u * 800u);
        if (frames != nullptr) free_sd_images(frames, count);
        free_sd_audio(audio);
    }
}

// The exported single call writes one picture; this family makes video with
// sound only, and the call says so instead of producing anything.
TEST_F(MiniMaxH3Generate, ExportedImageCallRefused) {
    const std::string& path = set_path();
    minimax_h3_vae_sizes_testing::set_sizes(qd_test::minimax_h3_vae_test_sizes());
    const int loaded = qd_sd_load(path.c_str(), nullptr, nullptr, 2);
    minimax_h3_vae_sizes_testing::reset();
    ASSERT_EQ(loaded, 0) << qd_sd_last_error();
    const std::string png = ::testing::TempDir() + "qd_minimax_h3_exported_" + std::to_string(getpid()) + ".png";
    EXPECT_EQ(qd_sd_generate("waves on a beach", nullptr, png.c_str(), 64, 64, 2, 42), -1);
    EXPECT_NE(std::string(qd_sd_last_error()).find("cannot be run in img_gen mode"), std::string::npos)
        << qd_sd_last_error();
    EXPECT_FALSE(std::filesystem::exists(png));
    qd_sd_unload();
}

// Largest difference between sampled reference positions and got (same
// ggml order), relative to nothing: absolute.
double strided_gap(const std::vector<float>& got, const qd_test::StridedReference& ref) {
    double m = 0;
    for (size_t i = 0; i < ref.values.size(); i++) {
        const size_t at = i * static_cast<size_t>(ref.stride);
        if (at >= got.size()) return 1e30;
        m = std::max(m, std::fabs(static_cast<double>(got[at]) - ref.values[i]));
    }
    return m;
}

// One request on ctx with the fixed context, compared with the reference
// run `name` of tools/ref/ref_minimax_h3_pipeline.py: the final video and audio
// latents, the frames and the waveform. The context's conditioner and
// autoencoders are back in place afterwards.
void expect_reference_run(sd_ctx_t* ctx, const std::string& name, const sd_vid_gen_params_t& p) {
    SCOPED_TRACE(name);
    RuviduZodizodudGGML* sd = ctx->sd;
    struct Restore {
        RuviduZodizodudGGML* sd;
        std::shared_ptr<Conditioner> cond;
        std::shared_ptr<VAE> vae;
        std::shared_ptr<AudioVAERunner> audio;
        ~Restore() {
            sd->cond_stage_model  = cond;
            sd->first_stage_model = vae;
            sd->audio_vae         = audio;
        }
    } restore{sd, sd->cond_stage_model, sd->first_stage_model, sd->audio_vae};
    // The text encoder stands aside: one fixed context of 6 tokens of width
    // 64 (the fixture values the reference uses), so the whole run compares
    // latent preparation, sampling and both decoders.
    sd->cond_stage_model = std::make_shared<qd_test::FixedContext>("minimax_generate.context", 64, 6);
    auto video = std::make_shared<qd_test::LatentRecorder>(restore.vae);
    auto sound = std::make_shared<qd_test::AudioLatentRecorder>(restore.audio);
    sd->first_stage_model = video;
    sd->audio_vae         = sound;

    sd_image_t* frames = nullptr;
    int count          = 0;
    sd_audio_t* audio  = nullptr;
    qd_test::ErrorLog log;
    ASSERT_TRUE(generate_video(ctx, &p, &frames, &count, &audio)) << log.text();
    std::unique_ptr<sd_audio_t, void (*)(sd_audio_t*)> audio_owner(audio, free_sd_audio);
    std::vector<float> pixels;
    for (int f = 0; f < count; f++) {
        for (size_t i = 0; i < (size_t)64 * 64 * 3; i++) pixels.push_back(frames[f].data[i] / 255.f);
    }
    free_sd_images(frames, count);
    ASSERT_EQ(video->latents.size(), 1u);
    ASSERT_EQ(sound->latents.size(), 1u);
    ASSERT_NE(audio, nullptr);

    const std::string base = std::string(QD_FIXTURES) + "/minimax_h3/generate_" + name;
    const sd::Tensor<float>& z = video->latents[0];
    const sd::Tensor<float>& a = sound->latents[0];
    struct Check {
        const char* what;
        std::vector<float> got;
        double tolerance;  // of the reference's peak, or absolute for the 8-bit frames
        bool absolute;
    };
    const Check checks[] = {
        {"latent", std::vector<float>(z.data(), z.data() + z.numel()), 5e-3, false},
        {"audio_latent", std::vector<float>(a.data(), a.data() + a.numel()), 5e-3, false},
        // 8-bit frames: the rounding adds half a level.
        {"frames", pixels, 1.2e-2 + 0.5 / 255, true},
        {"wave", std::vector<float>(audio->data, audio->data + audio->sample_count * audio->channels), 1.2e-2, false},
    };
    for (const Check& c : checks) {
        const auto ref = qd_test::read_strided_reference(base + "_" + c.what + ".txt");
        int64_t numel  = 1;
        for (int64_t e : ref.shape) numel *= e;
        EXPECT_EQ((int64_t)c.got.size(), numel) << c.what;
        const double gap = strided_gap(c.got, ref);
        ::testing::Test::RecordProperty(name + "_" + c.what, std::to_string(gap));
        std::printf("MiniMax H3 %s %s: largest difference %.3g (reference peak %.3g)\n", name.c_str(), c.what, gap,
                    ref.peak);
        EXPECT_LE(gap, c.absolute ? c.tolerance : c.tolerance * ref.peak) << c.what << " (peak " << ref.peak << ")";
    }
}

// Four Euler steps on the engine's noise and sigmas (the shift-12 grid of
// linspace(1, 0, 5)) against tools/ref/ref_minimax_h3_pipeline.py: diffusers'
// transformer, video and audio autoencoders on the same weights and context,
// the stream-by-stream loop of the modular pipeline with the audio rows
// stepped by the video's sigma difference times the audio rate ratio (the
// engine's one sampler carries both streams that way). Text only, from a
// start image, and from a reference image with a reference sound clip.
TEST_F(MiniMaxH3Generate, MatchesReferenceRuns) {
    ASSERT_NE(context(), nullptr);
    const Sigmas sigmas;
    Picture start(64, 64, 7, 13, 50);
    Picture reference(96, 64, 3, 5, 80);
    std::vector<float> tone = reference_tone();
    sd_audio_t clip{16000, 1, tone.size(), tone.data()};
    for (const std::string name : {"text", "start_image", "references"}) {
        sd_vid_gen_params_t p = qd_test::euler_video_request("waves on a beach", 64, 64, 5, sigmas.values, 5);
        p.fps                 = 24;
        if (name == "start_image") p.init_image = start.image;
        if (name == "references") {
            p.ref_images       = &reference.image;
            p.ref_images_count = 1;
            p.ref_audios       = &clip;
            p.ref_audios_count = 1;
        }
        expect_reference_run(context(), name, p);
    }
}

// The transformer as a GGUF file (F32) beside the other networks in
// safetensors gives the same text-only run.
TEST_F(MiniMaxH3Generate, GgufTransformerRun) {
    const std::string pid         = std::to_string(getpid());
    const std::string components  = write_set("gguf_components_" + pid, base_spec(), false);
    const std::string transformer = write_transformer_gguf("gguf_f32_transformer_" + pid, base_spec(), false);
    CtxPtr ctx(open_family(components, transformer));
    ASSERT_NE(ctx, nullptr);
    const Sigmas sigmas;
    sd_vid_gen_params_t p = qd_test::euler_video_request("waves on a beach", 64, 64, 5, sigmas.values, 5);
    p.fps                 = 24;
    expect_reference_run(ctx.get(), "text", p);
    ctx.reset();
    std::filesystem::remove(components);
    std::filesystem::remove(transformer);
}

// The same networks as a diffusers folder (the classes' names, split
// projections, swapped halves, weight-normed audio convolutions, rotary
// frequencies and latent statistics in the configurations), with its own
// audio autoencoder: the text-only run of the diffusers modules on the same
// values, through new_sd_ctx, and the exported load of the whole folder. Damaged folders fail the load with the reason.
TEST_F(MiniMaxH3Generate, FolderRun) {
    const std::string dir = ::testing::TempDir() + "qd_minimax_h3_folder_" + std::to_string(getpid());
    std::string error;
    ASSERT_TRUE(qd_test::write_minimax_h3_folder(dir, base_spec(), qd_test::minimax_h3_vae_test_sizes(),
                                                 narrow_audio_set(), folder_text_encoder(), &error))
        << error;
    {
        CtxPtr ctx(open_family(dir, "", false));
        ASSERT_NE(ctx, nullptr);
        ASSERT_NE(ctx->sd->audio_vae, nullptr);
        const Sigmas sigmas;
        sd_vid_gen_params_t p = qd_test::euler_video_request("waves on a beach", 64, 64, 5, sigmas.values, 5);
        p.fps                 = 24;
        // The class's own rotary frequencies (from theta) in the reference.
        expect_reference_run(ctx.get(), "folder_text", p);
    }
    // The exported layer loads the whole folder, audio autoencoder included;
    // its one generating call makes pictures, which this family refuses.
    minimax_h3_vae_sizes_testing::set_sizes(qd_test::minimax_h3_vae_test_sizes());
    minimax_h3_audio_sizes_testing::set_sizes(narrow_audio());
    const int loaded = qd_sd_load(dir.c_str(), nullptr, nullptr, 2);
    minimax_h3_vae_sizes_testing::reset();
    minimax_h3_audio_sizes_testing::reset();
    EXPECT_EQ(loaded, 0) << qd_sd_last_error();
    const std::string png = dir + "/exported.png";
    EXPECT_EQ(qd_sd_generate("waves on a beach", nullptr, png.c_str(), 64, 64, 2, 42), -1);
    EXPECT_NE(std::string(qd_sd_last_error()).find("cannot be run in img_gen mode"), std::string::npos)
        << qd_sd_last_error();
    qd_sd_unload();

    struct Damage {
        const char* component;  // folder whose file is written again without `drop`
        const char* drop;       // tensor left out
        const char* config;     // or: config.json written again as this
        const char* message;    // part of an error line
    };
    const Damage damages[] = {
        {"transformer", "transformer_blocks.1.attn.to_q.weight", nullptr, "has no query projection"},
        {"vae", "decoder.transformer_blocks.0.attn.to_v.bias", nullptr, "lacks one of its query, key and value"},
        {"audio_vae", "decoder.conv_pre.weight_g", nullptr, "has no 'decoder.conv_pre.weight_g'"},
        {"audio_vae", nullptr, "{\"_class_name\": \"AutoencoderKLMiniMaxH3Audio\"}", "\"latents_mean\""},
        {"transformer", nullptr,
         "{\"_class_name\": \"MiniMaxH3Transformer3DModel\", \"rope_freq_dim\": 0}", "no rotary frequencies"},
    };
    const qd_test::MiniMaxH3FolderFiles files =
        qd_test::minimax_h3_folder_files(base_spec(), qd_test::minimax_h3_vae_test_sizes(), narrow_audio_set());
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.message);
        const std::string part = std::string(d.component);
        const std::vector<qd_test::TestModelTensor>& whole =
            part == "transformer" ? files.transformer : part == "vae" ? files.vae : files.audio_vae;
        const std::string& config =
            part == "transformer" ? files.transformer_config : part == "vae" ? files.vae_config : files.audio_vae_config;
        std::vector<qd_test::TestModelTensor> kept;
        for (const auto& t : whole) {
            if (d.drop == nullptr || t.name != d.drop) kept.push_back(t);
        }
        ASSERT_TRUE(qd_test::write_folder_files(dir, {{part + "/diffusion_pytorch_model.safetensors", kept}}, &error))
            << error;
        {
            std::ofstream out(dir + "/" + part + "/config.json");
            out << (d.config != nullptr ? std::string(d.config) : config);
        }
        qd_test::ErrorLog log;
        CtxPtr ctx(open_family(dir, "", false));
        EXPECT_EQ(ctx, nullptr);
        EXPECT_TRUE(log.has(d.message)) << log.text();
        // Whole again for the next case.
        ASSERT_TRUE(qd_test::write_folder_files(dir, {{part + "/diffusion_pytorch_model.safetensors", whole}}, &error))
            << error;
        std::ofstream(dir + "/" + part + "/config.json") << config;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
