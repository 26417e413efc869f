// The conditioner side of context setup: creating the CLIP conditioner of
// the UNet families and handing its weights to the weight manager.
#include <memory>

#include "conditioning/conditioner.h"
#include "setup/context_setup_internal.h"
#include "core/graph/runner_registration.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"

namespace sd {
namespace setup {

// Creates the CLIP conditioner behind the abstract Conditioner type, passes the graph memory limit
// and flash attention switch on to it, detaches its weight adapter, and describes its weights for
// registration. The registration overload gathers the parameter tensors, the operations that use
// them and the layer-split hooks into one target, then returns the result of register_target. The
// split hooks work through a raw pointer to the conditioner, so they must not be called once it is
// destroyed.
std::shared_ptr<Conditioner> create_clip_conditioner(ggml_backend_t backend, const String2TensorStorage& tensors,
                                                     const std::map<std::string, std::string>& embeddings,
                                                     SDVersion version,
                                                     std::shared_ptr<RunnerWeightManager> weight_manager) {
    return std::make_shared<FrozenCLIPEmbedderWithCustomWords>(backend, tensors, embeddings, version,
                                                               std::move(weight_manager));
}

void set_conditioner_max_graph_vram_bytes(Conditioner& conditioner, uint64_t bytes) {
    conditioner.set_max_graph_vram_bytes(bytes);
}

void set_conditioner_flash_attention(Conditioner& conditioner, bool enabled) {
    conditioner.set_flash_attention_enabled(enabled);
}

void detach_conditioner_weight_adapter(Conditioner& conditioner) {
    conditioner.set_weight_adapter(nullptr);
}

}  // namespace setup
}  // namespace sd

bool RuviduZodizodudGGML::register_runner_params(const std::string& desc,
                                                 const std::shared_ptr<Conditioner>& component,
                                                 SDBackendModule module, uint64_t* counter) {
    // An absent conditioner counts as success and leaves the counter untouched, so a true result
    // does not prove that weights were registered.
    if (!component) {
        return true;
    }
    sd::RunnerRegistrationTarget target;
    target.description = desc;
    component->get_param_tensors(target.params);
    // The usage map must outlive the registration call only.
    std::map<ggml_tensor*, ggml_op> usage;
    component->get_param_tensor_ops(usage);
    target.usage = &usage;
    Conditioner* cond = component.get();
    // The split tensors are queried when this callback runs, not while the target is filled in.
    // Only their names are returned, as a sorted set.
    target.row_split_candidates = [cond]() {
        std::map<std::string, ggml_tensor*> split;
        cond->get_layer_split_param_tensors(split);
        std::set<std::string> names;
        for (const auto& entry : split) {
            names.insert(entry.first);
        }
        return names;
    };
    target.configure_layer_split = sd::layer_split_configurer(cond);
    return register_target(target, module, counter);
}
