// Context setup for HiDream O1 and PiD: not part of this build yet.
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"

namespace sd {
namespace setup {

bool create_hidream_o1_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

bool create_pid_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

}  // namespace setup
}  // namespace sd
