// LoRA application: the apply mode decided at setup and the per-request
// entry point.
//
// UNFINISHED: LoRA-family adapter files cannot be read by this build (the
// adapter library is not part of it), so a request that names a LoRA fails
// with a message instead of silently running without it. A request without
// LoRAs detaches whatever an earlier request had attached.
#include <chrono>

#include "context_setup_internal.h"
#include "core/util.h"
#include "engine_context.h"
#include "model/diffusion/model.h"
#include "model/vae/vae.h"
#include "model_manager.h"

namespace sd {
namespace setup {

bool decide_lora_apply_immediately(int mode, const WeightTypeStat& all_tensors, bool int8_tensorwise,
                                   bool stream_layers, ggml_backend_t diffusion_runtime,
                                   ggml_backend_t diffusion_params, bool row_split_active) {
    switch (mode) {
        case LORA_APPLY_AUTO: {
            bool quantised = int8_tensorwise;
            for (const auto& entry : all_tensors) {
                if (ggml_is_quantized(entry.first)) {
                    quantised = true;
                }
            }
            return !quantised && !stream_layers && diffusion_params == diffusion_runtime && !row_split_active;
        }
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

bool RuviduZodizodudGGML::apply_loras(const sd_lora_t* loras, uint32_t count) {
    std::vector<ModelManager::LoraSpec> specs;
    for (uint32_t i = 0; loras != nullptr && i < count; i++) {
        ModelManager::LoraSpec spec;
        spec.path = loras[i].path != nullptr ? loras[i].path : "";
        spec.multiplier = loras[i].multiplier;
        spec.is_high_noise = loras[i].high_noise;
        specs.push_back(spec);
        LOG_DEBUG("lora %s%s:%.2f", spec.is_high_noise ? "|high_noise|" : "", spec.path.c_str(), spec.multiplier);
    }
    // No extension adds LoRAs in this build (PhotoMaker and PuLID are off).

    // Whatever an earlier request attached goes first, in both modes.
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
    if (model_manager) {
        model_manager->loras.clear();
    }
    if (specs.empty()) {
        return true;
    }
    // Every LoRA a request names is required: running without it would give
    // an image the caller did not ask for.
    for (const auto& spec : specs) {
        LOG_ERROR("required lora load failed: %s (LoRA adapters are not available in this build)",
                  spec.path.c_str());
    }
    return false;
}
