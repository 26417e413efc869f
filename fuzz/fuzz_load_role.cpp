// A model file opened in a role (main model, diffusion model, VAE, each text
// encoder kind), renamed and loaded; input form in loader_harness.h.
#include "loader_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qd_fuzz::run_load(data, size, false);
    return 0;
}
