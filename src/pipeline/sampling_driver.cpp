/*
 * Denoises one latent: sample() sets up guidance, caching and the starting noise, then hands a
 * per-step callback to the chosen sampler. For a step, the callback scales the input, derives the
 * model's timestep, runs the model for the prompt and for the negative and image conditions that
 * are present, combines the outputs through the guiders and turns them into a denoised estimate.
 * That estimate lives outside the callback, where masking, previews and the forecasting cache
 * share it. The callback captures sample()'s locals by reference, so it must not outlive that
 * call. Failure and cancellation travel as empty tensors.
 */
#include "pipeline/sampling_driver.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "conditioning/conditioner.h"
#include "core/tensor/image.h"
#include "model/vae/vae.h"
#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"
#include "extensions/generation_extension.h"
#include "ggml.h"
#include "pipeline/latent_rgb_tables.h"
#include "model/diffusion/unet/control.h"
#include "model/diffusion/model.h"
#include "runtime/denoiser.h"
#include "runtime/guidance.h"
#include "runtime/sample-cache.h"
#include "runtime/samplers.h"

// Makes the list exactly one value per step. With n = 4 and txt_cfg = 3, {7, 5} becomes {7, 5, 3,
// 3}; with n = 1 it becomes {7}. An empty list stays empty, which the callback takes as no
// per-step override, so it must not be padded here.
std::vector<float> fit_guidance_schedule(std::vector<float> schedule, size_t n, float txt_cfg) {
    if (schedule.empty()) {
        return schedule;
    }
    if (schedule.size() > n) {
        LOG_WARN("guidance_schedule length (%zu) is greater than number of steps (%zu)", schedule.size(), n);
        LOG_WARN("truncating guidance_schedule to match step count");
        schedule.resize(n);
    } else if (schedule.size() < n) {
        LOG_INFO("padding guidance_schedule with cfg_scale");
        schedule.resize(n, txt_cfg);
    }
    // The list can be empty again at this point: a single sigma gives n = 0, and truncation then
    // removes every value.
    if (!schedule.empty()) {
        std::string text = "[";
        for (size_t i = 0; i < schedule.size(); i++) {
            text += sd_format("%s%f", i == 0 ? "" : ", ", schedule[i]);
        }
        text += "]";
        LOG_DEBUG("using guidance schedule: %s", text.c_str());
    }
    return schedule;
}

// Converts the denoiser's timestep to the scale and direction the model family expects. For t =
// 750, Anima gets 0.75, HiDream-O1 gets 0.25, Z-Image gets 250 and the default families get 750. A
// positive shifted_timestep takes the first branch and bypasses the family conversion: 500 with t
// = 750 gives round(0.5 * 750) = 375.
float model_timestep(SDVersion version, float t, int shifted_timestep) {
    if (shifted_timestep > 0) {
        // t follows the request's sigmas, which may be huge or NaN: the step
        // is bounded while still a float (NaN falls to 0), since converting
        // one out of range to an integer is undefined.
        const float ts = roundf((static_cast<float>(shifted_timestep) / 1000.0f) * t);
        return ts > 0.0f ? std::min(ts, 999.0f) : 0.0f;
    }
    switch (version) {
        case VERSION_ANIMA:
        case VERSION_BOOGU_IMAGE:
            return t / 1000.0f;
        case VERSION_HIDREAM_O1:
            return 1.0f - t / 1000.0f;
        case VERSION_Z_IMAGE:
        case VERSION_IDEOGRAM4:
            return 1000.0f - t;
        default:
            return t;
    }
}

// False means only that the control network ran and failed; having no hint or no network is a
// success with an empty list. The list is cleared first, so residuals computed for an earlier
// condition cannot survive into the next pass.
bool RuviduZodizodudGGML::compute_sample_controls(const sd::Tensor<float>& control_hint, const sd::Tensor<float>& x,
                                                  const sd::Tensor<float>& timesteps, const SDCondition& cond,
                                                  std::vector<sd::Tensor<float>>* controls) {
    GGML_ASSERT(controls != nullptr);
    controls->clear();
    if (control_hint.empty() || control_net == nullptr) {
        return true;
    }
    auto result = control_net->compute(n_threads, x, control_hint, timesteps, cond.context, cond.pooled);
    if (!result.has_value()) {
        // Sampling on without the control the request asked for would hand
        // back an image that ignores it.
        LOG_ERROR("controlnet compute failed");
        return false;
    }
    *controls = std::move(*result);
    return true;
}

// ------------------------------------------------------------ latent previews

