// Request resolution, the sample plan, reference-image settings and the
// small helpers of the pipeline and the sampling driver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/tensor/tensor_ops.h"
#include "pipeline/image_pipeline.h"
#include "pipeline/fakes.h"
#include "runtime/denoiser.h"
#include "pipeline/sampling_driver.h"

namespace {

// Copies the raw parameters into a request without resolving it. Tests that need aligned sizes,
// defaults and warnings call resolve on the result themselves.
GenerationRequest request_for(FakeEngine& e, const sd_img_gen_params_t& p) {
    return GenerationRequest::from_image_params(&e.ctx, p);
}

TEST(RequestResolution, AlignsSizeToTheModelMultiple) {
    // w and h are the requested size, ew and eh the size after rounding up.
    struct Case {
        int w, h, ew, eh;
        bool warns;
    };
    // Each side is rounded up to a multiple of 64 on its own: 500 becomes 512 and 300 becomes 320,
    // while 65 becomes 128 because it is one past a multiple. A side of 1 still gets a full 64.
    // 512 is already a multiple and has to stay silent.
    const Case cases[] = {{500, 300, 512, 320, true}, {512, 512, 512, 512, false}, {1, 65, 64, 128, true}};
    for (const Case& c : cases) {
        FakeEngine e;
        // The capture has to exist before resolve runs, or the messages it is asked about would be
        // missed.
        Capture cap;
        sd_img_gen_params_t p = basic_request(c.w, c.h, 4, 1);
        GenerationRequest r = request_for(e, p);
        r.resolve(&e.ctx);
        EXPECT_EQ(r.width, c.ew);
        EXPECT_EQ(r.height, c.eh);
        const std::string msg = "align generation request up " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                                " to " + std::to_string(c.ew) + "x" + std::to_string(c.eh) + " (multiple=64)";
        // The aligned case looks for a line reading 512x512 to 512x512 and expects not to find it.
        EXPECT_EQ(cap.has(msg, SD_LOG_LEVEL_WARN), c.warns) << msg;
    }
}

TEST(RequestResolution, HiresSettings) {
    // ew and eh are compared only when hires stays enabled, so the disabled rows leave them at 0.
    // A null warning means that no message is checked.
    struct Case {
        hires_upscaler_kind_t upscaler;
        const char* model_path;
        float scale;
        int tw, th;
        int custom_count;
        bool enabled;
        int ew, eh;
        const char* warning;
    };
    // The request stores only a pointer to the sigmas, so the array is static and outlives every
    // case.
    static const float sig[1] = {1.0f};
    // The first four rows end with hires switched off: no upscaler, an enum value out of range, a
    // model upscaler with an empty path, and a scale of 0. With no target size the scale decides:
    // 512 x 1.5 = 768. A target width of 1000 with no height becomes 1000x1000, which then aligns
    // to 1024x1024 although the scale is 1.
    const Case cases[] = {
        {HIRES_UPSCALER_NONE, nullptr, 2.0f, 0, 0, 0, false, 0, 0, nullptr},
        {static_cast<hires_upscaler_kind_t>(10), nullptr, 2.0f, 0, 0, 0, false, 0, 0,
         "hires upscaler '10' is invalid, disabling hires"},
        {HIRES_UPSCALER_MODEL, "", 2.0f, 0, 0, 0, false, 0, 0, "hires model upscaler requires a model path"},
        {HIRES_UPSCALER_LATENT, nullptr, 0.0f, 0, 0, 0, false, 0, 0, "hires scale must be positive"},
        {HIRES_UPSCALER_LATENT, nullptr, 1.5f, 0, 0, 0, true, 768, 768, nullptr},
        {HIRES_UPSCALER_LATENT, nullptr, 1.0f, 1000, 0, 0, true, 1024, 1024, "align hires target up 1000x1000 to 1024x1024"},
        {HIRES_UPSCALER_LATENT, nullptr, 2.0f, 0, 0, 1, true, 1024, 1024, "hires custom sigmas requires at least two values"},
    };
    for (const Case& c : cases) {
        FakeEngine e;
        Capture cap;
        sd_img_gen_params_t p = basic_request(512, 512, 4, 1);
        // Hires is always requested, so a false result comes from resolve turning it off.
        p.hires.enabled = true;
        p.hires.upscaler = c.upscaler;
        p.hires.model_path = c.model_path;
        p.hires.scale = c.scale;
        p.hires.target_width = c.tw;
        p.hires.target_height = c.th;
        p.hires.custom_sigmas = c.custom_count > 0 ? sig : nullptr;
        p.hires.custom_sigmas_count = c.custom_count;
        GenerationRequest r = request_for(e, p);
        r.resolve(&e.ctx);
        EXPECT_EQ(r.hires.enabled, c.enabled) << static_cast<int>(c.upscaler);
        if (c.enabled) {
            EXPECT_EQ(r.hires.target_width, c.ew);
            EXPECT_EQ(r.hires.target_height, c.eh);
        }
        if (c.warning != nullptr) {
            EXPECT_TRUE(cap.has(c.warning, SD_LOG_LEVEL_WARN)) << c.warning;
        }
        // A single sigma cannot describe a step, which needs a start and an end. The list is
        // dropped by setting its count to 0, yet hires itself stays on.
        if (c.custom_count == 1) {
            EXPECT_EQ(r.hires.custom_sigmas_count, 0);
        }
    }
}

TEST(RequestResolution, GuidanceFlags) {
    // txt and img are the requested guidance values, with INFINITY for an unset image guidance.
    // img_after is the image guidance that remains once the request is resolved.
    struct Case {
        SDVersion version;
        float txt, img;
        bool uncond, img_cond;
        float img_after;
        const char* warning;
    };
    // In these rows the unconditional pass is needed when the text guidance is not 1 or when image
    // guidance is active. The image-conditioned pass needs a pix2pix model and an image guidance
    // other than 1. On plain SD1 an image guidance of 1.5 is therefore warned about and put back
    // to 1. A text guidance of 0 still needs the unconditional pass, since the result then
    // consists of it alone.
    const Case cases[] = {
        {VERSION_SD1, 7.0f, INFINITY, true, false, 1.0f, nullptr},
        {VERSION_SD1, 7.0f, 1.5f, true, false, 1.0f, "3-conditioning CFG is not supported with this model"},
        {VERSION_SD1_PIX2PIX, 7.0f, 1.5f, true, true, 1.5f, nullptr},
        // An unset image guidance is 1 (none), not the text guidance; at
        // 1 / 1.5 the image guidance still runs.
        {VERSION_SDXL_PIX2PIX, 7.5f, INFINITY, true, false, 1.0f, nullptr},
        {VERSION_SD1_PIX2PIX, 1.0f, 1.5f, true, true, 1.5f, nullptr},
        {VERSION_SD1, 1.0f, INFINITY, false, false, 1.0f, nullptr},
        {VERSION_SD1, 0.0f, INFINITY, true, false, 1.0f, "unconditioned mode, images won't follow the prompt"},
        {VERSION_SD1, 0.5f, INFINITY, true, false, 1.0f, "cfg value out of expected range"},
        {VERSION_SDXL_INPAINT, 1.0f, 1.0f, false, false, 1.0f, nullptr},
    };
    for (const Case& c : cases) {
        FakeEngine e(c.version);
        Capture cap;
        sd_img_gen_params_t p = basic_request(64, 64, 4, 1);
        p.sample_params.guidance.txt_cfg = c.txt;
        p.sample_params.guidance.img_cfg = c.img;
        GenerationRequest r = request_for(e, p);
        r.resolve(&e.ctx);
        EXPECT_EQ(r.use_uncond, c.uncond) << c.txt << " " << c.img;
        EXPECT_EQ(r.use_img_cond, c.img_cond) << c.txt << " " << c.img;
        // Exact comparison is fine because the guidance values are either passed through or
        // replaced by 1, not computed.
        EXPECT_EQ(r.guidance.img_cfg, c.img_after);
        EXPECT_EQ(r.guidance.txt_cfg, c.txt);
        if (c.warning != nullptr) {
            EXPECT_TRUE(cap.has(c.warning, SD_LOG_LEVEL_WARN)) << c.warning;
        }
        // The log gives the values sampling uses.
        char used[80];
        // For SD1 with 7 and 1.5 the expected text is "guidance: txt_cfg 7.00, img_cfg 1.00": the
        // value left after the reset, not the one requested.
        std::snprintf(used, sizeof(used), "guidance: txt_cfg %.2f, img_cfg %.2f", c.txt, c.img_after);
        EXPECT_TRUE(cap.has(used, SD_LOG_LEVEL_INFO)) << used;
    }
}

TEST(RequestResolution, SeedAndTimestepShift) {
    FakeEngine sd1;
    // A seed of -1 asks for a random one; the test can only require that the resolved seed is not
    // negative.
    sd_img_gen_params_t p = basic_request(64, 64, 4, -1);
    p.sample_params.shifted_timestep = 500;
    Capture cap;
    GenerationRequest r = request_for(sd1, p);
    r.resolve(&sd1.ctx);
    EXPECT_GE(r.seed, 0);
    // SD1 drops the shift to 0 and warns instead of failing the request.
    EXPECT_EQ(r.shifted_timestep, 0);
    EXPECT_TRUE(cap.has("timestep shifting is only supported for SDXL models!", SD_LOG_LEVEL_WARN));
    FakeEngine xl(VERSION_SDXL);
    // The same parameters serve again: resolving the first request changed only its own copy, so p
    // still holds the shift of 500.
    GenerationRequest r2 = request_for(xl, p);
    r2.resolve(&xl.ctx);
    EXPECT_EQ(r2.shifted_timestep, 500);
}

// The request names no sample method, so the plan has to choose one for the model version.
TEST(SamplePlanTest, AutomaticMethodEtaAndSigmaCount) {
    FakeEngine e(VERSION_SDXL);
    sd_img_gen_params_t p = basic_request(64, 64, 30, 1);
    GenerationRequest r = request_for(e, p);
    r.resolve(&e.ctx);
    SamplePlan plan;
    plan.sample_steps = 30;
    // INFINITY marks eta as unset; a finite value would be kept as it is.
    plan.eta = INFINITY;
    plan.resolve(&e.ctx, r, p.sample_params);
    EXPECT_EQ(plan.sample_method, EULER_A_SAMPLE_METHOD);
    EXPECT_EQ(plan.eta, 1.0f);
    // A schedule holds one value more than it has steps, since each step runs from one sigma to
    // the next: 30 steps need 31 values, the last of them 0.
    EXPECT_EQ(plan.sigmas.size(), 31u);
    EXPECT_EQ(plan.sigmas.back(), 0.0f);
    // The default depends on both version and method: plain Euler gives 0 on SD1 but 8 on HiDream
    // O1, while the ancestral method above gives 1.
    EXPECT_EQ(resolve_eta(VERSION_SD1, EULER_SAMPLE_METHOD, INFINITY), 0.0f);
    EXPECT_EQ(resolve_eta(VERSION_HIDREAM_O1, EULER_SAMPLE_METHOD, INFINITY), 8.0f);
    // An explicit 0.3 wins over the ancestral method's default of 1.
    EXPECT_EQ(resolve_eta(VERSION_SD1, EULER_A_SAMPLE_METHOD, 0.3f), 0.3f);
}

TEST(SamplePlanTest, CustomSigmasOverrideStepCounts) {
    // steps goes into the request and the plan alike; total and sample are the two step counts
    // expected after resolve.
    struct Case {
        int steps;
        int count;
        int total, sample;
        bool warns;
    };
    // The list sets the count whatever the request held: more than the
    // cap, none, a negative count or fewer than the list.
    const Case cases[] = {{20, 11, 10, 10, true},   {10, 11, 10, 10, false}, {5000, 11, 10, 10, true},
                          {0, 11, 10, 10, true},    {-1, 11, 10, 10, true},  {4, 11, 10, 10, true}};
    std::vector<float> sig;
    for (int i = 0; i < 11; i++) {
        // The list runs 10, 9, ... 0, so 11 values make 10 steps.
        sig.push_back(10.0f - i);
    }
    for (const Case& c : cases) {
        FakeEngine e;
        Capture cap;
        sd_img_gen_params_t p = basic_request(64, 64, c.steps, 1);
        // The parameters borrow the list, so sig has to stay alive and unchanged while the plan is
        // resolved.
        p.sample_params.custom_sigmas = sig.data();
        p.sample_params.custom_sigmas_count = c.count;
        GenerationRequest r = request_for(e, p);
        SamplePlan plan;
        plan.sample_steps = c.steps;
        plan.resolve(&e.ctx, r, p.sample_params);
        EXPECT_EQ(plan.total_steps, c.total);
        EXPECT_EQ(plan.sample_steps, c.sample);
        // The plan must hold the caller's values unchanged and in order, with no scheduler applied
        // and no extra zero at the end.
        EXPECT_EQ(plan.sigmas, std::vector<float>(sig.begin(), sig.begin() + c.count));
        // Only the row that asked for exactly 10 steps agrees with 11 sigmas and stays silent.
        EXPECT_EQ(cap.has("total_steps != custom_sigmas_count - 1", SD_LOG_LEVEL_WARN), c.warns);
    }
}

TEST(Img2ImgSchedule, DefaultAndNoiseLevelModes) {
    std::vector<float> sig;
    for (int i = 0; i <= 20; i++) {
        // Index i holds (20 - i) / 20, so index 4 is 0.8, index 10 is 0.5 and index 20 is the
        // final 0. The expected indices in the table follow from this.
        sig.push_back(static_cast<float>(20 - i) / 20.0f);  // 1.0 .. 0 in steps of 0.05
    }
    // first_index tells how many leading sigmas are cut off, which fixes the length of what
    // remains.
    struct Case {
        float strength;
        const char* args;
        size_t first_index;  // of the original list
        float first_value;   // NaN: the original value
    };
    // By default t_enc is 20 x strength cut to a whole number, and the list starts at 20 - t_enc -
    // 1: strength 0.75 gives 15 and index 4, strength 0.5 gives 10 and index 9. With strength as
    // noise level, the start is the first sigma at or below the strength, but at most index 19 so
    // that one step is left. force_first_sigma then replaces that sigma by the strength itself:
    // 0.52 in place of 0.5.
    const Case cases[] = {
        {0.75f, nullptr, 4, NAN},                                         // t_enc 15
        {0.999f, nullptr, 0, NAN},                                        // t_enc 19
        {1.0f, nullptr, 0, NAN},                                          // whole schedule
        {1.0f, "strength_as_noise_level=true", 0, NAN},                   // whole schedule
        {-0.5f, nullptr, 19, NAN},                                        // treated as 0: one step
        {0.5f, "strength_as_noise_level=true", 10, NAN},                  // first sigma <= 0.5
        {0.01f, "strength_as_noise_level=true", 19, NAN},                 // only the final 0 is below: n - 2
        {0.52f, "strength_as_noise_level=true,force_first_sigma=true", 10, 0.52f},
        {0.5f, "force_first_sigma=true", 9, NAN},                         // no effect in the default mode
        {0.5f, "strength_as_noise_level=maybe", 9, NAN},                  // invalid flag: default mode
    };
    for (const Case& c : cases) {
        Capture cap;
        SamplePlan plan;
        // Steps and sigmas are set to a matching full schedule, because the function shortens both
        // in place.
        plan.sample_steps = 20;
        plan.sigmas = sig;
        // a flow denoiser maps noise level to sigma unchanged
        DiscreteFlowDenoiser den;
        shorten_sigmas_for_img2img(&den, c.strength, c.args, plan);
        // A null argument string is replaced by an empty one, since a std::string cannot be joined
        // with a null pointer.
        const std::string what = std::to_string(c.strength) + " " + (c.args ? c.args : "");
        ASSERT_EQ(plan.sigmas.size(), sig.size() - c.first_index) << what;
        // The step count has to follow the cut list. Starting at index 4 leaves 17 sigmas and 16
        // steps.
        EXPECT_EQ(plan.sample_steps, static_cast<int>(plan.sigmas.size()) - 1) << what;
        // NaN compares unequal even to itself, so the marker for "keep the original value" has to
        // be tested with isnan.
        EXPECT_EQ(plan.sigmas[0], std::isnan(c.first_value) ? sig[c.first_index] : c.first_value) << what;
        // Only the row with the invalid flag value also has to produce a warning; its schedule is
        // that of the default mode.
        if (c.args != nullptr && std::string(c.args).find("maybe") != std::string::npos) {
            EXPECT_TRUE(cap.has("ignoring invalid img2img sample arg 'strength_as_noise_level=maybe'",
                                SD_LOG_LEVEL_WARN));
        }
    }
}

TEST(RefImageParamsTest, PresetsAndOverrides) {
    // log is a message that has to appear at the given level. A null log means that no preset may
    // be announced.
    struct Case {
        SDVersion version;
        const char* args;
        bool pass_to_vlm;
        Rope::RefIndexMode mode;
        int32_t vlm_mode;  // 0 none, 1 longest side, 2 area
        int vlm_min, vlm_max;
        const char* log;
        sd_log_level_t level;
    };
    using M = Rope::RefIndexMode;
    // The model version picks a starting preset, if it has one, and the argument items then change
    // it. In "preset=qwen,vlm_resize_mode=none" the preset fills all fields and the second item
    // turns off just the resize. vlm_size sets both limits and wins over vlm_min_size before it
    // and vlm_max_size after it, so both end at 512. Names are case sensitive: "Increase" and
    // "Area" are refused and the earlier value stays. A size of -1 means no limit was set.
    const Case cases[] = {
        {VERSION_SDXL, "", false, M::FIXED, 2, -1, -1, nullptr, SD_LOG_LEVEL_INFO},
        {VERSION_QWEN_IMAGE, "", true, M::INCREASE, 2, -1, -1, "Using 'qwen' preset for reference images",
         SD_LOG_LEVEL_INFO},
        {VERSION_QWEN_IMAGE, "preset=flux2", false, M::INCREASE, 0, -1, -1, "Using 'flux2' preset",
         SD_LOG_LEVEL_INFO},
        {VERSION_FLUX, "preset=default", false, M::FIXED, 0, -1, -1, "Using 'flux_kontext' preset",
         SD_LOG_LEVEL_INFO},
        {VERSION_SD1, "preset=foo", false, M::FIXED, 2, -1, -1, "ignoring invalid reference image preset 'foo'",
         SD_LOG_LEVEL_WARN},
        {VERSION_SD1, "preset=qwen,vlm_resize_mode=none", true, M::INCREASE, 0, -1, -1,
         "Using 'qwen' preset for reference images", SD_LOG_LEVEL_INFO},
        {VERSION_SD1, "vlm_min_size=256,vlm_size=512,vlm_max_size=1024", false, M::FIXED, 2, 512, 512,
         "vlm_size override: setting both min and max size to 512", SD_LOG_LEVEL_INFO},
        {VERSION_SD1, "ref_index_mode=Increase", false, M::FIXED, 2, -1, -1,
         "ignoring invalid reference image arg 'ref_index_mode=Increase'", SD_LOG_LEVEL_WARN},
        {VERSION_SD1, "vlm_resize_mode=longest_side", false, M::FIXED, 1, -1, -1, nullptr, SD_LOG_LEVEL_INFO},
        {VERSION_SD1, "vlm_resize_mode=Area", false, M::FIXED, 2, -1, -1,
         "ignoring invalid reference image arg 'vlm_resize_mode=Area'", SD_LOG_LEVEL_WARN},
        {VERSION_MAGE_FLOW, "", true, M::INCREASE, 1, -1, 384, "Using 'mage_flow' preset", SD_LOG_LEVEL_INFO},
        {VERSION_SD1, "mystery=1", false, M::FIXED, 2, -1, -1, "ignoring unknown reference image arg 'mystery'",
         SD_LOG_LEVEL_WARN},
        {VERSION_FLUX, "force_ref_timestep_zero=true", false, M::FIXED, 0, -1, -1,
         "force_ref_timestep_zero is only supported by Krea2", SD_LOG_LEVEL_WARN},
    };
    for (const Case& c : cases) {
        FakeEngine e(c.version);
        Capture cap;
        // The settings are resolved straight from the argument string; no request or generation is
        // involved.
        RefImageParams r = e.sd->resolve_ref_image_params(c.args);
        EXPECT_EQ(r.pass_to_vlm, c.pass_to_vlm) << c.args;
        EXPECT_EQ(r.ref_index_mode, c.mode) << c.args;
        EXPECT_EQ(static_cast<int32_t>(r.vlm_resize_mode), c.vlm_mode) << c.args;
        EXPECT_EQ(r.vlm_min_size, c.vlm_min) << c.args;
        EXPECT_EQ(r.vlm_max_size, c.vlm_max) << c.args;
        if (c.log != nullptr) {
            EXPECT_TRUE(cap.has(c.log, c.level)) << c.log;
        } else {
            // The versions without a preset must not claim to use one, even when a single field
            // was overridden.
            EXPECT_FALSE(cap.has("preset for reference images", SD_LOG_LEVEL_INFO)) << c.args;
        }
    }
}

// Only the Mage Flow preset draws reference images at the output size; a
// later preset item replaces it like every other field.
TEST(RefImagePresets, OutputSizeResizeComesWithTheMageFlowPreset) {
    struct Case {
        SDVersion version;
        const char* args;
        bool resize_to_output_size;
    };
    // The setting follows the preset in force, not the model version: SD1 gains it by naming
    // mage_flow, and Mage Flow loses it by naming qwen.
    const Case cases[] = {
        {VERSION_MAGE_FLOW, "", true},
        {VERSION_SD1, "preset=mage_flow", true},
        {VERSION_MAGE_FLOW, "preset=qwen", false},
        {VERSION_QWEN_IMAGE, "", false},
        {VERSION_SDXL, "", false},
    };
    for (const Case& c : cases) {
        FakeEngine e(c.version);
        EXPECT_EQ(e.sd->resolve_ref_image_params(c.args).resize_to_output_size, c.resize_to_output_size)
            << c.version << " " << c.args;
    }
}

// The size a reference reaches the autoencoder at: within the pixel budget
// with its own aspect, or the output size with the Mage Flow preset.
TEST(RefImagePresets, ReferenceSizeBeforeTheAutoencoder) {
    // out is the size of the generated image, ref the size of the reference as supplied, and want
    // the size it is scaled to.
    struct Case {
        SDVersion version;
        const char* args;
        int64_t out_w, out_h, ref_w, ref_h;
        int64_t want_w, want_h;
    };
    // Under a budget the width is sqrt(budget x aspect) and the height follows from the aspect.
    // Sides go to the nearest multiple, not always up: 30.3 / 16 = 1.9 gives 2 x 16 = 32, and 101
    // / 16 = 6.3 gives 6 x 16 = 96. An explicit vae_input_max_pixels replaces the output area as
    // the budget: sqrt(1024) = 32 for a square. A reference with a zero side has no aspect, and
    // the answer is 0x0.
    const Case cases[] = {
        // Output size whatever the reference's aspect or size.
        {VERSION_MAGE_FLOW, "", 64, 48, 100, 30, 64, 48},
        {VERSION_MAGE_FLOW, "", 64, 48, 30, 100, 64, 48},
        {VERSION_MAGE_FLOW, "", 96, 64, 2000, 1500, 96, 64},
        // Budget of 64 * 48 pixels: sqrt(921) = 30.3 wide, 101 high, to 16.
        {VERSION_MAGE_FLOW, "preset=qwen", 64, 48, 30, 100, 32, 96},
        // Qwen Image rounds to 32: sqrt(10240) = 101.2 wide, 30.4 high.
        {VERSION_QWEN_IMAGE, "", 64, 48, 100, 30, 96, 32},
        // A smaller budget than the output; at least one multiple a side.
        {VERSION_FLUX, "vae_input_max_pixels=1024", 64, 48, 64, 64, 32, 32},
        {VERSION_FLUX, "", 16, 16, 1, 100, 16, 144},
        {VERSION_MAGE_FLOW, "", 64, 48, 0, 30, 0, 0},
    };
    for (const Case& c : cases) {
        FakeEngine e(c.version);
        const RefImageParams p = e.sd->resolve_ref_image_params(c.args);
        // This is pure arithmetic on sizes. The version is passed next to the settings because the
        // multiple depends on the model: 32 for Qwen Image, 16 for the other budget rows here.
        const auto size        = ref_image_vae_size(c.version, p, c.out_w, c.out_h, c.ref_w, c.ref_h);
        EXPECT_EQ(size, std::make_pair(c.want_w, c.want_h))
            << c.version << " " << c.args << " " << c.ref_w << "x" << c.ref_h;
    }
}

// Shapes are width, height, channels, batch, so the channel count is the third entry.
TEST(ImageChannels, Conversions) {
    sd::Tensor<float> rgb = sd::Tensor<float>::full({2, 2, 3, 1}, 0.5f);
    sd::Tensor<float> rgba = ensure_image_tensor_channels(rgb, 4);
    ASSERT_EQ(rgba.shape(), (std::vector<int64_t>{2, 2, 4, 1}));
    // The added alpha channel is fully opaque (1), while the colour channels keep their 0.5.
    EXPECT_EQ(rgba.index({0, 0, 3, 0}), 1.0f);
    EXPECT_EQ(rgba.index({1, 1, 2, 0}), 0.5f);
    sd::Tensor<float> back = ensure_image_tensor_channels(rgba, 3);
    // Dropping alpha must give back the original colours exactly, with no blending by the alpha
    // value.
    EXPECT_EQ(back.values(), rgb.values());
    sd::Tensor<float> grey = sd::Tensor<float>::full({2, 2, 1, 1}, 0.25f);
    // One channel can be widened to four.
    EXPECT_EQ(ensure_image_tensor_channels(grey, 4).shape()[2], 4);
    // Two channels have no defined conversion, and an empty input has nothing to convert. Both
    // give an empty tensor, so callers have to check for that.
    EXPECT_TRUE(ensure_image_tensor_channels(sd::Tensor<float>::zeros({2, 2, 2, 1}), 4).empty());
    EXPECT_TRUE(ensure_image_tensor_channels(sd::Tensor<float>(), 3).empty());
}

TEST(LatentShapes, InitLatentAndChannels) {
    FakeEngine sd1;
    EXPECT_EQ(sd1.sd->get_latent_channel(), 4);
    // The latent is an eighth of the image on each side: 128 / 8 = 16 and 96 / 8 = 12, with the
    // model's 4 channels.
    EXPECT_EQ(sd1.sd->generate_init_latent(128, 96, 1, false).shape(), (std::vector<int64_t>{16, 12, 4, 1}));
    EXPECT_FALSE(sd1.sd->is_flow_denoiser());
    sd1.sd->denoiser = std::make_shared<FluxFlowDenoiser>();
    EXPECT_TRUE(sd1.sd->is_flow_denoiser());
    // This denoiser has Flow in its name but does not count as one for the engine, so the answer
    // cannot be taken from the class name.
    sd1.sd->denoiser = std::make_shared<MiniT2IFlowDenoiser>();
    EXPECT_FALSE(sd1.sd->is_flow_denoiser());
    FakeEngine flux(VERSION_FLUX);
    // Flux latents have 16 channels, so code that sizes a latent has to ask the engine instead of
    // assuming 4.
    EXPECT_EQ(flux.sd->get_latent_channel(), 16);
}

TEST(DriverHelpers, GuidanceScheduleFitting) {
    Capture cap;
    std::vector<float> s30(30, 2.0f);
    // A schedule longer than the run loses its tail: of 30 entries the first 20 stay.
    EXPECT_EQ(fit_guidance_schedule(s30, 20, 7.0f).size(), 20u);
    EXPECT_TRUE(cap.has("guidance_schedule length (30) is greater than number of steps (20)", SD_LOG_LEVEL_WARN));
    EXPECT_TRUE(cap.has("truncating guidance_schedule to match step count", SD_LOG_LEVEL_WARN));
    std::vector<float> padded = fit_guidance_schedule(std::vector<float>(12, 2.0f), 20, 7.0f);
    ASSERT_EQ(padded.size(), 20u);
    // Index 11 is the last of the 12 given values and index 12 the first padded one, which takes
    // the plain guidance scale of 7. Together they pin the border between the two.
    EXPECT_EQ(padded[11], 2.0f);
    EXPECT_EQ(padded[12], 7.0f);
    EXPECT_TRUE(cap.has("padding guidance_schedule with cfg_scale", SD_LOG_LEVEL_INFO));
    // An empty schedule means none was given. It stays empty instead of being padded to 20
    // entries.
    EXPECT_TRUE(fit_guidance_schedule({}, 20, 7.0f).empty());
}

TEST(DriverHelpers, ModelTimesteps) {
    // t is the sampler's timestep, shift the requested timestep shift (0 for none), and expect the
    // value handed to the model.
    struct Case {
        SDVersion version;
        float t;
        int shift;
        float expect;
    };
    // The shift scales t by shift / 1000: 999 x 0.5 = 499.5 rounds up to 500, and a shift of 2000
    // would give 1998 but ends at 999. The other models use their own scale: HiDream O1 gets (1000
    // - 250) / 1000 = 0.75, Z-Image 1000 - 250 = 750 and Anima 250 / 1000 = 0.25, while SD1 gets t
    // unchanged.
    const Case cases[] = {
        {VERSION_SDXL, 999.0f, 500, 500.0f},  // roundf(499.5)
        {VERSION_SDXL, 999.0f, 2000, 999.0f},
        // Custom sigmas far out of range reach here as t: the step stays in
        // [0, 999] and a NaN counts as 0.
        {VERSION_SDXL, 1e30f, 500, 999.0f},
        {VERSION_SDXL, -1e30f, 500, 0.0f},
        {VERSION_SDXL, NAN, 500, 0.0f},
        {VERSION_HIDREAM_O1, 250.0f, 0, 0.75f},
        {VERSION_Z_IMAGE, 250.0f, 0, 750.0f},
        {VERSION_ANIMA, 250.0f, 0, 0.25f},
        {VERSION_SD1, 250.0f, 0, 250.0f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(model_timestep(c.version, c.t, c.shift), c.expect);
    }
}

TEST(Driver, OneSigmaRunsNoModelAndReturnsTheStartLatent) {
    FakeEngine e;
    // The start value is neither 0 nor 1, so an output that was zeroed or rescaled on the way
    // would show.
    sd::Tensor<float> init = sd::Tensor<float>::full({2, 2, 4, 1}, 0.3f);
    SDCondition cond;
    cond.context = sd::Tensor<float>::full({8, 77, 1}, 1.0f);
    sd_guidance_params_t g{};
    g.txt_cfg = 1.0f;
    g.img_cfg = 1.0f;
    RefImageParams rp;
    // The sigma list {0.0f} holds a single value. A step needs two, so the sampling loop has
    // nothing to do, and the empty noise tensor adds nothing to the start latent.
    sd::Tensor<float> out =
        e.sd->sample(e.unet, true, init, sd::Tensor<float>(), cond, SDCondition(), SDCondition(), sd::Tensor<float>(),
                     1.0f, g, 0.0f, 0, EULER_SAMPLE_METHOD, false, nullptr, {0.0f}, {}, rp, sd::Tensor<float>(),
                     sd::Tensor<float>(), 1.0f, 0, 16.0f, nullptr, sd::Tensor<float>());
    EXPECT_TRUE(e.unet->calls.empty());
    EXPECT_EQ(out.values(), init.values());
}

TEST(Driver, UnknownMethodFails) {
    FakeEngine e;
    Capture cap;
    sd::Tensor<float> init = sd::Tensor<float>::zeros({2, 2, 4, 1});
    SDCondition cond;
    cond.context = sd::Tensor<float>::full({8, 77, 1}, 1.0f);
    sd_guidance_params_t g{};
    g.txt_cfg = 1.0f;
    RefImageParams rp;
    // SAMPLE_METHOD_COUNT is the count that ends the enum, not a method. The sigma list is valid,
    // so the method is the only reason to fail.
    sd::Tensor<float> out = e.sd->sample(e.unet, true, init, sd::Tensor<float>(), cond, SDCondition(), SDCondition(),
                                         sd::Tensor<float>(), 1.0f, g, 0.0f, 0, SAMPLE_METHOD_COUNT, false, nullptr,
                                         {1.0f, 0.0f}, {}, rp, sd::Tensor<float>(), sd::Tensor<float>(), 1.0f, 0,
                                         16.0f, nullptr, sd::Tensor<float>());
    // Failure is reported by an empty tensor and an error line, so callers have to test the result
    // before using it.
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(cap.has("Diffusion model sampling failed", SD_LOG_LEVEL_ERROR));
}

TEST(Driver, SkipLayerGuidanceIsRefusedForUNets) {
    FakeEngine e;
    Capture cap;
    sd::Tensor<float> init = sd::Tensor<float>::zeros({2, 2, 4, 1});
    SDCondition cond;
    cond.context = sd::Tensor<float>::full({8, 77, 1}, 1.0f);
    // The guidance parameters keep only a pointer to the layer list, so it has to live until
    // sample returns.
    const int layers[] = {7, 8};
    sd_guidance_params_t g{};
    g.txt_cfg = 1.0f;
    g.img_cfg = 1.0f;
    g.slg.layers = layers;
    g.slg.layer_count = 2;
    // Layers, a non-zero scale and an end of 1 make a complete skip-layer request, so if it does
    // not run, that is due to the model type and not to a setting left at zero.
    g.slg.scale = 2.0f;
    g.slg.layer_end = 1.0f;
    RefImageParams rp;
    sd::Tensor<float> out = e.sd->sample(e.unet, true, init, sd::Tensor<float>::ones({2, 2, 4, 1}), cond,
                                         SDCondition(), SDCondition(), sd::Tensor<float>(), 1.0f, g, 0.0f, 0,
                                         EULER_SAMPLE_METHOD, false, nullptr, {2.0f, 1.0f, 0.0f}, {}, rp,
                                         sd::Tensor<float>(), sd::Tensor<float>(), 1.0f, 0, 16.0f, nullptr,
                                         sd::Tensor<float>());
    // The refusal is only a warning: sampling goes on without the extra guidance and still gives a
    // latent.
    EXPECT_FALSE(out.empty());
    EXPECT_TRUE(cap.has("SLG is incompatible with this model type", SD_LOG_LEVEL_WARN));
    // Three sigmas make two steps, and a text guidance of 1 needs no unconditional run, hence two
    // calls.
    EXPECT_EQ(e.unet->calls.size(), 2u);  // one run per step, no skip-layer run
}

}  // namespace

namespace {

// Collects what the preview callback was told. The callback is a plain function, so the log
// reaches it through its data pointer.
struct PreviewLog {
    struct Call {
        int step, frames, width, height;
        bool noisy;
    };
    std::vector<Call> calls;
};

// Keeps only the numbers and not the image pointer, so the log does not depend on how long the
// preview buffers live. It reads the first image and therefore needs at least one frame.
void record_preview(int step, int frames, sd_image_t* images, bool noisy, void* data) {
    static_cast<PreviewLog*>(data)->calls.push_back(
        {step, frames, static_cast<int>(images[0].width), static_cast<int>(images[0].height), noisy});
}

TEST(Previews, ProjectionArithmetic) {
    // pixel-space latent: channels are the colours
    sd::Tensor<float> px({3, 1, 3, 1}, {-1.0f, 0.0f, 1.0f, -1.0f, 0.0f, 1.0f, -1.0f, 0.0f, 1.0f});
    // Three pixels with three bytes each.
    std::vector<uint8_t> out(9);
    preview_latent_video(out.data(), px, nullptr, nullptr, 1);
    // Without a table, -1, 0 and 1 map to 0, 127 and 255. The middle value is 0.5 x 255 = 127.5,
    // cut and not rounded. The output is interleaved RGB although the latent stores each channel
    // as a block.
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 127, 127, 127, 255, 255, 255}));
    // a 4-channel latent through a table and bias, two frames of a video latent
    const float table[4][3] = {{0.5f, 0, 0}, {0, 0.5f, 0}, {0, 0, 0.5f}, {0.25f, 0.25f, 0.25f}};
    const float bias[3] = {0.1f, -0.1f, 0.0f};
    // One pixel, two frames, four channels, with the frame running fastest: frame 0 holds 0.2,
    // 0.4, -0.6, 0.8 and frame 1 holds -0.4, 0, 1, 0.8.
    sd::Tensor<float> vid({1, 1, 2, 4, 1}, {0.2f, -0.4f, 0.4f, 0.0f, -0.6f, 1.0f, 0.8f, 0.8f});
    std::vector<uint8_t> v(6);
    preview_latent_video(v.data(), vid, table, bias, 1);
    for (int t = 0; t < 2; t++) {
        for (int k = 0; k < 3; k++) {
            // Frame 0, green: -0.1 + 0.5 x 0.4 + 0.25 x 0.8 = 0.3, which becomes 0.65 and then the
            // byte 165.
            float acc = bias[k];
            for (int l = 0; l < 4; l++) {
                acc += table[l][k] * vid.values()[static_cast<size_t>(t + 2 * l)];
            }
            const float u = acc * 0.5f + 0.5f;
            const uint8_t want = u <= 0 ? 0 : (u >= 1 ? 255 : static_cast<uint8_t>(u * 255.0f));
            // Frames follow each other in the output, so byte 3 t + k is colour k of frame t.
            EXPECT_EQ(v[static_cast<size_t>(3 * t + k)], want) << t << " " << k;
        }
    }
}

