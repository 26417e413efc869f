// Context setup for Anima (its conditioner and the transformer with the LLM
// adapter) and MiniT2I (the T5 conditioner and the pixel-space transformer).
#include <memory>

#include "conditioning/anima_conditioner.h"
#include "setup/context_setup_families.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "conditioning/t5_conditioner.h"
#include "model/diffusion/anima/anima.h"
#include "model/diffusion/minit2i.h"
#include "loading/model_manager.h"

namespace sd {
namespace setup {

bool create_anima_components(FamilySetup& s) {
    // The runner first: a damaged block name fails the load here, with its
    // message, before the text encoder is created.
    auto runner = std::make_shared<Anima::AnimaRunner>(s.diffusion_backend, s.tensors, "model.diffusion_model",
                                                       s.sd.model_manager);
    if (!runner->ok()) {
        return false;
    }
    auto cond = std::make_shared<AnimaConditioner>(s.te_backend, s.tensors, s.sd.model_manager);
    if (!cond->llm->load_error.empty()) {
        LOG_ERROR("%s", cond->llm->load_error.c_str());
        return false;
    }
    s.sd.cond_stage_model = cond;
    s.sd.diffusion_model  = runner;
    return true;
}

bool create_minit2i_components(FamilySetup& s) {
    // The runner first: sizes no network can be built with (a patch kernel
    // of no width, widths that disagree) fail the load with its message.
    auto runner = std::make_shared<MiniT2I::MiniT2IRunner>(s.diffusion_backend, s.tensors,
                                                           "model.diffusion_model.model.net", s.sd.model_manager);
    if (!runner->ok()) {
        return false;
    }
    s.sd.cond_stage_model = std::make_shared<MiniT2IConditioner>(s.te_backend, s.tensors, s.sd.model_manager);
    s.sd.diffusion_model  = runner;
    return true;
}

}  // namespace setup
}  // namespace sd
