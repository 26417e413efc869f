// Context setup for Ideogram 4 and Boogu Image: the LLM conditioner and the
// transformer. The runner is built first, so that sizes no network can be
// built with fail the load with its message before the text encoder is
// created.
#include <memory>

#include "conditioning/llm_embedder.h"
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"
#include "model/diffusion/boogu.h"
#include "model/diffusion/ideogram4.h"
#include "model_manager.h"

namespace sd {
namespace setup {

namespace {

const char* const kPrefix = "model.diffusion_model";

template <typename Runner>
bool create_with_llm(FamilySetup& s, bool enable_vision, std::shared_ptr<Runner> runner) {
    if (!runner->ok()) {
        return false;
    }
    s.sd.cond_stage_model =
        std::make_shared<LLMEmbedder>(s.te_backend, s.tensors, s.sd.version, enable_vision, s.sd.model_manager);
    s.sd.diffusion_model = runner;
    return true;
}

}  // namespace

bool create_ideogram4_components(FamilySetup& s) {
    return create_with_llm(s, false, std::make_shared<Ideogram4::Ideogram4Runner>(s.diffusion_backend, s.tensors,
                                                                                  kPrefix, s.sd.model_manager));
}

bool create_boogu_image_components(FamilySetup& s) {
    return create_with_llm(s, true, std::make_shared<Boogu::BooguImageRunner>(s.diffusion_backend, s.tensors, kPrefix,
                                                                              s.sd.model_manager));
}

}  // namespace setup
}  // namespace sd
