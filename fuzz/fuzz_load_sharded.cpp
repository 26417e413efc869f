// A sharded set: a safetensors index (the first file) and its shards (the
// others), opened in a role, renamed and loaded; input form in
// loader_harness.h.
#include "loader_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qd_fuzz::run_load(data, size, true);
    return 0;
}
