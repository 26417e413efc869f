/*
 * Turns one image request into finished pictures, from checking the caller's parameters to handing
 * over an allocated array. generate_image is the outer guard that clears the outputs and catches
 * exceptions; behind it one ImageRequestState passes through check, resolve, sampling plan,
 * latents, conditions, sampling, decoding and output, and the first stage to return false ends the
 * request. The order matters: preparing the latents may shorten the plan's sigmas and change the
 * guidance, and the conditions then read both. The stages also share the context itself, whose
 * cancel mode, tiling settings, circular flags, seeds and flow shift are set anew for each
 * request. Tensor helpers report failure with an empty tensor, which the callers check before
 * going on.
 */
#include "pipeline/image_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

#include "core/graph/backend_fit.h"
#include "core/tensor/image.h"
#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"
#include "extensions/generation_extension.h"
#include "model/diffusion/unet/control.h"
#include "model/adapter/ip_adapter.h"
#include "model/te/clip.h"
#include "model/vae/ltx_video_vae.h"
#include "pipeline/request_limits.h"
#include "ggml.h"
#include "model/vae/vae.h"
#include "runtime/denoiser.h"
#include "runtime/samplers.h"
#include "pipeline/upscaler.h"

// ------------------------------------------------------------ version groups

static bool version_is_unet_inpaint(SDVersion v) {
    // These UNets take the mask as one latent-sized channel ahead of the masked picture's latent.
    // FLUX Fill also inpaints but is left out, because it wants the mask folded into patches and
    // placed after the latent.
    return v == VERSION_SD1_INPAINT || v == VERSION_SD2_INPAINT || v == VERSION_SDXL_INPAINT;
}

static bool version_is_pix2pix(SDVersion v) {
    // For these models the first reference picture becomes extra latent channels.
    // prepare_image_generation_latents supplies a zero picture when the request brings none, so
    // ref_latents[0] exists when it is read.
    return v == VERSION_SD1_PIX2PIX || v == VERSION_SDXL_PIX2PIX;
}

static bool version_encodes_control_image(SDVersion v) {
    // For these two families a control picture that cannot be encoded fails the request. When no
    // control picture is given, zeros fill its channels.
    return v == VERSION_FLUX_CONTROLS || v == VERSION_FLEX_2;
}

bool version_runs_image_pipeline(SDVersion v) {
    // Context setup refuses the families this build cannot run, so every
    // loaded family generates images but the video-only one, the spatial-video
    // UNet (no generation path runs it) and the upscaler.
    return static_cast<int>(v) >= VERSION_SD1 && static_cast<int>(v) < VERSION_COUNT && v != VERSION_MINIMAX_H3 &&
           v != VERSION_SVD && v != VERSION_ESRGAN;
}

// The count of latent cells a side must be a multiple of. GenerationRequest::resolve multiplies it
// by the autoencoder's scale factor to get pixels: a UNet behind a factor of 8 needs sides in
// steps of 8 * 8 = 64. The UNet value applies to every version that is not a transformer.
int latent_multiple_of(SDVersion v) {
    if (!sd_version_is_dit(v)) {
        return 8;
    }
    switch (v) {
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_LINGBOT_VIDEO:
        case VERSION_MINIMAX_H3:
            return 2;
        case VERSION_HIDREAM_O1:
            // whole 32-pixel patch tokens
            return 32;
        default:
            return 1;
    }
}

// Tells whether a separate image guidance value means anything. The listed models take a picture
// as input channels, so they qualify with or without references; the reference-token editors
// qualify only when the request carries a reference. resolve_guidance uses the answer to choose
// the extra passes.
bool version_supports_img_cond(SDVersion v, bool has_ref_images) {
    switch (v) {
        case VERSION_SD1_INPAINT:
        case VERSION_SD1_PIX2PIX:
        case VERSION_SD2_INPAINT:
        case VERSION_SDXL_INPAINT:
        case VERSION_SDXL_PIX2PIX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
            return true;
        default:
            return has_ref_images && sd_version_edits_with_ref_tokens(v);
    }
}

static float elapsed_s(int64_t t0_ms) {
    return static_cast<float>(ggml_time_ms() - t0_ms) / 1000.0f;
}

// ------------------------------------------------------------ request resolution

GenerationRequest GenerationRequest::from_image_params(sd_ctx_t* ctx, const sd_img_gen_params_t& p) {
    GenerationRequest r;
    RuviduZodizodudGGML* sd = ctx->sd;
    r.prompt = p.prompt != nullptr ? p.prompt : "";
    r.negative_prompt = p.negative_prompt != nullptr ? p.negative_prompt : "";
    r.width = p.width;
    r.height = p.height;
    r.clip_skip = p.clip_skip;
    // The pixel-to-latent factor. PID has no smaller latent, so it is 1; otherwise the loaded
    // autoencoder's own factor is preferred, and the version's usual value serves when none is
    // loaded.
    if (sd->version == VERSION_PID) {
        r.vae_scale_factor = 1;
    } else if (sd->first_stage_model != nullptr) {
        r.vae_scale_factor = sd->first_stage_model->get_scale_factor();
    } else {
        r.vae_scale_factor = ::vae_scale_factor(sd->version);
    }
    r.latent_multiple = latent_multiple_of(sd->version);
    r.seed = p.seed;
    r.has_ref_images = p.ref_images_count > 0;
    // Only the address is kept, so the caller's parameters must outlive the request. The prompts,
    // by contrast, are copied, with a null pointer read as empty text.
    r.cache = &p.cache;
    r.batch_count = p.batch_count;
    r.qwen_image_layers = std::max(0, p.qwen_image_layers);
    r.shifted_timestep = p.sample_params.shifted_timestep;
    r.strength = p.strength;
    r.control_strength = p.control_strength;
    r.eta = p.sample_params.eta;
    r.guidance = p.sample_params.guidance;
    r.high_noise_guidance = sd_guidance_params_t{};
    r.photo_maker = p.photo_maker;
    r.pulid = p.pulid;
    r.hires = p.hires;
    return r;
}

// Rounds both sides up to a multiple of m and never down. A negative side or a multiple of 1 or
// less leaves the pair alone. With m = 64, a side of 500 leaves 52 over, gets 12 added and becomes
// 512.
static void align_up(const char* what, int32_t& w, int32_t& h, int m) {
    if (m <= 1 || w < 0 || h < 0) {
        return;
    }
    // The outer modulo handles a side that already fits: for 512 and m = 64 the inner part gives
    // 64, which would add a whole step, and the second modulo makes it 0. The 64-bit sum lets the
    // overflow test below see the true size.
    const int64_t pw = (m - static_cast<int64_t>(w) % m) % m;
    const int64_t ph = (m - static_cast<int64_t>(h) % m) % m;
    // Sizes are checked against the caps before they get here; a rounded
    // size that would not fit 32 bits is left as it is.
    if (w + pw > INT32_MAX || h + ph > INT32_MAX) {
        return;
    }
    if (pw > 0 || ph > 0) {
        const int ow = w, oh = h;
        w = static_cast<int32_t>(w + pw);
        h = static_cast<int32_t>(h + ph);
        LOG_WARN("align %s up %dx%d to %dx%d (multiple=%d)", what, ow, oh, w, h, m);
    }
}

// Fills in the unset image guidance and decides which passes sampling needs besides the prompt's.
// With image guidance supported, txt_cfg 7 and nothing else set gives img_cfg 1 and one
// unconditional pass; txt_cfg 7 with img_cfg 1.5 needs both extra passes; equal values above 1
// need only the image pass. Without support the image value is forced to 1 and the text value
// alone decides.
static void resolve_guidance(sd_guidance_params_t& g, bool supports_img_cond, const char* prefix, bool& use_uncond,
                             bool& use_img_cond) {
    // A non-finite value is how a caller leaves image guidance unset. The answer is kept before
    // the value is overwritten, as the warning and the log line below need it.
    const bool given = std::isfinite(g.img_cfg);
    if (!given) {
        g.img_cfg = 1.0f;
    }
    if (supports_img_cond) {
        use_uncond = g.txt_cfg != g.img_cfg;
        use_img_cond = g.img_cfg != 1.0f;
    } else {
        if (given && g.img_cfg != 1.0f) {
            LOG_WARN("3-conditioning CFG is not supported with this model, disabling it for better performance");
        }
        g.img_cfg = 1.0f;
        use_uncond = g.txt_cfg != 1.0f;
        use_img_cond = false;
    }
    // These are warnings only: the value goes to sampling as given. Exactly 0 gets its own text
    // because it drops the prompt's influence altogether.
    if (g.txt_cfg < 1.0f) {
        if (g.txt_cfg == 0.0f) {
            LOG_WARN("%sunconditioned mode, images won't follow the prompt (use cfg-scale=1 for distilled models)",
                     prefix);
        } else {
            LOG_WARN("%scfg value out of expected range may produce unexpected results", prefix);
        }
    }
    // The values sampling uses: an unset image guidance is 1, not txt_cfg.
    LOG_INFO("%sguidance: txt_cfg %.2f, img_cfg %.2f%s", prefix, g.txt_cfg, g.img_cfg,
             given ? "" : " (image guidance unset)");
}

// Makes the copied request consistent with the loaded model. The size is aligned first, because a
// hires target derived from the scale is computed from the aligned width and height. Bad hires
// settings switch the hires pass off with a warning and do not fail the request.
void GenerationRequest::resolve(sd_ctx_t* ctx) {
    RuviduZodizodudGGML* sd = ctx->sd;
    const int m = vae_scale_factor * latent_multiple;
    // A side below one patch token stays as asked so the network refuses it
    // with its message instead of inventing a patch.
    if (!(sd->version == VERSION_HIDREAM_O1 && (width < m || height < m))) {
        align_up("generation request", width, height, m);
    }

    // The first rule that fails switches hires off and skips the others. The enum is compared as
    // an integer because a caller can put any number into it. The scale has to be positive only
    // when neither target side is given.
    if (hires.enabled) {
        if (hires.upscaler == HIRES_UPSCALER_NONE) {
            hires.enabled = false;
        } else if (static_cast<int>(hires.upscaler) > HIRES_UPSCALER_MODEL || static_cast<int>(hires.upscaler) < 0) {
            LOG_WARN("hires upscaler '%d' is invalid, disabling hires", static_cast<int>(hires.upscaler));
            hires.enabled = false;
        } else if (hires.upscaler == HIRES_UPSCALER_MODEL && (hires.model_path == nullptr || hires.model_path[0] == 0)) {
            LOG_WARN("hires model upscaler requires a model path, disabling hires");
            hires.enabled = false;
        } else if (hires.scale <= 0 && hires.target_width <= 0 && hires.target_height <= 0) {
            LOG_WARN("hires scale must be positive when no target size is set, disabling hires");
            hires.enabled = false;
        }
    }
    if (hires.enabled) {
        // After these three cases a positive count means a non-null list of at least two values,
        // and make_hires_sigma_schedule can copy it directly. One value alone is no schedule,
        // since a step runs from one sigma to the next.
        if (hires.custom_sigmas_count < 0) {
            LOG_WARN("hires custom sigmas count is negative, ignoring custom sigmas");
            hires.custom_sigmas = nullptr;
            hires.custom_sigmas_count = 0;
        } else if (hires.custom_sigmas_count > 0 && hires.custom_sigmas == nullptr) {
            LOG_WARN("hires custom sigmas count is positive but custom sigmas are null, ignoring custom sigmas");
            hires.custom_sigmas_count = 0;
        } else if (hires.custom_sigmas_count == 1) {
            LOG_WARN("hires custom sigmas requires at least two values, ignoring custom sigmas");
            hires.custom_sigmas = nullptr;
            hires.custom_sigmas_count = 0;
        }
        // The lower bound keeps the strength above zero because the hires schedule divides the
        // step count by it.
        hires.denoising_strength = std::min(1.0f, std::max(0.0001f, hires.denoising_strength));
        // Zero means "not given"; make_hires_sigma_schedule then takes the main pass's step count.
        if (hires.steps < 0) {
            hires.steps = 0;
        }
        // One given side is copied to the other, making the target square. With neither side
        // given, the scale applies to the aligned request size: 1024 at a scale of 1.5 gives 1536.
        if (hires.target_width < 1 && hires.target_height >= 1) {
            hires.target_width = hires.target_height;
        } else if (hires.target_width < 1 && hires.target_height < 1) {
            // The products are formed in double and compared with the cap before the cast, since a
            // huge scale would overflow an int. A side over the cap becomes cap + 1, just enough
            // for the limit test below to reject it.
            const double tw = std::round(static_cast<double>(width) * hires.scale);
            const double th = std::round(static_cast<double>(height) * hires.scale);
            const double cap = sd::limits::kMaxImageSide;
            hires.target_width = tw <= cap ? static_cast<int>(tw) : sd::limits::kMaxImageSide + 1;
            hires.target_height = th <= cap ? static_cast<int>(th) : sd::limits::kMaxImageSide + 1;
        } else if (hires.target_width >= 1 && hires.target_height < 1) {
            hires.target_height = hires.target_width;
        }
        // A very small scale can still round a side to zero: 512 * 0.0005 is 0.256, which gives 0.
        if (hires.target_width < 1 || hires.target_height < 1) {
            LOG_WARN("hires target size is not positive, disabling hires");
            hires.enabled = false;
        } else if (hires.target_width > sd::limits::kMaxImageSide || hires.target_height > sd::limits::kMaxImageSide) {
            LOG_WARN("hires target size is over the limit of %d pixels a side, disabling hires",
                     sd::limits::kMaxImageSide);
            hires.enabled = false;
        } else {
            // The target uses the same multiple as the main size, so its latent also divides
            // evenly into the cells the network needs.
            align_up("hires target", hires.target_width, hires.target_height, m);
        }
    }

    // A negative seed asks for a random one. It is drawn once, here, so that the context's
    // generators, the per-image seeds and the log all build on the same number.
    if (seed < 0) {
        srand(static_cast<unsigned>(time(nullptr)));
        seed = rand();
    }

    // The high-noise guidance below is resolved only when that second model is loaded; without it,
    // its pass flags are left as they were.
    resolve_guidance(guidance, version_supports_img_cond(sd->version, has_ref_images), "", use_uncond, use_img_cond);
    if (sd->high_noise_diffusion_model != nullptr) {
        resolve_guidance(high_noise_guidance, version_supports_img_cond(sd->version, has_ref_images), "high noise: ",
                         high_noise_use_uncond, high_noise_use_img_cond);
    }
    if (shifted_timestep > 0 && !sd_version_is_sdxl(sd->version)) {
        LOG_WARN("timestep shifting is only supported for SDXL models!");
        shifted_timestep = 0;
    }
}

