#pragma once
// The engine's function interface: enumerations, records and free functions
// behind the exported qd_sd_* layer.

#include <stddef.h>
#include <stdint.h>

#include "core/platform/sd_base.h"
#include "loading/model_version.h"

#ifdef __cplusplus
extern "C" {
#endif

// The enumerations, images, callbacks and tiling record come from
// core/platform/sd_base.h, which the core layers include instead of this
// header.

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
    // Image guidance of the models that take an image condition
    // (Instruct-Pix2Pix, inpainting models, reference editors); 1 is none.
    // +inf (the default, unset) or any other non-finite value means 1, not
    // txt_cfg. Other models use 1 whatever is given (warning when it is not).
    float img_cfg;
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

// sd_get_system_info: core/platform/sd_base.h.

// ---------------------------------------------------------------- pipelines

// On success hands over a calloc'ed array of *count images (free_sd_images).
SD_API bool generate_image(sd_ctx_t* ctx, const sd_img_gen_params_t* params, sd_image_t** images, int* count);

// frames, frame_count and audio may each be null.
SD_API bool generate_video(sd_ctx_t* ctx, const sd_vid_gen_params_t* params, sd_image_t** frames,
                           int* frame_count, sd_audio_t** audio);

#ifdef __cplusplus
}
#endif
