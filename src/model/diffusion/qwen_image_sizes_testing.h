#pragma once
// Replaces the fixed widths of the Qwen Image network for the tests that run
// it small; production code never includes this header.
#include "model/diffusion/qwen_image.h"

namespace qwen_image_sizes_testing {

void set_sizes(const Qwen::QwenImageSizes& sizes);
// Back to the published widths.
void reset();

}  // namespace qwen_image_sizes_testing
