// LTX audio-video through the engine: a tiny set (the Gemma 3 text encoder,
// the text projection, the audio-video transformer, the video autoencoder)
// written as one file with the audio autoencoder in a second, a short
// text-to-video generation with sound, the latent upscale stage between a
// first pass and a refine pass, and the files the load must refuse with a
// message instead of building a network that cannot run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/cut_file.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/latent_recorder.h"
#include "common/log_capture.h"
#include "common/pipeline_match.h"
#include "common/png_writer.h"
#include "common/reference_prediction.h"
#include "common/source_paths.h"
#include "common/wav_writer.h"
#include "conditioning/conditioner.h"
#include "core/tensor/image.h"
#include "core/tensor/tensor_ops.h"
#include "model_io/safetensors_io.h"
#include "setup/engine_context.h"
#include "pipeline/ltx_latent_upscale.h"
#include "model/diffusion/ltxav/ltxav_latents.h"
#include "model/diffusion/model.h"
#include "model/vae/audio_vae.h"
#include "model/vae/vae.h"
#include "ruvidu-zodizodud.h"
#include "test_model/llm.h"
#include "test_model/audio_vae.h"
#include "test_model/ltx2_diffusers.h"
#include "test_model/ltx_upsampler.h"
#include "test_model/ltx_video_vae.h"
#include "test_model/ltxav.h"
#include "test_model/test_model.h"
#include "ltx/ltxav_tiny_set.h"

