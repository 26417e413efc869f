// The tiny autoencoder and the model upscaler inside generation: the tiny SD
// 1.x set with the tiny autoencoder as first stage against the reference
// decode of the PyTorch run's final latent (tools/ref/ref_tae_generate.py) and
// against diffusers' pipeline with its tiny autoencoder on the same noise
// (tools/ref/ref_tae_pipeline.py), its per-step previews, an SDXS set whose own first stage is a tiny autoencoder,
// and a hires pass through an ESRGAN file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fixture_model.h"
#include "common/latent_recorder.h"
#include "common/source_paths.h"
#include "setup/engine_context.h"
#include "ggml-cpu.h"
#include "model/diffusion/unet/unet.h"
#include "model/vae/tae.h"
#include "model/vae/vae.h"
#include "ruvidu-zodizodud.h"
#include "test_model/tae.h"
#include "test_model/test_model.h"

namespace {

// Guards g_log, which the log callback appends to and log_text copies.
std::mutex g_mutex;
std::string g_log;

// Keeps messages of info level and above, joined as they arrive with nothing put between them.
// Tests search the result for pieces of text, so the joins don't matter.
void capture_log(sd_log_level_t level, const char* text, void*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (level >= SD_LOG_LEVEL_INFO && text != nullptr) g_log += text;
}

// Returns a copy made under the lock, so the caller can search it while logging goes on.
std::string log_text() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_log;
}

