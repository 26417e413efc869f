// Context setup: from a filled settings record to a ready engine context.
//
// The sequence opens every model file into the weight manager's loader under
// its role prefix, detects the model family, places every module on its
// backends, creates and registers the family's runners, validates the
// registered weights against the files and chooses the prediction kind.
//
// Each family creates its own components in a file of its own
// (context_setup_<family>.cpp, declared in context_setup_families.h).
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "setup/context_setup_families.h"
#include "setup/context_setup_internal.h"
#include "conditioning/conditioner.h"
#include "loading/backend_fit_loader.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/graph_cut_runner.h"
#include "core/graph/runner_registration.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/diffusion/model.h"
#include "model/diffusion/unet/unet.h"
#include "model/vae/auto_encoder_kl.h"
#include "loading/model_loader.h"
#include "loading/model_manager.h"
#include "runtime/denoiser.h"
#include "runtime/rng_impl.h"

namespace {

// Turns an optional C string of the settings record into a std::string. A null pointer and an
// empty string both come back empty, so callers need only empty() to learn whether a path or
// option was given.
std::string str_or_empty(const char* s) {
    return s != nullptr ? std::string(s) : std::string();
}

// Joins one "type: count" entry per weight type with "|" for the log. The name is padded on the
// left to 8 characters and the count on the right to 5, so 12 tensors of type f16 read "     f16:
// 12   ". An empty statistic gives an empty string.
std::string format_wtype_stat(const WeightTypeStat& stat) {
    std::string out;
    bool first = true;
    for (const auto& entry : stat) {
        if (!first) {
            out += "|";
        }
        first = false;
        out += sd_format("%8s: %-5u", ggml_type_name(entry.first), static_cast<unsigned>(entry.second));
    }
    return out;
}

// The range test guards the table index. VERSION_COUNT and any value outside the enum give
// "unknown", so a log line can name a version that was never detected without reading past the
// table.
const char* version_name(SDVersion version) {
    if (version >= 0 && version < VERSION_COUNT) {
        return model_version_to_str[version];
    }
    return "unknown";
}

// The integer a settings enum field holds. Hosts fill these records from C
// and may store any value; reading such a value through the enum type is
// undefined, so the checks work on the stored integer.
template <typename E>
int raw_enum(const E& field) {
    // The copy below moves exactly sizeof(int) bytes. A field of another size would be read short
    // or past its end, so the size is checked at compile time.
    static_assert(sizeof(E) == sizeof(int), "settings enums are int-sized");
    int value = 0;
    std::memcpy(&value, &field, sizeof(value));
    return value;
}

// Maps the stored integer to a generator kind. Two values are recognised; everything else,
// RNG_TYPE_COUNT and out-of-range integers included, falls to CUDA_RNG. The result is therefore
// always a real enumerator, whatever the host stored.
rng_type_t rng_kind(int raw) {
    switch (raw) {
        case STD_DEFAULT_RNG:
            return STD_DEFAULT_RNG;
        case CPU_RNG:
            return CPU_RNG;
        default:
            return CUDA_RNG;  // Philox
    }
}

}  // namespace

// ---------------------------------------------------------------- families

