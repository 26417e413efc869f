#pragma once
// Test seam of the MiniMax H3 video autoencoder's widths. The published
// network is far too large for a test set; tests cut it small through this
// seam, also when context setup builds it. Defaults are the published
// widths; production code never changes them.
#include <cstdint>

namespace minimax_h3_vae_sizes_testing {

struct Sizes {
    int64_t encoder_base   = 128;  // level widths are base x {1, 2, 2, 4, 4, 8}
    int64_t encoder_groups = 32;
    int64_t decoder_hidden = 2048;
    int64_t decoder_blocks = 36;
    int64_t decoder_heads  = 32;
};

void set_sizes(const Sizes& sizes);
void reset();
const Sizes& sizes();

}  // namespace minimax_h3_vae_sizes_testing
