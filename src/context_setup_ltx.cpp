// Context setup for LTX audio-video: not part of this build yet.
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"

namespace sd {
namespace setup {

bool create_ltxav_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

std::shared_ptr<VAE> create_ltx_video_vae(FamilySetup& s) {
    LOG_ERROR("the autoencoder of '%s' is not available in this build", family_name(s.sd.version));
    return nullptr;
}

std::shared_ptr<AudioVAERunner> create_ltx_audio_vae(FamilySetup& s) {
    LOG_ERROR("audio autoencoders are not available in this build; cannot use '%s'",
              s.params.audio_vae_path != nullptr ? s.params.audio_vae_path : "");
    return nullptr;
}

bool register_audio_vae(FamilySetup& s, const std::shared_ptr<AudioVAERunner>& audio_vae, uint64_t* counter) {
    (void)s;
    (void)audio_vae;
    (void)counter;
    LOG_ERROR("audio autoencoders are not available in this build");
    return false;
}

}  // namespace setup
}  // namespace sd
