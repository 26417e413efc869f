// Context setup for HunyuanVideo (the LLM text conditioner with its glyph
// encoder, the transformer sized from its weights and the causal video
// autoencoder) and LingBot Video (the LLM text conditioner and the
// single-stream transformer; its first stage is the WAN autoencoder).
#include <memory>

#include "conditioning/llm_embedder.h"
#include "setup/context_setup_families.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/diffusion/hunyuan_video.h"
#include "model/diffusion/lingbot_video.h"
#include "model/vae/hunyuan_video_vae.h"
#include "loading/model_manager.h"

namespace sd {
namespace setup {

bool create_hunyuan_video_components(FamilySetup& s) {
    RuviduZodizodudGGML& sd = s.sd;
    sd.cond_stage_model = std::make_shared<LLMEmbedder>(s.te_backend, s.tensors, sd.version, false, sd.model_manager);
    auto runner = std::make_shared<Hunyuan::HunyuanVideoRunner>(s.diffusion_backend, s.tensors,
                                                                "model.diffusion_model", sd.version, sd.model_manager);
    // Weights the network cannot run (head width, block numbers) fail the
    // load here; the runner logged why.
    if (!runner->ok()) {
        return false;
    }
    sd.diffusion_model = runner;
    // The image-to-video network reads the start frame's SigLIP tokens.
    return create_siglip_vision(s);
}

bool create_lingbot_video_components(FamilySetup& s) {
    // The vision tower is used for reference images when the file has one.
    bool vision = false;
    for (const auto& kv : s.tensors) {
        if (starts_with(kv.first, "text_encoders.llm.visual.")) {
            vision = true;
            break;
        }
    }
    // Weights the network cannot run (head width, expert tensors) fail the
    // load here; the runner logged why.
    return install_llm_family(s, vision,
                              std::make_shared<LingBotVideo::LingBotVideoRunner>(
                                  s.diffusion_backend, s.tensors, "model.diffusion_model", s.sd.model_manager));
}

std::shared_ptr<VAE> create_hunyuan_video_vae(FamilySetup& s, SDVersion vae_version) {
    auto vae = std::make_shared<Hunyuan::HunyuanVideoVAERunner>(s.sd.backend_for(SD_BACKEND_MODULE_VAE), s.tensors,
                                                                "first_stage_model", false, vae_version,
                                                                s.sd.model_manager);
    if (!vae->ok()) {
        return nullptr;
    }
    return vae;
}

}  // namespace setup
}  // namespace sd
