// Context setup for the Flux family: Flux, Fill, Controls, Flex.2, Chroma
// (Flux weights with the distilled-guidance approximator), Chroma Radiance,
// Flux.2, Flux.2 klein, Ovis Image, Longcat-Image and SeFi-Image. All share
// one transformer runner; they differ in the text conditioner.
#include <memory>
#include <string>

#include "conditioning/flux_conditioner.h"
#include "conditioning/llm_embedder.h"
#include "conditioning/t5_conditioner.h"
#include "setup/context_setup_families.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/diffusion/flux/flux.h"
#include "loading/model_manager.h"

namespace sd {
namespace setup {

namespace {

// Chroma checkpoints carry the approximator that replaces the per-block
// modulation; their text comes from T5 alone. The first name holding the
// marker anywhere decides.
bool has_chroma_layout(const String2TensorStorage& tensors) {
    for (const auto& entry : tensors) {
        if (entry.first.find("distilled_guidance_layer.in_proj.weight") != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<Conditioner> chroma_conditioner(FamilySetup& s) {
    const char* args = s.model_args.empty() ? nullptr : s.model_args.c_str();
    return std::make_shared<T5CLIPEmbedder>(s.te_backend, s.tensors, false, 1, false, s.sd.model_manager, args);
}

std::shared_ptr<Conditioner> llm_conditioner(FamilySetup& s, bool vision) {
    return std::make_shared<LLMEmbedder>(s.te_backend, s.tensors, s.sd.version, vision, s.sd.model_manager);
}

}  // namespace

bool create_flux_components(FamilySetup& s) {
    const SDVersion version = s.sd.version;
    switch (version) {
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
            if (has_chroma_layout(s.tensors)) {
                s.sd.cond_stage_model = chroma_conditioner(s);
            } else {
                s.sd.cond_stage_model = std::make_shared<FluxCLIPEmbedder>(s.te_backend, s.tensors, s.sd.model_manager);
            }
            break;
        case VERSION_OVIS_IMAGE:
            s.sd.cond_stage_model = has_chroma_layout(s.tensors) ? chroma_conditioner(s) : llm_conditioner(s, false);
            break;
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_SEFI_IMAGE:
            s.sd.cond_stage_model = llm_conditioner(s, false);
            break;
        case VERSION_LONGCAT_IMAGE:
            s.sd.cond_stage_model = llm_conditioner(s, true);
            break;
        default:
            return no_setup_for(version);
    }
    const char* args = s.model_args.empty() ? nullptr : s.model_args.c_str();
    auto runner = std::make_shared<Flux::FluxRunner>(s.diffusion_backend, s.tensors, "model.diffusion_model", version,
                                                     s.sd.model_manager, args);
    // Weights the network cannot be built from (damaged block indices, a
    // width that is no whole number of heads, a depth the Chroma layout
    // cannot index, a path this build lacks) fail the load here; the runner
    // has already logged why.
    if (!runner->ok()) {
        LOG_ERROR("cannot build the %s transformer from these weights", family_name(version));
        return false;
    }
    s.sd.diffusion_model = runner;
    return true;
}

}  // namespace setup
}  // namespace sd
