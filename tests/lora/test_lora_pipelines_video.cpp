// LoRA files in the forms users hold them, through the engine interface,
// against each family's diffusers pipeline after its own load_lora_weights
// (tools/ref/ref_lora_pipelines_video.py, fixtures in
// tests/fixtures/lora_pipelines/), merged at load and applied at run time:
//  * Wan 2.1 on the tiny text-to-video set: the file WanPipeline.save_lora_weights
//    writes (the diffusers module names: "transformer.blocks.0.attn1.to_q",
//    "ffn.net.0.proj", "condition_embedder.time_proj", "proj_out", alpha in
//    the metadata), the module names flattened with underscores
//    ("lora_unet_blocks_0_self_attn_q" with ".alpha"), and "diffusion_model." pairs with ".alpha", float32 bias
//    differences ("diff_b") and a full difference of the output projection;
//  * Wan 2.2 with two experts: the saved file on each expert at its own
//    strength; Wan 2.2 TI2V: a file saved the same way from its transformer;
//  * LTX 2 audio-video on the tiny set: the file LTX2Pipeline.save_lora_weights
//    writes (attention and feed-forward layers of both streams and the
//    cross-modal attentions, "proj_in", "audio_proj_in", "time_embed.linear"),
//    the final video and audio latents;
//  * Qwen Image on the tiny set: the file QwenImagePipeline.save_lora_weights
//    writes, the same adapter as "diffusion_model." lora_A / lora_B with
//    ".alpha", and flattened with underscores (its top-level layers too: "img_in",
//    "time_text_embed_timestep_embedder_linear_1", "norm_out_linear").
// Full differences are applied at run time from the loaded tensors at every
// graph build: two identical requests give the same video, and the loaded
// tensors keep the file's values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/captured_log.h"
#include "common/image_diff.h"
#include "common/latent_recorder.h"
#include "common/reference_prediction.h"
#include "common/source_paths.h"
#include "ltx/ltxav_tiny_set.h"
#include "lora/lora_pipeline_util.h"
#include "model/adapter/lora.h"
#include "names/name_conversion.h"
#include "qwen_image/qwen_tiny_set.h"
#include "qwen_image/qwen_tiny_sizes.h"
#include "ruvidu-zodizodud.h"
#include "setup/engine_context.h"
#include "test_model/test_model.h"
#include "wan/wan_tiny_set.h"

namespace {

using qd_test::capture_log;
using qd_test::clear_log;
using qd_test::Ctx;
using qd_test::kLoraModes;
using qd_test::log_count;
using qd_test::log_text;
using qd_test::read_floats;

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/lora_pipelines/" + name; }

nlohmann::json read_json(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "missing " << path;
    return in.good() ? nlohmann::json::parse(in) : nlohmann::json::object();
}

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return INFINITY;
    double m = 0;
    for (size_t i = 0; i < a.size(); i++) m = std::max(m, (double)std::fabs(a[i] - b[i]));
    return m;
}

// The log of one request names no tensor the engine could not place or use;
// at run time each of the `files` loads of form applied all its tensors.
void expect_every_tensor_used(lora_apply_kind_t mode, const nlohmann::json& form, size_t files = 1) {
    EXPECT_EQ(log_count("match no weight"), 0u) << log_text();
    EXPECT_EQ(log_count("are not applied"), 0u) << log_text();
    EXPECT_EQ(log_count("skip incompatible"), 0u) << log_text();
    if (mode == LORA_APPLY_AT_RUNTIME) {
        EXPECT_EQ(log_count("Only ("), 0u) << log_text();
        EXPECT_EQ(log_count("unused lora tensor"), 0u) << log_text();
        const std::string n = std::to_string(form["tensors"].size());
        EXPECT_EQ(log_count("(" + n + " / " + n + ") LoRA tensors have been applied"), files) << log_text();
    }
}

