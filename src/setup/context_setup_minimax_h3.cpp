// Context setup for MiniMax H3: the Qwen3-VL text conditioner with its media
// blocks, the joint audio-video transformer sized from its weights and the
// video autoencoder (its audio autoencoder is made with the other audio
// autoencoders, in context_setup_audio_vae.cpp).
#include <memory>

#include "setup/context_setup_families.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/diffusion/minimax_h3/minimax_h3.h"
#include "model/vae/minimax_h3_video_vae.h"
#include "loading/model_manager.h"

namespace sd {
namespace setup {

bool create_minimax_h3_components(FamilySetup& s) {
    auto runner = std::make_shared<MiniMaxH3::MiniMaxH3Runner>(s.diffusion_backend, s.tensors,
                                                               "model.diffusion_model", s.sd.model_manager);
    // Weights the network cannot run (missing blocks, a one-row timestep
    // table) fail the load here; the runner logged why.
    return install_llm_family(s, true, runner);
}

std::shared_ptr<VAE> create_minimax_h3_video_vae(FamilySetup& s) {
    auto vae = std::make_shared<MiniMaxH3VAE::MiniMaxH3VideoVAERunner>(
        s.sd.backend_for(SD_BACKEND_MODULE_VAE), s.tensors, "first_stage_model", s.sd.model_manager);
    if (!vae->ok()) {
        return nullptr;
    }
    return vae;
}

}  // namespace setup
}  // namespace sd
