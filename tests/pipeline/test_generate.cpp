// generate_image end to end over scripted components: request flow, seeds
// per batch image, progress, cancellation, img2img schedule shortening,
// inpainting masks and the refusals of this build.
#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/platform/platform.h"
#include "core/tensor/image.h"
#include "pipeline/image_pipeline.h"
#include "pipeline/request_limits.h"
#include "model/vae/ltx_video_vae.h"
#include "runtime/denoiser.h"
#include "pipeline/fakes.h"

namespace {

// Holds copies of the returned pixels, so results of several engines can be compared after the
// engine's own images are freed. sizes[i] belongs to images[i], and both lists stay empty when a
// request returns nothing.
struct Result {
    bool ok = false;
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::pair<int, int>> sizes;
};

// Drives one request through the public entry point. The list pointer and count start at null and
// 0, so a call that returns without writing them yields an empty Result and frees a null list with
// count 0. The caller keeps ownership of the images inside p and frees them itself.
Result run(FakeEngine& e, const sd_img_gen_params_t& p) {
    Result r;
    sd_image_t* imgs = nullptr;
    int n = 0;
    r.ok = generate_image(&e.ctx, &p, &imgs, &n);
    for (int i = 0; i < n; i++) {
        // Casting the width first makes the whole product a size_t, so it is not computed in a
        // narrower type.
        const size_t bytes = static_cast<size_t>(imgs[i].width) * imgs[i].height * imgs[i].channel;
        r.images.emplace_back(imgs[i].data, imgs[i].data + bytes);
        r.sizes.emplace_back(static_cast<int>(imgs[i].width), static_cast<int>(imgs[i].height));
    }
    free_sd_images(imgs, n);
    return r;
}

// Pins the basic call pattern that later tests build on: with 4 steps and two passes per step the
// network runs 8 times, and even call indexes are prompt passes while odd ones are negative
// passes.
TEST(GenerateImage, TextToImageRunsPromptAndNegativeOncePerStep) {
    FakeEngine e;
    Capture cap;
    // The expectations below need basic_request to supply the prompt "a red cube", the negative
    // prompt "blurry" and a guidance scale other than 1; the arguments are width, height, steps
    // and seed.
    sd_img_gen_params_t p = basic_request(64, 64, 4, 7);
    // Euler evaluates the model once per pass and step. A second-order sampler would need more
    // evaluations, and the exact call counts below would no longer hold.
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    Result r = run(e, p);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.images.size(), 1u);
    EXPECT_EQ(r.sizes[0], std::make_pair(64, 64));
    EXPECT_EQ(r.images[0].size(), 64u * 64u * 3u);
    // prompt first, then the negative prompt; conditions computed once
    ASSERT_EQ(e.cond->calls.size(), 2u);
    EXPECT_EQ(e.cond->calls[0].text, "a red cube");
    EXPECT_EQ(e.cond->calls[1].text, "blurry");
    EXPECT_FALSE(e.cond->calls[1].zero_embedding);
    // A lower bound, since what matters is that the conditioner is told it can let go after
    // encoding, not how many times it is told.
    EXPECT_GE(e.cond->runner_done_calls, 1);
    // two model runs per step: prompt then negative prompt
    ASSERT_EQ(e.unet->calls.size(), 8u);
    // Calls i and i + 1 form one step. The fake's context value is derived from the text, so
    // comparing it with text_value shows which encoding a pass received.
    for (size_t i = 0; i < 8; i += 2) {
        EXPECT_FLOAT_EQ(e.unet->calls[i].context_value, text_value("a red cube"));
        EXPECT_FLOAT_EQ(e.unet->calls[i + 1].context_value, text_value("blurry"));
        // Both passes of a step have to look at the same noise level; guidance combines their
        // outputs, and a mismatch would mix predictions for two different timesteps.
        EXPECT_FLOAT_EQ(e.unet->calls[i].timestep, e.unet->calls[i + 1].timestep);
    }
    // timesteps go down
    EXPECT_GT(e.unet->calls[0].timestep, e.unet->calls[6].timestep);
    EXPECT_EQ(e.vae->decode_calls, 1);
    EXPECT_EQ(e.vae->encode_calls, 0);
    // progress: 0 at the start, then each step once
    std::vector<std::pair<int, int>> want = {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}};
    // Steps 1 to 4 appear once although the model runs twice per step, so progress counts sampler
    // steps and not model runs.
    EXPECT_EQ(cap.progress, want);
    EXPECT_TRUE(cap.has("generate_image 64x64", SD_LOG_LEVEL_INFO));
    EXPECT_TRUE(cap.has("sampling using Euler method", SD_LOG_LEVEL_INFO));
}

// At scale 1 the guided result, negative + 1 * (prompt - negative), is just the prompt's
// prediction. The negative prompt is therefore neither encoded nor run: one encoding, and 3 steps
// give 3 runs.
TEST(GenerateImage, GuidanceOfOneRunsOnlyThePrompt) {
    FakeEngine e;
    sd_img_gen_params_t p = basic_request(64, 64, 3, 1);
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.guidance.txt_cfg = 1.0f;
    ASSERT_TRUE(run(e, p).ok);
    EXPECT_EQ(e.cond->calls.size(), 1u);
    EXPECT_EQ(e.unet->calls.size(), 3u);
}

// Each side is rounded up to the next multiple of 64 by itself: 128 stays, 96 becomes 128, 100
// becomes 128 and 60 becomes 64. Width stays first, so the 100x60 request remains landscape at
// 128x64.
TEST(GenerateImage, SizeIsAlignedAndNonSquareSizesKeepOrientation) {
    FakeEngine e;
    sd_img_gen_params_t p = basic_request(128, 96, 2, 3);
    Result r = run(e, p);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.sizes[0], std::make_pair(128, 128));  // 96 aligns up to 128 (multiple 64)
    FakeEngine e2;
    p = basic_request(100, 60, 2, 3);
    r = run(e2, p);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.sizes[0], std::make_pair(128, 64));
}

// Three separate engines keep one run from leaving state for the next, so equal bytes for seed 42
// come from the seed alone. The run with seed 43 guards against an output that ignores the seed.
TEST(GenerateImage, SameSeedSameBytesOtherSeedOtherImage) {
    FakeEngine a, b, c;
    sd_img_gen_params_t p = basic_request(64, 64, 3, 42);
    Result ra = run(a, p);
    Result rb = run(b, p);
    p.seed = 43;
    Result rc = run(c, p);
    ASSERT_TRUE(ra.ok && rb.ok && rc.ok);
    EXPECT_EQ(ra.images[0], rb.images[0]);
    EXPECT_NE(ra.images[0], rc.images[0]);
}

// The noise for a batch image has to depend on its own seed and not on the images made before it.
// With base seed 7 the three images must match single requests with seeds 7, 8 and 9 byte for
// byte; one generator running on across the batch would break the second and third.
TEST(GenerateImage, BatchImageIUsesSeedPlusI) {
    FakeEngine batch;
    sd_img_gen_params_t p = basic_request(64, 64, 3, 7);
    p.batch_count = 3;
    Result rb = run(batch, p);
    ASSERT_TRUE(rb.ok);
    ASSERT_EQ(rb.images.size(), 3u);
    for (int i = 0; i < 3; i++) {
        FakeEngine single;
        sd_img_gen_params_t q = basic_request(64, 64, 3, 7 + i);
        Result rs = run(single, q);
        ASSERT_TRUE(rs.ok);
        EXPECT_EQ(rs.images[0], rb.images[static_cast<size_t>(i)]) << "batch image " << i;
    }
}