// The run-time LoRA models of the context keep the values of the file they
// were read from: every tensor of form that the models hold under its engine
// name equals the file's value bit for bit.
void expect_loaded_tensors_unchanged(sd_ctx_t* ctx, const nlohmann::json& form, const char* only_ending) {
    std::map<std::string, qd_test::LoraTensor> by_key;
    for (qd_test::LoraTensor& t : qd_test::recorded_lora_tensors(form["tensors"])) {
        by_key[convert_tensor_name("lora." + t.name, ctx->sd->version)] = std::move(t);
    }
    size_t compared = 0;
    for (const auto& model : ctx->sd->runtime_lora_models) {
        auto* m = dynamic_cast<GGMLLoraModel*>(model.get());
        ASSERT_NE(m, nullptr);
        for (const auto& kv : m->lora_tensors) {
            if (!ends_with(kv.first, only_ending)) continue;
            auto it = by_key.find(kv.first);
            ASSERT_NE(it, by_key.end()) << kv.first;
            ASSERT_EQ(kv.second->type, GGML_TYPE_F32) << kv.first;
            std::vector<float> held((size_t)ggml_nelements(kv.second));
            ggml_backend_tensor_get(kv.second, held.data(), 0, held.size() * sizeof(float));
            ASSERT_EQ(held.size(), it->second.values.size()) << kv.first;
            size_t changed = 0;
            for (size_t i = 0; i < held.size(); i++) changed += held[i] != it->second.values[i];
            EXPECT_EQ(changed, 0u) << kv.first << ": values changed since the file was read, the first "
                                   << held[0] << " (the file's " << it->second.values[0] << ")";
            compared++;
        }
    }
    EXPECT_GT(compared, 0u) << "no loaded tensor ends in " << only_ending;
}

// ---------------------------------------------------------------- Wan

