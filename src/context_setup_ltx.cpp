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

}  // namespace setup
}  // namespace sd
