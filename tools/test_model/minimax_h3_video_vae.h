#pragma once
// Test sets of the MiniMax H3 video autoencoder under its checkpoint names
// ("first_stage_model.encoder.down.1.block.0.nin_shortcut.weight", ...), each
// tensor holding the fixture values of its name without the prefix. The
// widths follow the sizes seam (the published ones are far too large); the
// 24 latent channels and the 4 x 16 x 16 patch are fixed.
#include <string>
#include <vector>

#include "model/vae/minimax_h3_vae_sizes_testing.h"
#include "test_model/test_model.h"

namespace qd_test {

// Small widths: encoder base 16 in 4 groups, decoder 32 wide, 2 blocks of 2 heads.
minimax_h3_vae_sizes_testing::Sizes minimax_h3_vae_test_sizes();

std::vector<TestModelTensor> minimax_h3_video_vae_test_tensors(const minimax_h3_vae_sizes_testing::Sizes& sizes,
                                                               const std::string& prefix);

}  // namespace qd_test
