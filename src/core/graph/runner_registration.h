#pragma once
// Registering one component's weights with the weight manager, choosing for a
// module placed on several devices between a row split (each weight split
// across the devices) and a layer split (whole layers per device).
//
// The engine context collects the component's parameter map (and, for a
// conditioner, its usage map and row-split candidates) and the component's
// layer-split setters, and hands them here with the weight manager's entry
// points as services.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace sd {

// One call of the weight manager's registration (ModelManager::register_param_tensors).
struct ParamRegistration {
    std::string description;
    std::map<std::string, ggml_tensor*> tensors;
    int residency                  = 1;  // 0: read from disk per use, 1: resident
    ggml_backend_t compute_backend = nullptr;
    ggml_backend_t params_backend  = nullptr;
    bool row_split                 = false;
    bool deferred                  = false;  // device left open until the first graph
    const std::map<ggml_tensor*, ggml_op>* usage = nullptr;
};

struct RegistrationServices {
    std::function<bool(const ParamRegistration&, uint64_t* counter)> register_params;
    std::function<void(ggml_backend_t main_backend, ggml_backend_buffer_type_t buft)> set_split_buffer_type;
    std::function<bool(const ggml_tensor*)> shape_supports_split;
    // per-device byte limits of a layer split (the --max-vram budget of each backend)
    std::function<std::vector<uint64_t>(const std::vector<ggml_backend_t>&)> vram_limits;
    // free bytes of a device; unset: sd_backend_dev_memory
    std::function<size_t(ggml_backend_dev_t)> device_free;
};

struct RunnerRegistrationTarget {
    std::string description;
    std::map<std::string, ggml_tensor*> params;
    const std::map<ggml_tensor*, ggml_op>* usage = nullptr;
    // false for components without a split path (generation extensions)
    bool splittable = true;
    // row-split candidates by name (a conditioner's layer-split tensors); unset: every name
    std::function<std::set<std::string>()> row_split_candidates;
    // the component's set_runtime_backends, set_graph_cut_layer_split_backend_vram_limits and
    // set_graph_cut_layer_split_enabled(true), in this order
    std::function<void(const std::vector<ggml_backend_t>&, const std::vector<uint64_t>&)> configure_layer_split;
};

// The configure_layer_split of a component that has those three setters.
template <typename Component>
std::function<void(const std::vector<ggml_backend_t>&, const std::vector<uint64_t>&)> layer_split_configurer(
    Component* component) {
    return [component](const std::vector<ggml_backend_t>& backends, const std::vector<uint64_t>& limits) {
        component->set_runtime_backends(backends);
        component->set_graph_cut_layer_split_backend_vram_limits(limits);
        component->set_graph_cut_layer_split_enabled(true);
    };
}

// The target of a runner whose block tree lists its weights under the
// runner's name prefix (diffusion models, ControlNet, CLIP vision tower).
template <typename Component>
RunnerRegistrationTarget prefixed_runner_target(const std::string& description, Component* component) {
    RunnerRegistrationTarget target;
    target.description = description;
    component->get_param_tensors(target.params, component->prefix);
    target.configure_layer_split = layer_split_configurer(component);
    return target;
}

bool register_runner_params(const RunnerRegistrationTarget& target,
                            SDBackendModule module,
                            SDBackendManager& backends,
                            const RegistrationServices& services,
                            uint64_t* counter);

bool register_row_split_runner_params(const RunnerRegistrationTarget& target,
                                      SDBackendModule module,
                                      SDBackendManager& backends,
                                      const std::vector<ggml_backend_t>& runtime_backends,
                                      int residency,
                                      const RegistrationServices& services,
                                      uint64_t* counter);

bool register_layer_split_runner_params(const RunnerRegistrationTarget& target,
                                        SDBackendModule module,
                                        SDBackendManager& backends,
                                        const std::vector<ggml_backend_t>& runtime_backends,
                                        int residency,
                                        const RegistrationServices& services,
                                        uint64_t* counter);

}  // namespace sd