TEST(GenerateImage, CancelAllStopsWithinOneStep) {
    FakeEngine e;
    Capture cap;
    sd_img_gen_params_t p = basic_request(64, 64, 10, 5);
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    // cancel while the 3rd step's first model run is going
    e.unet->on_call = [&](size_t index) {
        // Call indexes start at 0: calls 0 and 1 are step one, 2 and 3 step two, so 4 is the
        // prompt pass of step three. Its negative pass, call 5, still runs, which gives the 6
        // calls expected below.
        if (index == 4) {
            sd_cancel_generation(&e.ctx, SD_CANCEL_ALL);
        }
    };
    Result r = run(e, p);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.images.empty());
    // the running step completes (two runs), nothing after it
    EXPECT_EQ(e.unet->calls.size(), 6u);
    EXPECT_TRUE(cap.has("cancelling generation", SD_LOG_LEVEL_DEBUG));
    EXPECT_TRUE(cap.has("Diffusion model sampling failed", SD_LOG_LEVEL_ERROR));
    EXPECT_TRUE(cap.has("sampling for image 1/1 failed", SD_LOG_LEVEL_ERROR));
    // The sole latent was abandoned partway through its schedule, so there is nothing to hand to
    // the autoencoder.
    EXPECT_EQ(e.vae->decode_calls, 0);
}

// Unlike SD_CANCEL_ALL, this mode lets the image in progress finish and then starts no further
// one. The request still succeeds, with fewer images than batch_count asked for.
TEST(GenerateImage, CancelNewLatentsKeepsFinishedImages) {
    FakeEngine e;
    Capture cap;
    sd_img_gen_params_t p = basic_request(64, 64, 2, 5);
    // Without a negative pass, image k counted from 0 uses calls 2k and 2k + 1, which makes it
    // easy to aim the cancel at one image.
    p.sample_params.guidance.txt_cfg = 1.0f;
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.batch_count = 4;
    // during image 2 (model calls 2 and 3)
    e.unet->on_call = [&](size_t index) {
        // Call 2 is the first step of the second image. That image runs on through call 3, and the
        // third and fourth are not started, hence 2 of 4 latents.
        if (index == 2) {
            sd_cancel_generation(&e.ctx, SD_CANCEL_NEW_LATENTS);
        }
    };
    Result r = run(e, p);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.images.size(), 2u);
    EXPECT_TRUE(cap.has("cancelling new latent generation, returning 2/4 completed latents", SD_LOG_LEVEL_INFO));
    EXPECT_TRUE(cap.has("decoding 2/4 latents", SD_LOG_LEVEL_INFO));
}

// A cancel applies to the request that is running when it arrives. One issued beforehand is
// cleared when generate_image starts; otherwise a late cancel for a finished request would kill
// the next one.
TEST(GenerateImage, NextRequestResetsTheCancelState) {
    FakeEngine e;
    sd_cancel_generation(&e.ctx, SD_CANCEL_ALL);
    sd_img_gen_params_t p = basic_request(64, 64, 2, 5);
    EXPECT_TRUE(run(e, p).ok);
}

// The prompt encodes first and succeeds, so this reaches the second encoding. The failure must
// stop the request before any model run, and the conditioner must still get its runner_done call
// on this error path.
TEST(GenerateImage, FailedNegativePromptFailsTheRequest) {
    FakeEngine e;
    Capture cap;
    e.cond->fail_texts = {"blurry"};
    sd_img_gen_params_t p = basic_request(64, 64, 2, 5);
    Result r = run(e, p);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(e.unet->calls.empty());
    EXPECT_TRUE(cap.has("failed to encode the negative prompt", SD_LOG_LEVEL_ERROR));
    EXPECT_GE(e.cond->runner_done_calls, 1);
}

// Same failure one encoding earlier, with its own message, so that a log tells which of the two
// texts could not be encoded.
TEST(GenerateImage, FailedPromptFailsTheRequest) {
    FakeEngine e;
    Capture cap;
    e.cond->fail_texts = {"a red cube"};
    sd_img_gen_params_t p = basic_request(64, 64, 2, 5);
    EXPECT_FALSE(run(e, p).ok);
    EXPECT_TRUE(cap.has("failed to encode the prompt", SD_LOG_LEVEL_ERROR));
}

TEST(GenerateImage, ModelFailureFailsTheRequest) {
    FakeEngine e;
    Capture cap;
    // The index counts from 0 and the fake records a failing call as well, so failing at index 3
    // leaves four entries; a fifth would mean that sampling went on after the error.
    e.unet->fail_at_call = 3;
    sd_img_gen_params_t p = basic_request(64, 64, 4, 5);
    EXPECT_FALSE(run(e, p).ok);
    EXPECT_EQ(e.unet->calls.size(), 4u);
    EXPECT_TRUE(cap.has("diffusion model compute failed", SD_LOG_LEVEL_ERROR));
}

// Step and batch counts outside their ranges are refused at once, naming
// the argument and its range: no text is encoded and no model runs. Custom
// sigmas set the step count themselves.
TEST(GenerateImage, StepAndBatchCountsOutsideTheirRangesAreRefusedAtOnce) {
    // A list of n sigmas describes n - 1 steps, so these three values, ending in 0, ask for two
    // steps.
    const float sigmas[] = {14.6f, 1.0f, 0.0f};
    struct Case {
        const char* name;
        int steps, batch_count;
        bool custom_sigmas;
        const char* message;  // nullptr: accepted
    };
    // The limits are tried from both sides. kMaxBatchCount + 1 is 1001, the smallest count above
    // the range, and INT_MAX must be refused by the range check before anything is sized or
    // multiplied by it.
    const Case cases[] = {
        {"no steps", 0, 1, false, "sample_steps must be between 1 and 1000 (got 0)"},
        {"negative steps", -3, 1, false, "sample_steps must be between 1 and 1000 (got -3)"},
        {"fewest steps", 1, 1, false, nullptr},
        {"no steps, custom sigmas", 0, 1, true, nullptr},
        {"no batch", 2, 0, false, "batch_count must be between 1 and 1000 (got 0)"},
        {"negative batch", 2, -1, false, "batch_count must be between 1 and 1000 (got -1)"},
        {"one image too many", 2, sd::limits::kMaxBatchCount + 1, false,
         "batch_count must be between 1 and 1000 (got 1001)"},
        {"largest int batch", 2, INT_MAX, false, "batch_count must be between 1 and 1000 (got 2147483647)"},
        {"three images", 2, 3, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine e;
        // A new Capture for each case starts with an empty log, so a message from an earlier row
        // cannot satisfy the check of a later one.
        Capture cap;
        sd_img_gen_params_t p = basic_request(64, 64, c.steps, 5);
        p.batch_count = c.batch_count;
        if (c.custom_sigmas) {
            p.sample_params.custom_sigmas = sigmas;
            p.sample_params.custom_sigmas_count = 3;
        }
        int count = 0;
        // The images are not wanted here; passing null for them still reports the count, which is
        // enough to see that a request was accepted.
        const bool ok = generate_image(&e.ctx, &p, nullptr, &count);
        if (c.message == nullptr) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(count, c.batch_count);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(cap.has(c.message, SD_LOG_LEVEL_ERROR));
            EXPECT_TRUE(e.cond->calls.empty());
            EXPECT_TRUE(e.unet->calls.empty());
            // The refusal has to come from the argument check. Without it a step count of 0 could
            // still fail later for want of a schedule, with a message that does not name the
            // argument.
            EXPECT_FALSE(cap.has("no sigma schedule for the request", SD_LOG_LEVEL_ERROR));
        }
    }
}

