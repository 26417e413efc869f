// Context setup of the audio autoencoder: the runner of the model family,
// created on the autoencoder module's backend from the audio weights (loaded
// without a name prefix), and its weights registered as "audio VAE".
#include "setup/context_setup_families.h"
#include "core/graph/runner_registration.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/vae/ltx_audio_vae.h"
#include "model/vae/minimax_h3_audio_vae.h"

namespace sd {
namespace setup {

std::shared_ptr<AudioVAERunner> create_ltx_audio_vae(FamilySetup& s) {
    return LTXV::LTXAudioVAERunner::create(s.sd.backend_for(SD_BACKEND_MODULE_VAE), s.tensors, "",
                                           s.sd.model_manager);
}

std::shared_ptr<AudioVAERunner> create_minimax_h3_audio_vae(FamilySetup& s) {
    return std::make_shared<MiniMaxH3::AudioVAERunner>(s.sd.backend_for(SD_BACKEND_MODULE_VAE), s.tensors, "",
                                                       s.sd.model_manager);
}

bool register_audio_vae(FamilySetup& s, const std::shared_ptr<AudioVAERunner>& audio_vae, uint64_t* counter) {
    return audio_vae && s.sd.register_runner_params("audio VAE", audio_vae, SD_BACKEND_MODULE_VAE, counter);
}

}  // namespace setup
}  // namespace sd

bool RuviduZodizodudGGML::register_runner_params(const std::string& desc,
                                                 const std::shared_ptr<AudioVAERunner>& component,
                                                 SDBackendModule module, uint64_t* counter) {
    if (!component) {
        return true;
    }
    sd::RunnerRegistrationTarget target;
    target.description = desc;
    target.splittable  = false;
    component->get_param_tensors(target.params);
    return register_target(target, module, counter);
}
