#pragma once
// Replaces the transformer width the version detection of the Wan 2.2
// variants multiplies the patch embedding's input channels by (5120 for the
// image-to-video expert, 3072 for TI2V), so that tests can load sets at a
// small width under the same rule; production code never includes this
// header.
#include <cstdint>

namespace wan_detection_testing {

// 0: the published widths.
void set_width(int64_t dim);
void reset();

}  // namespace wan_detection_testing