TEST(Previews, SentPerStepDuringGeneration) {
    // noisy asks for the noisy latent to be previewed as well as the denoised one.
    struct Case {
        preview_t mode;
        bool noisy;
        int width;        // of each preview image
        size_t per_step;  // callbacks per step
    };
    // The projection gives one pixel per latent cell, 64 / 8 = 8 wide, while the autoencoder
    // preview has the full 64. The last row expects no calls at all, so its width is never
    // compared.
    const Case cases[] = {{PREVIEW_PROJ, false, 8, 1}, {PREVIEW_PROJ, true, 8, 2}, {PREVIEW_VAE, false, 64, 1},
                          {PREVIEW_NONE, false, 0, 0}};
    for (const Case& c : cases) {
        FakeEngine e;
        PreviewLog log;
        // The callback is global state, not part of the request, so it has to be set before the
        // run.
        sd_set_preview_callback(record_preview, c.mode, 1, true, c.noisy, &log);
        sd_img_gen_params_t p = basic_request(64, 64, 3, 2);
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        sd_image_t* imgs = nullptr;
        int n = 0;
        ASSERT_TRUE(generate_image(&e.ctx, &p, &imgs, &n));
        free_sd_images(imgs, n);
        // The callback is removed before log goes out of scope; otherwise a later generation would
        // write through a dangling pointer.
        sd_set_preview_callback(nullptr, PREVIEW_NONE, 1, true, false, nullptr);
        // With 3 steps, the noisy case expects 6 calls and the other preview modes 3.
        ASSERT_EQ(log.calls.size(), 3 * c.per_step) << static_cast<int>(c.mode);
        for (const auto& call : log.calls) {
            EXPECT_EQ(call.frames, 1);
            EXPECT_EQ(call.width, c.width);
            EXPECT_EQ(call.height, c.width);
        }
        // Within a step the noisy preview comes before the denoised one.
        if (c.noisy) {
            EXPECT_TRUE(log.calls[0].noisy);
            EXPECT_FALSE(log.calls[1].noisy);
        }
    }
}

