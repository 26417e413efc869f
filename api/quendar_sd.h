#pragma once
// quendar_sd.h: the library's whole outside surface, twelve flat C functions
// (C99 and C++; plain names, the platform's standard calling convention).
//
// Model of use. At most one model set (an engine context) is loaded per
// process. qd_sd_load() loads it, qd_sd_generate() turns a prompt into one
// PNG file, qd_sd_unload() frees it. These three are serialised on one lock
// and do their work on the calling thread (with compute threads of their own
// inside the call): load and unload wait for whichever of the three is
// running, generate refuses at once instead of waiting. qd_sd_cancel(),
// qd_sd_is_busy() and the progress functions are meant for other threads: a
// user interface polls them while a worker thread generates.
//
// Text. Every char* argument is a NUL-terminated UTF-8 string, prompts and
// file paths alike. No function keeps an argument's pointer after it returns.
//
// Returned strings belong to the library: never free them. How long each
// stays valid is said at its function.
//
// Errors. A failing call returns -1 and leaves its reason in the calling
// thread's last-error text, qd_sd_last_error(); the functions that cannot
// fail return 0, the queries 0 or 1. The reason has one of two forms:
//   - one of the library's own texts ("model_path is required", "prompt is
//     required", "another generation is already running", "generation
//     cancelled", "failed to write output PNG '<path>': <reason>" ...): no
//     source location, no trailing newline;
//   - the first error line the engine logged during the call: it begins with
//     the source location and ends in a newline, e.g.
//     "context_setup.cpp:722  - backend config failed: backend 'gpu' was not
//     found; devices: CPU (cpu, 20000.00 MB free of 24000.00 MB)\n".
// Add a newline when printing only if the text has none. Only that first
// line is kept; the engine's other log lines are not shown to a host.
//
// Threads. Every function may be called from any thread. The last-error
// text is per thread: read it on the thread whose call failed.
//
// Signals. A signal handler may call qd_sd_cancel, qd_sd_is_busy,
// qd_sd_progress_step, qd_sd_progress_total and qd_sd_progress_fraction, on
// whichever thread it runs and whatever that thread was doing (a load, an
// unload, a generation): they only load and store lock-free values, never
// lock, allocate or log, so they cannot wait for the code the handler
// interrupted. No other function may be called from a handler.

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

// The library's version, "MAJOR.MINOR.PATCH" (the same as the shared
// library's file name and the package files). A constant: valid for as long
// as the library is loaded. Never fails, never blocks.
QD_SD_EXPORT const char* qd_sd_version(void);

// The calling thread's last-error text; "" when nothing was recorded on this
// thread. Never null. Only qd_sd_load and qd_sd_generate change it: a call
// refused by its first checks (an argument, a limit, the library's state)
// replaces it with the refusal; a call that gets past them clears it before
// it starts its work, so a success leaves it empty and a failure leaves its
// first cause. The pointer stays valid until this thread's next qd_sd_load or
// qd_sd_generate, or until the thread ends; copy the text to keep it.
QD_SD_EXPORT const char* qd_sd_last_error(void);

// The CPU features the compute library's CPU backend was built with:
// "System Info: \n" followed by "   NAME = VALUE | " items (for
// example "   AVX2 = 1 | "), no trailing newline. It does not list devices or
// GPU backends: a backend spec that names no device fails qd_sd_load with a
// text that lists the devices there are. Built once at the first call,
// valid for the life of the process. Never null.
QD_SD_EXPORT const char* qd_sd_system_info(void);

// Loads a model set: 0 loaded, -1 failed (reason in qd_sd_last_error()).
//
// model_path: UTF-8 path of a model file (safetensors, also sharded through
//   its ".json" index; GGUF; PyTorch checkpoint) or of a diffusers folder
//   (its unet/ or transformer/, vae/ and text_encoder*/ subfolders).
//   Required. Only regular files are opened as model files; their kind is
//   told apart by content, not by name.
// vae_path: UTF-8 path of a separate autoencoder file, or null/"" for the
//   model's own. A VAE that is named but cannot be used (missing,
//   unreadable, no decoder tensors) fails the load.
// backend: where the networks run, or null/"" (same as "auto") for ggml's
//   default device (the first GPU, else the CPU). The syntax:
//     spec       "auto" or "default"; "gpu" (the first GPU); a registry name
//                ("CPU", "Vulkan", "CUDA", "RPC"), a device name ("Vulkan0")
//                or a leading part of one; names compare case-insensitively
//     list       specs joined by '&' ("Vulkan0&Vulkan1"): one module spread
//                over several devices
//     per module comma-separated key=spec items, with a bare spec or
//                "all=" / "*=" for the rest: "diffusion=gpu,vae=CPU". Keys:
//                diffusion (also unet, model, dit), te (clip, t5, llm, text,
//                cond ...), vae (tae), controlnet, clip_vision, photomaker,
//                upscaler, detector
//   A spec that names no device fails with "backend '<spec>' was not found;
//   devices: " and the devices that exist (name, type, free and total
//   memory), so the text says what can be passed.
// n_threads: CPU threads for the computation; <= 0 uses the number of
//   physical cores; more than the machine's logical CPUs are clamped to that
//   number.
//
// Fails with "model_path is required" for a null or empty path and with
// "Zirozi Diffusion context is already loaded" while a set is loaded (the
// loaded set is untouched: unload first). Blocks the calling thread while the
// weights are read (seconds to minutes for a large set); when a load, unload
// or generation is running on another thread, it first waits for that to end.
// While it runs, qd_sd_is_loaded waits for it too; qd_sd_cancel, the busy
// and progress functions answer at once (a cancel then changes nothing).
QD_SD_EXPORT int qd_sd_load(const char* model_path, const char* vae_path, const char* backend, int n_threads);

