// PhotoMaker through the engine interface: the seeded random SD 1.x set
// (one 768-wide CLIP tower, the conditioner PhotoMaker works with) and a
// PhotoMaker file holding a narrow version 1 ID encoder whose projections
// add up to 768, plus its UNet LoRA. Requests with ID images and the
// trigger word: style strength 100 never applies the ID condition and gives
// the image of the prompt without the trigger; lower strengths apply it from
// their start step on. A file without its LoRA fails every request; a
// damaged file leaves the context without PhotoMaker, with a warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/image_diff.h"
#include "common/log_capture.h"
#include "setup/engine_context.h"
#include "extensions/photomaker_extension.h"
#include "photomaker/photomaker_requests.h"
#include "ruvidu-zodizodud.h"
#include "test_model/lora.h"
#include "test_model/photomaker.h"
#include "test_model/test_model.h"

namespace {

std::string take_log() { return qd_test::InfoLog::take(); }

qd_test::PhotoMakerTestSpec encoder_spec() {
    qd_test::PhotoMakerTestSpec s;
    s.projection_2 = 768 - s.tower.projection;
    return s;
}

PhotoMakerSizes encoder_sizes() { return qd_test::photomaker_sizes_of(encoder_spec()); }

// The encoder's tensors under their published names, then (with_lora) the
// kohya LoRA of the test set's UNet.
bool write_photomaker_file(const std::string& path, bool with_lora, std::string* error) {
    std::vector<qd_test::LoraTensor> tensors;
    for (const auto& t : qd_test::photomaker_test_tensors(encoder_spec(), true)) {
        tensors.push_back({t.name, t.torch_shape, qd_test::test_model_values(t), "F32"});
    }
    if (with_lora) {
        qd_test::TestSetLoraOptions o;
        o.text_encoder = false;
        std::vector<qd_test::LoraTensor> lora;
        if (!qd_test::test_set_kohya_lora(qd_test::test_model_fixtures_dir(), o, lora, error)) return false;
        tensors.insert(tensors.end(), lora.begin(), lora.end());
    }
    return qd_test::write_lora_tensors(path, qd_test::LoraFileFormat::Safetensors, tensors, error);
}

constexpr uint32_t kPhotoSteps[4] = {5, 9, 70, 13};
struct Photo : qd_test::Photo {
    Photo(uint32_t w, uint32_t h, int seed) : qd_test::Photo(w, h, seed, kPhotoSteps) {}
};

class PhotoMakerGenerate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        set_ = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
        ASSERT_FALSE(set_.empty()) << error;
        pm_ = qd_test::ensure_cached_model(
            "photomaker-v1-768.safetensors",
            [](const std::string& p, std::string* err) { return write_photomaker_file(p, true, err); }, &error);
        ASSERT_FALSE(pm_.empty()) << error;
        no_lora_ = qd_test::ensure_cached_model(
            "photomaker-v1-768-no-lora.safetensors",
            [](const std::string& p, std::string* err) { return write_photomaker_file(p, false, err); }, &error);
        ASSERT_FALSE(no_lora_.empty()) << error;
        log_ = new qd_test::InfoLog();
        set_photomaker_test_sizes(encoder_sizes());
    }
    static void TearDownTestSuite() {
        set_photomaker_test_sizes(PhotoMakerSizes());
        delete log_;
        log_ = nullptr;
    }
    void TearDown() override {
        if (ctx_ != nullptr) free_sd_ctx(ctx_);
        ctx_ = nullptr;
    }

    sd_ctx_t* open(const std::string& photomaker) {
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path = set_.c_str();
        cp.photo_maker_path = photomaker.c_str();
        cp.n_threads = 2;
        cp.rng_type = CPU_RNG;
        cp.sampler_rng_type = CPU_RNG;
        ctx_ = new_sd_ctx(&cp);
        return ctx_;
    }

    // One 64x64 image in three Euler steps (or `steps` from `init` at
    // `strength`); empty when the call fails.
    std::vector<uint8_t> generate(const char* prompt, const sd_image_t* ids, int count, float style,
                                  const sd_image_t* init = nullptr, int steps = 3, float strength = 1.0f) {
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt = prompt;
        p.width = 64;
        p.height = 64;
        p.seed = 11;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps = steps;
        if (init != nullptr) {
            p.init_image = *init;
            p.strength = strength;
        }
        p.photo_maker.id_images = ids;
        p.photo_maker.id_images_count = count;
        p.photo_maker.style_strength = style;
        return qd_test::single_image_bytes(ctx_, p);
    }

    static std::string set_, pm_, no_lora_;
    static qd_test::InfoLog* log_;
    sd_ctx_t* ctx_ = nullptr;
};
std::string PhotoMakerGenerate::set_;
std::string PhotoMakerGenerate::pm_;
std::string PhotoMakerGenerate::no_lora_;
qd_test::InfoLog* PhotoMakerGenerate::log_ = nullptr;

