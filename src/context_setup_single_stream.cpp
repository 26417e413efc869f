// Context setup for Z-Image, Ernie Image and Krea2: the LLM conditioner and
// the single-stream transformer sized from its weights.
#include <memory>

#include "conditioning/llm_embedder.h"
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"
#include "model/diffusion/z_image.h"
#include "model_manager.h"

namespace sd {
namespace setup {

bool create_z_image_components(FamilySetup& s) {
    const std::string prefix = "model.diffusion_model";
    auto runner = std::make_shared<ZImage::ZImageRunner>(s.diffusion_backend, s.tensors, prefix, s.sd.version,
                                                         s.sd.model_manager);
    // Sizes the network cannot be built with (a head width that does not
    // divide the model width, a damaged block name) fail the load here.
    if (!runner->ok()) {
        return false;
    }
    s.sd.cond_stage_model = std::make_shared<LLMEmbedder>(s.te_backend, s.tensors, s.sd.version, false,
                                                          s.sd.model_manager);
    s.sd.diffusion_model = runner;
    return true;
}

bool create_ernie_image_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

bool create_krea2_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

}  // namespace setup
}  // namespace sd
