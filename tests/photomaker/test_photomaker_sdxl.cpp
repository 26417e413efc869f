// PhotoMaker on the seeded random SDXL set: the path the published encoders
// are made for (two text towers, 768 + 1280 = 2048-wide prompt embeddings),
// with the encoders' own widths narrowed but fusing into the full 2048.
// Version 1 and version 2 (with a face-embedding file) through new_sd_ctx
// and generate_image: the identity condition changes the image from the
// step style strength gives; strength 100 gives exactly the image of the
// prompt without the trigger; a request PhotoMaker turns off gives exactly
// the image of the same prompt without ID images. No reference pipeline
// exists for these requests, so these are the properties tested.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/fixture_model.h"
#include "common/image_diff.h"
#include "common/log_capture.h"
#include "setup/engine_context.h"
#include "extensions/photomaker_extension.h"
#include "photomaker/photomaker_requests.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "ruvidu-zodizodud.h"
#include "test_model/lora.h"
#include "test_model/photomaker.h"
#include "test_model/sdxl.h"
#include "test_model/test_model.h"

namespace {

std::string take_log() { return qd_test::InfoLog::take(); }

qd_test::PhotoMakerTestSpec encoder_spec(bool v2) {
    qd_test::PhotoMakerTestSpec s;
    s.projection_2 = 2048 - s.tower.projection;
    s.v2 = v2;
    s.depth = 1;
    s.ff_mult = 1;
    s.f16 = true;
    return s;
}

PhotoMakerSizes encoder_sizes(bool v2) { return qd_test::photomaker_sizes_of(encoder_spec(v2)); }

// A kohya LoRA of two layers of the SDXL UNet (a projection into a
// transformer and a cross-attention key of the middle block): the file's
// UNet part, which PhotoMaker requires.
std::vector<qd_test::LoraTensor> sdxl_unet_lora() {
    const std::pair<const char*, std::pair<int64_t, int64_t>> layers[] = {
        {"lora_unet_input_blocks_4_1_proj_in", {64, 64}},
        {"lora_unet_middle_block_1_transformer_blocks_0_attn2_to_k", {128, 2048}},
    };
    std::vector<qd_test::LoraTensor> out;
    const int64_t rank = 4;
    for (const auto& [key, shape] : layers) {
        const std::string k = key;
        for (const auto& [part, dims] :
             {std::make_pair(".lora_down.weight", std::vector<int64_t>{rank, shape.second}),
              std::make_pair(".lora_up.weight", std::vector<int64_t>{shape.first, rank})}) {
            qd_test::TestModelTensor t;
            t.name = k + part;
            t.torch_shape = dims;
            t.value_name = "lora:" + t.name;
            t.value_shape = dims;
            out.push_back({t.name, dims, qd_test::test_model_values(t), "F32"});
        }
        out.push_back({k + ".alpha", {}, {2.0f}, "F32"});
    }
    return out;
}

bool write_photomaker_file(const std::string& path, bool v2, std::string* error) {
    std::vector<qd_test::LoraTensor> tensors;
    for (const auto& t : qd_test::photomaker_test_tensors(encoder_spec(v2), true)) {
        tensors.push_back({t.name, t.torch_shape, qd_test::test_model_values(t), t.f16 ? "F16" : "F32"});
    }
    const std::vector<qd_test::LoraTensor> lora = sdxl_unet_lora();
    tensors.insert(tensors.end(), lora.begin(), lora.end());
    return qd_test::write_lora_tensors(path, qd_test::LoraFileFormat::Safetensors, tensors, error);
}


constexpr uint32_t kPhotoSteps[4] = {5, 9, 70, 13};
struct Photo : qd_test::Photo {
    Photo(uint32_t w, uint32_t h, int seed) : qd_test::Photo(w, h, seed, kPhotoSteps) {}
};

class PhotoMakerSdxl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        set_ = qd_test::ensure_sdxl_test_model(qd_test::TestModelFormat::Safetensors, &error);
        ASSERT_FALSE(set_.empty()) << error;
        for (bool v2 : {false, true}) {
            pm_[v2] = qd_test::ensure_cached_model(
                v2 ? "photomaker-v2-sdxl.safetensors" : "photomaker-v1-sdxl.safetensors",
                [v2](const std::string& p, std::string* err) { return write_photomaker_file(p, v2, err); }, &error);
            ASSERT_FALSE(pm_[v2].empty()) << error;
        }
        for (int faces : {2, 3}) {
            faces_[faces - 2] = qd_test::ensure_cached_model(
                "photomaker-sdxl-faces" + std::to_string(faces) + ".bin",
                [faces](const std::string& p, std::string* err) {
                    if (qd_test::write_face_file(p, "input.photomaker.sdxl.faces", 512, faces)) return true;
                    if (err) *err = "cannot write " + p;
                    return false;
                }, &error);
            ASSERT_FALSE(faces_[faces - 2].empty()) << error;
        }
        log_ = new qd_test::InfoLog();
    }
    static void TearDownTestSuite() {
        delete log_;
        log_ = nullptr;
    }
    void TearDown() override {
        if (ctx_ != nullptr) free_sd_ctx(ctx_);
        ctx_ = nullptr;
        set_photomaker_test_sizes(PhotoMakerSizes());
    }

    sd_ctx_t* open(bool v2) {
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path = set_.c_str();
        cp.photo_maker_path = pm_[v2].c_str();
        cp.n_threads = 2;
        cp.rng_type = CPU_RNG;
        cp.sampler_rng_type = CPU_RNG;
        cp.eager_load = true;  // weights stay loaded between the requests
        set_photomaker_test_sizes(encoder_sizes(v2));
        qd_test::sdxl_install_clip_sizes();
        ctx_ = new_sd_ctx(&cp);
        clip_sizes_testing::reset();
        return ctx_;
    }

    // One 64x64 image in two Euler steps without guidance; empty when the
    // call fails.
    std::vector<uint8_t> generate(const char* prompt, const sd_image_t* ids, int count, float style,
                                  const std::string& faces) {
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt = prompt;
        p.width = 64;
        p.height = 64;
        p.seed = 11;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps = 2;
        // One network evaluation per step: the properties below need no
        // guidance, and the suite stays short.
        p.sample_params.guidance.txt_cfg = 1.0f;
        p.photo_maker.id_images = ids;
        p.photo_maker.id_images_count = count;
        p.photo_maker.style_strength = style;
        p.photo_maker.id_embed_path = faces.empty() ? nullptr : faces.c_str();
        return qd_test::single_image_bytes(ctx_, p);
    }

    static std::string set_, pm_[2], faces_[2];
    static qd_test::InfoLog* log_;
    sd_ctx_t* ctx_ = nullptr;
};
std::string PhotoMakerSdxl::set_;
std::string PhotoMakerSdxl::pm_[2];
std::string PhotoMakerSdxl::faces_[2];
qd_test::InfoLog* PhotoMakerSdxl::log_ = nullptr;

