// A LoRA-family file (the second file) against a small model (the first,
// opened in a role and loaded): applied at run time, then merged; input
// form in loader_harness.h.
#include "loader_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qd_fuzz::run_lora(data, size);
    return 0;
}
