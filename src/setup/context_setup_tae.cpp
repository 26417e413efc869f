// Context setup for the tiny autoencoders: the image network for the image
// families, the video network for the video-latent families.
#include "setup/context_setup_families.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/vae/tae.h"
#include "loading/model_manager.h"

namespace sd {
namespace setup {

std::shared_ptr<VAE> create_tae(FamilySetup& s, bool decode_only) {
    RuviduZodizodudGGML& sd = s.sd;
    return make_tiny_autoencoder(sd.backend_for(SD_BACKEND_MODULE_VAE), s.tensors, decode_only, sd.version,
                                 sd.model_manager);
}

}  // namespace setup
}  // namespace sd
