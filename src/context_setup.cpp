// Context setup: from a filled settings record to a ready engine context.
//
// The sequence opens every model file into the weight manager's loader under
// its role prefix, detects the model family, places every module on its
// backends, creates and registers the family's runners, validates the
// registered weights against the files and chooses the prediction kind.
//
// Families whose networks are not part of this build yet (every transformer
// family, SVD video, ESRGAN, the tiny autoencoders, ControlNet, IP-Adapter,
// audio autoencoders) are refused with a message naming what is missing,
// instead of producing a context that fails later.
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "context_setup_internal.h"
#include "core/backend_fit_loader.h"
#include "core/ggml_extend.h"
#include "core/ggml_graph_cut.h"
#include "core/graph_cut_runner.h"
#include "core/runner_registration.h"
#include "core/util.h"
#include "engine_context.h"
#include "model/diffusion/unet.h"
#include "model/vae/auto_encoder_kl.h"
#include "model_loader.h"
#include "model_manager.h"
#include "runtime/denoiser.h"
#include "runtime/rng_impl.h"

namespace {

// Host strings may be null. Mapping null to an empty string lets the setup treat both as "not
// given", and the copy does not depend on the host's buffer.
std::string str_or_empty(const char* s) {
    return s != nullptr ? std::string(s) : std::string();
}

// Entries are joined with "|". The name is right-aligned to 8 characters and the count
// left-aligned to 5, so 1000 tensors of f16 print as "     f16: 1000 ".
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

// The range check guards the array index. VERSION_COUNT, which init treats as "no family found",
// also comes out as "unknown".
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
    // The memcpy below copies sizeof(int) bytes out of the field, so an enum of another size must
    // stop the compilation.
    static_assert(sizeof(E) == sizeof(int), "settings enums are int-sized");
    int value = 0;
    std::memcpy(&value, &field, sizeof(value));
    return value;
}

// Takes the stored integer from raw_enum. A value outside the known kinds falls to the default
// branch instead of being rejected.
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

// Depends on the declaration order of SDVersion: every value from VERSION_SD1 up to, but not
// including, VERSION_SVD counts as a UNet image family. A new enumerator placed in that range is
// accepted by init.
bool is_unet_image_family(SDVersion version) {
    return version >= VERSION_SD1 && version < VERSION_SVD;
}

}  // namespace

// ---------------------------------------------------------------- backend lookups

ggml_backend_t RuviduZodizodudGGML::backend_for(SDBackendModule module) {
    // A missing manager and a failed lookup both end as null with one logged error, so callers
    // only need to test the pointer.
    ggml_backend_t backend = backend_manager ? backend_manager->runtime_backend(module) : nullptr;
    if (backend == nullptr) {
        LOG_ERROR("failed to initialize %s backend", sd_backend_module_name(module));
    }
    return backend;
}

ggml_backend_t RuviduZodizodudGGML::params_backend_for(SDBackendModule module) {
    ggml_backend_t backend = backend_manager ? backend_manager->params_backend(module) : nullptr;
    if (backend == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", sd_backend_module_name(module));
    }
    return backend;
}

// The params backend is not requested if the runtime backend fails, so one failure logs one error.
bool RuviduZodizodudGGML::ensure_backend_pair(SDBackendModule module) {
    return backend_for(module) != nullptr && params_backend_for(module) != nullptr;
}

// Row mode alone is not enough: with a single runtime backend there is nothing to split across.
// Either the diffusion model or the text encoder is enough to make this true; the VAE is not
// considered.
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

uint64_t RuviduZodizodudGGML::max_graph_vram_bytes_for_module(SDBackendModule module) {
    ggml_backend_t backend = backend_for(module);
    // Without an assignment the limit is 0, the same value layer_split_vram_limits_for_backends
    // gives in that case.
    if (!max_vram) {
        return 0;
    }
    return max_vram->bytes_for_backend(backend);
}