// The preview byte of a projected value v: [-1, 1] onto 0 .. 255, clamped.
int byte(float v) {
    // 0.5 gives 0.75 x 255 = 191.25, so 191, and 0 gives 127. The fraction is cut to match the
    // engine. The limits are tested first because converting a float outside the byte range is
    // undefined.
    const float u = v * 0.5f + 0.5f;
    return u <= 0.0f ? 0 : (u >= 1.0f ? 255 : static_cast<int>(static_cast<uint8_t>(u * 255.0f)));
}

// Copies three bytes out of the preview so that the test can compare them after the call. It needs
// an image with at least one RGB pixel.
void keep_first_pixel(int, int, sd_image_t* images, bool, void* data) {
    auto* px = static_cast<std::vector<uint8_t>*>(data);
    px->assign(images[0].data, images[0].data + 3);
}

TEST(Previews, SD3ProjectionIsThePublishedTableWithoutBias) {
    FakeEngine e(VERSION_SD3);
    // Published colours of a few channels (R, G, B); one latent pixel with
    // only that channel set to 4 shows 4 x its colour.
    const std::vector<std::pair<int, std::vector<float>>> rows = {
        {0, {-0.0645f, 0.0177f, 0.1052f}}, {2, {0.1848f, 0.0762f, 0.0360f}}, {15, {-0.1418f, -0.1457f, -0.1259f}}};
    for (const auto& row : rows) {
        // With a single latent pixel, the offset into the data is the channel number itself.
        sd::Tensor<float> lat = sd::Tensor<float>::zeros({1, 1, 16, 1});
        lat.data()[row.first] = 4.0f;
        std::vector<uint8_t> px;
        e.sd->preview_image(1, lat, VERSION_SD3, PREVIEW_PROJ, keep_first_pixel, &px, false);
        ASSERT_EQ(px.size(), 3u) << row.first;
        for (int k = 0; k < 3; k++) {
            // Channel 0, red: 4 x -0.0645 = -0.258, which becomes 0.371 and the byte 94. The
            // factor 4 keeps every expected value between 0 and 1, so no clamp can hide a wrong
            // weight.
            const float u = 4.0f * row.second[k] * 0.5f + 0.5f;
            EXPECT_EQ(px[k], static_cast<uint8_t>(u * 255.0f)) << row.first << " " << k;
        }
    }
    // All channels zero: mid grey in every component, so no bias is added.
    std::vector<uint8_t> grey;
    e.sd->preview_image(1, sd::Tensor<float>::zeros({1, 1, 16, 1}), VERSION_SD3, PREVIEW_PROJ, keep_first_pixel,
                        &grey, false);
    EXPECT_EQ(grey, (std::vector<uint8_t>{127, 127, 127}));
}