TEST_F(PhotoMakerSdxl, BothVersionsOnTheFullWidthConditioner) {
    const Photo a(48, 56, 1), b(72, 40, 2);
    const sd_image_t ids[2] = {a.image, b.image};
    for (bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "version 2" : "version 1");
        take_log();
        ASSERT_NE(open(v2), nullptr) << take_log();
        ASSERT_EQ(ctx_->sd->version, VERSION_SDXL);
        ASSERT_EQ(ctx_->sd->extensions.size(), 1u);
        const std::string two_faces = v2 ? faces_[0] : std::string();
        // The prompt with the trigger but no ID images (PhotoMaker not asked
        // for) and, for version 1, the prompt without the trigger: both with
        // the file's LoRA. Version 2 shares the strength rule with version
        // 1; its rows are the face file's.
        std::vector<uint8_t> plain;
        if (!v2) {
            plain = generate("a photo of a man", nullptr, 0, 20.0f, "");
            ASSERT_FALSE(plain.empty()) << take_log();
        }
        const std::vector<uint8_t> trigger_kept = generate("a photo of a man img", nullptr, 0, 20.0f, "");
        ASSERT_FALSE(trigger_kept.empty()) << take_log();
        EXPECT_NE(take_log().find("Provided PhotoMaker model file, but NO input ID images"), std::string::npos);
        struct Case {
            const char* what;
            float style;
            std::string faces;
            const char* message;
            const std::vector<uint8_t>* same_as;  // null: differs from the images above
        };
        std::vector<Case> cases = {{"style 0: from the first step", 0.0f, two_faces,
                                    "PHOTOMAKER: start_merge_step: 0", nullptr}};
        if (!v2) {
            cases.push_back({"style 100: never applied, trigger removed", 100.0f, two_faces,
                             "PHOTOMAKER: start_merge_step: 2", &plain});
        } else {
            cases.push_back({"three faces for two images: turned off", 0.0f, faces_[1],
                             "PhotoMaker image count (2) does NOT match ID embeds (3)", &trigger_kept});
            cases.push_back({"no face file: turned off", 0.0f, "",
                             "NO valid ID embeds file for PM v2", &trigger_kept});
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::vector<uint8_t> got = generate("a photo of a man img", ids, 2, c.style, c.faces);
            const std::string log = take_log();
            ASSERT_EQ(got.size(), trigger_kept.size()) << log;
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
            if (c.same_as != nullptr) {
                EXPECT_EQ(got, *c.same_as);
                EXPECT_EQ(c.same_as == &plain, log.find("Photomaker ID Stacking") != std::string::npos);
            } else {
                EXPECT_NE(log.find("Photomaker ID Stacking"), std::string::npos) << log;
                if (!plain.empty()) {
                    EXPECT_GE(qd_test::most_different(got, plain), 2);
                }
                EXPECT_GE(qd_test::most_different(got, trigger_kept), 2);
            }
        }
        free_sd_ctx(ctx_);
        ctx_ = nullptr;
    }
}

}  // namespace