namespace sd {
namespace setup {

// Lets code outside this file's unnamed namespace reach version_name, with the same "unknown"
// fallback.
const char* family_name(SDVersion version) {
    return version_name(version);
}

// Common dead end for a version without a creator. It returns false so that a caller can log and
// fail in one return statement, and prints the number too because the name is just "unknown" for a
// value outside the table.
bool no_setup_for(SDVersion version) {
    LOG_ERROR("internal error: no set-up step for model family '%s' (%d)", version_name(version),
              static_cast<int>(version));
    return false;
}

// Compares what the text encoders deliver with what the network takes, before any of their weights
// are registered. A width of 0 or less on either side counts as not known and skips that pair: 768
// given against 2048 taken fails, 768 against 0 passes. The conditioner learns the network's
// widths only when no pair conflicts.
bool check_conditioner_widths(Conditioner& cond, const DiffusionModelRunner& network, SDVersion version) {
    struct Pair {
        const char* record;
        Conditioner::GivenWidth given;
        int64_t taken;
    };
    // Each row carries the wording for the error message along with the two widths, so a further
    // width to compare needs one more row and no change to the loop.
    const Pair pairs[] = {{"text context", cond.context_width(), network.context_width()},
                          {"pooled text vector", cond.pooled_width(), network.pooled_width()}};
    for (const Pair& p : pairs) {
        if (p.given.width > 0 && p.taken > 0 && p.given.width != p.taken) {
            LOG_ERROR("the %s gives a %s of width %lld, the %s network takes width %lld: the files do not belong "
                      "to one model",
                      p.given.encoder.c_str(), p.record, static_cast<long long>(p.given.width), family_name(version),
                      static_cast<long long>(p.taken));
            return false;
        }
    }
    // Both widths are handed over as the network reports them, including values of 0 or less that
    // the loop above skipped. The conditioner has to cope with those itself.
    cond.set_network_widths(network.context_width(), network.pooled_width());
    return true;
}

// Same idea as the width check, for latents: a network predicting 16 channels beside an
// autoencoder with 4 stops the load, while a count of 0 or less on either side passes as not
// known. The init sequence runs it once per diffusion network; network_role serves the message
// alone.
bool check_latent_channels(const DiffusionModelRunner& network, const char* network_role, VAE& autoencoder,
                           int64_t autoencoder_channels, SDVersion version) {
    const int64_t predicted = network.latent_channels();
    if (predicted > 0 && autoencoder_channels > 0 && predicted != autoencoder_channels) {
        LOG_ERROR("the %s %s network predicts latents of %lld channels, the %s autoencoder's latents have %lld "
                  "channels: the files do not belong to one model",
                  family_name(version), network_role, static_cast<long long>(predicted),
                  autoencoder.get_desc().c_str(), static_cast<long long>(autoencoder_channels));
        return false;
    }
    return true;
}

// Picks the creator for the detected version. Creators deliver their runners through the context
// in s.sd and report failure by returning false. The switch has no default label, so a compiler
// with switch warnings enabled can point out an enumerator that lacks a case.
bool create_family_components(FamilySetup& s) {
    switch (s.sd.version) {
        case VERSION_SD1:
        case VERSION_SD1_INPAINT:
        case VERSION_SD1_PIX2PIX:
        case VERSION_SD1_TINY_UNET:
        case VERSION_SD2:
        case VERSION_SD2_INPAINT:
        case VERSION_SD2_TINY_UNET:
        case VERSION_SDXS_512_DS:
        case VERSION_SDXS_09:
        case VERSION_SDXL:
        case VERSION_SDXL_INPAINT:
        case VERSION_SDXL_PIX2PIX:
        case VERSION_SDXL_VEGA:
        case VERSION_SDXL_SSD1B:
        // RuviduZodizodudGGML::init refuses SVD and ESRGAN files right after detection, so these
        // two cases are not reached from that sequence.
        case VERSION_SVD:
        case VERSION_ESRGAN:
            return create_unet_components(s);
        case VERSION_SD3:
            return create_sd3_components(s);
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_OVIS_IMAGE:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_SEFI_IMAGE:
            return create_flux_components(s);
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
            return create_wan_components(s);
        case VERSION_LINGBOT_VIDEO:
            return create_lingbot_video_components(s);
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
            return create_qwen_image_components(s);
        case VERSION_HUNYUAN_VIDEO:
            return create_hunyuan_video_components(s);
        case VERSION_ANIMA:
            return create_anima_components(s);
        case VERSION_LTXAV:
            return create_ltxav_components(s);
        case VERSION_MINIMAX_H3:
            return create_minimax_h3_components(s);
        case VERSION_HIDREAM_O1:
            return create_hidream_o1_components(s);
        case VERSION_Z_IMAGE:
            return create_z_image_components(s);
        case VERSION_BOOGU_IMAGE:
            return create_boogu_image_components(s);
        case VERSION_ERNIE_IMAGE:
            return create_ernie_image_components(s);
        case VERSION_LENS:
            return create_lens_components(s);
        case VERSION_MINIT2I:
            return create_minit2i_components(s);
        case VERSION_PID:
            return create_pid_components(s);
        case VERSION_IDEOGRAM4:
            return create_ideogram4_components(s);
        case VERSION_KREA2:
            return create_krea2_components(s);
        case VERSION_MAGE_FLOW:
            return create_mage_flow_components(s);
        case VERSION_COUNT:
            break;
    }
    // Only a value outside the detected families gets here (the sequence
    // stops earlier when the files name no family).
    return no_setup_for(s.sd.version);
}

// The version whose autoencoder the model set uses: PiD's format override,
// else the detected version.
SDVersion resolve_vae_version(SDVersion version, int vae_format) {
    // An out-of-range override is warned about and treated as auto for every family, but a valid
    // one takes effect for VERSION_PID alone. PiD with SD_VAE_FORMAT_SD3 resolves to VERSION_SD3,
    // FLUX with the same setting stays VERSION_FLUX, and PiD on auto stays VERSION_PID. The
    // parameter is an int because the host may have stored any value.
    if (vae_format < SD_VAE_FORMAT_AUTO || vae_format > SD_VAE_FORMAT_WAN) {
        LOG_WARN("invalid VAE format override, using auto");
        vae_format = SD_VAE_FORMAT_AUTO;
    }
    if (version != VERSION_PID) {
        return version;
    }
    switch (vae_format) {
        case SD_VAE_FORMAT_FLUX:
            return VERSION_FLUX;
        case SD_VAE_FORMAT_SD3:
            return VERSION_SD3;
        case SD_VAE_FORMAT_FLUX2:
            return VERSION_FLUX2;
        case SD_VAE_FORMAT_WAN:
            return VERSION_WAN2;
        default:
            return version;
    }
}

namespace {

// Chooses the full autoencoder. The first two tests look at the detected version and the switch at
// the resolved one, which is how PiD's format override takes effect here. Versions that match
// nothing special end at the AutoEncoderKL below, whose tensors are named under
// "first_stage_model". Creators may return null, which create_autoencoders turns into a failed
// load.
std::shared_ptr<VAE> create_first_stage_vae(FamilySetup& s, SDVersion vae_version) {
    RuviduZodizodudGGML& sd = s.sd;
    if (sd.version == VERSION_LTXAV) {
        return create_ltx_video_vae(s);
    }
    if (sd.version == VERSION_MINIMAX_H3) {
        return create_minimax_h3_video_vae(s);
    }
    switch (vae_version) {
        case VERSION_MAGE_FLOW:
            return create_mage_vae(s);
        case VERSION_HUNYUAN_VIDEO:
            return create_hunyuan_video_vae(s, vae_version);
        case VERSION_WAN2_2_TI2V:
            return create_wan_vae(s, vae_version);
        default:
            // This is a predicate over versions, not a single value, so it cannot be a case label.
            // It is asked after the exact matches, which therefore take precedence over it.
            if (sd_version_uses_wan21_vae(vae_version)) {
                return create_wan_vae(s, vae_version);
            }
            break;
    }
    auto vae = std::make_shared<AutoEncoderKL>(sd.backend_for(SD_BACKEND_MODULE_VAE), s.tensors, "first_stage_model",
                                               false, false, vae_version, sd.model_manager);
    const bool sdxl = sd_version_is_sdxl(sd.version);
    // For SDXL only the vae_path setting is looked at, so an SDXL checkpoint gets the scale even
    // when it carries a VAE of its own. The force flag applies it to any version that reaches this
    // point. The factor is 1/32 = 0.03125, which the log line prints as 0.031.
    if ((sdxl && str_or_empty(s.params.vae_path).empty()) || s.params.force_sdxl_vae_conv_scale ||
        sd.vae_load_failed) {
        const float scale = 1.0f / 32.0f;
        LOG_WARN("No valid VAE specified with --vae or --force-sdxl-vae-conv-scale flag set, using Conv2D scale %.3f",
                 scale);
        vae->set_conv2d_scale(scale);
    }
    return vae;
}

}  // namespace

// Fills first_stage_model and, for a preview-only TAE, preview_vae as well. Each autoencoder is
// registered right after it is created, and both report into the same byte counter. On true,
// first_stage_model is not null, which the later steps of init rely on when they dereference it.
bool create_autoencoders(FamilySetup& s, bool tae_opened, bool preview_only, uint64_t* vae_bytes) {
    RuviduZodizodudGGML& sd = s.sd;
    int vae_format = 0;
    static_assert(sizeof(s.params.vae_format) == sizeof(int), "settings enums are int-sized");
    // Copied out as an integer because the host may have stored a value the enum does not have.
    // resolve_vae_version does the range check afterwards.
    std::memcpy(&vae_format, &s.params.vae_format, sizeof(vae_format));
    const SDVersion vae_version = resolve_vae_version(sd.version, vae_format);
    // Looked up once and given to the main and the preview autoencoder alike, since both run on
    // the VAE module's backend.
    const uint64_t budget = sd.max_graph_vram_bytes_for_module(SD_BACKEND_MODULE_VAE);

    if (sd.version == VERSION_CHROMA_RADIANCE || sd.version == VERSION_HIDREAM_O1 || sd.version == VERSION_MINIT2I) {
        // Pixel-space families: the autoencoder only maps pixel ranges.
        LOG_INFO("using FakeVAE");
        // This branch returns early: no graph budget is set on the FakeVAE, and a TAE file that
        // was opened is not made into a runner for these families.
        sd.first_stage_model = std::make_shared<FakeVAE>(sd.version, sd.backend_for(SD_BACKEND_MODULE_VAE),
                                                         sd.model_manager);
        return sd.register_runner_params("VAE", sd.first_stage_model, SD_BACKEND_MODULE_VAE, vae_bytes);
    }
    // A TAE that is not preview-only takes the place of the VAE for encoding as well as decoding,
    // and the full VAE is not created at all. With preview_only set, the full VAE stays the main
    // autoencoder and the TAE is added further down.
    if (tae_opened && !preview_only) {
        LOG_INFO("using TAE for encoding / decoding");
        sd.first_stage_model = create_tae(s, false);
    } else {
        LOG_INFO("using VAE for encoding / decoding");
        sd.first_stage_model = create_first_stage_vae(s, vae_version);
    }
    if (!sd.first_stage_model) {
        return false;
    }
    sd.first_stage_model->max_graph_vram_bytes = budget;
    if (!sd.register_runner_params("VAE", sd.first_stage_model, SD_BACKEND_MODULE_VAE, vae_bytes)) {
        return false;
    }
    // The preview TAE comes in addition to the main autoencoder. A failure here still fails the
    // load, although the main autoencoder is already registered.
    if (tae_opened && preview_only) {
        LOG_INFO("using TAE for preview");
        sd.preview_vae = create_tae(s, true);
        if (!sd.preview_vae) {
            return false;
        }
        sd.preview_vae->max_graph_vram_bytes = budget;
        if (!sd.register_runner_params("preview VAE", sd.preview_vae, SD_BACKEND_MODULE_VAE, vae_bytes)) {
            return false;
        }
    }
    return true;
}

// Collects the tensor names that validation has to pass over, from three sources: entries common
// to all families, those that depend on which autoencoders are in use, and those of one family.
// The extensions' own entries are merged in; a name given twice is kept once. An entry added here
// also hides a real mismatch under that name, so keep entries as narrow as possible.
std::set<std::string> validation_ignore_set(SDVersion version, bool tae_replaces_vae,
                                            const std::set<std::string>& extension_ignore, bool has_audio_vae) {
    std::set<std::string> ignore;
    // True only when the TAE serves as the main autoencoder. The checkpoint's own VAE tensors then
    // have no runner that takes them. With a preview-only TAE the full VAE is in use, so its
    // tensors must stay under validation.
    if (tae_replaces_vae) {
        ignore.insert("first_stage_model.");
    }
    ignore.insert(extension_ignore.begin(), extension_ignore.end());
    ignore.insert("model.diffusion_model.__x0__");
    ignore.insert("model.diffusion_model.__32x32__");
    ignore.insert("model.diffusion_model.__index_timestep_zero__");
    // MiniMax H3 is left out of this exemption, so the encoder tensors of its audio autoencoder
    // stay under validation, unlike those of the other audio autoencoders.
    if (has_audio_vae && version != VERSION_MINIMAX_H3) {
        ignore.insert("audio_vae.encoder");
    }
    // Versions without a case here get just the entries collected above.
    switch (version) {
        case VERSION_OVIS_IMAGE:
            ignore.insert({"text_encoders.llm.vision_model.", "text_encoders.llm.visual_tokenizer.",
                           "text_encoders.llm.vte."});
            break;
        case VERSION_SVD:
            ignore.insert("conditioner.embedders.3");
            break;
        case VERSION_WAN2:
            // The image-to-video models read the vision tower's hidden
            // states, never its projection; the vision model a pipeline
            // folder saves has none.
            ignore.insert("cond_stage_model.transformer.visual_projection.");
            break;
        case VERSION_ERNIE_IMAGE:
            ignore.insert({"text_encoders.llm.vision_tower.", "text_encoders.llm.multi_modal_projector."});
            break;
        case VERSION_LENS:
            ignore.insert({"text_encoders.llm.tokenizer_json",
                           "text_encoders.llm.model.layers.0.mlp.experts.gate_up_proj.weight_scale_2",
                           "text_encoders.llm.model.layers.0.mlp.experts.down_proj.weight_scale_2"});
            break;
        case VERSION_IDEOGRAM4:
            ignore.insert({"text_encoders.llm.lm_head.", "text_encoders.llm.visual.", "text_encoders.llm.vision_model.",
                           "text_encoders.llm.tokenizer_json"});
            break;
        case VERSION_HIDREAM_O1:
            ignore.insert({"lm_head.", "model.visual.deepstack_merger_list."});
            break;
        default:
            break;
    }
    return ignore;
}

}  // namespace setup
}  // namespace sd