// Every latent kind with a colour fit previews through it: one latent cell
// with only channel `channel` set to 4 shows bias + 4 x that channel's row at
// the sub-pixel the channel belongs to, and the bias alone elsewhere. Flux.2's
// 128 channels are 32 colour rows on 2x2 patches, so its preview is twice the
// latent's size. Rows 0 and 1 are the engine's own, later rows the published
// fits.
TEST(Previews, ProjectionForEveryLatentKind) {
    // patch is the side of the pixel block that one latent cell expands to: 1 for most kinds, 2
    // for the Flux.2 layout.
    struct Case {
        SDVersion version;
        int channels, patch;
        int channel;               // the one channel set
        std::vector<float> row;    // its (R, G, B) weights
        std::vector<float> bias;
    };
    // Several versions share a latent space and thus a bias: Flux with Z-Image and LongCat, Wan 2
    // with Qwen Image and Krea2.
    const std::vector<float> flux_bias = {0.0246f, -0.006937f, -0.008089f};
    const std::vector<float> wan21_bias = {-0.27027f, -0.234976f, -0.456853f};
    const std::vector<float> wan22_bias = {0.01316f, -0.096492f, -0.071323f};
    const std::vector<float> flux2_bias = {-0.028738f, -0.098463f, -0.107619f};
    // For Flux channel 0, the red of the lit pixel is 0.0246 + 4 x -0.041168 = -0.140, which
    // becomes the byte 109; the bias alone gives 130.
    const Case cases[] = {
        {VERSION_FLUX, 16, 1, 0, {-0.041168f, 0.019917f, 0.097253f}, flux_bias},
        {VERSION_Z_IMAGE, 16, 1, 6, {0.0501f, 0.1058f, 0.1152f}, flux_bias},
        {VERSION_LONGCAT_IMAGE, 16, 1, 15, {-0.1146f, -0.0827f, -0.0598f}, flux_bias},
        {VERSION_WAN2, 16, 1, 1, {0.003652f, -0.01068f, -0.037142f}, wan21_bias},
        {VERSION_QWEN_IMAGE, 16, 1, 2, {0.3568f, 0.2548f, 0.1747f}, wan21_bias},
        {VERSION_KREA2, 16, 1, 14, {0.3477f, 0.2275f, 0.295f}, wan21_bias},
        {VERSION_WAN2_2_TI2V, 48, 1, 1, {-0.113739f, -0.028715f, -0.022885f}, wan22_bias},
        {VERSION_WAN2_2_TI2V, 48, 1, 39, {-0.3441f, -0.3543f, -0.2008f}, wan22_bias},
        // channel 4 l + s: row l at sub-pixel s = x + 2 y of the patch
        {VERSION_FLUX2, 128, 2, 4 * 0 + 0, {0.000736f, -0.008385f, -0.01971f}, flux2_bias},
        {VERSION_FLUX2_KLEIN, 128, 2, 4 * 3 + 1, {0.2144f, 0.3009f, 0.3652f}, flux2_bias},
        {VERSION_ERNIE_IMAGE, 128, 2, 4 * 8 + 2, {-0.3527f, -0.2712f, -0.1666f}, flux2_bias},
        {VERSION_IDEOGRAM4, 128, 2, 4 * 31 + 3, {-0.0111f, -0.046f, -0.0614f}, flux2_bias},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(model_version_to_str[c.version]) + " channel " + std::to_string(c.channel));
        FakeEngine e(c.version);
        Capture cap;
        // 2x1 latent cells, the set channel in cell 0 only
        sd::Tensor<float> lat = sd::Tensor<float>::zeros({2, 1, c.channels, 1});
        // The latent is 2 wide and 1 high, so each channel takes two entries and cell 0 of a
        // channel sits at twice its number.
        lat.data()[2 * c.channel] = 4.0f;
        // The callback has to convert to a plain function pointer, so it cannot capture. What it
        // sees is handed back through this struct.
        struct Got {
            int calls = 0;
            uint32_t w = 0, h = 0;
            std::vector<uint8_t> px;
        } got;
        e.sd->preview_image(
            3, lat, c.version, PREVIEW_PROJ,
            [](int, int frames, sd_image_t* images, bool, void* data) {
                auto* g = static_cast<Got*>(data);
                g->calls++;
                g->w = images[0].width;
                g->h = images[0].height;
                // The pixels are copied inside the callback, and the size is kept with them for
                // the checks below.
                g->px.assign(images[0].data, images[0].data + images[0].width * images[0].height * 3);
                EXPECT_EQ(frames, 1);
            },
            &got, false);
        ASSERT_EQ(got.calls, 1);
        EXPECT_FALSE(cap.has("No latent to RGB projection", SD_LOG_LEVEL_WARN));
        // The sizes are asserted before the pixel loops because those index px from w and h.
        ASSERT_EQ(got.w, static_cast<uint32_t>(2 * c.patch));
        ASSERT_EQ(got.h, static_cast<uint32_t>(c.patch));
        // For channel 13 with 2x2 patches this is 13 % 4 = 1, the pixel at x 1, y 0. With a patch
        // of 1 it is 0.
        const int sub = c.channel % (c.patch * c.patch);
        for (uint32_t y = 0; y < got.h; y++) {
            for (uint32_t x = 0; x < got.w; x++) {
                // The first test limits the lit pixel to cell 0, and the second picks the
                // sub-pixel within it. All other pixels, including the whole of cell 1, must show
                // the bias alone.
                const bool lit = static_cast<int>(x) < c.patch && static_cast<int>(x + c.patch * y) == sub;
                for (int k = 0; k < 3; k++) {
                    const int want = byte(c.bias[k] + (lit ? 4.0f * c.row[k] : 0.0f));
                    EXPECT_EQ(got.px[(y * got.w + x) * 3 + k], want) << x << "," << y << " " << k;
                }
            }
        }
    }
}

