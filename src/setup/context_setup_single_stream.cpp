// Context setup for Z-Image, Ernie Image and Krea2: the LLM conditioner and
// the single-stream transformer sized from its weights.
#include <memory>
#include <utility>

#include "conditioning/llm_embedder.h"
#include "setup/context_setup_families.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/diffusion/ernie_image.h"
#include "model/diffusion/krea2.h"
#include "model/diffusion/z_image.h"
#include "loading/model_manager.h"

namespace sd {
namespace setup {

namespace {

// Builds the text conditioner and transformer for three model families that differ only in runner
// class, vision flag and constructor arguments. Each creator makes its runner first and hands it
// to the shared installer, which puts both parts into the context. The weights are looked up under
// this one prefix.
const char* const kPrefix = "model.diffusion_model";

}  // namespace

// Judges the runner by the flag alone. On false the context keeps its former members and the
// conditioner is never constructed.
bool install_llm_family(FamilySetup& s, bool enable_vision, bool runner_built,
                        std::shared_ptr<DiffusionModelRunner> runner) {
    if (!runner_built) {
        return false;
    }
    s.sd.cond_stage_model = std::make_shared<LLMEmbedder>(s.te_backend, s.tensors, s.sd.version, enable_vision,
                                                          s.sd.model_manager);
    // Ownership moves into the context, so the parameter is empty afterwards.
    s.sd.diffusion_model = std::move(runner);
    return true;
}

// Prompts are encoded without vision here; the runner also needs the version, which must be set
// beforehand.
bool create_z_image_components(FamilySetup& s) {
    return install_llm_family(s, false,
                              std::make_shared<ZImage::ZImageRunner>(s.diffusion_backend, s.tensors, kPrefix,
                                                                     s.sd.version, s.sd.model_manager));
}

bool create_ernie_image_components(FamilySetup& s) {
    return install_llm_family(s, false,
                              std::make_shared<ErnieImage::ErnieImageRunner>(s.diffusion_backend, s.tensors, kPrefix,
                                                                             s.sd.model_manager));
}

// Unlike the two creators above, this one enables vision in the conditioner.
bool create_krea2_components(FamilySetup& s) {
    return install_llm_family(
        s, true, std::make_shared<Krea2::Krea2Runner>(s.diffusion_backend, s.tensors, kPrefix, s.sd.model_manager));
}

}  // namespace setup
}  // namespace sd