// ------------------------------------------------------------ sample plan

sample_method_t resolve_sample_method(sd_ctx_t* ctx, sample_method_t method) {
    // SAMPLE_METHOD_COUNT, one past the last real method, stands for "not chosen". Any other value
    // is returned without a range check.
    if (method != SAMPLE_METHOD_COUNT) {
        return method;
    }
    return sd_get_default_sample_method(ctx);
}

// Positive infinity marks an unset eta; every other value, zero and negative ones included, is
// returned as given. HiDream O1 gets its own default whatever the method. For other models the
// samplers that add fresh noise at each step default to 1 and the rest to 0.
float resolve_eta(SDVersion version, sample_method_t method, float eta) {
    if (!(std::isinf(eta) && eta > 0)) {
        return eta;
    }
    if (version == VERSION_HIDREAM_O1) {
        return 8.0f;
    }
    switch (method) {
        case EULER_A_SAMPLE_METHOD:
        case DPMPP2S_A_SAMPLE_METHOD:
        case ER_SDE_SAMPLE_METHOD:
        case EULER_A_CFG_PP_SAMPLE_METHOD:
        case DPMPP2M_SDE_SAMPLE_METHOD:
        case DPMPP2M_SDE_BT_SAMPLE_METHOD:
            return 1.0f;
        default:
            return 0.0f;
    }
}

// The range test guards the array lookup. It also gives the unset marker SAMPLE_METHOD_COUNT a
// printable name.
const char* method_display_name(sample_method_t m) {
    const int i = static_cast<int>(m);
    return (i >= 0 && i < SAMPLE_METHOD_COUNT) ? sampling_methods_str[i] : "NONE";
}

// Completes a plan whose requested values were filled in beforehand. The sampler is settled first
// because the default scheduler depends on it. Afterwards sigmas holds the schedule, or is empty
// when the context has no denoiser, which the caller must treat as a failure.
void SamplePlan::resolve(sd_ctx_t* ctx, const GenerationRequest& request, const sd_sample_params_t& sp) {
    RuviduZodizodudGGML* sd = ctx->sd;
    sample_method = resolve_sample_method(ctx, sample_method);
    // A negative high-noise count means "find the switch point from the sigmas", which happens
    // further down, so it adds nothing to the total here.
    total_steps = sample_steps + std::max(high_noise_sample_steps, 0);
    if (sp.custom_sigmas != nullptr && sp.custom_sigmas_count > 0) {
        sigmas.assign(sp.custom_sigmas, sp.custom_sigmas + sp.custom_sigmas_count);
        const int count = sp.custom_sigmas_count;
        // A list of n sigmas describes n - 1 steps, and the list wins over the requested counts.
        // Five sigmas with 20 steps and no high-noise share give 4 steps. With 3 main and 2
        // high-noise steps, the total becomes 4, the main model keeps its 3 and the high-noise
        // share shrinks to 1.
        if (total_steps != count - 1) {
            total_steps = count - 1;
            LOG_WARN("total_steps != custom_sigmas_count - 1, set total_steps to %d", total_steps);
            // The list sets the count whatever the request's steps held
            // (none, too many, fewer): only a high-noise expert's share
            // leaves the main model fewer steps than the list has.
            if (sample_steps >= total_steps || sample_steps < 1 || high_noise_sample_steps <= 0) {
                sample_steps = total_steps;
                LOG_WARN("total_steps != custom_sigmas_count - 1, set sample_steps to %d", sample_steps);
            }
            if (high_noise_sample_steps > 0) {
                high_noise_sample_steps = total_steps - sample_steps;
                LOG_WARN("total_steps != custom_sigmas_count - 1, set high_noise_sample_steps to %d",
                         high_noise_sample_steps);
            }
        }
    } else {
        scheduler_t scheduler = sp.scheduler;
        if (scheduler == SCHEDULER_COUNT) {
            scheduler = sd_get_default_scheduler(ctx, sample_method);
        }
        int seq_len;
        if (sd->version == VERSION_PID) {
            seq_len = request.width * request.height;
        } else {
            // The schedule can depend on how many latent cells the network sees, so the length is
            // counted from the aligned size: 1024x1024 at a factor of 8 gives 128 * 128 = 16384.
            const int f = sd->first_stage_model != nullptr ? sd->first_stage_model->get_scale_factor()
                                                           : vae_scale_factor(sd->version);
            seq_len = (request.height / f) * (request.width / f);
            // Video lengths multiply by the latent frame count, using the same rules as
            // generate_init_latent. For LTX, 97 frames give 96 / 8 + 1 = 13; for MiniMax-H3, 22
            // frames give 17 / 17 * 5 + 2 = 7.
            if (sd->version == VERSION_LTXAV && request.frames > 0) {
                seq_len *= (request.frames - 1) / 8 + 1;
            } else if (sd->version == VERSION_MINIMAX_H3 && request.frames > 0) {
                seq_len *= request.frames < 6 ? 2 : ((request.frames - 5) / 17) * 5 + 2;
            }
        }
        if (sd->denoiser == nullptr) {
            LOG_ERROR("the context has no denoiser; no sigma schedule");
            sigmas.clear();
        } else {
            sigmas = sd->denoiser->get_sigmas(static_cast<uint32_t>(std::max(total_steps, 0)), seq_len, scheduler,
                                              sd->version, extra_sample_args);
        }
    }
    eta = resolve_eta(sd->version, sample_method, eta);
    // The index of the first sigma below the boundary is the number of steps left to the
    // high-noise model. Sigmas 1.0, 0.95, 0.9, 0.8, 0 with a boundary of 0.875 give 3. When none
    // lies below it, the count stays negative and no high-noise sampler is set up.
    if (high_noise_sample_steps < 0) {
        for (size_t i = 0; i < sigmas.size(); i++) {
            if (sigmas[i] < high_noise_boundary) {
                high_noise_sample_steps = static_cast<int32_t>(i);
                break;
            }
        }
        LOG_DEBUG("switching from high noise model at step %d", high_noise_sample_steps);
    }
    LOG_INFO("sampling using %s method", method_display_name(sample_method));
    if (high_noise_sample_steps > 0) {
        high_noise_sample_method = resolve_sample_method(ctx, high_noise_sample_method);
        high_noise_eta = resolve_eta(sd->version, high_noise_sample_method, high_noise_eta);
        LOG_INFO("sampling(high noise) using %s method", method_display_name(high_noise_sample_method));
    }
}

// Builds the sigmas of the hires pass, which starts from an already finished picture and so runs
// only the end of a longer schedule. Custom sigmas are used whole and the strength is then
// ignored. An empty result means there is no schedule. scheduler_steps, when given, receives the
// length of the full schedule for the log.
std::vector<float> make_hires_sigma_schedule(sd_ctx_t* ctx, const sd_hires_params_t& hires,
                                             const sd_sample_params_t& sample_params, sample_method_t method,
                                             int sample_steps, int image_seq_len, int* scheduler_steps) {
    RuviduZodizodudGGML* sd = ctx->sd;
    if (hires.custom_sigmas_count > 0 && hires.custom_sigmas != nullptr) {
        if (scheduler_steps != nullptr) {
            *scheduler_steps = hires.custom_sigmas_count - 1;
        }
        return std::vector<float>(hires.custom_sigmas, hires.custom_sigmas + hires.custom_sigmas_count);
    }
    const int steps = std::max(1, hires.steps > 0 ? hires.steps : sample_steps);
    // The schedule is stretched so that the part left after cutting has about the wanted number of
    // steps. With 20 steps and a strength of 0.5, n is 40.
    const int n = std::max(1, static_cast<int>(static_cast<float>(steps) / hires.denoising_strength));
    scheduler_t scheduler = sample_params.scheduler;
    if (scheduler == SCHEDULER_COUNT) {
        scheduler = sd_get_default_scheduler(ctx, method);
    }
    if (scheduler_steps != nullptr) {
        *scheduler_steps = n;
    }
    if (sd->denoiser == nullptr) {
        return {};
    }
    std::vector<float> full = sd->denoiser->get_sigmas(static_cast<uint32_t>(n), image_seq_len, scheduler, sd->version,
                                                       sample_params.extra_sample_args);
    // Continuing that example, k is 20 and the cut falls at 40 - 20 - 1 = 19, so sigmas from index
    // 19 on are kept. At full strength k equals n and the schedule is used from its start; the
    // comparison also keeps the unsigned subtraction from wrapping.
    const uint64_t k = static_cast<uint64_t>(static_cast<float>(n) * hires.denoising_strength);
    const size_t start = k < static_cast<uint64_t>(n) ? static_cast<size_t>(static_cast<uint64_t>(n) - k - 1) : 0;
    if (start >= full.size()) {
        return {};
    }
    return std::vector<float>(full.begin() + start, full.end());
}

// ------------------------------------------------------------ reference-image parameters

namespace {

// The starting point for every preset and for models without one. A pixel limit of -1 is not
// "unlimited": ref_image_vae_size reads any value of 0 or less as its default budget of 1048576
// pixels.
RefImageParams builtin_ref_defaults() {
    RefImageParams p;
    p.pass_to_vlm = false;
    p.pass_to_dit = true;
    p.ref_index_mode = Rope::RefIndexMode::FIXED;
    p.force_ref_timestep_zero = false;
    p.resize_before_vae = true;
    p.vae_input_max_pixels = -1;
    p.vlm_resize_mode = RefImageResizeMode::AREA;
    p.vlm_min_size = -1;
    p.vlm_max_size = -1;
    p.vlm_size = -1;
    return p;
}

// Sets only what differs between presets. The autoencoder pixel limit and vlm_size stay at the
// built-in values, and every preset passes the references to the diffusion network.
RefImageParams make_preset(bool vlm, Rope::RefIndexMode mode, bool ts0, bool resize, RefImageResizeMode vlm_mode,
                           int vmin, int vmax) {
    RefImageParams p = builtin_ref_defaults();
    p.pass_to_vlm = vlm;
    p.pass_to_dit = true;
    p.ref_index_mode = mode;
    p.force_ref_timestep_zero = ts0;
    p.resize_before_vae = resize;
    p.vlm_resize_mode = vlm_mode;
    p.vlm_min_size = vmin;
    p.vlm_max_size = vmax;
    return p;
}

// Works on a copy and returns it, so it can wrap make_preset inside the table. The flag makes
// ref_image_vae_size use the output size and ignore the reference's own aspect.
RefImageParams with_output_size(RefImageParams p) {
    p.resize_to_output_size = true;
    return p;
}

// Keyed by the names a request may give as "preset". "krea2_edit" is no model's default and is
// reached only that way. Being a sorted map, it also lists its names in alphabetical order in the
// warning about an invalid preset.
const std::map<std::string, RefImageParams>& ref_image_presets() {
    using M = Rope::RefIndexMode;
    using R = RefImageResizeMode;
    static const std::map<std::string, RefImageParams> presets = {
        {"flux_kontext", make_preset(false, M::FIXED, false, true, R::NONE, -1, -1)},
        {"longcat", make_preset(true, M::FIXED, false, true, R::AREA, -1, -1)},
        {"flux2", make_preset(false, M::INCREASE, false, true, R::NONE, -1, -1)},
        {"qwen", make_preset(true, M::INCREASE, false, true, R::AREA, -1, -1)},
        {"qwen_layered", make_preset(true, M::DECREASE, false, true, R::AREA, -1, -1)},
        {"mage_flow", with_output_size(make_preset(true, M::INCREASE, false, true, R::LONGEST_SIDE, -1, 384))},
        {"z_image_omni", make_preset(true, M::FIXED, false, true, R::AREA, -1, -1)},
        {"krea2_ostris_edit", make_preset(true, M::INCREASE, true, true, R::AREA, -1, -1)},
        {"krea2_edit", make_preset(true, M::INCREASE, false, true, R::LONGEST_SIDE, 768, 768)},
        {"cosmos_reference", make_preset(false, M::INCREASE, false, false, R::NONE, -1, -1)},
    };
    return presets;
}

// Every name returned here, apart from "default", must be a key of ref_image_presets, because the
// caller looks it up with at(), which throws on a missing key. "default" means the built-in values
// without a preset.
const char* default_ref_preset(SDVersion v) {
    switch (v) {
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_OVIS_IMAGE:
            return "flux_kontext";
        case VERSION_QWEN_IMAGE:
            return "qwen";
        case VERSION_QWEN_IMAGE_LAYERED:
            return "qwen_layered";
        case VERSION_ANIMA:
            return "cosmos_reference";
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_SEFI_IMAGE:
            return "flux2";
        case VERSION_Z_IMAGE:
        case VERSION_BOOGU_IMAGE:
            return "z_image_omni";
        case VERSION_LONGCAT_IMAGE:
            return "longcat";
        case VERSION_KREA2:
            return "krea2_ostris_edit";
        case VERSION_MAGE_FLOW:
            return "mage_flow";
        default:
            return "default";
    }
}

}  // namespace

