// The exported qd_sd_* layer over the engine's function interface: one
// process-wide context, one lock serialising load, unload and generate, lock-free
// busy/cancel/progress values for other threads, a per-thread last-error
// text fed by the engine's log, and the first image of a request written as PNG.
#include "quendar_sd.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/platform/util.h"
#include "quendar_sd_internal.h"
#include "core/platform/platform.h"
#include "pipeline/request_limits.h"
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
// start of the request can be stored again from the request's own callbacks,
// and so that qd_sd_cancel reaches the context without the state lock.
std::atomic<sd_ctx_t*> g_active_context{nullptr};

// Cancels between reading g_active_context and storing through it. A request
// that has cleared g_active_context waits for this to drop to zero before it
// lets go of the generation lock, so no context is freed under a cancel.
std::atomic<int> g_cancels_in_flight{0};

// qd_sd_cancel may run in a signal handler, so everything it touches is a
// lock-free atomic: a lock or an allocation there could wait for the very
// thread the handler interrupted.
static_assert(std::atomic<bool>::is_always_lock_free, "busy and cancel flags must be lock-free");
static_assert(std::atomic<int>::is_always_lock_free, "the cancel count must be lock-free");
static_assert(std::atomic<int32_t>::is_always_lock_free, "the progress counters must be lock-free");
static_assert(std::atomic<sd_ctx_t*>::is_always_lock_free, "the running request's context must be lock-free");

thread_local std::string g_error;

// The first error line the engine logged during the running load or
// generate, from whichever thread logged it (loader workers log on their
// own threads). Only one such operation runs at a time (g_generate_mutex).
std::mutex g_capture_mutex;
bool g_capturing = false;
std::string g_first_error;

// The sampling schedule length of the running request: progress reports
// with another total (weight loading, tiles) are not sampling steps.
std::atomic<int32_t> g_expected_total{0};

qd_api_detail::FileWriteFn g_file_write = &::fwrite;

void set_error(const char* text) {
    g_error = text;
}

void set_error(const std::string& text) {
    g_error = text;
}

// Starts collecting the engine's first error line for the operation the
// calling thread is about to run.
void begin_capture() {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_capturing = true;
    g_first_error.clear();
}

