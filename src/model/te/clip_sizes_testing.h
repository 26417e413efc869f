#pragma once
// Replaces the sizes of one CLIP tower for the tests that run the towers at
// a small width; production code never includes this header.
// Names the overridden code's types without including its header, so that
// the code can include this one.
enum CLIPVersion : int;
struct CLIPSizes;

namespace clip_sizes_testing {

void set_text(CLIPVersion version, const CLIPSizes& sizes);
void set_vision(CLIPVersion version, const CLIPSizes& sizes);
// Back to the published sizes.
void reset();

}  // namespace clip_sizes_testing
