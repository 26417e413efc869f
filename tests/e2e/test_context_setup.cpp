// Context setup from model files: the generated SD 1.x set in both file
// formats, the refusals (unknown, unsupported and non-generation families,
// unusable settings) with their messages, and the LoRA decisions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <mutex>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "setup/context_setup_internal.h"
#include "setup/engine_context.h"
#include "model/diffusion/unet/unet.h"
#include "model/vae/auto_encoder_kl.h"
#include "model_io/safetensors_io.h"
#include "runtime/denoiser.h"
#include "runtime/rng_impl.h"
#include "test_model/test_model.h"

namespace fs = std::filesystem;

namespace {

// Guards g_log, so that log lines may arrive from another thread while a test searches them.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

// The level is dropped, so tests match on text alone. A null text is stored as an empty entry,
// because building a std::string from null is undefined.
void capture_log(sd_log_level_t /*level*/, const char* text, void* /*data*/) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.emplace_back(text != nullptr ? text : "");
}

// Looks inside one stored entry at a time, so a message that arrived in two callback calls would
// not be found across the split.
bool logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    for (const auto& line : g_log) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Joins the entries for use in failure output. It takes the lock itself, and std::mutex is not
// recursive, so a caller must not already hold g_log_mutex.
std::string log_text() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::string all;
    for (const auto& line : g_log) {
        all += line;
    }
    return all;
}

struct NamedTensor {
    std::string name;
    // The default of four elements serves tensors for which a test needs just the name. The
    // innermost dimension comes first, so {768, 2} means two rows of 768.
    std::vector<int64_t> ne = {4};  // ggml order
};

// A small safetensors file holding the named F32 tensors, every value 0.5.
std::string write_named_file(const fs::path& dir, const std::string& file, const std::vector<NamedTensor>& tensors) {
    // The writer gets all names and shapes before any data, and the data is then passed by index.
    // The plans must therefore stay in the same order as the tensors.
    std::vector<TensorWritePlan> plans;
    for (const auto& t : tensors) {
        TensorWritePlan p;
        p.name = t.name;
        p.type = GGML_TYPE_F32;
        p.n_dims = static_cast<int32_t>(t.ne.size());
        for (size_t i = 0; i < t.ne.size(); i++) {
            p.ne[i] = t.ne[i];
        }
        plans.push_back(p);
    }
    const std::string path = (dir / file).string();
    SafetensorsStreamingWriter writer;
    EXPECT_TRUE(writer.write_metadata(path, plans));
    for (size_t i = 0; i < plans.size(); i++) {
        // The element count is the product of the dimensions: {4, 10, 1} gives 40 floats, or 160
        // bytes.
        int64_t n = 1;
        for (int64_t e : tensors[i].ne) {
            n *= e;
        }
        const std::vector<float> values(static_cast<size_t>(n), 0.5f);
        EXPECT_TRUE(writer.write_tensor(i, values.data(), values.size() * sizeof(float)));
    }
    // The checks here are EXPECT, since ASSERT needs a function that returns void. A failed write
    // is reported, but the path is still returned and the calling test goes on.
    std::string error;
    EXPECT_TRUE(writer.finish(&error)) << error;
    return path;
}

// The directory and the two model files are prepared once for the suite and shared through the
// static members. The log and params_ are fresh for each test, so a test may change params_
// freely.
class ContextSetup : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("qd_setup_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        std::string error;
        st_path_ = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
        // The second format is tried after the first succeeded, so error keeps the reason of the
        // first failure instead of being passed to another call.
        if (!st_path_.empty()) {
            gguf_path_ = qd_test::ensure_test_model(qd_test::TestModelFormat::GGUF, &error);
        }
        // The outcome is just recorded here. SetUp asserts it, so that each test fails with the
        // stored reason.
        ok_ = !st_path_.empty() && !gguf_path_.empty();
        error_ = error;
    }
    static void TearDownTestSuite() {
        // The error_code overload keeps a failed removal from throwing out of the suite's
        // tear-down.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its model files.
        ASSERT_TRUE(ok_) << error_;
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        sd_set_log_callback(capture_log, nullptr);
        // Fills in the defaults and so has to come before the fields set below, which it would
        // otherwise overwrite.
        sd_ctx_params_init(&params_);
        params_.n_threads = 2;
        params_.use_mmap = true;
    }
    // The callback is not tied to a context, so it would stay installed after the test if it were
    // not reset here.
    void TearDown() override { sd_set_log_callback(nullptr, nullptr); }

    static fs::path dir_;
    static std::string st_path_, gguf_path_, error_;
    static bool ok_;
    sd_ctx_params_t params_{};
};