// The two audio-video latents preview every frame through their first two
// channels' colours plus the bias (their other rows weigh nothing); an LTX
// latent with packed audio channels past its 128 video channels shows the
// video part only.
TEST(Previews, AudioVideoLatentsProjectEveryFrame) {
    // row0 and row1 are the colour weights of the first two channels.
    struct Case {
        SDVersion version;
        int channels;  // of the latent handed in (LTX: 128 video + 8 audio)
        std::vector<float> row0, row1, bias;
    };
    const Case cases[] = {
        {VERSION_LTXAV, 136, {-0.0293802f, -0.0362516f, -0.0291386f}, {0.0117735f, 0.0223435f, 0.018856f},
         {0.043849f, 0.0201085f, 0.0150286f}},
        {VERSION_MINIMAX_H3, 24, {0.19819857f, 0.11584999f, 0.07929777f}, {-0.16047224f, -0.1060117f, -0.15996324f},
         {0.07776964f, -0.01580954f, -0.06561434f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(model_version_to_str[c.version]);
        FakeEngine e(c.version);
        Capture cap;
        // [W 3, H 2, T 2, C, 1]: frame 1, cell (1, 0) has channel 0 = 1.5 and
        // channel 1 = -2; channel 2 (zero row) and the last channel are large
        // everywhere in frame 0 and must not show.
        const int W = 3, H = 2, T = 2;
        sd::Tensor<float> lat = sd::Tensor<float>::zeros({W, H, T, c.channels, 1});
        // Width runs fastest, then height, frame and channel. The cell (1, 0) of frame 1 is entry
        // 1 + 3 x (0 + 2 x 1) = 7 for channel 0 and entry 19 for channel 1.
        auto at = [&](int x, int y, int t, int ch) -> float& { return lat.data()[x + W * (y + H * (t + T * ch))]; };
        at(1, 0, 1, 0) = 1.5f;
        at(1, 0, 1, 1) = -2.0f;
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                // If this channel had any weight, 50 would push frame 0 far from the bias colour.
                // For LTX the last channel, 135, is one of the packed audio channels.
                at(x, y, 0, 2) = 50.0f;
                at(x, y, 0, c.channels - 1) = -50.0f;
            }
        }
        struct Got {
            int calls = 0, frames = 0;
            std::vector<std::vector<uint8_t>> px;
            std::vector<uint32_t> w, h;
        } got;
        e.sd->preview_image(
            4, lat, c.version, PREVIEW_PROJ,
            [](int, int frames, sd_image_t* images, bool, void* data) {
                auto* g = static_cast<Got*>(data);
                g->calls++;
                g->frames = frames;
                // Every frame is stored, so the test can show that the values set in frame 1 do
                // not leak into frame 0.
                for (int t = 0; t < frames; t++) {
                    g->w.push_back(images[t].width);
                    g->h.push_back(images[t].height);
                    g->px.emplace_back(images[t].data, images[t].data + images[t].width * images[t].height * 3);
                }
            },
            &got, false);
        ASSERT_EQ(got.calls, 1);
        EXPECT_FALSE(cap.has("No latent to RGB projection", SD_LOG_LEVEL_WARN));
        ASSERT_EQ(got.frames, T);
        for (int t = 0; t < T; t++) {
            ASSERT_EQ(got.w[t], static_cast<uint32_t>(W));
            ASSERT_EQ(got.h[t], static_cast<uint32_t>(H));
            for (int y = 0; y < H; y++) {
                for (int x = 0; x < W; x++) {
                    // Only one cell of the second frame carries a signal. The position is neither
                    // first nor symmetric, so swapped axes or frames would be noticed.
                    const bool lit = t == 1 && x == 1 && y == 0;
                    for (int k = 0; k < 3; k++) {
                        // For LTX red: 0.043849 + 1.5 x -0.0293802 - 2 x 0.0117735 = -0.0238,
                        // which gives the byte 124; the bias alone gives 133.
                        const float v = c.bias[k] + (lit ? 1.5f * c.row0[k] - 2.0f * c.row1[k] : 0.0f);
                        EXPECT_EQ(got.px[t][(y * W + x) * 3 + k], byte(v)) << t << " " << x << "," << y << " " << k;
                    }
                }
            }
        }
    }
}