// Both output pointers are optional. A null context or a null request is reported as failure, and
// a count pointer that was passed is still written in the null context case.
TEST(GenerateImage, NullOutputsStillReportSuccessAndCount) {
    FakeEngine e;
    sd_img_gen_params_t p = basic_request(64, 64, 2, 5);
    p.batch_count = 2;
    // Starting from -1 shows that the count is really written; after the first call it holds 2, so
    // the 0 checked after the null context call cannot be left over either.
    int count = -1;
    EXPECT_TRUE(generate_image(&e.ctx, &p, nullptr, &count));
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(generate_image(nullptr, &p, nullptr, &count));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(generate_image(&e.ctx, nullptr, nullptr, nullptr));
}

// Refusals must be explicit errors raised before the network runs. The first two depend on the
// model version alone, the third on a LoRA file that cannot be loaded: the request fails instead
// of going on without it.
TEST(GenerateImage, RefusesWhatThisBuildCannotRun) {
    struct Case {
        SDVersion version;
        bool lora;
        const char* message;
    };
    sd_lora_t lora{false, 1.0f, "x.safetensors"};
    const Case cases[] = {
        {VERSION_MINIMAX_H3, false, "MiniMax-H3 is a video model and cannot be run in img_gen mode"},
        {VERSION_SVD, false, "image generation for 'SVD' models is not available in this build"},
        {VERSION_SD1, true, "required lora load failed: x.safetensors"},
    };
    for (const Case& c : cases) {
        FakeEngine e(c.version);
        Capture cap;
        sd_img_gen_params_t p = basic_request(64, 64, 2, 5);
        // Attached just for the LoRA row, so that the version rows cannot fail for the wrong
        // reason.
        if (c.lora) {
            p.loras = &lora;
            p.lora_count = 1;
        }
        EXPECT_FALSE(run(e, p).ok) << c.message;
        EXPECT_TRUE(cap.has(c.message, SD_LOG_LEVEL_ERROR)) << c.message;
        EXPECT_TRUE(e.unet->calls.empty());
    }
}

