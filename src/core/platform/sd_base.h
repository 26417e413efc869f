/*
 * Declares the C-compatible vocabulary that the engine and its callers share: numbered choices, an
 * image record, callback types with their setters, and a tiling record. A caller installs
 * callbacks first, each with a data pointer that is handed back on every call. The engine then
 * reports through them while it works, so the pointer must stay valid as long as its callback is
 * installed. Enumerators carry explicit numbers because those numbers are the interface: a caller
 * built against them breaks if one is renumbered.
 */
#pragma once
// The base of the engine's function interface: element types, enumerations,
// images, the process-wide callbacks and their setters, and the tiling
// record. The core layers include this header, never the whole interface
// (ruvidu-zodizodud.h), which includes it and adds the records and the
// context and pipeline functions.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Engine-interface functions keep plain names; only the qd_sd_* layer is
// exported from the shared library.
#ifndef SD_API
#define SD_API
#endif

// ---------------------------------------------------------------- enumerations
// Every enumeration is a 32-bit integer; the value after the last named one is
// the count value, which stands for "automatic" or "unrecognised".

typedef enum {
    // The numbers are also ggml's own type numbers, since sd_type_to_ggml_type casts them without
    // a table. The gaps must stay: closing one would shift later types onto the wrong ggml type.
    SD_TYPE_F32 = 0,
    SD_TYPE_F16 = 1,
    SD_TYPE_Q4_0 = 2,
    SD_TYPE_Q4_1 = 3,
    // 4, 5 withdrawn
    SD_TYPE_Q5_0 = 6,
    SD_TYPE_Q5_1 = 7,
    SD_TYPE_Q8_0 = 8,
    SD_TYPE_Q8_1 = 9,
    SD_TYPE_Q2_K = 10,
    SD_TYPE_Q3_K = 11,
    SD_TYPE_Q4_K = 12,
    SD_TYPE_Q5_K = 13,
    SD_TYPE_Q6_K = 14,
    SD_TYPE_Q8_K = 15,
    SD_TYPE_IQ2_XXS = 16,
    SD_TYPE_IQ2_XS = 17,
    SD_TYPE_IQ3_XXS = 18,
    SD_TYPE_IQ1_S = 19,
    SD_TYPE_IQ4_NL = 20,
    SD_TYPE_IQ3_S = 21,
    SD_TYPE_IQ2_S = 22,
    SD_TYPE_IQ4_XS = 23,
    SD_TYPE_I8 = 24,
    SD_TYPE_I16 = 25,
    SD_TYPE_I32 = 26,
    SD_TYPE_I64 = 27,
    SD_TYPE_F64 = 28,
    SD_TYPE_IQ1_M = 29,
    SD_TYPE_BF16 = 30,
    // 31 to 33 withdrawn
    SD_TYPE_TQ1_0 = 34,
    SD_TYPE_TQ2_0 = 35,
    // 36 to 38 withdrawn
    SD_TYPE_MXFP4 = 39,
    SD_TYPE_NVFP4 = 40,
    SD_TYPE_Q1_0 = 41,
    // One past the highest type. The limit of 41 in sd_type_to_ggml_type has to move together with
    // this value, otherwise a newly added type would come back as GGML_TYPE_COUNT.
    SD_TYPE_COUNT = 42,
} sd_type_t;

typedef enum {
    STD_DEFAULT_RNG = 0,
    CUDA_RNG = 1,
    CPU_RNG = 2,
    RNG_TYPE_COUNT = 3,
} rng_type_t;

typedef enum {
    EULER_SAMPLE_METHOD = 0,
    EULER_A_SAMPLE_METHOD = 1,
    HEUN_SAMPLE_METHOD = 2,
    DPM2_SAMPLE_METHOD = 3,
    DPMPP2S_A_SAMPLE_METHOD = 4,
    DPMPP2M_SAMPLE_METHOD = 5,
    DPMPP2Mv2_SAMPLE_METHOD = 6,
    IPNDM_SAMPLE_METHOD = 7,
    IPNDM_V_SAMPLE_METHOD = 8,
    LCM_SAMPLE_METHOD = 9,
    DDIM_TRAILING_SAMPLE_METHOD = 10,
    TCD_SAMPLE_METHOD = 11,
    RES_MULTISTEP_SAMPLE_METHOD = 12,
    RES_2S_SAMPLE_METHOD = 13,
    ER_SDE_SAMPLE_METHOD = 14,
    EULER_CFG_PP_SAMPLE_METHOD = 15,
    EULER_A_CFG_PP_SAMPLE_METHOD = 16,
    EULER_GE_SAMPLE_METHOD = 17,
    DPMPP2M_SDE_SAMPLE_METHOD = 18,
    DPMPP2M_SDE_BT_SAMPLE_METHOD = 19,
    LMS_SAMPLE_METHOD = 20,
    SAMPLE_METHOD_COUNT = 21,
} sample_method_t;