namespace {

using Ctx = qd_test::ContextPtr;

using Tensors = std::vector<qd_test::TestModelTensor>;

using namespace ltxav_tiny;

// An LTX latent upsampler file of the given kind (tools/test_model's sets:
// 128 latent channels, 64 working channels), with edit applied.
std::string write_upsampler(const std::string& kind, const std::string& name = "",
                            const std::function<void(Tensors&)>& edit = [](Tensors&) {}) {
    Tensors t = qd_test::ltx_upsampler_test_tensors(kind);
    edit(t);
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        name.empty() ? "ltx_upsampler_" + kind + ".safetensors" : name,
        [&](const std::string& p, std::string* e) {
            return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, t, e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// One recorded latent against the reference fixture tests/fixtures/ltx/<name>.txt,
// within 5e-3; the error is kept as a test property.
void expect_reference_latent(const std::vector<sd::Tensor<float>>& got, const std::string& name) {
    ASSERT_EQ(got.size(), 1u) << name;
    const auto want    = qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/ltx/" + name + ".txt");
    const double error = qd_test::latent_max_diff(got[0], want.values);
    ::testing::Test::RecordProperty(name, std::to_string(error));
    EXPECT_LE(error, 5e-3) << name << " (peak " << want.peak << ")";
}

// The reference request on a context loaded from one layout of the tiny
// set: 9 frames, stereo sound at `rate` ((4 x 10 - 3) x 160 samples at 16
// kHz, three times as many at 48 kHz) and the reference's final latent
// (generate_t2v_latent). With `save`, the sound and the first frame are
// written to that folder of the test-model cache.
void expect_layout_matches_reference(sd_ctx_t* ctx, uint32_t rate, const char* save = nullptr) {
    qd_test::ErrorLog log;
    EXPECT_EQ(ctx->sd->version, VERSION_LTXAV);
    auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
    ctx->sd->first_stage_model = recorder;
    sd_vid_gen_params_t p      = reference_request();
    sd_image_t* frames = nullptr;
    sd_audio_t* audio  = nullptr;
    int count          = 0;
    ASSERT_TRUE(generate_video(ctx, &p, &frames, &count, &audio)) << log.text();
    EXPECT_EQ(count, 9);
    if (audio != nullptr) {
        EXPECT_EQ(audio->sample_rate, rate);
        EXPECT_EQ(audio->channels, 2u);
        EXPECT_EQ(audio->sample_count, rate / 16000 * (4u * 10 - 3) * 160);
    } else {
        ADD_FAILURE() << "no sound: " << log.text();
    }
    if (save != nullptr && audio != nullptr && count > 0) {
        const std::filesystem::path folder = std::filesystem::path(qd_test::test_model_cache_dir()) / save;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        EXPECT_TRUE(qd_test::write_wav((folder / "audio.wav").string(), *audio));
        EXPECT_TRUE(qd_test::write_png(frames[0], (folder / "frame_000.png").string()));
        std::printf("LTXAV sound (%u Hz) and first frame written to %s\n", rate, folder.string().c_str());
    }
    free_sd_images(frames, count);
    free_sd_audio(audio);
    expect_reference_latent(recorder->latents, "generate_t2v_latent");
}

// Text to video with Euler in 4 steps on the engine's noise and sigmas
// against the PyTorch run of tools/ref/ref_ltxav_generate.py (transformers' Gemma
// 3, diffusers' LTX2TextConnectors and LTX2VideoTransformer3DModel in
// LTX2Pipeline's loop without guidance): the final video and audio latents
// within 5e-3, and the decoded frames. The same with a start image (strength
// 1) against LTX2ImageToVideoPipeline's loop: the image encoded by diffusers'
// AutoencoderKLLTX2Video held at latent frame 0 at timestep 0; and with start
// and end images against LTX2ConditionPipeline's loop (the end image appended
// as keyframe tokens at the clip's last frame, cut before the decode). And
// the text-to-video run with hires: the x2 latent upsampler between
// diffusers' un-normalisation and normalisation, then a refine pass over
// sigmas 0.5, 0.25 from the generator's next draw (128 x 128 frames). The
// prompt is empty, which the tokenizer makes padding and BOS alone, so the
// reference needs no vocabulary.
TEST(LTXAVGenerate, TextToVideoMatchesReference) {
    qd_test::ErrorLog log;
    Ctx ctx = load(write_set("ltxav_ckpt_tiny_connectors.safetensors", connector_spec(), [](Tensors&) {}),
                   write_audio_vae());
    ASSERT_NE(ctx, nullptr) << log.text();
    const std::shared_ptr<VAE> vae = ctx->sd->first_stage_model;
    auto recorder                  = std::make_shared<qd_test::LatentRecorder>(vae);
    ctx->sd->first_stage_model     = recorder;
    auto audio_recorder = std::make_shared<qd_test::AudioLatentRecorder>(ctx->sd->audio_vae);
    ctx->sd->audio_vae  = audio_recorder;
    ctx->sd->cond_stage_model = std::make_shared<OncePerPromptConditioner>(ctx->sd->cond_stage_model);
    // The patterns of tools/ref/ref_ltxav_generate.py's start_image() and
    // end_image().
    std::vector<uint8_t> start(64 * 64 * 3), end(64 * 64 * 3);
    for (int y = 0; y < 64; y++) {
        for (int x = 0; x < 64; x++) {
            for (int c = 0; c < 3; c++) {
                start[(y * 64 + x) * 3 + c] = static_cast<uint8_t>((3 * x + 5 * y + 80 * c) % 256);
                end[(y * 64 + x) * 3 + c]   = static_cast<uint8_t>((7 * x + 2 * y + 40 * c + 100) % 256);
            }
        }
    }
    const std::string upsampler = write_upsampler("x2");
    const float refine_sigmas[] = {0.5f, 0.25f, 0.f};
    struct Case {
        const char* name;  // fixtures generate_<name>_latent / _audio_latent / _frames
        bool start_image, end_image, hires;
        std::vector<int> frames;  // compared with the decoded reference
        uint32_t size;
    };
    const Case cases[] = {
        {"t2v", false, false, false, {0, 4, 8}, 64},
        // The upscale stage needs the context's own autoencoder, not the
        // recorder in front of it: the video latent is checked through its
        // frames.
        {"hires", false, false, true, {0, 8}, 128},
        {"i2v", true, false, false, {}, 64},
        {"flf", true, true, false, {}, 64},
    };
    const std::shared_ptr<VAE> own_vae = recorder;
    for (const Case& c : cases) {
        recorder->latents.clear();
        audio_recorder->latents.clear();
        ctx->sd->first_stage_model = c.hires ? vae : own_vae;
        sd_vid_gen_params_t p      = reference_request();
        if (c.start_image) p.init_image = {64, 64, 3, start.data()};
        if (c.end_image) p.end_image = {64, 64, 3, end.data()};
        if (c.hires) {
            p.hires.enabled             = true;
            p.hires.upscaler            = HIRES_UPSCALER_MODEL;
            p.hires.model_path          = upsampler.c_str();
            p.hires.custom_sigmas       = refine_sigmas;
            p.hires.custom_sigmas_count = 3;
        }
        sd_image_t* frames = nullptr;
        sd_audio_t* audio  = nullptr;
        int count          = 0;
        ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, &audio)) << c.name << ": " << log.text();
        ASSERT_EQ(count, 9);
        const std::string base = std::string("generate_") + c.name;
        if (!c.hires) expect_reference_latent(recorder->latents, base + "_latent");
        expect_reference_latent(audio_recorder->latents, base + "_audio_latent");
        if (!c.frames.empty()) {
            // Frames against the reference latent decoded by diffusers'
            // AutoencoderKLLTX2Video, both as 8-bit RGB: within 1.2e-2 of full
            // scale (the rounding of the two sides is at most 1/255 of it).
            std::ifstream in(std::string(QD_FIXTURES) + "/ltx/" + base + "_frames.bin", std::ios::binary);
            const std::vector<uint8_t> want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const size_t n = static_cast<size_t>(c.size) * c.size * 3;
            ASSERT_EQ(want.size(), c.frames.size() * n) << c.name;
            double frame_error = 0;
            for (size_t k = 0; k < c.frames.size(); k++) {
                const sd_image_t& f = frames[c.frames[k]];
                ASSERT_EQ(f.width, c.size) << c.name;
                ASSERT_EQ(f.height, c.size) << c.name;
                ASSERT_EQ(f.channel, 3u) << c.name;
                for (size_t i = 0; i < n; i++) {
                    const double d = std::fabs(static_cast<double>(f.data[i]) - want[k * n + i]) / 255.0;
                    frame_error    = std::max(frame_error, d);
                }
            }
            ::testing::Test::RecordProperty(base + "_frames", std::to_string(frame_error));
            EXPECT_LE(frame_error, 1.2e-2) << c.name;
        }
        free_sd_images(frames, count);
        free_sd_audio(audio);
    }
}

// An image request on the audio-video set runs one silent frame: the
// network is given the image latent [W, H, 128, 1] (its one-frame call is
// checked against diffusers in LTXAVRunner.MatchesReference), the final
// latent keeps that form, and the picture is what the video autoencoder
// makes of that latent as a one-frame video - from noise and from an init
// image (whose encoding, like every encoded LTX image, is a one-frame video
// latent [W, H, 1, 128, 1] and is sampled in that form). The exported single
// call writes the same picture to a PNG.
TEST(LTXAVGenerate, ImageRequestsGiveOneFrame) {
    qd_test::ErrorLog log;
    const std::string path = write_set("ltxav_ckpt_tiny_connectors.safetensors", connector_spec(), [](Tensors&) {});
    Ctx ctx                = load(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    const std::shared_ptr<VAE> vae = ctx->sd->first_stage_model;
    auto recorder                  = std::make_shared<qd_test::LatentRecorder>(vae);
    ctx->sd->cond_stage_model      = std::make_shared<OncePerPromptConditioner>(ctx->sd->cond_stage_model);
    std::vector<uint8_t> init(96 * 64 * 3);
    for (size_t i = 0; i < init.size(); i++) init[i] = static_cast<uint8_t>((i * 7 + i / 288 * 3) % 256);
    struct Case {
        const char* name;
        bool init_image;
        std::vector<int64_t> latent_shape;
    };
    const Case cases[] = {
        {"from noise", false, {3, 2, 128, 1}},
        {"from an init image", true, {3, 2, 1, 128, 1}},
    };
    for (const Case& c : cases) {
        recorder->latents.clear();
        ctx->sd->first_stage_model = recorder;
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt          = "";
        p.negative_prompt = "";
        p.width           = 96;
        p.height          = 64;
        p.seed            = 42;
        p.sample_params   = reference_request().sample_params;
        if (c.init_image) {
            p.init_image = {96, 64, 3, init.data()};
            p.strength   = 0.6f;
        }
        sd_image_t* images = nullptr;
        int count          = 0;
        ASSERT_TRUE(generate_image(ctx.get(), &p, &images, &count)) << c.name << ": " << log.text();
        ASSERT_EQ(count, 1) << c.name;
        ASSERT_EQ(images[0].width, 96u) << c.name;
        ASSERT_EQ(images[0].height, 64u) << c.name;
        ASSERT_EQ(images[0].channel, 3u) << c.name;
        const std::vector<uint8_t> px(images[0].data, images[0].data + 96 * 64 * 3);
        free_sd_images(images, count);
        EXPECT_GT(*std::max_element(px.begin(), px.end()), *std::min_element(px.begin(), px.end())) << c.name;
        ASSERT_EQ(recorder->latents.size(), 1u) << c.name;
        const sd::Tensor<float>& latent = recorder->latents[0];
        ASSERT_EQ(latent.shape(), c.latent_shape) << c.name;

        ctx->sd->first_stage_model = vae;
        const sd::Tensor<float> video = ctx->sd->decode_first_stage(latent.reshape({3, 2, 1, 128, 1}), true);
        ASSERT_FALSE(video.empty()) << c.name << ": " << log.text();
        sd_image_t frame = sd::tensor_to_sd_image(video, 0);
        ASSERT_EQ(frame.width * frame.height * frame.channel, px.size()) << c.name;
        int worst = 0;
        for (size_t i = 0; i < px.size(); i++) worst = std::max(worst, std::abs(int(frame.data[i]) - int(px[i])));
        free(frame.data);
        EXPECT_LE(worst, 1) << c.name;
    }

    // A real prompt needs the whole Gemma vocabulary.
    const std::string vocab_set = write_set("ltxav_ckpt_tiny_vocab.safetensors", {}, [](Tensors&) {}, true);
    const std::string png = (std::filesystem::path(qd_test::test_model_cache_dir()) / "ltxav_image.png").string();
    EXPECT_EQ(qd_test::exported_call_matches_generate(vocab_set, "a red fox", 64, 64, 2, 7, png), "");
}

// The layout of the separately published parts: the transformer (with its
// connectors) as the diffusion model, the Gemma 3 text encoder, the text
// projection as the embeddings-connectors file, the video autoencoder and
// the audio autoencoder (here with the bandwidth-extension vocoder) each in
// a file of its own, names without the checkpoint's component prefixes. The
// run of TextToVideoMatchesReference through these files gives the same
// final latent (the same reference, the same bound), and its sound comes out
// at 48 kHz; the sound and the first frame are written as files.
TEST(LTXAVGenerate, SeparateFilesMatchTheReference) {
    auto write = [](const std::string& name, const Tensors& t) {
        std::string error;
        const std::string path = qd_test::ensure_cached_model(
            name,
            [&](const std::string& p, std::string* e) {
                return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, t, e);
            },
            &error);
        EXPECT_FALSE(path.empty()) << error;
        return path;
    };
    // The single file's tensors (and values) under the names a part's own
    // file has.
    auto without = [](const std::string& prefix, Tensors t) {
        for (auto& x : t) {
            EXPECT_EQ(x.name.rfind(prefix, 0), 0u) << x.name;
            x.name = x.name.substr(prefix.size());
        }
        return t;
    };
    qd_test::LLMTestSpec llm;
    llm.arch   = "gemma3_12b";
    llm.layers = 6;
    const Tensors projection = projection_tensors();
    const std::string transformer = write(
        "ltxav_split_transformer.safetensors",
        without("model.diffusion_model.", qd_test::ltxav_test_tensors(connector_spec(), "model.diffusion_model.")));
    const std::string text_encoder =
        write("ltxav_split_gemma.safetensors",
              without("text_encoders.llm.", qd_test::llm_test_tensors(llm, "text_encoders.llm.")));
    const std::string connectors   = write("ltxav_split_projection.safetensors", projection);
    const std::string vae = write(
        "ltxav_split_vae.safetensors",
        without("first_stage_model.", qd_test::ltx_video_vae_test_tensors("first_stage_model.", false)));
    // The audio autoencoder with the bandwidth-extension vocoder: 48 kHz.
    qd_test::LtxAudioVaeSizes bwe;
    bwe.bwe = true;
    std::string audio_error;
    const std::string audio_vae = qd_test::ensure_cached_model(
        "ltxav_audio_vae_bwe_tiny.safetensors",
        [&](const std::string& path, std::string* e) {
            return qd_test::write_ltx_audio_vae(path, qd_test::TestModelFormat::Safetensors, bwe, e);
        },
        &audio_error);
    ASSERT_FALSE(audio_vae.empty()) << audio_error;
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.diffusion_model_path       = transformer.c_str();
    cp.llm_path                   = text_encoder.c_str();
    cp.embeddings_connectors_path = connectors.c_str();
    cp.vae_path                   = vae.c_str();
    cp.audio_vae_path             = audio_vae.c_str();
    cp.n_threads                  = 2;
    cp.rng_type                   = CPU_RNG;
    cp.sampler_rng_type           = CPU_RNG;
    qd_test::ErrorLog log;
    Ctx ctx(new_sd_ctx(&cp));
    ASSERT_NE(ctx, nullptr) << log.text();
    expect_layout_matches_reference(ctx.get(), 48000, "ltxav-separate");
}

// The single file and the audio autoencoder as GGUF files (the checkpoint
// names, the longest of them over 90 bytes, fit the engine's 159-byte tensor
// names): the same run gives the same reference latent and the sound.
TEST(LTXAVGenerate, GGUFFilesMatchTheReference) {
    const std::string model = write_set("ltxav_ckpt_tiny_connectors.gguf", connector_spec(), [](Tensors&) {}, false,
                                        qd_test::TestModelFormat::GGUF);
    std::string error;
    const std::string audio_vae = qd_test::ensure_cached_model(
        "ltxav_audio_vae_tiny.gguf",
        [&](const std::string& p, std::string* e) {
            return qd_test::write_ltx_audio_vae(p, qd_test::TestModelFormat::GGUF, qd_test::LtxAudioVaeSizes(), e);
        },
        &error);
    ASSERT_FALSE(audio_vae.empty()) << error;
    qd_test::ErrorLog log;
    Ctx ctx = load(model, audio_vae);
    ASSERT_NE(ctx, nullptr) << log.text();
    expect_layout_matches_reference(ctx.get(), 16000);
}

// Every tensor of the folder's files (blocks and layers past the first
// aside) under a name the tiny LTX2Pipeline saved by the pinned diffusers and
// transformers writes (tests/fixtures/layouts/ltx2_pipeline.txt,
// tools/ref/ref_ltx2_diffusers_names.py), and every language-model tensor of
// its text encoder there with the saved shape (the other components' widths
// and options differ between the two tiny sets).
void expect_pipeline_saved_names(const std::filesystem::path& folder) {
    std::map<std::string, std::map<std::string, std::vector<int64_t>>> listed;
    std::ifstream in(std::string(QD_FIXTURES) + "/layouts/ltx2_pipeline.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string component, name, shape;
        fields >> component >> name >> shape;
        std::vector<int64_t>& dims = listed[component][name];
        std::istringstream ss(shape);
        for (std::string d; std::getline(ss, d, ',');) dims.push_back(std::stoll(d));
    }
    ASSERT_EQ(listed.size(), 6u);
    const std::regex later(R"((transformer_blocks|layers|resnets)\.[1-9][0-9]*\.)");
    for (const auto& [component, names] : listed) {
        SCOPED_TRACE(component);
        const std::string stem = component == "text_encoder" ? "model" : "diffusion_pytorch_model";
        std::vector<TensorStorage> records;
        std::string error;
        ASSERT_TRUE(read_safetensors_file((folder / component / (stem + ".safetensors")).string(), records, &error))
            << error;
        std::set<std::string> written;
        for (const TensorStorage& r : records) {
            written.insert(r.name);
            if (std::regex_search(r.name, later)) continue;
            auto it = names.find(r.name);
            if (it == names.end()) {
                ADD_FAILURE() << r.name << " is not a name the pipeline saves";
                continue;
            }
            if (component != "text_encoder") continue;
            std::vector<int64_t> shape;
            for (int d = r.n_dims - 1; d >= 0; d--) shape.push_back(r.ne[d]);
            EXPECT_EQ(shape, it->second) << r.name;
        }
        if (component != "text_encoder") continue;
        for (const auto& entry : names) {
            if (entry.first.rfind("language_model.", 0) == 0) {
                EXPECT_EQ(written.count(entry.first), 1u) << entry.first;
            }
        }
    }
}

// The diffusers folder (transformer/, connectors/, text_encoder/, vae/,
// audio_vae/, vocoder/ under the names diffusers' classes store, Gemma 3 as
// transformers saves it: its block norms under their own names and for a
// (1 + w) scale) holds the single file's weights: the same run gives the
// same reference latent (so the same text embedding), and
// the audio autoencoder the folder carries decodes the sound. A folder whose
// transformer has no weights file fails the load with a message.
TEST(LTXAVGenerate, DiffusersFolderMatchesTheReference) {
    Tensors t = qd_test::ltxav_test_tensors(connector_spec(), "model.diffusion_model.");
    qd_test::LLMTestSpec llm;
    llm.arch   = "gemma3_12b";
    llm.layers = 6;
    for (const Tensors& part :
         {qd_test::llm_test_tensors(llm, "text_encoders.llm."),
          projection_tensors(),
          qd_test::ltx_video_vae_test_tensors("first_stage_model.", false),
          qd_test::ltx_audio_vae_test_tensors(qd_test::LtxAudioVaeSizes())}) {
        t.insert(t.end(), part.begin(), part.end());
    }
    std::string error;
    const std::string folder = qd_test::ensure_cached_model(
        "ltxav_tiny_diffusers",
        [&](const std::string& p, std::string* e) { return qd_test::write_ltx2_diffusers_folder(p, t, e); }, &error);
    ASSERT_FALSE(folder.empty()) << error;
    expect_pipeline_saved_names(folder);
    qd_test::ErrorLog log;
    Ctx ctx = load(folder);
    ASSERT_NE(ctx, nullptr) << log.text();
    expect_layout_matches_reference(ctx.get(), 16000);

    const std::filesystem::path empty = std::filesystem::path(qd_test::test_model_cache_dir()) / "ltxav_no_weights";
    std::error_code ec;
    std::filesystem::create_directories(empty / "transformer", ec);
    std::filesystem::create_directories(empty / "connectors", ec);
    qd_test::ErrorLog failure;
    EXPECT_EQ(load(empty.string()), nullptr);
    EXPECT_NE(failure.text().find("has a transformer/ folder without diffusion_pytorch_model.safetensors"),
              std::string::npos)
        << failure.text();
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
        if (c.latent_frames > 1) {
            EXPECT_GT(rest, 1e-3) << c.what;
        }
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

// ---------------------------------------------------------------- upscale stage

// The stage between the passes on a normalised latent [4, 2, 3, 128] against
// tools/ref/ref_ltxav_upscale.py (diffusers' un-normalisation of
// LTX2LatentUpsamplePipeline, LTX2LatentUpsamplerModel, LTX2Pipeline's
// normalisation, on the same weights and statistics): within 1e-3 of the
// largest reference value, alone and packed with an audio latent, which
// comes back unchanged.
TEST(LTXAVUpscale, StageMatchesReference) {
    qd_test::ErrorLog log;
    Ctx ctx = load(write_set("ltxav_ckpt_tiny.safetensors", {}, [](Tensors&) {}));
    ASSERT_NE(ctx, nullptr) << log.text();
    struct Case {
        const char* kind;
        std::vector<int64_t> shape;
    };
    const Case cases[] = {
        {"x2", {8, 4, 3, 128, 1}},
        {"x1.5", {6, 3, 3, 128, 1}},
        {"temporal", {4, 2, 5, 128, 1}},
    };
    const sd::Tensor<float> video = qd_test::fixture_input("ltxav_upscale.z", {4, 2, 3, 128, 1});
    const sd::Tensor<float> audio = qd_test::fixture_input("ltxav_upscale.audio", {16, 10, 8, 1});
    const sd::Tensor<float> packed = LTXV::pack_ltxav_audio_and_video_latents(video, audio);
    ASSERT_FALSE(packed.empty());
    for (const Case& c : cases) {
        const std::string path = write_upsampler(c.kind);
        const std::vector<float> want =
            qd_test::read_f32_file(std::string(QD_FIXTURES) + "/ltx/upscale_" + c.kind + ".bin");
        const double peak = qd_test::max_abs(want);
        for (bool with_audio : {false, true}) {
            const sd::Tensor<float> got =
                upscale_ltx_spatial_video_latent(ctx.get(), path.c_str(), with_audio ? packed : video, 10);
            ASSERT_FALSE(got.empty()) << c.kind << ": " << log.text();
            if (!with_audio) {
                ASSERT_EQ(got.shape(), c.shape) << c.kind;
            } else {
                ASSERT_GT(got.shape()[3], 128) << c.kind;
                const sd::Tensor<float> back = LTXV::unpack_ltxav_audio_latent(got, 10, 128);
                ASSERT_EQ(back.shape(), audio.shape()) << c.kind;
                EXPECT_TRUE(std::equal(back.data(), back.data() + back.numel(), audio.data())) << c.kind;
            }
            const sd::Tensor<float> part = sd::ops::slice(got, 3, 0, 128);
            ASSERT_EQ(part.shape(), c.shape) << c.kind;
            const double error = qd_test::max_abs_diff(part, want);
            ::testing::Test::RecordProperty(std::string("upscale_") + c.kind, std::to_string(error / peak));
            EXPECT_LE(error, 1e-3 * peak) << c.kind << (with_audio ? " packed" : "");
        }
    }
}

// The upsampler of a diffusers upscale pipeline folder (latent_upsampler/,
// with the blur kernel diffusers stores and the engine computes itself),
// named by the folder or by its component folder, upscales exactly as its
// file does.
TEST(LTXAVUpscale, StageReadsTheDiffusersFolder) {
    qd_test::ErrorLog log;
    Ctx ctx = load(write_set("ltxav_ckpt_tiny.safetensors", {}, [](Tensors&) {}));
    ASSERT_NE(ctx, nullptr) << log.text();
    Tensors t = qd_test::ltx_upsampler_test_tensors("x1.5");
    qd_test::TestModelTensor blur;
    blur.name        = "upsampler.blur_down.kernel";
    blur.torch_shape = {1, 1, 5, 5};
    blur.value_name  = blur.name;
    blur.value_shape = blur.torch_shape;
    t.push_back(blur);
    std::string error;
    const std::string folder = qd_test::ensure_cached_model(
        "ltx_upsampler_x1.5_diffusers",
        [&](const std::string& p, std::string* e) {
            const std::filesystem::path sub = std::filesystem::path(p) / "latent_upsampler";
            std::error_code ec;
            std::filesystem::create_directories(sub, ec);
            return qd_test::write_tensor_file((sub / "diffusion_pytorch_model.safetensors").string(),
                                              qd_test::TestModelFormat::Safetensors, t, e);
        },
        &error);
    ASSERT_FALSE(folder.empty()) << error;
    const sd::Tensor<float> video = qd_test::fixture_input("ltxav_upscale.z", {4, 2, 3, 128, 1});
    const sd::Tensor<float> want  = upscale_ltx_spatial_video_latent(ctx.get(), write_upsampler("x1.5").c_str(), video, 10);
    ASSERT_FALSE(want.empty()) << log.text();
    for (const std::string& path : {folder, folder + "/latent_upsampler"}) {
        const sd::Tensor<float> got = upscale_ltx_spatial_video_latent(ctx.get(), path.c_str(), video, 10);
        ASSERT_EQ(got.shape(), want.shape()) << path << ": " << log.text();
        EXPECT_TRUE(std::equal(got.data(), got.data() + got.numel(), want.data())) << path;
    }
    qd_test::ErrorLog failure;
    const std::string empty = folder + "/no_such_component";
    std::filesystem::create_directories(empty);
    EXPECT_TRUE(upscale_ltx_spatial_video_latent(ctx.get(), empty.c_str(), video, 10).empty());
    EXPECT_NE(failure.text().find("holds no latent_upsampler/diffusion_pytorch_model.safetensors"), std::string::npos)
        << failure.text();
}

// Everything that stops the stage is an error line and an empty result:
// no path, a missing file, a file describing no upsampling, audio that
// cannot be read back from the packed latent (which would otherwise be
// dropped from a successful upscale), an autoencoder of another kind (found
// before the file is opened).
TEST(LTXAVUpscale, StageFailuresAreReported) {
    Ctx ctx = load(write_set("ltxav_ckpt_tiny.safetensors", {}, [](Tensors&) {}));
    ASSERT_NE(ctx, nullptr);
    const std::string x2        = write_upsampler("x2");
    const std::string no_upsampling = write_upsampler("x2", "ltx_upsampler_8x_outputs.safetensors", [](Tensors& t) {
        for (auto& x : t) {
            if (x.name == "upsampler.0.bias") x.torch_shape = x.value_shape = {8 * 64};
        }
    });
    const sd::Tensor<float> video  = qd_test::fixture_input("ltxav_upscale.z", {4, 2, 3, 128, 1});
    const sd::Tensor<float> packed = LTXV::pack_ltxav_audio_and_video_latents(
        video, qd_test::fixture_input("ltxav_upscale.audio", {16, 10, 8, 1}));
    const std::string missing = qd_test::test_model_cache_dir() + "/no_such_upsampler.safetensors";
    struct Case {
        const char* what;
        const char* path;
        const sd::Tensor<float>* latent;
        int audio_length;
        bool foreign_vae;
        std::vector<const char*> messages;
        const char* absent;
    };
    const Case cases[] = {
        {"no path", "", &video, 0, false, {"LTX latent spatial upscale requires a model path"}, nullptr},
        {"missing file", missing.c_str(), &video, 0, false,
         {"init LTX latent upsampler model loader from file failed"}, nullptr},
        {"no upsampling", no_upsampling.c_str(), &video, 0, false,
         {"unsupported LTX latent upsampler config: dims=3 spatial=0 temporal=0",
          "init LTX latent upsampler from metadata failed"},
         nullptr},
        {"audio longer than its planes", x2.c_str(), &packed, 40, false, {"cannot unpack the audio latent of 40"},
         nullptr},
        {"another autoencoder", missing.c_str(), &video, 0, true,
         {"LTX latent un-normalization requires LTX video VAE",
          "LTX latent un-normalization failed before spatial upscale"},
         "model loader"},
    };
    for (const Case& c : cases) {
        const std::shared_ptr<VAE> own = ctx->sd->first_stage_model;
        if (c.foreign_vae) ctx->sd->first_stage_model = std::make_shared<qd_test::LatentRecorder>(own);
        qd_test::ErrorLog log;
        EXPECT_TRUE(upscale_ltx_spatial_video_latent(ctx.get(), c.path, *c.latent, c.audio_length).empty()) << c.what;
        for (const char* m : c.messages) EXPECT_TRUE(log.has(m)) << c.what << ": " << log.text();
        if (c.absent != nullptr) {
            EXPECT_FALSE(log.has(c.absent)) << c.what << ": " << log.text();
        }
        ctx->sd->first_stage_model = own;
    }
}

// Takes the place of the audio autoencoder and keeps the audio latents of
// the requests without decoding them (the video is then silent): what the
// upscale tests check is the latent's length.
class AudioLatentKeeper : public AudioVAERunner {
public:
    std::vector<sd::Tensor<float>> latents;
    explicit AudioLatentKeeper(ggml_backend_t backend) : AudioVAERunner(backend, nullptr) {}
    std::string get_desc() override { return "audio latent keeper"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    uint64_t get_params_mem_size() override { return 0; }
    int output_sample_rate() const override { return 16000; }
    sd::Tensor<float> decode(int, const sd::Tensor<float>& latent) override {
        latents.push_back(latent);
        return {};
    }
};

// hires "Model" with an upsampler file: the sampled latent is enlarged and
// refined, and the frames, the frame count and the sound follow the new
// latent. x2 doubles the frame size; x1.5 keeps its own size and says the
// hires target is ignored; the temporal upsampler makes 3 latent frames of
// 2, i.e. 17 frames, and the sound grows to ceil(17 / 24 x 25) = 18 latent
// frames ((4 x 18 - 3) x 160 samples). With start and end images the refine
// pass writes them again at the new size.
TEST(LTXAVGenerate, HiresUpscalesAndRefines) {
    qd_test::ErrorLog errors;
    Ctx ctx = load(write_set("ltxav_ckpt_tiny.safetensors", {}, [](Tensors&) {}));
    ASSERT_NE(ctx, nullptr) << errors.text();
    ctx->sd->cond_stage_model = std::make_shared<OncePerPromptConditioner>(ctx->sd->cond_stage_model);
    auto audio_keeper         = std::make_shared<AudioLatentKeeper>(qd_test::shared_cpu_backend());
    ctx->sd->audio_vae        = audio_keeper;
    std::vector<uint8_t> pixels(64 * 64 * 3);
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>((i * 37) % 251);
    const sd_image_t image = {64, 64, 3, pixels.data()};
    const float refine_sigmas[] = {0.5f, 0.25f, 0.f};
    struct Case {
        const char* kind;
        bool images;
        int size, frames, audio_frames;
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {"x2", false, 128, 9, 10, {"LTX latent spatial upscale refine:", "sigma_sched_size=3, custom_sigmas=true"}},
        {"x1.5", false, 96, 9, 10, {"LTX latent spatial upsampler output is 96x96; ignoring hires target 128x128"}},
        {"temporal", false, 64, 17, 18,
         {"LTX latent upsampler output latent frames 3, frames 9 -> 17",
          "LTX audio latent length adjusted for latent upscale: 10 -> 18"}},
        {"x2", true, 128, 9, 10, {"LTXV refine image conditioning applied at 128x128"}},
    };
    for (const Case& c : cases) {
        const std::string path = write_upsampler(c.kind);
        sd_vid_gen_params_t p;
        sd_vid_gen_params_init(&p);
        p.prompt                         = "";
        p.width                          = 64;
        p.height                         = 64;
        p.seed                           = 11;
        p.video_frames                   = 9;
        p.fps                            = 24;
        p.strength                       = 1.f;
        p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps     = 2;
        p.sample_params.guidance.txt_cfg = 1.f;
        p.hires.enabled                  = true;
        p.hires.upscaler                 = HIRES_UPSCALER_MODEL;
        p.hires.model_path               = path.c_str();
        p.hires.custom_sigmas            = refine_sigmas;
        p.hires.custom_sigmas_count      = 3;
        if (c.images) {
            p.init_image = image;
            p.end_image  = image;
        }
        qd_test::InfoLog info;
        sd_image_t* frames = nullptr;
        sd_audio_t* audio  = nullptr;
        int count          = 0;
        const bool ok      = generate_video(ctx.get(), &p, &frames, &count, &audio);
        const std::string lines = qd_test::InfoLog::take();
        ASSERT_TRUE(ok) << c.kind << ": " << lines;
        EXPECT_EQ(count, c.frames) << c.kind;
        for (int f = 0; f < count; f++) {
            EXPECT_EQ(frames[f].width, static_cast<uint32_t>(c.size)) << c.kind;
            EXPECT_EQ(frames[f].height, static_cast<uint32_t>(c.size)) << c.kind;
        }
        EXPECT_EQ(audio, nullptr) << c.kind;
        ASSERT_FALSE(audio_keeper->latents.empty()) << c.kind;
        EXPECT_EQ(audio_keeper->latents.back().shape(), (std::vector<int64_t>{16, c.audio_frames, 8, 1})) << c.kind;
        EXPECT_NE(lines.find("sampling(latent upscale) completed"), std::string::npos) << c.kind;
        for (const char* l : c.lines) EXPECT_NE(lines.find(l), std::string::npos) << c.kind << ": " << l;
        free_sd_images(frames, count);
    }
}

// Requests the upscale stage cannot serve fail before or at the stage with
// the reason: another hires upscaler kind, an upsampler that changes the
// frame count of a clip with an appended end keyframe.
TEST(LTXAVGenerate, HiresRequestsThatCannotUpscale) {
    Ctx ctx = load(write_set("ltxav_ckpt_tiny.safetensors", {}, [](Tensors&) {}));
    ASSERT_NE(ctx, nullptr);
    ctx->sd->cond_stage_model = std::make_shared<OncePerPromptConditioner>(ctx->sd->cond_stage_model);
    std::vector<uint8_t> pixels(64 * 64 * 3, 90);
    const sd_image_t image = {64, 64, 3, pixels.data()};
    const std::string temporal = write_upsampler("temporal");
    struct Case {
        const char* what;
        hires_upscaler_kind_t upscaler;
        bool end_image;
        const char* message;
    };
    const Case cases[] = {
        {"latent hires", HIRES_UPSCALER_LATENT, false, "currently requires hires upscaler MODEL"},
        {"temporal with an end keyframe", HIRES_UPSCALER_MODEL, true, "needs a spatial upsampler"},
    };
    for (const Case& c : cases) {
        sd_vid_gen_params_t p;
        sd_vid_gen_params_init(&p);
        p.prompt                         = "";
        p.width                          = 64;
        p.height                         = 64;
        p.video_frames                   = 9;
        p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps     = 1;
        p.sample_params.guidance.txt_cfg = 1.f;
        p.hires.enabled                  = true;
        p.hires.upscaler                 = c.upscaler;
        p.hires.model_path               = temporal.c_str();
        if (c.end_image) p.end_image = image;
        qd_test::ErrorLog log;
        sd_image_t* frames = nullptr;
        int count          = 0;
        EXPECT_FALSE(generate_video(ctx.get(), &p, &frames, &count, nullptr)) << c.what;
        EXPECT_EQ(frames, nullptr) << c.what;
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
    }
}

}  // namespace
