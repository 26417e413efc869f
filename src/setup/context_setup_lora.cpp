// LoRA application: the apply mode decided at setup, the per-request entry
// point, the run-time adapters of each model part and the statistics after
// a request.
#include <chrono>

#include "setup/context_setup_internal.h"
#include "conditioning/conditioner.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "extensions/generation_extension.h"
#include "model/adapter/lora.h"
#include "model/diffusion/model.h"
#include "model/vae/vae.h"
#include "loading/model_manager.h"
#include "names/name_conversion.h"

namespace sd {
namespace setup {

// Chooses between merging LoRAs into the weights and applying them at run time, then carries out a
// request's LoRAs. apply_loras gathers the caller's entries and those of the extensions into one
// list of specs. With apply_lora_immediately set, that list goes to the model manager and the
// run-time adapters come off; otherwise the manager's list is emptied and each model part gets its
// own adapter stack. Clearing the other side first keeps a LoRA from counting twice.
// runtime_lora_models holds what the current run-time request loaded, and lora_stat reports from
// it.
bool decide_lora_apply_immediately(int mode, const WeightTypeStat& all_tensors, bool int8_tensorwise,
                                   bool stream_layers, ggml_backend_t diffusion_runtime,
                                   ggml_backend_t diffusion_params, bool row_split_active) {
    switch (mode) {
        case LORA_APPLY_AUTO: {
            // One quantised type among the weights is enough to rule out merging: a file mixing
            // F16 and Q4_0 tensors goes to run time. INT8 tensorwise weights count as quantised
            // whatever the type statistics say.
            bool quantised = int8_tensorwise;
            for (const auto& entry : all_tensors) {
                if (ggml_is_quantized(entry.first)) {
                    quantised = true;
                }
            }
            // Merging needs all four conditions. The backends are compared as handles, so F16
            // weights kept on a CPU backend but computed on a GPU backend are handled at run time.
            return !quantised && !stream_layers && diffusion_params == diffusion_runtime && !row_split_active;
        }
        // An explicit request skips the tests on quantised types, layer streaming and backends:
        // Q4_0 weights that auto mode sends to run time are merged here.
        case LORA_APPLY_IMMEDIATELY:
            if (int8_tensorwise) {
                LOG_WARN("INT8 tensorwise weights do not support the immediately LoRA apply mode; using at_runtime "
                         "instead");
                return false;
            }
            if (row_split_active) {
                LOG_WARN("row-split tensors do not support the immediately LoRA apply mode; LoRAs will not be "
                         "applied to them (use --lora-apply-mode at_runtime)");
                return false;
            }
            return true;
        default:
            return false;
    }
}

}  // namespace setup
}  // namespace sd

namespace {

// The run-time stack of the diffusion model serves both experts: a LoRA for
// the high-noise expert is loaded under that expert's names.
bool is_diffusion_or_high_noise_name(const std::string& name) {
    static const std::string high_noise = "lora.model.high_noise_diffusion_model.";
    // compare clamps its range to the length of the name, so a name shorter than the prefix is
    // merely unequal.
    return is_diffusion_model_name(name) || name.compare(0, high_noise.size(), high_noise) == 0;
}

}  // namespace

bool RuviduZodizodudGGML::apply_loras(const sd_lora_t* loras, uint32_t count) {
    std::vector<ModelManager::LoraSpec> specs;
    // A null array yields no specs, even with a nonzero count.
    for (uint32_t i = 0; loras != nullptr && i < count; i++) {
        ModelManager::LoraSpec spec;
        spec.path = loras[i].path != nullptr ? loras[i].path : "";
        spec.multiplier = loras[i].multiplier;
        spec.is_high_noise = loras[i].high_noise;
        // A LoRA the request names is never dropped silently: the picture
        // without it would not be what was asked for.
        spec.required = true;
        specs.push_back(spec);
        LOG_DEBUG("lora %s%s:%.2f", spec.is_high_noise ? "|high_noise|" : "", spec.path.c_str(), spec.multiplier);
    }
    for (const auto& extension : extensions) {
        extension->collect_loras(specs);
    }
    install_lora_model_factory();
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    if (apply_lora_immediately) {
        if (!model_manager) {
            if (!specs.empty()) {
                LOG_WARN("model manager is not available for immediate lora");
            }
        } else {
            // Adapters left by an earlier run-time request would otherwise act on top of the
            // merged weights.
            detach_runtime_loras();
            // The merge happens when the weights are next prepared; a file
            // that cannot even be opened fails the request now.
            for (const auto& spec : specs) {
                ModelLoader probe;
                if (spec.required && !probe.init_from_file(spec.path, "lora.")) {
                    LOG_ERROR("required lora load failed: %s", spec.path.c_str());
                    // The loop goes on after a failure, so each unreadable required file is logged
                    // in the same request.
                    ok = false;
                }
            }
            // One bad file out of two means that neither is merged: the manager gets an empty
            // list, which also replaces the previous request's. A request without LoRAs clears
            // earlier ones the same way.
            model_manager->set_loras(ok ? specs : std::vector<ModelManager::LoraSpec>{}, version);
        }
    } else {
        ok = apply_loras_at_runtime(specs);
    }
    if (!specs.empty() && ok) {
        // In the merge path this time covers opening the files and handing over the list, not the
        // merge itself.
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        LOG_INFO("apply_loras completed, taking %.2fs", ms / 1000.0);
    }
    return ok;
}

