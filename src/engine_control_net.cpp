// Loading and unloading a ControlNet into a context that is already set up.
//
// A failed load must leave a working ControlNet in place, so the new file is
// opened (and, once runner creation is part of this build, registered and
// validated) before the loaded one is dropped.
//
// UNFINISHED: creating the ControlNet runner, finding its backends and
// registering its weights need the ControlNet runner and the context's
// backend lookups, which are not part of this build yet; after the file has
// been opened the load refuses with a logged reason.
#include <memory>

#include "core/util.h"
#include "engine_context.h"
#include "model_loader.h"
#include "model_manager.h"

namespace {
const char* const kControlNetDesc = "ControlNet";
}

bool RuviduZodizodudGGML::load_control_net_from_file(const std::string& path) {
    if (path.empty()) {
        LOG_ERROR("sd_ctx_load_control_net: empty path");
        return false;
    }
    if (model_manager == nullptr) {
        LOG_ERROR("sd_ctx_load_control_net: model_manager not initialized");
        return false;
    }
    // Open the file on its own first: a file that cannot be read must not
    // cost the ControlNet that is loaded now.
    auto candidate = std::make_unique<ModelLoader>();
    if (!candidate->init_from_file(path, "")) {
        LOG_ERROR("sd_ctx_load_control_net: failed to load '%s'", path.c_str());
        return false;
    }
    candidate->convert_tensors_name();

    LOG_ERROR("sd_ctx_load_control_net: creating a ControlNet runner is not available in this build");
    return false;
}

bool RuviduZodizodudGGML::unload_control_net() {
    if (control_net == nullptr) {
        return true;
    }
    if (model_manager != nullptr &&
        !model_manager->unregister_param_tensors(kControlNetDesc, &control_net_params_bytes)) {
        // Some of its weights are in use by a running graph: keep it.
        return false;
    }
    control_net.reset();
    control_net_params_bytes = 0;
    return true;
}