// Custom sigmas set the step count and reach the samplers directly: a
// non-finite value or more steps than the cap is refused before any model
// call, for the main schedule and the hires one.
TEST(GenerateImage, CustomSigmasAreCheckedLikeSteps) {
    const float nan = std::nanf("");
    const float inf = INFINITY;
    // 1002 values describe 1001 steps, one more than allowed. The last value is 0 as in an
    // ordinary schedule, so the length is the only thing wrong with the list.
    std::vector<float> too_many(1002, 1.0f);
    too_many.back() = 0.0f;
    struct Case {
        const char* name;
        std::vector<float> sigmas;
        bool hires;
        const char* message;  // nullptr: accepted
    };
    // The number in the message is the zero-based position in the list: the NaN in {14.6, NaN, 0}
    // is reported as custom sigma 1, the infinity at the front as custom sigma 0.
    const Case cases[] = {
        {"NaN", {14.6f, nan, 0.0f}, false, "custom sigma 1 is not finite"},
        {"infinity", {inf, 1.0f, 0.0f}, false, "custom sigma 0 is not finite"},
        {"hires NaN", {1.0f, nan, 0.0f}, true, "custom sigma 1 is not finite"},
        {"1001 steps", too_many, false, "sample custom sigmas give 1001 steps, more than 1000"},
        {"finite", {14.6f, 1.0f, 0.0f}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine e;
        Capture cap;
        sd_img_gen_params_t p = basic_request(64, 64, 2, 5);
        // The main schedule is valid in this branch and just the hires list is bad. The empty call
        // list checked below then shows that hires sigmas are examined before the main pass, not
        // when the hires pass is reached.
        if (c.hires) {
            p.hires.enabled = true;
            p.hires.scale = 2.0f;
            p.hires.steps = 2;
            // The request borrows the list's storage. The cases array outlives the call, so the
            // pointer stays valid for the whole run.
            p.hires.custom_sigmas = c.sigmas.data();
            p.hires.custom_sigmas_count = static_cast<int>(c.sigmas.size());
        } else {
            p.sample_params.custom_sigmas = c.sigmas.data();
            p.sample_params.custom_sigmas_count = static_cast<int>(c.sigmas.size());
        }
        const bool ok = run(e, p).ok;
        if (c.message == nullptr) {
            EXPECT_TRUE(ok);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(cap.has(c.message, SD_LOG_LEVEL_ERROR));
            EXPECT_TRUE(e.unet->calls.empty());
        }
    }
}

// A request that brings its own sigmas takes its step count from them,
// whatever sample_steps holds: none, a negative count, more than the cap,
// fewer than the list has. The hires pass, whose steps default to the
// request's, then refines with as many. A list longer than the cap is
// refused naming the list, not sample_steps; hires sigmas likewise replace
// the hires step count, also one over the cap.
TEST(GenerateImage, CustomSigmasSetTheStepCountWhateverSampleStepsHolds) {
    const std::vector<float> four_steps = {14.6f, 6.0f, 2.0f, 0.5f, 0.0f};
    // Cap plus two entries describe one step more than the cap: 1002 values, 1001 steps.
    std::vector<float> over_cap(sd::limits::kMaxSampleSteps + 2, 1.0f);
    over_cap.back() = 0.0f;
    struct Case {
        const char* name;
        int sample_steps;
        const std::vector<float>* sigmas;        // the request's list
        int hires_steps;
        const std::vector<float>* hires_sigmas;  // nullptr: computed from the plan's steps
        const char* message;                     // nullptr: accepted
    };
    const Case cases[] = {
        {"sample_steps above the cap", 5000, &four_steps, 0, nullptr, nullptr},
        {"no sample_steps", 0, &four_steps, 0, nullptr, nullptr},
        {"negative sample_steps", -1, &four_steps, 0, nullptr, nullptr},
        {"fewer sample_steps than the list", 2, &four_steps, 0, nullptr, nullptr},
        {"matching sample_steps", 4, &four_steps, 0, nullptr, nullptr},
        {"hires steps above the cap, hires sigmas", 4, &four_steps, 5000, &four_steps, nullptr},
        {"1001 steps, sample_steps above the cap", 5000, &over_cap, 0, nullptr,
         "sample custom sigmas give 1001 steps, more than 1000"},
        {"1001 steps, no sample_steps", 0, &over_cap, 0, nullptr,
         "sample custom sigmas give 1001 steps, more than 1000"},
        {"1001 hires steps", 4, &four_steps, 0, &over_cap, "hires custom sigmas give 1001 steps, more than 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine e;
        Capture cap;
        sd_img_gen_params_t p = basic_request(64, 64, c.sample_steps, 5);
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.guidance.txt_cfg = 1.0f;  // one model run per step
        p.sample_params.custom_sigmas = c.sigmas->data();
        p.sample_params.custom_sigmas_count = static_cast<int>(c.sigmas->size());
        // With hires on in every row, a single run checks both halves of the rule: where the main
        // pass gets its step count, and what the hires pass inherits when hires_steps is 0.
        p.hires.enabled = true;
        p.hires.upscaler = HIRES_UPSCALER_LATENT;
        p.hires.scale = 2.0f;
        p.hires.denoising_strength = 1.0f;  // the whole hires schedule
        p.hires.steps = c.hires_steps;
        if (c.hires_sigmas != nullptr) {
            p.hires.custom_sigmas = c.hires_sigmas->data();
            p.hires.custom_sigmas_count = static_cast<int>(c.hires_sigmas->size());
        }
        const bool ok = run(e, p).ok;
        if (c.message != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(cap.has(c.message, SD_LOG_LEVEL_ERROR));
            // sample_steps and hires steps are overridden by the lists, so blaming them would send
            // the user to a value that has no effect. Several rows do hold out-of-range counts
            // there, and these two checks make sure they are not mentioned.
            EXPECT_FALSE(cap.has("sample_steps must be", SD_LOG_LEVEL_ERROR));
            EXPECT_FALSE(cap.has("hires steps must be", SD_LOG_LEVEL_ERROR));
            EXPECT_TRUE(e.cond->calls.empty());
            EXPECT_TRUE(e.unet->calls.empty());
            continue;
        }
        ASSERT_TRUE(ok);
        // Four steps at 8x8, then four hires steps at 16x16.
        ASSERT_EQ(e.unet->calls.size(), 8u);
        // x_width is the latent width, an eighth of the pixel width: 64 gives 8 for the first pass
        // and the doubled 128 gives 16 for the hires pass. It tells which pass a call belongs to.
        for (size_t i = 0; i < 8; i++) {
            EXPECT_EQ(e.unet->calls[i].x_width, i < 4 ? 8 : 16) << i;
        }
        // The five-entry schedule is the same by either route: computed for the 4 inherited steps,
        // or taken from the hires list, where the 5000 hires steps play no part.
        EXPECT_TRUE(cap.has("hires fix: scheduler_steps=4, denoising_strength=1.00, sigma_sched_size=5",
                            SD_LOG_LEVEL_INFO));
    }
}

TEST(GenerateImage, Img2ImgSamplesTheTailOfTheSchedule) {
    struct Case {
        int steps;
        float strength;
        size_t model_runs;  // one per remaining step (euler, no negative pass)
    };
    // 20 steps at 0.75: t_enc 15, sigmas 4..20 kept, 16 steps
    const Case cases[] = {{20, 0.75f, 16}, {20, 1.0f, 20}, {20, 0.999f, 20}, {10, 0.5f, 6}};
    // The expected runs equal the whole part of steps * strength, plus one, and at most steps. 10
    // * 0.5 is 5 and gives 6; 20 * 0.999 is 19.98, cut to 19, and gives 20; strength 1.0 would
    // give 21 and is held at 20.
    for (const Case& c : cases) {
        FakeEngine e;
        sd_img_gen_params_t p = basic_request(64, 64, c.steps, 9);
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.guidance.txt_cfg = 1.0f;
        p.strength = c.strength;
        // A gradient that differs by channel, so the encoded image is not flat. The sum reaches
        // 332 in the far corner and the cast wraps it modulo 256, which does no harm because the
        // test looks at counts and not at pixels.
        p.init_image = make_image(64, 64, 3, [](int x, int y, int ch) { return static_cast<uint8_t>(x * 3 + y + ch * 40); });
        Result r = run(e, p);
        // Freed before the assertion, because a failing ASSERT leaves the test at once and would
        // leak the buffer. The result holds its own copies, so nothing below needs the image.
        free(p.init_image.data);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(e.unet->calls.size(), c.model_runs) << c.steps << " steps at " << c.strength;
        EXPECT_EQ(e.vae->encode_calls, 1);
    }
}

TEST(GenerateImage, InpaintKeepsTheUnmaskedRegionAndFeedsMaskedLatent) {
    FakeEngine e(VERSION_SD1_INPAINT);
    sd_img_gen_params_t p = basic_request(64, 64, 3, 11);
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    // Full strength starts from the top of the schedule, so the left half can match the init image
    // below only because the mask protects it, not because little noise was added.
    p.strength = 1.0f;
    p.init_image = make_image(64, 64, 3, [](int x, int y, int ch) { return static_cast<uint8_t>(50 + x + 2 * y + ch); });
    // regenerate the right half only
    p.mask_image = make_image(64, 64, 1, [](int x, int, int) { return static_cast<uint8_t>(x >= 32 ? 255 : 0); });
    Result r = run(e, p);
    ASSERT_TRUE(r.ok);
    // the model sees 4 latent channels plus 5 concat channels (mask + masked latent)
    ASSERT_FALSE(e.unet->calls.empty());
    // The mask takes one of the five extra channels and the encoded masked image the other four.
    // Each call is checked, since the concatenated input has to accompany negative passes too.
    for (const auto& call : e.unet->calls) {
        EXPECT_EQ(call.x_channels, 4);
        EXPECT_EQ(call.concat_channels, 5);
    }
    // the left part, away from the dilated mask edge, is the autoencoder's
    // round trip of the init image
    const sd::Tensor<float> init = sd::sd_image_to_tensor(p.init_image, 64, 64, true);
    // A second autoencoder of the same scripted kind gives the reference: encode and decode with
    // no sampling in between. Comparing with the raw init image would fail, as 8x8 pooling already
    // loses detail.
    ScriptedVAE ref(VERSION_SD1, e.backend);
    sd_tiling_params_t tiling{};
    const sd::Tensor<float> round_trip = ref.decode(1, ref.encode(1, init, tiling, false, false), tiling, false, false,
                                                    false, false);
    sd_image_t expect = sd::tensor_to_sd_image(round_trip, 0);
    const auto& got = r.images[0];
    // The mask edge is at x = 32 and a latent cell covers 8 pixels. Columns 24 to 39, one cell on
    // either side of the edge, are left out of both counts because the widened mask may blend
    // there.
    int differing_left = 0, differing_right = 0;
    for (int y = 0; y < 64; y++) {
        for (int x = 0; x < 64; x++) {
            for (int c = 0; c < 3; c++) {
                const size_t i = (static_cast<size_t>(y) * 64 + x) * 3 + c;
                if (x < 24 && got[i] != expect.data[i]) {
                    differing_left++;
                }
                if (x >= 40 && got[i] != expect.data[i]) {
                    differing_right++;
                }
            }
        }
    }
    // The kept side must match byte for byte, while the regenerated side must differ somewhere;
    // without the second check a run that returned the init image unchanged would pass.
    EXPECT_EQ(differing_left, 0);
    EXPECT_GT(differing_right, 0);
    free(expect.data);
    free(p.init_image.data);
    free(p.mask_image.data);
}

TEST(GenerateImage, SdxlEmptyNegativePromptAsksForZeroEmbedding) {
    struct Case {
        SDVersion version;
        const char* negative;
        bool zero;
    };
    // The three rows separate the two conditions: SDXL with an empty text asks for the zero
    // embedding, SDXL with a text does not, and neither does SD1 with an empty one.
    const Case cases[] = {{VERSION_SDXL, "", true}, {VERSION_SDXL, "ugly", false}, {VERSION_SD1, "", false}};
    for (const Case& c : cases) {
        FakeEngine e(c.version);
        sd_img_gen_params_t p = basic_request(64, 64, 1, 1);
        p.negative_prompt = c.negative;
        ASSERT_TRUE(run(e, p).ok);
        ASSERT_EQ(e.cond->calls.size(), 2u);
        // The prompt's own encoding must not pick up the flag, whatever the negative prompt holds.
        EXPECT_FALSE(e.cond->calls[0].zero_embedding);
        EXPECT_EQ(e.cond->calls[1].zero_embedding, c.zero) << model_version_to_str[c.version];
    }
}

// The files a request names (LoRAs, the upscaler, identity embeddings) are
// the context's inputs from then on, so that no writer of the process
// replaces them, until the context goes.
TEST(GenerateImage, FilesARequestNamesAreHeldUntilTheContextGoes) {
    // mkdtemp writes the generated name over the trailing X characters, so this has to be a
    // writable array and not a pointer to a string literal.
    char tmpl[] = "/tmp/qd_request_inputs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string lora = dir + "/style.safetensors", upscaler = dir + "/up.pth", id = dir + "/id.bin",
                      pulid = dir + "/pulid.bin", other = dir + "/not_named.bin";
    const std::vector<std::string> named = {lora, upscaler, id, pulid};
    // The files need some content on disk but not a valid format. not_named.bin is the control: it
    // lies in the same directory and no request mentions it.
    for (const std::string& f : {lora, upscaler, id, pulid, other}) {
        std::FILE* out = std::fopen(f.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fputs("bytes", out);
        std::fclose(out);
    }
    {
        // The inner block ends the engine's life before the second round of checks; its destructor
        // is what has to release the files.
        FakeEngine e;
        Capture cap;
        sd_img_gen_params_t p = basic_request(64, 64, 1, 7);
        sd_lora_t l = {false, 1.0f, lora.c_str()};
        p.loras = &l;
        p.lora_count = 1;
        p.hires.model_path = upscaler.c_str();
        p.photo_maker.id_embed_path = id.c_str();
        p.pulid.id_embed_path = pulid.c_str();
        run(e, p);  // whether it runs does not matter here
        for (const std::string& f : named) {
            // input_file_at gives back the path while a file is held and an empty string once it
            // is not, so comparing with the path also shows that the right entry was found.
            EXPECT_EQ(sd::platform::input_file_at(f), f);
        }
        // Holding works by file and not by directory; a neighbour of the named files stays free to
        // be replaced.
        EXPECT_EQ(sd::platform::input_file_at(other), "");
    }
    for (const std::string& f : named) {
        EXPECT_EQ(sd::platform::input_file_at(f), "") << f << " is still held after its context went";
    }
    // rmdir removes empty directories only, so the control file has to go as well.
    for (const std::string& f : {lora, upscaler, id, pulid, other}) {
        std::remove(f.c_str());
    }
    rmdir(dir.c_str());
}

// A control image is an optional hint: with no network loaded to read it, the request still runs
// and succeeds instead of being refused.
TEST(GenerateImage, ControlImageWithoutControlNetIsIgnored) {
    FakeEngine e;
    sd_img_gen_params_t p = basic_request(64, 64, 2, 1);
    p.control_image = make_image(64, 64, 3, [](int, int, int) { return 10; });
    EXPECT_TRUE(run(e, p).ok);
    free(p.control_image.data);
}

// Latent kinds resize the 8x8 latent directly and need no encoding. Image kinds resize decoded
// pixels, 64x64 to 128x128, so the result has to be encoded once more before the second sampling
// pass.
TEST(HiresPass, RefinesEveryLatentAtTheTargetSize) {
    struct Case {
        hires_upscaler_kind_t kind;
        const char* log;
        int encodes;  // image-space kinds decode and encode again
    };
    const Case cases[] = {
        {HIRES_UPSCALER_LATENT, "hires Latent upscale 8x8 -> 16x16", 0},
        {HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED, "hires Latent (bicubic antialiased) upscale 8x8 -> 16x16", 0},
        {HIRES_UPSCALER_LANCZOS, "hires Lanczos image upscale 64x64 -> 128x128", 1},
        {HIRES_UPSCALER_NEAREST, "hires Nearest image upscale 64x64 -> 128x128", 1},
    };
    for (const Case& c : cases) {
        FakeEngine e;
        Capture cap;
        sd_img_gen_params_t p = basic_request(64, 64, 4, 21);
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.guidance.txt_cfg = 1.0f;
        p.hires.enabled = true;
        p.hires.upscaler = c.kind;
        p.hires.scale = 2.0f;
        p.hires.denoising_strength = 0.5f;
        Result r = run(e, p);
        ASSERT_TRUE(r.ok) << c.log;
        EXPECT_EQ(r.sizes[0], std::make_pair(128, 128));
        EXPECT_TRUE(cap.has(c.log, SD_LOG_LEVEL_INFO)) << c.log;
        // 4 steps at 8x8, then n = 8, k = 4: five steps at 16x16
        ASSERT_EQ(e.unet->calls.size(), 9u);
        // The strength of 0.5 stretches the hires schedule to 4 / 0.5 = 8 steps, of which the last
        // five are run. With the 4 steps of the first pass this makes 9 calls, and the latent
        // width shows where the switch falls.
        for (size_t i = 0; i < 9; i++) {
            EXPECT_EQ(e.unet->calls[i].x_width, i < 4 ? 8 : 16) << i;
        }
        EXPECT_TRUE(cap.has("hires fix: scheduler_steps=8, denoising_strength=0.50, sigma_sched_size=6",
                            SD_LOG_LEVEL_INFO));
        EXPECT_EQ(e.vae->encode_calls, c.encodes);
    }
}

// Seed plus index must hold through the hires pass too, where noise is added a second time.
// Copying p for the single requests leaves batch size and seed as the only differences, so unequal
// bytes point to state shared between batch images.
TEST(HiresPass, BatchImagesKeepTheirSeeds) {
    FakeEngine batch;
    sd_img_gen_params_t p = basic_request(64, 64, 2, 30);
    p.batch_count = 2;
    p.hires.enabled = true;
    p.hires.upscaler = HIRES_UPSCALER_LATENT;
    p.hires.scale = 2.0f;
    p.hires.denoising_strength = 0.6f;
    Result rb = run(batch, p);
    ASSERT_TRUE(rb.ok);
    for (int i = 0; i < 2; i++) {
        FakeEngine single;
        sd_img_gen_params_t q = p;
        q.batch_count = 1;
        q.seed = 30 + i;
        Result rs = run(single, q);
        ASSERT_TRUE(rs.ok);
        EXPECT_EQ(rs.images[0], rb.images[static_cast<size_t>(i)]) << i;
    }
}

// Two failures at different stages: an upscaler model that cannot be loaded, and a model run that
// fails in the second sampling pass. Neither may fall back to returning the image at its first
// size.
TEST(HiresPass, FailuresFailTheRequest) {
    {
        FakeEngine e;
        Capture cap;
        sd_img_gen_params_t p = basic_request(64, 64, 2, 1);
        p.hires.enabled = true;
        p.hires.upscaler = HIRES_UPSCALER_MODEL;
        p.hires.model_path = "esrgan.safetensors";
        p.hires.scale = 2.0f;
        EXPECT_FALSE(run(e, p).ok);
        EXPECT_TRUE(cap.has("load hires model upscaler failed", SD_LOG_LEVEL_ERROR));
    }
    {
        FakeEngine e;
        Capture cap;
        sd_img_gen_params_t p = basic_request(64, 64, 2, 1);
        p.sample_params.guidance.txt_cfg = 1.0f;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.batch_count = 2;
        p.hires.enabled = true;
        p.hires.upscaler = HIRES_UPSCALER_LATENT;
        p.hires.scale = 2.0f;
        p.hires.denoising_strength = 1.0f;
        // Two latents of 2 steps make 4 first-pass calls, and the first latent's hires pass adds
        // 2, so indexes 6 and 7 belong to the second latent's hires pass and 7 is its last step.
        e.unet->fail_at_call = 4 + 2 + 1;  // second latent's hires pass
        EXPECT_FALSE(run(e, p).ok);
        EXPECT_TRUE(cap.has("hires sampling for image 2/2 failed", SD_LOG_LEVEL_ERROR));
        // The first latent was already refined by then, yet nothing is decoded: a failed hires
        // pass fails the whole batch and no partial result comes back.
        EXPECT_EQ(e.vae->decode_calls, 0);
    }
}

// Steps are first stretched by the strength, then the tail is kept. For 20 at 0.7: 20 / 0.7 is cut
// to 28 scheduler steps, 28 * 0.7 to 19, and the last 20 steps need 21 sigmas. For 20 at 0.5: 40
// scheduler steps, 21 steps kept, 22 sigmas.
TEST(HiresPass, SigmaSchedule) {
    struct Case {
        int steps;
        float strength;
        int custom;
        size_t sigmas;
        int scheduler_steps;
    };
    // In the last row a custom list of 5 values is used whole: 4 steps and 5 sigmas, although the
    // strength of 0.5 would shorten a computed schedule.
    const Case cases[] = {{20, 0.5f, 0, 22, 40}, {20, 0.7f, 0, 21, 28}, {20, 1.0f, 0, 21, 20}, {20, 0.5f, 5, 5, 4}};
    const float custom[5] = {5, 4, 3, 2, 0};
    for (const Case& c : cases) {
        FakeEngine e;
        sd_hires_params_t h;
        sd_hires_params_init(&h);
        h.steps = c.steps;
        h.denoising_strength = c.strength;
        h.custom_sigmas = c.custom > 0 ? custom : nullptr;
        h.custom_sigmas_count = c.custom;
        sd_sample_params_t sp;
        sd_sample_params_init(&sp);
        // Starts at a value that no case expects, so the comparison below shows that the function
        // filled it in.
        int sched = -1;
        std::vector<float> s = make_hires_sigma_schedule(&e.ctx, h, sp, EULER_SAMPLE_METHOD, 10, 64, &sched);
        EXPECT_EQ(s.size(), c.sigmas) << c.strength;
        EXPECT_EQ(sched, c.scheduler_steps);
        if (c.custom == 0) {
            // the tail of the full schedule
            std::vector<float> full = e.sd->denoiser->get_sigmas(static_cast<uint32_t>(c.scheduler_steps), 64,
                                                                 DISCRETE_SCHEDULER, VERSION_SD1, nullptr);
            // Counting back from the end keeps the low-noise part. For 40 steps the full schedule
            // has 41 entries and the kept 22 start at index 19; at strength 1.0 the 21 kept
            // entries are the whole schedule.
            EXPECT_EQ(s, std::vector<float>(full.end() - static_cast<long>(c.sigmas), full.end()));
        }
    }
}

// With separate text and image scales a step needs three predictions: prompt, negative prompt and
// image pass. Without a reference there is no image to guide by and the third is dropped, so two
// steps cost 6 runs or 4.
TEST(GenerateImage, InstructPix2PixRunsThreeConditions) {
    struct Case {
        bool with_ref;
        size_t runs_per_step;
        const char* warning;
    };
    const Case cases[] = {{true, 3, nullptr},
                          {false, 2, "This model needs at least one reference image; using an empty reference"}};
    for (const Case& c : cases) {
        FakeEngine e(VERSION_SD1_PIX2PIX);
        Capture cap;
        sd_img_gen_params_t p = basic_request(64, 64, 2, 4);
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.guidance.txt_cfg = 7.0f;
        p.sample_params.guidance.img_cfg = 1.5f;
        sd_image_t ref = make_image(32, 32, 3, [](int x, int y, int) { return static_cast<uint8_t>(x * 4 + y); });
        if (c.with_ref) {
            p.ref_images = &ref;
            p.ref_images_count = 1;
        }
        ASSERT_TRUE(run(e, p).ok);
        ASSERT_EQ(e.unet->calls.size(), 2 * c.runs_per_step);
        for (const auto& call : e.unet->calls) {
            // The network's input width is fixed, so the four extra channels must be there even
            // with no reference; a missing input would not be the same as a zero one.
            EXPECT_EQ(call.concat_channels, 4);  // the reference latent, or zeros
        }
        if (c.with_ref) {
            // Index 2 is the third run of the first step, the image pass, which comes after the
            // prompt and negative passes.
            EXPECT_FLOAT_EQ(e.unet->calls[2].context_value, text_value("blurry"));  // image pass: negative prompt
        }
        if (c.warning != nullptr) {
            EXPECT_TRUE(cap.has(c.warning, SD_LOG_LEVEL_WARN));
        }
        free(ref.data);
    }
}

// The editors that read reference images as latent tokens guide the image
// with the negative prompt as if no reference were given: its encoding gets
// an empty reference list and its model run no reference latents, while the
// prompt and negative-prompt passes keep them. With txt_cfg = img_cfg no
// unconditional pass exists and the image pass is encoded on its own.
// Instruct-Pix2Pix (references as concatenated channels) keeps reusing the
// negative prompt's encoding.
TEST(GenerateImage, ReferenceEditorsGuideTheImageWithoutReferences) {
    struct Case {
        SDVersion version;
        float txt_cfg, img_cfg;
        bool withheld;
    };
    // The row with both scales at 3.0 is the one without the negative-prompt pass; the final row
    // is the contrast, where the references remain in the image pass.
    const Case cases[] = {
        {VERSION_FLUX, 5.0f, 2.0f, true},         {VERSION_QWEN_IMAGE, 5.0f, 2.0f, true},
        {VERSION_QWEN_IMAGE_LAYERED, 5.0f, 2.0f, true}, {VERSION_FLUX2, 5.0f, 2.0f, true},
        {VERSION_FLUX2_KLEIN, 5.0f, 2.0f, true},  {VERSION_Z_IMAGE, 5.0f, 2.0f, true},
        {VERSION_BOOGU_IMAGE, 5.0f, 2.0f, true},  {VERSION_LONGCAT_IMAGE, 5.0f, 2.0f, true},
        {VERSION_MAGE_FLOW, 5.0f, 2.0f, true},    {VERSION_QWEN_IMAGE, 3.0f, 3.0f, true},
        {VERSION_SD1_PIX2PIX, 5.0f, 2.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(model_version_to_str[c.version] + std::string(" txt_cfg ") + std::to_string(c.txt_cfg));
        FakeEngine e(c.version);
        sd_img_gen_params_t p = basic_request(64, 64, 2, 4);
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.guidance.txt_cfg = c.txt_cfg;
        p.sample_params.guidance.img_cfg = c.img_cfg;
        p.ref_image_args = "pass_to_vlm=true";
        sd_image_t ref = make_image(64, 64, 3, [](int x, int y, int) { return static_cast<uint8_t>(x * 4 + y); });
        p.ref_images = &ref;
        p.ref_images_count = 1;
        const bool ok = run(e, p).ok;
        // The results were copied and the run is over, so the reference can go before the
        // assertion, which might leave the test early.
        free(ref.data);
        ASSERT_TRUE(ok);
        // In the usual two-scale formula the negative-prompt prediction is weighted by img_cfg -
        // txt_cfg. Equal scales make that weight 0, so a step needs two passes instead of three.
        const bool with_uncond = c.txt_cfg != c.img_cfg;
        const size_t passes = with_uncond ? 3 : 2;
        ASSERT_EQ(e.unet->calls.size(), 2 * passes);

        // prompt, [negative prompt,] image pass
        const size_t encodings = c.withheld || !with_uncond ? passes : 2;
        // Withholding the references needs a separate encoding for the image pass, so encodings
        // match passes. The Instruct-Pix2Pix row has three passes but two encodings, because its
        // image pass shares the negative prompt's.
        EXPECT_EQ(e.cond->calls.size(), encodings);
        // EXPECT_EQ does not stop the test, so this guards the indexing of calls[1] and back()
        // when the count above came out wrong.
        if (e.cond->calls.size() < 2) {
            continue;
        }
        EXPECT_EQ(e.cond->calls[0].ref_images, 1);
        // When the scales are equal, calls[1] is already the image pass, whose reference list must
        // be empty, so this check applies to the three-pass case alone.
        if (with_uncond) {
            EXPECT_EQ(e.cond->calls[1].ref_images, 1);
        }
        if (c.withheld) {
            EXPECT_EQ(e.cond->calls.back().text, "blurry");
            // 0 and -1 differ here: 0 means that a list was handed over and is empty, -1 that
            // there was none. The image pass must get the empty list.
            EXPECT_EQ(e.cond->calls.back().ref_images, 0);
        }
        for (size_t step = 0; step < 2; step++) {
            // The passes of one step follow one another in the record, so step s starts at s *
            // passes: with three passes the second step covers calls 3 to 5. The image pass is the
            // last of its group.
            const FakeDiffusion::Call* run_of_step = &e.unet->calls[step * passes];
            EXPECT_EQ(run_of_step[0].ref_latents, 1);
            if (with_uncond) {
                EXPECT_EQ(run_of_step[1].ref_latents, 1);
            }
            const FakeDiffusion::Call& image_pass = run_of_step[passes - 1];
            EXPECT_EQ(image_pass.ref_latents, c.withheld ? 0 : 1);
            EXPECT_FLOAT_EQ(image_pass.context_value, text_value("blurry"));
        }
    }
}

// MiniT2I drops its caption by masking every text position: the
// unconditional pass reads the prompt's states under an all-zero mask, and
// the negative prompt is neither encoded nor read.
TEST(GenerateImage, MiniT2IUnconditionalPassMasksThePrompt) {
    FakeEngine e(VERSION_MINIT2I);
    // Six ones make the two passes easy to tell apart by the fake's y_sum: 6 when the tensor
    // arrives as it was encoded, 0 when it has been replaced by zeros.
    e.cond->pooled = sd::Tensor<float>::ones({6});
    sd_img_gen_params_t p = basic_request(64, 64, 2, 4);
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.guidance.txt_cfg = 4.0f;
    ASSERT_TRUE(run(e, p).ok);
    ASSERT_EQ(e.cond->calls.size(), 1u);
    EXPECT_EQ(e.cond->calls[0].text, "a red cube");
    ASSERT_EQ(e.unet->calls.size(), 4u);
    for (size_t i = 0; i < 4; i += 2) {
        EXPECT_FLOAT_EQ(e.unet->calls[i].context_value, text_value("a red cube"));
        EXPECT_FLOAT_EQ(e.unet->calls[i].y_sum, 6.0f);
        // The context must match the prompt's in this pass too; "blurry" showing up here would
        // mean that the negative prompt had been read after all.
        EXPECT_FLOAT_EQ(e.unet->calls[i + 1].context_value, text_value("a red cube"));
        EXPECT_FLOAT_EQ(e.unet->calls[i + 1].y_sum, 0.0f);
    }
}

// CFG++ samplers use the unconditional prediction in their own update, so the cache request is
// dropped with a warning and the sampler runs in full: 6 steps with two passes make 12 calls.
TEST(GenerateImage, CfgPlusPlusAndSpectrumDoNotMix) {
    FakeEngine a, b;
    Capture cap;
    sd_img_gen_params_t p = basic_request(64, 64, 6, 8);
    p.sample_params.sample_method = EULER_CFG_PP_SAMPLE_METHOD;
    p.sample_params.guidance.txt_cfg = 1.5f;
    p.cache.mode = SD_CACHE_SPECTRUM;
    Result cfgpp = run(a, p);
    ASSERT_TRUE(cfgpp.ok);
    EXPECT_TRUE(cap.has("Spectrum cache requested but not supported for CFG++ samplers", SD_LOG_LEVEL_WARN));
    EXPECT_EQ(a.unet->calls.size(), 12u);  // no forecast steps
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.cache.mode = SD_CACHE_DISABLED;
    Result euler = run(b, p);
    ASSERT_TRUE(euler.ok);
    // Same seed and scale under plain Euler must give another image, which shows that the CFG++
    // method really ran and was not replaced by Euler along with the dropped cache.
    EXPECT_NE(cfgpp.images[0], euler.images[0]);
}

TEST(GenerateImage, GuidanceScheduleSetsTheScalePerStep) {
    // A schedule of 1.0 on every step makes guided output equal the prompt
    // output: the same image as a cfg-1 request, although the negative pass
    // still runs.
    FakeEngine scheduled, plain, seven;
    sd_img_gen_params_t p = basic_request(64, 64, 3, 17);
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.guidance.txt_cfg = 7.0f;
    // Reads as the scale 1 repeated for 3 steps, which covers the whole request and overrides
    // txt_cfg.
    p.sample_params.extra_sample_args = "guidance_schedule=1x3";
    Result rs = run(scheduled, p);
    ASSERT_TRUE(rs.ok);
    // Three steps with both passes: txt_cfg is still 7, so the negative pass is kept although its
    // weight is 0 on each step.
    EXPECT_EQ(scheduled.unet->calls.size(), 6u);
    p.sample_params.extra_sample_args = nullptr;
    Result r7 = run(seven, p);
    p.sample_params.guidance.txt_cfg = 1.0f;
    Result r1 = run(plain, p);
    ASSERT_TRUE(r1.ok && r7.ok);
    EXPECT_EQ(rs.images[0], r1.images[0]);
    // The control run: at an unscheduled scale of 7 the image differs, so the equality above is
    // owed to the schedule and not to a scale that has no effect.
    EXPECT_NE(rs.images[0], r7.images[0]);
}

TEST(GenerateImage, CancelDuringDecodingKeepsDecodedImages) {
    FakeEngine e;
    Capture cap;
    sd_img_gen_params_t p = basic_request(64, 64, 1, 3);
    p.batch_count = 4;
    e.vae->on_decode = [&](int index) {
        // The hook runs after a decode has finished, so index 1 fires with two images ready. The
        // cancel is noticed before the third decode, and the two finished images are returned.
        if (index == 1) {
            sd_cancel_generation(&e.ctx, SD_CANCEL_ALL);
        }
    };
    Result r = run(e, p);
    // The request counts as successful once at least one image was decoded, even though
    // SD_CANCEL_ALL was used and the interruption is logged as an error.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.images.size(), 2u);
    EXPECT_TRUE(cap.has("cancelling latent decodings", SD_LOG_LEVEL_ERROR));
}

TEST(GenerateImage, CancelAfterTheLastStepDecodesNothing) {
    FakeEngine e;
    Capture cap;
    sd_img_gen_params_t p = basic_request(64, 64, 2, 3);
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.guidance.txt_cfg = 1.0f;
    e.unet->on_call = [&](size_t index) {
        // With 2 steps and no negative pass, call 1 is the final evaluation. The latent is
        // finished, but the cancel is seen before its decode, so there is no image to return and
        // the request fails, unlike the cancel during decoding above.
        if (index == 1) {  // the last evaluation still completes
            sd_cancel_generation(&e.ctx, SD_CANCEL_ALL);
        }
    };
    Result r = run(e, p);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(e.vae->decode_calls, 0);
    EXPECT_TRUE(cap.has("cancelled before any latent images were decoded", SD_LOG_LEVEL_ERROR));
}

// An autoencoder whose first `failures` decodes fail (as out of memory
// would), recording the tiling of every decode and every temporal-tiling
// switch.
struct DecodeLog {
    // How many decodes fail, counted from the first: 1 lets the retry succeed, 2 makes the retry
    // fail as well.
    int failures = 1;
    std::vector<sd_tiling_params_t> tilings;
    std::vector<bool> temporal_switches;
};

// Deriving from the autoencoder under test lets one script serve both ScriptedVAE and LTXVideoVAE.
// The overriding decode replaces the real one, so no weights are needed and the outcome depends on
// the call number alone.
template <class Base>
class FailingDecode : public Base {
public:
    // Passes the remaining arguments on unchanged, since the two base classes are constructed with
    // different parameters.
    template <class... Args>
    explicit FailingDecode(DecodeLog* log, Args&&... args) : Base(std::forward<Args>(args)...), log_(log) {}
    sd::Tensor<float> decode(int, const sd::Tensor<float>&, const sd_tiling_params_t& tiling, bool, bool, bool,
                             bool) override {
        log_->tilings.push_back(tiling);
        // The current call is already in the list, so its size is the call's number counted from
        // 1. With failures = 1 the first call gives 1 <= 1 and fails, the second 2 <= 1 and
        // succeeds.
        if (static_cast<int>(log_->tilings.size()) <= log_->failures) {
            // An empty tensor is how a decode reports failure to its caller.
            return {};
        }
        // The contents and size do not matter to the test; the tensor just has to be non-empty to
        // count as success.
        return sd::Tensor<float>::zeros({8, 8, 3, 1});
    }
    void set_temporal_tiling_enabled(bool enabled) override { log_->temporal_switches.push_back(enabled); }

private:
    DecodeLog* log_;
};

// A failed decode is tried once more under automatic fit: a video decode of
// the LTX video autoencoder with its frames in temporal tiles, every other
// decode with spatial tiles; without automatic fit, or when that tiling is
// already on, the failure stands.
TEST(FirstStage, FailedDecodeRetriesWithTheTilingThatFits) {
    struct Case {
        const char* name;
        bool ltx, video, auto_fit;
        bool tiled, temporal;  // the request's tiling
        int failures;
        size_t decodes;                 // decode calls made
        bool ok;                        // an image comes back
        // For rows with a single decode these describe the request's own tiling, since that first
        // decode is also the last.
        bool retry_tiled, retry_temporal;  // the tiling of the last decode
    };
    // The row with two failures shows that there is one retry and no third attempt. The row with
    // temporal tiling already on shows that a retry which would repeat the same setting is not
    // made.
    const Case cases[] = {
        {"ltx video", true, true, true, false, false, 1, 2, true, false, true},
        {"ltx image", true, false, true, false, false, 1, 2, true, true, false},
        {"other video", false, true, true, false, false, 1, 2, true, true, false},
        {"ltx video, temporal already on", true, true, true, false, true, 1, 1, false, false, true},
        {"ltx video, retry fails too", true, true, true, false, false, 2, 2, false, false, true},
        {"no automatic fit", true, true, false, false, false, 1, 1, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine e(c.ltx ? VERSION_LTXAV : VERSION_SD1);
        Capture cap;
        DecodeLog log;
        log.failures = c.failures;
        if (c.ltx) {
            // An empty weight map is enough to construct the LTX autoencoder here, as its own
            // decode is overridden and does not run.
            const OrderedMap<std::string, TensorStorage> no_weights;
            e.sd->first_stage_model = std::make_shared<FailingDecode<LTXVideoVAE>>(
                &log, e.backend, no_weights, "first_stage_model", true, VERSION_LTXAV);
        } else {
            e.sd->first_stage_model = std::make_shared<FailingDecode<ScriptedVAE>>(&log, VERSION_SD1, e.backend);
        }
        e.sd->auto_fit                  = c.auto_fit;
        // Clearing the whole structure first leaves the two flags set next as the only tiling
        // settings that a case brings along.
        e.sd->vae_tiling_params         = sd_tiling_params_t{};
        e.sd->vae_tiling_params.enabled = c.tiled;
        e.sd->vae_tiling_params.temporal = c.temporal;
        // The video latent has five dimensions with two frames and 128 channels, the image latent
        // four dimensions with 4 channels. The non-LTX video row gets the 128-channel latent as
        // well, which is fine because the scripted decode ignores its input.
        const sd::Tensor<float> latent =
            c.video ? sd::Tensor<float>::zeros({1, 1, 2, 128, 1}) : sd::Tensor<float>::zeros({1, 1, 4, 1});
        const sd::Tensor<float> image = e.sd->decode_first_stage(latent, c.video);
        EXPECT_EQ(!image.empty(), c.ok);
        ASSERT_EQ(log.tilings.size(), c.decodes);
        // Spatial and temporal tiling are checked separately, so a retry that turned on both, or
        // the wrong one, would be caught.
        EXPECT_EQ(log.tilings.back().enabled, c.retry_tiled);
        EXPECT_EQ(log.tilings.back().temporal, c.retry_temporal);
        // the autoencoder hears of each decode's temporal setting first
        ASSERT_EQ(log.temporal_switches.size(), c.decodes);
        // One switch is recorded per decode, retry included. If the retry did not switch again,
        // the autoencoder would keep the setting of the failed attempt.
        EXPECT_EQ(log.temporal_switches.back(), c.retry_temporal);
        const bool retried = c.decodes == 2;
        // Compared for equality with retried, so the warning must appear when a second decode was
        // made and must be absent when the first failure stood.
        EXPECT_EQ(cap.has("auto-fit: VAE decode failed (likely out of memory); retrying with", SD_LOG_LEVEL_WARN),
                  retried);
    }
}

}  // namespace
