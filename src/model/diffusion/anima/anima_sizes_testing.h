#pragma once
// Replaces the fixed widths of the Anima network for the tests that run it
// small; production code never includes this header.
// Names the overridden code's types without including its header, so that
// the code can include this one.
namespace Anima {
struct AnimaSizes;
}

namespace anima_sizes_testing {

void set_sizes(const Anima::AnimaSizes& sizes);
// Back to the published widths.
void reset();

}  // namespace anima_sizes_testing
