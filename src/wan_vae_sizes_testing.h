#pragma once
// The widths context setup gives the Wan 2.2 autoencoder (48 latent
// channels). The published network has 705 M parameters, far too many for a
// test set; tests narrow the widths to build the same structure small.
// Production code never includes this header.
#include <cstdint>

namespace wan_vae_sizes_testing {

// Defaults: the published widths.
struct Sizes {
    int64_t dim     = 160;  // encoder base width
    int64_t dec_dim = 256;  // decoder base width
};

void set_sizes(const Sizes& sizes);
void reset();
const Sizes& sizes();

}  // namespace wan_vae_sizes_testing
