// Context setup for Qwen Image, Qwen Image Layered and Lens: the LLM text
// conditioner and the dual-stream transformer sized from its weights.
#include <memory>
#include <string>

#include "conditioning/llm_embedder.h"
#include "setup/context_setup_families.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/diffusion/lens/lens.h"
#include "model/diffusion/qwen_image/qwen_image.h"
#include "loading/model_manager.h"

namespace sd {
namespace setup {

bool create_qwen_image_components(FamilySetup& s) {
    RuviduZodizodudGGML& sd = s.sd;
    // Reference images reach the text encoder's vision tower only in the
    // editing form; the Layered variant encodes text alone.
    const bool vision = sd.version == VERSION_QWEN_IMAGE;
    sd.cond_stage_model = std::make_shared<LLMEmbedder>(s.te_backend, s.tensors, sd.version, vision, sd.model_manager);
    auto runner = std::make_shared<Qwen::QwenImageRunner>(s.diffusion_backend, s.tensors, "model.diffusion_model",
                                                          sd.version, sd.model_manager,
                                                          s.model_args.empty() ? nullptr : s.model_args.c_str());
    // Weights the network cannot be built from (damaged block numbers)
    // fail the load here; the runner logged why.
    if (!runner->ok()) {
        return false;
    }
    sd.diffusion_model = runner;
    return true;
}

bool create_lens_components(FamilySetup& s) {
    RuviduZodizodudGGML& sd = s.sd;
    sd.cond_stage_model = std::make_shared<LLMEmbedder>(s.te_backend, s.tensors, sd.version, false, sd.model_manager);
    auto runner = std::make_shared<Lens::LensRunner>(s.diffusion_backend, s.tensors, "model.diffusion_model",
                                                     sd.model_manager);
    // Sizes the network cannot be built from fail the load; the runner
    // logged why.
    if (!runner->ok()) {
        return false;
    }
    sd.diffusion_model = runner;
    return true;
}

}  // namespace setup
}  // namespace sd
