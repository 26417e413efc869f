// Context setup for ControlNet: not part of this build yet.
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"

namespace sd {
namespace setup {

bool create_control_net(FamilySetup& s) {
    LOG_ERROR("ControlNet is not available in this build; cannot use '%s'",
              s.params.control_net_path != nullptr ? s.params.control_net_path : "");
    return false;
}

}  // namespace setup
}  // namespace sd