fs::path ContextSetup::dir_;
std::string ContextSetup::st_path_, ContextSetup::gguf_path_, ContextSetup::error_;
bool ContextSetup::ok_ = false;

// unique_ptr does not call its deleter on null, so the result of a refused load can be held in a
// CtxPtr too. In the loops below the pointer is local to the body, so one context is freed before
// the next is created.
struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using CtxPtr = std::unique_ptr<sd_ctx_t, CtxDeleter>;

TEST_F(ContextSetup, LoadsTheGeneratedSetInBothFormats) {
    // The braced list holds copies of both paths until the loop ends, so the c_str() stored in
    // params_ stays valid for as long as the context of that round exists.
    for (const std::string& path : {st_path_, gguf_path_}) {
        SCOPED_TRACE(path);
        params_.model_path = path.c_str();
        CtxPtr ctx(new_sd_ctx(&params_));
        ASSERT_NE(ctx, nullptr) << log_text();
        RuviduZodizodudGGML* sd = ctx->sd;
        EXPECT_EQ(sd->version, VERSION_SD1);
        EXPECT_TRUE(logged("Version: SD 1.x "));
        ASSERT_NE(dynamic_cast<FrozenCLIPEmbedderWithCustomWords*>(sd->cond_stage_model.get()), nullptr);
        auto* unet = dynamic_cast<UNetModelRunner*>(sd->diffusion_model.get());
        ASSERT_NE(unet, nullptr);
        // A full-size SD 1.x UNet has 320 channels here. The 32 belongs to the generated set and
        // shows that the width follows the loaded weights.
        EXPECT_EQ(unet->unet_config.model_channels, 32);
        EXPECT_NE(dynamic_cast<AutoEncoderKL*>(sd->first_stage_model.get()), nullptr);
        EXPECT_EQ(sd->high_noise_diffusion_model, nullptr);
        EXPECT_EQ(sd->control_net, nullptr);
        EXPECT_TRUE(sd->extensions.empty());
        // Default settings: one Philox generator for both uses, eps with the
        // built-in schedule.
        EXPECT_EQ(sd->sampler_rng, sd->rng);
        EXPECT_NE(dynamic_cast<PhiloxRNG*>(sd->rng.get()), nullptr);
        auto* compvis = dynamic_cast<CompVisDenoiser*>(sd->denoiser.get());
        ASSERT_NE(compvis, nullptr);
        // The cast to CompVisDenoiser would also succeed for a class derived from it, so the
        // v-prediction variant is ruled out separately.
        EXPECT_EQ(dynamic_cast<CompVisVDenoiser*>(sd->denoiser.get()), nullptr);
        EXPECT_TRUE(logged("running in eps-prediction mode"));
        const std::vector<float> a = scaled_linear_alphas_cumprod();
        // Fatal on purpose: index 999 is read next and must exist.
        ASSERT_EQ(a.size(), 1000u);
        // The last entry is the noisiest step. Sigma is the ratio of noise to signal: a cumulative
        // alpha of 0.2, for instance, would give sqrt(0.8 / 0.2) = 2.
        EXPECT_FLOAT_EQ(compvis->sigmas[999], std::sqrt((1.0f - a[999]) / a[999]));
        EXPECT_TRUE(logged("total params memory size = "));
        EXPECT_TRUE(logged("text_encoders "));
        EXPECT_TRUE(sd->apply_lora_immediately);  // F16/F32 weights on one CPU backend
        // Every tensor of the set is read by a network, or by design by none.
        EXPECT_FALSE(logged("read by no network")) << log_text();
    }
}

