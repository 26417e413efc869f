// Context setup for the WAN video autoencoder, the first stage of the Wan,
// LingBot Video, Qwen Image, Anima and Krea2 families.
#include "setup/context_setup_families.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/vae/wan_vae.h"
#include "loading/model_manager.h"
#include "setup/wan_vae_sizes_testing.h"

namespace wan_vae_sizes_testing {
namespace {
Sizes g_sizes;
}  // namespace
void set_sizes(const Sizes& s) { g_sizes = s; }
void reset() { g_sizes = Sizes(); }
const Sizes& sizes() { return g_sizes; }
}  // namespace wan_vae_sizes_testing

namespace sd {
namespace setup {

std::shared_ptr<VAE> create_wan_vae(FamilySetup& s, SDVersion vae_version) {
    RuviduZodizodudGGML& sd = s.sd;
    // The 2-D variant ("USING 2D VAE") is chosen by the runner from the
    // extents of the file's decoder input convolution.
    WAN::WanVAEConfig config =
        WAN::WanVAEConfig::for_version(vae_version, WAN::WanVAERunner::detect_2d(s.tensors));
    if (config.wan2_2) {
        config.dim     = wan_vae_sizes_testing::sizes().dim;
        config.dec_dim = wan_vae_sizes_testing::sizes().dec_dim;
    } else {
        config.dim     = wan_vae_sizes_testing::sizes().z16_dim;
        config.dec_dim = wan_vae_sizes_testing::sizes().z16_dec_dim;
    }
    return std::make_shared<WAN::WanVAERunner>(sd.backend_for(SD_BACKEND_MODULE_VAE), s.tensors, "first_stage_model",
                                               vae_version, sd.model_manager, config);
}

}  // namespace setup
}  // namespace sd
