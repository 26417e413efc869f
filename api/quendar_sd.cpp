// The exported qd_sd_* layer over the engine's function interface: one
// process-wide context, one lock serialising load, unload and generate, lock-free
// busy/cancel/progress values for other threads, a per-thread last-error
// text fed by the engine's log, and the first image of a request written as PNG.
#include "quendar_sd.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "quendar_sd_internal.h"
#include "core/platform.h"
#include "ruvidu-zodizodud.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

// Guards g_context. Taken after g_generate_mutex whenever both are held.
std::mutex g_state_mutex;
// Serialises load, unload and generate.
std::mutex g_generate_mutex;

sd_ctx_t* g_context = nullptr;

std::atomic<bool> g_busy{false};
std::atomic<bool> g_cancel_requested{false};
std::atomic<int32_t> g_progress_step{0};
std::atomic<int32_t> g_progress_total{0};

// The context of the request inside the engine (set only while g_busy), so
// that a cancel accepted before the engine reset its cancel state at the
// start of the request can be stored again from the request's own callbacks.
std::atomic<sd_ctx_t*> g_active_context{nullptr};

thread_local std::string g_error;

qd_api_detail::FileWriteFn g_file_write = &::fwrite;

void set_error(const char* text) {
    g_error = text;
}

// A cancel that qd_sd_cancel accepted must survive the engine's reset of its
// cancel state at the start of the request: while the request is busy and a
// cancel was requested, every report from the engine stores it again.
void reassert_cancel() {
    if (!g_cancel_requested.load() || !g_busy.load()) {
        return;
    }
    sd_ctx_t* ctx = g_active_context.load();
    if (ctx != nullptr) {
        sd_cancel_generation(ctx, SD_CANCEL_ALL);
    }
}

void log_callback(sd_log_level_t /*level*/, const char* text, void* /*data*/) {
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    try {
        g_error = text;
    } catch (const std::exception&) {
        // Out of memory while logging: keep the previous text.
    }
    reassert_cancel();
}

void progress_callback(int step, int steps, float /*time*/, void* /*data*/) {
    g_progress_step.store(step);
    g_progress_total.store(steps);
    reassert_cancel();
}

// Bytes per pixel written for an image: RGBA for 4 channels, RGB for 3 (and,
// as RGB, for more), grey or grey-alpha for 1 or 2. 0 when the image cannot
// be encoded without reading past its pixels.
int png_components(const sd_image_t& image) {
    if (image.data == nullptr || image.width == 0 || image.height == 0 || image.channel == 0) {
        return 0;
    }
    int components = image.channel == 4 ? 4 : image.channel < 3 ? static_cast<int>(image.channel) : 3;
    if (image.width > static_cast<uint32_t>(INT_MAX / components) || image.height > static_cast<uint32_t>(INT_MAX)) {
        return 0;
    }
    return components;
}

// Writes the whole buffer and closes the file; false when any byte is
// missing or the close (which flushes) fails.
bool write_png_file(const char* path, const unsigned char* data, size_t len) {
    FILE* f = sd::platform::open_file(path, "wb");
    if (f == nullptr) {
        return false;
    }
    size_t written = g_file_write(data, 1, len, f);
    int close_result = fclose(f);
    return written == len && close_result == 0;
}

}  // namespace

namespace qd_api_detail {

void set_file_write_for_tests(FileWriteFn fn) {
    g_file_write = fn != nullptr ? fn : &::fwrite;
}

}  // namespace qd_api_detail

