// Lifecycle of the engine context and the queries a host asks of it.
#include "setup/engine_context.h"

#include <cstdlib>
#include <exception>
#include <new>

#include "core/platform/util.h"
#include "runtime/denoiser.h"
#include "runtime/rng_impl.h"

// Creates and destroys the engine context behind a C handle and answers a host's questions about
// it. The handle comes from malloc and the context inside it from new, so teardown deletes the
// context and then frees the handle. The defaults set here hold until set-up replaces them; eps
// models keep this denoiser. Queries go through one null-tolerant lookup and mostly decide by the
// model version, which is meaningful only after a successful init.
RuviduZodizodudGGML::RuviduZodizodudGGML() {
    rng = std::make_shared<PhiloxRNG>();
    denoiser = std::make_shared<CompVisDenoiser>();
    vae_tiling_params.target_overlap = 0.5f;
}

RuviduZodizodudGGML::~RuviduZodizodudGGML() = default;

// Each call makes a new generator, so callers share no random state through it. Any type not
// listed falls back to Philox, the kind the constructor installs.
std::shared_ptr<RNG> RuviduZodizodudGGML::get_rng(rng_type_t rng_type) {
    switch (rng_type) {
        case STD_DEFAULT_RNG:
            return std::make_shared<STDDefaultRNG>();
        case CPU_RNG:
            return std::make_shared<MT19937RNG>();
        default:
            return std::make_shared<PhiloxRNG>();
    }
}

namespace {

// Folds a null handle and a handle without a context into one null result, so callers need a
// single check.
RuviduZodizodudGGML* context_of(sd_ctx_t* ctx) {
    return ctx != nullptr ? ctx->sd : nullptr;
}

// The video-only families (SVD, Wan, LingBot, Hunyuan Video, LTXAV,
// MiniMax-H3).
bool is_video_version(SDVersion version) {
    switch (version) {
        case VERSION_SVD:
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_LINGBOT_VIDEO:
        case VERSION_HUNYUAN_VIDEO:
        case VERSION_LTXAV:
        case VERSION_MINIMAX_H3:
            return true;
        default:
            return false;
    }
}

// Every file the settings name, for the context's input_files.
void add_setting_inputs(sd::platform::InputFiles& files, const sd_ctx_params_t& p) {
    for (const char* path :
         {p.model_path, p.clip_l_path, p.clip_g_path, p.clip_vision_path, p.t5xxl_path, p.llm_path,
          p.llm_vision_path, p.diffusion_model_path, p.high_noise_diffusion_model_path,
          p.uncond_diffusion_model_path, p.embeddings_connectors_path, p.vae_path, p.audio_vae_path, p.taesd_path,
          p.control_net_path, p.ip_adapter_path, p.motion_module_path, p.photo_maker_path, p.pulid_weights_path}) {
        files.add(path);
    }
    // The pointer is tested as well as the count, so a count without an array adds nothing.
    for (uint32_t i = 0; p.embeddings != nullptr && i < p.embedding_count; i++) {
        files.add(p.embeddings[i].path);
    }
}

}  // namespace

// Adds the files a single request names to those recorded at creation. A null LoRA array is
// skipped whatever its count, while the hires path is passed on in either case.
void RuviduZodizodudGGML::add_request_inputs(const sd_lora_t* loras, uint32_t lora_count,
                                             const sd_hires_params_t& hires) {
    for (uint32_t i = 0; loras != nullptr && i < lora_count; i++) {
        input_files.add(loras[i].path);
    }
    input_files.add(hires.model_path);
}