// One more transformer block than the UNet has, given as a diffusion-model
// file next to the set: its 20 tensors would change nothing, which one
// warning says with their count and first names; the load goes on.
TEST_F(ContextSetup, TensorsNoNetworkReadsAreNamed) {
    const std::string block = "input_blocks.1.1.transformer_blocks.1.";
    std::vector<NamedTensor> extra;
    // Seven modules with weight and bias make 14 tensors. The six attention projections added by
    // the next loop have a weight but no bias, which gives 20.
    for (const char* t : {"norm1", "norm2", "norm3", "attn1.to_out.0", "attn2.to_out.0", "ff.net.0.proj", "ff.net.2"}) {
        extra.push_back({block + t + ".weight"});
        extra.push_back({block + t + ".bias"});
    }
    for (const char* attn : {"attn1", "attn2"}) {
        for (const char* p : {"to_q", "to_k", "to_v"}) {
            extra.push_back({block + attn + "." + p + ".weight"});
        }
    }
    ASSERT_EQ(extra.size(), 20u);
    const std::string path = write_named_file(dir_, "extra-block.safetensors", extra);
    params_.model_path = st_path_.c_str();
    params_.diffusion_model_path = path.c_str();
    CtxPtr ctx(new_sd_ctx(&params_));
    ASSERT_NE(ctx, nullptr) << log_text();
    // The names in the file have no prefix. The load puts this one in front of tensors from a
    // diffusion_model_path file, so the message shows the full names.
    const std::string head = "model.diffusion_model." + block;
    // The four names are expected in alphabetical order, not in the order in which they were
    // added: norm1 came first in the list but sorts behind the attn1 entries and falls under the
    // "...".
    EXPECT_TRUE(logged("20 tensors in '" + path + "' are read by no network of the model and change nothing: '" +
                       head + "attn1.to_k.weight', '" + head + "attn1.to_out.0.bias', '" + head +
                       "attn1.to_out.0.weight', '" + head + "attn1.to_q.weight', ..."))
        << log_text();
    // Counts the matching entries, since logged() cannot tell one warning from twenty. Each
    // comparison adds 0 or 1.
    size_t lines = 0;
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        for (const auto& line : g_log) lines += line.find("read by no network") != std::string::npos;
    }
    EXPECT_EQ(lines, 1u);
}

