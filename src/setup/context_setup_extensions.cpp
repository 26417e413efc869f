// Context setup for generation extensions: creation, init, weight
// registration and the name prefixes they want left alone.
#include "setup/context_setup_families.h"
#include "core/graph/runner_registration.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "extensions/generation_extension.h"

namespace sd {
namespace setup {

// Rebuilds the context's extension list from the settings, registers the weights of each extension
// kept and collects the names to be ignored. The created objects first pass through init, which
// fills a second list, and only that list is stored and registered. A failed init leaves the
// context with no extensions, while a failed registration returns with the list still in place and
// the earlier extensions already registered.
bool create_extensions(FamilySetup& s, uint64_t* counter, std::set<std::string>* ignore) {
    RuviduZodizodudGGML& sd = s.sd;
    sd.extensions.clear();
    std::vector<std::shared_ptr<GenerationExtension>> created = sd::extensions::make_extensions(s.params);
    if (!created.empty()) {
        GenerationExtensionInitContext init;
        init.ctx_params = &s.params;
        init.version = sd.version;
        init.tensor_storage_map = &s.loader.tensor_storage_map;
        init.model_loader = &s.loader;
        init.weight_manager = sd.model_manager;
        init.n_threads = sd.n_threads;
        // These callbacks capture the context by reference, so a copy kept by an extension is
        // usable only while the context lives.
        init.ensure_backend = [&sd](SDBackendModule m) { return sd.ensure_backend_pair(m); };
        init.get_runtime_backend = [&sd](SDBackendModule m) { return sd.backend_for(m); };
        init.get_params_backend = [&sd](SDBackendModule m) { return sd.params_backend_for(m); };
        std::vector<std::shared_ptr<GenerationExtension>> list;
        if (!sd::extensions::init_extensions(created, init, list)) {
            LOG_ERROR("generation extension init failed");
            return false;
        }
        sd.extensions = std::move(list);
    }
    for (const auto& e : sd.extensions) {
        std::map<std::string, ggml_tensor*> tensors;
        e->get_param_tensors(tensors);
        if (!sd.register_extension_params(e->name(), std::move(tensors), counter)) {
            return false;
        }
        // A null set means the caller does not want the ignored names; registration goes ahead
        // either way.
        if (ignore != nullptr) {
            e->add_ignore_tensors(*ignore);
        }
    }
    return true;
}

}  // namespace setup
}  // namespace sd

bool RuviduZodizodudGGML::register_extension_params(const std::string& desc,
                                                    std::map<std::string, ggml_tensor*> tensors, uint64_t* counter) {
    sd::RunnerRegistrationTarget target;
    target.description = desc;
    target.params = std::move(tensors);
    target.splittable = false;
    // The module is fixed, so every extension registers under the PhotoMaker module whatever its
    // description says.
    return register_target(target, SD_BACKEND_MODULE_PHOTOMAKER, counter);
}
