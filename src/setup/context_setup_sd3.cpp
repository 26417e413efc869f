// Context setup for SD3.x: the CLIP-L / CLIP-G / T5 conditioner and the
// joint-attention transformer sized from its weights.
#include <memory>
#include <string>

#include "conditioning/sd3_conditioner.h"
#include "setup/context_setup_families.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/diffusion/mmdit.h"
#include "loading/model_manager.h"

namespace sd {
namespace setup {

bool create_sd3_components(FamilySetup& s) {
    const std::string prefix = "model.diffusion_model";
    // Weights the network cannot run (damaged block names, a positional
    // table that is no square grid, a context width other than the model
    // width) fail the load here instead of stopping a later graph.
    MMDiTConfig config = MMDiTConfig::detect_from_weights(s.tensors, prefix);
    std::string why;
    if (!config.usable(s.tensors, prefix, &why)) {
        LOG_ERROR("%s", why.c_str());
        return false;
    }
    s.sd.cond_stage_model = std::make_shared<SD3CLIPEmbedder>(s.te_backend, s.tensors, s.sd.model_manager);
    s.sd.diffusion_model = std::make_shared<MMDiTRunner>(s.diffusion_backend, s.tensors, s.sd.model_manager, prefix);
    return true;
}

}  // namespace setup
}  // namespace sd
