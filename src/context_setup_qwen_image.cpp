// Context setup for Qwen Image and Lens: not part of this build yet.
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"

namespace sd {
namespace setup {

bool create_qwen_image_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

bool create_lens_components(FamilySetup& s) {
    return refuse_family(s.sd.version);
}

}  // namespace setup
}  // namespace sd
