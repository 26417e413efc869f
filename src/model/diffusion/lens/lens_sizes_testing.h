#pragma once
// Replaces the fixed width of one LLM hidden layer in the Lens condition for
// the tests that run the network small; production code never includes this
// header.
#include <cstdint>

namespace lens_sizes_testing {

void set_text_hidden_size(int64_t width);
// Back to the published width.
void reset();

}  // namespace lens_sizes_testing