// ---------------------------------------------------------------- backend lookups

ggml_backend_t RuviduZodizodudGGML::backend_for(SDBackendModule module) {
    // A missing manager and a backend the manager cannot supply end the same way: the failure is
    // logged and null is returned. The init sequence calls ensure_backend_pair for a module before
    // it builds that module's runners, so they are not handed a null backend.
    ggml_backend_t backend = backend_manager ? backend_manager->runtime_backend(module) : nullptr;
    if (backend == nullptr) {
        LOG_ERROR("failed to initialize %s backend", sd_backend_module_name(module));
    }
    return backend;
}

// Same contract as backend_for, for the backend that holds a module's weights instead of the one
// that computes with them. The two may differ, for example weights in CPU memory and computation
// on a GPU.
ggml_backend_t RuviduZodizodudGGML::params_backend_for(SDBackendModule module) {
    ggml_backend_t backend = backend_manager ? backend_manager->params_backend(module) : nullptr;
    if (backend == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", sd_backend_module_name(module));
    }
    return backend;
}

// The test stops at the first failure: if the runtime backend is missing, the params backend is
// not asked for and only one error is logged.
bool RuviduZodizodudGGML::ensure_backend_pair(SDBackendModule module) {
    return backend_for(module) != nullptr && params_backend_for(module) != nullptr;
}

// Row mode counts only when there is more than one device to spread rows over: row mode with two
// runtime backends gives true, with one it gives false. Only the diffusion and text encoder
// modules are examined. The answer feeds the LoRA mode decision in init.
bool RuviduZodizodudGGML::row_split_active() {
    if (!backend_manager) {
        return false;
    }
    for (SDBackendModule module : {SD_BACKEND_MODULE_DIFFUSION, SD_BACKEND_MODULE_TE}) {
        if (backend_manager->split_mode(module) == SD_BACKEND_SPLIT_ROW &&
            backend_manager->runtime_backends(module).size() > 1) {
            return true;
        }
    }
    return false;
}

// Gives the budget of the module's runtime backend, or 0 when no budget assignment exists. Init
// creates the assignment in step 2 and fixes its backend keys in step 10, so ask for a runner's
// budget after that.
uint64_t RuviduZodizodudGGML::max_graph_vram_bytes_for_module(SDBackendModule module) {
    ggml_backend_t backend = backend_for(module);
    if (!max_vram) {
        return 0;
    }
    return max_vram->bytes_for_backend(backend);
}

