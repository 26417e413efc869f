// Context setup for the UNet families (SD 1.x, SD 2.x, SDXL and their
// variants): the CLIP conditioner with the settings' textual-inversion
// embeddings and the UNet runner.
#include <map>
#include <string>

#include "setup/context_setup_families.h"
#include "setup/context_setup_internal.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/diffusion/unet/unet.h"
#include "loading/model_manager.h"

namespace sd {
namespace setup {

bool create_unet_components(FamilySetup& s) {
    // The first entry of a repeated name wins.
    std::map<std::string, std::string> embeddings;
    for (uint32_t i = 0; s.params.embeddings != nullptr && i < s.params.embedding_count; i++) {
        const char* name = s.params.embeddings[i].name;
        const char* path = s.params.embeddings[i].path;
        const std::string key = name != nullptr ? name : "";
        if (embeddings.find(key) == embeddings.end()) {
            embeddings[key] = path != nullptr ? path : "";
        }
    }
    s.sd.cond_stage_model =
        create_clip_conditioner(s.te_backend, s.tensors, embeddings, s.sd.version, s.sd.model_manager);
    if (!s.sd.cond_stage_model) {
        return false;
    }
    auto unet = std::make_shared<UNetModelRunner>(s.diffusion_backend, s.tensors, "model.diffusion_model",
                                                  s.sd.version, s.sd.model_manager);
    if (s.params.diffusion_conv_direct) {
        LOG_INFO("Using Conv2d direct in the diffusion model");
        unet->conv2d_direct_enabled = true;
    }
    // Video support and the per-step frame rule follow the modules the
    // network holds, not merely an opened module file.
    if (s.sd.has_motion_module && !unet->unet_config.has_motion_module) {
        const std::string& misfit = unet->unet_config.motion_misfit;
        LOG_ERROR("the motion-module file does not fit the %s UNet: %s", family_name(s.sd.version),
                  misfit.empty() ? "it holds no motion modules of this UNet" : misfit.c_str());
        return false;
    }
    s.sd.has_motion_module = unet->unet_config.has_motion_module;
    s.sd.diffusion_model = unet;
    return true;
}

}  // namespace setup
}  // namespace sd