// Only the latents without a known colour fit warn instead of previewing;
// an unknown mode warns too.
TEST(Previews, FamiliesWithoutProjectionOnlyWarn) {
    // The shapes follow each model's latent, with a separate frame axis for the video one, so the
    // channel count is not always at the same index.
    struct Case {
        SDVersion version;
        std::vector<int64_t> shape;
        const char* warning;
    };
    const Case cases[] = {
        {VERSION_SVD, {4, 4, 4, 1}, "No latent to RGB projection known for this model"},
        {VERSION_MAGE_FLOW, {4, 4, 128, 1}, "No latent to RGB projection known for this model"},
        {VERSION_HUNYUAN_VIDEO, {4, 4, 2, 32, 1}, "No latent to RGB projection known for this model (dim = 32)"},
        {VERSION_SEFI_IMAGE, {4, 4, 144, 1}, "No latent to RGB projection known for this model (dim = 144)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(model_version_to_str[c.version]);
        FakeEngine e(c.version);
        Capture cap;
        PreviewLog log;
        e.sd->preview_image(1, sd::Tensor<float>::zeros(c.shape), c.version, PREVIEW_PROJ, record_preview, &log,
                            false);
        // The callback must not run at all; an empty or grey preview would be wrong here.
        EXPECT_TRUE(log.calls.empty());
        EXPECT_TRUE(cap.has(c.warning, SD_LOG_LEVEL_WARN));
    }
    // Flux does have a projection, so the warning below can only come from the preview mode, which
    // is a number outside the known ones.
    FakeEngine e(VERSION_FLUX);
    Capture cap;
    PreviewLog log;
    e.sd->preview_image(1, sd::Tensor<float>::zeros({4, 4, 16, 1}), VERSION_FLUX, static_cast<preview_t>(7),
                        record_preview, &log, false);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_TRUE(cap.has("Unsupported preview mode: 7", SD_LOG_LEVEL_WARN));
    // A version whose table has fewer rows than the context's latent has
    // channels previews nothing instead of reading past the table.
    e.sd->preview_image(1, sd::Tensor<float>::zeros({4, 4, 16, 1}), VERSION_SD1, PREVIEW_PROJ, record_preview, &log,
                        false);
    EXPECT_TRUE(log.calls.empty());
    // The dim in the message is the latent's channel count, 16, not the number of rows in the
    // version's table.
    EXPECT_TRUE(cap.has("No latent to RGB projection known for this model (dim = 16)", SD_LOG_LEVEL_WARN));
}

}  // namespace

