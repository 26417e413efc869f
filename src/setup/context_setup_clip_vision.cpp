// Context setup for the CLIP vision tower that the Wan image-to-video models
// and the IP-Adapter read images with. Its weights come from the model file
// or from a separate vision file (loaded under "clip_vision.", which name
// conversion files under the tower's own prefix).
#include <memory>

#include "setup/context_setup_families.h"
#include "core/graph/runner_registration.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/te/clip.h"
#include "model/te/siglip_vision.h"

namespace sd {
namespace setup {

bool create_clip_vision(FamilySetup& s) {
    RuviduZodizodudGGML& sd = s.sd;
    if (sd.clip_vision) {
        return true;  // a family or an earlier step made it already
    }
    if (!sd.ensure_backend_pair(SD_BACKEND_MODULE_CLIP_VISION)) {
        return false;
    }
    sd.clip_vision = std::make_shared<FrozenCLIPVisionEmbedder>(sd.backend_for(SD_BACKEND_MODULE_CLIP_VISION),
                                                                s.tensors, sd.model_manager);
    sd.clip_vision->max_graph_vram_bytes = sd.max_graph_vram_bytes_for_module(SD_BACKEND_MODULE_CLIP_VISION);
    // The tower's bytes are not counted in any part of the memory report.
    return sd.register_runner_params("CLIP vision", sd.clip_vision, SD_BACKEND_MODULE_CLIP_VISION, nullptr);
}

bool create_siglip_vision(FamilySetup& s) {
    RuviduZodizodudGGML& sd  = s.sd;
    const std::string prefix = "cond_stage_model.transformer.vision_model";
    if (sd.siglip_vision || !is_siglip_vision(s.tensors, prefix + ".")) {
        return true;  // no tower in the files: image features are left out
    }
    if (!sd.ensure_backend_pair(SD_BACKEND_MODULE_CLIP_VISION)) {
        return false;
    }
    auto tower = std::make_shared<SiglipVisionRunner>(sd.backend_for(SD_BACKEND_MODULE_CLIP_VISION), s.tensors, prefix,
                                                      sd.model_manager);
    // A tower file whose weights make no tower fails the load (the runner
    // logged why) rather than silently dropping the image features.
    if (!tower->ok()) {
        return false;
    }
    tower->max_graph_vram_bytes = sd.max_graph_vram_bytes_for_module(SD_BACKEND_MODULE_CLIP_VISION);
    sd.siglip_vision            = tower;
    return sd.register_runner_params("SigLIP vision", sd.siglip_vision, SD_BACKEND_MODULE_CLIP_VISION, nullptr);
}

void set_clip_vision_flash_attention(RuviduZodizodudGGML& sd, bool enabled) {
    if (sd.clip_vision) {
        sd.clip_vision->flash_attn_enabled = enabled;
    }
    if (sd.siglip_vision) {
        sd.siglip_vision->flash_attn_enabled = enabled;
    }
}

}  // namespace setup
}  // namespace sd

bool RuviduZodizodudGGML::register_runner_params(const std::string& desc,
                                                 const std::shared_ptr<FrozenCLIPVisionEmbedder>& component,
                                                 SDBackendModule module, uint64_t* counter) {
    if (!component) {
        return true;
    }
    return register_target(sd::prefixed_runner_target(desc, component.get()), module, counter);
}

bool RuviduZodizodudGGML::register_runner_params(const std::string& desc,
                                                 const std::shared_ptr<SiglipVisionRunner>& component,
                                                 SDBackendModule module, uint64_t* counter) {
    if (!component) {
        return true;
    }
    return register_target(sd::prefixed_runner_target(desc, component.get()), module, counter);
}
