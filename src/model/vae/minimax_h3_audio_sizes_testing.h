#pragma once
// Test seam of the MiniMax H3 audio autoencoder's widths. The published
// network is fixed (about 200 M parameters); tests build the same structure
// narrower through this seam, also when context setup creates it. The
// latent (32 channels) and the 800-sample frame never change. Production
// code never includes this header.
#include <cstdint>

namespace minimax_h3_audio_sizes_testing {

// Defaults: the published widths.
struct Sizes {
    int64_t encoder_dim = 64;    // first encoder convolution; doubles at each of five stages
    int64_t latent_dim  = 2048;  // encoder trunk and decoder input
    int64_t decoder_dim = 1024;  // BigVGAN's first stage; halves at each of seven stages
};

void set_sizes(const Sizes& sizes);
void reset();
const Sizes& sizes();

}  // namespace minimax_h3_audio_sizes_testing
