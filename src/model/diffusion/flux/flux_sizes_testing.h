#pragma once
// Replaces the inner width of Chroma's modulation approximator for the tests
// that run Chroma at a small width; production code never includes this
// header.
#include <cstdint>

namespace flux_sizes_testing {

void set_chroma_inner_size(int64_t inner_size);
// Back to the published width.
void reset();

}  // namespace flux_sizes_testing