// Returns either a fully initialised handle or null; no half-built context reaches the caller.
sd_ctx_t* new_sd_ctx(const sd_ctx_params_t* params) {
    sd_ctx_t* handle = static_cast<sd_ctx_t*>(malloc(sizeof(sd_ctx_t)));
    if (handle == nullptr) {
        return nullptr;
    }
    handle->sd = new (std::nothrow) RuviduZodizodudGGML();
    if (handle->sd == nullptr) {
        free(handle);
        return nullptr;
    }
    bool ok = false;
    try {
        // The paths are recorded before init runs. Null settings skip only this step: init is
        // still called and decides what they mean.
        if (params != nullptr) {
            add_setting_inputs(handle->sd->input_files, *params);
        }
        ok = handle->sd->init(params);
    } catch (const SDInsufficientMemory& e) {
        // The specific handlers must stand before the std::exception one, since the first matching
        // handler is taken and the general one would swallow bad_alloc.
        LOG_ERROR("context setup failed: %s", e.what());
        ok = false;
    } catch (const std::bad_alloc& e) {
        LOG_ERROR("context setup failed: insufficient memory (%s)", e.what());
        ok = false;
    } catch (const std::exception& e) {
        // The exported layer is a C surface: nothing may escape it.
        LOG_ERROR("context setup failed: %s", e.what());
        ok = false;
    }
    if (!ok) {
        // The context goes first, because its pointer is stored in the handle being freed.
        delete handle->sd;
        free(handle);
        return nullptr;
    }
    return handle;
}

void free_sd_ctx(sd_ctx_t* ctx) {
    if (ctx == nullptr) {
        return;
    }
    delete ctx->sd;
    ctx->sd = nullptr;
    free(ctx);
}

// Cast to unsigned, -1 becomes a huge number, so one comparison catches both ends of the range and
// only 0, 1 and 2 pass through unchanged.
void sd_cancel_generation(sd_ctx_t* ctx, int mode) {
    RuviduZodizodudGGML* sd = context_of(ctx);
    if (sd == nullptr) {
        return;
    }
    // Unknown modes, negative ones included, cancel everything.
    if (static_cast<unsigned>(mode) >= 3u) {
        mode = SD_CANCEL_ALL;
    }
    sd->set_cancel_mode(static_cast<generation_cancel_mode_t>(mode));
}

// The count must be that of the array, since each entry's pixel buffer is freed through it.
// Entries without data are fine, as free accepts null; a count of zero releases just the array.
void free_sd_images(sd_image_t* images, int count) {
    if (images == nullptr) {
        return;
    }
    for (int i = 0; i < count; i++) {
        free(images[i].data);
        images[i].data = nullptr;
    }
    free(images);
}

void free_sd_audio(sd_audio_t* audio) {
    if (audio == nullptr) {
        return;
    }
    // The samples are freed before the struct that holds their pointer.
    free(audio->data);
    free(audio);
}

// False also covers a null context, so it does not by itself mean that video is supported.
bool sd_ctx_supports_image_generation(sd_ctx_t* ctx) {
    RuviduZodizodudGGML* sd = context_of(ctx);
    if (sd == nullptr) {
        return false;
    }
    return !is_video_version(sd->version);
}

bool sd_ctx_supports_video_generation(sd_ctx_t* ctx) {
    RuviduZodizodudGGML* sd = context_of(ctx);
    if (sd == nullptr) {
        return false;
    }
    if (is_video_version(sd->version)) {
        return true;
    }
    // SD 1.x becomes a video model only with motion modules loaded; such a context answers true to
    // both the image and the video query.
    bool animatediff_base = sd->version == VERSION_SD1 || sd->version == VERSION_SD1_INPAINT ||
                            sd->version == VERSION_SD1_PIX2PIX;
    return animatediff_base && sd->has_motion_module;
}

bool sd_ctx_has_control_net(sd_ctx_t* ctx) {
    RuviduZodizodudGGML* sd = context_of(ctx);
    return sd != nullptr && sd->control_net != nullptr;
}

sample_method_t sd_get_default_sample_method(sd_ctx_t* ctx) {
    RuviduZodizodudGGML* sd = context_of(ctx);
    if (sd == nullptr) {
        return EULER_A_SAMPLE_METHOD;
    }
    // Tested ahead of the general transformer check so that this version gets LCM whatever that
    // check says.
    if (sd->version == VERSION_PID) {
        return LCM_SAMPLE_METHOD;
    }
    if (sd_version_is_dit(sd->version)) {
        return EULER_SAMPLE_METHOD;
    }
    return EULER_A_SAMPLE_METHOD;
}

