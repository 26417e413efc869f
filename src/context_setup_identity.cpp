// Context setup for IP-Adapter: not part of this build yet.
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"

namespace sd {
namespace setup {

bool create_ip_adapter(FamilySetup& s) {
    LOG_ERROR("IP-Adapter is not available in this build; cannot use '%s'",
              s.params.ip_adapter_path != nullptr ? s.params.ip_adapter_path : "");
    return false;
}

}  // namespace setup
}  // namespace sd
