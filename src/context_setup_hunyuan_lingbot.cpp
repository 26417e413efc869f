// Context setup for HunyuanVideo (the LLM text conditioner with its glyph
// encoder, and the transformer sized from its weights) and LingBot Video
// (not part of this build yet).
#include <memory>

#include "conditioning/llm_embedder.h"
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"
#include "model/diffusion/hunyuan_video.h"
#include "model_manager.h"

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
    return true;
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