class WanLoraPipelines : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        wan_sizes_testing::set_sizes(qd_test::wan_tiny_sizes());
        meta_ = read_json(fixture("wan.json"));
        std::string error;
        main_ = qd_test::ensure_cached_model(
            "wan_t2v_video2.safetensors",
            [](const std::string& p, std::string* e) {
                qd_test::WanTestSpec wan;
                return qd_test::write_wan_tiny_set(p, wan, true, "model.diffusion_model.", e);
            },
            &error);
        ASSERT_FALSE(main_.empty()) << error;
        high_ = qd_test::ensure_cached_model(
            "wan_t2v_high_noise.safetensors",
            [](const std::string& p, std::string* e) {
                qd_test::WanTestSpec wan;
                wan.value_salt = "high.";
                return qd_test::write_wan_tiny_set(p, wan, false, "", e);
            },
            &error);
        ASSERT_FALSE(high_.empty()) << error;
        vae_ = qd_test::ensure_cached_model(qd_test::wan_tiny_vae_name(), qd_test::write_wan_tiny_vae, &error);
        ASSERT_FALSE(vae_.empty()) << error;
        ti2v_ = qd_test::ensure_cached_model(
            "wan_ti2v_video.safetensors",
            [](const std::string& p, std::string* e) {
                return qd_test::write_wan_tiny_set(p, qd_test::wan22_ti2v_tiny_spec(), true, "model.diffusion_model.",
                                                   e);
            },
            &error);
        ASSERT_FALSE(ti2v_.empty()) << error;
        vae22_ = qd_test::ensure_cached_model(qd_test::wan22_tiny_vae_name(), qd_test::write_wan22_tiny_vae, &error);
        ASSERT_FALSE(vae22_.empty()) << error;
        for (auto it = meta_["forms"].begin(); it != meta_["forms"].end(); ++it) {
            files_[it.key()] = qd_test::write_recorded_lora("wan_" + it.key() + ".safetensors", it.value());
        }
        sd_set_log_callback(capture_log, nullptr);
    }
    static void TearDownTestSuite() {
        sd_set_log_callback(nullptr, nullptr);
        wan_sizes_testing::reset();
    }

    // set: "t2v" (Wan 2.1, one expert), "two_experts" (Wan 2.2 with the
    // high-noise expert) or "ti2v" (Wan 2.2 TI2V, while a Wan22TinySizes
    // lives).
    static Ctx load(lora_apply_kind_t mode, const std::string& set) {
        const bool ti2v = set == "ti2v";
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path                      = ti2v ? ti2v_.c_str() : main_.c_str();
        cp.vae_path                        = ti2v ? vae22_.c_str() : vae_.c_str();
        cp.high_noise_diffusion_model_path = set == "two_experts" ? high_.c_str() : nullptr;
        cp.n_threads                       = 2;
        cp.rng_type                        = CPU_RNG;
        cp.sampler_rng_type                = CPU_RNG;
        cp.lora_apply_mode                 = mode;
        Ctx ctx(new_sd_ctx(&cp));
        EXPECT_NE(ctx, nullptr) << log_text();
        if (ctx) {
            EXPECT_EQ(ctx->sd->apply_lora_immediately, mode == LORA_APPLY_IMMEDIATELY);
        }
        return ctx;
    }

    struct Run {
        bool ok = false;
        double latent = INFINITY, frames_max = INFINITY, frames_mean = INFINITY;
        std::vector<uint8_t> bytes;
        std::vector<float> final_latent;
    };

    // The reference case's request with its LoRA files; the video's and
    // the final latent's distance from the case's reference.
    static Run run(sd_ctx_t* ctx, qd_test::LatentRecorder& recorder, const nlohmann::json& c) {
        Run r;
        const std::string& file = files_.at(c["form"].get<std::string>());
        std::vector<sd_lora_t> loras = {{false, c["scale"].get<float>(), file.c_str()}};
        if (c.contains("high_noise_scale")) loras.push_back({true, c["high_noise_scale"].get<float>(), file.c_str()});
        const int side        = c["side"].get<int>();
        sd_vid_gen_params_t p = qd_test::wan_tiny_request(5);
        p.width               = side;
        p.height              = side;
        const std::vector<float>& sigmas = qd_test::wan_tiny_sigmas();
        p.sample_params.custom_sigmas       = sigmas.data();
        p.sample_params.custom_sigmas_count = (int)sigmas.size();
        p.loras                             = loras.data();
        p.lora_count                        = (uint32_t)loras.size();
        sd_image_t* frames                  = nullptr;
        int count                           = 0;
        const size_t before                 = recorder.latents.size();
        if (!generate_video(ctx, &p, &frames, &count, nullptr)) {
            ADD_FAILURE() << "generation failed: " << log_text();
            return r;
        }
        EXPECT_EQ(count, 5);
        const size_t frame = (size_t)side * side * 3;
        for (int f = 0; f < count; f++) r.bytes.insert(r.bytes.end(), frames[f].data, frames[f].data + frame);
        free_sd_images(frames, count);
        if (recorder.latents.size() == before || r.bytes.size() != 5 * frame) return r;
        const std::vector<float> ref = read_floats(fixture(c["frames_file"].get<std::string>()), 5 * frame);
        if (ref.empty()) return r;
        r.frames_max = r.frames_mean = 0;
        for (size_t i = 0; i < ref.size(); i++) {
            const double e = std::fabs(r.bytes[i] / 255.0 - ref[i]);
            r.frames_max = std::max(r.frames_max, e);
            r.frames_mean += e / (double)ref.size();
        }
        const sd::Tensor<float>& latent = recorder.latents.back();
        r.final_latent.assign(latent.data(), latent.data() + latent.numel());
        r.latent = qd_test::latent_max_diff(
            latent, read_floats(fixture(c["latent_file"].get<std::string>()), (size_t)latent.numel()));
        r.ok = true;
        return r;
    }

    static nlohmann::json meta_;
    static std::string main_, high_, vae_, ti2v_, vae22_;
    static std::map<std::string, std::string> files_;
};

