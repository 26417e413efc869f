#pragma once
// The engine's function interface: enumerations, records and free functions
// behind the exported qd_sd_* layer.

#include <stddef.h>
#include <stdint.h>

#include "loading/model_version.h"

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
    SD_VAE_FORMAT_AUTO = -1,
    SD_VAE_FORMAT_FLUX = 0,
    SD_VAE_FORMAT_SD3 = 1,
    SD_VAE_FORMAT_FLUX2 = 2,
    SD_VAE_FORMAT_WAN = 3,
} sd_vae_format_t;

typedef enum {
    SD_LOG_LEVEL_DEBUG = 0,
    SD_LOG_LEVEL_INFO = 1,
    SD_LOG_LEVEL_WARN = 2,
    SD_LOG_LEVEL_ERROR = 3,
} sd_log_level_t;

// ---------------------------------------------------------------- images

typedef struct {
    uint32_t width;
    uint32_t height;
    uint32_t channel;
    uint8_t* data;  // interleaved 8-bit pixels, row by row
} sd_image_t;

// ---------------------------------------------------------------- callbacks

struct ggml_tensor;

typedef void (*sd_log_callback_t)(sd_log_level_t level, const char* text, void* data);
typedef void (*sd_progress_callback_t)(int step, int steps, float time, void* data);
typedef void (*sd_preview_callback_t)(int step, int frame_count, sd_image_t* frames, bool is_noisy, void* data);
typedef bool (*sd_backend_eval_callback_t)(struct ggml_tensor* t, bool ask, void* data);

SD_API void sd_set_log_callback(sd_log_callback_t cb, void* data);
SD_API void sd_set_progress_callback(sd_progress_callback_t cb, void* data);
SD_API void sd_set_preview_callback(sd_preview_callback_t cb, preview_t mode, int interval,
                                    bool denoised, bool noisy, void* data);
SD_API void sd_set_backend_eval_callback(sd_backend_eval_callback_t cb, void* data);

SD_API int32_t sd_get_num_physical_cores(void);
SD_API size_t sd_list_devices(char* buffer, size_t size);

// ---------------------------------------------------------------- records
// (public parameter records, their *_params_init and *_to_str functions, the
// enum name tables and the context functions follow below)
//
// Records are plain and caller-owned: fill one with its *_params_init, change
// what you need, pass it by pointer. Fields are naturally aligned and appear
// in a fixed order that callers may rely on. +infinity in a float and the
// count value in an enum mean "automatic".

typedef enum {
    SD_CACHE_DISABLED = 0,
    SD_CACHE_EASYCACHE = 1,
    SD_CACHE_UCACHE = 2,
    SD_CACHE_DBCACHE = 3,
    SD_CACHE_TAYLORSEER = 4,
    SD_CACHE_DBCACHE_TAYLORSEER = 5,
    SD_CACHE_SPECTRUM = 6,
} sd_cache_mode_t;

// Cancel state of a context: 0 stop everything, 1 finish the latents already
// produced but start no new batch item, 2 run.
typedef enum {
    SD_CANCEL_ALL = 0,
    SD_CANCEL_NEW_LATENTS = 1,
    SD_CANCEL_RESET = 2,
} generation_cancel_mode_t;

typedef struct {
    const char* name;  // the word in prompts that stands for the embedding
    const char* path;
} sd_embedding_t;

typedef struct {
    const char* model_path;
    const char* clip_l_path;
    const char* clip_g_path;
    const char* clip_vision_path;
    const char* t5xxl_path;
    const char* llm_path;
    const char* llm_vision_path;
    const char* diffusion_model_path;
    const char* high_noise_diffusion_model_path;
    const char* uncond_diffusion_model_path;
    const char* embeddings_connectors_path;
    const char* vae_path;
    const char* audio_vae_path;
    const char* taesd_path;
    const char* control_net_path;
    const char* ip_adapter_path;
    const char* motion_module_path;
    const sd_embedding_t* embeddings;
    uint32_t embedding_count;
    const char* photo_maker_path;
    const char* pulid_weights_path;
    const char* tensor_type_rules;
    int32_t n_threads;
    sd_type_t wtype;
    rng_type_t rng_type;
    rng_type_t sampler_rng_type;
    prediction_kind_t prediction;
    lora_apply_kind_t lora_apply_mode;
    bool use_mmap;
    bool flash_attn;
    bool diffusion_flash_attn;
    bool tae_preview_only;
    bool diffusion_conv_direct;
    bool vae_conv_direct;
    bool force_sdxl_vae_conv_scale;
    sd_vae_format_t vae_format;
    const char* max_vram;
    bool stream_layers;
    bool eager_load;
    const char* backend;
    const char* params_backend;
    const char* split_mode;
    bool auto_fit;
    const char* rpc_servers;
    const char* model_args;
} sd_ctx_params_t;

typedef struct {
    bool high_noise;  // belongs to the high-noise expert model
    float multiplier;
    const char* path;
} sd_lora_t;