// Frees the loaded set (nothing when none is loaded). Always 0. Waits for a
// running generation to end; it does not cancel it (call qd_sd_cancel first
// to stop it sooner). Leaves the progress counters and every thread's
// last-error text as they are.
QD_SD_EXPORT int qd_sd_unload(void);

// 1 when a model set is loaded, else 0. Waits while a load or an unload runs
// on another thread, then answers for the state that call left; does not
// wait for a generation.
QD_SD_EXPORT int qd_sd_is_loaded(void);

// Generates one image and writes it to output_png: 0 when the PNG was
// written, -1 otherwise (reason in qd_sd_last_error()).
//
// prompt: UTF-8 text, required. negative_prompt: UTF-8 text, or null for
//   none. Each at most 32768 bytes. Weights in brackets ("(word:1.3)") stay
//   within [-100, 100].
// output_png: UTF-8 path of the PNG to write; an existing file is replaced.
//   Checked before the work starts: a path that cannot be written fails at
//   once with "failed to write output PNG '<path>': <reason>". So does a
//   path that is a file the loaded model set reads (the model, the VAE, a
//   file of a model folder, also through a hard or a symbolic link): the
//   reason names that file, which stays untouched. A symbolic link (or a
//   chain of them) stays a link and the file it names is written, created
//   when missing; a link into a folder that does not exist is refused,
//   naming the folder. Any name the file system takes works.
//   The image reaches the path in one step, after every byte is on the
//   disk: a failed write leaves an existing file as it was and nothing
//   beside it. On Linux the new file has no name until it is complete
//   (O_TMPFILE), so even a process killed mid-write leaves nothing behind.
//   The one exception is the instant between linking the finished file
//   under a hidden name and renaming it over output_png: the calling thread
//   holds every catchable signal across those two steps, but a SIGKILL, or
//   a signal that another thread of the host takes and lets end the
//   process, landing there leaves that hidden ".<name>.<numbers>.tmp" file
//   (holding the whole new image) beside the old output. Where unnamed
//   files are not available (some file systems, Windows) a hidden temporary
//   of that form is written beside output_png and removed on every failure,
//   but a signal whose default action (or the host's handler) ends the
//   process while the PNG is being written leaves it, the old file intact.
//   A host that handles SIGINT or SIGTERM by calling qd_sd_cancel and
//   returning from its handler leaves nothing.
// width, height: pixels, 1 to 16384 each, rounded UP to the model's multiple
//   (64 for SD 1.x/2.x: 100x36 gives a 128x64 image); the PNG has the
//   rounded size. sample_steps: 1 to 1000. Each limit is refused with a
//   message naming it.
// seed: any 64-bit value; the same seed, prompt, size and steps give the
//   same image again with the same model set, build and machine. A negative
//   seed asks for a random one (which is not reported).
//
// Runs with the model family's default sampler and schedule, batch 1, and
// writes the first image as an 8-bit RGB (or RGBA) PNG. A request whose
// conditioning, latents or pixels turn out non-finite fails instead of
// writing an image. Blocks the calling thread for the whole generation.
// Refuses at once, with "another generation is already running", while
// another generation, a load or an unload runs; "Zirozi Diffusion context is
// not loaded" when nothing is loaded. A request stopped by qd_sd_cancel
// fails with "generation cancelled".
QD_SD_EXPORT int qd_sd_generate(const char* prompt, const char* negative_prompt, const char* output_png, int width,
                                int height, int sample_steps, int64_t seed);

// Asks the running generation to stop at the engine's next check; that
// qd_sd_generate then returns -1 with "generation cancelled". Returns 0
// without waiting for the generation to stop. Does nothing when no
// generation is busy (nothing loaded, idle, or a load or an unload running):
// it does not make the next one fail. Never blocks: meant for another thread
// than the generating one, and safe in a signal handler on any thread, the
// generating or the loading one included (see Signals above).
QD_SD_EXPORT int qd_sd_cancel(void);

// 1 while a generation is inside the engine (from the start of its work
// until the image is made; writing the PNG comes after), else 0. Never
// blocks; any thread, at any time, a signal handler too.
QD_SD_EXPORT int qd_sd_is_busy(void);

// Progress of the latest generation, in sampling steps: step done and steps
// in all. A request resets them to 0 and its sample_steps when its work
// starts and, when the PNG was written, ends them at total/total. Between
// requests, after a failure or cancel, and across unload they keep the last
// request's values; before any request both are 0. Never block; any thread,
// at any time, a signal handler too (also during a load, which does not move
// them).
QD_SD_EXPORT int qd_sd_progress_step(void);
QD_SD_EXPORT int qd_sd_progress_total(void);
// step / total in single precision when total > 0, else 0; not clamped.
// Never blocks.
QD_SD_EXPORT float qd_sd_progress_fraction(void);

#ifdef __cplusplus
}
#endif