nlohmann::json WanLoraPipelines::meta_;
std::string WanLoraPipelines::main_, WanLoraPipelines::high_, WanLoraPipelines::vae_, WanLoraPipelines::ti2v_,
    WanLoraPipelines::vae22_;
std::map<std::string, std::string> WanLoraPipelines::files_;

// Every recorded case (form x strength on Wan 2.1, Wan 2.2 with two experts
// and Wan 2.2 TI2V) in both modes: the final latent within 5e-3 of the
// pipeline's (it peaks near 9), the frames within 1.2e-2, every tensor of
// the file used; the pipeline's video without the LoRA lies far outside
// those bounds.
TEST_F(WanLoraPipelines, EachFormGivesThePipelineVideoInBothModes) {
    const struct {
        const char* set;
        const char* plain;  // the pipeline's video without the LoRA
        int side;
        size_t files;       // LoRA loads of the request
    } sets[] = {{"t2v", "generate_one_expert", 16, 1},
                {"two_experts", "generate_two_experts", 16, 2},
                {"ti2v", "generate_ti2v_t2v", 32, 1}};
    ASSERT_FALSE(meta_["cases"].empty());
    size_t ran = 0;
    for (const auto& m : kLoraModes) {
        SCOPED_TRACE(m.name);
        for (const auto& set : sets) {
            SCOPED_TRACE(set.set);
            std::unique_ptr<qd_test::Wan22TinySizes> ti2v_sizes;
            if (std::string(set.set) == "ti2v") ti2v_sizes = std::make_unique<qd_test::Wan22TinySizes>();
            const size_t frames_numel = (size_t)5 * set.side * set.side * 3;
            const std::vector<float> plain =
                read_floats(std::string(QD_FIXTURES) + "/wan/" + set.plain + ".bin", frames_numel);
            Ctx ctx = load(m.mode, set.set);
            ASSERT_NE(ctx, nullptr);
            auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
            ctx->sd->first_stage_model = recorder;
            for (const auto& c : meta_["cases"]) {
                if (c["set"] != set.set) continue;
                const std::string label = c["form"].get<std::string>() + " at " + c["scale"].dump();
                SCOPED_TRACE(label);
                clear_log();
                const Run r = run(ctx.get(), *recorder, c);
                ASSERT_TRUE(r.ok);
                ran++;
                std::printf("wan, %s, %s, %s: final latent max |diff| %.3g; frames max |diff| %.3g, mean %.3g\n",
                            m.name, set.set, label.c_str(), r.latent, r.frames_max, r.frames_mean);
                EXPECT_LT(r.latent, 5e-3);
                EXPECT_LE(r.frames_max, 1.2e-2);
                expect_every_tensor_used(m.mode, meta_["forms"][c["form"].get<std::string>()], set.files);
                const std::vector<float> ref = read_floats(fixture(c["frames_file"].get<std::string>()), frames_numel);
                EXPECT_GT(max_abs_diff(plain, ref), 4 * 1.2e-2);
            }
        }
    }
    EXPECT_EQ(ran, 2 * meta_["cases"].size());
}