// Reads the argument string in three passes: the preset, then the single settings, then vlm_size.
// The preset replaces the whole structure, so handling it first lets single settings survive
// wherever they stand in the string.
RefImageParams RuviduZodizodudGGML::resolve_ref_image_params(const char* ref_image_args) const {
    RefImageParams p = builtin_ref_defaults();
    std::string chosen = default_ref_preset(version);
    const auto& presets = ref_image_presets();
    const char* label = "reference image args";
    auto items = parse_key_value_args(ref_image_args, label);
    for (const auto& kv : items) {
        if (kv.first != "preset") {
            continue;
        }
        // An unknown preset is reported and the model's own default stays. Naming "default" also
        // keeps the model's own preset, without a warning. Only the first preset entry counts.
        if (presets.count(kv.second)) {
            chosen = kv.second;
        } else if (kv.second != "default") {
            std::string names;
            for (const auto& e : presets) {
                names += (names.empty() ? "" : ", ") + e.first;
            }
            LOG_WARN("ignoring invalid reference image preset '%s'. Valid options: [%s]", kv.second.c_str(),
                     names.c_str());
        }
        break;
    }
    if (chosen != "default") {
        LOG_INFO("Using '%s' preset for reference images", chosen.c_str());
        p = presets.at(chosen);
    }
    items = parse_key_value_args(ref_image_args, label);
    for (const auto& kv : items) {
        const std::string& k = kv.first;
        const std::string& v = kv.second;
        // ok turns false only for a known key with an unusable value, and the shared warning below
        // then names the pair. For the boolean and integer settings the previous value stays in
        // place.
        bool ok = true;
        bool b = false;
        int n = 0;
        // Both keys have a pass of their own; skipping them here keeps them out of the
        // unknown-argument warning.
        if (k == "preset" || k == "vlm_size") {
            continue;
        } else if (k == "pass_to_vlm") {
            ok = parse_strict_bool(v, b);
            if (ok) p.pass_to_vlm = b;
        } else if (k == "pass_to_dit") {
            ok = parse_strict_bool(v, b);
            if (ok) p.pass_to_dit = b;
        } else if (k == "force_ref_timestep_zero") {
            ok = parse_strict_bool(v, b);
            if (ok) p.force_ref_timestep_zero = b;
        } else if (k == "resize_before_vae") {
            ok = parse_strict_bool(v, b);
            if (ok) p.resize_before_vae = b;
        } else if (k == "vae_input_max_pixels") {
            ok = parse_strict_int(v, n);
            if (ok) p.vae_input_max_pixels = n;
        } else if (k == "vlm_min_size") {
            ok = parse_strict_int(v, n);
            if (ok) p.vlm_min_size = n;
        } else if (k == "vlm_max_size") {
            ok = parse_strict_int(v, n);
            if (ok) p.vlm_max_size = n;
        } else if (k == "ref_index_mode") {
            if (v == "fixed") {
                p.ref_index_mode = Rope::RefIndexMode::FIXED;
            } else if (v == "increase") {
                p.ref_index_mode = Rope::RefIndexMode::INCREASE;
            } else if (v == "decrease") {
                p.ref_index_mode = Rope::RefIndexMode::DECREASE;
            } else {
                ok = false;
            }
        } else if (k == "vlm_resize_mode") {
            ok = parse_ref_image_resize_mode(v, &p.vlm_resize_mode);
        } else {
            LOG_WARN("ignoring unknown reference image arg '%s'", k.c_str());
            continue;
        }
        if (!ok) {
            LOG_WARN("ignoring invalid reference image arg '%s=%s'", k.c_str(), v.c_str());
        }
    }
    // vlm_size comes last so that it overrides vlm_min_size and vlm_max_size even when they follow
    // it in the string. A value of 768 sets both bounds and vlm_size itself to 768. Only the first
    // entry is read.
    items = parse_key_value_args(ref_image_args, label);
    for (const auto& kv : items) {
        if (kv.first != "vlm_size") {
            continue;
        }
        int n = 0;
        if (parse_strict_int(kv.second, n)) {
            LOG_INFO("vlm_size override: setting both min and max size to %ld", static_cast<long>(n));
            p.vlm_min_size = n;
            p.vlm_max_size = n;
            p.vlm_size = n;
        } else {
            LOG_WARN("ignoring invalid reference image arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
        }
        break;
    }
    // This only warns; the flag stays set in the returned parameters.
    if (p.force_ref_timestep_zero && version != VERSION_KREA2) {
        LOG_WARN("force_ref_timestep_zero is only supported by Krea2 architecture for now");
    }
    return p;
}

// ------------------------------------------------------------ first stage

sd::Tensor<float> RuviduZodizodudGGML::encode_first_stage(const sd::Tensor<float>& image) {
    // Encodes pixels to the latent the diffusion network works on; an empty tensor means failure.
    // The conversion of the autoencoder's output is given the context's noise generator, so the
    // generator has to be seeded before an encode for the result to repeat.
    if (first_stage_model == nullptr) {
        LOG_ERROR("no first-stage autoencoder is loaded");
        return {};
    }
    sd::Tensor<float> out = first_stage_model->encode(n_threads, image, vae_tiling_params, circular_x, circular_y);
    if (out.empty()) {
        return {};
    }
    if (rng == nullptr) {
        LOG_ERROR("the context has no noise generator");
        return {};
    }
    sd::Tensor<float> latent = first_stage_model->vae_output_to_latents(out, *rng);
    if (latent.empty()) {
        return {};
    }
    // The SD 1.x Instruct-Pix2Pix UNet reads the raw posterior mean; the
    // SDXL one the mean times the scaling factor, like every other family.
    if (version == VERSION_SD1_PIX2PIX) {
        return latent;
    }
    return first_stage_model->vae_to_diffusion_latents(latent);
}

sd::Tensor<float> RuviduZodizodudGGML::decode_first_stage(const sd::Tensor<float>& latent, bool decode_video) {
    // These models sample pixels directly, so no autoencoder is involved: values from -1 to 1 are
    // mapped to 0 to 1 (-1 to 0, 0 to 0.5) and anything outside is clamped.
    if (version == VERSION_MINIT2I || version == VERSION_PID) {
        sd::Tensor<float> img = (latent + 1.0f) * 0.5f;
        return sd::ops::clamp(img, 0.0f, 1.0f);
    }
    if (first_stage_model == nullptr) {
        LOG_ERROR("no first-stage autoencoder is loaded");
        return {};
    }
    sd::Tensor<float> v = first_stage_model->diffusion_to_vae_latents(latent);
    if (v.empty()) {
        // The autoencoder refused the latent (it logged why); an empty
        // latent would stop the process in the decoder's graph.
        return {};
    }
    // The autoencoder keeps this setting between calls, so it is written before each decode, and
    // again before the retry, which may have changed it.
    first_stage_model->set_temporal_tiling_enabled(vae_tiling_params.temporal);
    sd::Tensor<float> image = first_stage_model->decode(n_threads, v, vae_tiling_params, decode_video, circular_x,
                                                        circular_y, false);
    // A decode stopped by a cancel is not retried.
    if (!image.empty() || !auto_fit || cancel_mode() == SD_CANCEL_ALL) {
        return image;
    }
    // The LTX video autoencoder streams its frames in temporal tiles, which
    // bound a video decode's memory better than spatial tiles.
    const bool temporal_retry =
        decode_video && dynamic_cast<LTXVideoVAE*>(first_stage_model.get()) != nullptr;
    if (!sd::backend_fit::prepare_vae_decode_retry_tiling(vae_tiling_params, temporal_retry)) {
        return image;
    }
    // The failed attempt's buffer is released before the retry builds its own, so the two do not
    // need memory at the same time. The new tiling sits in the context's vae_tiling_params, so
    // later decodes of this request start with it.
    first_stage_model->free_compute_buffer();
    first_stage_model->set_temporal_tiling_enabled(vae_tiling_params.temporal);
    return first_stage_model->decode(n_threads, v, vae_tiling_params, decode_video, circular_x, circular_y, false);
}

// ------------------------------------------------------------ latent preparation

sd::Tensor<float> RuviduZodizodudGGML::generate_init_latent(int width, int height, int frames, bool video) {
    // Builds the all-zero latent for a request without an init image. PID keeps the pixel size;
    // other models divide by the version's scale factor. The frame count is also compressed where
    // the model has a time axis.
    int w = width, h = height, t = frames;
    if (version != VERSION_PID) {
        const int f = vae_scale_factor(version);
        w = width / f;
        h = height / f;
        switch (version) {
            case VERSION_LTXAV:
                t = (frames - 1) / 8 + 1;
                break;
            case VERSION_MINIMAX_H3:
                // Frames beyond the first five come in groups of 17 that take five latent frames
                // each, on top of a base of two: 22 frames give 7. Counts below 6 take the first
                // branch, so the unsigned subtraction cannot wrap.
                t = frames < 6 ? 2 : static_cast<int>((static_cast<unsigned>(frames) - 5u) / 17u) * 5 + 2;
                break;
            default:
                // the video transformers' autoencoders compress time 4x
                if (sd_version_has_frame_axis(version)) t = (frames - 1) / 4 + 1;
                break;
        }
    }
    const int c = get_latent_channel();
    // The video form has an extra axis between height and channels. Qwen Image Layered uses the
    // same form for its layers, which is why decode_image_latents slices that model along axis 2.
    if (video) {
        return sd::Tensor<float>::zeros({w, h, t, c, 1});
    }
    return sd::Tensor<float>::zeros({w, h, c, 1});
}

bool RuviduZodizodudGGML::is_flow_denoiser() const {
    // The answer goes to every sample call, in the main batch and in the hires pass alike.
    return denoiser != nullptr && dynamic_cast<DiscreteFlowDenoiser*>(denoiser.get()) != nullptr;
}

// Brings an image of shape {width, height, channels, count} to 3 or 4 channels. An empty input
// comes back empty without a message, so callers can pass a conversion straight in and test once.
// A combination not handled here, such as 2 channels to 4, is an error.
sd::Tensor<float> ensure_image_tensor_channels(sd::Tensor<float> image, int channels) {
    if (image.empty()) {
        return image;
    }
    if (image.dim() != 4) {
        LOG_ERROR("image tensor has %lld dimensions, expected 4", static_cast<long long>(image.dim()));
        return {};
    }
    const int64_t c = image.shape()[2];
    if (c == channels) {
        return image;
    }
    const auto& s = image.shape();
    // A missing alpha plane is filled with ones, meaning fully opaque. A grey picture is first
    // repeated into three colour planes.
    if (channels == 4 && (c == 3 || c == 1)) {
        if (c == 1) {
            image = sd::ops::concat(sd::ops::concat(image, image, 2), image, 2);
        }
        return sd::ops::concat(image, sd::Tensor<float>::ones({s[0], s[1], 1, s[3]}), 2);
    }
    if (channels == 3 && c > 3) {
        return sd::ops::slice(image, 2, 0, 3);
    }
    if (channels == 3 && (c == 1 || c == 2)) {
        // A grey picture stands for itself in every colour plane; the alpha
        // plane of grey-with-alpha is dropped.
        if (c == 2) {
            image = sd::ops::slice(image, 2, 0, 1);
        }
        return sd::ops::concat(sd::ops::concat(image, image, 2), image, 2);
    }
    LOG_ERROR("cannot convert image tensor from %lld to %d channels", static_cast<long long>(c), channels);
    return {};
}

// Cuts the beginning off the schedule so that sampling starts from a partly noised init image. A
// strength of 0.75 with 20 steps gives t_enc 15 and a start of 20 - 1 - 15 = 4; of 21 sigmas 17
// remain, which is 16 steps. A strength of 1 or more, or NaN, changes nothing. plan.sigmas and
// plan.sample_steps are updated together.
void shorten_sigmas_for_img2img(Denoiser* denoiser, float strength, const char* extra_sample_args, SamplePlan& plan) {
    if (!(strength < 1.0f)) {
        return;
    }
    if (strength < 0.0f) {
        // A negative strength would select a start past the end of the
        // schedule; it means "change nothing" like 0.
        LOG_WARN("img2img strength %.2f is negative, using 0", strength);
        strength = 0.0f;
    }
    bool as_noise_level = false;
    bool force_first = false;
    for (const auto& kv : parse_key_value_args(extra_sample_args, "img2img arg")) {
        // The same argument string also goes to the scheduler and the sampler, so keys other than
        // these two are passed over without a warning.
        bool* flag = kv.first == "strength_as_noise_level" ? &as_noise_level
                     : kv.first == "force_first_sigma"     ? &force_first
                                                           : nullptr;
        if (flag == nullptr) {
            continue;
        }
        bool b = false;
        if (parse_strict_bool(kv.second, b)) {
            *flag = b;
        } else {
            LOG_WARN("ignoring invalid img2img sample arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
        }
    }
    const uint64_t steps = static_cast<uint64_t>(std::max(plan.sample_steps, 0));
    uint64_t t_enc = 0;
    float target = -1.0f;
    if (!as_noise_level) {
        t_enc = static_cast<uint64_t>(static_cast<float>(steps) * strength);
        // A strength just below 1 can round up to the full step count in float. The cap keeps the
        // later steps - 1 - t_enc from wrapping below zero.
        if (t_enc == steps && steps > 0) {
            t_enc = steps - 1;
        }
    } else {
        LOG_DEBUG("Interpreting denoise strength as relative noise level");
        // In this mode the strength names a noise level, not a share of the steps. The first sigma
        // at or below the target becomes the start: with 1.0, 0.8, 0.6, 0.3, 0 and a target of 0.7
        // that is index 2, leaving 0.6, 0.3, 0.
        target = denoiser != nullptr ? denoiser->noise_level_to_sigma(strength) : strength;
        size_t i = 0;
        const size_t n = plan.sigmas.size();
        if (n > 0) {
            bool found = false;
            for (size_t k = 0; k < n; k++) {
                if (plan.sigmas[k] <= target) {
                    i = k;
                    found = true;
                    break;
                }
            }
            if (!found) {
                i = 0;
            }
            // Stepping back to the second-last sigma leaves at least two values, and so at least
            // one step to run.
            if (n >= 2 && i >= n - 1) {
                i = n - 2;
            }
        }
        // Written so that the start computed below comes out as i again. In the example 4 - 1 - 2
        // = 1, and 4 - 1 - 1 = 2. The test keeps a schedule longer than the step count from
        // wrapping the subtraction.
        t_enc = steps >= 1 + i ? steps - 1 - i : 0;
    }
    LOG_INFO("target t_enc is %zu steps", static_cast<size_t>(t_enc));
    if (steps == 0 || plan.sigmas.empty()) {
        return;
    }
    const size_t start = static_cast<size_t>(steps - 1 - t_enc);
    if (start >= plan.sigmas.size()) {
        return;
    }
    std::vector<float> tail(plan.sigmas.begin() + start, plan.sigmas.end());
    // The chosen sigma is usually a little below the target. On request it is replaced by the
    // exact value, so the example would start at 0.7 instead of 0.6.
    if (target > 0 && as_noise_level && force_first) {
        LOG_DEBUG("force_first_sigma to %.4f (from %.4f)", target, tail[0]);
        tail[0] = target;
    }
    plan.sigmas = std::move(tail);
    plan.sample_steps = static_cast<int32_t>(plan.sigmas.size()) - 1;
}

// The full-resolution mask folded into f x f channels per latent cell,
// [W/f, H/f, f*f, 1], channel = row offset * f + column offset, so the
// network sees the exact mask edge inside each cell.
static sd::Tensor<float> mask_patches(const sd::Tensor<float>& mask, int64_t f) {
    const int64_t W = mask.shape()[0];
    const int64_t H = mask.shape()[1];
    // For a 512x512 mask and f = 8 the shapes run {8, 64, 8, 64}, {64, 64, 8, 8}, {64, 64, 64, 1}.
    // Both sides must divide by f, which the alignment in GenerationRequest::resolve provides. The
    // column offset comes first in the permuted pair and so varies fastest.
    return mask.reshape({f, W / f, f, H / f}).permute({1, 3, 0, 2}).reshape({W / f, H / f, f * f, 1});
}

// Turns the request's pictures into the latents, masks and extra channels that sampling uses;
// nullopt means a picture could not be converted or encoded. request and plan are changed on the
// way: an init image shortens the schedule, and a pix2pix model without a reference loses its
// image guidance. Both must therefore be final before the conditions are prepared.
std::optional<ImageGenerationLatents> prepare_image_generation_latents(sd_ctx_t* ctx,
                                                                       const sd_img_gen_params_t* params,
                                                                       GenerationRequest& request, SamplePlan& plan,
                                                                       const RefImageParams& ref_image_params) {
    RuviduZodizodudGGML* sd = ctx->sd;
    const int64_t t0 = ggml_time_ms();
    const int W = request.width;
    const int H = request.height;
    const int f = request.vae_scale_factor;
    // The layered Qwen model works on pictures with alpha, so its init and reference images get
    // four channels.
    const int image_channels = sd->version == VERSION_QWEN_IMAGE_LAYERED ? 4 : 3;
    ImageGenerationLatents out;

    sd::Tensor<float> init_image;
    if (params->init_image.data != nullptr) {
        LOG_INFO("IMG2IMG");
        shorten_sigmas_for_img2img(sd->denoiser.get(), request.strength, params->sample_params.extra_sample_args,
                                   plan);
        init_image = ensure_image_tensor_channels(sd::sd_image_to_tensor(params->init_image, W, H, true),
                                                  image_channels);
        if (init_image.empty()) {
            LOG_ERROR("failed to convert init image");
            return std::nullopt;
        }
    }
    sd::Tensor<float> mask;
    if (params->mask_image.data != nullptr) {
        mask = sd::sd_image_to_tensor(params->mask_image, W, H, true);
        if (mask.dim() == 4 && mask.shape()[2] > 1) {
            LOG_WARN("mask image has %lld channels; using the first", static_cast<long long>(mask.shape()[2]));
            mask = sd::ops::slice(mask, 2, 0, 1);
        }
        // Greys are forced to 0 or 1, with 0.5 going to 1. In the mask 1 marks what is to be
        // regenerated and 0 what is kept.
        for (float& v : mask.values()) {
            v = std::round(v);
        }
    }
    if (params->control_image.data != nullptr) {
        out.control_image = sd::sd_image_to_tensor(params->control_image, W, H, true);
    }
    // Only a warning: the request goes on with whatever stands in below, a mask of ones or an
    // empty latent.
    if (sd_version_is_inpaint(sd->version) && (init_image.empty() || mask.empty())) {
        LOG_WARN("inpainting model requires both an init image and a mask image.");
    }
    // No mask means the whole picture is regenerated. Code below can then use the mask without
    // asking whether one was given.
    if (mask.empty()) {
        mask = sd::full<float>({W, H, 1, 1}, 1.0f);
    }
    // Taking the maximum marks a latent cell as soon as one of its pixels is marked, so a thin
    // mask line is not lost when an 8x8 block shrinks to one cell.
    sd::Tensor<float> latent_mask =
        sd::ops::interpolate(mask, {W / f, H / f, 1, 1}, sd::ops::InterpolateMode::Max);

    if (init_image.empty()) {
        if (sd->version == VERSION_QWEN_IMAGE_LAYERED) {
            // One picture more than the requested layers is sampled. decode_image_latents expects
            // the same count of layers + 1.
            out.init_latent = sd->generate_init_latent(W, H, request.qwen_image_layers + 1, true);
        } else {
            out.init_latent = sd->generate_init_latent(W, H, 1, false);
        }
    } else {
        out.init_latent = sd->encode_first_stage(init_image);
        if (out.init_latent.empty()) {
            LOG_ERROR("failed to encode init image");
            return std::nullopt;
        }
    }

    // An AnimateDiff clip samples its frames as the batch of one latent; an
    // init image starts every frame.
    const int clip_frames = sd->animatediff_frames;
    // The single latent is widened along the batch axis, one entry per frame. Without an init
    // image the frames stay zero, as the single latent was. A latent that already has several
    // entries there is left alone.
    if (clip_frames >= 2 && out.init_latent.dim() >= 4 && out.init_latent.shape()[3] == 1) {
        std::vector<int64_t> shape = out.init_latent.shape();
        shape[3] = clip_frames;
        sd::Tensor<float> clip = sd::Tensor<float>::zeros(shape);
        if (!init_image.empty()) {
            for (int i = 0; i < clip_frames; i++) {
                sd::ops::slice_assign(&clip, 3, i, i + 1, out.init_latent);
            }
        }
        out.init_latent = std::move(clip);
    }

    // Only the families that take the control picture as latent channels
    // encode it; for the others it is ControlNet's pixel input alone.
    sd::Tensor<float> control_latent;
    if (!out.control_image.empty() && version_encodes_control_image(sd->version)) {
        const sd::Tensor<float> control = ensure_image_tensor_channels(out.control_image, 3);
        // A failed channel conversion passes its empty tensor on, so one test below covers both
        // that and a failed encode.
        control_latent = control.empty() ? control : sd->encode_first_stage(control);
        if (control_latent.empty()) {
            LOG_ERROR("failed to encode control image");
            return std::nullopt;
        }
    }

    // References are read with -1 for both sides in place of the request's size; they keep their
    // own shape until the resize below, which needs the original aspect.
    for (int i = 0; i < params->ref_images_count && params->ref_images != nullptr; i++) {
        sd::Tensor<float> ref =
            ensure_image_tensor_channels(sd::sd_image_to_tensor(params->ref_images[i], -1, -1, true), image_channels);
        if (ref.empty()) {
            LOG_ERROR("failed to convert reference image %d", i);
            return std::nullopt;
        }
        out.ref_images.push_back(std::move(ref));
    }
    // The network has input channels for a picture in any case, so a zero one is supplied. With no
    // real reference to guide by, the image pass is switched off, and
    // prepare_image_generation_embeds then encodes nothing for it.
    if (out.ref_images.empty() && version_is_pix2pix(sd->version)) {
        LOG_WARN("This model needs at least one reference image; using an empty reference");
        out.ref_images.push_back(sd::Tensor<float>::zeros({W, H, image_channels, 1}));
        request.use_img_cond = false;
        request.guidance.img_cfg = request.guidance.txt_cfg;
    }
    if (!out.ref_images.empty()) {
        LOG_INFO("EDIT mode");
        for (size_t i = 0; i < out.ref_images.size(); i++) {
            const sd::Tensor<float>& ref = out.ref_images[i];
            sd::Tensor<float> latent;
            // References are scaled to the size ref_image_vae_size picks, close to the output's
            // pixel count. A preset can turn this off, and PID skips it; the reference is then
            // encoded as it came.
            if (ref_image_params.resize_before_vae && sd->version != VERSION_PID) {
                LOG_DEBUG("auto resize ref images");
                const int64_t W0 = ref.shape()[0];
                const int64_t H0 = ref.shape()[1];
                const auto [nw, nh] = ref_image_vae_size(sd->version, ref_image_params, W, H, W0, H0);
                sd::Tensor<float> resized =
                    sd::ops::interpolate(ref, {nw, nh, ref.shape()[2], ref.shape()[3]}, sd::ops::InterpolateMode::Nearest);
                LOG_DEBUG("resize vae ref image %d from %lldx%lld to %lldx%lld", static_cast<int>(i),
                          static_cast<long long>(H0), static_cast<long long>(W0), static_cast<long long>(nh),
                          static_cast<long long>(nw));
                latent = sd->encode_first_stage(resized);
            } else {
                latent = sd->encode_first_stage(ref);
            }
            if (latent.empty()) {
                LOG_ERROR("failed to encode reference image %d", static_cast<int>(i));
                return std::nullopt;
            }
            out.ref_latents.push_back(std::move(latent));
        }
    }

    if (version_is_unet_inpaint(sd->version) || sd->version == VERSION_FLUX_FILL) {
        sd::Tensor<float> masked_latent;
        if (init_image.empty()) {
            masked_latent = sd::Tensor<float>::zeros_like(out.init_latent);
        } else {
            // Grey under the region to regenerate.
            sd::Tensor<float> keep = 1.0f - mask;
            // Shifting by 0.5 before and after makes a masked pixel exactly 0.5 while a kept one
            // returns to its own value: with keep = 0 the product vanishes, and with keep = 1 the
            // two shifts cancel.
            sd::Tensor<float> masked = keep * (init_image - 0.5f) + 0.5f;
            masked_latent = sd->encode_first_stage(masked);
            if (masked_latent.empty()) {
                LOG_ERROR("failed to encode masked init image");
                return std::nullopt;
            }
        }
        // The channel order is fixed by each network: FLUX Fill reads the picture's latent and
        // then the mask patches, while the UNets read the mask first. Swapping them would keep the
        // shape but feed the wrong channels. The unconditional version zeroes the picture but
        // keeps the mask, so the region stays known.
        if (sd->version == VERSION_FLUX_FILL) {
            const sd::Tensor<float> patches = mask_patches(mask, f);
            out.concat_latent = sd::ops::concat(masked_latent, patches, 2);
            out.uncond_concat_latent = sd::ops::concat(sd::Tensor<float>::zeros_like(masked_latent), patches, 2);
        } else {
            out.concat_latent = sd::ops::concat(latent_mask, masked_latent, 2);
            out.uncond_concat_latent =
                sd::ops::concat(latent_mask, sd::Tensor<float>::zeros_like(masked_latent), 2);
        }
    } else if (sd->version == VERSION_FLEX_2) {
        // The kept part of the init latent, the region to regenerate and the
        // control picture's latent; the unconditional pass keeps only the
        // region.
        const sd::Tensor<float> masked_latent = (1.0f - latent_mask) * out.init_latent;
        const sd::Tensor<float> zeros = sd::Tensor<float>::zeros_like(masked_latent);
        out.concat_latent = sd::ops::concat(sd::ops::concat(masked_latent, latent_mask, 2),
                                            control_latent.empty() ? zeros : control_latent, 2);
        out.uncond_concat_latent = sd::ops::concat(sd::ops::concat(zeros, latent_mask, 2), zeros, 2);
    } else if (sd->version == VERSION_FLUX_CONTROLS) {
        // Zeros stand in when no control picture is given, since the network expects these
        // channels either way. The unconditional pass gets zeros in both cases.
        out.concat_latent =
            control_latent.empty() ? sd::Tensor<float>::zeros_like(out.init_latent) : control_latent;
        out.uncond_concat_latent = sd::Tensor<float>::zeros_like(out.concat_latent);
    } else if (version_is_pix2pix(sd->version)) {
        // Only the first reference is used, stretched to the init latent's shape so that the two
        // can be joined channel by channel.
        out.concat_latent = sd::ops::interpolate(out.ref_latents[0], out.init_latent.shape(),
                                                 sd::ops::InterpolateMode::Nearest);
        out.uncond_concat_latent = sd::Tensor<float>::zeros_like(out.concat_latent);
    }
    if (!init_image.empty() || !out.ref_images.empty()) {
        LOG_INFO("encode_first_stage completed, taking %.2fs", elapsed_s(t0));
    }
    // Inpainting models get their denoise mask widened by one latent cell on each side, while the
    // 3x3 window with stride 1 and padding 1 keeps its size. This comes after concat_latent is
    // built, so the network's own mask channel keeps the exact edge.
    if (sd_version_is_inpaint(sd->version)) {
        latent_mask = sd::ops::max_pool_2d(latent_mask, {3, 3}, {1, 1}, {1, 1});
    }
    out.denoise_mask = std::move(latent_mask);
    return out;
}

// Picks the size at which a reference is encoded: its own aspect, about the output's pixel count
// but within the budget, in whole multiples of 16 or 32. For a 1600x900 reference and a 1024x1024
// output, the width is about 1365.3 and the height 768, which round to 1360x768.
std::pair<int64_t, int64_t> ref_image_vae_size(SDVersion version, const RefImageParams& params, int64_t out_w,
                                               int64_t out_h, int64_t ref_w, int64_t ref_h) {
    // An empty side returns {0, 0} before the divisions below can meet a zero.
    if (ref_w < 1 || ref_h < 1) return {0, 0};
    const int64_t budget = params.vae_input_max_pixels <= 0 ? 1048576 : static_cast<int64_t>(params.vae_input_max_pixels);
    const int64_t p      = std::min<int64_t>(out_w * out_h, budget);
    double w             = std::sqrt(static_cast<double>((p * ref_w) / ref_h));
    double h             = static_cast<double>(ref_h) * w / static_cast<double>(ref_w);
    if (params.resize_to_output_size) {
        // References drawn at the output size, whatever their own aspect,
        // instead of within the pixel budget.
        w = static_cast<double>(out_w);
        h = static_cast<double>(out_h);
    }
    // The Qwen image models use steps of 32, other models 16. With 32 the example above becomes
    // 1376x768.
    const double m = (version == VERSION_QWEN_IMAGE || version == VERSION_QWEN_IMAGE_LAYERED) ? 32.0 : 16.0;
    // Rounding goes to the nearest multiple, so a very narrow side could become 0; the lower bound
    // keeps at least one step.
    const int64_t nw = std::max<int64_t>(static_cast<int64_t>(m), static_cast<int64_t>(m * std::round(w / m)));
    const int64_t nh = std::max<int64_t>(static_cast<int64_t>(m), static_cast<int64_t>(m * std::round(h / m)));
    return {nw, nh};
}

// ------------------------------------------------------------ condition preparation

sd::Tensor<float> RuviduZodizodudGGML::get_clip_vision_output(const sd::Tensor<float>& image, bool projected,
                                                              int clip_skip, bool zero) {
    if (clip_vision == nullptr) {
        LOG_ERROR("clip_vision compute failed");
        return {};
    }
    const CLIPVisionModelProjection& tower = *clip_vision->vision_model;
    if (zero && projected) {
        return sd::zeros<float>({tower.projection_dim});
    }
    // Hidden states are never zero, even for a blank input: what stands for
    // "no image" is the tower's reading of the zero pixel tensor, as the
    // hidden-state adapters were trained with.
    const sd::Tensor<float> pixels = zero ? sd::zeros<float>({tower.image_size, tower.image_size, 3, 1})
                                          : sd::clip_preprocess(image, tower.image_size, tower.image_size);
    sd::Tensor<float> out = pixels.empty() ? sd::Tensor<float>() : clip_vision->compute(n_threads, pixels, projected,
                                                                                        clip_skip);
    if (out.empty()) {
        LOG_ERROR("clip_vision compute failed");
    }
    return out;
}

namespace {

// The request's IP-Adapter tokens: the projection of the image's CLIP vision
// embedding, and for the passes without the prompt the projection of the
// tower's unconditional output (a zero pooled embedding for the simple form,
// the hidden states of the zero pixel tensor for the resampler). Failures
// leave both empty: the request then runs without the image.
void prepare_ip_adapter_tokens(RuviduZodizodudGGML* sd, const sd_img_gen_params_t* params) {
    // The tokens live in the context, so those of an earlier request are cleared before any early
    // return. Otherwise a request without an adapter image would still be steered by the last one.
    sd->ip_adapter_cond_tokens = {};
    sd->ip_adapter_uncond_tokens = {};
    sd->ip_adapter_strength = params != nullptr ? params->ip_adapter_strength : 1.0f;
    if (sd->ip_adapter == nullptr || sd->clip_vision == nullptr || params == nullptr ||
        params->ip_adapter_image.data == nullptr) {
        return;
    }
    const sd::Tensor<float> image = sd::sd_image_to_tensor(params->ip_adapter_image, -1, -1, true);
    // The resampler reads the penultimate hidden states, the simple
    // projection the pooled, projected embedding.
    const bool resampler = sd->ip_adapter->use_resampler;
    // The same two arguments are used for the conditional and the unconditional reading, so both
    // projections start from the same kind of feature: layer 2 from the end for the resampler, the
    // pooled output otherwise.
    const sd::Tensor<float> embedding =
        sd->get_clip_vision_output(image, !resampler, resampler ? 2 : -1, false);
    if (embedding.empty()) {
        return;
    }
    sd->ip_adapter_cond_tokens = sd->ip_adapter->compute(sd->n_threads, embedding);
    if (sd->ip_adapter_cond_tokens.empty()) {
        LOG_ERROR("IP-Adapter conditional image projection failed");
        return;
    }
    const sd::Tensor<float> uncond_embedding =
        sd->get_clip_vision_output(image, !resampler, resampler ? 2 : -1, true);
    if (!uncond_embedding.empty()) {
        sd->ip_adapter_uncond_tokens = sd->ip_adapter->compute(sd->n_threads, uncond_embedding);
    }
    if (sd->ip_adapter_uncond_tokens.empty()) {
        LOG_ERROR("IP-Adapter unconditional image projection failed");
        // The conditional tokens are dropped as well, so the two sets are either both present or
        // both empty. Guidance compares passes that must both carry image tokens.
        sd->ip_adapter_cond_tokens = {};
        return;
    }
    LOG_INFO("IP-Adapter: %lld image tokens, strength %.2f",
             static_cast<long long>(sd->ip_adapter_cond_tokens.shape()[1]), sd->ip_adapter_strength);
}

}  // namespace

// Encodes the prompt and whichever guidance conditions the request's flags ask for, and attaches
// the extra latent channels to each. It must run after the latents, since it reads their reference
// pictures and concat channels. nullopt means a needed condition could not be encoded.
std::optional<ImageGenerationEmbeds> prepare_image_generation_embeds(sd_ctx_t* ctx, const sd_img_gen_params_t* params,
                                                                     const GenerationRequest& request,
                                                                     const SamplePlan& plan,
                                                                     const ImageGenerationLatents& latents,
                                                                     const RefImageParams& ref_image_params) {
    (void)params;
    (void)plan;
    RuviduZodizodudGGML* sd = ctx->sd;
    if (sd->cond_stage_model == nullptr) {
        LOG_ERROR("no conditioner is loaded");
        return std::nullopt;
    }
    // Release the encoders' buffers on every way out.
    struct Done {
        Conditioner* c;
        ~Done() { c->runner_done(); }
    } done{sd->cond_stage_model.get()};

    ConditionerParams cp;
    cp.text = request.prompt;
    cp.clip_skip = request.clip_skip;
    cp.width = request.width;
    cp.height = request.height;
    cp.zero_embedding = false;
    // A pointer into latents, not a copy, so the latents must stay alive while anything is
    // encoded. Null means the text encoder is not shown the references.
    cp.ref_images = ref_image_params.pass_to_vlm ? &latents.ref_images : nullptr;
    cp.ref_image_params = ref_image_params;
    // Lets a long encode notice a cancel. Only a cancel of everything stops it; a cancel of new
    // latents is left to the sampling loop.
    cp.cancelled = [sd] { return sd->cancel_mode() == SD_CANCEL_ALL; };

    // Extensions reset their per-request state, then may prepare a new one
    // (and rewrite the prompt) before anything is encoded.
    GenerationExtensionConditionContext extension_ctx;
    extension_ctx.conditioner = sd->cond_stage_model.get();
    extension_ctx.cond_params = &cp;
    extension_ctx.pm_params = params != nullptr ? &params->photo_maker : nullptr;
    extension_ctx.pulid_params = params != nullptr ? &params->pulid : nullptr;
    extension_ctx.n_threads = sd->n_threads;
    // The steps that run, not the full schedule's: the sampler numbers the
    // steps of an img2img run from its first, so a style share of the full
    // count would start the identity late, or never.
    extension_ctx.sample_steps = plan.sample_steps;
    sd::extensions::reset_and_prepare(sd->extensions, &extension_ctx);
    prepare_ip_adapter_tokens(sd, params);

    const int64_t t0 = ggml_time_ms();
    ImageGenerationEmbeds e;
    e.cond = sd->cond_stage_model->get_learned_condition(sd->n_threads, cp);
    if (e.cond.empty()) {
        LOG_ERROR("failed to encode the prompt");
        return std::nullopt;
    }
    // The model's extra channels are added only when the encoder did not supply its own. Turning
    // pass_to_dit off keeps them away from the network.
    if (e.cond.c_concat.empty() && ref_image_params.pass_to_dit) {
        e.cond.c_concat = latents.concat_latent;
    }
    // SDXL with an empty negative prompt uses a zero embedding instead of the encoding of empty
    // text. Any negative text switches back to normal encoding.
    const bool zero_out = sd_version_is_sdxl(sd->version) && request.negative_prompt.empty();
    // The image-guidance pass of the reference-token editors is the negative
    // prompt as if no reference had been given: encoded without them (a
    // vision-language encoder would otherwise describe them), and sampled
    // without their latents.
    const bool withhold_refs = request.use_img_cond && !latents.ref_images.empty() &&
                               sd_version_edits_with_ref_tokens(sd->version);
    const std::vector<sd::Tensor<float>> no_refs;
    bool ran_uncond = false;
    if ((request.use_uncond || request.high_noise_use_uncond) && sd->version == VERSION_IDEOGRAM4) {
        // Ideogram 4 does not encode a negative prompt: its unconditional
        // pass runs without text, marked by a pooled value of 1 (which picks
        // the checkpoint's unconditional network when it has one).
        e.uncond.pooled = sd::Tensor<float>::from_vector({1.0f});
        ran_uncond      = true;
    } else if ((request.use_uncond || request.high_noise_use_uncond) && sd->version == VERSION_MINIT2I) {
        // MiniT2I was trained to drop the caption by masking every text
        // position (each then carries the learned mask token), not with a
        // negative prompt: its unconditional pass is the prompt's states
        // under an all-zero mask, and nothing more is encoded.
        e.uncond.context = e.cond.context;
        e.uncond.pooled  = sd::Tensor<float>::zeros_like(e.cond.pooled);
        ran_uncond       = true;
    } else if (request.use_uncond || request.high_noise_use_uncond) {
        // Copied from cp after the extensions ran, so the size, references and clip skip match the
        // prompt's encoding. Only the text and the zero flag differ.
        ConditionerParams np = cp;
        np.text = request.negative_prompt;
        np.zero_embedding = zero_out;
        e.uncond = sd->cond_stage_model->get_learned_condition(sd->n_threads, np);
        if (e.uncond.empty()) {
            // Guidance needs this condition: fail instead of silently
            // sampling without it.
            LOG_ERROR("failed to encode the negative prompt");
            return std::nullopt;
        }
        if (e.uncond.c_concat.empty() && ref_image_params.pass_to_dit) {
            // The negative-prompt condition keeps the real picture channels. The version with the
            // picture zeroed belongs to the image-guidance condition below; this difference is
            // what lets the two guidance values act separately.
            e.uncond.c_concat = latents.concat_latent;
        }
        ran_uncond = true;
    }
    if (request.use_img_cond) {
        // When the negative prompt has just been encoded and no references must be hidden, its
        // text part is reused and only the channels differ, saving one encoder run. Otherwise it
        // is encoded here, for instance when txt_cfg equals an img_cfg other than 1 and no
        // unconditional pass ran.
        if (ran_uncond && !withhold_refs) {
            e.img_cond.context = e.uncond.context;
            e.img_cond.pooled = e.uncond.pooled;
            e.img_cond.c_concat = latents.uncond_concat_latent;
        } else {
            ConditionerParams np = cp;
            np.text = request.negative_prompt;
            np.zero_embedding = zero_out;
            if (withhold_refs) {
                // Points to an empty list declared above the branches, so it stays valid during
                // the encode.
                np.ref_images = &no_refs;
            }
            e.img_cond = sd->cond_stage_model->get_learned_condition(sd->n_threads, np);
            if (e.img_cond.empty()) {
                LOG_ERROR("failed to encode the negative prompt");
                return std::nullopt;
            }
            if (e.img_cond.c_concat.empty() && ref_image_params.pass_to_dit) {
                e.img_cond.c_concat = latents.uncond_concat_latent;
            }
        }
    }
    LOG_INFO("get_learned_condition completed, taking %.2fs", elapsed_s(t0));
    return e;
}

// ------------------------------------------------------------ generate_image

CircularRestore::~CircularRestore() {
    // Restores only the context's two flags, which the tiling setup may have changed. The runners
    // keep their own flags until the next request sets them.
    sd->circular_x = x;
    sd->circular_y = y;
}

// A null runner is accepted, since the high-noise model, the ControlNet and the preview
// autoencoder may not be loaded.
void set_runner_circular(GGMLRunner* r, bool x, bool y) {
    if (r != nullptr) {
        r->circular_x_enabled = x;
        r->circular_y_enabled = y;
    }
}

// Sets the context and the diffusion-side runners. The autoencoders are left to
// set_autoencoder_circular_padding, which reads the two context flags written here and must come
// after.
void set_request_circular_padding(RuviduZodizodudGGML* sd, bool x, bool y) {
    sd->circular_x = x;
    sd->circular_y = y;
    set_runner_circular(sd->diffusion_model.get(), x, y);
    set_runner_circular(sd->high_noise_diffusion_model.get(), x, y);
    set_runner_circular(sd->control_net.get(), x, y);
    if (x || y) {
        LOG_INFO("Using circular padding for convolutions (x=%s, y=%s)", x ? "true" : "false", y ? "true" : "false");
    }
}

void set_request_flow_shift(RuviduZodizodudGGML* sd, float shift) {
    // Models with another kind of denoiser have no flow shift, and the call does nothing for them.
    // Positive infinity means "not given" and brings back the context's default, so one request's
    // shift does not carry over to the next. The value is stored in both places to keep them
    // equal.
    if (auto* flow = dynamic_cast<DiscreteFlowDenoiser*>(sd->denoiser.get())) {
        if (std::isinf(shift) && shift > 0) {
            shift = sd->default_flow_shift;
        }
        flow->shift    = shift;
        sd->flow_shift = shift;
    }
}

namespace {

// Gives the tile length along one axis in latent cells. A relative size above 1 is a tile count: 4
// tiles with an overlap of 0.5 give 1 / (4 * 0.5 + 0.5) = 0.4, so 128 cells make tiles of 51. A
// relative size up to 1 is a share of the side, and without one the fixed size counts, or 32 when
// that is 3 or less.
int tile_cells(int latent, float overlap, float rel, int fixed) {
    overlap = std::min(0.5f, std::max(0.0f, overlap));
    int tile;
    if (rel > 0) {
        const float factor = rel > 1 ? 1.0f / (rel * (1.0f - overlap) + overlap) : rel;
        tile = static_cast<int>(roundf(static_cast<float>(latent) * factor));
    } else {
        tile = fixed > 3 ? fixed : 32;
    }
    // The tile is first limited to the latent and then raised to 4, so on a latent of under four
    // cells the result is larger than the latent. The caller's tile >= latent test still holds
    // then.
    tile = std::min(tile, latent);
    return std::max(tile, 4);
}

}  // namespace

namespace {

sd::Tensor<float> hires_upscale_latent(RuviduZodizodudGGML* sd, const GenerationRequest& request,
                                       const sd::Tensor<float>& latent, UpscalerGGML* upscaler) {
    // Brings one sampled latent to the hires size. Kinds 1 to 6 resize the latent itself; 7, 8 and
    // the model upscaler decode it, enlarge the picture and encode it again. A cancel is checked
    // between those costly steps, and an empty tensor reports either a cancel or a failure.
    const int kind = static_cast<int>(request.hires.upscaler);
    const char* name = sd_hires_upscaler_name(kind);
    const int tw = request.hires.target_width;
    const int th = request.hires.target_height;
    if (sd->cancel_mode() == SD_CANCEL_ALL) {
        LOG_ERROR("cancelling hires latent upscale");
        return {};
    }
    using IM = sd::ops::InterpolateMode;
    if (kind >= 1 && kind <= 6) {
        if (latent.dim() < 2) {
            LOG_ERROR("latent has invalid shape for hires upscale");
            return {};
        }
        // Both arrays are indexed by kind - 1, so they must stay in step with the enum. Kinds 4
        // and 6 repeat the bilinear and bicubic modes with antialiasing switched on.
        static const IM modes[] = {IM::Bilinear, IM::Nearest, IM::NearestExact, IM::Bilinear, IM::Bicubic, IM::Bicubic};
        static const bool antialias[] = {false, false, false, true, false, true};
        std::vector<int64_t> shape = latent.shape();
        // Only the two spatial axes change; a 1536-pixel target at a factor of 8 gives 192 cells.
        shape[0] = tw / request.vae_scale_factor;
        shape[1] = th / request.vae_scale_factor;
        LOG_INFO("hires %s upscale %lldx%lld -> %lldx%lld", name, static_cast<long long>(latent.shape()[0]),
                 static_cast<long long>(latent.shape()[1]), static_cast<long long>(shape[0]),
                 static_cast<long long>(shape[1]));
        return sd::ops::interpolate(latent, shape, modes[kind - 1], false, antialias[kind - 1]);
    }
    if (kind == 7 || kind == 8 || kind == HIRES_UPSCALER_MODEL) {
        sd::Tensor<float> image = sd->decode_first_stage(latent, false);
        if (image.empty()) {
            LOG_ERROR("decode_first_stage failed before hires %s upscale", name);
            return {};
        }
        if (sd->cancel_mode() == SD_CANCEL_ALL) {
            LOG_ERROR("cancelling hires image upscale");
            return {};
        }
        if (kind == HIRES_UPSCALER_MODEL) {
            if (upscaler == nullptr) {
                LOG_ERROR("hires model upscaler context is null");
                return {};
            }
            image = upscaler->upscale_tensor(image);
            if (image.empty()) {
                LOG_ERROR("hires model upscale failed");
                return {};
            }
            // An upscaling model enlarges by its own fixed factor, so its output is resized when
            // it misses the target. The encoded latent must have exactly the target's cell count.
            if (image.shape()[0] != tw || image.shape()[1] != th) {
                image = sd::ops::interpolate(image, {tw, th, image.shape()[2], image.shape()[3]}, IM::Nearest, false,
                                             false);
            }
        } else {
            LOG_INFO("hires %s image upscale %lldx%lld -> %dx%d", name, static_cast<long long>(image.shape()[0]),
                     static_cast<long long>(image.shape()[1]), tw, th);
            image = sd::ops::interpolate(image, {tw, th, image.shape()[2], image.shape()[3]},
                                         kind == 7 ? IM::Lanczos3 : IM::Nearest, false, false);
            // Lanczos can overshoot the input's range near sharp edges, so the values are brought
            // back to 0 to 1 before encoding.
            image = sd::ops::clamp(image, 0.0f, 1.0f);
        }
        if (sd->cancel_mode() == SD_CANCEL_ALL) {
            LOG_ERROR("cancelling hires latent encode");
            return {};
        }
        sd::Tensor<float> out = sd->encode_first_stage(image);
        if (out.empty()) {
            LOG_ERROR("encode_first_stage failed after hires %s upscale", name);
        }
        return out;
    }
    LOG_ERROR("unsupported hires upscaler '%s'", name);
    return {};
}

// Refines every latent at the hires size; false fails the request.
bool run_hires_pass(sd_ctx_t* ctx, const sd_img_gen_params_t* params, const GenerationRequest& request,
                    const SamplePlan& plan, const ImageGenerationLatents& latents, const ImageGenerationEmbeds& embeds,
                    const RefImageParams& ref_params, std::vector<sd::Tensor<float>>& final_latents) {
    RuviduZodizodudGGML* sd = ctx->sd;
    if (sd->cancel_mode() == SD_CANCEL_ALL) {
        LOG_ERROR("cancelling generation before hires fix");
        return false;
    }
    LOG_INFO("hires fix: upscaling to %dx%d", request.hires.target_width, request.hires.target_height);
    // The upscaler is loaded once, before the loop, and serves every image of the batch. It is
    // freed when this function returns, on a failure as well.
    std::unique_ptr<UpscalerGGML> upscaler;
    if (request.hires.upscaler == HIRES_UPSCALER_MODEL) {
        if (sd->cancel_mode() == SD_CANCEL_ALL) {
            LOG_ERROR("cancelling generation before hires model load");
            return false;
        }
        LOG_INFO("hires fix: loading model upscaler from '%s'", request.hires.model_path);
        upscaler = std::make_unique<UpscalerGGML>(sd->n_threads, false, request.hires.upscale_tile_size,
                                                  sd->backend_spec, sd->params_backend_spec);
        upscaler->set_max_graph_vram_bytes(sd->max_graph_vram_bytes_for_module(SD_BACKEND_MODULE_UPSCALER));
        if (!upscaler->load_from_file(request.hires.model_path, sd->n_threads)) {
            LOG_ERROR("load hires model upscaler failed");
            return false;
        }
    }
    const int f = sd->version == VERSION_PID ? 1 : request.vae_scale_factor;
    // The schedule is built for the larger latent, so the length comes from the target size and
    // not from the main pass.
    const int seq_len = (request.hires.target_height / f) * (request.hires.target_width / f);
    int scheduler_steps = 0;
    const std::vector<float> sigmas = make_hires_sigma_schedule(
        ctx, request.hires, params->sample_params, plan.sample_method, plan.sample_steps, seq_len, &scheduler_steps);
    LOG_INFO("hires fix: scheduler_steps=%d, denoising_strength=%.2f, sigma_sched_size=%zu%s", scheduler_steps,
             request.hires.denoising_strength, sigmas.size(),
             request.hires.custom_sigmas_count > 0 ? ", custom_sigmas=true" : "");
    if (sigmas.empty()) {
        LOG_ERROR("no sigma schedule for the hires pass");
        return false;
    }
    const int64_t t_hires = ggml_time_ms();
    const bool is_flow = sd->is_flow_denoiser();
    std::vector<sd::Tensor<float>> refined;
    const size_t n = final_latents.size();
    for (size_t i = 0; i < n; i++) {
        if (sd->cancel_mode() == SD_CANCEL_ALL) {
            LOG_ERROR("cancelling generation during hires fix");
            return false;
        }
        // Each image gets the same seed as in the main pass, the request's seed plus its index.
        // Seeding comes before the upscale because that may encode a picture, which can draw from
        // the same generator.
        const uint64_t seed_i = static_cast<uint64_t>(request.seed) + i;
        sd->rng->manual_seed(seed_i);
        sd->sampler_rng->manual_seed(seed_i);
        sd::Tensor<float> up = hires_upscale_latent(sd, request, final_latents[i], upscaler.get());
        if (up.empty()) {
            return false;
        }
        sd::Tensor<float> noise = sd::Tensor<float>::randn_like(up, sd->rng);
        sd::Tensor<float> mask;
        // The denoise mask was made for the smaller latent. It is enlarged to the new width and
        // height, keeping a cell marked wherever its source was.
        if (!latents.denoise_mask.empty()) {
            std::vector<int64_t> shape = latents.denoise_mask.shape();
            shape[0] = up.shape()[0];
            shape[1] = up.shape()[1];
            mask = sd::ops::interpolate(latents.denoise_mask, shape, sd::ops::InterpolateMode::Max);
        }
        const int64_t t_i = ggml_time_ms();
        // The upscaled latent takes the place of the init latent, and the shortened schedule
        // decides how much of it is redrawn. The conditions, guidance and sampler are those of the
        // main pass.
        sd::Tensor<float> x = sd->sample(sd->diffusion_model, true, up, std::move(noise), embeds.cond, embeds.uncond,
                                         embeds.img_cond, latents.control_image, request.control_strength,
                                         request.guidance, plan.eta, request.shifted_timestep, plan.sample_method,
                                         is_flow, plan.extra_sample_args, sigmas, latents.ref_latents, ref_params,
                                         mask, sd::Tensor<float>(), 1.0f, 0, static_cast<float>(request.fps),
                                         request.cache, sd::Tensor<float>());
        if (x.empty()) {
            LOG_ERROR("hires sampling for image %d/%d failed after %.2fs", static_cast<int>(i + 1),
                      static_cast<int>(n), elapsed_s(t_i));
            return false;
        }
        LOG_INFO("hires sampling %d/%d completed, taking %.2fs", static_cast<int>(i + 1), static_cast<int>(n),
                 elapsed_s(t_i));
        refined.push_back(std::move(x));
    }
    LOG_INFO("hires fix completed, taking %.2fs", elapsed_s(t_hires));
    // The main pass's latents are replaced only after every image has been refined, so the list
    // never mixes the two sizes.
    final_latents = std::move(refined);
    return true;
}

}  // namespace

// A tensor without values passes, which lets conditions that were never filled in go through
// condition_finite.
static bool all_finite(const sd::Tensor<float>& t) {
    for (float v : t.values()) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// A text mask in the pooled slot closes its padding with -inf by design;
// anything else non-finite there is a fault.
static bool mask_values_valid(const sd::Tensor<float>& t) {
    for (float v : t.values()) {
        if (!std::isfinite(v) && !(std::isinf(v) && v < 0.0f)) {
            return false;
        }
    }
    return true;
}

static bool condition_finite(const SDCondition& c, bool pooled_is_mask) {
    return all_finite(c.context) && (pooled_is_mask ? mask_values_valid(c.pooled) : all_finite(c.pooled)) &&
           all_finite(c.c_concat);
}

// Custom sigmas set the step count themselves and reach the samplers and
// the timestep conversion unfiltered: the step cap and a finite check apply
// to them. True when the list is absent or fits.
static bool custom_sigmas_fit(const char* what, const float* sigmas, int count) {
    // An absent list passes, since the scheduler then makes the sigmas. Otherwise the count is
    // checked before the values are read, and check_custom_sigmas then judges the values; the copy
    // it fills is not used here.
    if (sigmas == nullptr || count <= 0) {
        return true;
    }
    const std::string refused = sd::limits::custom_sigmas_error(what, count);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return false;
    }
    std::vector<float> checked;
    return check_custom_sigmas(sigmas, count, checked, nullptr);
}

// Checks what the caller supplied before the request is resolved, so the hires settings are still
// raw here. Those of a switched-off hires pass are ignored and cannot fail the request.
bool request_schedules_fit(const sd_sample_params_t& sample_params, const sd_hires_params_t& hires) {
    // The hires pass's own sigmas set its step count; its steps are then
    // never read.
    const bool hires_sigmas = hires.custom_sigmas != nullptr && hires.custom_sigmas_count > 0;
    if (hires.enabled && !hires_sigmas && hires.steps > sd::limits::kMaxSampleSteps) {
        LOG_ERROR("hires steps must be at most %d (got %d)", sd::limits::kMaxSampleSteps, hires.steps);
        return false;
    }
    return custom_sigmas_fit("sample", sample_params.custom_sigmas, sample_params.custom_sigmas_count) &&
           (!hires.enabled || custom_sigmas_fit("hires", hires.custom_sigmas, hires.custom_sigmas_count));
}

namespace {

// One image request as it passes through the stages of generate_image; each
// stage reads what the earlier ones left here and adds its own part. All of
// it is released together when the request ends.
struct ImageRequestState {
    // Reads c->sd at once, so the context must not be null; generate_image has checked that. All
    // three pointers are borrowed.
    ImageRequestState(sd_ctx_t* c, const sd_img_gen_params_t* p) : ctx(c), params(p), sd(c->sd) {}

    sd_ctx_t* ctx;
    const sd_img_gen_params_t* params;
    RuviduZodizodudGGML* sd;
    // Start time in milliseconds, set once the checks have passed and read for the total in the
    // last log line.
    int64_t t0 = 0;
    GenerationRequest request;
    RefImageParams ref_params;
    SamplePlan plan;
    // Empty until its stage has run. Later stages dereference latents and embeds without a test,
    // relying on the chain in generate_image_impl to stop at the first failure.
    std::optional<ImageGenerationLatents> latents;
    std::optional<ImageGenerationEmbeds> embeds;
    std::vector<sd::Tensor<float>> final_latents;
    // Decoded pictures in batch order. A layered or AnimateDiff latent adds several, so there can
    // be more pictures than latents.
    std::vector<sd::Tensor<float>> images;
};

// Refuses a request the loaded model or the context cannot run, before
// anything of the context changes.
bool check_image_request(ImageRequestState& s) {
    RuviduZodizodudGGML* sd           = s.sd;
    const sd_img_gen_params_t* params = s.params;
    // Tested ahead of the general check, which would refuse this model too but without pointing to
    // the video mode.
    if (sd->version == VERSION_MINIMAX_H3) {
        LOG_ERROR("MiniMax-H3 is a video model and cannot be run in img_gen mode; use --mode vid_gen");
        return false;
    }
    if (!version_runs_image_pipeline(sd->version)) {
        const int v = static_cast<int>(sd->version);
        LOG_ERROR("image generation for '%s' models is not available in this build",
                  v >= 0 && v < VERSION_COUNT ? model_version_to_str[v] : "unknown");
        return false;
    }
    // Later stages use the generators, the denoiser and the diffusion model through plain
    // dereferences, so all of them are required here.
    if (sd->diffusion_model == nullptr || sd->cond_stage_model == nullptr || sd->rng == nullptr ||
        sd->sampler_rng == nullptr || sd->denoiser == nullptr) {
        LOG_ERROR("the context is not ready for image generation");
        return false;
    }
    // Caps first: nothing below may compute with, or allocate for, a size,
    // step count or prompt outside them.
    const bool custom_sigmas =
        params->sample_params.custom_sigmas != nullptr && params->sample_params.custom_sigmas_count > 0;
    std::string refused =
        sd::limits::image_request_error(params->width, params->height, params->sample_params.sample_steps,
                                        params->prompt, params->negative_prompt, custom_sigmas);
    if (refused.empty()) {
        // The batch count is looked at only when the other limits passed, so one message is logged
        // per refused request.
        refused = sd::limits::batch_count_error(params->batch_count);
    }
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return false;
    }
    if (!request_schedules_fit(params->sample_params, params->hires)) {
        return false;
    }
    // Weights are read from the mapped model files; a file cut shorter since
    // the load would end the process on the first lost page.
    if (sd->model_manager != nullptr && !sd->model_manager->loader.mapped_files_intact()) {
        LOG_ERROR("a model file changed on disk since the load; unload and load it again");
        return false;
    }
    return true;
}

// Makes the request consistent with the loaded model and readies the
// context for it: seeds, flow shift and the LoRAs it names.
bool resolve_image_request(ImageRequestState& s) {
    sd_ctx_t* ctx                     = s.ctx;
    RuviduZodizodudGGML* sd           = s.sd;
    const sd_img_gen_params_t* params = s.params;
    // Lowers the context's own thread count, so later requests use the reduced value as well.
    if (sd->n_threads > sd::limits::max_threads()) {
        LOG_WARN("using %d threads, the number of logical CPUs, instead of %d", sd::limits::max_threads(),
                 sd->n_threads);
        sd->n_threads = sd::limits::max_threads();
    }
    // Clears a cancel left from an earlier request, which would otherwise stop this one at its
    // first check.
    sd->set_cancel_mode(SD_CANCEL_RESET);
    s.t0                  = ggml_time_ms();
    // The context works on its own copy, because a failed decode may switch tiling on for the
    // retry. The next request overwrites it here.
    sd->vae_tiling_params = params->vae_tiling;

    s.request = GenerationRequest::from_image_params(ctx, *params);
    GenerationRequest& request = s.request;
    request.resolve(ctx);
    if (sd->diffusion_model != nullptr) {
        // Asked after resolve, so the network judges the aligned size and not the one the caller
        // typed.
        const std::string unfit = sd->diffusion_model->unfit_image_size(request.width, request.height);
        if (!unfit.empty()) {
            LOG_ERROR("%s", unfit.c_str());
            return false;
        }
    }
    LOG_INFO("generate_image %dx%d", request.width, request.height);
    // Seeded after resolve, when a negative seed has been replaced by a real one. This state
    // serves the encodes of the init and reference images; the sampling loop seeds again for each
    // image.
    sd->rng->manual_seed(static_cast<uint64_t>(request.seed));
    sd->sampler_rng->manual_seed(static_cast<uint64_t>(request.seed));

    set_request_flow_shift(sd, params->sample_params.flow_shift);

    // A LoRA the request names that cannot be applied fails the request: a
    // picture without it would not be what was asked for.
    return sd->apply_loras(params->loras, params->lora_count);
}

// The autoencoders wrap around only where one tile spans the whole latent;
// with smaller tiles the tiling itself wraps, and the context says so.
void set_autoencoder_circular_padding(ImageRequestState& s) {
    RuviduZodizodudGGML* sd           = s.sd;
    const sd_img_gen_params_t* params = s.params;
    // Without tiling the autoencoders simply follow the context's flags.
    if (!sd->vae_tiling_params.enabled) {
        set_runner_circular(sd->first_stage_model.get(), sd->circular_x, sd->circular_y);
        set_runner_circular(sd->preview_vae.get(), sd->circular_x, sd->circular_y);
    } else {
        const int lw = s.request.width / s.request.vae_scale_factor;
        const int lh = s.request.height / s.request.vae_scale_factor;
        const auto& t = sd->vae_tiling_params;
        // Each axis is decided separately. With a side of 1024, a factor of 8 and tiles of 32
        // cells, 32 is less than 128: the runner's wrap goes off and the context's flag stays on
        // for the tiling code. With a tile of 128 it is the other way round, so the wrap is never
        // done twice.
        const int tx = tile_cells(lw, t.target_overlap, t.relative_size_x, t.tile_size_x);
        const int ty = tile_cells(lh, t.target_overlap, t.relative_size_y, t.tile_size_y);
        const bool mx = params->circular_x && tx >= lw;
        const bool my = params->circular_y && ty >= lh;
        set_runner_circular(sd->first_stage_model.get(), mx, my);
        set_runner_circular(sd->preview_vae.get(), mx, my);
        sd->circular_x = params->circular_x && tx < lw;
        sd->circular_y = params->circular_y && ty < lh;
    }
}

// The sampler, its settings and the sigma schedule of the request.
bool plan_image_sampling(ImageRequestState& s) {
    const sd_img_gen_params_t* params = s.params;
    SamplePlan& plan                  = s.plan;
    // The plan starts with the requested values, unset markers included, and plan.resolve then
    // replaces the markers. extra_sample_args must be in place before that call, because the
    // scheduler reads it.
    plan.sample_method = params->sample_params.sample_method;
    plan.extra_sample_args = params->sample_params.extra_sample_args;
    plan.eta = params->sample_params.eta;
    plan.sample_steps = params->sample_params.sample_steps;
    plan.resolve(s.ctx, s.request, params->sample_params);
    if (plan.sigmas.empty()) {
        LOG_ERROR("no sigma schedule for the request");
        return false;
    }
    return true;
}

// The starting latent, its mask, the control image and the reference latents.
bool prepare_image_latents(ImageRequestState& s) {
    // request and plan go in as changeable references; the stages after this one see the shortened
    // schedule and any guidance change.
    s.latents = prepare_image_generation_latents(s.ctx, s.params, s.request, s.plan, s.ref_params);
    return s.latents.has_value();
}

// The prompt conditions, checked finite before any sampling uses them.
bool prepare_image_conditions(ImageRequestState& s) {
    s.embeds = prepare_image_generation_embeds(s.ctx, s.params, s.request, s.plan, *s.latents, s.ref_params);
    if (!s.embeds) {
        return false;
    }
    const ImageGenerationEmbeds& embeds = *s.embeds;
    // A NaN or infinity anywhere here spreads to every pixel: the result
    // would be a blank image reported as a success.
    const bool pooled_is_mask = s.sd->cond_stage_model != nullptr && s.sd->cond_stage_model->pooled_is_text_mask();
    if (!condition_finite(embeds.cond, pooled_is_mask) || !condition_finite(embeds.uncond, pooled_is_mask) ||
        !condition_finite(embeds.img_cond, pooled_is_mask)) {
        LOG_ERROR("the prompt conditioning holds non-finite values (NaN or infinity)");
        return false;
    }
    return true;
}

// One latent per image of the batch, each from its own seed, then the hires
// pass over them when the request asks for one. A cancel of new latents keeps
// the ones already sampled.
bool sample_image_latents(ImageRequestState& s) {
    RuviduZodizodudGGML* sd                       = s.sd;
    const GenerationRequest& request              = s.request;
    const SamplePlan& plan                        = s.plan;
    const ImageGenerationLatents& latents         = *s.latents;
    const ImageGenerationEmbeds& embeds           = *s.embeds;
    std::vector<sd::Tensor<float>>& final_latents = s.final_latents;
    const int64_t t_gen = ggml_time_ms();
    const bool is_flow = sd->is_flow_denoiser();
    for (int i = 0; i < request.batch_count; i++) {
        const generation_cancel_mode_t mode = sd->cancel_mode();
        // The two cancels differ: cancelling everything fails the request even if some latents are
        // done, while cancelling new latents leaves the loop and goes on with those sampled so
        // far.
        if (mode == SD_CANCEL_ALL) {
            LOG_ERROR("cancelling generation");
            return false;
        }
        if (mode == SD_CANCEL_NEW_LATENTS) {
            LOG_INFO("cancelling new latent generation, returning %zu/%d completed latents", final_latents.size(),
                     request.batch_count);
            break;
        }
        const int64_t t_img = ggml_time_ms();
        // The sum is made in unsigned arithmetic, where running past the top of the range wraps
        // instead of being undefined. A seed of 42 and a batch of 3 give 42, 43 and 44.
        const int64_t seed_i = static_cast<int64_t>(static_cast<uint64_t>(request.seed) + static_cast<uint64_t>(i));
        LOG_INFO("generating image: %i/%i - seed %lld", i + 1, request.batch_count, static_cast<long long>(seed_i));
        // Seeding again for each image makes its noise independent of how many images came before
        // it, so the third one starts from the same noise as a single request with seed 44.
        sd->rng->manual_seed(static_cast<uint64_t>(seed_i));
        sd->sampler_rng->manual_seed(static_cast<uint64_t>(seed_i));
        sd::Tensor<float> noise = sd::Tensor<float>::randn(latents.init_latent.shape(), sd->rng);
        sd::Tensor<float> x = sd->sample(
            sd->diffusion_model, true, latents.init_latent, std::move(noise), embeds.cond, embeds.uncond,
            embeds.img_cond, latents.control_image, request.control_strength, request.guidance, plan.eta,
            request.shifted_timestep, plan.sample_method, is_flow, plan.extra_sample_args, plan.sigmas,
            latents.ref_latents, s.ref_params, latents.denoise_mask, sd::Tensor<float>(), 1.0f, 0,
            static_cast<float>(request.fps), request.cache, sd::Tensor<float>());
        if (x.empty()) {
            LOG_ERROR("sampling for image %d/%d failed after %.2fs", i + 1, request.batch_count, elapsed_s(t_img));
            return false;
        }
        // Caught here, a broken latent costs neither a hires pass nor a decode.
        if (!all_finite(x)) {
            LOG_ERROR("sampling for image %d/%d produced non-finite latent values (NaN or infinity)", i + 1,
                      request.batch_count);
            return false;
        }
        LOG_INFO("sampling completed, taking %.2fs", elapsed_s(t_img));
        final_latents.push_back(std::move(x));
    }
    LOG_INFO("generating %zu latent images completed, taking %.2fs", final_latents.size(), elapsed_s(t_gen));
    // Reached with an empty list when new latents were cancelled before the first one was sampled,
    // or when the batch count is not positive.
    if (final_latents.empty()) {
        LOG_ERROR("no latent images generated");
        return false;
    }
    if (request.hires.enabled && request.hires.target_width > 0 &&
        !run_hires_pass(s.ctx, s.params, request, plan, latents, embeds, s.ref_params, final_latents)) {
        return false;
    }
    return true;
}

// The sampled latents decoded to pixels. A cancel keeps the images decoded
// before it.
bool decode_image_latents(ImageRequestState& s) {
    RuviduZodizodudGGML* sd                             = s.sd;
    const GenerationRequest& request                    = s.request;
    const std::vector<sd::Tensor<float>>& final_latents = s.final_latents;
    std::vector<sd::Tensor<float>>& images              = s.images;
    // The max turns a negative count into 0 before the cast, which would otherwise make it a huge
    // unsigned number and let the test pass.
    if (final_latents.size() > static_cast<size_t>(std::max(request.batch_count, 0))) {
        LOG_ERROR("expected at most %d latents, got %zu", request.batch_count, final_latents.size());
        return false;
    }
    if (final_latents.size() < static_cast<size_t>(request.batch_count)) {
        LOG_INFO("decoding %zu/%d latents", final_latents.size(), request.batch_count);
    } else {
        LOG_INFO("decoding %zu latents", final_latents.size());
    }
    const int64_t t_dec = ggml_time_ms();
    bool cancelled = false;
    for (size_t j = 1; j <= final_latents.size(); j++) {
        if (sd->cancel_mode() == SD_CANCEL_ALL) {
            LOG_ERROR("cancelling latent decodings");
            cancelled = true;
            break;
        }
        const int64_t t_lat = ggml_time_ms();
        const sd::Tensor<float>& latent = final_latents[j - 1];
        // A latent may hold several pictures that decode one by one: the
        // layers of Qwen Image Layered along axis 2, the frames of an
        // AnimateDiff clip along axis 3.
        int axis   = -1;
        int pieces = 1;
        if (sd->version == VERSION_QWEN_IMAGE_LAYERED) {
            const int layers = request.qwen_image_layers + 1;
            // A layered latent needs its extra axis and at least the expected number of entries on
            // it. Otherwise the slices below would reach past its end.
            if (latent.dim() <= 4 || latent.shape()[2] < layers) {
                LOG_ERROR("qwen image layered expected at least %d latent layers, got shape dim=%d", layers,
                          static_cast<int>(latent.dim()));
                return false;
            }
            axis   = 2;
            pieces = layers;
        } else if (sd->animatediff_frames > 1 && latent.dim() >= 4 &&
                   latent.shape()[3] == sd->animatediff_frames) {
            axis   = 3;
            pieces = sd->animatediff_frames;
        }
        for (int k = 1; k <= pieces; k++) {
            // With a single piece the outer loop has only just made this check, so it is repeated
            // only between the pieces of one latent.
            if (axis >= 0 && sd->cancel_mode() == SD_CANCEL_ALL) {
                LOG_ERROR("cancelling latent decodings");
                cancelled = true;
                break;
            }
            sd::Tensor<float> image;
            if (axis == 2) {
                // The slice still has a layer axis of length 1; squeeze removes it, because each
                // layer is decoded as an ordinary picture.
                image = sd->decode_first_stage(sd::ops::slice(latent, 2, k - 1, k).squeeze(2), false);
            } else if (axis == 3) {
                image = sd->decode_first_stage(sd::ops::slice(latent, 3, k - 1, k), false);
            } else {
                image = sd->decode_first_stage(latent, false);
            }
            if (sd->cancel_mode() == SD_CANCEL_ALL) {
                // A cancel that came while this decode ran stops its graph
                // between nodes (an empty image). A decode that ended all the
                // same keeps its image, as those decoded before it are kept.
                LOG_ERROR("cancelling latent decodings");
                cancelled = true;
                if (!image.empty() && all_finite(image)) {
                    images.push_back(std::move(image));
                }
                break;
            }
            if (image.empty()) {
                if (axis == 2) {
                    LOG_ERROR("decode_first_stage failed for latent %zu layer %d", j, k);
                } else if (axis == 3) {
                    LOG_ERROR("decode_first_stage failed for AnimateDiff frame %d/%d", k, pieces);
                } else {
                    LOG_ERROR("decode_first_stage failed for latent %lld", static_cast<long long>(j));
                }
                return false;
            }
            if (!all_finite(image)) {
                LOG_ERROR("decoding latent %lld produced non-finite pixel values (NaN or infinity)",
                          static_cast<long long>(j));
                return false;
            }
            images.push_back(std::move(image));
        }
        if (cancelled) break;
        LOG_INFO("latent %zu decoded, taking %.2fs", j, elapsed_s(t_lat));
    }
    LOG_INFO("decode_first_stage completed, taking %.2fs", elapsed_s(t_dec));
    // A cancelled decode still succeeds if at least one picture was finished. Only an empty list
    // fails, with the message telling a cancel from other causes.
    if (images.empty()) {
        LOG_ERROR(cancelled ? "cancelled before any latent images were decoded" : "no decoded images");
        return false;
    }
    return true;
}

// The decoded images handed to the caller, who owns them from here on.
bool write_out_images(ImageRequestState& s, sd_image_t** out_images, int* out_count) {
    RuviduZodizodudGGML* sd = s.sd;
    const int count = static_cast<int>(s.images.size());
    // The count is at least 1, as the decode stage fails without a picture. calloc also leaves
    // entries that are not yet filled as zeros.
    sd_image_t* result = static_cast<sd_image_t*>(calloc(static_cast<size_t>(count), sizeof(sd_image_t)));
    if (result == nullptr) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        result[i] = sd::tensor_to_sd_image(s.images[static_cast<size_t>(i)], 0);
    }
    if (!sd->runtime_lora_models.empty()) {
        sd->lora_stat();
    }
    LOG_INFO("generate_image completed in %.2fs", elapsed_s(s.t0));
    if (out_count != nullptr) {
        *out_count = count;
    }
    // A caller that passes no place for the array cannot free it, so it is released here. The
    // count is still reported.
    if (out_images != nullptr) {
        *out_images = result;
    } else {
        free_sd_images(result, count);
    }
    return true;
}

}  // namespace