typedef enum {
    DISCRETE_SCHEDULER = 0,
    KARRAS_SCHEDULER = 1,
    EXPONENTIAL_SCHEDULER = 2,
    AYS_SCHEDULER = 3,
    GITS_SCHEDULER = 4,
    SGM_UNIFORM_SCHEDULER = 5,
    SIMPLE_SCHEDULER = 6,
    SMOOTHSTEP_SCHEDULER = 7,
    KL_OPTIMAL_SCHEDULER = 8,
    LCM_SCHEDULER = 9,
    BONG_TANGENT_SCHEDULER = 10,
    LTX2_SCHEDULER = 11,
    LOGIT_NORMAL_SCHEDULER = 12,
    FLUX2_SCHEDULER = 13,
    FLUX_SCHEDULER = 14,
    BETA_SCHEDULER = 15,
    SCHEDULER_COUNT = 16,
} scheduler_t;

typedef enum {
    EPS_PRED = 0,
    V_PRED = 1,
    EDM_V_PRED = 2,
    SD3_FLOW_PRED = 3,
    FLUX_FLOW_PRED = 4,
    SEFI_FLOW_PRED = 5,
    MINIT2I_FLOW_PRED = 6,
    PREDICTION_COUNT = 7,
} prediction_kind_t;

typedef enum {
    PREVIEW_NONE = 0,
    PREVIEW_PROJ = 1,
    PREVIEW_TAE = 2,
    PREVIEW_VAE = 3,
    PREVIEW_COUNT = 4,
} preview_t;

typedef enum {
    LORA_APPLY_AUTO = 0,
    LORA_APPLY_IMMEDIATELY = 1,
    LORA_APPLY_AT_RUNTIME = 2,
    LORA_APPLY_MODE_COUNT = 3,
} lora_apply_kind_t;

typedef enum {
    HIRES_UPSCALER_NONE = 0,
    HIRES_UPSCALER_LATENT = 1,
    HIRES_UPSCALER_LATENT_NEAREST = 2,
    HIRES_UPSCALER_LATENT_NEAREST_EXACT = 3,
    HIRES_UPSCALER_LATENT_ANTIALIASED = 4,
    HIRES_UPSCALER_LATENT_BICUBIC = 5,
    HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED = 6,
    HIRES_UPSCALER_LANCZOS = 7,
    HIRES_UPSCALER_NEAREST = 8,
    HIRES_UPSCALER_MODEL = 9,
    HIRES_UPSCALER_COUNT = 10,
} hires_upscaler_kind_t;

typedef enum {
    // Automatic is -1 here and there is no count value, so a test against a count does not carry
    // over from the other enumerations.
    SD_VAE_FORMAT_AUTO = -1,
    SD_VAE_FORMAT_FLUX = 0,
    SD_VAE_FORMAT_SD3 = 1,
    SD_VAE_FORMAT_FLUX2 = 2,
    SD_VAE_FORMAT_WAN = 3,
} sd_vae_format_t;

typedef enum {
    // Severity rises with the number. log_printf passes the level on without filtering, so the
    // callback decides what to drop.
    SD_LOG_LEVEL_DEBUG = 0,
    SD_LOG_LEVEL_INFO = 1,
    SD_LOG_LEVEL_WARN = 2,
    SD_LOG_LEVEL_ERROR = 3,
} sd_log_level_t;

// ---------------------------------------------------------------- images

typedef struct {
    // There is no stride field, so rows follow each other directly and data spans width * height *
    // channel bytes. In a 4 x 2 image with 3 channels that is 24 bytes, and pixel (1, 1) starts at
    // (1 * 4 + 1) * 3 = 15.
    uint32_t width;
    uint32_t height;
    uint32_t channel;
    uint8_t* data;  // interleaved 8-bit pixels, row by row
} sd_image_t;

// ---------------------------------------------------------------- callbacks

struct ggml_tensor;

// log_printf passes text from a buffer that the same thread reuses for its next message, so a
// callback that keeps the text must copy it. It can run on whichever thread logs.
typedef void (*sd_log_callback_t)(sd_log_level_t level, const char* text, void* data);
// time is in seconds per step. Step 0 is reported here too, although the console bar skips it.
typedef void (*sd_progress_callback_t)(int step, int steps, float time, void* data);
typedef void (*sd_preview_callback_t)(int step, int frame_count, sd_image_t* frames, bool is_noisy, void* data);
typedef bool (*sd_backend_eval_callback_t)(struct ggml_tensor* t, bool ask, void* data);

// A null cb switches log output off. For progress, null brings back the console bar instead.
SD_API void sd_set_log_callback(sd_log_callback_t cb, void* data);
SD_API void sd_set_progress_callback(sd_progress_callback_t cb, void* data);
SD_API void sd_set_preview_callback(sd_preview_callback_t cb, preview_t mode, int interval,
                                    bool denoised, bool noisy, void* data);
SD_API void sd_set_backend_eval_callback(sd_backend_eval_callback_t cb, void* data);

SD_API int32_t sd_get_num_physical_cores(void);
// Returns the length of the whole listing without its NUL, whatever fits in buffer. A first call
// with a null buffer gives the size: for a result of 30, pass 31 bytes.
SD_API size_t sd_list_devices(char* buffer, size_t size);

// System-information text, built once (backends and devices).
SD_API const char* sd_get_system_info(void);

// ---------------------------------------------------------------- tiling

typedef struct {
    bool enabled;
    bool temporal;
    int32_t tile_size_x;
    int32_t tile_size_y;
    float target_overlap;
    float relative_size_x;
    float relative_size_y;
    // Held by pointer: copying the record does not copy the text, which must outlive its use.
    const char* extra_tiling_args;
} sd_tiling_params_t;

#ifdef __cplusplus
}
#endif
