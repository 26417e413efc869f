#pragma once
// Test sets of the LTX video autoencoder under the checkpoint names
// ("<prefix>encoder.", "<prefix>decoder.", "<prefix>per_channel_statistics."),
// at small widths: 128 latent channels as in the real network, an encoder of
// widths 128 -> 128 -> 256 -> 256 -> 256 (one residual block per stage, space,
// time and two space-time downsamplers) and a decoder of widths
// 64 -> 32 -> 16 -> 8 (three space-time upsamplers, each halving the width).
// Each tensor holds the fixture values of its name without the prefix.
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

// conditioned: the decoder takes the decode timestep (time embedders,
// modulation tables, "timestep_scale_multiplier").
std::vector<TestModelTensor> ltx_video_vae_test_tensors(const std::string& prefix, bool conditioned,
                                                        bool with_encoder = true);

}  // namespace qd_test
