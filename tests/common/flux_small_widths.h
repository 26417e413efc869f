#pragma once
// The Flux test sets run their CLIP-L text encoder and the Chroma
// approximator at the test-model writer's small widths.
#include "model/diffusion/flux/flux_sizes_testing.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "test_model/clip_text.h"
#include "test_model/flux.h"

namespace qd_test {

inline void set_flux_small_widths() {
    clip_sizes_testing::set_text(OPENAI_CLIP_VIT_L_14, clip_text_test_sizes(flux_set_clip_spec()));
    flux_sizes_testing::set_chroma_inner_size(FluxTestSpec{}.chroma_inner);
}

// For the lifetime of a test: the small widths, then the published ones again.
struct FluxSmallWidths {
    FluxSmallWidths() { set_flux_small_widths(); }
    ~FluxSmallWidths() {
        clip_sizes_testing::reset();
        flux_sizes_testing::reset();
    }
    FluxSmallWidths(const FluxSmallWidths&)            = delete;
    FluxSmallWidths& operator=(const FluxSmallWidths&) = delete;
};

}  // namespace qd_test
