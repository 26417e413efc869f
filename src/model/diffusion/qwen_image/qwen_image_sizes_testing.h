#pragma once
// Replaces the fixed widths of the Qwen Image network for the tests that run
// it small; production code never includes this header.
// Names the overridden code's types without including its header, so that
// the code can include this one.
namespace Qwen {
struct QwenImageSizes;
}

namespace qwen_image_sizes_testing {

void set_sizes(const Qwen::QwenImageSizes& sizes);
// Back to the published widths.
void reset();

}  // namespace qwen_image_sizes_testing
