// Context setup for MiniMax H3: not part of this build yet.
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"

namespace sd {
namespace setup {

bool create_minimax_h3_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

std::shared_ptr<VAE> create_minimax_h3_video_vae(FamilySetup& s) {
    LOG_ERROR("the autoencoder of '%s' is not available in this build", family_name(s.sd.version));
    return nullptr;
}

std::shared_ptr<AudioVAERunner> create_minimax_h3_audio_vae(FamilySetup& s) {
    LOG_ERROR("audio autoencoders are not available in this build; cannot use '%s'",
              s.params.audio_vae_path != nullptr ? s.params.audio_vae_path : "");
    return nullptr;
}

}  // namespace setup
}  // namespace sd
