#pragma once
// One text-to-image request of a loaded context against a diffusers pipeline
// run stored under a fixture directory (meta.json with the request and the
// sigma list, cond.bin with the conditioning the reference handed the
// pipeline, latent.bin with the final latent, image.bin with the pixels in
// [0, 1], planar). Measures every stage so a test can say which one
// drifted, and writes both images as PNGs beside the test models.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/image_diff.h"
#include "common/latent_recorder.h"
#include "common/png_writer.h"
#include "common/source_paths.h"
#include "conditioning/conditioner.h"
#include "setup/engine_context.h"
#include "runtime/denoiser.h"
#include "quendar_sd.h"
#include "ruvidu-zodizodud.h"
#include "common/stb_image_reader.h"
#include "test_model/test_model.h"

namespace qd_test {

struct PipelineMatch {
    std::string error;         // set when a stage could not run at all
    size_t sigma_count = 0;    // engine sigmas (want the stored list's size)
    double sigma_gap   = 0.0;  // largest |engine - stored| sigma
    int64_t cond_tokens = 0;   // tokens of the engine's conditioning
    double cond_diff   = 0.0;  // largest |engine - stored| conditioning value
    double latent_diff = 0.0;
    double latent_peak = 0.0;
    ImageDiff pixels;
    std::string engine_png, reference_png;
};

inline std::string write_png_beside_models(const std::string& name, int w, int h, int c, const uint8_t* data) {
    const std::string path = (std::filesystem::path(test_model_cache_dir()) / name).string();
    return write_png(path, w, h, c, data) ? path : std::string("(not written)");
}

// The stored request of a reference run (meta.json: size, seed and steps)
// with prompt (which must outlive it): Euler, the "discrete" schedule, cfg 1
// with an empty negative prompt, as the pipelines run without true CFG.
inline sd_img_gen_params_t stored_reference_request(const nlohmann::json& m, const std::string& prompt) {
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt                         = prompt.c_str();
    p.negative_prompt                = "";
    p.width                          = m["width"].get<int>();
    p.height                         = m["height"].get<int>();
    p.seed                           = m["seed"].get<int64_t>();
    p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
    p.sample_params.scheduler        = DISCRETE_SCHEDULER;
    p.sample_params.sample_steps     = m["steps"].get<int>();
    p.sample_params.guidance.txt_cfg = 1.0f;
    return p;
}

// Runs the stored request (Euler, the "discrete" schedule, cfg 1 with an
// empty negative prompt, unless adjust changes the request) on ctx. The
// context's first stage is wrapped to record the final latent. name
// prefixes the PNG file names.
inline PipelineMatch match_pipeline(sd_ctx_t* ctx, SDVersion version, const std::string& dir,
                                    const std::string& name,
                                    const std::function<void(sd_img_gen_params_t&)>& adjust = nullptr) {
    PipelineMatch r;
    std::ifstream in(dir + "/meta.json");
    if (!in.good()) {
        r.error = "missing " + dir + "/meta.json";
        return r;
    }
    const nlohmann::json m = nlohmann::json::parse(in);
    auto recorder          = std::make_shared<LatentRecorder>(ctx->sd->first_stage_model);
    ctx->sd->first_stage_model = recorder;

    const int steps = m["steps"].get<int>();
    const std::string prompt = m["prompt"].get<std::string>();
    ConditionerParams cp;
    cp.text                = prompt;
    cp.width               = m["width"].get<int>();
    cp.height              = m["height"].get<int>();
    const SDCondition cond = ctx->sd->cond_stage_model->get_learned_condition(2, cp);
    r.cond_tokens          = cond.context.empty() ? 0 : cond.context.shape()[1];
    r.cond_diff            = latent_max_diff(cond.context, read_f32_file(dir + "/cond.bin"));

    sd_img_gen_params_t p = stored_reference_request(m, prompt);
    if (adjust) adjust(p);
    sd_image_t* images = nullptr;
    int count          = 0;
    if (!generate_image(ctx, &p, &images, &count) || count != 1 || images == nullptr) {
        r.error = "generate_image failed";
        if (images != nullptr) free_sd_images(images, count);
        return r;
    }
    const sd_image_t& img = images[0];
    // Asked after the request: a request sets the family's default flow
    // shift on the denoiser before it draws its sigma list.
    const std::vector<float> want_sigmas = m["sigmas"].get<std::vector<float>>();
    const std::vector<float> sigmas = ctx->sd->denoiser->get_sigmas(steps, 0, DISCRETE_SCHEDULER, version, nullptr);
    r.sigma_count = sigmas.size();
    for (size_t i = 0; i < std::min(sigmas.size(), want_sigmas.size()); i++) {
        r.sigma_gap = std::max(r.sigma_gap, (double)std::fabs(sigmas[i] - want_sigmas[i]));
    }
    const std::vector<float> ref_latent = read_f32_file(dir + "/latent.bin");
    const std::vector<float> ref_image  = read_f32_file(dir + "/image.bin");
    if (recorder->latents.size() != 1) {
        r.error = "the decoder was handed " + std::to_string(recorder->latents.size()) + " latents";
    } else {
        r.latent_diff = latent_max_diff(recorder->latents[0], ref_latent);
    }
    for (float v : ref_latent) r.latent_peak = std::max(r.latent_peak, (double)std::fabs(v));
    const size_t plane = (size_t)img.width * img.height;
    if (plane * img.channel != ref_image.size()) {
        r.error = "image of " + std::to_string(plane * img.channel) + " values, reference " +
                  std::to_string(ref_image.size());
    } else {
        r.pixels = image_diff(img, ref_image);
        std::vector<uint8_t> ref_bytes(ref_image.size());
        for (size_t c = 0; c < img.channel; c++) {
            for (size_t i = 0; i < plane; i++) {
                const float v = std::clamp(ref_image[c * plane + i], 0.0f, 1.0f);
                ref_bytes[i * img.channel + c] = static_cast<uint8_t>(std::lround(v * 255.0f));
            }
        }
        r.engine_png = write_png_beside_models(name + "-engine.png", (int)img.width, (int)img.height,
                                               (int)img.channel, img.data);
        r.reference_png = write_png_beside_models(name + "-pipeline.png", (int)img.width, (int)img.height,
                                                  (int)img.channel, ref_bytes.data());
    }
    free_sd_images(images, count);
    return r;
}

// What a whole run is held to: the stored sigma list (its length, and every
// value to 1e-6), then the conditioning, final latent and pixel bounds.
struct PipelineBounds {
    size_t sigma_count = 5;
    double cond = 1e-4, latent = 5e-3, pixels = 1.2e-2;
};

// Prints every stage's gap and both PNG paths under name (so a failing run
// says which stage drifted) and checks them against the bounds.
inline void expect_pipeline_match(const PipelineMatch& r, const char* name, const PipelineBounds& b = {}) {
    printf("%s: sigmas off by %.3g, conditioning %.3g, final latent %.3g (peak %.3g), pixels %.3g (mean %.3g)\n", name,
           r.sigma_gap, r.cond_diff, r.latent_diff, r.latent_peak, r.pixels.max_abs, r.pixels.mean_abs);
    printf("%s images: engine %s, pipeline %s\n", name, r.engine_png.c_str(), r.reference_png.c_str());
    EXPECT_EQ(r.sigma_count, b.sigma_count) << name;
    EXPECT_LE(r.sigma_gap, 1e-6) << name;
    EXPECT_LE(r.cond_diff, b.cond) << name;
    EXPECT_LE(r.latent_diff, b.latent) << name;
    EXPECT_LE(r.pixels.max_abs, b.pixels) << name;
}

// The bytes of the one image a request gets with the context's default
// sampler and schedule (the engine defaults: cfg 7 with the empty negative
// prompt); empty when the call fails or gives no single image of the asked
// size.
inline std::vector<uint8_t> engine_default_image(sd_ctx_t* ctx, const std::string& prompt, int width, int height,
                                                 int steps, int64_t seed) {
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt                      = prompt.c_str();
    p.negative_prompt             = "";
    p.width                       = width;
    p.height                      = height;
    p.seed                        = seed;
    p.sample_params.sample_method = sd_get_default_sample_method(ctx);
    p.sample_params.scheduler     = sd_get_default_scheduler(ctx, p.sample_params.sample_method);
    p.sample_params.sample_steps  = steps;
    std::vector<uint8_t> out = single_image_bytes(ctx, p);
    if (out.size() != static_cast<size_t>(width) * height * 3) out.clear();
    return out;
}

// The exported single call (qd_sd_load + qd_sd_generate with the engine's
// defaults: cfg 7 with the empty negative prompt) on the model file at path
// writes to png what generate_image gives for the same request on a context
// of that file. Empty when it does, else what differed or failed.
inline std::string exported_call_matches_generate(const std::string& path, const std::string& prompt, int width,
                                                  int height, int steps, int64_t seed, const std::string& png) {
    if (qd_sd_load(path.c_str(), nullptr, nullptr, 2) != 0) return std::string("load: ") + qd_sd_last_error();
    const int rc = qd_sd_generate(prompt.c_str(), nullptr, png.c_str(), width, height, steps, seed);
    const std::string call_error = rc == 0 ? "" : std::string("generate: ") + qd_sd_last_error();
    qd_sd_unload();
    if (!call_error.empty()) return call_error;
    int w = 0, h = 0, n = 0;
    unsigned char* pixels = stbi_load(png.c_str(), &w, &h, &n, 0);
    if (pixels == nullptr) return "the PNG " + png + " does not read back";
    const std::vector<uint8_t> exported(pixels, pixels + static_cast<size_t>(w) * h * n);
    stbi_image_free(pixels);
    if (w != width || h != height || n != 3) {
        return "the PNG is " + std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(n);
    }

    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = path.c_str();
    cp.n_threads  = 2;
    std::unique_ptr<sd_ctx_t, void (*)(sd_ctx_t*)> ctx(new_sd_ctx(&cp), free_sd_ctx);
    if (!ctx) return "new_sd_ctx failed";
    const std::vector<uint8_t> direct = engine_default_image(ctx.get(), prompt, width, height, steps, seed);
    if (direct.empty()) return "generate_image failed";
    return exported == direct ? "" : "the exported image differs from generate_image's";
}

// The path of a test set written once into the model cache by write; empty,
// with the writer's message as a test failure, when it cannot be written.
inline std::string cached_set(const std::string& name,
                              const std::function<bool(const std::string&, std::string*)>& write) {
    std::string error;
    const std::string path = ensure_cached_model(name, write, &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// The same for a set that is one file of the given tensors in format.
inline std::string cached_tensor_file(const std::string& name, TestModelFormat format,
                                      const std::vector<TestModelTensor>& tensors) {
    return cached_set(name,
                      [&](const std::string& p, std::string* e) { return write_tensor_file(p, format, tensors, e); });
}

// A context of the set at path on two threads drawing its noise on the CPU
// (so that a test's reference runs see the same numbers); null when the
// load fails, with the engine's message logged. A non-empty diffusion_model
// names a separate transformer file loaded beside path.
inline sd_ctx_t* open_cpu_noise_context(const std::string& path, const std::string& diffusion_model = "") {
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path       = path.c_str();
    cp.diffusion_model_path = diffusion_model.empty() ? nullptr : diffusion_model.c_str();
    cp.n_threads        = 2;
    cp.rng_type         = CPU_RNG;
    cp.sampler_rng_type = CPU_RNG;
    return new_sd_ctx(&cp);
}

// A context of the set at path on two threads with the engine's default
// noise generator (the one the pipeline references draw with); null when
// the load fails, with the engine's message logged.
inline sd_ctx_t* open_two_thread_context(const std::string& path) {
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = path.c_str();
    cp.n_threads  = 2;
    return new_sd_ctx(&cp);
}

// A context that frees itself when the test is done with it.
struct ContextDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using ContextPtr = std::unique_ptr<sd_ctx_t, ContextDeleter>;

// The set at path opens on two threads as version, and the request stored
// under the family's fixtures (<family>/pipeline) matches the pipeline run.
inline void expect_set_matches_pipeline(const std::string& path, SDVersion version, const std::string& family) {
    ErrorLog log;
    ContextPtr ctx(open_two_thread_context(path));
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(ctx->sd->version, version);
    const std::string dir = std::string(QD_FIXTURES) + "/" + family + "/pipeline";
    const PipelineMatch r = match_pipeline(ctx.get(), version, dir, family);
    ASSERT_TRUE(r.error.empty()) << r.error << "\n" << log.text();
    expect_pipeline_match(r, family.c_str());
}

// A copy of the set at path cut in the middle of its data (written under the
// test's temporary folder as <tag>_cut.safetensors) fails to open, with the
// loader's message; open makes the context (two threads by default).
inline void expect_cut_set_fails_to_open(
    const std::string& path, const std::string& tag,
    const std::function<sd_ctx_t*(const std::string&)>& open = open_two_thread_context) {
    namespace fs         = std::filesystem;
    const std::string cut = (fs::path(::testing::TempDir()) / (tag + "_cut.safetensors")).string();
    fs::copy_file(path, cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, fs::file_size(cut) / 2);
    {
        ErrorLog log;
        ContextPtr ctx(open(cut));
        EXPECT_EQ(ctx, nullptr);
        EXPECT_NE(log.text().find("init model loader from file failed"), std::string::npos) << log.text();
    }
    fs::remove(cut);
}

// The image of one Euler request on an open context (as
// open_cpu_noise_context makes it), as bytes; empty when the context or the
// request failed. Lets a test compare the layouts of one set.
inline std::vector<uint8_t> euler_image_on(sd_ctx_t* ctx, const char* prompt, int width, int height, int steps,
                                           int64_t seed, float cfg) {
    if (ctx == nullptr) return {};
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt                         = prompt;
    p.negative_prompt                = "";
    p.width                          = width;
    p.height                         = height;
    p.seed                           = seed;
    p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
    p.sample_params.sample_steps     = steps;
    p.sample_params.guidance.txt_cfg = cfg;
    return single_image_bytes(ctx, p);
}

// The same on a context of its own for the set at path.
inline std::vector<uint8_t> euler_image_of(const std::string& path, const char* prompt, int width, int height,
                                           int steps, int64_t seed, float cfg,
                                           const std::string& diffusion_model = "") {
    std::unique_ptr<sd_ctx_t, void (*)(sd_ctx_t*)> ctx(open_cpu_noise_context(path, diffusion_model), free_sd_ctx);
    return euler_image_on(ctx.get(), prompt, width, height, steps, seed, cfg);
}

}  // namespace qd_test
