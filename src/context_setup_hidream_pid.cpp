// Context setup for HiDream O1 (a language model as pixel-space denoiser,
// its conditioner with the vision tower) and PiD.
#include <memory>

#include "conditioning/hidream_o1_conditioner.h"
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"
#include "model/diffusion/pid.h"

namespace sd {
namespace setup {

bool create_hidream_o1_components(FamilySetup& s) {
    // Nothing is detected: the released sizes (or the test seam's) build
    // both the denoiser under "model" and the vision tower under
    // "model.visual"; a file without them fails at the weight load.
    auto runner = std::make_shared<HiDreamO1::HiDreamO1Runner>(s.diffusion_backend, s.tensors, "model",
                                                               s.sd.model_manager);
    if (!runner->ok()) {
        return false;
    }
    s.sd.cond_stage_model = std::make_shared<HiDreamO1::HiDreamO1Conditioner>(s.te_backend, s.tensors,
                                                                              s.sd.model_manager);
    s.sd.diffusion_model  = runner;
    return true;
}

bool create_pid_components(FamilySetup& s) {
    // A file no network could be built from says why; the network itself is
    // not part of this build yet.
    const Pid::PixelDiTConfig config = Pid::PixelDiTConfig::detect_from_weights(s.tensors, "model.diffusion_model.net");
    if (!config.error.empty()) {
        LOG_ERROR("%s", config.error.c_str());
        return false;
    }
    return refuse_family(s.sd.version);
}

}  // namespace setup
}  // namespace sd
