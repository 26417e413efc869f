// Context setup for tiny autoencoders: not part of this build yet.
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"

namespace sd {
namespace setup {

std::shared_ptr<VAE> create_tae(FamilySetup& s, bool decode_only) {
    (void)decode_only;
    LOG_ERROR("the tiny autoencoder (TAE) for '%s' is not available in this build", family_name(s.sd.version));
    return nullptr;
}

}  // namespace setup
}  // namespace sd
