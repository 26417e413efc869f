#pragma once
// Test seam of the HunyuanVideo autoencoder's widths: the encoder's channel
// list (the decoder uses it reversed). Empty means the real widths. Tests cut
// the network small through it, also when it is built by context setup.
#include <cstdint>
#include <vector>

namespace hunyuan_vae_sizes_testing {

void set_block_channels(const std::vector<int64_t>& channels);
void reset();
const std::vector<int64_t>& block_channels();

}  // namespace hunyuan_vae_sizes_testing