// Takes a writer and not a finished tensor list, so that an expensive list, such as the SDXS one,
// can be built inside the writer when the file is needed.
std::string cached(const std::string& name, const std::function<bool(const std::string&, std::string*)>& write) {
    std::string error;
    std::string path = qd_test::ensure_cached_model(name, write, &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// The name must bring its own .safetensors ending, as nothing is added to it here.
std::string write_list(const std::string& name, const std::vector<qd_test::TestModelTensor>& tensors) {
    return cached(name, [&](const std::string& p, std::string* e) {
        return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, tensors, e);
    });
}

// Same rule as for the reference kernels: two or more dimensions go to F16, one-dimensional
// tensors stay F32.
std::vector<qd_test::TestModelTensor> f16_kernels(std::vector<qd_test::TestModelTensor> t) {
    for (auto& x : t) x.f16 = x.torch_shape.size() >= 2;
    return t;
}

std::string sd1_model() {
    std::string error;
    std::string path = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// This is the same file name that test_tae.cpp forms for z 4 in F16, built there from the same
// tensor list, so a change to one has to be made in the other. The encoder tensors are included
// because the hires run encodes as well as decodes.
std::string taesd_file() { return write_list("taesd_z4_f16.safetensors", f16_kernels(qd_test::taesd_tensors(4, false, true))); }

// Owns one engine context together with the process-wide log callback and g_log. Contexts are
// meant to live one at a time: creating a second clears the text of the first, and destroying it
// removes the callback for both.
struct Context {
    sd_ctx_t* ctx = nullptr;
    Context(const std::string& model, const std::string& taesd, bool preview_only) {
        {
            // The inner block releases the lock before the engine is called. The engine logs
            // through capture_log, which takes the same non-recursive mutex, so holding it during
            // construction would deadlock.
            std::lock_guard<std::mutex> lock(g_mutex);
            g_log.clear();
        }
        // Set before the context is created so that loading messages are caught too; some tests
        // look for them.
        sd_set_log_callback(capture_log, nullptr);
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        // These pointers refer to the caller's strings. Temporaries passed to the constructor live
        // until it returns, which covers the call to new_sd_ctx.
        cp.model_path       = model.c_str();
        cp.taesd_path       = taesd.empty() ? nullptr : taesd.c_str();
        cp.tae_preview_only = preview_only;
        cp.n_threads        = 4;
        // Both generators run on the CPU, so the noise for a seed doesn't depend on the compute
        // backend and can match the reference runs.
        cp.rng_type         = CPU_RNG;
        cp.sampler_rng_type = CPU_RNG;
        // Null when loading fails. The tests check it and print the captured log, and the
        // destructor skips the free.
        ctx                 = new_sd_ctx(&cp);
    }
    ~Context() {
        if (ctx) free_sd_ctx(ctx);
        sd_set_log_callback(nullptr, nullptr);
    }
};

// The defaults shared by the runs below. The prompt is stored as a pointer, so the caller's text
// has to outlive the generation.
sd_img_gen_params_t request(const char* prompt, int w, int h, int steps, int64_t seed) {
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt                            = prompt;
    p.negative_prompt                   = "";
    p.width                             = w;
    p.height                            = h;
    p.seed                              = seed;
    p.sample_params.sample_method       = EULER_A_SAMPLE_METHOD;
    p.sample_params.scheduler           = DISCRETE_SCHEDULER;
    p.sample_params.sample_steps        = steps;
    p.sample_params.eta                 = 1.0f;
    p.sample_params.guidance.txt_cfg    = 7.0f;
    return p;
}

// Succeeds with exactly one image. The array is freed here but the pixel buffer is not: it passes
// to the caller, who releases out->data with std::free. On failure out is left untouched.
bool generate_one(sd_ctx_t* ctx, const sd_img_gen_params_t& p, sd_image_t* out) {
    sd_image_t* images = nullptr;
    int count          = 0;
    if (!generate_image(ctx, &p, &images, &count) || count != 1 || images == nullptr) return false;
    *out = images[0];
    std::free(images);
    return true;
}

std::vector<float> read_floats(const std::string& path) { return qd_test::read_f32_file(path); }

// One context for the runs below: the tiny SD 1.x set with the tiny
// autoencoder as its first stage.
class TaeFirstStage : public ::testing::Test {
protected:
    // Runs once for the suite, so the models are loaded a single time. The tests therefore share
    // the context and must leave it as they found it.
    static void SetUpTestSuite() { context_ = new Context(sd1_model(), taesd_file(), false); }
    static void TearDownTestSuite() {
        delete context_;
        context_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the bodies can use the
        // context without checking it again.
        ASSERT_NE(context_->ctx, nullptr) << log_text();
        ASSERT_EQ(context_->ctx->sd->first_stage_model->get_desc(), "taesd");
    }
    static Context* context_;
};
Context* TaeFirstStage::context_ = nullptr;

TEST_F(TaeFirstStage, MatchesReferenceRun) {
    Context& c = *context_;

    const std::string dir = std::string(QD_FIXTURES);
    // The fox case of the reference runs: 64x64, 5 Euler-ancestral steps,
    // cfg 7, seed 42.
    const std::vector<float> latent = read_floats(dir + "/txt2img/fox_latent_1x4x8x8.bin");
    const std::vector<float> want   = read_floats(dir + "/tae/generate_fox_1x3x64x64.bin");
    // One latent of 4 channels by 8 by 8 cells is 256 floats; at 8 pixels a cell the picture is 64
    // by 64.
    ASSERT_EQ(latent.size(), 256u);
    ASSERT_EQ(want.size(), 3u * 64 * 64);
    double peak = 0;
    for (float v : want) peak = std::max(peak, static_cast<double>(std::fabs(v)));

    // The first stage on the reference's final latent: the latent is taken
    // as it is (no KL scale factor).
    sd::Tensor<float> decoded = c.ctx->sd->decode_first_stage(sd::Tensor<float>({8, 8, 4, 1}, latent), false);
    const double dec = qd_test::max_abs_diff(decoded, want);
    std::printf("decode of the reference latent: max |diff| %.3g (largest value %.3g)\n", dec, peak);
    // Relative to the largest reference value, as the network's output has no fixed range.
    EXPECT_LT(dec, 1e-2 * peak);

    // The whole run ends in the same picture, up to byte rounding.
    sd_image_t img{};
    ASSERT_TRUE(generate_one(c.ctx, request("a red fox in the snow, oil painting", 64, 64, 5, 42), &img)) << log_text();
    ASSERT_EQ(img.width, 64u);
    ASSERT_EQ(img.height, 64u);
    double max_diff = 0;
    int lit         = 0;
    for (int ch = 0; ch < 3; ch++) {
        for (int p = 0; p < 64 * 64; p++) {
            // The reference is planar and the image interleaved: channel 1 of pixel 2 is want[4096
            // + 2] but data[2 * 3 + 1]. The reference is clamped first, because the network can
            // leave 0..1 and a byte can't.
            const double ref = std::min(1.0, std::max(0.0, static_cast<double>(want[ch * 4096 + p])));
            const double got = img.data[p * 3 + ch] / 255.0;
            max_diff         = std::max(max_diff, std::fabs(got - ref));
            lit += img.data[p * 3 + ch] > 0;
        }
    }
    std::free(img.data);
    std::printf("full run vs reference: max |diff| %.3g, %d non-zero bytes\n", max_diff, lit);
    // About three byte steps of 1/255.
    EXPECT_LT(max_diff, 1.2e-2);
    EXPECT_GT(lit, 100);  // the comparison is not between two black images
}

// The whole request against diffusers' text-to-image pipeline with the tiny
// autoencoder as its autoencoder, run on the engine's noise and sigmas: the
// final latent before decoding and the picture.
TEST_F(TaeFirstStage, MatchesDiffusersPipelineRun) {
    const std::string dir = std::string(QD_FIXTURES) + "/tae/";
    std::ifstream in(dir + "pipeline.json");
    // Stops here if the file is missing, before the parser is given an unreadable stream.
    ASSERT_TRUE(in) << "missing " << dir << "pipeline.json";
    const nlohmann::json c = nlohmann::json::parse(in)["case"];
    const int w = c["width"].get<int>(), h = c["height"].get<int>();
    const std::vector<float> want_latent = read_floats(dir + c["latent_file"].get<std::string>());
    const std::vector<float> want_image  = read_floats(dir + c["image_file"].get<std::string>());
    // Four latent channels at 8 pixels a cell, so w and h in the case have to be multiples of 8.
    ASSERT_EQ(want_latent.size(), 4u * (w / 8) * (h / 8));
    ASSERT_EQ(want_image.size(), 3u * w * h);
    double peak = 0;
    for (float v : want_latent) peak = std::max(peak, static_cast<double>(std::fabs(v)));

    sd_ctx_t* ctx = context_->ctx;
    // This copy of the pointer keeps the real first stage reachable, so that it can be put back
    // after the run.
    std::shared_ptr<VAE> first_stage = ctx->sd->first_stage_model;
    // Stands in front of the real first stage and notes the latents it is handed, which gives
    // access to the final latent that generate_image doesn't return.
    auto recorder                    = std::make_shared<qd_test::LatentRecorder>(first_stage);
    ctx->sd->first_stage_model       = recorder;
    // Held in local variables because the request stores bare pointers to the text.
    const std::string prompt         = c["prompt"].get<std::string>();
    const std::string negative       = c["negative_prompt"].get<std::string>();
    sd_img_gen_params_t p = request(prompt.c_str(), w, h, c["steps"].get<int>(), c["seed"].get<int64_t>());
    p.negative_prompt                = negative.c_str();
    p.sample_params.eta              = c["eta"].get<float>();
    p.sample_params.guidance.txt_cfg = c["cfg_scale"].get<float>();
    sd_image_t img{};
    // The result is kept and the first stage restored before any assertion. A fatal failure
    // returns from the test at once and would leave the recorder in the shared context for the
    // tests that follow.
    const bool ok              = generate_one(ctx, p, &img);
    ctx->sd->first_stage_model = first_stage;
    ASSERT_TRUE(ok) << log_text();
    ASSERT_FALSE(recorder->latents.empty());
    ASSERT_EQ(img.width, static_cast<uint32_t>(w));
    ASSERT_EQ(img.height, static_cast<uint32_t>(h));

    // The last latent handed to the first stage is the final one.
    const double latent_diff = qd_test::latent_max_diff(recorder->latents.back(), want_latent);
    double max_diff = 0, mean_diff = 0;
    const size_t plane = static_cast<size_t>(w) * h;
    for (size_t ch = 0; ch < 3; ch++) {
        for (size_t i = 0; i < plane; i++) {
            // Interleaved bytes against planar floats, as in the fox run, but here the reference
            // is used as stored, without a clamp.
            const double e = std::fabs(img.data[i * 3 + ch] / 255.0 - want_image[ch * plane + i]);
            max_diff       = std::max(max_diff, e);
            mean_diff += e;
        }
    }
    // want_image holds 3 * w * h floats, which is the number of differences summed.
    mean_diff /= static_cast<double>(want_image.size());
    std::free(img.data);
    std::printf("vs diffusers pipeline: final latent max |diff| %.3g (largest value %.3g), pixels max |diff| %.3g, "
                "mean %.3g\n",
                latent_diff, peak, max_diff, mean_diff);
    EXPECT_LT(latent_diff, 5e-3 * peak);
    EXPECT_LT(max_diff, 1.2e-2);
    // Rounding to a byte moves a value by at most half of 1/255, about 2e-3. The mean has to stay
    // within that, while single pixels may be off by more.
    EXPECT_LT(mean_diff, 2e-3);
}

// Filled by the preview callback. They outlive a single test, so a test that uses them has to
// clear them first.
std::vector<int> g_preview_steps;
std::vector<std::pair<uint32_t, uint32_t>> g_preview_sizes;

// The step is noted even when no frame comes with it. A preview that failed to decode would thus
// leave the size list shorter than the step list, and the test checks both lengths.
void on_preview(int step, int frame_count, sd_image_t* frames, bool, void*) {
    g_preview_steps.push_back(step);
    if (frame_count > 0 && frames != nullptr) g_preview_sizes.push_back({frames[0].width, frames[0].height});
}

TEST_F(TaeFirstStage, PreviewsDecodeEveryStep) {
    Context& c = *context_;
    g_preview_steps.clear();
    g_preview_sizes.clear();
    // The preview callback is a process-wide setting, in effect for whatever generation runs next.
    sd_set_preview_callback(on_preview, PREVIEW_TAE, 1, true, false, nullptr);
    sd_image_t img{};
    sd_img_gen_params_t p            = request("a lighthouse", 64, 64, 2, 7);
    p.sample_params.guidance.txt_cfg = 1.0f;  // one evaluation per step is enough here
    const bool ok                    = generate_one(c.ctx, p, &img);
    // Removed before the first assertion, so a failed run can't leave previews switched on for
    // later tests.
    sd_set_preview_callback(nullptr, PREVIEW_NONE, 1, false, false, nullptr);
    ASSERT_TRUE(ok) << log_text();
    std::free(img.data);
    ASSERT_EQ(g_preview_steps.size(), 2u);
    ASSERT_EQ(g_preview_sizes.size(), 2u);
    // Steps are reported in order and counted from 1.
    for (size_t i = 0; i < g_preview_steps.size(); i++) EXPECT_EQ(g_preview_steps[i], static_cast<int>(i) + 1);
    for (const auto& s : g_preview_sizes) {
        EXPECT_EQ(s.first, 64u);
        EXPECT_EQ(s.second, 64u);
    }
}

TEST(TinyAutoencoderPipeline, PreviewOnlyKeepsTheModelsAutoencoder) {
    // Needs a context of its own, since the shared one was created with the tiny autoencoder as
    // first stage.
    Context c(sd1_model(), taesd_file(), true);
    ASSERT_NE(c.ctx, nullptr) << log_text();
    EXPECT_NE(log_text().find("using TAE for preview"), std::string::npos);
    ASSERT_NE(c.ctx->sd->preview_vae, nullptr);
    EXPECT_EQ(c.ctx->sd->preview_vae->get_desc(), "taesd");
    // The final image still goes through the full autoencoder of the model file; the tiny one sits
    // beside it in preview_vae.
    EXPECT_EQ(c.ctx->sd->first_stage_model->get_desc(), "vae");
    auto* preview = dynamic_cast<TinyImageAutoEncoder*>(c.ctx->sd->preview_vae.get());
    ASSERT_NE(preview, nullptr);
    // Previews turn latents into pictures and need no encoder, although the file holds one.
    EXPECT_TRUE(preview->decode_only);
}

// An SDXS (512-DS) checkpoint: the CLIP-L encoder of the test set, a tiny
// UNet (one block per level, no middle block) and a tiny autoencoder under
// the checkpoint's first-stage names.
std::string sdxs_model() {
    // The text encoder tensors are copied from the SD 1.x set. The UNet's names and shapes are
    // read off a runner built for this version, which saves keeping a list here that would have to
    // follow the network.
    return cached("sdxs_512_ds.safetensors", [](const std::string& path, std::string* error) {
        std::vector<qd_test::TestModelTensor> sd1, out;
        if (!qd_test::test_model_tensors(qd_test::test_model_fixtures_dir(), sd1, error)) return false;
        // Describes two tensors of the SD 1.x UNet, names and shapes without data. They are what
        // the runner below has to go by besides the version.
        OrderedMap<std::string, TensorStorage> probe;
        for (const auto& t : sd1) {
            if (t.name.rfind("cond_stage_model.", 0) == 0) out.push_back(t);
            if (t.name == "model.diffusion_model.input_blocks.0.0.weight" ||
                t.name == "model.diffusion_model.time_embed.0.weight") {
                TensorStorage ts;
                ts.name   = t.name;
                ts.n_dims = static_cast<int32_t>(t.torch_shape.size());
                // The torch shape lists the slowest axis first and ne the fastest, so {32, 4, 3,
                // 3} becomes {3, 3, 4, 32}.
                for (size_t i = 0; i < t.torch_shape.size(); i++) ts.ne[i] = t.torch_shape[t.torch_shape.size() - 1 - i];
                probe[t.name] = ts;
            }
        }
        ggml_backend_t backend = ggml_backend_cpu_init();
        {
            // The inner block destroys the runner, and the parameters it owns, before the backend
            // is freed below.
            UNetModelRunner unet(backend, probe, "model.diffusion_model", VERSION_SDXS_512_DS);
            std::map<std::string, ggml_tensor*> params;
            unet.get_param_tensors(params, "model.diffusion_model");
            for (const auto& p : params) {
                qd_test::TestModelTensor t;
                t.name = p.first;
                // Walks ne backwards to return to torch order, the reverse of the step above: {3,
                // 3, 4, 32} is written as {32, 4, 3, 3}.
                for (int i = ggml_n_dims(p.second); i-- > 0;) t.torch_shape.push_back(p.second->ne[i]);
                t.f16         = t.torch_shape.size() >= 2;
                t.value_name  = t.name;
                t.value_shape = t.torch_shape;
                out.push_back(t);
            }
        }
        ggml_backend_free(backend);
        // The prefix places the tiny network where a checkpoint keeps its first stage, so it loads
        // as part of the model.
        for (auto& t : f16_kernels(qd_test::taesd_tensors(4, false, true, "first_stage_model."))) out.push_back(t);
        return qd_test::write_tensor_file(path, qd_test::TestModelFormat::Safetensors, out, error);
    });
}

TEST(TinyAutoencoderPipeline, SdxsSetLoadsAndGenerates) {
    Context c(sdxs_model(), "", false);
    ASSERT_NE(c.ctx, nullptr) << log_text();
    // The test passes no version, so this one was recognised from the tensors in the file.
    EXPECT_EQ(c.ctx->sd->version, VERSION_SDXS_512_DS);
    EXPECT_NE(log_text().find("using TAE for encoding / decoding"), std::string::npos);
    // The tiny network here comes from the tensors stored under first_stage_model. in the
    // checkpoint.
    ASSERT_EQ(c.ctx->sd->first_stage_model->get_desc(), "taesd");
    sd_img_gen_params_t p = request("a cat", 64, 64, 1, 3);
    sd_image_t img{};
    ASSERT_TRUE(generate_one(c.ctx, p, &img)) << log_text();
    EXPECT_EQ(img.width, 64u);
    EXPECT_EQ(img.height, 64u);
    std::free(img.data);
}

// The hires pass with the "Model" upscaler: the x2 file upscales the decoded
// 64x64 image to 128x128, which is then resized to the requested 128x64
// (decode and re-encode through the tiny autoencoder). Loading failures of
// the upscaler are the upscaler tests' business.
TEST_F(TaeFirstStage, HiresModelUpscalerReachesTheRequestedSize) {
    Context& c = *context_;
    // Kept in a local variable, as the request below points into it during the generation.
    const std::string x2 = write_list("hires_esrgan_x2.safetensors",
                                      qd_test::esrgan_tensors(2, 1, qd_test::EsrganLayout::RRDBNet));
    sd_img_gen_params_t p      = request("a lighthouse", 64, 64, 1, 11);
    p.hires.enabled            = true;
    p.hires.upscaler           = HIRES_UPSCALER_MODEL;
    p.hires.model_path         = x2.c_str();
    // The target differs in shape from the 128x128 picture the upscaler gives. An engine that
    // skipped the resize would therefore fail the height check.
    p.hires.target_width       = 128;
    p.hires.target_height      = 64;
    p.hires.steps              = 1;
    p.hires.denoising_strength = 0.5f;
    // Smaller than the 64-pixel input, so the upscaler has to work in several tiles.
    p.hires.upscale_tile_size  = 32;
    p.sample_params.guidance.txt_cfg = 1.0f;
    sd_image_t img{};
    ASSERT_TRUE(generate_one(c.ctx, p, &img)) << log_text();
    EXPECT_EQ(img.width, 128u);
    EXPECT_EQ(img.height, 64u);
    std::free(img.data);
    // g_log has been growing since the shared context was created. The message still belongs to
    // this run, because no other test of the suite turns the hires pass on.
    EXPECT_NE(log_text().find("loading model upscaler from"), std::string::npos);
}

}  // namespace
