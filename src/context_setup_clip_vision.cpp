// Context setup for the CLIP vision tower: not part of this build yet.
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"

namespace sd {
namespace setup {

bool create_clip_vision(FamilySetup& s) {
    (void)s;
    LOG_ERROR("the CLIP vision tower is not available in this build");
    return false;
}

void set_clip_vision_flash_attention(RuviduZodizodudGGML& sd, bool enabled) {
    // No vision tower can exist in this build.
    (void)sd;
    (void)enabled;
}

}  // namespace setup
}  // namespace sd
