// LoRA files named by a request, through the engine interface on the
// generated SD 1.x test set: both apply modes against each other and against
// a PyTorch / diffusers + peft run of the same adapter (tools/ref/ref_lora_e2e.py,
// fixtures in tests/fixtures/lora/), multiplier 0, unreadable files, adapters
// made for other widths, and the statistics after a request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/captured_log.h"
#include "common/source_paths.h"
#include "setup/engine_context.h"
#include "ruvidu-zodizodud.h"
#include "common/latent_recorder.h"
#include "test_model/lora.h"
#include "test_model/test_model.h"

namespace {

using qd_test::capture_log;
using qd_test::clear_log;
using qd_test::log_count;
using qd_test::log_text;
using qd_test::read_floats;

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/lora/" + name; }

// Gives a path in a directory named after the process id, so that test processes running at the
// same time do not overwrite each other's files. Only the directory is created, and creating it
// again is harmless; the file itself is left to the caller, which is how a path to a file that
// does not exist can be made.
std::string temp_path(const std::string& file) {
    const auto dir = std::filesystem::temp_directory_path() / ("qd_lora_engine_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / file).string();
}

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> bytes;  // (H, W, C)
};

// The largest difference of a byte, as a fraction of the full range: bytes 200 and 203 give 3 /
// 255, about 0.012. Images of different size give 1e9, which fails every upper bound used here.
// Two empty images compare as equal, so the callers first assert that generation succeeded.
double max_byte_diff(const Image& a, const Image& b) {
    if (a.bytes.size() != b.bytes.size()) return 1e9;
    int m = 0;
    for (size_t i = 0; i < a.bytes.size(); i++) m = std::max(m, std::abs((int)a.bytes[i] - (int)b.bytes[i]));
    return m / 255.0;
}

// Largest and mean |engine - reference| with the reference planar floats
// in [0, 1] (C, H, W).
std::pair<double, double> image_vs_reference(const Image& img, const std::vector<float>& ref) {
    // Needs three-channel images and 3 * plane reference floats; neither is checked here.
    const size_t plane = (size_t)img.width * img.height;
    double max_abs = 0, mean_abs = 0;
    for (size_t c = 0; c < 3; c++)
        for (size_t p = 0; p < plane; p++) {
            // The two layouts are indexed differently: bytes are interleaved, the reference is
            // planar. At 64x64 (plane = 4096), pixel 10 of channel 2 is byte 32 and reference
            // float 8202.
            const double e = std::fabs(img.bytes[p * 3 + c] / 255.0 - ref[c * plane + p]);
            max_abs = std::max(max_abs, e);
            mean_abs += e;
        }
    return {max_abs, mean_abs / (double)ref.size()};
}

// What varies between requests. The LoRA entries hold the pointer a string's c_str() gave, so that
// string has to outlive the call to generate.
struct Request {
    std::string prompt = "a red fox in the snow, oil painting";
    std::string negative;
    int width = 64, height = 64, steps = 4;
    int64_t seed = 42;
    float cfg = 7.f;
    std::vector<sd_lora_t> loras;
};

// The model and the adapter file are made once for the suite and shared through static members;
// each test opens its own context, so no engine state passes from one test to another.
class LoraEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        model_path_ = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
        ASSERT_FALSE(model_path_.empty()) << error;
        qd_test::TestSetLoraOptions o;
        // Rank 4 with alpha 2 scales the adapter by alpha / rank = 0.5. The reference run was
        // recorded for these values, and the reference test asserts that its metadata agrees.
        o.rank = 4;
        o.alpha = 2.f;
        std::vector<qd_test::LoraTensor> tensors;
        ASSERT_TRUE(qd_test::test_set_kohya_lora(qd_test::test_model_fixtures_dir(), o, tensors, &error)) << error;
        // Counts tensors rather than pairs, as the engine's log lines do. A name without the UNet
        // prefix counts as the text encoder's.
        for (const auto& t : tensors) {
            (t.name.compare(0, 10, "lora_unet_") == 0 ? unet_tensors_ : te_tensors_)++;
        }
        lora_path_ = temp_path("style.safetensors");
        ASSERT_TRUE(qd_test::write_lora_tensors(lora_path_, qd_test::LoraFileFormat::Safetensors, tensors, &error))
            << error;
        sd_set_log_callback(capture_log, nullptr);
    }
    // The callback is set for the whole process, not for a context, so it is removed before other
    // suites run.
    static void TearDownTestSuite() { sd_set_log_callback(nullptr, nullptr); }

    // Lets a unique_ptr own the context, so that it is freed even when a failed ASSERT returns
    // from the test early.
    struct CtxDeleter {
        void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
    };
    using Ctx = std::unique_ptr<sd_ctx_t, CtxDeleter>;

    // Opens the shared model in the given mode. The result is null when the engine cannot create a
    // context, so callers check it before use.
    static Ctx make_ctx(lora_apply_kind_t mode) {
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path = model_path_.c_str();
        cp.n_threads = 2;
        // Both generators are pinned: the ancestral sampler chosen in generate draws noise between
        // steps as well as for the starting latent, and a comparison with a stored run needs the
        // same numbers in both places.
        cp.rng_type = CPU_RNG;
        cp.sampler_rng_type = CPU_RNG;
        cp.lora_apply_mode = mode;
        return Ctx(new_sd_ctx(&cp));
    }

    // Runs one request and copies its single image into out, so the caller has no engine memory to
    // free. On failure it returns false and leaves out untouched.
    static bool generate(sd_ctx_t* ctx, const Request& r, Image* out) {
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt = r.prompt.c_str();
        p.negative_prompt = r.negative.c_str();
        p.width = r.width;
        p.height = r.height;
        p.seed = r.seed;
        p.sample_params.sample_method = EULER_A_SAMPLE_METHOD;
        p.sample_params.scheduler = DISCRETE_SCHEDULER;
        p.sample_params.sample_steps = r.steps;
        p.sample_params.eta = 1.f;
        p.sample_params.guidance.txt_cfg = r.cfg;
        // data() of an empty vector need not be null, so the case without LoRA passes null
        // explicitly.
        p.loras = r.loras.empty() ? nullptr : r.loras.data();
        p.lora_count = (uint32_t)r.loras.size();
        sd_image_t* images = nullptr;
        int count = 0;
        // free accepts null, so this branch also serves a call that failed before allocating the
        // array.
        if (!generate_image(ctx, &p, &images, &count) || count != 1 || images == nullptr) {
            free(images);
            return false;
        }
        out->width = (int)images[0].width;
        out->height = (int)images[0].height;
        // The cast comes first so that the whole product is computed as size_t; a 64x64 image with
        // three channels copies 12288 bytes.
        out->bytes.assign(images[0].data, images[0].data + (size_t)out->width * out->height * images[0].channel);
        // The pixels are an allocation of their own, reached through the array, so they are freed
        // before it.
        free(images[0].data);
        free(images);
        return true;
    }

    static std::string model_path_;
    static std::string lora_path_;
    static size_t unet_tensors_, te_tensors_;
};