extern "C" {

const char* qd_sd_version(void) {
    return sd_version();
}

const char* qd_sd_last_error(void) {
    return g_error.c_str();
}

const char* qd_sd_system_info(void) {
    return sd_get_system_info();
}

int qd_sd_load(const char* model_path, const char* vae_path, const char* backend, int n_threads) {
    if (model_path == nullptr || model_path[0] == '\0') {
        set_error("model_path is required");
        return -1;
    }
    std::lock_guard<std::mutex> generate_lock(g_generate_mutex);
    std::lock_guard<std::mutex> state_lock(g_state_mutex);

    if (g_context != nullptr) {
        set_error("Zirozi Diffusion context is already loaded");
        return -1;
    }

    sd_ctx_params_t params;
    sd_ctx_params_init(&params);
    params.model_path = model_path;
    params.vae_path = (vae_path != nullptr && vae_path[0] != '\0') ? vae_path : nullptr;
    params.backend = (backend != nullptr && backend[0] != '\0') ? backend : nullptr;
    params.n_threads = n_threads > 0 ? n_threads : sd_get_num_physical_cores();
    params.use_mmap = true;

    g_error.clear();
    try {
        g_context = new_sd_ctx(&params);
    } catch (const std::exception& e) {
        // Nothing may cross the C surface; report it as a failed load.
        g_context = nullptr;
        set_error(e.what());
        return -1;
    }
    if (g_context != nullptr) {
        sd_set_log_callback(log_callback, nullptr);
        sd_set_progress_callback(progress_callback, nullptr);
        return 0;
    }
    if (g_error.empty()) {
        set_error("new_sd_ctx failed");
    }
    return -1;
}

int qd_sd_unload(void) {
    std::lock_guard<std::mutex> generate_lock(g_generate_mutex);
    std::lock_guard<std::mutex> state_lock(g_state_mutex);
    if (g_context != nullptr) {
        free_sd_ctx(g_context);
        g_context = nullptr;
        g_busy.store(false);
        g_cancel_requested.store(false);
    }
    return 0;
}

int qd_sd_is_loaded(void) {
    std::lock_guard<std::mutex> state_lock(g_state_mutex);
    return g_context != nullptr ? 1 : 0;
}

int qd_sd_generate(const char* prompt, const char* negative_prompt, const char* output_png, int width, int height,
                   int sample_steps, int64_t seed) {
    if (prompt == nullptr || prompt[0] == '\0') {
        set_error("prompt is required");
        return -1;
    }
    if (output_png == nullptr || output_png[0] == '\0') {
        set_error("output_png is required");
        return -1;
    }
    if (width <= 0 || height <= 0) {
        set_error("width and height must be positive");
        return -1;
    }
    if (sample_steps <= 0) {
        set_error("sample_steps must be positive");
        return -1;
    }

    std::unique_lock<std::mutex> generate_lock(g_generate_mutex, std::try_to_lock);
    if (!generate_lock.owns_lock()) {
        set_error("another generation is already running");
        return -1;
    }

    sd_ctx_t* ctx = nullptr;
    {
        std::lock_guard<std::mutex> state_lock(g_state_mutex);
        ctx = g_context;
    }
    if (ctx == nullptr) {
        set_error("Zirozi Diffusion context is not loaded");
        return -1;
    }

    sd_img_gen_params_t params;
    sd_img_gen_params_init(&params);
    params.prompt = prompt;
    params.negative_prompt = negative_prompt != nullptr ? negative_prompt : "";
    params.width = width;
    params.height = height;
    params.sample_params.sample_steps = sample_steps;
    params.sample_params.sample_method = sd_get_default_sample_method(ctx);
    params.sample_params.scheduler = sd_get_default_scheduler(ctx, params.sample_params.sample_method);
    params.seed = seed;
    params.batch_count = 1;

    g_progress_step.store(0);
    g_progress_total.store(sample_steps);
    g_cancel_requested.store(false);
    g_active_context.store(ctx);
    g_busy.store(true);

    g_error.clear();

    sd_image_t* images = nullptr;
    int count = 0;
    bool ok = false;
    try {
        ok = generate_image(ctx, &params, &images, &count);
    } catch (const std::exception& e) {
        // Nothing may cross the C surface; report it as a failed request.
        ok = false;
        set_error(e.what());
    }

    g_busy.store(false);
    g_active_context.store(nullptr);

    if (ok && images != nullptr && count > 0) {
        const sd_image_t& image = images[0];
        int components = png_components(image);
        int w = static_cast<int>(image.width);
        int h = static_cast<int>(image.height);
        int png_len = 0;
        unsigned char* png = nullptr;
        if (components > 0) {
            png = stbi_write_png_to_mem(image.data, components * w, w, h, components, &png_len);
        }
        if (png == nullptr || png_len < 0) {
            free(png);
            free_sd_images(images, count);
            set_error("failed to write output PNG");
            return -1;
        }
        bool written = write_png_file(output_png, png, static_cast<size_t>(png_len));
        free(png);
        free_sd_images(images, count);
        if (!written) {
            set_error("failed to write output PNG");
            return -1;
        }
        return 0;
    }

    if (images != nullptr && count > 0) {
        free_sd_images(images, count);
    }
    if (g_error.empty()) {
        set_error(g_cancel_requested.load() ? "generation cancelled" : "generate_image failed");
    }
    return -1;
}

int qd_sd_cancel(void) {
    std::lock_guard<std::mutex> state_lock(g_state_mutex);
    if (g_context != nullptr && g_busy.load()) {
        g_cancel_requested.store(true);
        sd_cancel_generation(g_context, SD_CANCEL_ALL);
    }
    return 0;
}

int qd_sd_is_busy(void) {
    return g_busy.load() ? 1 : 0;
}

int qd_sd_progress_step(void) {
    return g_progress_step.load();
}

int qd_sd_progress_total(void) {
    return g_progress_total.load();
}

float qd_sd_progress_fraction(void) {
    int32_t total = g_progress_total.load();
    if (total <= 0) {
        return 0.0f;
    }
    return static_cast<float>(g_progress_step.load()) / static_cast<float>(total);
}

}  // extern "C"
