// Context setup for WAN 2.x video transformers: the umT5 conditioner, the
// main transformer, the high-noise expert when the set has one,
// and the CLIP vision tower of the image-to-video variants that use image
// tokens.
#include <memory>
#include <string>

#include "conditioning/t5_conditioner.h"
#include "setup/context_setup_families.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/diffusion/wan/wan.h"
#include "loading/model_manager.h"

namespace sd {
namespace setup {

namespace {

// A runner whose weights cannot make a network (a layer count outside the
// variant table, VACE blocks that do not divide the stack) ends the load:
// no half-built runner is kept.
std::shared_ptr<WAN::WanRunner> make_wan_runner(FamilySetup& s, const std::string& prefix) {
    auto runner = std::make_shared<WAN::WanRunner>(s.diffusion_backend, s.tensors, prefix, s.sd.version,
                                                   s.sd.model_manager);
    if (!runner->ok()) {
        LOG_ERROR("cannot build the WAN model under '%s': %s", prefix.c_str(), runner->error.c_str());
        return nullptr;
    }
    return runner;
}

}  // namespace

bool create_wan_components(FamilySetup& s) {
    s.sd.cond_stage_model =
        std::make_shared<T5CLIPEmbedder>(s.te_backend, s.tensors, true, 0, true, s.sd.model_manager, nullptr);
    std::shared_ptr<WAN::WanRunner> main = make_wan_runner(s, "model.diffusion_model");
    if (main == nullptr) {
        return false;
    }
    s.sd.diffusion_model = main;
    // The expert comes from its own file or with the rest of the set (a
    // folder with two transformers).
    const char* high_noise_path = s.params.high_noise_diffusion_model_path;
    bool high_noise_given       = high_noise_path != nullptr && high_noise_path[0] != '\0';
    for (auto it = s.tensors.begin(); !high_noise_given && it != s.tensors.end(); ++it) {
        high_noise_given = starts_with(it->first, "model.high_noise_diffusion_model.");
    }
    if (high_noise_given) {
        std::shared_ptr<WAN::WanRunner> high = make_wan_runner(s, "model.high_noise_diffusion_model");
        if (high == nullptr) {
            return false;
        }
        s.sd.high_noise_diffusion_model = high;
    }
    if (WAN::wan_uses_clip_vision(main->get_desc())) {
        return create_clip_vision(s);
    }
    return true;
}

}  // namespace setup
}  // namespace sd
