// Context setup for LTX audio-video: the Gemma 3 text embedder with its
// projection and the audio-video transformer; the autoencoders below.
#include "setup/context_setup_families.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/diffusion/ltxav/ltxav.h"
#include "model/diffusion/ltxav/ltxav_embedder.h"
#include "model/vae/ltx_video_vae.h"

namespace sd {
namespace setup {

bool create_ltxav_components(FamilySetup& s) {
    RuviduZodizodudGGML& sd = s.sd;
    // The transformer first: weights no network can be made of (no blocks,
    // heads that do not split) fail the load with its message before the
    // text encoder is built.
    auto runner = std::make_shared<LTXV::LTXAVRunner>(s.diffusion_backend, s.tensors, "model.diffusion_model",
                                                      sd.model_manager);
    if (!runner->ok()) {
        return false;
    }
    auto embedder = std::make_shared<LTXV::LTXAVEmbedder>(s.te_backend, s.tensors, sd.model_manager);
    if (!embedder->ok()) {
        return false;
    }
    sd.cond_stage_model = embedder;
    sd.diffusion_model  = runner;
    return true;
}

std::shared_ptr<VAE> create_ltx_video_vae(FamilySetup& s) {
    // A file whose encoder cannot be built still loads, for decoding only
    // (the autoencoder says so); image conditions then fail at encoding.
    return std::make_shared<LTXVideoVAE>(s.sd.backend_for(SD_BACKEND_MODULE_VAE), s.tensors, "first_stage_model",
                                         false, s.sd.version, s.sd.model_manager);
}

}  // namespace setup
}  // namespace sd
