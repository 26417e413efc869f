// Context setup for ControlNet: the runner for the opened ControlNet file,
// laid out for the main model's UNet, registered as "ControlNet".
#include "setup/context_setup_families.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/diffusion/unet/control.h"

namespace sd {
namespace setup {

bool create_control_net(FamilySetup& s) {
    std::string why;
    const std::string path = s.params.control_net_path != nullptr ? s.params.control_net_path : "";
    s.sd.control_net = s.sd.create_control_net_runner(s.loader, path, &why);
    if (s.sd.control_net == nullptr || !s.sd.control_net_fits_unet(*s.sd.control_net, &why)) {
        LOG_ERROR("cannot use the ControlNet '%s': %s", path.c_str(), why.c_str());
        return false;
    }
    return s.sd.register_runner_params("ControlNet", s.sd.control_net, SD_BACKEND_MODULE_CONTROLNET,
                                       &s.sd.control_net_params_bytes);
}

}  // namespace setup
}  // namespace sd
