#pragma once
// The widths context setup gives the WAN autoencoders. The published Wan 2.2
// network (48 latent channels) has 705 M parameters, and long clips through
// the 16-channel one take minutes: far too much for a test set; tests narrow
// the widths to build the same structures small.
// Production code never includes this header.
#include <cstdint>

namespace wan_vae_sizes_testing {

// Defaults: the published widths.
struct Sizes {
    int64_t dim     = 160;  // Wan 2.2: encoder base width
    int64_t dec_dim = 256;  // Wan 2.2: decoder base width
    int64_t z16_dim     = 96;  // 16 latent channels: encoder base width
    int64_t z16_dec_dim = 96;  // 16 latent channels: decoder base width
};

void set_sizes(const Sizes& sizes);
void reset();
const Sizes& sizes();

}  // namespace wan_vae_sizes_testing