std::string LoraEngine::model_path_;
std::string LoraEngine::lora_path_;
size_t LoraEngine::unet_tensors_ = 0;
size_t LoraEngine::te_tensors_ = 0;

// An apply mode with its label for traces; runtime is the behaviour expected of the engine and
// also selects which log lines are checked.
struct ModeCase {
    const char* name;
    lora_apply_kind_t mode;
    bool runtime;
};
const ModeCase kModes[] = {
    {"immediately", LORA_APPLY_IMMEDIATELY, false},
    {"at_runtime", LORA_APPLY_AT_RUNTIME, true},
};

// One kohya file on the UNet and the text encoder: both modes agree with
// each other, with the reference run, and multiplier 0 is no LoRA at all.
TEST_F(LoraEngine, BothModesMatchTheReferenceRun) {
    std::ifstream in(fixture("meta.json"));
    ASSERT_TRUE(in) << "missing " << fixture("meta.json");
    const nlohmann::json meta = nlohmann::json::parse(in);
    const nlohmann::json& c = meta["case"];
    Request r;
    r.prompt = c["prompt"].get<std::string>();
    r.negative = c["negative_prompt"].get<std::string>();
    r.width = c["width"].get<int>();
    r.height = c["height"].get<int>();
    r.steps = c["steps"].get<int>();
    r.seed = c["seed"].get<int64_t>();
    r.cfg = c["cfg_scale"].get<float>();
    ASSERT_EQ(c["rank"].get<int>(), 4);
    ASSERT_EQ(c["alpha"].get<float>(), 2.f);
    const float multiplier = c["multiplier"].get<float>();
    const std::vector<float> ref = read_floats(fixture(c["image_file"].get<std::string>()), (size_t)3 * r.width * r.height);
    const std::vector<float> ref_plain =
        read_floats(fixture(c["plain_image_file"].get<std::string>()), (size_t)3 * r.width * r.height);
    ASSERT_FALSE(ref.empty());
    ASSERT_FALSE(ref_plain.empty());
    // Four latent channels at an eighth of the image size: a 64x64 request has 4 * 8 * 8 = 256
    // values.
    const size_t latent_numel = (size_t)4 * (r.width / 8) * (r.height / 8);
    const std::vector<float> ref_latent = read_floats(fixture(c["latent_file"].get<std::string>()), latent_numel);
    const std::vector<float> ref_plain_latent =
        read_floats(fixture(c["plain_latent_file"].get<std::string>()), latent_numel);
    ASSERT_FALSE(ref_latent.empty());
    ASSERT_FALSE(ref_plain_latent.empty());
    double latent_peak = 0;
    for (float v : ref_latent) latent_peak = std::max(latent_peak, (double)std::fabs(v));

    std::vector<Image> with_lora;
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.name);
        clear_log();
        Ctx ctx = make_ctx(m.mode);
        ASSERT_NE(ctx, nullptr) << log_text();
        // Makes sure the engine really took the requested mode; otherwise both passes could test
        // the same path and still agree.
        ASSERT_EQ(!ctx->sd->apply_lora_immediately, m.runtime);
        // The recorder is built around the current first stage and then takes its place. It has to
        // be in place before the first request, because the latents are looked up below by request
        // order: 0 plain, 1 multiplier 0, 2 with the LoRA.
        auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
        ctx->sd->first_stage_model = recorder;
        Image plain, zero, lora;
        ASSERT_TRUE(generate(ctx.get(), r, &plain)) << log_text();
        Request rz = r;
        rz.loras = {{false, 0.f, lora_path_.c_str()}};
        ASSERT_TRUE(generate(ctx.get(), rz, &zero)) << log_text();
        Request rl = r;
        rl.loras = {{false, multiplier, lora_path_.c_str()}};
        // Cleared again here so that the log counts below cover only the request with the real
        // multiplier.
        clear_log();
        ASSERT_TRUE(generate(ctx.get(), rl, &lora)) << log_text();

        EXPECT_LE(max_byte_diff(zero, plain), 1.0 / 255) << "multiplier 0 must equal no LoRA";
        // The final latents of the three requests, before decoding, against
        // the reference's largest magnitude (the tiny random UNet ends far
        // from unit scale).
        ASSERT_EQ(recorder->latents.size(), 3u);
        const double latent_plain = qd_test::latent_max_diff(recorder->latents[0], ref_plain_latent);
        const double latent_same = qd_test::latent_max_diff(recorder->latents[2], ref_latent);
        const double latent_far = qd_test::latent_max_diff(recorder->latents[0], ref_latent);
        std::printf("%s: final latent (largest value %.3g) with LoRA vs reference max %.3g; without vs reference "
                    "without %.3g; without vs reference with %.3g\n",
                    m.name, latent_peak, latent_same, latent_plain, latent_far);
        // The tolerance is relative: with a peak of 20 the latents may differ by 0.1.
        EXPECT_LT(latent_same, 5e-3 * latent_peak);
        EXPECT_LT(latent_plain, 5e-3 * latent_peak);
        EXPECT_EQ(qd_test::latent_max_diff(recorder->latents[1], recorder->latents[0]), 0.0)
            << "multiplier 0 must equal no LoRA";
        // A negative control: without the LoRA the latent must miss the reference clearly. If the
        // matching run is off by 0.002, this one must be off by more than 0.03; the constant keeps
        // the check meaningful when the match is exact.
        EXPECT_GT(latent_far, 10 * latent_same + 1e-2);
        const auto same = image_vs_reference(lora, ref);
        const auto base = image_vs_reference(plain, ref_plain);
        const auto far = image_vs_reference(plain, ref);
        std::printf("%s: with LoRA vs reference max %.3g mean %.3g; without vs reference without max %.3g mean %.3g; "
                    "without vs reference with mean %.3g\n",
                    m.name, same.first, same.second, base.first, base.second, far.second);
        // About three byte levels at the worst pixel (0.012 * 255 = 3.06), and below about half a
        // level on average.
        EXPECT_LT(same.first, 1.2e-2);
        EXPECT_LT(same.second, 2e-3);
        EXPECT_LT(base.first, 1.2e-2);
        // the adapter visibly changes the picture, far beyond the bounds above
        EXPECT_GT(far.second, 10 * same.second + 1e-2);
        if (m.runtime) {
            // every tensor of the file was used, on its own part
            EXPECT_EQ(log_count("runtime_lora_models:"), 1u);
            // The line matches only if the applied and total counts are both the number written to
            // the file for that part, so a single dropped tensor fails the check.
            EXPECT_EQ(log_count("(" + std::to_string(unet_tensors_) + " / " + std::to_string(unet_tensors_) +
                                ") LoRA tensors have been applied, lora_file_path = " + lora_path_),
                      1u)
                << log_text();
            EXPECT_EQ(log_count("(" + std::to_string(te_tensors_) + " / " + std::to_string(te_tensors_) +
                                ") LoRA tensors have been applied, lora_file_path = " + lora_path_),
                      1u);
        } else {
            // Merging must not go through the run-time models at all.
            EXPECT_EQ(log_count("runtime_lora_models:"), 0u);
        }
        with_lora.push_back(std::move(lora));
    }
    // the merged weights are F16, the run-time path adds in F32
    EXPECT_LE(max_byte_diff(with_lora[0], with_lora[1]), 4.0 / 255);
}