namespace {

// The driver's arithmetic against a hand-written Euler loop over the same
// scripted model (eps = 0.1 * x_in + mean(context)) with classifier-free
// guidance, noise scaling and the mask blend.
TEST(Driver, MatchesAHandWrittenEulerLoop) {
    // cfg is the text guidance; masked turns on the blend that keeps part of the start latent.
    struct Case {
        float cfg;
        bool masked;
    };
    // The three cases add one thing at a time: a plain run, one with guidance, and one with
    // guidance and a mask.
    for (const Case& c : {Case{1.0f, false}, Case{7.0f, false}, Case{4.0f, true}}) {
        FakeEngine e;
        Denoiser& den = *e.sd->denoiser;
        // The schedule comes from the engine's own denoiser and serves both computations, so only
        // the sampling arithmetic is compared.
        const std::vector<float> sigmas = den.get_sigmas(4, 64, DISCRETE_SCHEDULER, VERSION_SD1, nullptr);
        sd::Tensor<float> init({2, 2, 4, 1});
        sd::Tensor<float> noise({2, 2, 4, 1});
        for (int i = 0; i < 16; i++) {
            // The start values run from -0.1 to 0.1 in a cycle of 5, which does not line up with
            // the 4 cells of a channel, so mixed-up channels or cells would change the result.
            init.values()[static_cast<size_t>(i)] = 0.05f * static_cast<float>(i % 5) - 0.1f;
            noise.values()[static_cast<size_t>(i)] = std::sin(static_cast<float>(i));
        }
        sd::Tensor<float> mask = sd::Tensor<float>::ones({2, 2, 1, 1});
        // 0 keeps the start latent at this cell and 1 lets the model fill the rest. The mask has a
        // single channel that applies to all four.
        mask.values()[0] = 0.0f;
        SDCondition cond, uncond;
        cond.context = sd::Tensor<float>::full({8, 77, 1}, 0.3f);
        uncond.context = sd::Tensor<float>::full({8, 77, 1}, -0.2f);
        sd_guidance_params_t g{};
        g.txt_cfg = c.cfg;
        g.img_cfg = 1.0f;
        RefImageParams rp;
        sd::Tensor<float> got = e.sd->sample(
            e.unet, true, init, noise, cond, c.cfg != 1.0f ? uncond : SDCondition(), SDCondition(),
            sd::Tensor<float>(), 1.0f, g, 0.0f, 0, EULER_SAMPLE_METHOD, false, nullptr, sigmas, {}, rp,
            c.masked ? mask : sd::Tensor<float>(), sd::Tensor<float>(), 1.0f, 0, 16.0f, nullptr, sd::Tensor<float>());
        ASSERT_FALSE(got.empty());

        std::vector<float> x(16), x0(init.values());
        for (size_t i = 0; i < 16; i++) {
            // Sampling starts from the start latent plus noise scaled by the first sigma.
            x[i] = x0[i] + noise.values()[i] * sigmas[0];
        }
        for (size_t s = 0; s + 1 < sigmas.size(); s++) {
            // As used below, entry 0 weighs the current latent, entry 1 the model output, and
            // entry 2 scales the model input.
            std::vector<float> sc = den.get_scalings(sigmas[s]);
            for (size_t i = 0; i < 16; i++) {
                const float xin = x[i] * sc[2];
                // The scripted model adds the mean of its context, 0.3 for the prompt and -0.2 for
                // the unconditional input.
                const float eps_c = 0.1f * xin + 0.3f;
                const float eps_u = 0.1f * xin - 0.2f;
                // The two predictions always differ by 0.5, so guidance 7 gives eps_u + 3.5, or
                // 0.1 x xin + 3.3.
                const float eps = c.cfg != 1.0f ? eps_u + c.cfg * (eps_c - eps_u) : eps_c;
                float denoised = eps * sc[1] + x[i] * sc[0];
                // Each channel has 4 cells, so the masked cell is element 0, 4, 8 and 12. The swap
                // comes after guidance and before the slope, so the step itself moves this cell
                // towards its start value.
                if (c.masked && i % 4 == 0) {  // element (0, 0) of every channel
                    denoised = x0[i];
                }
                const float d = (x[i] - denoised) / sigmas[s];
                // When the next sigma is 0, the step subtracts all of x - denoised and lands on
                // the denoised value, so a masked cell ends at its start value.
                x[i] = x[i] + d * (sigmas[s + 1] - sigmas[s]);
            }
        }
        for (size_t i = 0; i < 16; i++) {
            // The tolerance grows with the value, since rounding errors do too, but never falls
            // below 1e-4.
            EXPECT_NEAR(got.values()[i], x[i], 1e-4f * std::max(1.0f, std::fabs(x[i]))) << c.cfg << " " << i;
        }
        // One call per step, doubled when the unconditional run is needed.
        EXPECT_EQ(e.unet->calls.size(), (sigmas.size() - 1) * (c.cfg != 1.0f ? 2 : 1));
    }
}

}  // namespace
