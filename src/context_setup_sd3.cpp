// Context setup for SD3.x MMDiT: not part of this build yet.
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"

namespace sd {
namespace setup {

bool create_sd3_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

}  // namespace setup
}  // namespace sd