// The order of tests is the precedence: EDM denoiser, then sampling method, then version. LCM
// sampling on a Flux model thus gets the LCM scheduler, not the Flux one. Without a context the
// method still counts, and the rest falls to the discrete scheduler.
scheduler_t sd_get_default_scheduler(sd_ctx_t* ctx, sample_method_t sample_method) {
    RuviduZodizodudGGML* sd = context_of(ctx);
    if (sd != nullptr && sd->denoiser != nullptr && dynamic_cast<EDMVDenoiser*>(sd->denoiser.get()) != nullptr) {
        return EXPONENTIAL_SCHEDULER;
    }
    if (sample_method == LCM_SAMPLE_METHOD || sample_method == TCD_SAMPLE_METHOD) {
        return LCM_SCHEDULER;
    }
    if (sample_method == DDIM_TRAILING_SAMPLE_METHOD) {
        return SIMPLE_SCHEDULER;
    }
    if (sd == nullptr) {
        return DISCRETE_SCHEDULER;
    }
    switch (sd->version) {
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_OVIS_IMAGE:
            return FLUX_SCHEDULER;
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
            return FLUX2_SCHEDULER;
        case VERSION_LTXAV:
            return LTX2_SCHEDULER;
        case VERSION_IDEOGRAM4:
            return LOGIT_NORMAL_SCHEDULER;
        default:
            return DISCRETE_SCHEDULER;
    }
}

bool sd_ctx_load_control_net(sd_ctx_t* ctx, const char* path) {
    RuviduZodizodudGGML* sd = context_of(ctx);
    if (sd == nullptr || path == nullptr) {
        return false;
    }
    // A ControlNet whose runner cannot be had leaves the context as it was.
    try {
        if (!sd->load_control_net_from_file(path)) {
            return false;
        }
        // Recorded only after the load succeeded, so a failed attempt leaves no entry in the input
        // files.
        sd->input_files.add(path);
        return true;
    } catch (const std::bad_alloc& e) {
        // Both handlers fall through to the final return, turning an exception into false for the
        // C caller.
        LOG_ERROR("control net load failed: %s", e.what());
    } catch (const std::exception& e) {
        LOG_ERROR("control net load failed: %s", e.what());
    }
    return false;
}

bool sd_ctx_unload_control_net(sd_ctx_t* ctx) {
    RuviduZodizodudGGML* sd = context_of(ctx);
    if (sd == nullptr) {
        return false;
    }
    return sd->unload_control_net();
}

// The latent channels of the version's autoencoder: set-up checks the
// networks against them before any request prepares latents.
int RuviduZodizodudGGML::get_latent_channel() const {
    // Asked before the switch, so a version using the WAN 2.1 autoencoder gets 16 even if it has
    // no case below.
    if (sd_version_uses_wan21_vae(version)) {
        return 16;
    }
    switch (version) {
        case VERSION_SD3:
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
        case VERSION_Z_IMAGE:
        case VERSION_BOOGU_IMAGE:
        case VERSION_OVIS_IMAGE:
        case VERSION_LONGCAT_IMAGE:
            return 16;
        case VERSION_CHROMA_RADIANCE:
        case VERSION_HIDREAM_O1:
        case VERSION_MINIT2I:
        case VERSION_PID:
            return 3;
        case VERSION_MINIMAX_H3:
            return 24;
        case VERSION_HUNYUAN_VIDEO:
            return 32;
        case VERSION_WAN2_2_TI2V:
            return 48;
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_LTXAV:
        case VERSION_ERNIE_IMAGE:
        case VERSION_LENS:
        case VERSION_IDEOGRAM4:
        case VERSION_MAGE_FLOW:
            return 128;
        case VERSION_SEFI_IMAGE:
            return 144;
        // Versions not named above get four channels, the latent depth of the SD 1.x, SD 2.x and
        // SDXL autoencoders. A new family with another depth needs its own case, or it silently
        // ends up here.
        default:
            return 4;
    }
}