// The result runs parallel to the argument: limits[i] belongs to backends[i], and an empty list
// gives an empty result. Without a budget assignment every limit is 0. register_target hands this
// to the registration code as its vram_limits service.
std::vector<uint64_t> RuviduZodizodudGGML::layer_split_vram_limits_for_backends(
    const std::vector<ggml_backend_t>& backends) {
    std::vector<uint64_t> limits;
    limits.reserve(backends.size());
    for (ggml_backend_t b : backends) {
        limits.push_back(max_vram ? max_vram->bytes_for_backend(b) : 0);
    }
    return limits;
}

// ---------------------------------------------------------------- registration

bool RuviduZodizodudGGML::register_target(const sd::RunnerRegistrationTarget& target, SDBackendModule module,
                                          uint64_t* counter) {
    // Without both managers there is nothing to register with, so the call succeeds and leaves the
    // counter untouched. In init both exist from step 10 on, before the first runner is
    // registered.
    if (!model_manager || !backend_manager) {
        return true;
    }
    // The registration code reaches the weight manager and the budgets only through these
    // callbacks, which keeps it free of this class.
    sd::RegistrationServices services;
    // The callbacks capture their own shared pointer, so the manager stays alive as long as they
    // do. The vram_limits callback captures this instead and must not be called once the context
    // is gone.
    std::shared_ptr<ModelManager> manager = model_manager;
    // Passes a registration on field by field. The residency is converted with a plain cast, so
    // the registration's residency values and ModelManager::ResidencyMode must keep the same
    // numbering; a change to one needs the same change to the other.
    services.register_params = [manager](const sd::ParamRegistration& r, uint64_t* bytes) {
        return manager->register_param_tensors(r.description, r.tensors,
                                               static_cast<ModelManager::ResidencyMode>(r.residency),
                                               r.compute_backend, r.params_backend, bytes, r.row_split, r.deferred,
                                               r.usage);
    };
    services.set_split_buffer_type = [manager](ggml_backend_t backend, ggml_backend_buffer_type_t buft) {
        manager->set_split_buffer_type(backend, buft);
    };
    services.shape_supports_split = [](const ggml_tensor* t) {
        return ModelManager::tensor_shape_supports_split_buffer(t);
    };
    services.vram_limits = [this](const std::vector<ggml_backend_t>& backends) {
        return layer_split_vram_limits_for_backends(backends);
    };
    return sd::register_runner_params(target, module, *backend_manager, services, counter);
}

bool RuviduZodizodudGGML::register_runner_params(const std::string& desc,
                                                 const std::shared_ptr<DiffusionModelRunner>& component,
                                                 SDBackendModule module, uint64_t* counter) {
    // A null component counts as success, so an optional runner can be passed without a test at
    // the call. A caller that needs the runner has to check the pointer itself.
    if (!component) {
        return true;
    }
    return register_target(sd::prefixed_runner_target(desc, component.get()), module, counter);
}

bool RuviduZodizodudGGML::register_runner_params(const std::string& desc, const std::shared_ptr<VAE>& component,
                                                 SDBackendModule module, uint64_t* counter) {
    if (!component) {
        return true;
    }
    // The diffusion overload leaves this to prefixed_runner_target. An autoencoder lists its
    // parameters without being given a prefix, so its target is put together by hand.
    sd::RunnerRegistrationTarget target;
    target.description = desc;
    component->get_param_tensors(target.params);
    // The layer split configurer gets a raw pointer and does not own the autoencoder. The
    // context's shared pointer has to keep it alive for as long as the configurer may run.
    VAE* runner = component.get();
    target.configure_layer_split = sd::layer_split_configurer(runner);
    return register_target(target, module, counter);
}

// ---------------------------------------------------------------- model files

