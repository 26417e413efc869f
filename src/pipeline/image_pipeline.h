#pragma once
// The image generation pipeline: one request from the public record to
// decoded images, through request resolution, the sample plan, latent and
// condition preparation, the batch loop and first-stage decoding.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "conditioning/minimax_media.h"
#include "core/tensor/tensor.h"
#include "setup/engine_context.h"
#include "model/diffusion/model.h"
#include "ruvidu-zodizodud.h"

struct GenerationRequest {
    std::string prompt;
    std::string negative_prompt;
    int32_t width = 0;
    int32_t height = 0;
    int32_t clip_skip = -1;
    int32_t vae_scale_factor = 8;
    int32_t latent_multiple = 8;
    int64_t seed = 0;
    bool use_uncond = false;
    bool use_img_cond = false;
    bool high_noise_use_uncond = false;
    bool high_noise_use_img_cond = false;
    bool has_ref_images = false;
    const sd_cache_params_t* cache = nullptr;
    int32_t batch_count = 1;
    int32_t qwen_image_layers = 0;
    int32_t shifted_timestep = 0;
    float strength = 0.75f;
    float control_strength = 0.9f;
    float eta = INFINITY;
    sd_guidance_params_t guidance{};
    sd_guidance_params_t high_noise_guidance{};
    sd_photomaker_params_t photo_maker{};
    sd_pulid_params_t pulid{};
    sd_hires_params_t hires{};
    int32_t frames = -1;
    int32_t requested_frames = -1;
    int32_t fps = 16;
    float vace_strength = 1.0f;

    // Fills the record from an image request (the resolve step comes after).
    static GenerationRequest from_image_params(sd_ctx_t* ctx, const sd_img_gen_params_t& params);
    // Makes the request consistent with the loaded model; never fails.
    void resolve(sd_ctx_t* ctx);
};

// Sets the context's circular pair to x, y when it goes out of scope, on
// every way out of a request.
struct CircularRestore {
    RuviduZodizodudGGML* sd;
    bool x, y;
    ~CircularRestore();
};

// A runner's circular padding switches; nothing when the runner is absent.
void set_runner_circular(GGMLRunner* r, bool x, bool y);

// A request's circular padding on the context and its denoising runners
// (the autoencoders are set apart: they depend on the tiling).
void set_request_circular_padding(RuviduZodizodudGGML* sd, bool x, bool y);

// A request's flow shift on a flow denoiser: +infinity asks for the model's
// default. Nothing for other denoisers.
void set_request_flow_shift(RuviduZodizodudGGML* sd, float shift);

// Whether the model can run the image-conditioned ("3-conditioning") pass.
bool version_supports_img_cond(SDVersion version, bool has_ref_images);
int latent_multiple_of(SDVersion version);

struct SamplePlan {
    sample_method_t sample_method = SAMPLE_METHOD_COUNT;
    sample_method_t high_noise_sample_method = SAMPLE_METHOD_COUNT;
    const char* extra_sample_args = nullptr;
    const char* high_noise_extra_sample_args = nullptr;
    float eta = INFINITY;
    float high_noise_eta = 0.0f;
    int32_t sample_steps = 20;
    int32_t high_noise_sample_steps = 0;
    int32_t total_steps = 0;
    float high_noise_boundary = 0.0f;
    std::vector<float> sigmas;

    void resolve(sd_ctx_t* ctx, const GenerationRequest& request, const sd_sample_params_t& sample_params);
};

// The schedules a request brings or asks for, checked before any work: the
// custom sigma lists (main and, when the hires pass is on, hires) against
// the step cap and for finite values, and the hires step count when no hires
// list replaces it. False with the reason logged.
bool request_schedules_fit(const sd_sample_params_t& sample_params, const sd_hires_params_t& hires);

// The shorter schedule of the hires pass; *scheduler_steps receives the
// length of the full schedule it was cut from.
std::vector<float> make_hires_sigma_schedule(sd_ctx_t* ctx, const sd_hires_params_t& hires,
                                             const sd_sample_params_t& sample_params, sample_method_t method,
                                             int sample_steps, int image_seq_len, int* scheduler_steps);

sample_method_t resolve_sample_method(sd_ctx_t* ctx, sample_method_t method);
// The display name of a sample method ("NONE" outside the table).
const char* method_display_name(sample_method_t m);
float resolve_eta(SDVersion version, sample_method_t method, float eta);

struct ImageGenerationLatents {
    sd::Tensor<float> init_latent;
    sd::Tensor<float> concat_latent;
    sd::Tensor<float> uncond_concat_latent;
    sd::Tensor<float> audio_latent;
    sd::Tensor<float> video_positions;
    sd::Tensor<float> control_image;
    std::vector<sd::Tensor<float>> ref_images;
    std::vector<sd::Tensor<float>> ref_latents;
    sd::Tensor<float> denoise_mask;
    sd::Tensor<float> clip_vision_output;
    sd::Tensor<float> vace_context;
    int64_t vace_ref_latent_frames = 0;
    int64_t keyframe_latent_frames = 0;
    int64_t base_latent_frames = 0;
    int32_t audio_latent_length = 0;
    // MiniMax-H3: noised reference and keyframe latents, reference sound
    // latents, the references in sequence order, the items presented to the
    // text encoder and the keyframes' pixel frames.
    std::vector<sd::Tensor<float>> minimax_ref_latents;
    std::vector<sd::Tensor<float>> minimax_ref_audio_latents;
    std::vector<MiniMaxH3ReferenceBlock> minimax_reference_blocks;
    std::vector<MiniMaxH3PresentationItem> media_items;
    std::vector<int> keyframe_frame_indices;
};

struct ImageGenerationEmbeds {
    SDCondition cond;
    SDCondition uncond;
    SDCondition img_cond;
};

std::optional<ImageGenerationLatents> prepare_image_generation_latents(sd_ctx_t* ctx,
                                                                       const sd_img_gen_params_t* params,
                                                                       GenerationRequest& request, SamplePlan& plan,
                                                                       const RefImageParams& ref_image_params);

std::optional<ImageGenerationEmbeds> prepare_image_generation_embeds(sd_ctx_t* ctx, const sd_img_gen_params_t* params,
                                                                     const GenerationRequest& request,
                                                                     const SamplePlan& plan,
                                                                     const ImageGenerationLatents& latents,
                                                                     const RefImageParams& ref_image_params);

// Size {width, height} a reference image of ref_w x ref_h is resized to
// before the autoencoder when `resize_before_vae` is set, for an output of
// out_w x out_h: within the pixel budget keeping the reference's aspect,
// or the output size itself with `resize_to_output_size`; both rounded to
// the version's latent multiple (at least one multiple). {0, 0} for an
// empty reference.
std::pair<int64_t, int64_t> ref_image_vae_size(SDVersion version, const RefImageParams& params, int64_t out_w,
                                               int64_t out_h, int64_t ref_w, int64_t ref_h);

// The image with the wanted number of channels (3 or 4); an empty tensor
// with the reason logged when the conversion is not supported.
sd::Tensor<float> ensure_image_tensor_channels(sd::Tensor<float> image, int channels);

// Shortens the schedule of an img2img request (default or noise-level mode).
// A negative or NaN strength keeps the whole schedule.
void shorten_sigmas_for_img2img(Denoiser* denoiser, float strength, const char* extra_sample_args, SamplePlan& plan);

// The versions whose image requests this build can run.
bool version_runs_image_pipeline(SDVersion version);
