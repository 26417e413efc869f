// Context setup for Z-Image, Ernie Image and Krea2: not part of this build yet.
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"

namespace sd {
namespace setup {

bool create_z_image_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

bool create_ernie_image_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

bool create_krea2_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

}  // namespace setup
}  // namespace sd
