/*
 * Answers the exported engine calls from one process-wide FakeEngine object. A test scripts that
 * object through fake(), drives the layer above, then reads back the counts and arguments recorded
 * here. Context creation, generation and context release also run a hook when one is set, so a
 * test can act in the middle of a call. fake_reset() deletes the object, so references taken from
 * fake() before a reset must not be used after it.
 */
#include "fake_engine.h"

#include <cstdlib>
#include <cstring>

#include "core/platform/util.h"

namespace {
FakeEngine* g_fake = new FakeEngine();
int g_serial = 0;
}  // namespace

FakeEngine& fake() {
    return *g_fake;
}

// Reallocates because the atomic members make FakeEngine non-assignable. g_serial is left alone,
// so context serials keep rising across resets.
void fake_reset() {
    delete g_fake;
    g_fake = new FakeEngine();
}

// The i >> 8 term matters because i * 7 repeats every 256 bytes. For n = 1, i = 300: 2100 + 31 + 1
// = 2132, and the low byte is 84.
uint8_t fake_pixel(int n, size_t i) {
    return static_cast<uint8_t>((i * 7 + static_cast<size_t>(n) * 31 + (i >> 8)) & 0xff);
}

sd_image_t* fake_make_images(int count, uint32_t width, uint32_t height, uint32_t channels) {
    sd_image_t* images = static_cast<sd_image_t*>(calloc(static_cast<size_t>(count), sizeof(sd_image_t)));
    for (int n = 0; n < count; n++) {
        size_t bytes = static_cast<size_t>(width) * height * channels;
        images[n].width = width;
        images[n].height = height;
        images[n].channel = channels;
        images[n].data = static_cast<uint8_t*>(malloc(bytes));
        for (size_t i = 0; i < bytes; i++) {
            images[n].data[i] = fake_pixel(n, i);
        }
    }
    return images;
}

sd_ctx_t* new_sd_ctx(const sd_ctx_params_t* params) {
    FakeEngine& f = fake();
    f.new_calls++;
    f.last_ctx_params = *params;
    // last_ctx_params holds only the caller's pointers, so the text is copied into strings that
    // outlive the call. The null flags tell a null path from an empty one.
    f.last_model_path = params->model_path != nullptr ? params->model_path : "<null>";
    f.last_vae_null = params->vae_path == nullptr;
    f.last_vae_path = params->vae_path != nullptr ? params->vae_path : "";
    f.last_backend_null = params->backend == nullptr;
    f.last_backend = params->backend != nullptr ? params->backend : "";
    if (f.during_load) {
        f.during_load();
    }
    if (!f.load_log_line.empty()) {
        LOG_ERROR("%s", f.load_log_line.c_str());
    }
    if (!f.load_succeeds) {
        return nullptr;
    }
    sd_ctx_t* ctx = new sd_ctx_t();
    ctx->serial = ++g_serial;
    ctx->cancel_mode.store(SD_CANCEL_RESET);
    return ctx;
}

void free_sd_ctx(sd_ctx_t* ctx) {
    if (ctx == nullptr) {
        return;
    }
    fake().free_calls++;
    if (fake().during_free) {
        fake().during_free();
    }
    delete ctx;
}

bool generate_image(sd_ctx_t* ctx, const sd_img_gen_params_t* params, sd_image_t** images, int* count) {
    FakeEngine& f = fake();
    f.generate_calls++;
    f.last_img_params = *params;
    f.last_prompt = params->prompt != nullptr ? params->prompt : "<null>";
    f.last_negative_prompt = params->negative_prompt != nullptr ? params->negative_prompt : "<null>";
    *images = nullptr;
    *count = 0;
    if (!f.generate) {
        return false;
    }
    return f.generate(ctx, params, images, count);
}

void free_sd_images(sd_image_t* images, int count) {
    FakeEngine& f = fake();
    f.free_images_calls++;
    // Counted before the null check, so a null list with count 5 still adds 5.
    f.freed_image_count += count;
    if (images == nullptr) {
        return;
    }
    for (int i = 0; i < count; i++) {
        free(images[i].data);
    }
    free(images);
}

void sd_cancel_generation(sd_ctx_t* ctx, int mode) {
    fake().cancel_calls++;
    fake().last_cancel_mode.store(mode);
    if (ctx != nullptr) {
        ctx->cancel_mode.store(mode);
    }
}

sample_method_t sd_get_default_sample_method(sd_ctx_t* /*ctx*/) {
    return fake().default_method;
}

scheduler_t sd_get_default_scheduler(sd_ctx_t* /*ctx*/, sample_method_t sample_method) {
    fake().scheduler_asked_for = sample_method;
    return fake().default_scheduler;
}

const char* sd_get_system_info(void) {
    return "fake system info";
}