// Stops collecting and returns the first error line (empty when none).
std::string end_capture() {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_capturing = false;
    std::string first;
    first.swap(g_first_error);
    return first;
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

// Only error lines are kept, and of those the first of an operation: it
// names the cause, later lines describe its consequences.
void log_callback(sd_log_level_t level, const char* text, void* /*data*/) {
    if (level == SD_LOG_LEVEL_ERROR && text != nullptr && text[0] != '\0') {
        std::lock_guard<std::mutex> lock(g_capture_mutex);
        if (g_capturing && g_first_error.empty()) {
            try {
                g_first_error = text;
            } catch (const std::exception&) {
                // Out of memory while logging: the fixed text will stand.
            }
        }
    }
    reassert_cancel();
}

// Progress counts sampling steps only: a report counts when a request is
// running, its total is the request's schedule length, and it does not go
// backwards.
void progress_callback(int step, int steps, float /*time*/, void* /*data*/) {
    if (g_busy.load() && steps == g_expected_total.load() && step >= g_progress_step.load() && step <= steps) {
        g_progress_step.store(step);
        g_progress_total.store(steps);
    }
    reassert_cancel();
}

void install_callbacks() {
    sd_set_log_callback(log_callback, nullptr);
    sd_set_progress_callback(progress_callback, nullptr);
}

// Checks before a generation that the output file can be created or
// replaced, without changing an existing file and without blocking (a FIFO
// with no reader would hold the request, and its lock, for ever); the
// system's reason when not.
bool output_path_error(const char* path, std::string& reason) {
    std::string why;
    if (sd::platform::output_file_writable(path, why)) {
        return false;
    }
    reason = std::string("failed to write output PNG '") + path + "': " +
             (why.empty() ? "cannot be opened for writing" : why);
    return true;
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

// Writes the whole buffer as the new content of path: into a file beside
// it that replaces the destination only when complete, so a full disk or a
// file-size limit leaves an existing file as it was and no cut PNG behind.
// False with the system's reason (empty when it gave none).
bool write_png_file(const char* path, const unsigned char* data, size_t len, std::string& reason) {
    return sd::platform::replace_file(path, data, len, g_file_write, reason);
}

std::string write_failure_text(const char* path, const std::string& reason) {
    std::string text = std::string("failed to write output PNG '") + path + "'";
    if (!reason.empty()) {
        text += ": " + reason;
    }
    return text;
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

    // Installed before the first attempt, so that the first failing load
    // of a process reports its cause too.
    install_callbacks();
    g_error.clear();
    begin_capture();

    sd_ctx_params_t params;
    sd_ctx_params_init(&params);
    params.model_path = model_path;
    params.vae_path = (vae_path != nullptr && vae_path[0] != '\0') ? vae_path : nullptr;
    params.backend = (backend != nullptr && backend[0] != '\0') ? backend : nullptr;
    params.n_threads = n_threads > 0 ? n_threads : sd_get_num_physical_cores();
    // More threads than logical CPUs only add switching; thousands of them
    // can fail to start, which the threading runtime answers by ending the
    // process.
    if (params.n_threads > sd::limits::max_threads()) {
        LOG_WARN("n_threads %d is more than the %d logical CPUs of this machine, using %d", params.n_threads,
                 sd::limits::max_threads(), sd::limits::max_threads());
        params.n_threads = sd::limits::max_threads();
    }
    params.use_mmap = true;

    try {
        g_context = new_sd_ctx(&params);
    } catch (const std::exception& e) {
        // Nothing may cross the C surface; report it as a failed load.
        g_context = nullptr;
        end_capture();
        set_error(e.what());
        return -1;
    }
    std::string cause = end_capture();
    if (g_context != nullptr) {
        return 0;
    }
    set_error(cause.empty() ? std::string("new_sd_ctx failed") : cause);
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
    const std::string refused = sd::limits::image_request_error(width, height, sample_steps, prompt, negative_prompt);
    if (!refused.empty()) {
        set_error(refused);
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
    // An output that cannot be written is found before the work, not after.
    std::string path_reason;
    if (output_path_error(output_png, path_reason)) {
        set_error(path_reason);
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
    g_expected_total.store(sample_steps);
    g_cancel_requested.store(false);
    g_active_context.store(ctx);
    g_error.clear();
    begin_capture();
    g_busy.store(true);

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
    // A cancel that read the context before it was cleared may still store
    // through it; the context outlives that store (unload waits for the
    // generation lock, released only after this).
    while (g_cancels_in_flight.load() != 0) {
        std::this_thread::yield();
    }
    const std::string cause = end_capture();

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
        std::string reason;
        bool written = write_png_file(output_png, png, static_cast<size_t>(png_len), reason);
        free(png);
        free_sd_images(images, count);
        if (!written) {
            set_error(write_failure_text(output_png, reason));
            return -1;
        }
        // The request ran every step: the counters end at steps/steps.
        g_progress_step.store(g_progress_total.load());
        return 0;
    }

    if (images != nullptr && count > 0) {
        free_sd_images(images, count);
    }
    // A cancelled request reports the cancel, not the engine's lines about
    // the steps it abandoned; otherwise the first error line is the cause.
    if (g_cancel_requested.load()) {
        set_error("generation cancelled");
    } else if (g_error.empty()) {
        set_error(cause.empty() ? std::string("generate_image failed") : cause);
    }
    return -1;
}

// Atomic loads and stores only: no lock, no allocation, no log line, so it
// never waits, also in a signal handler that interrupted a load, an unload or
// the generation itself. The context is the running request's, published in
// g_active_context; the count of cancels in flight keeps it alive while one
// stores through it. The engine's cancel store is a single atomic store too.
int qd_sd_cancel(void) {
    g_cancels_in_flight.fetch_add(1);
    sd_ctx_t* ctx = g_active_context.load();
    if (ctx != nullptr && g_busy.load()) {
        g_cancel_requested.store(true);
        sd_cancel_generation(ctx, SD_CANCEL_ALL);
    }
    g_cancels_in_flight.fetch_sub(1);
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
