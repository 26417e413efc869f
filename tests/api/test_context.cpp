// Engine context lifecycle, cancel state, releases and the capability and
// default queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <malloc.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "runtime/denoiser.h"
#include "loading/model_manager.h"
#include "runtime/rng_impl.h"

namespace {

// The log callback is a plain function without captures, so the lines live in a static that both
// it and the tests can reach. They pile up until SetUp clears them.
std::vector<std::string>& log_lines() {
    static std::vector<std::string> lines;
    return lines;
}

// Level and user data are ignored; the text is copied into a std::string, so it stays readable
// after the callback returns.
void capture_log(sd_log_level_t, const char* text, void*) {
    log_lines().push_back(text);
}

bool logged(const std::string& part) {
    for (const std::string& line : log_lines()) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Collects log output for each test and owns the handles built by make(). A test must not free
// such a handle itself, because TearDown passes every one of them to free_sd_ctx.
class Context : public ::testing::Test {
protected:
    void SetUp() override {
        log_lines().clear();
        sd_set_log_callback(capture_log, nullptr);
    }
    void TearDown() override {
        // The callback is removed first, so nothing logged while the handles are freed ends up in
        // log_lines().
        sd_set_log_callback(nullptr, nullptr);
        for (sd_ctx_t* h : handles_) {
            free_sd_ctx(h);
        }
    }

    // A context as setup would leave it, without loading any model.
    sd_ctx_t* make(SDVersion version, bool motion_module = false) {
        // malloc leaves the struct uninitialised, so sd has to be assigned before anything reads
        // the handle.
        sd_ctx_t* h = static_cast<sd_ctx_t*>(malloc(sizeof(sd_ctx_t)));
        h->sd = new RuviduZodizodudGGML();
        h->sd->version = version;
        h->sd->has_motion_module = motion_module;
        handles_.push_back(h);
        return h;
    }

private:
    std::vector<sd_ctx_t*> handles_;
};

TEST_F(Context, NewContextFailsWithALoggedReasonUntilModelsCanLoad) {
    sd_ctx_params_t params;
    sd_ctx_params_init(&params);
    params.model_path = "model.safetensors";
    EXPECT_EQ(new_sd_ctx(&params), nullptr);
    EXPECT_FALSE(log_lines().empty());
    // The log has to name the model path; a failure message without it would not satisfy this
    // test.
    EXPECT_TRUE(logged("model.safetensors"));
}

TEST_F(Context, StartingValues) {
    RuviduZodizodudGGML sd;
    EXPECT_NE(dynamic_cast<PhiloxRNG*>(sd.rng.get()), nullptr);
    EXPECT_EQ(sd.sampler_rng, nullptr);
    EXPECT_EQ(sd.n_threads, -1);
    // isinf is true for both signs, so the comparison with zero is what pins positive infinity.
    EXPECT_TRUE(std::isinf(sd.default_flow_shift) && sd.default_flow_shift > 0);
    EXPECT_TRUE(std::isinf(sd.flow_shift) && sd.flow_shift > 0);
    ASSERT_NE(sd.denoiser, nullptr);
    EXPECT_NE(dynamic_cast<CompVisDenoiser*>(sd.denoiser.get()), nullptr);
    // The cast above would also accept a subclass of CompVisDenoiser, so the v-prediction type is
    // ruled out separately.
    EXPECT_EQ(dynamic_cast<CompVisVDenoiser*>(sd.denoiser.get()), nullptr);
    EXPECT_FLOAT_EQ(sd.vae_tiling_params.target_overlap, 0.5f);
    EXPECT_FALSE(sd.vae_tiling_params.enabled);
    EXPECT_EQ(sd.cancel_mode(), SD_CANCEL_RESET);
    EXPECT_EQ(sd.control_net, nullptr);
    EXPECT_EQ(sd.model_manager, nullptr);
    EXPECT_EQ(sd.control_net_params_bytes, 0u);
    EXPECT_TRUE(sd.backend_spec.empty());
}

TEST_F(Context, FreeAcceptsNullAndEmptyHandles) {
    free_sd_ctx(nullptr);
    sd_ctx_t* h = static_cast<sd_ctx_t*>(malloc(sizeof(sd_ctx_t)));
    h->sd = nullptr;
    free_sd_ctx(h);
    // Queries on a handle without a context behave as without a handle.
    sd_ctx_t empty{nullptr};
    // This handle lives on the stack, so it is passed to queries and to cancel but not to
    // free_sd_ctx.
    EXPECT_FALSE(sd_ctx_supports_image_generation(&empty));
    EXPECT_EQ(sd_get_default_sample_method(&empty), EULER_A_SAMPLE_METHOD);
    sd_cancel_generation(&empty, 0);
}

// Modes 0, 1 and 2 are stored as given, and every other integer becomes SD_CANCEL_ALL, including
// both ends of the int range.
TEST_F(Context, CancelModesAreClamped) {
    sd_ctx_t* h = make(VERSION_SD1);
    const struct {
        int mode;
        generation_cancel_mode_t stored;
    } cases[] = {{0, SD_CANCEL_ALL},  {1, SD_CANCEL_NEW_LATENTS}, {2, SD_CANCEL_RESET},
                 {3, SD_CANCEL_ALL},  {7, SD_CANCEL_ALL},         {-1, SD_CANCEL_ALL},
                 {INT_MIN, SD_CANCEL_ALL}, {INT_MAX, SD_CANCEL_ALL}};
    for (const auto& c : cases) {
        // Seeds a known mode before each call. If the call for mode 7 stored nothing, the check
        // would read SD_CANCEL_NEW_LATENTS instead of SD_CANCEL_ALL.
        h->sd->set_cancel_mode(SD_CANCEL_NEW_LATENTS);
        sd_cancel_generation(h, c.mode);
        EXPECT_EQ(h->sd->cancel_mode(), c.stored) << c.mode;
    }
    sd_cancel_generation(nullptr, 1);  // nothing happens
}

// Bytes the allocator has handed out and not had back (heap and own
// blocks); 0 where the allocator does not say.
size_t large_block_bytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    // mallinfo2 reports size_t fields, while the older mallinfo uses int and can wrap on large
    // heaps. uordblks counts bytes in use inside the arenas and hblkhd counts bytes in separately
    // mapped blocks, so the sum covers a buffer wherever it was placed.
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#else
    return 0;
#endif
}

// Detects leaks by comparing allocator totals around each release. Blocks of 8 MiB (8388608 bytes)
// are large enough that small unrelated allocations cannot be mistaken for a buffer that is still
// held.
TEST_F(Context, ReleasingImagesAndAudio) {
    const size_t kBlock = 8u << 20;  // well above the allocator's own-block threshold
    const size_t before = large_block_bytes();
    // Written through a volatile pointer so the pair cannot be optimised away.
    void* volatile probe = malloc(kBlock);
    memset(probe, 1, kBlock);
    // Where large_block_bytes() returns 0, this compares 0 with 0 + 8388608 and is false, so the
    // test skips instead of passing without having measured anything.
    const bool measurable = large_block_bytes() >= before + kBlock;
    free(probe);
    if (!measurable) {
        GTEST_SKIP() << "this allocator does not report large blocks";
    }
    // Nothing to release: no list, or an empty one.
    free_sd_images(nullptr, 5);
    sd_image_t* none = static_cast<sd_image_t*>(calloc(1, sizeof(sd_image_t)));
    free_sd_images(none, 0);
    free_sd_audio(nullptr);
    // The totals may drift by small amounts, so the bound is one whole block rather than equality
    // with the starting value.
    EXPECT_LT(large_block_bytes(), before + kBlock);

    struct Case {
        const char* label;
        int images;          // pixel buffers in a list of three (the others have none)
        bool audio_samples;  // a clip with a sample buffer
    };
    const Case cases[] = {{"three images", 3, false}, {"one image of three", 1, false}, {"audio", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t start = large_block_bytes();
        // calloc leaves data null in the entries the loop does not fill. In the "one image of
        // three" case, the release therefore meets one real buffer and two null ones.
        sd_image_t* images = static_cast<sd_image_t*>(calloc(3, sizeof(sd_image_t)));
        for (int i = 0; i < c.images; i++) {
            images[i].data = static_cast<uint8_t*>(malloc(kBlock));
        }
        sd_audio_t* audio = static_cast<sd_audio_t*>(calloc(1, sizeof(sd_audio_t)));
        if (c.audio_samples) {
            audio->sample_rate = 48000;
            audio->channels = 2;
            // sample_count is per channel: 8388608 / (2 * 4) = 1048576 samples, which for two
            // float channels fills the block exactly.
            audio->sample_count = kBlock / (2 * sizeof(float));
            audio->data = static_cast<float*>(malloc(kBlock));
        }
        // Three images hold 3 * 8 MiB = 24 MiB; the audio case has no pixel buffers and holds one
        // block of 8 MiB.
        const size_t held = (static_cast<size_t>(c.images) + (c.audio_samples ? 1 : 0)) * kBlock;
        EXPECT_GE(large_block_bytes(), start + held);
        free_sd_images(images, 3);
        free_sd_audio(audio);
        // A single surviving buffer would push the total to at least start + kBlock, so this fails
        // on one leak out of three as well as on a full one.
        EXPECT_LT(large_block_bytes(), start + kBlock);  // no buffer is still held
    }
}

// Image and video support exclude each other, except that versions 0, 1 and 2 with a motion module
// offer both. Version 1 gives image only without the module and image plus video with it; version
// 14 gives video only either way.
TEST_F(Context, CapabilitiesByVersion) {
    EXPECT_FALSE(sd_ctx_supports_image_generation(nullptr));
    EXPECT_FALSE(sd_ctx_supports_video_generation(nullptr));
    EXPECT_FALSE(sd_ctx_has_control_net(nullptr));
    const std::vector<int> video = {14, 21, 22, 23, 24, 27, 31, 32};
    for (int v = 0; v < VERSION_COUNT; v++) {
        bool is_video = std::find(video.begin(), video.end(), v) != video.end();
        for (bool motion : {false, true}) {
            // Each combination gets its own handle, and all of them stay alive until TearDown.
            sd_ctx_t* h = make(static_cast<SDVersion>(v), motion);
            bool animatediff = motion && (v == 0 || v == 1 || v == 2);
            EXPECT_EQ(sd_ctx_supports_image_generation(h), !is_video) << v;
            EXPECT_EQ(sd_ctx_supports_video_generation(h), is_video || animatediff) << v << " " << motion;
        }
    }
    EXPECT_FALSE(sd_ctx_has_control_net(make(VERSION_SD1)));
}

// A null handle answers the same as VERSION_SD1, so callers get a usable method without a context.
TEST_F(Context, DefaultSampleMethod) {
    const struct {
        int version;
        sample_method_t expected;
    } cases[] = {{VERSION_SD1, EULER_A_SAMPLE_METHOD},  {VERSION_SDXL, EULER_A_SAMPLE_METHOD},
                 {VERSION_SVD, EULER_A_SAMPLE_METHOD},  {VERSION_SD3, EULER_SAMPLE_METHOD},
                 {VERSION_FLUX, EULER_SAMPLE_METHOD},   {VERSION_MAGE_FLOW, EULER_SAMPLE_METHOD},
                 {VERSION_PID, LCM_SAMPLE_METHOD},      {VERSION_ESRGAN, EULER_A_SAMPLE_METHOD}};
    EXPECT_EQ(sd_get_default_sample_method(nullptr), EULER_A_SAMPLE_METHOD);
    for (const auto& c : cases) {
        EXPECT_EQ(sd_get_default_sample_method(make(static_cast<SDVersion>(c.version))), c.expected) << c.version;
    }
}

// The sample method is considered before the version: VERSION_FLUX gives FLUX_SCHEDULER for Euler,
// but LCM_SCHEDULER for LCM and SIMPLE_SCHEDULER for trailing DDIM. A method outside the enum's
// range, such as SAMPLE_METHOD_COUNT, falls back to DISCRETE_SCHEDULER.
TEST_F(Context, DefaultScheduler) {
    // Rows with this value are queried with a null handle. The version column is an int so that it
    // can hold -1 beside the real versions, which start at 0.
    const int kNoContext = -1;
    const struct {
        int version;
        sample_method_t method;
        scheduler_t expected;
    } cases[] = {
        {kNoContext, DDIM_TRAILING_SAMPLE_METHOD, SIMPLE_SCHEDULER},
        {kNoContext, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER},
        {kNoContext, LCM_SAMPLE_METHOD, LCM_SCHEDULER},
        {kNoContext, TCD_SAMPLE_METHOD, LCM_SCHEDULER},
        {kNoContext, SAMPLE_METHOD_COUNT, DISCRETE_SCHEDULER},
        {VERSION_FLUX, EULER_SAMPLE_METHOD, FLUX_SCHEDULER},
        {VERSION_FLUX_FILL, EULER_A_SAMPLE_METHOD, FLUX_SCHEDULER},
        {VERSION_FLUX_CONTROLS, HEUN_SAMPLE_METHOD, FLUX_SCHEDULER},
        {VERSION_FLEX_2, EULER_SAMPLE_METHOD, FLUX_SCHEDULER},
        {VERSION_CHROMA_RADIANCE, EULER_SAMPLE_METHOD, FLUX_SCHEDULER},
        {VERSION_OVIS_IMAGE, EULER_SAMPLE_METHOD, FLUX_SCHEDULER},
        {VERSION_FLUX, LCM_SAMPLE_METHOD, LCM_SCHEDULER},
        {VERSION_FLUX, DDIM_TRAILING_SAMPLE_METHOD, SIMPLE_SCHEDULER},
        {VERSION_FLUX2, EULER_SAMPLE_METHOD, FLUX2_SCHEDULER},
        {VERSION_FLUX2_KLEIN, EULER_SAMPLE_METHOD, FLUX2_SCHEDULER},
        {VERSION_LTXAV, EULER_SAMPLE_METHOD, LTX2_SCHEDULER},
        {VERSION_IDEOGRAM4, EULER_SAMPLE_METHOD, LOGIT_NORMAL_SCHEDULER},
        {VERSION_SDXL, EULER_A_SAMPLE_METHOD, DISCRETE_SCHEDULER},
        {VERSION_SD3, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER},
        {VERSION_PID, LCM_SAMPLE_METHOD, LCM_SCHEDULER},
        {VERSION_ESRGAN, EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER},
    };
    for (const auto& c : cases) {
        sd_ctx_t* h = c.version == kNoContext ? nullptr : make(static_cast<SDVersion>(c.version));
        EXPECT_EQ(sd_get_default_scheduler(h, c.method), c.expected) << c.version << " " << c.method;
    }
    // An EDM v-prediction denoiser wins over every other rule.
    sd_ctx_t* edm = make(VERSION_FLUX);
    // With its own denoiser, a VERSION_FLUX context would give FLUX, LCM and SIMPLE for the three
    // methods below, so an EXPONENTIAL answer can only come from the denoiser set here.
    edm->sd->denoiser = std::make_shared<EDMVDenoiser>();
    for (sample_method_t m : {EULER_SAMPLE_METHOD, LCM_SAMPLE_METHOD, DDIM_TRAILING_SAMPLE_METHOD}) {
        EXPECT_EQ(sd_get_default_scheduler(edm, m), EXPONENTIAL_SCHEDULER) << m;
    }
    // A plain v-prediction denoiser does not.
    sd_ctx_t* v = make(VERSION_SD2);
    v->sd->denoiser = std::make_shared<CompVisVDenoiser>();
    EXPECT_EQ(sd_get_default_scheduler(v, EULER_SAMPLE_METHOD), DISCRETE_SCHEDULER);
}

// Kind 3 lies past the three named generators and falls back to the same type as kind 1.
TEST_F(Context, GeneratorsByKind) {
    RuviduZodizodudGGML sd;
    const struct {
        int kind;
        const char* expected;
    } cases[] = {{0, "std_default"}, {1, "cuda"}, {2, "cpu"}, {3, "cuda"}};
    for (const auto& c : cases) {
        // Two generators of one kind are requested so that the test can check they are separate
        // objects and yet produce equal first draws.
        std::shared_ptr<RNG> a = sd.get_rng(static_cast<rng_type_t>(c.kind));
        std::shared_ptr<RNG> b = sd.get_rng(static_cast<rng_type_t>(c.kind));
        ASSERT_NE(a, nullptr);
        EXPECT_NE(a.get(), b.get());  // never shared
        std::string kind = dynamic_cast<STDDefaultRNG*>(a.get()) != nullptr ? "std_default"
                           : dynamic_cast<MT19937RNG*>(a.get()) != nullptr ? "cpu"
                           : dynamic_cast<PhiloxRNG*>(a.get()) != nullptr  ? "cuda"
                                                                            : "?";
        EXPECT_EQ(kind, c.expected) << c.kind;
        // Fresh generators start in the same state.
        EXPECT_EQ(a->randn(4), b->randn(4)) << c.kind;
    }
}

TEST_F(Context, ControlNetChecks) {
    EXPECT_FALSE(sd_ctx_load_control_net(nullptr, "cn.safetensors"));
    EXPECT_FALSE(sd_ctx_unload_control_net(nullptr));
    sd_ctx_t* h = make(VERSION_SD1);
    EXPECT_FALSE(sd_ctx_load_control_net(h, nullptr));
    // This has to run before the calls below, since they log and the lines accumulate within a
    // test.
    EXPECT_TRUE(log_lines().empty());  // the wrappers add no message

    EXPECT_FALSE(sd_ctx_load_control_net(h, ""));
    EXPECT_TRUE(logged("sd_ctx_load_control_net: empty path"));
    // make() leaves model_manager null, so a non-empty path gets past the path check and stops at
    // the manager check, before the file matters.
    EXPECT_FALSE(sd_ctx_load_control_net(h, "cn.safetensors"));
    EXPECT_TRUE(logged("sd_ctx_load_control_net: model_manager not initialized"));
    EXPECT_FALSE(sd_ctx_has_control_net(h));

    EXPECT_TRUE(sd_ctx_unload_control_net(h));  // nothing loaded
}

// The slot logic only needs a ControlNet to be present, not a real runner.
std::shared_ptr<ControlNet> placeholder_control_net() {
    static int token = 0;
    // The pointer is only good for null checks and must never be dereferenced, as no ControlNet
    // exists behind it. The deleter does nothing because the address belongs to a static int,
    // which must not be deleted.
    return std::shared_ptr<ControlNet>(reinterpret_cast<ControlNet*>(&token), [](ControlNet*) {});
}

TEST_F(Context, FailedControlNetLoadKeepsTheLoadedOne) {
    sd_ctx_t* h = make(VERSION_SD1);
    // Without a manager the load would stop at the "not initialized" check and never try the
    // missing file.
    h->sd->model_manager = std::make_shared<ModelManager>();
    h->sd->control_net = placeholder_control_net();
    h->sd->control_net_params_bytes = 1234;
    const std::string missing = "/nonexistent/dir/cn.safetensors";
    EXPECT_FALSE(sd_ctx_load_control_net(h, missing.c_str()));
    EXPECT_TRUE(logged("sd_ctx_load_control_net: failed to load '" + missing + "'"));
    EXPECT_TRUE(sd_ctx_has_control_net(h));
    // 1234 is a marker: a failed load that cleared or recomputed the byte count would change it.
    EXPECT_EQ(h->sd->control_net_params_bytes, 1234u);
}

// Unloading has to work with and without a model manager. It empties the slot, zeroes the byte
// count, and still reports success when called again with nothing loaded.
TEST_F(Context, UnloadingAControlNet) {
    for (bool with_manager : {false, true}) {
        sd_ctx_t* h = make(VERSION_SDXL);
        if (with_manager) {
            h->sd->model_manager = std::make_shared<ModelManager>();
        }
        h->sd->control_net = placeholder_control_net();
        h->sd->control_net_params_bytes = 99;
        EXPECT_TRUE(sd_ctx_unload_control_net(h)) << with_manager;
        EXPECT_FALSE(sd_ctx_has_control_net(h));
        EXPECT_EQ(h->sd->control_net_params_bytes, 0u);
        EXPECT_TRUE(sd_ctx_unload_control_net(h));  // nothing left to unload
    }
}

// The rows sit on both edges of the family: 14 is out and 15 is in, 45 is in and 46 is out.
// Inserting a version in the middle of the enum shifts these numbers.
TEST(VersionFamilies, TransformerFamilies) {
    const struct {
        int version;
        bool dit;
    } cases[] = {{0, false}, {9, false}, {14, false}, {15, true}, {16, true},
                 {31, true}, {45, true}, {46, false}, {47, false}, {63, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(sd_version_is_dit(static_cast<SDVersion>(c.version)), c.dit) << c.version;
    }
}

}  // namespace