typedef struct {
    const int* layers;
    size_t layer_count;
    float layer_start;
    float layer_end;
    float scale;
} sd_skip_layer_params_t;

typedef struct {
    float txt_cfg;
    float img_cfg;  // +inf: same as txt_cfg
    float distilled_guidance;
    sd_skip_layer_params_t slg;
} sd_guidance_params_t;

typedef struct {
    sd_guidance_params_t guidance;
    scheduler_t scheduler;          // SCHEDULER_COUNT: automatic
    sample_method_t sample_method;  // SAMPLE_METHOD_COUNT: automatic
    int32_t sample_steps;
    float eta;  // +inf: the method's own value
    int32_t shifted_timestep;
    const float* custom_sigmas;
    int32_t custom_sigmas_count;
    float flow_shift;  // +inf: the model's own value
    const char* extra_sample_args;
} sd_sample_params_t;

typedef struct {
    bool enabled;
    bool temporal;
    int32_t tile_size_x;
    int32_t tile_size_y;
    float target_overlap;
    float relative_size_x;
    float relative_size_y;
    const char* extra_tiling_args;
} sd_tiling_params_t;

typedef struct {
    sd_cache_mode_t mode;
    float threshold;  // +inf: the mode's own value
    float start_percent;
    float end_percent;
    float decay;
    bool relative_threshold;
    bool reset_on_compute;
    int32_t fn_blocks;
    int32_t bn_blocks;
    float cachedit_threshold;
    int32_t cachedit_warmup;
    int32_t cachedit_aux_1;
    int32_t cachedit_aux_2;
    int32_t cachedit_aux_3;
    int32_t cachedit_aux_4;
    const char* cachedit_step_list;
    bool cachedit_aux_flag;
    float spectrum_w;
    int32_t spectrum_m;
    float spectrum_lam;
    int32_t spectrum_window;
    float spectrum_flex;
    int32_t spectrum_warmup;
    float spectrum_stop_percent;
} sd_cache_params_t;

typedef struct {
    bool enabled;
    hires_upscaler_kind_t upscaler;
    const char* model_path;  // upscaler model for HIRES_UPSCALER_MODEL
    float scale;
    int32_t target_width;  // a target size, when given, wins over scale
    int32_t target_height;
    int32_t steps;
    float denoising_strength;
    int32_t upscale_tile_size;
    const float* custom_sigmas;
    int32_t custom_sigmas_count;
} sd_hires_params_t;

typedef struct {
    const sd_image_t* id_images;
    int32_t id_images_count;
    const char* id_embed_path;
    float style_strength;
} sd_photomaker_params_t;

typedef struct {
    const char* id_embed_path;
    float strength;
} sd_pulid_params_t;

typedef struct {
    const sd_lora_t* loras;
    uint32_t lora_count;
    const char* prompt;
    const char* negative_prompt;
    int32_t clip_skip;
    sd_image_t init_image;
    const sd_image_t* ref_images;
    int32_t ref_images_count;
    const char* ref_image_args;
    sd_image_t mask_image;
    int32_t width;
    int32_t height;
    sd_sample_params_t sample_params;
    float strength;
    int64_t seed;  // negative: random
    int32_t batch_count;
    sd_image_t control_image;
    float control_strength;
    sd_image_t ip_adapter_image;
    float ip_adapter_strength;
    sd_photomaker_params_t photo_maker;
    sd_pulid_params_t pulid;
    sd_tiling_params_t vae_tiling;
    sd_cache_params_t cache;
    sd_hires_params_t hires;
    int32_t qwen_image_layers;
    bool circular_x;
    bool circular_y;
} sd_img_gen_params_t;

// Audio handed out by the video pipeline; sample i of channel c is
// data[i * channels + c]. Released with free_sd_audio.
typedef struct {
    uint32_t sample_rate;
    uint32_t channels;
    uint64_t sample_count;  // per channel
    float* data;
} sd_audio_t;

typedef struct {
    const sd_image_t* frames;
    int32_t frame_count;
    int32_t fps;       // 0 or less: 24
    sd_audio_t audio;  // absent when data is null or sample_count is 0
} sd_reference_video_t;
typedef sd_reference_video_t sd_ref_video_t;

typedef struct {
    const sd_lora_t* loras;
    uint32_t lora_count;
    const char* prompt;
    const char* negative_prompt;
    int32_t clip_skip;
    sd_image_t init_image;
    sd_image_t end_image;
    const sd_image_t* ref_images;
    int32_t ref_images_count;
    const sd_reference_video_t* ref_videos;
    int32_t ref_videos_count;
    const sd_audio_t* ref_audios;
    int32_t ref_audios_count;
    const sd_image_t* control_frames;
    int32_t control_frames_count;
    int32_t width;
    int32_t height;
    sd_sample_params_t sample_params;
    sd_sample_params_t high_noise_sample_params;  // sample_steps -1: switch by boundary
    float high_noise_boundary;
    float strength;
    int64_t seed;
    int32_t video_frames;
    int32_t fps;
    float vace_strength;
    sd_tiling_params_t vae_tiling;
    sd_cache_params_t cache;
    sd_hires_params_t hires;
    bool circular_x;
    bool circular_y;
} sd_vid_gen_params_t;

