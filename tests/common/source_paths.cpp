// The one place of a test program that names the checkout it was built from
// (see source_paths.h).
#include "common/source_paths.h"

namespace qd_test {

const char* checkout_folder() { return QD_CHECKOUT_FOLDER; }
const char* fixtures_folder() { return QD_CHECKOUT_FOLDER "/tests/fixtures"; }

}  // namespace qd_test