// The float32 full differences (bias differences and the output
// projection's difference) at 0.7, in four steps: two identical requests in
// a row give the same video, both the pipeline's; at run time the loaded
// differences still hold the file's values after them.
TEST_F(WanLoraPipelines, FullDifferencesStayAsLoadedAcrossStepsAndRequests) {
    const nlohmann::json* full = nullptr;
    for (const auto& c : meta_["cases"]) {
        if (c["form"] == "full" && c["scale"].get<float>() != 1.f) full = &c;
    }
    ASSERT_NE(full, nullptr);
    for (const auto& m : kLoraModes) {
        SCOPED_TRACE(m.name);
        Ctx ctx = load(m.mode, "t2v");
        ASSERT_NE(ctx, nullptr);
        auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
        ctx->sd->first_stage_model = recorder;
        Run first;
        for (int request = 0; request < 2; request++) {
            clear_log();
            const Run r = run(ctx.get(), *recorder, *full);
            ASSERT_TRUE(r.ok);
            std::printf("wan, %s, full differences at 0.7, request %d: final latent max |diff| %.3g; frames max "
                        "|diff| %.3g\n",
                        m.name, request + 1, r.latent, r.frames_max);
            EXPECT_LT(r.latent, 5e-3);
            EXPECT_LE(r.frames_max, 1.2e-2);
            if (m.mode == LORA_APPLY_AT_RUNTIME) {
                expect_loaded_tensors_unchanged(ctx.get(), meta_["forms"]["full"], ".diff");
            }
            if (request == 0) {
                first = r;
                continue;
            }
            EXPECT_EQ(r.bytes, first.bytes);
            EXPECT_EQ(r.final_latent, first.final_latent);
        }
    }
}

// ---------------------------------------------------------------- Qwen Image

TEST(QwenImageLoraPipelines, EachFormGivesThePipelineImageInBothModes) {
    qd_test::QwenImageTinySizes tiny;
    const nlohmann::json meta = read_json(fixture("qwen_image.json"));
    const nlohmann::json request = read_json(std::string(QD_FIXTURES) + "/qwen_image/pipeline/meta.json");
    ASSERT_FALSE(meta["cases"].empty());
    const std::string model = qd_test::qwen_tiny_single_file();
    std::map<std::string, std::string> files;
    for (auto it = meta["forms"].begin(); it != meta["forms"].end(); ++it) {
        files[it.key()] = qd_test::write_recorded_lora("qwen_image_" + it.key() + ".safetensors", it.value());
    }
    const int w = request["width"].get<int>(), h = request["height"].get<int>();
    const size_t numel = (size_t)3 * w * h, latent_numel = (size_t)16 * (w / 8) * (h / 8);
    const std::vector<float> plain = read_floats(std::string(QD_FIXTURES) + "/qwen_image/pipeline/image.bin", numel);
    const std::string prompt = request["prompt"].get<std::string>();
    sd_set_log_callback(capture_log, nullptr);
    for (const auto& m : kLoraModes) {
        SCOPED_TRACE(m.name);
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path      = model.c_str();
        cp.n_threads       = 2;
        cp.lora_apply_mode = m.mode;
        Ctx ctx(new_sd_ctx(&cp));
        ASSERT_NE(ctx, nullptr) << log_text();
        EXPECT_EQ(ctx->sd->version, VERSION_QWEN_IMAGE);
        auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
        ctx->sd->first_stage_model = recorder;
        for (const auto& c : meta["cases"]) {
            const std::string form = c["form"].get<std::string>();
            const std::string label = form + " at " + c["scale"].dump();
            SCOPED_TRACE(label);
            sd_img_gen_params_t p = qd_test::stored_reference_request(request, prompt);
            sd_lora_t lora{false, c["scale"].get<float>(), files.at(form).c_str()};
            p.loras      = &lora;
            p.lora_count = 1;
            clear_log();
            sd_image_t img{};
            sd::Tensor<float> latent;
            ASSERT_TRUE(qd_test::generate_one_recorded(ctx.get(), p, *recorder, &img, &latent)) << log_text();
            const std::vector<float> ref = read_floats(fixture(c["image_file"].get<std::string>()), numel);
            const qd_test::ImageDiff d = qd_test::image_diff(img, ref);
            const double dl =
                qd_test::latent_max_diff(latent, read_floats(fixture(c["latent_file"].get<std::string>()), latent_numel));
            free(img.data);
            std::printf("qwen_image, %s, %s: final latent max |diff| %.3g; pixels max |diff| %.3g, mean %.3g\n", m.name,
                        label.c_str(), dl, d.max_abs, d.mean_abs);
            EXPECT_LT(dl, 5e-3);  // the latent peaks near 4
            EXPECT_LE(d.max_abs, 1.2e-2);
            EXPECT_LT(d.mean_abs, 2e-3);
            expect_every_tensor_used(m.mode, meta["forms"][form]);
            EXPECT_GT(max_abs_diff(plain, ref), 4 * 1.2e-2);
        }
    }
    sd_set_log_callback(nullptr, nullptr);
}