TEST_F(PhotoMakerGenerate, StyleStrengthDecidesFromWhichStepTheIdentityApplies) {
    ASSERT_NE(open(pm_), nullptr) << take_log();
    ASSERT_EQ(ctx_->sd->extensions.size(), 1u);
    EXPECT_STREQ(ctx_->sd->extensions[0]->name(), "photomaker");
    const Photo a(48, 56, 1), b(72, 40, 2);
    const sd_image_t ids[2] = {a.image, b.image};
    take_log();
    // Without ID images: the plain prompt (with the LoRA).
    const std::vector<uint8_t> plain = generate("a photo of a man", nullptr, 0, 20.0f);
    ASSERT_FALSE(plain.empty()) << take_log();
    EXPECT_NE(take_log().find("Provided PhotoMaker model file, but NO input ID images"), std::string::npos);
    struct Case {
        const char* what;
        float style;
        int least_change;  // 0: the image of the plain prompt
        const char* message;
    };
    // The late steps move the image of this small random model little (the
    // last step alone by less than one level in every pixel).
    const Case cases[] = {
        {"style 100: never applied, trigger removed", 100.0f, 0, "PHOTOMAKER: start_merge_step: 3"},
        {"style 50: from step 2", 50.0f, 1, "PHOTOMAKER: start_merge_step: 1"},
        {"style 0: from step 1", 0.0f, 3, "PHOTOMAKER: start_merge_step: 0"},
    };
    std::vector<std::vector<uint8_t>> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> got = generate("a photo of a man img", ids, 2, c.style);
        const std::string log = take_log();
        ASSERT_EQ(got.size(), plain.size()) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        if (c.least_change == 0) {
            EXPECT_EQ(got, plain);
        } else {
            EXPECT_GE(qd_test::most_different(got, plain), c.least_change);
        }
        for (const auto& s : seen) EXPECT_GT(qd_test::most_different(got, s), 0);
        seen.push_back(got);
    }
    // A prompt without the trigger: PhotoMaker off for the request, the
    // image of that prompt.
    EXPECT_EQ(generate("a photo of a man", ids, 2, 0.0f), plain);
    EXPECT_NE(take_log().find("PhotoMaker trigger word 'img' was not found in prompt"), std::string::npos);
}

// img2img runs only the last steps of the schedule, and the step numbers the
// identity merge compares with count the steps that run: the style strength
// is a share of those. 8 steps at strength 0.5 run trunc(8 x 0.5) + 1 = 5
// steps; style 40 merges from step 2 of them (a share of the full 8 would
// say 3, and style 80 would say 6: an identity that never applies).
TEST_F(PhotoMakerGenerate, Img2ImgStyleStrengthIsAShareOfTheStepsThatRun) {
    ASSERT_NE(open(pm_), nullptr) << take_log();
    const Photo a(48, 56, 1);
    const Photo init(64, 64, 3);
    take_log();
    const std::vector<uint8_t> plain = generate("a photo of a man", nullptr, 0, 40.0f, &init.image, 8, 0.5f);
    ASSERT_FALSE(plain.empty()) << take_log();
    take_log();
    struct Case {
        float style;
        const char* message;
    };
    for (const Case& c : {Case{40.0f, "PHOTOMAKER: start_merge_step: 2"}, Case{80.0f, "PHOTOMAKER: start_merge_step: 4"}}) {
        SCOPED_TRACE(c.style);
        const std::vector<uint8_t> got = generate("a photo of a man img", &a.image, 1, c.style, &init.image, 8, 0.5f);
        const std::string log = take_log();
        ASSERT_EQ(got.size(), plain.size()) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // The identity took part in the steps that ran.
        EXPECT_GT(qd_test::most_different(got, plain), 0);
    }
}

TEST_F(PhotoMakerGenerate, ItsLoraIsRequired) {
    ASSERT_NE(open(no_lora_), nullptr) << take_log();
    take_log();
    EXPECT_TRUE(generate("a photo of a man", nullptr, 0, 20.0f).empty());
    EXPECT_NE(take_log().find(no_lora_), std::string::npos);
}

TEST_F(PhotoMakerGenerate, DamagedFilesLeaveTheContextWithoutPhotoMaker) {
    const std::string truncated = qd_test::test_model_cache_dir() + "/photomaker-truncated.safetensors";
    {
        std::ifstream in(pm_, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(truncated, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 3));
    }
    for (const std::string& path : {truncated, std::string("/nowhere/photomaker.safetensors")}) {
        SCOPED_TRACE(path);
        take_log();
        ASSERT_NE(open(path), nullptr) << take_log();
        EXPECT_NE(take_log().find("loading stacked ID embedding from '" + path + "' failed"), std::string::npos);
        EXPECT_TRUE(ctx_->sd->extensions.empty());
        free_sd_ctx(ctx_);
        ctx_ = nullptr;
    }
}

}  // namespace