namespace {
// Declared ahead because generate_image calls it and is defined first.
bool generate_image_impl(sd_ctx_t* ctx, const sd_img_gen_params_t* params, sd_image_t** out_images,
                         int* out_count);
}  // namespace

// The entry point for image requests. The outputs are cleared before anything can fail, so a
// caller that ignores the result still finds null and 0. On success the caller owns the array and
// releases it with free_sd_images.
bool generate_image(sd_ctx_t* ctx, const sd_img_gen_params_t* params, sd_image_t** out_images, int* out_count) {
    if (out_images != nullptr) {
        *out_images = nullptr;
    }
    if (out_count != nullptr) {
        *out_count = 0;
    }
    if (ctx == nullptr || ctx->sd == nullptr || params == nullptr) {
        return false;
    }
    // Declared outside the try block, so the scope covers the whole request and ends only after
    // the handlers and the clean-up below.
    RuviduZodizodudGGML::RequestGraphScope graphs(ctx->sd);
    // Nothing may cross the engine interface: an allocation that fails
    // outside the graphs (host tensors, a runner made for the request) ends
    // the request, not the process.
    try {
        // Names the files the request will read before work on it begins: LoRAs, the hires
        // upscaler and the two identity embeddings.
        ctx->sd->add_request_inputs(params->loras, params->lora_count, params->hires);
        ctx->sd->input_files.add(params->photo_maker.id_embed_path);
        ctx->sd->input_files.add(params->pulid.id_embed_path);
        return generate_image_impl(ctx, params, out_images, out_count);
    } catch (const std::bad_alloc& e) {
        LOG_ERROR("generate_image: insufficient memory (%s)", e.what());
    } catch (const std::exception& e) {
        LOG_ERROR("generate_image: %s", e.what());
    }
    // Covers an exception raised after the array was handed over. Freeing needs the length as
    // well, so it happens only when the count was stored too.
    if (out_images != nullptr && *out_images != nullptr && out_count != nullptr) {
        free_sd_images(*out_images, *out_count);
    }
    if (out_images != nullptr) {
        *out_images = nullptr;
    }
    if (out_count != nullptr) {
        *out_count = 0;
    }
    return false;
}

