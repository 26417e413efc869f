#pragma once
// Replaces the text width (3584, the published encoder's) by which the
// version detection tells a Longcat-Image transformer from a Flux one, so
// that tests can load a Longcat set with a small text encoder under the same
// rule; production code never includes this header.
#include <cstdint>

namespace flux_detection_testing {

// 0: the published width.
void set_longcat_text_width(int64_t width);
void reset();

}  // namespace flux_detection_testing
