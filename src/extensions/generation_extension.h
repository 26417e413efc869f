#pragma once
// Optional conditioning add-ons. The engine knows them only through this
// interface and calls every hook in the order the add-ons stand in the
// context's list: at context creation (init, weights, ignore prefixes), per
// request (LoRAs, reset, prepare) and per sampling step (condition
// substitution, diffusion parameters).
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/tensor/ordered_map.h"
#include "core/graph/runner_weight_manager.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/diffusion/model.h"
#include "loading/model_manager.h"
#include "loading/model_version.h"
#include "ruvidu-zodizodud.h"
#include "core/tensor/tensor_storage.h"

class ModelLoader;

// Built by the engine for the init calls at context creation and destroyed
// right after them: an extension copies what it keeps.
struct GenerationExtensionInitContext {
    const sd_ctx_params_t* ctx_params = nullptr;
    SDVersion version                 = VERSION_COUNT;
    OrderedMap<std::string, TensorStorage>* tensor_storage_map = nullptr;
    ModelLoader* model_loader                                  = nullptr;
    std::shared_ptr<RunnerWeightManager> weight_manager;
    int n_threads = 1;
    // True when the module has a runtime and a params backend (logs the
    // missing one otherwise).
    std::function<bool(SDBackendModule)> ensure_backend;
    std::function<ggml_backend_t(SDBackendModule)> get_runtime_backend;
    std::function<ggml_backend_t(SDBackendModule)> get_params_backend;
};

// Built by the image pipeline once per request.
struct GenerationExtensionConditionContext {
    Conditioner* conditioner             = nullptr;
    ConditionerParams* cond_params       = nullptr;  // the positive prompt is encoded from it after the hooks
    const sd_photomaker_params_t* pm_params = nullptr;
    const sd_pulid_params_t* pulid_params   = nullptr;
    int n_threads    = 1;
    int sample_steps = 0;
};

class GenerationExtension {
public:
    virtual ~GenerationExtension() = default;

    virtual const char* name() const = 0;
    virtual bool is_enabled() const = 0;
    // False fails context creation.
    virtual bool init(const GenerationExtensionInitContext& ctx) = 0;
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) { (void)tensors; }
    // Appends the LoRA files this extension needs for every request.
    virtual void collect_loras(std::vector<ModelManager::LoraSpec>& loras) { (void)loras; }
    // Adds name prefixes the weight manager must neither validate nor load.
    virtual void add_ignore_tensors(std::set<std::string>& prefixes) const { (void)prefixes; }
    virtual void runner_done() {}
    virtual void reset_runtime_condition() {}
    // The engine ignores the result: a request goes on without the
    // extension's per-request state.
    virtual bool prepare_condition(GenerationExtensionConditionContext& ctx) {
        (void)ctx;
        return false;
    }
    // Returning another object than cond substitutes the positive condition
    // of this step; that object must live until the sampling run ends.
    virtual const SDCondition& before_condition(int step, const SDCondition& cond) const {
        (void)step;
        return cond;
    }
    virtual void before_diffusion(DiffusionParams& params, int step) const {
        (void)params;
        (void)step;
    }
};

namespace sd {
namespace extensions {

// The engine's calling contract over the context's list, in list order.
void collect_loras(const std::vector<std::shared_ptr<GenerationExtension>>& list,
                   std::vector<ModelManager::LoraSpec>& loras);
void reset_and_prepare(const std::vector<std::shared_ptr<GenerationExtension>>& list,
                       GenerationExtensionConditionContext* ctx);
// The first extension whose answer is another object than cond decides.
const SDCondition& before_condition(const std::vector<std::shared_ptr<GenerationExtension>>& list, int step,
                                    const SDCondition& cond);
void before_diffusion(const std::vector<std::shared_ptr<GenerationExtension>>& list, DiffusionParams& params,
                      int step);
// init each created extension; an enabled one is appended to list, a
// disabled one dropped. False (list left as it was before the failing one)
// when an init fails.
bool init_extensions(const std::vector<std::shared_ptr<GenerationExtension>>& created,
                     const GenerationExtensionInitContext& ctx,
                     std::vector<std::shared_ptr<GenerationExtension>>& list);

// Makes the extensions that context creation offers, in list order (test
// seam: replaced for the duration of a test; an empty function restores the
// built-in ones: PhotoMaker, enabled by its model path, then PuLID,
// enabled by its weights path).
using ExtensionMaker = std::function<std::vector<std::shared_ptr<GenerationExtension>>(const sd_ctx_params_t&)>;
void set_extension_maker(ExtensionMaker maker);
std::vector<std::shared_ptr<GenerationExtension>> make_extensions(const sd_ctx_params_t& params);

}  // namespace extensions
}  // namespace sd
