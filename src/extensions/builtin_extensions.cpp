// The extensions a context is offered: PhotoMaker and PuLID unless a test
// replaces the set. Kept apart from the extension interface so that the
// interface does not depend on the extensions built on it.
#include <memory>
#include <utility>
#include <vector>

#include "extensions/generation_extension.h"
#include "extensions/photomaker_extension.h"
#include "extensions/pulid_extension.h"

namespace sd {
namespace extensions {

namespace {
ExtensionMaker& maker_slot() {
    static ExtensionMaker maker;
    return maker;
}
}  // namespace

void set_extension_maker(ExtensionMaker maker) { maker_slot() = std::move(maker); }

std::vector<std::shared_ptr<GenerationExtension>> make_extensions(const sd_ctx_params_t& params) {
    if (maker_slot()) {
        return maker_slot()(params);
    }
    // Each decides in its init whether the context enables it.
    return {create_photomaker_extension(), create_pulid_extension()};
}

}  // namespace extensions
}  // namespace sd
