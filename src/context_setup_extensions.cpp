// Context setup for generation extensions: not part of this build yet.
#include "context_setup_families.h"
#include "core/util.h"
#include "engine_context.h"

namespace sd {
namespace setup {

bool create_extensions(FamilySetup& s, uint64_t* counter, std::set<std::string>* ignore) {
    (void)counter;
    (void)ignore;
    if (s.params.photo_maker_path != nullptr && s.params.photo_maker_path[0] != '\0') {
        LOG_WARN("PhotoMaker is not available in this build; '%s' is not used", s.params.photo_maker_path);
    }
    if (s.params.pulid_weights_path != nullptr && s.params.pulid_weights_path[0] != '\0') {
        LOG_WARN("PuLID is not available in this build; '%s' is not used", s.params.pulid_weights_path);
    }
    return true;
}

}  // namespace setup
}  // namespace sd