void preview_latent_video(uint8_t* out, const sd::Tensor<float>& latent, const float (*table)[3], const float* bias,
                          int patch) {
    // Five dimensions mean [W, H, T, C, N] and otherwise the layout is [W, H, C, N]; T is then 1.
    // Only the first batch item is drawn.
    const bool video = latent.dim() == 5;
    const int64_t W = latent.shape()[0];
    const int64_t H = latent.shape()[1];
    const int64_t T = video ? latent.shape()[2] : 1;
    const int64_t C = video ? latent.shape()[3] : latent.shape()[2];
    const int64_t p = std::max(1, patch);
    // With a patch of 2, 128 channels give 128 / 4 = 32 table rows, and a W x H latent becomes a
    // 2W x 2H picture.
    const int64_t rows = C / (p * p);
    const int64_t ow = p * W, oh = p * H;
    // element (w, h, t, c) of the first batch item
    const std::vector<int64_t>& sh = latent.shape();
    // Strides for data whose first dimension varies fastest. The frame stride may be 0 for a still
    // image because t never leaves 0 there.
    const int64_t s_h = sh[0];
    const int64_t s_t = video ? sh[0] * sh[1] : 0;
    const int64_t s_c = video ? sh[0] * sh[1] * sh[2] : sh[0] * sh[1];
    const float* d = latent.data();
    auto at = [&](int64_t w, int64_t h, int64_t t, int64_t c) { return d[w + h * s_h + t * s_t + c * s_c]; };
    for (int64_t t = 0; t < T; t++) {
        for (int64_t y = 0; y < oh; y++) {
            for (int64_t x = 0; x < ow; x++) {
                const int64_t lx = x / p, ly = y / p;
                // Selects the channel within a patch that holds this pixel. For p = 2, x = 5 and y
                // = 3, the latent cell is (2, 1) and sub is 1 + 2 * 1 = 3, so row l reads channel
                // 4l + 3.
                const int64_t sub = (x % p) + p * (y % p);
                float v[3];
                for (int k = 0; k < 3; k++) {
                    if (table != nullptr) {
                        float acc = 0.0f;
                        for (int64_t l = 0; l < rows; l++) {
                            acc += table[l][k] * at(lx, ly, t, l * p * p + sub);
                        }
                        v[k] = acc;
                    } else {
                        // Without a table the first three channels are taken as the colours. The
                        // lookup uses output coordinates, which is valid only with a patch of 1,
                        // where they equal the latent coordinates; preview_image keeps to that.
                        v[k] = at(x, y, t, k);
                    }
                    if (bias != nullptr) {
                        v[k] += bias[k];
                    }
                    const float u = v[k] * 0.5f + 0.5f;
                    // Values from -1 to 1 map to 0 to 255, truncated: 0 gives 0.5 and then 127.
                    // The limits are tested before the cast because converting an out-of-range
                    // float to uint8_t is undefined. The output is interleaved RGB, one whole
                    // frame after another.
                    out[3 * (t * ow * oh + y * ow + x) + k] =
                        u <= 0.0f ? 0 : (u >= 1.0f ? 255 : static_cast<uint8_t>(u * 255.0f));
                }
            }
        }
    }
}

