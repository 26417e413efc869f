// Context setup for Mage Flow: the Qwen3-VL conditioner (reference images go
// through its vision tower when the encoder's file carries one; without it
// prompts are encoded as text alone), the transformer at its fixed size, and
// the Mage autoencoder.
#include <memory>

#include "conditioning/llm_embedder.h"
#include "setup/context_setup_families.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/diffusion/mage_flow/mage_flow.h"
#include "model/vae/mage_vae.h"
#include "loading/model_manager.h"

namespace sd {
namespace setup {

bool create_mage_flow_components(FamilySetup& s) {
    RuviduZodizodudGGML& sd = s.sd;
    sd.cond_stage_model = std::make_shared<LLMEmbedder>(s.te_backend, s.tensors, sd.version, true, sd.model_manager);
    sd.diffusion_model  = std::make_shared<MageFlow::MageFlowRunner>(s.diffusion_backend, s.tensors,
                                                                     "model.diffusion_model", sd.model_manager);
    return true;
}

std::shared_ptr<VAE> create_mage_vae(FamilySetup& s) {
    RuviduZodizodudGGML& sd = s.sd;
    return std::make_shared<MageVAE::MageVAERunner>(sd.backend_for(SD_BACKEND_MODULE_VAE), s.tensors,
                                                    "first_stage_model", sd.model_manager);
}

}  // namespace setup
}  // namespace sd