// The result runs parallel to the input: limits[i] belongs to backends[i], so a backend listed
// twice gets two entries.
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
    // Without both managers nothing is registered and the counter is left alone, yet the call
    // reports success.
    if (!model_manager || !backend_manager) {
        return true;
    }
    sd::RegistrationServices services;
    // The callbacks copy this shared pointer, so the manager lives as long as they do. vram_limits
    // captures this instead and must not be called after the engine is gone.
    std::shared_ptr<ModelManager> manager = model_manager;
    services.register_params = [manager](const sd::ParamRegistration& r, uint64_t* bytes) {
        // The residency value is cast straight across, so the registration side and
        // ModelManager::ResidencyMode must keep the same numbering.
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

// Collects the runner's tensors under its own prefix and hands them to register_target. A null
// component counts as success, so callers need no check for an optional part.
bool RuviduZodizodudGGML::register_runner_params(const std::string& desc,
                                                 const std::shared_ptr<DiffusionModelRunner>& component,
                                                 SDBackendModule module, uint64_t* counter) {
    if (!component) {
        return true;
    }
    sd::RunnerRegistrationTarget target;
    target.description = desc;
    component->get_param_tensors(target.params, component->prefix);
    // The layer split configurer is given a raw pointer; component keeps the runner alive during
    // this call.
    DiffusionModelRunner* runner = component.get();
    target.configure_layer_split = sd::layer_split_configurer(runner);
    return register_target(target, module, counter);
}

// Same path as the diffusion overload, except that the VAE supplies its tensor names without a
// prefix argument.
bool RuviduZodizodudGGML::register_runner_params(const std::string& desc, const std::shared_ptr<VAE>& component,
                                                 SDBackendModule module, uint64_t* counter) {
    if (!component) {
        return true;
    }
    sd::RunnerRegistrationTarget target;
    target.description = desc;
    component->get_param_tensors(target.params);
    VAE* runner = component.get();
    target.configure_layer_split = sd::layer_split_configurer(runner);
    return register_target(target, module, counter);
}

// ---------------------------------------------------------------- model files

bool RuviduZodizodudGGML::init_model_loader(ModelLoader& loader, const sd_ctx_params_t* params, bool& tae_opened,
                                            bool& audio_vae_opened, bool& control_net_opened) {
    // One row per model file. The before and failure texts are printf formats that must each take
    // exactly one string, the path. kind selects what else happens when the file opens or fails.
    struct Role {
        const char* path;
        const char* prefix;
        const char* before;
        const char* failure;
        int kind;  // 0 plain, 1 main model, 2 vae, 3 tae, 4 audio vae, 5 motion module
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
        {params->clip_l_path, "clip_l.", "loading clip_l from '%s'", "loading clip_l from '%s' failed", 0},
        {params->clip_g_path, "clip_g.", "loading clip_g from '%s'", "loading clip_g from '%s' failed", 0},
        {params->clip_vision_path, "clip_vision.", "loading clip_vision from '%s'",
         "loading clip_vision from '%s' failed", 0},
        {params->t5xxl_path, "text_encoders.t5xxl.transformer.", "loading t5xxl from '%s'",
         "loading t5xxl from '%s' failed", 0},
        {params->pulid_weights_path, "model.diffusion_model.", "loading PuLID weights from '%s'",
         "loading PuLID weights from '%s' failed", 0},
        {params->llm_path, "text_encoders.llm.", "loading llm from '%s'", "loading llm from '%s' failed", 0},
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
    // A file that fails to open does not end the loop. For the main model only the log level
    // differs; init stops later if no model family can be detected from what was loaded.
    for (const Role& role : roles) {
        const std::string path = str_or_empty(role.path);
        if (path.empty()) {
            continue;
        }
        LOG_INFO(role.before, path.c_str());
        const bool ok = loader.init_from_file(path, role.prefix);
        if (!ok) {
            if (role.kind == 1) {
                LOG_ERROR(role.failure, path.c_str());
            } else {
                LOG_WARN(role.failure, path.c_str());
            }
            // Remembered for the autoencoder step, which then scales the convolutions of the VAE
            // it builds.
            if (role.kind == 2) {
                vae_load_failed = true;
            }
            continue;
        }
        // These flags are set only after a successful open. A tiny autoencoder or audio file that
        // fails therefore costs a warning here and does not trigger the refusals in init.
        if (role.kind == 3) {
            tae_opened = true;
        } else if (role.kind == 4) {
            audio_vae_opened = true;
        } else if (role.kind == 5) {
            has_motion_module = true;
        }
    }
    const std::string control_net_path = str_or_empty(params->control_net_path);
    if (!control_net_path.empty()) {
        // Unlike the files in the table, a ControlNet or IP-Adapter that cannot be opened ends the
        // setup.
        if (!loader.init_from_file(control_net_path, "")) {
            LOG_ERROR("init control net model loader from file failed: '%s'", control_net_path.c_str());
            return false;
        }
        control_net_opened = true;
    }
    const std::string ip_adapter_path = str_or_empty(params->ip_adapter_path);
    if (!ip_adapter_path.empty()) {
        if (!loader.init_from_file(ip_adapter_path, "")) {
            LOG_ERROR("init ip-adapter model loader from file failed: '%s'", ip_adapter_path.c_str());
            return false;
        }
    }
    // Name conversion waits until the last file is open, so tensors from all of them pass through
    // it before the type override is set.
    loader.convert_tensors_name();
    const ggml_type wtype = sd_type_to_ggml_type(params->wtype);
    const std::string rules = str_or_empty(params->tensor_type_rules);
    // GGML_TYPE_COUNT stands for "no type requested". Rules alone are enough to set an override,
    // in which case that value is passed along with them.
    if (wtype != GGML_TYPE_COUNT || !rules.empty()) {
        loader.set_wtype_override(wtype, rules);
    }
    return true;
}

// ---------------------------------------------------------------- the sequence

bool RuviduZodizodudGGML::init(const sd_ctx_params_t* params) {
    if (params == nullptr) {
        LOG_ERROR("context setup: no settings given");
        return false;
    }
    // 1. settings
    n_threads = params->n_threads;
    use_mmap = params->use_mmap;
    stream_layers = params->stream_layers;
    eager_load = params->eager_load;
    // The specs are kept as copies because automatic fit is handed backend_spec and
    // params_backend_spec before the backends are made from them.
    backend_spec = str_or_empty(params->backend);
    params_backend_spec = str_or_empty(params->params_backend);
    split_mode_spec = str_or_empty(params->split_mode);
    auto_fit = params->auto_fit;

    // 2. VRAM budget
    max_vram = std::make_shared<sd::ggml_graph_cut::MaxVramAssignment>();
    // The zero default goes in before the host's text is parsed. Backend names in that text are
    // only canonicalized in step 10, once the backends have been set up.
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
    // RNG_TYPE_COUNT means the sampler has no choice of its own. When the object is shared,
    // numbers drawn by one user advance the other's sequence. The raw values are compared, so two
    // different unknown values, say 50 and 60, give two separate generators of the same kind.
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
    // This reference points into model_manager, so the manager must not be replaced during the
    // rest of the setup.
    ModelLoader& loader = model_manager->loader;

    // 7. model files
    bool tae_opened = false;
    bool audio_vae_opened = false;
    bool control_net_opened = false;
    if (!init_model_loader(loader, params, tae_opened, audio_vae_opened, control_net_opened)) {
        return false;
    }

    // 8. family
    version = loader.get_sd_version();
    // Detection works on the tensors gathered from all files, so this is also where a main model
    // that failed to open is caught if nothing else identifies a family.
    if (version == VERSION_COUNT) {
        LOG_ERROR("get sd version from file failed: '%s'", str_or_empty(params->model_path).c_str());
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
    // The general family check below would turn this version away as well; testing it first gives
    // the user a more precise message.
    if (version == VERSION_SVD) {
        LOG_ERROR("'%s' holds an SVD video model, which cannot be loaded as an image generation model",
                  str_or_empty(params->model_path).c_str());
        return false;
    }
    if (!is_unet_image_family(version)) {
        LOG_ERROR("model family '%s' is not supported by this build yet", version_name(version));
        return false;
    }

    // 9. automatic fit
    if (auto_fit) {
        // Must come before the backend manager is initialised, since that reads the two spec
        // strings passed here. It also needs the opened files and the parsed VRAM budget.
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
    // The LoRA decision in step 14 asks for both diffusion backends, so a missing one ends the
    // setup here.
    if (!ensure_backend_pair(SD_BACKEND_MODULE_DIFFUSION)) {
        return false;
    }
    {
        std::string error;
        // Done before the per-module graph limits are read in steps 21, 22 and 25, because those
        // look the budget up by backend.
        if (!max_vram->canonicalize_backend_keys(&error)) {
            LOG_ERROR("%s", error.c_str());
            return false;
        }
    }

    // 11. streaming
    if (stream_layers && !backend_manager->params_backend_is_cpu(SD_BACKEND_MODULE_DIFFUSION)) {
        // The flag is cleared as well as warned about, because the LoRA decision and the diffusion
        // runner read it later.
        LOG_WARN("--stream-layers has no effect unless diffusion params backend is cpu; ignoring");
        stream_layers = false;
    }

    // 12. eager loading
    if (eager_load) {
        // Several runtime backends without row mode mean a layer split. One such module turns
        // eager loading off for all of them: a text encoder on two devices in layer mode is
        // enough, even if diffusion runs on one. The setup goes on with lazy loading.
        for (SDBackendModule module : {SD_BACKEND_MODULE_DIFFUSION, SD_BACKEND_MODULE_TE}) {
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
        // A single tensor stored as tensorwise int8 is enough to set this, so the scan stops at
        // the first.
        bool int8 = false;
        for (const auto& entry : loader.tensor_storage_map) {
            if (entry.second.is_int8_tensorwise) {
                int8 = true;
                break;
            }
        }
        // Placed after step 11 so that stream_layers has its final value, and before the file data
        // is processed, which depends on the result.
        apply_lora_immediately = sd::setup::decide_lora_apply_immediately(
            raw_enum(params->lora_apply_mode), wtype_stat, int8, stream_layers, backend_for(SD_BACKEND_MODULE_DIFFUSION),
            params_backend_for(SD_BACKEND_MODULE_DIFFUSION), row_split_active());
    }
    // Merging a LoRA changes weight data. With mapped files the changed pages need private copies,
    // which is the extra memory the warning below speaks of.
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
    uint64_t diffusion_bytes = 0;
    uint64_t vae_bytes = 0;
    uint64_t extension_bytes = 0;
    // This counter is a member, unlike the locals above, so a value from an earlier run has to be
    // cleared.
    control_net_params_bytes = 0;
    control_net_conv_direct = params->diffusion_conv_direct;

    // 18. tiny autoencoder
    bool preview_only = params->tae_preview_only;
    // The two SDXS families need the tiny autoencoder itself, not just its previews. Setting both
    // flags here sends them into the refusal below even if the host gave no file or asked for
    // previews only.
    if (version == VERSION_SDXS_512_DS || version == VERSION_SDXS_09) {
        tae_opened = true;
        preview_only = false;
    }
    if (tae_opened && !preview_only) {
        LOG_ERROR("the tiny autoencoder (TAE) that '%s' needs for encoding and decoding is not available in this "
                  "build",
                  version_name(version));
        return false;
    }
    // Only the preview case gets this far. It is optional, so the file is ignored with a warning
    // and the setup continues.
    if (tae_opened) {
        LOG_WARN("tiny autoencoder previews are not available in this build; ignoring --taesd");
        tae_opened = false;
    }
    if (control_net_opened) {
        LOG_ERROR("ControlNet is not available in this build; cannot use '%s'",
                  str_or_empty(params->control_net_path).c_str());
        return false;
    }
    // init_model_loader reports no flag for the IP-Adapter, so the path is tested instead. A path
    // that could not be opened has already ended the setup.
    if (!str_or_empty(params->ip_adapter_path).empty()) {
        LOG_ERROR("IP-Adapter is not available in this build; cannot use '%s'",
                  str_or_empty(params->ip_adapter_path).c_str());
        return false;
    }
    // Tests the flag, not the path: an audio file that failed to open was only warned about, and
    // image generation can go on without it.
    if (audio_vae_opened) {
        LOG_ERROR("audio autoencoders are not available in this build; cannot use '%s'",
                  str_or_empty(params->audio_vae_path).c_str());
        return false;
    }

    // 19. text encoder and diffusion backends
    if (!ensure_backend_pair(SD_BACKEND_MODULE_TE) || !ensure_backend_pair(SD_BACKEND_MODULE_DIFFUSION)) {
        return false;
    }

    // 20. conditioner and diffusion runner (the UNet row)
    {
        std::map<std::string, std::string> embeddings;
        // The null test is part of the loop condition, so a count without an array reads nothing.
        for (uint32_t i = 0; params->embeddings != nullptr && i < params->embedding_count; i++) {
            const std::string name = str_or_empty(params->embeddings[i].name);
            // The first entry wins when a name occurs twice; later paths under that name are
            // dropped.
            if (embeddings.find(name) == embeddings.end()) {
                embeddings[name] = str_or_empty(params->embeddings[i].path);
            }
        }
        cond_stage_model = sd::setup::create_clip_conditioner(backend_for(SD_BACKEND_MODULE_TE),
                                                              loader.tensor_storage_map, embeddings, version,
                                                              model_manager);
        // Nothing is logged here before giving up, and the later steps dereference the
        // conditioner, so a null one must not pass.
        if (!cond_stage_model) {
            return false;
        }
        auto unet = std::make_shared<UNetModelRunner>(backend_for(SD_BACKEND_MODULE_DIFFUSION),
                                                      loader.tensor_storage_map, "model.diffusion_model", version,
                                                      model_manager);
        if (params->diffusion_conv_direct) {
            LOG_INFO("Using Conv2d direct in the diffusion model");
            unet->conv2d_direct_enabled = true;
        }
        diffusion_model = unet;
    }

    // 21. conditioner weights
    sd::setup::set_conditioner_max_graph_vram_bytes(*cond_stage_model,
                                                    max_graph_vram_bytes_for_module(SD_BACKEND_MODULE_TE));
    // The graph memory limit is set on the conditioner before its weights are registered. te_bytes
    // collects their size for the report in step 32.
    if (!register_runner_params("Conditioner model", cond_stage_model, SD_BACKEND_MODULE_TE, &te_bytes)) {
        return false;
    }

    // 22. diffusion weights
    diffusion_model->max_graph_vram_bytes = max_graph_vram_bytes_for_module(SD_BACKEND_MODULE_DIFFUSION);
    // Uses the value left by step 11, so streaming is on only with diffusion weights kept on a CPU
    // params backend.
    diffusion_model->set_stream_layers_enabled(stream_layers);
    if (!register_runner_params("Diffusion model", diffusion_model, SD_BACKEND_MODULE_DIFFUSION, &diffusion_bytes)) {
        return false;
    }

    // 24. VAE backends
    if (!ensure_backend_pair(SD_BACKEND_MODULE_VAE)) {
        return false;
    }

    // 25. autoencoder
    const int vae_format = raw_enum(params->vae_format);
    if (vae_format < SD_VAE_FORMAT_AUTO || vae_format > SD_VAE_FORMAT_WAN) {
        LOG_WARN("invalid VAE format override, using auto");
    }
    LOG_INFO("using VAE for encoding / decoding");
    {
        auto vae = std::make_shared<AutoEncoderKL>(backend_for(SD_BACKEND_MODULE_VAE), loader.tensor_storage_map,
                                                   "first_stage_model", false, false, version, model_manager);
        // Relies on the SDXL variants being declared next to each other in SDVersion, from
        // VERSION_SDXL to VERSION_SDXL_SSD1B.
        const bool sdxl = version >= VERSION_SDXL && version <= VERSION_SDXL_SSD1B;
        // An SDXL model without a separate VAE path, the force flag or a VAE file that failed to
        // open each lead to scaling. The last test covers a path that was given but unusable,
        // which the first would miss. The factor is 1/32 = 0.03125, logged as 0.031.
        if ((sdxl && str_or_empty(params->vae_path).empty()) || params->force_sdxl_vae_conv_scale ||
            vae_load_failed) {
            const float scale = 1.0f / 32.0f;
            LOG_WARN("No valid VAE specified with --vae or --force-sdxl-vae-conv-scale flag set, using Conv2D scale "
                     "%.3f",
                     scale);
            vae->set_conv2d_scale(scale);
        }
        first_stage_model = vae;
    }
    // As with the other two models, the graph limit is set before the weights are registered.
    first_stage_model->max_graph_vram_bytes = max_graph_vram_bytes_for_module(SD_BACKEND_MODULE_VAE);
    if (!register_runner_params("VAE", first_stage_model, SD_BACKEND_MODULE_VAE, &vae_bytes)) {
        return false;
    }

    // 27. direct convolution in the autoencoder
    if (params->vae_conv_direct) {
        LOG_INFO("Using Conv2d direct in the vae model");
        first_stage_model->conv2d_direct_enabled = true;
    }

    // 29. identity extensions: created disabled in this build
    extensions.clear();
    // These two extensions are optional, so a given path only produces a warning, unlike the
    // ControlNet and IP-Adapter paths, which end the setup.
    if (!str_or_empty(params->photo_maker_path).empty()) {
        LOG_WARN("PhotoMaker is not available in this build; '%s' is not used",
                 str_or_empty(params->photo_maker_path).c_str());
    }
    if (!str_or_empty(params->pulid_weights_path).empty()) {
        LOG_WARN("PuLID is not available in this build; '%s' is not used",
                 str_or_empty(params->pulid_weights_path).c_str());
    }

    // 30. flash attention
    if (params->flash_attn) {
        // The general switch covers the conditioner, the autoencoder and the diffusion model;
        // diffusion_flash_attn alone reaches only the last of these, through the test below.
        LOG_INFO("Using flash attention");
        sd::setup::set_conditioner_flash_attention(*cond_stage_model, true);
        first_stage_model->flash_attn_enabled = true;
    }
    if (params->flash_attn || params->diffusion_flash_attn) {
        LOG_INFO("Using flash attention in the diffusion model");
        diffusion_model->flash_attn_enabled = true;
    }

    // 31. validation and eager load
    LOG_DEBUG("validating model metadata");
    std::set<std::string> ignore = {"model.diffusion_model.__x0__", "model.diffusion_model.__32x32__",
                                    "model.diffusion_model.__index_timestep_zero__"};
    // The ignored names must be in place before validation runs on the next line. Validation
    // itself has to follow all three registrations, since it checks the registered tensors.
    model_manager->set_common_ignore_tensors(ignore);
    if (!model_manager->validate_registered_tensors()) {
        LOG_ERROR("model metadata validation failed");
        return false;
    }
    // Reads the flag as step 12 left it, so a layer split ends up in the lazy branch. Loading
    // comes after validation, so no weights are loaded eagerly for a model whose metadata does not
    // match.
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
        // The position in this table is also the index into where. The log call below prints in
        // another order, 0, 2, 3, 4, 1, so moving a row means changing those indices too.
        const Part parts[] = {{te_bytes, SD_BACKEND_MODULE_TE},
                              {extension_bytes, SD_BACKEND_MODULE_PHOTOMAKER},
                              {diffusion_bytes, SD_BACKEND_MODULE_DIFFUSION},
                              {vae_bytes, SD_BACKEND_MODULE_VAE},
                              {control_net_params_bytes, SD_BACKEND_MODULE_CONTROLNET}};
        const char* where[5] = {"N/A", "N/A", "N/A", "N/A", "N/A"};
        double vram = 0.0;
        double ram = 0.0;
        for (size_t i = 0; i < 5; i++) {
            // A part without bytes keeps "N/A" and its backend is not looked up. Extensions and
            // ControlNet have a zero count here, so a backend missing for them cannot fail the
            // setup.
            if (parts[i].bytes == 0) {
                continue;
            }
            ggml_backend_t pb = params_backend_for(parts[i].module);
            if (pb == nullptr) {
                return false;
            }
            // MB means 1024 * 1024 bytes: 2147483648 bytes are reported as 2048.00MB.
            const double mb = static_cast<double>(parts[i].bytes) / 1024.0 / 1024.0;
            // Counts by where the weights are stored, not where they are computed: a model run on
            // a GPU with its params backend on the CPU adds to RAM.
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
        // Stopping here keeps the sigma refresh below from working on a denoiser whose prediction
        // kind could not be chosen.
        return false;
    }

    // 34. sigma tables of the CompVis-style denoisers
    refresh_compvis_denoiser_sigmas(denoiser.get(), alphas_cumprod);
    // Reached only when every required step has succeeded. On an earlier false the members filled
    // so far stay as they are, so the engine must not be used for generation.
    return true;
}