// Shows one latent through the callback, either by a cheap linear projection or by decoding it.
// Problems are logged and end only the preview; nothing is returned, so the sampling step goes on.
// In both branches the pixel memory lives only until the callback returns, so a callback that
// wants to keep a picture has to copy it.
void RuviduZodizodudGGML::preview_image(int step, const sd::Tensor<float>& latent, SDVersion model_version,
                                        preview_t mode, sd_preview_callback_t callback, void* callback_data,
                                        bool noisy) {
    if (callback == nullptr || latent.empty()) {
        return;
    }
    const int64_t C = get_latent_channel();
    const bool video = latent.dim() == 5;
    const size_t cdim = video ? 3 : 2;
    // Channels sit on axis 3 of a clip and on axis 2 of a still. Anything packed behind the
    // autoencoder's own channels, such as audio, is cut off here so that the tables and the
    // decoder see picture channels only.
    sd::Tensor<float> lat = latent.shape()[cdim] != C ? sd::ops::slice(latent, cdim, 0, C) : latent;
    if (mode == PREVIEW_NONE) {
        return;
    }
    if (mode == PREVIEW_PROJ) {
        using namespace sd::latent_rgb;
        const float(*table)[3] = nullptr;
        const float* bias      = nullptr;
        int64_t rows           = 3;  // without a table: the first three channels
        int patch              = 1;
        // Takes the table as an array reference, so std::size still knows its row count; once it
        // is stored as a plain pointer that length is lost. Setting all three values together
        // keeps rows in step with the table.
        auto use = [&](const auto& t, const float* b) {
            table = t;
            bias  = b;
            rows  = static_cast<int64_t>(std::size(t));
        };
        switch (model_version) {
            case VERSION_SD1:
            case VERSION_SD1_INPAINT:
            case VERSION_SD1_PIX2PIX:
            case VERSION_SD1_TINY_UNET:
            case VERSION_SD2:
            case VERSION_SD2_INPAINT:
            case VERSION_SD2_TINY_UNET:
            case VERSION_SDXS_512_DS:
            case VERSION_SDXS_09:
                use(sd_latent_rgb_proj, sd_latent_rgb_bias);
                break;
            case VERSION_SDXL:
            case VERSION_SDXL_INPAINT:
            case VERSION_SDXL_PIX2PIX:
            case VERSION_SDXL_VEGA:
            case VERSION_SDXL_SSD1B:
                use(sdxl_latent_rgb_proj, sdxl_latent_rgb_bias);
                break;
            case VERSION_SD3:
                use(sd3_latent_rgb_proj, nullptr);
                break;
            case VERSION_FLUX:
            case VERSION_FLUX_FILL:
            case VERSION_FLUX_CONTROLS:
            case VERSION_FLEX_2:
            case VERSION_Z_IMAGE:
            case VERSION_BOOGU_IMAGE:
            case VERSION_OVIS_IMAGE:
            case VERSION_LONGCAT_IMAGE:
                use(flux_latent_rgb_proj, flux_latent_rgb_bias);
                break;
            case VERSION_WAN2_2_TI2V:
                use(wan_22_latent_rgb_proj, wan_22_latent_rgb_bias);
                break;
            case VERSION_FLUX2:
            case VERSION_FLUX2_KLEIN:
            case VERSION_ERNIE_IMAGE:
            case VERSION_LENS:
            case VERSION_IDEOGRAM4:
                // 128 channels are 32 colour channels on 2x2 pixel patches.
                use(flux2_latent_rgb_proj, flux2_latent_rgb_bias);
                patch = 2;
                break;
            case VERSION_LTXAV:
                // Packed audio channels were cut off above: the video's 128.
                use(ltxav_latent_rgb_proj, ltxav_latent_rgb_bias);
                break;
            case VERSION_MINIMAX_H3:
                use(minimax_latent_rgb_proj, minimax_latent_rgb_bias);
                break;
            // These versions leave the table null, so their first three channels are shown
            // directly as red, green and blue.
            case VERSION_CHROMA_RADIANCE:
            case VERSION_HIDREAM_O1:
            case VERSION_MINIT2I:
            case VERSION_PID:
                break;
            case VERSION_SVD:
            case VERSION_MAGE_FLOW:
                LOG_WARN("No latent to RGB projection known for this model");
                return;
            default:
                if (sd_version_uses_wan21_vae(model_version)) {
                    use(wan_21_latent_rgb_proj, wan_21_latent_rgb_bias);
                    break;
                }
                // No fit of their latents to RGB is known (Hunyuan Video,
                // SeFi-Image); a tiny autoencoder ("tae" mode) previews them
                // where one is loaded.
                LOG_WARN("No latent to RGB projection known for this model (dim = %d)", static_cast<int>(C));
                return;
        }
        // A latent of another version than the context's may carry more
        // channels than the table has rows, or fewer than three colours.
        const int64_t channels = lat.shape()[cdim];
        // With the 32-row table and a patch of 2, 128 channels give 32 and pass, while 132 give 33
        // and would read past the table. Fewer channels than rows are fine, since the projection
        // loops over the channels present. Without a table at least three channels are needed.
        if (table != nullptr ? channels / (patch * patch) > rows : channels < rows) {
            LOG_WARN("No latent to RGB projection known for this model (dim = %d)", static_cast<int>(channels));
            return;
        }
        const int64_t W = patch * lat.shape()[0], H = patch * lat.shape()[1];
        const int64_t T = video ? lat.shape()[2] : 1;
        std::vector<uint8_t> buffer(static_cast<size_t>(T * W * H * 3));
        preview_latent_video(buffer.data(), lat, table, bias, patch);
        std::vector<sd_image_t> images(static_cast<size_t>(T));
        for (int64_t t = 0; t < T; t++) {
            // The images only point into the local buffer and own nothing, so this branch frees
            // nothing after the callback.
            images[t] = {static_cast<uint32_t>(W), static_cast<uint32_t>(H), 3, buffer.data() + t * W * H * 3};
        }
        callback(step, static_cast<int>(T), images.data(), noisy, callback_data);
        return;
    }
    if (mode != PREVIEW_TAE && mode != PREVIEW_VAE) {
        LOG_WARN("Unsupported preview mode: %d", static_cast<int>(mode));
        return;
    }
    // The loaded autoencoders decide which one decodes, not the mode: a dedicated preview
    // autoencoder is preferred under both modes, with the first stage as the fallback.
    VAE* vae = preview_vae != nullptr ? preview_vae.get() : first_stage_model.get();
    if (vae == nullptr) {
        LOG_ERROR("preview decode failed at step %d", step);
        return;
    }
    vae->set_temporal_tiling_enabled(vae_tiling_params.temporal);
    // The sampler works on the diffusion model's form of the latent, so it is converted to the
    // autoencoder's form before decoding.
    sd::Tensor<float> v = vae->diffusion_to_vae_latents(lat);
    sd::Tensor<float> image = vae->decode(n_threads, v, vae_tiling_params, video, circular_x, circular_y, true);
    if (image.empty()) {
        LOG_ERROR("preview decode failed at step %d", step);
        return;
    }
    const int T = image.dim() == 5 ? static_cast<int>(image.shape()[2]) : 1;
    std::vector<sd_image_t> images(static_cast<size_t>(T));
    for (int t = 0; t < T; t++) {
        images[static_cast<size_t>(t)] = sd::tensor_to_sd_image(image, t);
    }
    callback(step, T, images.data(), noisy, callback_data);
    // Unlike the projected frames, these were allocated one by one by the conversion, and they are
    // released only after the callback has finished with them.
    for (auto& im : images) {
        free(im.data);
    }
}

// Relies on the order of the SDVersion enum: whatever lies between these two values is given the
// UNet inputs in run_model. A new UNet version has to be placed inside the range, and another kind
// of model outside it.
static bool is_unet_version(SDVersion v) {
    return static_cast<int>(v) >= VERSION_SD1 && static_cast<int>(v) <= VERSION_SDXL_SSD1B;
}