// Takes the adapter off each part that exists, then drops the loaded models. Clearing the list
// alone would not do, because a MultiLoraAdapter keeps its own shared pointers to the same models.
void RuviduZodizodudGGML::detach_runtime_loras() {
    if (cond_stage_model) {
        sd::setup::detach_conditioner_weight_adapter(*cond_stage_model);
    }
    for (auto* runner : {diffusion_model.get(), high_noise_diffusion_model.get()}) {
        if (runner != nullptr) {
            runner->set_weight_adapter(nullptr);
        }
    }
    if (first_stage_model) {
        first_stage_model->set_weight_adapter(nullptr);
    }
    runtime_lora_models.clear();
}

// Reads the files separately for each model part, with a name filter picking that part's tensors.
// Returns false once a required file fails; an optional one is skipped.
bool RuviduZodizodudGGML::apply_loras_at_runtime(const std::vector<ModelManager::LoraSpec>& specs) {
    if (model_manager) {
        model_manager->set_loras({}, version);
    }
    detach_runtime_loras();
    // This test comes after both resets, so that a request without LoRAs still removes those of
    // the previous one.
    if (specs.empty()) {
        return true;
    }
    const std::set<std::string> names = model_manager ? model_manager->tensor_names() : std::set<std::string>{};
    LOG_INFO("apply lora at runtime");
    bool ok = true;
    // A null result means either a failure or no tensors for this part; the callers then set no
    // adapter, and ok tells the two cases apart.
    auto stack = [&](SDBackendModule module, bool (*filter)(const std::string&)) -> std::shared_ptr<MultiLoraAdapter> {
        // Once a required file failed the request fails: the other parts
        // need not read it again.
        if (!ok) {
            return nullptr;
        }
        std::vector<std::shared_ptr<GGMLLoraModel>> models =
            load_runtime_loras_for_module(specs, names, module, filter, &ok);
        if (models.empty()) {
            return nullptr;
        }
        return std::make_shared<MultiLoraAdapter>(std::move(models));
    };
    if (cond_stage_model) {
        if (auto adapter = stack(SD_BACKEND_MODULE_TE, is_cond_stage_model_name)) {
            cond_stage_model->set_weight_adapter(adapter);
        }
    }
    if (diffusion_model) {
        if (auto adapter = stack(SD_BACKEND_MODULE_DIFFUSION, is_diffusion_or_high_noise_name)) {
            diffusion_model->set_weight_adapter(adapter);
            // Both experts share one adapter object, so the files are read once for the pair.
            if (high_noise_diffusion_model) {
                high_noise_diffusion_model->set_weight_adapter(adapter);
            }
        }
    }
    if (first_stage_model) {
        if (auto adapter = stack(SD_BACKEND_MODULE_VAE, is_first_stage_model_name)) {
            first_stage_model->set_weight_adapter(adapter);
        }
    }
    if (!ok) {
        // The text encoder may already carry its adapter when the diffusion part fails; detaching
        // leaves no part with half of the request applied.
        detach_runtime_loras();
        return ok;
    }
    // Tensors of a file that no model part took, or whose weight the model
    // does not have, change nothing: say so rather than report success.
    for (const auto& spec : specs) {
        // This further pass over the files serves the warnings alone: a file that cannot be read
        // or converted here is passed over and the result stays true.
        ModelLoader probe;
        probe.version = version;
        if (!probe.init_from_file(spec.path, spec.is_high_noise ? "lora.model.high_noise_" : "lora.") ||
            !probe.convert_tensors_name(lora_name_converter(names))) {
            continue;
        }
        std::vector<std::string> file_names;
        for (const auto& entry : probe.tensor_storage_map) {
            // Names outside the spec's tensor_prefix were left out of loading on purpose, so they
            // must not be reported as lacking a target.
            if (spec.tensor_prefix.empty() || starts_with(entry.first, spec.tensor_prefix)) {
                file_names.push_back(entry.first);
            }
        }
        warn_lora_tensors_without_target(spec.path, lora_names_without_target(file_names, names));
        warn_lora_tensors_on_unrun_layers(spec.path, lora_names_on_unrun_layers(file_names, version, names));
    }
    return ok;
}

