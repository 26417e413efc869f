// Context setup for HunyuanVideo and LingBot Video: not part of this build yet.
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"

namespace sd {
namespace setup {

bool create_hunyuan_video_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

bool create_lingbot_video_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

std::shared_ptr<VAE> create_hunyuan_video_vae(FamilySetup& s, SDVersion vae_version) {
    (void)s;
    LOG_ERROR("the autoencoder of '%s' is not available in this build", family_name(vae_version));
    return nullptr;
}

}  // namespace setup
}  // namespace sd