namespace {

bool generate_image_impl(sd_ctx_t* ctx, const sd_img_gen_params_t* params, sd_image_t** out_images,
                         int* out_count) {
    // Declared before the restore guard, so it is destroyed after it: the guard puts the flags
    // back first, then the request's tensors are released.
    ImageRequestState s(ctx, params);
    // Both stages run before the circular flags are touched, so they can return without the
    // restore guard.
    if (!check_image_request(s) || !resolve_image_request(s)) {
        return false;
    }
    // From here on every way out leaves the context with the request's
    // circular pair, whatever the autoencoder tiling made of it.
    CircularRestore restore{s.sd, params->circular_x, params->circular_y};
    // The request's flags are set first because set_autoencoder_circular_padding reads them back
    // from the context and may then narrow them for tiling.
    set_request_circular_padding(s.sd, s.params->circular_x, s.params->circular_y);
    s.ref_params = s.sd->resolve_ref_image_params(params->ref_image_args);
    set_autoencoder_circular_padding(s);
    // Each && stops the chain at the first stage that fails. No stage may be moved ahead of one
    // whose results it reads.
    return plan_image_sampling(s) && prepare_image_latents(s) && prepare_image_conditions(s) &&
           sample_image_latents(s) && decode_image_latents(s) && write_out_images(s, out_images, out_count);
}

}  // namespace