// Returns the models with tensors for one module, in the order of the specs. A failed required
// file sets *ok to false but does not stop the loop, so later failures are logged too.
std::vector<std::shared_ptr<GGMLLoraModel>> RuviduZodizodudGGML::load_runtime_loras_for_module(
    const std::vector<ModelManager::LoraSpec>& specs, const std::set<std::string>& names, SDBackendModule module,
    const std::function<bool(const std::string&)>& filter, bool* ok) {
    std::vector<std::shared_ptr<GGMLLoraModel>> result;
    for (const auto& spec : specs) {
        std::shared_ptr<GGMLLoraModel> model = load_lora_model(spec, module, filter, names);
        if (!model) {
            if (spec.required) {
                LOG_ERROR("required lora load failed: %s", spec.path.c_str());
                if (ok != nullptr) {
                    *ok = false;
                }
            }
            continue;
        }
        // No tensors left after filtering is no error: a LoRA for the text encoder alone has
        // nothing for the autoencoder.
        if (model->lora_tensors.empty()) {
            continue;
        }
        model->preprocess_lora_tensors(names);
        const std::vector<std::string> unrun = model->tensors_on_unrun_layers(names, version);
        model->unrun_layer_tensors.insert(unrun.begin(), unrun.end());
        // The member list collects models across modules, so a file that feeds two parts is
        // entered twice, once for each.
        runtime_lora_models.push_back(model);
        result.push_back(model);
    }
    return result;
}

std::shared_ptr<GGMLLoraModel> RuviduZodizodudGGML::load_lora_model(const ModelManager::LoraSpec& spec,
                                                                    SDBackendModule module,
                                                                    const std::function<bool(const std::string&)>& filter,
                                                                    const std::set<std::string>& names) {
    ggml_backend_t runtime = backend_for(module);
    ggml_backend_t params = runtime != nullptr ? params_backend_for(module) : nullptr;
    if (runtime == nullptr || params == nullptr) {
        return nullptr;
    }
    std::string prefix;
    if (spec.is_high_noise) {
        LOG_DEBUG("high noise lora: %s", spec.path.c_str());
        prefix = "model.high_noise_";
    }
    // The marker keeps the ids apart when one file is used for both experts.
    const std::string id = (spec.is_high_noise ? "|high_noise|" : "") + spec.path;
    auto model = std::make_shared<GGMLLoraModel>(id, runtime, spec.path, prefix, version, runtime, &names);
    std::function<bool(const std::string&)> effective = filter;
    if (!spec.tensor_prefix.empty()) {
        const std::string tensor_prefix = spec.tensor_prefix;
        // The filter and the prefix are captured by value, so the function does not depend on the
        // spec's lifetime. A name must pass both tests; an empty filter accepts any name under the
        // prefix.
        effective = [tensor_prefix, filter](const std::string& name) {
            return name.compare(0, tensor_prefix.size(), tensor_prefix) == 0 && (!filter || filter(name));
        };
    }
    if (!model->load_from_file(n_threads, effective)) {
        LOG_WARN("load lora tensors from %s failed", spec.path.c_str());
        return nullptr;
    }
    model->multiplier = spec.multiplier;
    return model;
}

void RuviduZodizodudGGML::lora_stat() {
    LOG_INFO("runtime_lora_models:");
    // The list is empty after a merge or a failed run-time request, leaving just the heading in
    // the log.
    for (const auto& model : runtime_lora_models) {
        if (auto* m = dynamic_cast<GGMLLoraModel*>(model.get())) {
            m->log_application_stats(true);
        }
    }
}