// Defaults. Each clears the whole record first.
SD_API void sd_ctx_params_init(sd_ctx_params_t* params);
SD_API void sd_sample_params_init(sd_sample_params_t* params);
SD_API void sd_img_gen_params_init(sd_img_gen_params_t* params);
SD_API void sd_vid_gen_params_init(sd_vid_gen_params_t* params);
SD_API void sd_cache_params_init(sd_cache_params_t* params);
SD_API void sd_hires_params_init(sd_hires_params_t* params);

// Text dumps for logs; malloc'ed, the caller frees them. Null when the
// allocation fails.
SD_API char* sd_ctx_params_to_str(const sd_ctx_params_t* params);
SD_API char* sd_sample_params_to_str(const sd_sample_params_t* params);
SD_API char* sd_img_gen_params_to_str(const sd_img_gen_params_t* params);

// ---------------------------------------------------------------- enum names
// Name functions take the stored 32-bit value as int (any value, also one no
// enumerator names) and answer "NONE" outside their table; parsers compare the whole
// text exactly and answer the count value for anything else (null included).

extern const char* const sample_method_to_str[SAMPLE_METHOD_COUNT];
extern const char* const sampling_methods_str[SAMPLE_METHOD_COUNT];  // display names
extern const char* const scheduler_to_str[SCHEDULER_COUNT];
extern const char* const rng_type_to_str[RNG_TYPE_COUNT];
extern const char* const prediction_to_str[PREDICTION_COUNT];
extern const char* const preview_to_str[PREVIEW_COUNT];
extern const char* const lora_apply_mode_to_str[LORA_APPLY_MODE_COUNT];
extern const char* const hires_upscaler_to_str[HIRES_UPSCALER_COUNT];

SD_API const char* sd_type_name(int value);
SD_API sd_type_t str_to_sd_type(const char* str);
SD_API const char* sd_rng_type_name(int value);
SD_API rng_type_t str_to_rng_type(const char* str);
SD_API const char* sd_sample_method_name(int value);
SD_API sample_method_t str_to_sample_method(const char* str);
SD_API const char* sd_scheduler_name(int value);
SD_API scheduler_t str_to_scheduler(const char* str);
SD_API const char* sd_prediction_name(int value);
SD_API prediction_kind_t str_to_prediction(const char* str);
SD_API const char* sd_preview_name(int value);
SD_API preview_t str_to_preview(const char* str);
SD_API const char* sd_lora_apply_mode_name(int value);
SD_API lora_apply_kind_t str_to_lora_apply_mode(const char* str);
SD_API const char* sd_hires_upscaler_name(int value);
SD_API hires_upscaler_kind_t str_to_sd_hires_upscaler(const char* str);
SD_API const char* sd_vae_format_name(int value);

// ---------------------------------------------------------------- context

typedef struct sd_ctx_t sd_ctx_t;

// Null on failure; setup logs the reason.
SD_API sd_ctx_t* new_sd_ctx(const sd_ctx_params_t* params);
SD_API void free_sd_ctx(sd_ctx_t* ctx);

// mode: generation_cancel_mode_t; 3 or more (and negative) count as SD_CANCEL_ALL.
// Safe to call while a generation runs on another thread.
SD_API void sd_cancel_generation(sd_ctx_t* ctx, int mode);

SD_API void free_sd_images(sd_image_t* images, int count);
SD_API void free_sd_audio(sd_audio_t* audio);

SD_API bool sd_ctx_supports_image_generation(sd_ctx_t* ctx);
SD_API bool sd_ctx_supports_video_generation(sd_ctx_t* ctx);
SD_API bool sd_ctx_has_control_net(sd_ctx_t* ctx);
SD_API sample_method_t sd_get_default_sample_method(sd_ctx_t* ctx);
SD_API scheduler_t sd_get_default_scheduler(sd_ctx_t* ctx, sample_method_t sample_method);

// Must not overlap a generation on the same context.
SD_API bool sd_ctx_load_control_net(sd_ctx_t* ctx, const char* path);
SD_API bool sd_ctx_unload_control_net(sd_ctx_t* ctx);

// Build version and commit texts (constants).
SD_API const char* sd_version(void);
SD_API const char* sd_commit(void);

// System-information text, built once (backends and devices).
SD_API const char* sd_get_system_info(void);

// ---------------------------------------------------------------- pipelines

// On success hands over a calloc'ed array of *count images (free_sd_images).
SD_API bool generate_image(sd_ctx_t* ctx, const sd_img_gen_params_t* params, sd_image_t** images, int* count);

// frames, frame_count and audio may each be null.
SD_API bool generate_video(sd_ctx_t* ctx, const sd_vid_gen_params_t* params, sd_image_t** frames,
                           int* frame_count, sd_audio_t** audio);

#ifdef __cplusplus
}
#endif