// ---------------------------------------------------------------- LTX 2

TEST(LtxavLoraPipelines, SavedFileGivesThePipelineLatentsInBothModes) {
    const nlohmann::json meta = read_json(fixture("ltxav.json"));
    ASSERT_FALSE(meta["cases"].empty());
    const std::string set = ltxav_tiny::write_set("ltxav_ckpt_tiny_connectors.safetensors",
                                                  ltxav_tiny::connector_spec(), [](ltxav_tiny::Tensors&) {});
    const std::string audio_vae = ltxav_tiny::write_audio_vae();
    const std::string file = qd_test::write_recorded_lora("ltxav_saved.safetensors", meta["forms"]["saved"]);
    const std::vector<float> plain =
        qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/ltx/generate_t2v_latent.txt").values;
    sd_set_log_callback(capture_log, nullptr);
    for (const auto& m : kLoraModes) {
        SCOPED_TRACE(m.name);
        Ctx ctx = ltxav_tiny::load(set, audio_vae, m.mode);
        ASSERT_NE(ctx, nullptr) << log_text();
        EXPECT_EQ(ctx->sd->apply_lora_immediately, m.mode == LORA_APPLY_IMMEDIATELY);
        auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
        ctx->sd->first_stage_model = recorder;
        auto audio_recorder = std::make_shared<qd_test::AudioLatentRecorder>(ctx->sd->audio_vae);
        ctx->sd->audio_vae  = audio_recorder;
        ctx->sd->cond_stage_model = std::make_shared<ltxav_tiny::OncePerPromptConditioner>(ctx->sd->cond_stage_model);
        for (const auto& c : meta["cases"]) {
            const std::string label = c["form"].get<std::string>() + " at " + c["scale"].dump();
            SCOPED_TRACE(label);
            recorder->latents.clear();
            audio_recorder->latents.clear();
            sd_vid_gen_params_t p = ltxav_tiny::reference_request();
            sd_lora_t lora{false, c["scale"].get<float>(), file.c_str()};
            p.loras      = &lora;
            p.lora_count = 1;
            clear_log();
            sd_image_t* frames = nullptr;
            sd_audio_t* audio  = nullptr;
            int count          = 0;
            ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, &audio)) << log_text();
            free_sd_images(frames, count);
            free_sd_audio(audio);
            ASSERT_EQ(recorder->latents.size(), 1u);
            ASSERT_EQ(audio_recorder->latents.size(), 1u);
            const auto want = qd_test::read_reference_prediction(fixture(c["latent_file"].get<std::string>()));
            const auto want_audio =
                qd_test::read_reference_prediction(fixture(c["audio_latent_file"].get<std::string>()));
            const double video = qd_test::latent_max_diff(recorder->latents[0], want.values);
            const double sound = qd_test::latent_max_diff(audio_recorder->latents[0], want_audio.values);
            std::printf("ltxav, %s, %s: final video latent max |diff| %.3g (peak %.3g), audio latent %.3g (peak %.3g)\n",
                        m.name, label.c_str(), video, want.peak, sound, want_audio.peak);
            EXPECT_LE(video, 5e-3);
            EXPECT_LE(sound, 5e-3);
            expect_every_tensor_used(m.mode, meta["forms"]["saved"]);
            EXPECT_GT(max_abs_diff(plain, want.values), 100 * 5e-3);
        }
    }
    sd_set_log_callback(nullptr, nullptr);
}

}  // namespace
