// Context setup for Ideogram 4 and Boogu Image: the LLM conditioner and the
// transformer.
#include <memory>

#include "setup/context_setup_families.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/diffusion/boogu.h"
#include "model/diffusion/ideogram4/ideogram4.h"
#include "loading/model_manager.h"

namespace sd {
namespace setup {

namespace {

// Both families build a transformer runner over the tensors under this shared prefix and hand it
// to install_llm_family, which reports whether the load succeeded. They differ in the runner type
// and in the vision flag.
const char* const kPrefix = "model.diffusion_model";

}  // namespace

bool create_ideogram4_components(FamilySetup& s) {
    return install_llm_family(s, false,
                              std::make_shared<Ideogram4::Ideogram4Runner>(s.diffusion_backend, s.tensors, kPrefix,
                                                                           s.sd.model_manager));
}

bool create_boogu_image_components(FamilySetup& s) {
    // The vision tower is requested unconditionally here; LingBot Video, by contrast, scans its
    // tensor names first.
    return install_llm_family(s, true,
                              std::make_shared<Boogu::BooguImageRunner>(s.diffusion_backend, s.tensors, kPrefix,
                                                                        s.sd.model_manager));
}

}  // namespace setup
}  // namespace sd