// A LoRA that cannot be read fails the request, naming the file; the next
// request without it runs.
TEST_F(LoraEngine, UnreadableFileFailsTheRequestWithItsPath) {
    const std::string garbage = temp_path("garbage.safetensors");
    {
        // The inner scope closes the stream, so the text is on disk before the engine opens the
        // file.
        std::ofstream out(garbage, std::ios::binary);
        out << "not an adapter file at all";
    }
    const std::string missing = temp_path("missing.safetensors");
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.name);
        Ctx ctx = make_ctx(m.mode);
        ASSERT_NE(ctx, nullptr);
        for (const std::string& path : {missing, garbage}) {
            SCOPED_TRACE(path);
            clear_log();
            Request r;
            r.steps = 1;
            // The readable adapter comes first, so the failure happens with a good one already in
            // the list. It must neither rescue the request nor stay loaded, which the check for
            // empty run-time models confirms.
            r.loras = {{false, 1.f, lora_path_.c_str()}, {false, 1.f, path.c_str()}};
            Image img;
            EXPECT_FALSE(generate(ctx.get(), r, &img));
            EXPECT_EQ(log_count("required lora load failed: " + path), 1u) << log_text();
            EXPECT_TRUE(ctx->sd->runtime_lora_models.empty());
        }
        // Uses the same context that has just refused two requests, to show that a failure does
        // not spoil it.
        Request ok;
        ok.steps = 1;
        Image img;
        EXPECT_TRUE(generate(ctx.get(), ok, &img)) << log_text();
    }
}

