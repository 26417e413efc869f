#pragma once
// Seams of the exported layer that tests use; not part of the library surface.
#include <cstddef>
#include <cstdio>

namespace qd_api_detail {

// The function that writes the encoded PNG bytes (fwrite by default). Tests
// replace it to simulate a short write; null restores fwrite.
using FileWriteFn = size_t (*)(const void* data, size_t size, size_t count, FILE* file);
void set_file_write_for_tests(FileWriteFn fn);

}  // namespace qd_api_detail
