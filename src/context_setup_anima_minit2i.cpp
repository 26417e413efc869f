// Context setup for Anima and MiniT2I: not part of this build yet.
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"

namespace sd {
namespace setup {

bool create_anima_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

bool create_minit2i_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

}  // namespace setup
}  // namespace sd