TEST_F(ContextSetup, SettingsReachTheContext) {
    struct Case {
        const char* name;
        prediction_kind_t prediction;
        rng_type_t rng, sampler_rng;
        bool v_denoiser, edm, shared_rng;
        bool eager;
        const char* max_vram;
        const char* expected_log;
    };
    // RNG_TYPE_COUNT names no generator for the sampler, which then shares the main one. Naming
    // the same type twice, as in the second case, shares it as well. The third case names a
    // different type and gets a second object.
    const Case cases[] = {
        {"explicit v", V_PRED, CUDA_RNG, RNG_TYPE_COUNT, true, false, true, false, nullptr,
         "running in v-prediction mode"},
        {"explicit edm v, eager", EDM_V_PRED, STD_DEFAULT_RNG, STD_DEFAULT_RNG, true, true, true, true, nullptr,
         "weights pre-loaded to params backend"},
        {"separate sampler generator, budget", EPS_PRED, STD_DEFAULT_RNG, CPU_RNG, false, false, false, false, "2",
         "weights will be prepared lazily"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // params_ carries over from case to case, so each field that the table varies is assigned
        // in every round, including max_vram when it is null.
        params_.model_path = st_path_.c_str();
        params_.prediction = c.prediction;
        params_.rng_type = c.rng;
        params_.sampler_rng_type = c.sampler_rng;
        params_.flash_attn = true;
        params_.eager_load = c.eager;
        params_.max_vram = c.max_vram;
        {
            // Without this, a line logged by the context of an earlier case could satisfy the
            // check for this one.
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        CtxPtr ctx(new_sd_ctx(&params_));
        ASSERT_NE(ctx, nullptr) << log_text();
        RuviduZodizodudGGML* sd = ctx->sd;
        // The two casts are not exclusive: the EDM case expects both to succeed, as its denoiser
        // is also a CompVisVDenoiser.
        EXPECT_EQ(dynamic_cast<CompVisVDenoiser*>(sd->denoiser.get()) != nullptr, c.v_denoiser);
        EXPECT_EQ(dynamic_cast<EDMVDenoiser*>(sd->denoiser.get()) != nullptr, c.edm);
        // Compares the pointers, so it tells one shared generator from two separate ones, even if
        // those were of the same type.
        EXPECT_EQ(sd->sampler_rng == sd->rng, c.shared_rng);
        if (!c.shared_rng) {
            EXPECT_NE(dynamic_cast<MT19937RNG*>(sd->sampler_rng.get()), nullptr);
        }
        EXPECT_TRUE(logged(c.expected_log)) << log_text();
        EXPECT_EQ(sd->eager_load, c.eager);
        EXPECT_TRUE(sd->diffusion_model->flash_attn_enabled);
        EXPECT_TRUE(sd->first_stage_model->flash_attn_enabled);
    }
}

TEST_F(ContextSetup, RefusesWithAMessage) {
    // The tensors here are tiny fillers of four values. The file is recognised by its tensor
    // names, and the time_mixer entry is what marks it as a video model.
    const std::string svd = write_named_file(dir_, "svd.safetensors",
                                             {{"model.diffusion_model.input_blocks.0.0.weight"},
                                              {"model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor"}});
    const std::string esrgan =
        write_named_file(dir_, "esrgan.safetensors", {{"model.0.weight"}, {"model.1.sub.0.RDB1.conv1.0.weight"}});
    // pos_embed has 10 positions of width 4. No whole number squared gives 10, while 9 or 16 would
    // pass as a 3x3 or 4x4 grid.
    const std::string sd3_grid = write_named_file(
        dir_, "sd3-grid.safetensors",
        {{"model.diffusion_model.joint_blocks.0.x"}, {"model.diffusion_model.pos_embed", {4, 10, 1}}});
    // 99999999999 is far above 2147483647, the largest 32-bit int, so the block number cannot be
    // stored in one.
    const std::string sd3_index =
        write_named_file(dir_, "sd3-index.safetensors", {{"model.diffusion_model.joint_blocks.99999999999.x"}});
    const std::string missing = (dir_ / "does-not-exist.safetensors").string();

    // prediction is an int so that the table can hold 8 and -1, which lie outside the enum. The
    // paths are std::string members and outlive the load that reads them through c_str().
    struct Case {
        const char* name;
        std::string model;
        const char* max_vram;
        int prediction;
        std::string control_net;
        const char* message;
    };
    const Case cases[] = {
        {"no model file", "", nullptr, PREDICTION_COUNT, "", "get sd version from file failed: ''"},
        {"unreadable model file", missing, nullptr, PREDICTION_COUNT, "", "init model loader from file failed"},
        {"ESRGAN file", esrgan, nullptr, PREDICTION_COUNT, "", "get sd version from file failed"},
        {"SVD file", svd, nullptr, PREDICTION_COUNT, "", "SVD video model, which cannot be loaded"},
        {"SD3 positions not a square grid", sd3_grid, nullptr, PREDICTION_COUNT, "", "not a square grid"},
        {"SD3 block index overflows", sd3_index, nullptr, PREDICTION_COUNT, "", "no valid joint block index"},
        {"bad VRAM budget", st_path_, "lots", PREDICTION_COUNT, "", "lots"},
        {"prediction above range", st_path_, nullptr, 8, "", "Unknown predition type 8"},
        {"prediction below range", st_path_, nullptr, -1, "", "Unknown predition type -1"},
        {"unreadable ControlNet", st_path_, nullptr, PREDICTION_COUNT, missing,
         "init control net model loader from file failed"},
        // A ControlNet file must never replace records of the main model in the shared loader.
        {"main model file as ControlNet", st_path_, nullptr, PREDICTION_COUNT, st_path_, "a tensor of the model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        // Starts again from the defaults in each round, so a bad setting of one case cannot cause
        // the refusal of the next. The use_mmap set by SetUp is lost with it.
        sd_ctx_params_init(&params_);
        params_.n_threads = 2;
        params_.model_path = c.model.c_str();
        params_.max_vram = c.max_vram;
        // Stored as a C host would, whatever the value.
        std::memcpy(&params_.prediction, &c.prediction, sizeof(int));
        // An empty string in the table means that no ControlNet is asked for, which is passed on
        // as null.
        params_.control_net_path = c.control_net.empty() ? nullptr : c.control_net.c_str();
        CtxPtr ctx(new_sd_ctx(&params_));
        EXPECT_EQ(ctx, nullptr);
        EXPECT_TRUE(logged(c.message)) << log_text();
    }
}

// Checkpoints that version detection accepts but whose weights are cut short:
// the load ends at the metadata validation with its message, after the
// family's own set-up steps ran.
TEST_F(ContextSetup, TruncatedCheckpointsFailValidation) {
    // {3, 3, 4, 32} is a 3x3 convolution from 4 latent channels to 32. The text width of 768 fits
    // SD 1.x, where SD 2.x has 1024.
    const std::string sd1 = write_named_file(
        dir_, "sd1-truncated.safetensors",
        {{"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", {768, 2}},
         {"model.diffusion_model.input_blocks.0.0.weight", {3, 3, 4, 32}},
         {"model.diffusion_model.middle_block.1.norm.weight", {32}}});
    // Differs from the SD 1.x file in its text encoders: there are two under
    // conditioner.embedders, and the second is 1280 wide.
    const std::string sdxl = write_named_file(
        dir_, "sdxl-truncated.safetensors",
        {{"conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight", {768, 2}},
         {"conditioner.embedders.1.model.token_embedding.weight", {1280, 2}},
         {"model.diffusion_model.input_blocks.0.0.weight", {3, 3, 4, 32}},
         {"model.diffusion_model.middle_block.1.norm.weight", {32}}});
    // Fewer than 24 joint blocks: the network is still built with 24 and
    // the missing ones are reported by the validation.
    const std::string sd3 = write_named_file(
        dir_, "sd3-truncated.safetensors",
        {{"model.diffusion_model.x_embedder.proj.weight", {2, 2, 16, 96}},
         {"model.diffusion_model.pos_embed", {96, 256, 1}},
         {"model.diffusion_model.joint_blocks.0.x_block.attn.qkv.weight", {96, 288}}});
    struct Case {
        const char* name;
        std::string path;
        const char* version_line;
        bool sdxl_vae_warning;
    };
    const Case cases[] = {
        {"SD 1.x", sd1, "Version: SD 1.x ", false},
        {"SD3.x with one joint block", sd3, "Version: SD3.x ", false},
        {"SDXL without a VAE file", sdxl, "Version: SDXL ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        params_.model_path = c.path.c_str();
        CtxPtr ctx(new_sd_ctx(&params_));
        EXPECT_EQ(ctx, nullptr);
        EXPECT_TRUE(logged(c.version_line)) << log_text();
        EXPECT_TRUE(logged("model metadata validation failed")) << log_text();
        // With 24 blocks the last index is 23, while the file holds block 0 alone. The message
        // naming block 23 thus proves that the network was built at full depth.
        if (c.path == sd3) {
            EXPECT_TRUE(logged("tensor 'model.diffusion_model.joint_blocks.23.x_block.attn.qkv.weight' not in model "
                               "metadata"))
                << log_text();
        }
        // Compares for equality, so the warning must appear for SDXL and must be absent for the
        // other two.
        EXPECT_EQ(logged("No valid VAE specified with --vae or --force-sdxl-vae-conv-scale flag set, using Conv2D "
                         "scale 0.031"),
                  c.sdxl_vae_warning);
    }
}

TEST_F(ContextSetup, RequestLorasAreNeverSilentlyDropped) {
    params_.model_path = st_path_.c_str();
    CtxPtr ctx(new_sd_ctx(&params_));
    ASSERT_NE(ctx, nullptr) << log_text();
    // A null list with a count of 0 is a valid request without LoRAs and succeeds.
    EXPECT_TRUE(ctx->sd->apply_loras(nullptr, 0));
    // The path does not exist, so the load of this LoRA has to fail and the whole call must return
    // false.
    const sd_lora_t lora = {false, 0.8f, "/nowhere/style.safetensors"};
    EXPECT_FALSE(ctx->sd->apply_loras(&lora, 1));
    EXPECT_TRUE(logged("required lora load failed: /nowhere/style.safetensors"));
    // The failed request leaves no entry behind that a later generation could pick up.
    EXPECT_TRUE(ctx->sd->runtime_lora_models.empty());
    // A later request without LoRAs runs again.
    EXPECT_TRUE(ctx->sd->apply_loras(nullptr, 0));
}

// The two backends are made-up addresses that must never be dereferenced. They work because the
// decision needs no more than to compare them.
TEST(LoraApplyMode, DecidedFromWeightsAndPlacement) {
    ggml_backend_t a = reinterpret_cast<ggml_backend_t>(0x10);
    ggml_backend_t b = reinterpret_cast<ggml_backend_t>(0x20);
    const WeightTypeStat plain = {{GGML_TYPE_F16, 10}, {GGML_TYPE_F32, 3}};
    // A single Q8_0 tensor beside plain ones is enough to count as quantised.
    const WeightTypeStat quant = {{GGML_TYPE_F32, 3}, {GGML_TYPE_Q8_0, 1}};
    struct Case {
        const char* name;
        int mode;
        const WeightTypeStat* stat;
        bool int8, stream;
        ggml_backend_t params;
        bool row_split, immediately;
    };
    // In auto mode, one obstacle is enough to put the LoRA off to runtime. An explicit
    // "immediately" overrides quantised weights and other placement, as in its first case, but not
    // int8 or row split. An unknown mode such as 9 is treated like "at runtime".
    const Case cases[] = {
        {"auto, plain weights", LORA_APPLY_AUTO, &plain, false, false, a, false, true},
        {"auto, quantised", LORA_APPLY_AUTO, &quant, false, false, a, false, false},
        {"auto, int8", LORA_APPLY_AUTO, &plain, true, false, a, false, false},
        {"auto, streaming", LORA_APPLY_AUTO, &plain, false, true, a, false, false},
        {"auto, params elsewhere", LORA_APPLY_AUTO, &plain, false, false, b, false, false},
        {"auto, row split", LORA_APPLY_AUTO, &plain, false, false, a, true, false},
        {"immediately, quantised", LORA_APPLY_IMMEDIATELY, &quant, false, false, b, false, true},
        {"immediately, int8", LORA_APPLY_IMMEDIATELY, &plain, true, false, a, false, false},
        {"immediately, row split", LORA_APPLY_IMMEDIATELY, &plain, false, false, a, true, false},
        {"at runtime", LORA_APPLY_AT_RUNTIME, &plain, false, false, a, false, false},
        {"unknown", 9, &plain, false, false, a, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first backend passed is a in each case, so a row with b has its parameters on a
        // different backend.
        EXPECT_EQ(sd::setup::decide_lora_apply_immediately(c.mode, *c.stat, c.int8, c.stream, a, c.params,
                                                           c.row_split),
                  c.immediately);
    }
}

// The comparison is strict: -1.0 itself does not count as v-prediction, -1.5 does.
TEST(VPredictionProbe, ThresholdIsBelowMinusOne) {
    EXPECT_TRUE(sd::setup::probe_says_v_prediction(-1.5));
    EXPECT_FALSE(sd::setup::probe_says_v_prediction(-1.0));
    EXPECT_FALSE(sd::setup::probe_says_v_prediction(0.2));
}

}  // namespace
