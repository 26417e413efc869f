// Whole PiD generations on the tiny set (the network at width 32 built
// through the size seam, a two-layer Gemma 2 text encoder of width 64 with
// the full vocabulary, the 16-channel KL autoencoder that gives the
// low-quality latent), written at test time: a request with a reference
// image generates at the asked size, repeats exactly and follows its
// reference; the set as one GGUF file and as three component files gives
// the same image; a request without one, or whose latent the network was
// not built for, fails with the reason before sampling; versions 1 and 1.5
// match the reference loop of tools/ref/ref_pid_pipeline.py (Gemma 2 and the
// autoencoder's encoder from transformers / diffusers, the network the
// transcription that test_pid_blocks checks block by block).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/image_diff.h"
#include "common/pipeline_match.h"
#include "common/source_paths.h"
#include "conditioning/conditioner.h"
#include "setup/engine_context.h"
#include "model/diffusion/pid.h"
#include "pid/pid_tiny_sizes.h"
#include "ruvidu-zodizodud.h"
#include "test_model/llm.h"
#include "test_model/pid.h"
#include "test_model/test_model.h"

namespace {

using CtxPtr = qd_test::ContextPtr;

// The whole set under the checkpoint names; lq: the network's low-quality
// stack (16 input channels match the autoencoder; a pixel-level head makes
// a version 1.5 network). Empty when the autoencoder list cannot be read.
std::vector<qd_test::TestModelTensor> pid_set_tensors(const qd_test::PidLQTestSpec& lq, std::string* e) {
    std::vector<qd_test::TestModelTensor> out = qd_test::pid_test_tensors(lq, "model.diffusion_model.net.");
    qd_test::LLMTestSpec llm;
    llm.arch   = "gemma2_2b";
    llm.hidden = 64;
    llm.vocab  = 256000;
    llm.f16    = true;
    for (auto& t : qd_test::llm_test_tensors(llm, "text_encoders.llm.")) out.push_back(t);
    if (!qd_test::kl16_test_vae_tensors(qd_test::test_model_fixtures_dir(), out, e)) return {};
    return out;
}

std::string pid_set(const qd_test::PidLQTestSpec& lq, const std::string& name,
                    qd_test::TestModelFormat format = qd_test::TestModelFormat::Safetensors) {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        name,
        [&](const std::string& p, std::string* e) {
            const auto out = pid_set_tensors(lq, e);
            return !out.empty() && qd_test::write_tensor_file(p, format, out, e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// The version 1 set as three component files, each under its own names
// (the network "net.*", the text encoder "model.*", the autoencoder
// "encoder.*" / "decoder.*"): the folder holding network.safetensors,
// text_encoder.safetensors and vae.safetensors.
std::string pid_component_files() {
    std::string error;
    const std::string dir = qd_test::ensure_cached_model(
        "pid-tiny-components",
        [&](const std::string& p, std::string* e) {
            const auto all = pid_set_tensors({}, e);
            if (all.empty()) return false;
            const std::pair<const char*, const char*> parts[] = {{"model.diffusion_model.", "network.safetensors"},
                                                                 {"text_encoders.llm.", "text_encoder.safetensors"},
                                                                 {"first_stage_model.", "vae.safetensors"}};
            std::filesystem::create_directories(p);
            for (const auto& [prefix, file] : parts) {
                std::vector<qd_test::TestModelTensor> part;
                for (auto t : all) {
                    if (t.name.rfind(prefix, 0) != 0) continue;
                    t.name = t.name.substr(std::string(prefix).size());
                    part.push_back(t);
                }
                if (!qd_test::write_tensor_file((std::filesystem::path(p) / file).string(),
                                                qd_test::TestModelFormat::Safetensors, part, e)) {
                    return false;
                }
            }
            return true;
        },
        &error);
    EXPECT_FALSE(dir.empty()) << error;
    return dir;
}

std::string pid_set(int64_t lq_in) {
    qd_test::PidLQTestSpec lq;
    lq.lq_in = lq_in;
    return pid_set(lq, "pid-tiny-lq" + std::to_string(lq_in) + ".safetensors");
}

// Version 1.5 with the 16-channel autoencoder: pixel-level head and gate,
// scalar gates, replicate padding, the 128 reference grid of the rotary
// tables.
std::string pid_v15_set() {
    qd_test::PidLQTestSpec lq;
    lq.pit_head    = true;
    lq.scalar_gate = true;
    return pid_set(lq, "pid-tiny-v15.safetensors");
}

CtxPtr open_context(const std::string& model) {
    const Pid::PixelDiTConfig sizes = qd_test::pid_tiny_sizes();
    Pid::set_sizes_for_testing(&sizes);
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = model.c_str();
    cp.n_threads  = 2;
    CtxPtr ctx(new_sd_ctx(&cp));
    Pid::set_sizes_for_testing(nullptr);
    return ctx;
}

std::vector<uint8_t> pattern(int w, int h, int k) {
    std::vector<uint8_t> b((size_t)w * h * 3);
    for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)((i * 37 + (size_t)k * 101) % 256);
    return b;
}

// The image of one Euler request (2 steps unless asked, cfg 1), or empty
// when it fails.
std::vector<uint8_t> generate(sd_ctx_t* ctx, int w, int h, const std::vector<uint8_t>* ref, int rw, int rh,
                              int64_t seed, int steps = 2) {
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt                         = "a red fox";
    p.negative_prompt                = "";
    p.width                          = w;
    p.height                         = h;
    p.seed                           = seed;
    p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
    p.sample_params.sample_steps     = steps;
    p.sample_params.scheduler        = DISCRETE_SCHEDULER;
    p.sample_params.guidance.txt_cfg = 1.0f;
    sd_image_t r                     = {(uint32_t)rw, (uint32_t)rh, 3, ref ? const_cast<uint8_t*>(ref->data()) : nullptr};
    p.ref_images                     = ref ? &r : nullptr;
    p.ref_images_count               = ref ? 1 : 0;
    sd_image_t* images = nullptr;
    int count          = 0;
    if (!generate_image(ctx, &p, &images, &count) || count != 1) {
        if (images != nullptr) free_sd_images(images, count);
        return {};
    }
    EXPECT_EQ(images[0].width, (uint32_t)w);
    EXPECT_EQ(images[0].height, (uint32_t)h);
    std::vector<uint8_t> out(images[0].data, images[0].data + (size_t)w * h * 3);
    free_sd_images(images, count);
    return out;
}

TEST(PidGenerate, GeneratesWithAReference) {
    const std::string path = pid_set(16);
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(ctx->sd->version, VERSION_PID);
    const auto ref_a = pattern(32, 24, 0), ref_b = pattern(32, 24, 1);
    // 30 x 18 is off the patch grid: padded to 32 x 20 and cropped back
    const auto a  = generate(ctx.get(), 30, 18, &ref_a, 32, 24, 7);
    ASSERT_FALSE(a.empty()) << log.text();
    EXPECT_EQ(generate(ctx.get(), 30, 18, &ref_a, 32, 24, 7), a);
    const auto b = generate(ctx.get(), 30, 18, &ref_b, 32, 24, 7);
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);

    qd_test::ErrorLog refused;
    EXPECT_TRUE(generate(ctx.get(), 32, 32, nullptr, 0, 0, 7).empty());
    EXPECT_TRUE(refused.has("PiD requires a reference image")) << refused.text();
}

// The same set as one GGUF file and as three component files gives the
// single file's image.
TEST(PidGenerate, LayoutsGiveTheSameImage) {
    const auto ref = pattern(32, 24, 0);
    qd_test::ErrorLog log;
    CtxPtr single = open_context(pid_set(16));
    ASSERT_NE(single, nullptr) << log.text();
    const auto a = generate(single.get(), 30, 18, &ref, 32, 24, 7);
    ASSERT_FALSE(a.empty()) << log.text();
    single.reset();

    const std::string gguf = pid_set({}, "pid-tiny-lq16.gguf", qd_test::TestModelFormat::GGUF);
    ASSERT_FALSE(gguf.empty());
    CtxPtr from_gguf = open_context(gguf);
    ASSERT_NE(from_gguf, nullptr) << log.text();
    EXPECT_EQ(generate(from_gguf.get(), 30, 18, &ref, 32, 24, 7), a);
    from_gguf.reset();

    const std::string dir = pid_component_files();
    ASSERT_FALSE(dir.empty());
    const std::string net = dir + "/network.safetensors", te = dir + "/text_encoder.safetensors",
                      vae = dir + "/vae.safetensors";
    const Pid::PixelDiTConfig sizes = qd_test::pid_tiny_sizes();
    Pid::set_sizes_for_testing(&sizes);
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.diffusion_model_path = net.c_str();
    cp.llm_path             = te.c_str();
    cp.vae_path             = vae.c_str();
    cp.n_threads            = 2;
    CtxPtr from_parts(new_sd_ctx(&cp));
    Pid::set_sizes_for_testing(nullptr);
    ASSERT_NE(from_parts, nullptr) << log.text();
    EXPECT_EQ(generate(from_parts.get(), 30, 18, &ref, 32, 24, 7), a);
}

// A network whose low-quality stack takes 32 channels next to the
// 16-channel autoencoder: the request fails with the reason.
TEST(PidGenerate, MismatchedLatentFailsTheRequest) {
    const std::string path = pid_set(32);
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    const auto ref = pattern(32, 32, 0);
    qd_test::ErrorLog refused;
    EXPECT_TRUE(generate(ctx.get(), 32, 32, &ref, 32, 32, 7).empty());
    EXPECT_TRUE(refused.has("has 16 channels, this network takes 32")) << refused.text();
}

// Euler, 4 steps, against the reference loop on the engine's noise and
// sigmas: the text condition (300 tokens: the first and the last 299 of
// the padded sequence), the sigma list and the pixels.
TEST(PidGenerate, MatchesTheReferenceRuns) {
    struct Case {
        const char* name;
        std::string (*set)();
    };
    const Case cases[] = {
        {"v1", [] { return pid_set(16); }},
        {"v15", pid_v15_set},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.set();
        ASSERT_FALSE(path.empty());
        const std::string dir = std::string(QD_FIXTURES) + "/pid/pipeline_" + c.name;
        std::ifstream meta_in(dir + "/meta.json");
        if (!meta_in.good()) {
            // every set is written first: the script reads them
            ADD_FAILURE() << "no reference run at " << dir;
            continue;
        }
        const nlohmann::json meta = nlohmann::json::parse(meta_in);
        qd_test::ErrorLog log;
        CtxPtr ctx = open_context(path);
        ASSERT_NE(ctx, nullptr) << log.text();

        ConditionerParams cp;
        cp.text                = meta["prompt"].get<std::string>();
        const SDCondition cond = ctx->sd->cond_stage_model->get_learned_condition(2, cp);
        ASSERT_EQ(cond.context.dim(), 2);
        EXPECT_EQ(cond.context.shape()[0], meta["cond_shape"][0].get<int64_t>());
        ASSERT_EQ(cond.context.shape()[1], meta["cond_shape"][1].get<int64_t>());
        const auto want_cond = meta["cond"].get<std::vector<float>>();
        const auto stride    = meta["cond_stride"].get<size_t>();
        double cond_gap = 0, cond_peak = 0;
        for (size_t i = 0; i < want_cond.size(); i++) {
            ASSERT_LT(i * stride, (size_t)cond.context.numel());
            cond_gap  = std::max(cond_gap, (double)std::fabs(cond.context.data()[i * stride] - want_cond[i]));
            cond_peak = std::max(cond_peak, (double)std::fabs(want_cond[i]));
        }
        EXPECT_LE(cond_gap, 1e-3 * cond_peak) << "peak " << cond_peak;

        const int W = meta["width"].get<int>(), H = meta["height"].get<int>();
        const int rw = meta["reference"][0].get<int>(), rh = meta["reference"][1].get<int>();
        const auto ref_bytes = pattern(rw, rh, meta["reference"][2].get<int>());
        const auto engine =
            generate(ctx.get(), W, H, &ref_bytes, rw, rh, meta["seed"].get<int64_t>(), meta["steps"].get<int>());
        ASSERT_FALSE(engine.empty()) << log.text();

        const auto want_sigmas = meta["sigmas"].get<std::vector<float>>();
        const std::vector<float> sigmas =
            ctx->sd->denoiser->get_sigmas(meta["steps"].get<int>(), 0, DISCRETE_SCHEDULER, VERSION_PID, nullptr);
        ASSERT_EQ(sigmas.size(), want_sigmas.size());
        for (size_t i = 0; i < sigmas.size(); i++) EXPECT_NEAR(sigmas[i], want_sigmas[i], 1e-6) << i;

        const std::vector<float> ref = qd_test::read_f32_file(dir + "/image.bin");
        ASSERT_EQ(ref.size(), (size_t)W * H * 3);
        sd_image_t img              = {(uint32_t)W, (uint32_t)H, 3, const_cast<uint8_t*>(engine.data())};
        const qd_test::ImageDiff d  = qd_test::image_diff(img, ref);
        std::vector<uint8_t> ref_u8(ref.size());
        for (size_t ch = 0; ch < 3; ch++)
            for (size_t i = 0; i < (size_t)W * H; i++)
                ref_u8[i * 3 + ch] = (uint8_t)std::lround(std::clamp(ref[ch * W * H + i], 0.0f, 1.0f) * 255.0f);
        const std::string name  = std::string("pid-") + c.name;
        const std::string e_png = qd_test::write_png_beside_models(name + "-engine.png", W, H, 3, engine.data());
        const std::string r_png = qd_test::write_png_beside_models(name + "-reference.png", W, H, 3, ref_u8.data());
        printf("%s: conditioning off by %.3g (peak %.3g), pixels %.3g (mean %.3g); engine %s, reference %s\n",
               c.name, cond_gap, cond_peak, d.max_abs, d.mean_abs, e_png.c_str(), r_png.c_str());
        EXPECT_LE(d.max_abs, 1.2e-2);
    }
}

}  // namespace
