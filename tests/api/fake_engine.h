#pragma once
// A scripted engine behind the exported layer: it stands in for context
// creation, generation, image release and cancellation, records what the
// exported layer asked, and lets a test run code inside those calls.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "ruvidu-zodizodud.h"

struct sd_ctx_t {
    int serial;
    std::atomic<int> cancel_mode;
};

struct FakeEngine {
    // new_sd_ctx
    bool load_succeeds = true;
    std::string load_log_line;          // logged at error level during a load when not empty
    std::function<void()> during_load;  // runs inside new_sd_ctx
    int new_calls = 0;
    std::function<void()> during_free;  // runs inside free_sd_ctx
    int free_calls = 0;
    sd_ctx_params_t last_ctx_params{};
    std::string last_model_path;
    bool last_vae_null = false;
    std::string last_vae_path;
    bool last_backend_null = false;
    std::string last_backend;

    // generate_image; when unset the call fails without logging.
    std::function<bool(sd_ctx_t*, const sd_img_gen_params_t*, sd_image_t**, int*)> generate;
    sd_img_gen_params_t last_img_params{};
    std::string last_prompt;
    std::string last_negative_prompt;
    int generate_calls = 0;

    sample_method_t default_method = DPMPP2M_SAMPLE_METHOD;
    scheduler_t default_scheduler = KARRAS_SCHEDULER;
    sample_method_t scheduler_asked_for = SAMPLE_METHOD_COUNT;

    int free_images_calls = 0;
    int freed_image_count = 0;
    std::atomic<int> cancel_calls{0};
    std::atomic<int> last_cancel_mode{-1};
};

FakeEngine& fake();
void fake_reset();

// calloc'ed images with malloc'ed pixels, as the engine hands them out.
sd_image_t* fake_make_images(int count, uint32_t width, uint32_t height, uint32_t channels);
// The pixel value the fake writes at byte i of image n.
uint8_t fake_pixel(int n, size_t i);