// Runs the schedule once: n + 1 sigmas make n steps. Request options are parsed a single time up
// front, the denoise callback does the work of a step, and the sampler decides when to call it and
// with which sigma. An empty noise tensor starts from init_latent as it stands.
sd::Tensor<float> RuviduZodizodudGGML::sample(
    const std::shared_ptr<DiffusionModelRunner>& diffusion_model, bool apply_inverse_noise_scaling,
    const sd::Tensor<float>& init_latent, sd::Tensor<float> noise, const SDCondition& cond,
    const SDCondition& uncond, const SDCondition& img_cond, const sd::Tensor<float>& control_hint,
    float control_strength, const sd_guidance_params_t& guidance, float eta, int shifted_timestep,
    sample_method_t method, bool is_flow, const char* extra_sample_args, const std::vector<float>& sigmas,
    const std::vector<sd::Tensor<float>>& ref_latents, const RefImageParams& ref_image_params,
    const sd::Tensor<float>& denoise_mask, const sd::Tensor<float>& vace_context, float vace_strength,
    int audio_length, float frame_rate, const sd_cache_params_t* cache_params,
    const sd::Tensor<float>& video_positions) {
    // The empty schedule has to be refused first: sigmas.size() - 1 would wrap around below, and
    // sigmas[0] would read outside the list.
    if (diffusion_model == nullptr || denoiser == nullptr || sigmas.empty()) {
        LOG_ERROR("Diffusion model sampling failed");
        return {};
    }
    // Both exits after the sampler call this, so the compute buffer is given back on failure as
    // well as on success.
    auto finish_runners = [&]() {
        diffusion_model->free_compute_buffer();
        diffusion_model->runner_done();
    };
    // The encoded control image belongs to this run: the next run (another
    // image, a batch item, the hires pass) encodes its own, however this one
    // ends.
    struct ControlStateGuard {
        std::shared_ptr<ControlNet> control_net;
        ~ControlStateGuard() {
            if (control_net != nullptr) {
                control_net->clear_control_state();
            }
        }
    } control_state_guard{control_net};

    std::vector<int> skip_layers;
    if (guidance.slg.layers != nullptr) {
        skip_layers.assign(guidance.slg.layers, guidance.slg.layers + guidance.slg.layer_count);
    }
    const bool slg_uncond = sd::guidance::parse_skip_layer_guidance_uncond_arg(extra_sample_args);
    const size_t total_steps = sigmas.size() - 1;
    const std::vector<float> schedule =
        fit_guidance_schedule(sd::guidance::parse_guidance_schedule(extra_sample_args), total_steps, guidance.txt_cfg);

    sd_sample::SampleCacheRuntime cache =
        sd_sample::init_sample_cache_runtime(version, cache_params, denoiser.get(), sigmas);
    const bool cfg_pp = method == EULER_CFG_PP_SAMPLE_METHOD || method == EULER_A_CFG_PP_SAMPLE_METHOD;
    // The reference-token editors run their image-guidance pass as if no
    // reference had been given (its condition was encoded without them too).
    const bool use_empty_refs = !img_cond.empty() && !ref_latents.empty() && sd_version_edits_with_ref_tokens(version);
    const std::vector<sd::Tensor<float>> no_refs;
    // A forecast step returns only the denoised estimate. The CFG++ samplers also need the
    // unguided one, which only a real model run produces here, so forecasting is turned off for
    // them.
    if (cfg_pp && cache.spectrum_enabled) {
        LOG_WARN("Spectrum cache requested but not supported for CFG++ samplers");
        cache.spectrum_enabled = false;
    }
    // Skip-layer guidance can act in two ways: a non-zero scale asks for an extra prompt pass with
    // layers left out, and slg_uncond leaves the layers out of the negative pass. Either one
    // enables it, and without a layer list neither does.
    bool use_slg = (guidance.slg.scale != 0.0f || slg_uncond) && !skip_layers.empty();
    if (use_slg && !sd_version_is_dit(version)) {
        LOG_WARN("SLG is incompatible with this model type");
        use_slg = false;
    }
    const sd::guidance::AdaptiveProjectedGuidanceParams apg_params =
        sd::guidance::parse_adaptive_projected_guidance_args(extra_sample_args);
    const bool use_apg = sd::guidance::is_adaptive_projected_guidance_enabled(apg_params);
    if (use_apg) {
        LOG_INFO("using Adaptive Projected Guidance (APG)");
    }
    sd::guidance::ClassifierFreeGuidance cfg_guider(guidance.txt_cfg, guidance.img_cfg);
    sd::guidance::AdaptiveProjectedGuidance apg_guider(guidance.txt_cfg, guidance.img_cfg, apg_params);
    // Both guiders live in this stack frame and the reference just picks one, so the callback
    // needs no branch and the chosen object outlasts the sampler's run.
    const sd::guidance::BaseGuidance& main_guider =
        use_apg ? static_cast<const sd::guidance::BaseGuidance&>(apg_guider) : cfg_guider;
    // With the feature off, the guider is still built, with no layers and a scale of 0, because
    // the callback passes its result through it in any case.
    sd::guidance::SkipLayerGuidance slg_guider(use_slg ? skip_layers : std::vector<int>(),
                                               use_slg ? guidance.slg.scale : 0.0f, guidance.slg.layer_start,
                                               guidance.slg.layer_end);

    // For this version eta also sets the strength of the starting noise, so it must be applied
    // before noise_scaling mixes that noise into the latent.
    if (version == VERSION_HIDREAM_O1 && !noise.empty()) {
        noise *= eta;
    }
    int64_t last_step_time = ggml_time_us();
    const sd_preview_callback_t preview_cb = sd_get_preview_callback();
    void* const preview_data = sd_get_preview_callback_data();
    const preview_t preview_mode = sd_get_preview_mode();

    sd::Tensor<float> x0 = noise.empty() ? init_latent : denoiser->noise_scaling(sigmas[0], noise, init_latent);
    // Kept outside the callback because the forecasting cache writes into it and the mask, preview
    // and return steps read it.
    sd::Tensor<float> denoised = x0;
    std::shared_ptr<Denoiser> den = denoiser;
    std::shared_ptr<RNG> gen = sampler_rng;
    const std::vector<float> sigma_copy = sigmas;
    auto* sefi = dynamic_cast<SefiFlowDenoiser*>(den.get());
    const bool is_ti2v = diffusion_model != nullptr && diffusion_model->get_desc() == "Wan2.2-TI2V-5B";
    // For these families the kept regions are written into the model's input as well. Other
    // families with a mask get only the blend of the output in blend_mask.
    const bool blend_input = !denoise_mask.empty() && (version == VERSION_WAN2_2_TI2V ||
                                                       version == VERSION_LINGBOT_VIDEO || version == VERSION_LTXAV);

    // Evaluates the model at one noise level. Steps count from 1, and a negative number marks a
    // call that normally reports no progress of its own. A failed pass returns an empty output at
    // once, without updating the estimate.
    auto denoise = [&](const sd::Tensor<float>& x, float sigma, int step) -> sd::guidance::GuiderOutput {
        if (cancel_mode() == SD_CANCEL_ALL) {
            LOG_DEBUG("cancelling generation");
            return {};
        }
        if (step == 1 || step == -1) {
            pretty_progress(0, static_cast<int>(total_steps), 0.0f);
            last_step_time = ggml_time_us();
        }
        // The three factors are used as model(x * c_in) * c_out + x * c_skip. The product with
        // c_in is formed before the model runs, the other two are applied after guidance.
        std::vector<float> scaling = den->get_scalings(sigma);
        GGML_ASSERT(scaling.size() == 3);
        float c_skip = scaling[0];
        float c_out = scaling[1];
        const float c_in = scaling[2];
        const float t = den->sigma_to_t(sigma);
        const float ts_value = model_timestep(version, t, shifted_timestep);
        if (shifted_timestep > 0) {
            LOG_DEBUG("shifting timestep from %.2f to %lld (sigma: %.4f)", t, static_cast<long long>(ts_value), sigma);
        }
        std::vector<float> ts_list = {ts_value};
        if (sefi != nullptr && !sefi->main_timesteps.empty()) {
            // Turns the 1-based step into an index and holds it inside the list: step 3 reads
            // entry 2, zero or negative steps read entry 0, and steps past the end read the last
            // entry. A lead list that is too short falls back to the main timestep.
            size_t k = static_cast<size_t>(std::max(step, 1) - 1);
            k = std::min(k, sefi->main_timesteps.size() - 1);
            const float lead = k < sefi->lead_timesteps.size() ? sefi->lead_timesteps[k] : sefi->main_timesteps[k];
            ts_list = {lead, sefi->main_timesteps[k]};
        }
        // TI2V: one timestep per latent frame, 0 on the frames the mask keeps
        // (the encoded start and end frames are clean).
        if (sefi == nullptr && is_ti2v && init_latent.dim() >= 3 && init_latent.shape()[2] > 0) {
            const int64_t T = init_latent.shape()[2];
            ts_list.assign(static_cast<size_t>(T), ts_value);
            if (!denoise_mask.empty() && denoise_mask.dim() >= 4 && denoise_mask.shape()[2] == T) {
                const auto& ms = denoise_mask.shape();
                for (int64_t i = 0; i < T; i++) {
                    // Only the first element of a frame in the mask is looked at, so it decides
                    // for the whole frame. The offset i * W * H is position (0, 0) of frame i in
                    // channel 0.
                    if (denoise_mask.data()[i * ms[0] * ms[1]] == 0.0f) {
                        ts_list[static_cast<size_t>(i)] = 0.0f;
                    }
                }
            }
        }
        // LTX audio-video with conditioned frames: one timestep per video
        // token, the kept tokens' scaled by their mask value; the audio stream
        // keeps the plain timestep.
        sd::Tensor<float> scalar_timestep;
        if (version == VERSION_LTXAV && !denoise_mask.empty()) {
            const auto& ms = denoise_mask.shape();
            const auto& ls = init_latent.shape();
            if (ms.size() >= 4 && ls.size() >= 4 && ms[0] == ls[0] && ms[1] == ls[1] && ms[2] == ls[2] && ms[3] > 0) {
                const int64_t n = ms[0] * ms[1] * ms[2];
                ts_list.assign(static_cast<size_t>(n), ts_value);
                // The index stops at W * H * T, so only the mask's first channel is read. A 32 x
                // 18 x 5 latent gives 2880 timesteps; a mask value of 1 keeps the full timestep,
                // 0.25 a quarter of it, and 0 marks the token as clean.
                for (int64_t i = 0; i < n; i++) ts_list[static_cast<size_t>(i)] = denoise_mask.data()[i] * ts_value;
                scalar_timestep = sd::Tensor<float>({1}, std::vector<float>{ts_value});
            } else {
                LOG_WARN("unexpected LTXAV denoise mask shape for timestep processing");
            }
        }
        if (shifted_timestep > 0) {
            // The model is asked about ts_value, so its output belongs to sigma2 and needs that
            // level's c_out. Its input was still x * c_in, which at sigma2 corresponds to the
            // latent x * c_in / s2[2]; the skip factor includes that ratio. With s2[0] = 1, c_in =
            // 0.5 and s2[2] = 0.25, c_skip becomes 2.
            const float sigma2 = den->t_to_sigma(ts_value);
            std::vector<float> s2 = den->get_scalings(sigma2);
            c_skip = s2[0] * c_in / s2[2];
            c_out = s2[1];
        }
        sd::Tensor<float> timesteps({static_cast<int64_t>(ts_list.size())}, ts_list);
        sd::Tensor<float> guidance_tensor({1}, std::vector<float>{guidance.distilled_guidance});
        // HunyuanVideo's second time input: the sigma this step moves to.
        const size_t next_index = std::min(static_cast<size_t>(std::abs(step)), sigmas.size() - 1);
        sd::Tensor<float> next_sigma_tensor({1}, std::vector<float>{sigmas.empty() ? 0.0f : sigmas[next_index]});
        sd::Tensor<float> x_in = x * c_in;
        if (blend_input) {
            // A mask value of 1 takes the sampled latent and 0 takes the initial one. The initial
            // latent goes in without the c_in factor.
            x_in = x_in * denoise_mask + init_latent * (1.0f - denoise_mask);
        }

        auto publish_progress = [&]() {
            // Negative steps are left out so that a repeated evaluation does not advance the bar
            // twice. The exception is the negative of the last step, which still brings the bar to
            // its end.
            if (step > 0 || step == -static_cast<int>(total_steps)) {
                const int64_t now = ggml_time_us();
                const float s =
                    last_step_time > 0 ? static_cast<float>(now - last_step_time) / 1000000.0f : 0.0f;
                pretty_progress(std::abs(step), static_cast<int>(total_steps), s);
                last_step_time = now;
            }
        };
        auto preview_denoised = [&]() {
            if (sd_should_preview_denoised() && preview_cb != nullptr) {
                preview_image(step, denoised, version, preview_mode, preview_cb, preview_data, false);
            }
        };
        // Pulls the kept regions of the estimate back to the initial latent, so the sampler is
        // steered towards the original content there however the model answered.
        auto blend_mask = [&]() {
            if (!denoise_mask.empty()) {
                denoised = denoised * denoise_mask + init_latent * (1.0f - denoise_mask);
            }
        };

        // A successful forecast replaces the whole evaluation: no control network, model pass or
        // guidance runs. The mask still has to be applied, since the forecast knows nothing of it.
        // When predict declines, the step continues as a normal one.
        if (cache.spectrum_should_forecast() && cache.spectrum.predict(&denoised)) {
            blend_mask();
            preview_denoised();
            publish_progress();
            sd::guidance::GuiderOutput out;
            out.denoised = denoised;
            return out;
        }

        // This shows the scaled and possibly blended model input, not the sampler's own x.
        // Forecast steps have already returned and give no noisy preview.
        if (sd_should_preview_noisy() && preview_cb != nullptr) {
            preview_image(step, x_in, version, preview_mode, preview_cb, preview_data, true);
        }
        sd_sample::SampleStepCacheDispatcher dispatcher(cache, step, sigma);
        // One record serves all passes of this step. It holds pointers to locals such as x_in and
        // timesteps, so those must stay in place until the last pass is done.
        DiffusionParams dp;
        dp.x = &x_in;
        dp.timesteps = &timesteps;
        dp.ref_image_params = ref_image_params;
        sd::guidance::GuidanceInput slg_probe;
        slg_probe.step = step;
        slg_probe.sigma_count = sigmas.size();
        const bool slg_active = slg_guider.is_enabled_for_step(slg_probe);

        std::vector<sd::Tensor<float>> controls;
        // run_model reads this shared list, so the residuals must match the pass about to run.
        // They are computed for the prompt here and computed again before the negative pass.
        if (!compute_sample_controls(control_hint, x_in, timesteps, cond, &controls)) {
            return {};
        }

        // The per-family record of one model run; every field is written
        // each time, so the record can be reused from run to run.
        auto family_diffusion_extra = [&](const SDCondition& c, const std::vector<int>* layers) -> DiffusionExtra {
            switch (version) {
                case VERSION_SD3:
                    return MMDiTDiffusionExtra{layers};
                case VERSION_FLUX:
                case VERSION_FLUX_FILL:
                case VERSION_FLUX_CONTROLS:
                case VERSION_FLEX_2:
                case VERSION_CHROMA_RADIANCE:
                case VERSION_FLUX2:
                case VERSION_FLUX2_KLEIN:
                case VERSION_OVIS_IMAGE:
                case VERSION_LONGCAT_IMAGE:
                case VERSION_SEFI_IMAGE: {
                    FluxDiffusionExtra extra;
                    extra.guidance = &guidance_tensor;
                    extra.skip_layers = layers;
                    return extra;
                }
                case VERSION_ANIMA: {
                    AnimaDiffusionExtra extra;
                    extra.t5_ids = c.target_input_ids.empty() ? nullptr : &c.target_input_ids;
                    extra.t5_weights = c.target_input_weights.empty() ? nullptr : &c.target_input_weights;
                    return extra;
                }
                case VERSION_WAN2:
                case VERSION_WAN2_2_I2V:
                case VERSION_WAN2_2_TI2V: {
                    WanDiffusionExtra extra;
                    extra.vace_context = vace_context.empty() ? nullptr : &vace_context;
                    extra.vace_strength = vace_strength;
                    return extra;
                }
                case VERSION_HIDREAM_O1: {
                    HiDreamO1DiffusionExtra extra;
                    extra.input_ids = c.input_ids.empty() ? nullptr : &c.input_ids;
                    extra.input_pos = c.input_pos.empty() ? nullptr : &c.input_pos;
                    extra.token_types = c.token_types.empty() ? nullptr : &c.token_types;
                    extra.extra_ids = c.extra_ids.empty() ? nullptr : &c.extra_ids;
                    extra.images = &c.image_embeds;
                    extra.refs = &c.ref_latents;
                    return extra;
                }
                case VERSION_LTXAV: {
                    LTXAVDiffusionExtra extra;
                    extra.audio_timesteps = scalar_timestep.empty() ? nullptr : &scalar_timestep;
                    extra.video_positions = video_positions.empty() ? nullptr : &video_positions;
                    extra.audio_length = audio_length;
                    extra.frame_rate = frame_rate;
                    return extra;
                }
                case VERSION_MINIMAX_H3: {
                    MiniMaxH3DiffusionExtra extra;
                    extra.token_types = c.token_types.empty() ? nullptr : &c.token_types;
                    extra.keyframe_at_end = c.input_pos.empty() ? nullptr : &c.input_pos;
                    extra.condition_audios = &c.extra_tensors;
                    extra.reference_blocks = c.extra_values.get();
                    extra.audio_frames = audio_length;
                    // A non-finite flow_shift means that none was chosen, and the video stream
                    // then uses 12. The audio shift is fixed and does not follow the request.
                    extra.video_shift = std::isfinite(flow_shift) ? flow_shift : 12.0f;
                    extra.audio_shift = 3.0f;
                    return extra;
                }
                case VERSION_MINIT2I: {
                    MiniT2IDiffusionExtra extra;
                    extra.mask = c.pooled.empty() ? nullptr : &c.pooled;
                    return extra;
                }
                case VERSION_HUNYUAN_VIDEO: {
                    HunyuanVideoDiffusionExtra extra;
                    extra.guidance = &guidance_tensor;
                    extra.byt5_states = c.byt5_hidden_states.empty() ? nullptr : &c.byt5_hidden_states[0];
                    // The general pooled slot carries the vision states for this family, just as
                    // it carries the mask for MiniT2I above. Code that fills a condition has to
                    // follow this per-family use.
                    extra.vision_states = c.pooled.empty() ? nullptr : &c.pooled;
                    extra.timestep_r = &next_sigma_tensor;
                    return extra;
                }
                default:
                    return std::monostate{};
            }
        };

        // Performs one pass for one condition and returns the raw model output in the shape of
        // x_in, or an empty tensor on failure. It rewrites the condition's fields in the shared
        // record, so nothing from the previous pass is left behind. Overrides win over what the
        // condition carries.
        auto run_model = [&](const SDCondition& c, const sd::Tensor<float>* concat_override,
                             const std::vector<int>* layers,
                             const std::vector<sd::Tensor<float>>* ref_override,
                             bool ip_uncond) -> sd::Tensor<float> {
            dp.context = c.context.empty() ? nullptr : &c.context;
            dp.c_concat = concat_override != nullptr ? concat_override : (c.c_concat.empty() ? nullptr : &c.c_concat);
            dp.y = c.pooled.empty() ? nullptr : &c.pooled;
            // The order is override, then the condition's own references, then the request's. The
            // test is on the pointer, so an override that points to an empty list does suppress
            // all references, which the image pass relies on.
            dp.ref_latents = ref_override != nullptr ? ref_override
                                                     : (!c.ref_latents.empty() ? &c.ref_latents : &ref_latents);
            if (is_unet_version(version)) {
                UNetDiffusionExtra extra;
                // With a motion module, the batch axis holds the frames of one clip: a size of 16
                // there means 16 frames. The value -1 says that the batch is not a clip.
                extra.num_video_frames =
                    (has_motion_module && x_in.dim() >= 4 && x_in.shape()[3] > 1) ? static_cast<int>(x_in.shape()[3]) : -1;
                extra.controls = controls.empty() ? nullptr : &controls;
                extra.control_strength = control_strength;
                // The prompt pass reads the image's tokens, the other passes
                // those of the zero image.
                const sd::Tensor<float>& ip = ip_uncond ? ip_adapter_uncond_tokens : ip_adapter_cond_tokens;
                extra.ip_adapter_tokens = ip.empty() ? nullptr : &ip;
                extra.ip_adapter_scale = ip.empty() ? 1.0f : ip_adapter_strength;
                dp.extra = extra;
            } else {
                dp.extra = family_diffusion_extra(c, layers);
            }
            sd::Tensor<float> out;
            // When the cache supplies this pass's output, the extension hook, the model and
            // after_condition are all skipped.
            if (dispatcher.before_condition(&c, x_in, &out)) {
                return out;
            }
            sd::extensions::before_diffusion(extensions, dp, step);
            // A video transformer reads a still latent [W, H, C, 1] as its
            // one-frame clip [W, H, 1, C] (the same values in the same order).
            sd::Tensor<float> still_x, still_concat;
            const sd::Tensor<float>* step_concat = dp.c_concat;
            const bool still = sd_version_has_frame_axis(version) && x_in.dim() == 4 && x_in.shape()[3] == 1;
            if (still) {
                const auto& s = x_in.shape();
                // For example, [64, 64, 16, 1] becomes [64, 64, 1, 16]. Since the frame axis has
                // length 1, the order of the values in memory does not change.
                still_x       = x_in.reshape({s[0], s[1], 1, s[2]});
                dp.x          = &still_x;
                if (dp.c_concat != nullptr && dp.c_concat->dim() == 4 && dp.c_concat->shape()[3] == 1) {
                    const auto& cs = dp.c_concat->shape();
                    still_concat   = dp.c_concat->reshape({cs[0], cs[1], 1, cs[2]});
                    dp.c_concat    = &still_concat;
                }
            }
            out  = diffusion_model->compute(n_threads, dp);
            // The reshaped views die with this call: nothing may keep them.
            dp.x        = &x_in;
            dp.c_concat = step_concat;
            if (out.empty()) {
                LOG_ERROR("diffusion model compute failed");
                return {};
            }
            if (still) {
                // The element counts must agree before the output can take the latent's
                // four-dimensional shape again, which the arithmetic with x after guidance depends
                // on.
                if (out.numel() != x_in.numel()) {
                    LOG_ERROR("diffusion model gave %lld values for a latent of %lld", (long long)out.numel(),
                              (long long)x_in.numel());
                    return {};
                }
                out.reshape_(x_in.shape());
            }
            // Reported only after the shape is restored, so the cache sees outputs in the same
            // layout that the callers of run_model receive.
            dispatcher.after_condition(&c, x_in, out);
            return out;
        };

        // An extension may substitute the positive condition of this step;
        // the step's own image-concatenation input is kept.
        const SDCondition& positive = sd::extensions::before_condition(extensions, step, cond);
        const sd::Tensor<float>* positive_concat =
            (&positive != &cond && !cond.c_concat.empty()) ? &cond.c_concat : nullptr;
        sd::Tensor<float> cond_out = run_model(positive, positive_concat, nullptr, nullptr, false);
        if (cond_out.empty()) {
            return {};
        }
        sd::Tensor<float> uncond_out;
        if (!uncond.empty()) {
            // A step the cache has already skipped takes its outputs from there, so running the
            // control network again would be wasted work.
            if (!dispatcher.is_step_skipped() &&
                !compute_sample_controls(control_hint, x_in, timesteps, uncond, &controls)) {
                return {};
            }
            const std::vector<int>* layers = nullptr;
            // Here the layers are left out of the negative pass itself, which costs no additional
            // model run.
            if (slg_active && slg_uncond) {
                LOG_DEBUG("Skipping layers at uncond step %d\n", step);
                layers = &slg_guider.layers();
            }
            uncond_out = run_model(uncond, uncond.c_concat.empty() ? nullptr : &uncond.c_concat, layers, nullptr, true);
            if (uncond_out.empty()) {
                return {};
            }
        }
        sd::Tensor<float> img_out;
        if (!img_cond.empty()) {
            img_out = run_model(img_cond, img_cond.c_concat.empty() ? nullptr : &img_cond.c_concat, nullptr,
                                use_empty_refs ? &no_refs : nullptr, true);
            if (img_out.empty()) {
                return {};
            }
        }

        sd::guidance::GuidanceInput gi;
        gi.step = step;
        gi.sigma_count = sigmas.size();
        gi.cond = &cond_out;
        gi.uncond = uncond_out.empty() ? nullptr : &uncond_out;
        gi.img_cond = img_out.empty() ? nullptr : &img_out;
        std::optional<float> scale;
        if (!schedule.empty()) {
            // The sign is dropped and the index is held at both ends: steps 3 and -3 read entry 2,
            // step 0 reads entry 0. Repeated evaluations of a step therefore share its scale.
            const size_t idx = std::min(schedule.size() - 1, static_cast<size_t>(std::max(std::abs(step), 1) - 1));
            scale = schedule[idx];
        }
        // Despite the field's name, the value combined here is still raw model output; it becomes
        // a denoised estimate only when c_out and c_skip are applied below.
        sd::guidance::GuiderOutput guided = main_guider.forward(gi, sd::guidance::GuiderOutput{}, scale);
        if (guided.denoised.empty()) {
            return {};
        }
        if (slg_active && guidance.slg.scale != 0.0f) {
            LOG_DEBUG("Skipping layers at step %d\n", step);
            // The extra pass is handed over as a function, so it runs only if the guider calls it.
            // On a step the cache skipped it is left unset, which avoids a real model run there.
            // It uses the request's own condition, not one substituted by an extension.
            if (!dispatcher.is_step_skipped()) {
                gi.skip_layer_fn = [&]() {
                    return run_model(cond, cond.c_concat.empty() ? nullptr : &cond.c_concat, &slg_guider.layers(),
                                     nullptr, false);
                };
            }
        }
        guided = slg_guider.forward(gi, std::move(guided), std::nullopt);
        if (guided.denoised.empty()) {
            return {};
        }
        denoised = guided.denoised * c_out + x * c_skip;
        sd::guidance::GuiderOutput result;
        if (cfg_pp) {
            // CFG++ needs an estimate without the guidance applied. The image pass is preferred,
            // then the negative pass, and the prompt pass serves when neither was run. The same
            // two factors convert it, so it is comparable with the guided estimate.
            const sd::Tensor<float>& o = !img_out.empty() ? img_out : (!uncond_out.empty() ? uncond_out : cond_out);
            result.uncond_denoised = x * c_skip + o * c_out;
        }
        // Recorded before the mask is applied, so the history follows the model's own predictions;
        // a forecast made from it is blended afterwards in the same way.
        if (cache.spectrum_enabled) {
            cache.spectrum.record(denoised);
        }
        blend_mask();
        preview_denoised();
        publish_progress();
        result.denoised = denoised;
        return result;
    };

    sd::Tensor<float> result;
    // This denoiser carries its own paired timesteps, so it uses a dedicated Euler loop; the
    // requested method, eta and extra sampler arguments play no part in it.
    if (sefi != nullptr) {
        result = sample_sefi_euler(sefi, denoise, x0);
    } else {
        const sample_extra_args_t extra = parse_key_value_args(extra_sample_args, "extra sample arg");
        result = sample_with_method(method, denoise, x0, sigma_copy, gen, is_flow, eta, extra);
    }
    if (result.empty()) {
        LOG_ERROR("Diffusion model sampling failed");
        finish_runners();
        return {};
    }
    sd_sample::log_sample_cache_summary(cache, total_steps);
    if (apply_inverse_noise_scaling) {
        // Applied only at the caller's wish, using the last sigma because that is the noise level
        // the schedule ends on.
        result = den->inverse_noise_scaling(sigmas.back(), result);
    }
    finish_runners();
    return result;
}