// An adapter made for a wider network of the same family: every pair is
// refused with a warning and counted, and the picture is the one without it.
TEST_F(LoraEngine, AdapterForOtherWidthsIsSkippedAndCounted) {
    qd_test::TestSetLoraOptions o;
    // With the UNet alone, all tensors of the file belong to one part and are reported in one log
    // line.
    o.text_encoder = false;
    std::vector<qd_test::LoraTensor> tensors;
    std::string error;
    ASSERT_TRUE(qd_test::test_set_kohya_lora(qd_test::test_model_fixtures_dir(), o, tensors, &error)) << error;
    // double every input width (the down factors' second axis)
    size_t pairs = 0;
    for (auto& t : tensors) {
        // Values grow with the shape, or the file would not hold what its header declares: a {4,
        // 320} factor with 1280 values becomes {4, 640} with 2560. The up factors keep their
        // shape, so only one half of each pair is wrong.
        if (t.name.find(".lora_down.") != std::string::npos) {
            t.torch_shape[1] *= 2;
            t.values.resize(t.values.size() * 2, 0.01f);
            pairs++;
        }
    }
    const std::string path = temp_path("wide.safetensors");
    ASSERT_TRUE(qd_test::write_lora_tensors(path, qd_test::LoraFileFormat::Safetensors, tensors, &error)) << error;
    Ctx ctx = make_ctx(LORA_APPLY_AT_RUNTIME);
    ASSERT_NE(ctx, nullptr);
    Request r;
    // Two steps, so that a warning repeated at every step would show up as twice the number of
    // pairs.
    r.steps = 2;
    Image plain, wide;
    ASSERT_TRUE(generate(ctx.get(), r, &plain));
    clear_log();
    r.loras = {{false, 1.f, path.c_str()}};
    ASSERT_TRUE(generate(ctx.get(), r, &wide)) << log_text();
    EXPECT_LE(max_byte_diff(plain, wide), 1.0 / 255);
    // The skipped count covers the whole file, including the tensors whose own shape was left
    // alone.
    EXPECT_EQ(log_count("(" + std::to_string(tensors.size()) + " / " + std::to_string(tensors.size()) +
                        ") incompatible LoRA tensors have been skipped, lora_file_path = " + path),
              1u)
        << log_text();
    // Skipped tensors leave the total as well, so the applied line reads 0 of 0 rather than 0 of
    // the file's count.
    EXPECT_EQ(log_count("(0 / 0) LoRA tensors have been applied"), 1u);
    // one warning per refused weight, not per step or per tensor
    EXPECT_EQ(log_count("skip incompatible LoRA tensor"), pairs);
}

}  // namespace
