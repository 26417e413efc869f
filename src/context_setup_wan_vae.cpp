// Context setup for WAN video autoencoder: not part of this build yet.
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"

namespace sd {
namespace setup {

std::shared_ptr<VAE> create_wan_vae(FamilySetup& s, SDVersion vae_version) {
    (void)s;
    LOG_ERROR("the autoencoder of '%s' is not available in this build", family_name(vae_version));
    return nullptr;
}

}  // namespace setup
}  // namespace sd
