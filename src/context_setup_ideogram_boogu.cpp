// Context setup for Ideogram 4 and Boogu Image: not part of this build yet.
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"

namespace sd {
namespace setup {

bool create_ideogram4_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

bool create_boogu_image_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

}  // namespace setup
}  // namespace sd