// Whether the files added to the loader from index first_file on hold any
// tensor of an autoencoder's decoder (every VAE layout names them so).
static bool holds_decoder_tensors(const ModelLoader& loader, size_t first_file) {
    // The file index keeps decoders of earlier files from counting. With two files already open,
    // first_file is 2 and entries with index 0 or 1 are skipped, so a decoder inside the main
    // checkpoint cannot vouch for a VAE file without one. The text may stand anywhere in the name,
    // so the role prefix does not matter.
    for (const auto& entry : loader.tensor_storage_map) {
        if (entry.second.file_index >= first_file && entry.second.name.find("decoder.") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Opens the role files in table order, then the ControlNet and the IP-Adapter, and only then
// converts names and sets the type override. The three flags are set to true on success but never
// reset, so the caller must pass them in as false. An unusable VAE, motion module, ControlNet or
// IP-Adapter ends the load, as does a text encoder of unknown layout; other role files that fail
// are logged and skipped.
bool RuviduZodizodudGGML::init_model_loader(ModelLoader& loader, const sd_ctx_params_t* params, bool& tae_opened,
                                            bool& audio_vae_opened, bool& control_net_opened) {
    // One row per path setting. The texts in before and failure are used as log format strings
    // with the path as sole argument, so each needs exactly one %s.
    struct Role {
        const char* path;
        const char* prefix;
        const char* before;
        const char* failure;
        int kind;  // 0 plain, 1 main model, 2 vae, 3 tae, 4 audio vae, 5 motion module, 6 T5, 7 language model,
                   // 8 CLIP-L, 9 CLIP-G
    };
    const Role roles[] = {
        {params->model_path, "", "loading model from '%s'", "init model loader from file failed: '%s'", 1},
        {params->diffusion_model_path, "model.diffusion_model.", "loading diffusion model from '%s'",
         "loading diffusion model from '%s' failed", 0},
        {params->high_noise_diffusion_model_path, "model.high_noise_diffusion_model.",
         "loading high noise diffusion model from '%s'", "loading diffusion model from '%s' failed", 0},
        {params->uncond_diffusion_model_path, "model.diffusion_model.uncond.",
         "loading unconditional diffusion model from '%s'", "loading unconditional diffusion model from '%s' failed",
         0},
        {params->clip_l_path, "clip_l.", "loading clip_l from '%s'", "loading clip_l from '%s' failed", 8},
        {params->clip_g_path, "clip_g.", "loading clip_g from '%s'", "loading clip_g from '%s' failed", 9},
        {params->clip_vision_path, "clip_vision.", "loading clip_vision from '%s'",
         "loading clip_vision from '%s' failed", 0},
        {params->t5xxl_path, "text_encoders.t5xxl.transformer.", "loading t5xxl from '%s'",
         "loading t5xxl from '%s' failed", 6},
        {params->pulid_weights_path, "model.diffusion_model.", "loading PuLID weights from '%s'",
         "loading PuLID weights from '%s' failed", 0},
        {params->llm_path, "text_encoders.llm.", "loading llm from '%s'", "loading llm from '%s' failed", 7},
        {params->llm_vision_path, "text_encoders.llm.visual.", "loading llm vision from '%s'",
         "loading llm vision from '%s' failed", 0},
        {params->vae_path, "vae.", "loading vae from '%s'", "loading vae from '%s' failed", 2},
        {params->taesd_path, "tae.", "loading tae from '%s'", "loading tae from '%s' failed", 3},
        {params->embeddings_connectors_path, "", "loading embeddings connectors from '%s'",
         "loading embeddings connectors from '%s' failed", 0},
        {params->audio_vae_path, "", "loading audio VAE from '%s'", "loading audio VAE weights from '%s' failed", 4},
        {params->motion_module_path, "model.diffusion_model.motion_module.",
         "loading motion module (AnimateDiff) from '%s'", "loading motion module from '%s' failed", 5},
    };
    for (const Role& role : roles) {
        // A null or empty path means the role is not wanted. It is skipped without a message.
        const std::string path = str_or_empty(role.path);
        if (path.empty()) {
            continue;
        }
        LOG_INFO(role.before, path.c_str());
        // Files this role adds get indexes from this count upward: with three files open, the
        // first new one has index 3. The VAE check and the motion module's layout step use the
        // count to look at this role's tensors alone.
        const size_t files_before = loader.file_paths.size();
        bool ok                   = false;
        if (role.kind >= 6 && role.kind <= 9) {
            // A text encoder is read in any layout it is saved in; one whose
            // tensors are of none fails the load, as its absence would go
            // unnoticed until the images came out wrong.
            static const TextEncoderRole text_roles[] = {TextEncoderRole::t5, TextEncoderRole::llm,
                                                         TextEncoderRole::clip_l, TextEncoderRole::clip_g};
            // The kind doubles as an index into the table above: 6 gives t5, 7 llm, 8 clip_l and 9
            // clip_g. The kind numbers and the order of text_roles must change together.
            const auto load = loader.init_text_encoder_from_file(path, text_roles[role.kind - 6], role.prefix);
            if (load == ModelLoader::TextEncoderLoad::unrecognised) {
                return false;
            }
            // Any result other than added or unrecognised leaves ok false. That leads to the
            // warning further down and on to the next role, not to a failed load.
            ok = load == ModelLoader::TextEncoderLoad::added;
        } else if (role.kind == 5) {
            // A motion module the caller named is what makes the video:
            // when it cannot be read the load fails with its reason, rather
            // than going on to a context that makes no video.
            std::string error;
            const std::string file = AnimateDiff::motion_module_file(path, error);
            // Three steps in a fixed order, each run only if the one before succeeded: find the
            // file to read, open it under the role prefix, then adapt the names of the tensors it
            // added. The last step needs the entries the second one puts in the map.
            if (file.empty() || !loader.init_from_file(file, role.prefix) ||
                !AnimateDiff::adopt_diffusers_layout(loader.tensor_storage_map, role.prefix, files_before, error)) {
                // The AnimateDiff steps can leave a reason in error. Opening the file does not
                // write to it, so an empty error falls back to the role's general message.
                if (error.empty()) {
                    LOG_ERROR(role.failure, path.c_str());
                } else {
                    LOG_ERROR("%s", error.c_str());
                }
                return false;
            }
            ok = true;
        } else {
            ok = loader.init_from_file(path, role.prefix);
        }
        // A VAE the caller named is what the images are decoded with: when
        // it cannot be used, the load fails rather than quietly decoding
        // with another one.
        if (role.kind == 2 && (!ok || !holds_decoder_tensors(loader, files_before))) {
            // Two cases share this exit: a file that could not be opened, and one that opened but
            // brought no decoder. ok tells them apart for the message.
            LOG_ERROR(ok ? "'%s' holds no VAE decoder tensors" : role.failure, path.c_str());
            return false;
        }
        if (!ok) {
            // Even a main model that fails does not end the load here, since component files may
            // still make up a complete set. If the files that did open name no family, init stops
            // at detection.
            if (role.kind == 1) {
                LOG_ERROR(role.failure, path.c_str());
            } else {
                LOG_WARN(role.failure, path.c_str());
            }
            if (role.kind == 2) {
                vae_load_failed = true;
            }
            continue;
        }
        // Only roles whose file was opened get this far, so the flags say that a file is in the
        // loader, not merely that a path was set.
        if (role.kind == 3) {
            tae_opened = true;
        } else if (role.kind == 4 || (role.kind == 1 && loader.folder_audio_vae)) {
            // A model folder (LTX audio-video, MiniMax H3) may bring its own
            // audio autoencoder: opening it opens that as an audio file would.
            audio_vae_opened = true;
        } else if (role.kind == 5) {
            has_motion_module = true;
        }
    }
    const std::string control_net_path = str_or_empty(params->control_net_path);
    if (!control_net_path.empty()) {
        // The file joins the shared loader without a name prefix: a name it
        // shares with the files opened so far would replace their record.
        ModelLoader own;
        // The file is first opened in a loader of its own, just to learn its tensor names. These
        // are compared with the shared loader's names before convert_tensors_name has changed
        // either side, and the loop stops at the first clash.
        bool ok = own.init_from_file(control_net_path, "");
        for (auto it = own.tensor_storage_map.begin(); ok && it != own.tensor_storage_map.end(); ++it) {
            if (loader.tensor_storage_map.count(it->first) != 0) {
                LOG_ERROR("ControlNet '%s' holds '%s', a tensor of the model", control_net_path.c_str(),
                          it->first.c_str());
                ok = false;
            }
        }
        // After a clash, ok is false and the second open is not tried, so the shared loader never
        // takes in the conflicting file.
        if (!ok || !loader.init_from_file(control_net_path, "")) {
            LOG_ERROR("init control net model loader from file failed: '%s'", control_net_path.c_str());
            return false;
        }
        control_net_opened = true;
    }
    const std::string ip_adapter_path = str_or_empty(params->ip_adapter_path);
    // Unlike most role files, a named adapter that cannot be opened ends the load. Step 23 of init
    // depends on this: it looks at the path setting alone and takes the tensors to be there.
    if (!ip_adapter_path.empty()) {
        if (!loader.init_from_file(ip_adapter_path, "")) {
            LOG_ERROR("init ip-adapter model loader from file failed: '%s'", ip_adapter_path.c_str());
            return false;
        }
    }
    // Runs after the last file is opened, so one pass covers the names of all files. Family
    // detection, the weight statistics and the runners come later and work with the converted
    // names.
    if (!loader.convert_tensors_name()) {
        return false;
    }
    const ggml_type wtype = sd_type_to_ggml_type(params->wtype);
    const std::string rules = str_or_empty(params->tensor_type_rules);
    // GGML_TYPE_COUNT stands for "no type chosen". Rules alone are enough to set the override;
    // they are then passed together with GGML_TYPE_COUNT as the type.
    if (wtype != GGML_TYPE_COUNT || !rules.empty()) {
        loader.set_wtype_override(wtype, rules);
    }
    return true;
}

// ---------------------------------------------------------------- the sequence

bool RuviduZodizodudGGML::init(const sd_ctx_params_t* params) {
    // The numbered steps below build on one another, and several read members that earlier steps
    // have set or changed. Any failure returns false at once without undoing anything, so the
    // members filled so far keep their values.
    if (params == nullptr) {
        LOG_ERROR("context setup: no settings given");
        return false;
    }
    // 1. settings
    n_threads = params->n_threads;
    // The settings record is const, while later steps may change these copies: step 9 works on the
    // backend specs, step 11 can clear stream_layers and step 12 eager_load. After that, read the
    // members and not params.
    use_mmap = params->use_mmap;
    stream_layers = params->stream_layers;
    eager_load = params->eager_load;
    backend_spec = str_or_empty(params->backend);
    params_backend_spec = str_or_empty(params->params_backend);
    split_mode_spec = str_or_empty(params->split_mode);
    auto_fit = params->auto_fit;

    // 2. VRAM budget
    max_vram = std::make_shared<sd::ggml_graph_cut::MaxVramAssignment>();
    // The default of 0 is in place before the text is parsed. The setting is parsed even when
    // empty, and a text that cannot be parsed ends the load.
    max_vram->reset(0.0f);
    {
        std::string error;
        if (!max_vram->parse(str_or_empty(params->max_vram), &error)) {
            LOG_ERROR("%s", error.c_str());
            return false;
        }
    }

    // 3. remote devices, before any backend exists
    add_rpc_devices(str_or_empty(params->rpc_servers));

    // 4. random generators
    const int rng_raw = raw_enum(params->rng_type);
    const int sampler_rng_raw = raw_enum(params->sampler_rng_type);
    rng = get_rng(rng_kind(rng_raw));
    // RNG_TYPE_COUNT means that the sampler has no choice of its own and takes over the main
    // generator, as it does when both settings are equal. The raw integers are compared, not the
    // mapped kinds: two different out-of-range values both map to CUDA_RNG and still lead to two
    // get_rng calls.
    if (sampler_rng_raw == RNG_TYPE_COUNT || sampler_rng_raw == rng_raw) {
        sampler_rng = rng;
    } else {
        sampler_rng = get_rng(rng_kind(sampler_rng_raw));
    }

    // 5. ggml's own messages go through the engine log
    ggml_log_set(sd_ggml_log_forward, nullptr);
    sd::install_graph_cut_runner_hooks();

    // 6. weight manager
    model_manager = std::make_shared<ModelManager>();
    model_manager->n_threads = n_threads;
    model_manager->loader.set_n_threads(n_threads);
    model_manager->enable_mmap = use_mmap;
    // The loader is a member of the weight manager, so this reference is valid only while
    // model_manager keeps pointing to the same object. The steps below use it to the end.
    ModelLoader& loader = model_manager->loader;

    // 7. model files
    bool tae_opened = false;
    bool audio_vae_opened = false;
    bool control_net_opened = false;
    if (!init_model_loader(loader, params, tae_opened, audio_vae_opened, control_net_opened)) {
        return false;
    }
    // Every file the loader opened, beyond those the settings name (the
    // other parts of a sharded file among them).
    for (const std::string& path : loader.file_paths) {
        input_files.add(path.c_str());
    }

    // 8. family
    version = loader.get_sd_version();
    // VERSION_COUNT is the loader's answer when it recognises no family. It must not get past this
    // point, as component creation has no creator for it.
    if (version == VERSION_COUNT) {
        // Name the file the family was looked for in: with component files
        // only, the main model path is empty and says nothing.
        std::string looked_in = str_or_empty(params->model_path);
        if (looked_in.empty()) looked_in = str_or_empty(params->diffusion_model_path);
        LOG_ERROR("get sd version from file failed: '%s'", looked_in.c_str());
        return false;
    }
    LOG_INFO("Version: %s ", version_name(version));
    // Refused before any backend or runner is made: these files hold no
    // image-generation model this build can run.
    if (version == VERSION_ESRGAN) {
        LOG_ERROR("'%s' holds an ESRGAN upscaler, not an image generation model",
                  str_or_empty(params->model_path).c_str());
        return false;
    }
    if (version == VERSION_SVD) {
        LOG_ERROR("'%s' holds an SVD video model, which cannot be loaded as an image generation model",
                  str_or_empty(params->model_path).c_str());
        return false;
    }

    // 9. automatic fit
    if (auto_fit) {
        // Needs the tensor table of the opened files and works on the two spec members that step
        // 10 turns into backends. It has to stay between those two steps.
        if (!sd::backend_fit::derive_backend_specs(loader, sd_type_to_ggml_type(params->wtype), *max_vram,
                                                   backend_spec, params_backend_spec)) {
            return false;
        }
    }

    // 10. backends
    backend_manager = std::make_shared<SDBackendManager>();
    {
        std::string error;
        if (!backend_manager->init(backend_spec.c_str(), params_backend_spec.c_str(), split_mode_spec.c_str(),
                                   &error)) {
            LOG_ERROR("backend config failed: %s", error.c_str());
            return false;
        }
    }
    // Only the diffusion pair is checked here, because the next steps query it. The text encoder,
    // VAE and ControlNet pairs are checked shortly before their runners are created.
    if (!ensure_backend_pair(SD_BACKEND_MODULE_DIFFUSION)) {
        return false;
    }
    {
        std::string error;
        // Has to wait until the backends exist and must come before the runner steps ask for the
        // budget of a particular backend.
        if (!max_vram->canonicalize_backend_keys(&error)) {
            LOG_ERROR("%s", error.c_str());
            return false;
        }
    }

    // 11. streaming
    if (stream_layers && !backend_manager->params_backend_is_cpu(SD_BACKEND_MODULE_DIFFUSION)) {
        LOG_WARN("--stream-layers has no effect unless diffusion params backend is cpu; ignoring");
        // Clearing the member matters beyond this message: the LoRA decision in step 14 and the
        // diffusion runners in step 22 both read it.
        stream_layers = false;
    }

    // 12. eager loading
    if (eager_load) {
        for (SDBackendModule module : {SD_BACKEND_MODULE_DIFFUSION, SD_BACKEND_MODULE_TE}) {
            // More than one runtime backend without row mode means the module is split by layers.
            // One such module turns eager loading off for the whole context: a text encoder split
            // over two devices is enough, even with the diffusion model on a single one. Row split
            // does not affect eager loading.
            if (backend_manager->split_mode(module) != SD_BACKEND_SPLIT_ROW &&
                backend_manager->runtime_backends(module).size() > 1) {
                LOG_WARN("--eager-load is not supported with graph-cut layer split; weights will be prepared lazily");
                eager_load = false;
                break;
            }
        }
    }

    // 13. weight statistics
    const WeightTypeStat wtype_stat = loader.get_wtype_stat();
    LOG_INFO("Weight type stat:                 %s", format_wtype_stat(wtype_stat).c_str());
    LOG_INFO("Conditioner weight type stat:     %s", format_wtype_stat(loader.get_conditioner_wtype_stat()).c_str());
    LOG_INFO("Diffusion model weight type stat: %s",
             format_wtype_stat(loader.get_diffusion_model_wtype_stat()).c_str());
    LOG_INFO("VAE weight type stat:             %s", format_wtype_stat(loader.get_vae_wtype_stat()).c_str());
    LOG_DEBUG("ggml tensor size = %d bytes", static_cast<int>(sizeof(ggml_tensor)));

    // 14. LoRA apply mode
    {
        bool int8 = false;
        // A single int8 tensor in any file is enough to set the flag, so the scan stops at the
        // first one.
        for (const auto& entry : loader.tensor_storage_map) {
            if (entry.second.is_int8_tensorwise) {
                int8 = true;
                break;
            }
        }
        // Placed here because it needs the backends from step 10 and the final stream_layers from
        // step 11, while step 15 already needs its result to know how to map the files.
        apply_lora_immediately = sd::setup::decide_lora_apply_immediately(
            raw_enum(params->lora_apply_mode), wtype_stat, int8, stream_layers, backend_for(SD_BACKEND_MODULE_DIFFUSION),
            params_backend_for(SD_BACKEND_MODULE_DIFFUSION), row_split_active());
    }
    // Applying LoRAs at once changes the weights themselves. Mapped files then need copy-on-write
    // pages, so that a write stays in this process and does not reach the file. Each page written
    // to becomes a private copy, which is the extra memory the warning below speaks of.
    model_manager->mmap_copy_on_write = apply_lora_immediately && use_mmap;
    if (apply_lora_immediately && use_mmap) {
        LOG_WARN("in mode 'immediately', LoRAs will cause extra memory usage with mmap");
    }

    // 15. file data
    loader.process_model_files(use_mmap, apply_lora_immediately && use_mmap);

    // 16. the checkpoint's noise schedule
    load_alphas_cumprod(loader);

    // 17. counters
    uint64_t te_bytes = 0;
    // Runners that share a backend module share a counter: both diffusion networks count here, and
    // the image, preview and audio autoencoders all count as VAE.
    uint64_t diffusion_bytes = 0;
    uint64_t vae_bytes = 0;
    uint64_t extension_bytes = 0;
    // A member, unlike the counters above, because create_control_net is given no counter to fill.
    control_net_params_bytes = 0;
    control_net_conv_direct = params->diffusion_conv_direct;

    // 18. tiny autoencoder
    bool preview_only = params->tae_preview_only;
    // These two versions are run with a TAE even if no taesd path was set. Clearing preview_only
    // makes it the main autoencoder, so create_autoencoders does not build the full VAE and
    // validation passes over the checkpoint's "first_stage_model." tensors.
    if (version == VERSION_SDXS_512_DS || version == VERSION_SDXS_09) {
        tae_opened = true;
        preview_only = false;
    } else if (version == VERSION_MINIMAX_H3 && tae_opened) {
        // With the flag cleared, the family's own video autoencoder is created as usual and its
        // tensors stay under validation.
        LOG_WARN("MiniMax-H3 does not have a compatible TAE; ignoring --taesd");
        tae_opened = false;
        preview_only = false;
    }

    // 19. text encoder and diffusion backends
    if (!ensure_backend_pair(SD_BACKEND_MODULE_TE) || !ensure_backend_pair(SD_BACKEND_MODULE_DIFFUSION)) {
        return false;
    }

    // 20. conditioner and diffusion runner(s), by family
    sd::setup::FamilySetup family{*this, *params, loader, loader.tensor_storage_map, str_or_empty(params->model_args),
                                  backend_for(SD_BACKEND_MODULE_TE), backend_for(SD_BACKEND_MODULE_DIFFUSION)};
    if (!sd::setup::create_family_components(family)) {
        return false;
    }
    // The creators deliver through members of the context, so their true result does not show that
    // both runners exist. The lines below dereference both pointers.
    if (!cond_stage_model || !diffusion_model) {
        LOG_ERROR("model family '%s' created no conditioner or no diffusion model", version_name(version));
        return false;
    }
    if (!sd::setup::check_conditioner_widths(*cond_stage_model, *diffusion_model, version)) {
        return false;
    }

    // 21. conditioner weights
    sd::setup::set_conditioner_max_graph_vram_bytes(*cond_stage_model,
                                                    max_graph_vram_bytes_for_module(SD_BACKEND_MODULE_TE));
    if (!register_runner_params("Conditioner model", cond_stage_model, SD_BACKEND_MODULE_TE, &te_bytes)) {
        return false;
    }

    // 22. diffusion weights
    diffusion_model->max_graph_vram_bytes = max_graph_vram_bytes_for_module(SD_BACKEND_MODULE_DIFFUSION);
    // Takes the member and not the setting, since step 11 may have switched streaming off.
    diffusion_model->set_stream_layers_enabled(stream_layers);
    if (!register_runner_params("Diffusion model", diffusion_model, SD_BACKEND_MODULE_DIFFUSION, &diffusion_bytes)) {
        return false;
    }
    // Only some model sets have this second network. It gets the same budget and streaming setting
    // as the first, and its bytes are added to the diffusion figure in the memory report.
    if (high_noise_diffusion_model) {
        high_noise_diffusion_model->max_graph_vram_bytes = max_graph_vram_bytes_for_module(SD_BACKEND_MODULE_DIFFUSION);
        high_noise_diffusion_model->set_stream_layers_enabled(stream_layers);
        if (!register_runner_params("High noise diffusion model", high_noise_diffusion_model,
                                    SD_BACKEND_MODULE_DIFFUSION, &diffusion_bytes)) {
            return false;
        }
    }

    // 23. IP-Adapter (with the CLIP vision tower it needs)
    if (!str_or_empty(params->ip_adapter_path).empty()) {
        if (!sd::setup::create_ip_adapter(family)) {
            return false;
        }
    }

    // 24. VAE backends
    if (!ensure_backend_pair(SD_BACKEND_MODULE_VAE)) {
        return false;
    }

    // 25. autoencoders
    if (!sd::setup::create_autoencoders(family, tae_opened, preview_only, &vae_bytes)) {
        return false;
    }

    // Has to follow step 25, which creates first_stage_model. Each network is compared with the
    // same autoencoder, the high-noise one only if the family made it.
    if (!sd::setup::check_latent_channels(*diffusion_model, "diffusion", *first_stage_model, get_latent_channel(),
                                          version) ||
        (high_noise_diffusion_model &&
         !sd::setup::check_latent_channels(*high_noise_diffusion_model, "high-noise diffusion", *first_stage_model,
                                           get_latent_channel(), version))) {
        return false;
    }

    // 26. audio autoencoder
    if (audio_vae_opened) {
        // audio_vae stays null when no audio file was opened, and step 31 reads that to decide on
        // the audio encoder exemption. Once a file was opened, a failure to create or register the
        // autoencoder ends the load.
        audio_vae = version == VERSION_MINIMAX_H3 ? sd::setup::create_minimax_h3_audio_vae(family)
                                                  : sd::setup::create_ltx_audio_vae(family);
        if (!audio_vae || !sd::setup::register_audio_vae(family, audio_vae, &vae_bytes)) {
            return false;
        }
    }

    // 27. direct convolution in the autoencoders
    if (params->vae_conv_direct) {
        LOG_INFO("Using Conv2d direct in the vae model");
        // Covers the main and the preview autoencoder. The audio autoencoder is not touched by
        // this setting.
        first_stage_model->conv2d_direct_enabled = true;
        if (preview_vae) {
            preview_vae->conv2d_direct_enabled = true;
        }
    }

    // 28. ControlNet
    if (control_net_opened) {
        // The ControlNet backends are asked for only when a ControlNet file is open, so a backend
        // that cannot be supplied does not hinder a context without one.
        if (!ensure_backend_pair(SD_BACKEND_MODULE_CONTROLNET) || !sd::setup::create_control_net(family)) {
            return false;
        }
    }

    // 29. generation extensions
    extensions.clear();
    std::set<std::string> extension_ignore;
    // Besides creating the extensions, this collects the tensor names that validation should pass
    // over for them; step 31 merges these into its ignore set.
    if (!sd::setup::create_extensions(family, &extension_bytes, &extension_ignore)) {
        return false;
    }

    // 30. flash attention
    if (params->flash_attn) {
        LOG_INFO("Using flash attention");
        sd::setup::set_conditioner_flash_attention(*cond_stage_model, true);
        sd::setup::set_clip_vision_flash_attention(*this, true);
        first_stage_model->flash_attn_enabled = true;
        if (preview_vae) {
            preview_vae->flash_attn_enabled = true;
        }
    }
    // flash_attn covers the diffusion networks as well as the parts above, while
    // diffusion_flash_attn alone leaves the text encoders, the vision tower and the autoencoders
    // as they were.
    if (params->flash_attn || params->diffusion_flash_attn) {
        LOG_INFO("Using flash attention in the diffusion model");
        diffusion_model->flash_attn_enabled = true;
        if (high_noise_diffusion_model) {
            high_noise_diffusion_model->flash_attn_enabled = true;
        }
    }

    // 31. validation and eager load
    LOG_DEBUG("validating model metadata");
    // Built from the final state of the TAE flags, which step 18 may have changed, and after the
    // last runner is registered. The set has to reach the manager before validation starts.
    const std::set<std::string> ignore =
        sd::setup::validation_ignore_set(version, tae_opened && !preview_only, extension_ignore,
                                          audio_vae != nullptr);
    model_manager->set_common_ignore_tensors(ignore);
    if (!model_manager->validate_registered_tensors()) {
        LOG_ERROR("model metadata validation failed");
        return false;
    }
    // A missing weight fails the load; one no network reads is said too, as
    // the images come out as if it were absent.
    model_manager->warn_unread_network_tensors();
    // The member is tested, since step 12 may have cleared it. Validation comes first, so a set
    // with missing weights fails before the time is spent on loading.
    if (eager_load) {
        if (!model_manager->load_all_params_eagerly()) {
            LOG_ERROR("model params eager load failed");
            return false;
        }
        LOG_DEBUG("model metadata validated; weights pre-loaded to params backend");
    } else {
        LOG_DEBUG("model metadata validated; weights will be prepared lazily");
    }

    // 32. memory report
    {
        struct Part {
            uint64_t bytes;
            SDBackendModule module;
        };
        const Part parts[] = {{te_bytes, SD_BACKEND_MODULE_TE},
                              {extension_bytes, SD_BACKEND_MODULE_PHOTOMAKER},
                              {diffusion_bytes, SD_BACKEND_MODULE_DIFFUSION},
                              {vae_bytes, SD_BACKEND_MODULE_VAE},
                              {control_net_params_bytes, SD_BACKEND_MODULE_CONTROLNET}};
        // where[i] belongs to parts[i], and the order differs from that of the report: extensions
        // are entry 1 there but are printed last. Reordering parts means adjusting the where
        // indexes in the log call too.
        const char* where[5] = {"N/A", "N/A", "N/A", "N/A", "N/A"};
        double vram = 0.0;
        double ram = 0.0;
        for (size_t i = 0; i < 5; i++) {
            // An empty part keeps "N/A" and its backend is not looked up, so a module that is not
            // in use cannot make the report fail the load.
            if (parts[i].bytes == 0) {
                continue;
            }
            ggml_backend_t pb = params_backend_for(parts[i].module);
            if (pb == nullptr) {
                return false;
            }
            // Bytes to units of 1024 * 1024, so 1610612736 bytes are shown as 1536.00MB.
            const double mb = static_cast<double>(parts[i].bytes) / 1024.0 / 1024.0;
            // The params backend decides the column, as it is where the weights are kept. Weights
            // held in CPU memory count as RAM even when the module computes on a GPU.
            if (sd_backend_is_cpu(pb)) {
                ram += mb;
                where[i] = "RAM";
            } else {
                vram += mb;
                where[i] = "VRAM";
            }
        }
        auto mb = [](uint64_t b) { return static_cast<double>(b) / 1024.0 / 1024.0; };
        LOG_INFO("total params memory size = %.2fMB (VRAM %.2fMB, RAM %.2fMB): text_encoders %.2fMB(%s), "
                 "diffusion_model %.2fMB(%s), vae %.2fMB(%s), controlnet %.2fMB(%s), extensions %.2fMB(%s)",
                 vram + ram, vram, ram, mb(te_bytes), where[0], mb(diffusion_bytes), where[2], mb(vae_bytes),
                 where[3], mb(control_net_params_bytes), where[4], mb(extension_bytes), where[1]);
    }

    // 33. prediction kind and denoiser
    if (!choose_prediction(raw_enum(params->prediction), loader)) {
        return false;
    }

    // 34. sigma tables of the CompVis-style denoisers
    refresh_compvis_denoiser_sigmas(denoiser.get(), alphas_cumprod);
    // Step 34 reads denoiser and alphas_cumprod, so it has to follow both the choice of prediction
    // in step 33 and the noise schedule loaded in step 16.
    return true;
}
