// Context setup for Z-Image, Ernie Image and Krea2: the LLM conditioner and
// the single-stream transformer sized from its weights.
#include <functional>
#include <memory>

#include "conditioning/llm_embedder.h"
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"
#include "model/diffusion/ernie_image.h"
#include "model/diffusion/krea2.h"
#include "model/diffusion/z_image.h"
#include "model_manager.h"

namespace sd {
namespace setup {

namespace {

const char* const kPrefix = "model.diffusion_model";

// The runner is built first: sizes the network cannot be built with (a head
// width that does not divide the model width, a patch kernel of no width, a
// damaged block name) fail the load here, with the runner's message, before
// the text encoder is created.
template <typename Runner>
bool create_llm_family(FamilySetup& s, bool enable_vision, const std::function<std::shared_ptr<Runner>()>& make) {
    std::shared_ptr<Runner> runner = make();
    if (!runner->ok()) {
        return false;
    }
    s.sd.cond_stage_model = std::make_shared<LLMEmbedder>(s.te_backend, s.tensors, s.sd.version, enable_vision,
                                                          s.sd.model_manager);
    s.sd.diffusion_model = runner;
    return true;
}

}  // namespace

bool create_z_image_components(FamilySetup& s) {
    return create_llm_family<ZImage::ZImageRunner>(s, false, [&] {
        return std::make_shared<ZImage::ZImageRunner>(s.diffusion_backend, s.tensors, kPrefix, s.sd.version,
                                                      s.sd.model_manager);
    });
}

bool create_ernie_image_components(FamilySetup& s) {
    return create_llm_family<ErnieImage::ErnieImageRunner>(s, false, [&] {
        return std::make_shared<ErnieImage::ErnieImageRunner>(s.diffusion_backend, s.tensors, kPrefix,
                                                              s.sd.model_manager);
    });
}

bool create_krea2_components(FamilySetup& s) {
    return create_llm_family<Krea2::Krea2Runner>(s, true, [&] {
        return std::make_shared<Krea2::Krea2Runner>(s.diffusion_backend, s.tensors, kPrefix, s.sd.model_manager);
    });
}

}  // namespace setup
}  // namespace sd
