#pragma once
// The library's outside surface: twelve flat functions. At most one engine
// context exists per process; loading, unloading and generating are
// serialised, while cancel, busy and progress queries may come from any
// thread. Every failing call returns -1 and leaves its reason in the calling
// thread's last-error text.

#include <stdint.h>

#if defined(_WIN32)
#if defined(QD_SD_BUILDING)
#define QD_SD_EXPORT __declspec(dllexport)
#else
#define QD_SD_EXPORT __declspec(dllimport)
#endif
#else
#define QD_SD_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Build version text (constant).
QD_SD_EXPORT const char* qd_sd_version(void);
// The calling thread's last error text; empty when nothing was recorded.
// Only failures record a text (a successful load or generate leaves it
// empty), and a failure records its first cause. Valid until this thread
// next changes it, or ends.
QD_SD_EXPORT const char* qd_sd_last_error(void);
// System information (backends, CPU features), valid for the process life.
QD_SD_EXPORT const char* qd_sd_system_info(void);

// 0 loaded, -1 failed. vae_path and backend may be null or empty; a VAE
// that is named but cannot be used (missing, unreadable, no decoder
// tensors) fails the load. n_threads <= 0 uses the number of physical
// cores; more than the machine's logical CPUs are clamped to that number
// (with a warning in the engine log). Only regular files are opened as
// model files.
QD_SD_EXPORT int qd_sd_load(const char* model_path, const char* vae_path, const char* backend, int n_threads);
// Always 0.
QD_SD_EXPORT int qd_sd_unload(void);
QD_SD_EXPORT int qd_sd_is_loaded(void);

// Generates one image and writes it to output_png. 0 when the PNG was
// written, -1 otherwise. A negative seed asks for a random one. Refuses at
// once while another generation, a load or an unload runs.
//
// Limits, each refused with a message naming it: width and height 1 to
// 16384 pixels, sample_steps 1 to 1000, prompt and negative_prompt at most
// 32768 bytes each. The size is rounded UP to the model's multiple (64 for
// SD 1.x/2.x, e.g. 100x36 gives a 128x64 image); the PNG has the rounded
// size. The output path is checked before the work starts. A request whose
// conditioning, latents or pixels turn out non-finite (NaN, infinity)
// fails instead of writing an image. Prompt weights from brackets stay
// within [-100, 100].
//
// Progress (step/total) counts sampling steps only and ends at
// total/total when the image was written.
QD_SD_EXPORT int qd_sd_generate(const char* prompt, const char* negative_prompt, const char* output_png, int width,
                                int height, int sample_steps, int64_t seed);
// Asks a running generation to stop; returns 0 at once.
QD_SD_EXPORT int qd_sd_cancel(void);
QD_SD_EXPORT int qd_sd_is_busy(void);
QD_SD_EXPORT int qd_sd_progress_step(void);
QD_SD_EXPORT int qd_sd_progress_total(void);
// step / total in single precision when total > 0, else 0; not clamped.
QD_SD_EXPORT float qd_sd_progress_fraction(void);

#ifdef __cplusplus
}
#endif
