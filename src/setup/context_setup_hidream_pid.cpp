// Context setup for HiDream O1 (a language model as pixel-space denoiser,
// its conditioner with the vision tower) and PiD (its runner with the
// language-model text encoder).
#include <memory>

#include "conditioning/hidream_o1_conditioner.h"
#include "setup/context_setup_families.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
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
    // The runner first: a file no network can be built from (a version 1.5
    // low-quality stack of other channels, damaged block numbers) fails the
    // load with its reason before the text encoder is created.
    return install_llm_family(s, false,
                              std::make_shared<Pid::PiDRunner>(s.diffusion_backend, s.tensors,
                                                               "model.diffusion_model.net", s.sd.model_manager));
}

}  // namespace setup
}  // namespace sd
