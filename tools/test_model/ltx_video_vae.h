#pragma once
// Test sets of the LTX video autoencoder under the checkpoint names
// ("<prefix>encoder.", "<prefix>decoder.", "<prefix>per_channel_statistics."),
// at small widths: 128 latent channels as in the real network, an encoder of
// widths 128 -> 128 -> 256 -> 256 -> 256 (one residual block per stage, space,
// time and two space-time downsamplers) and a decoder of widths
// 64 -> 32 -> 16 -> 8 (three space-time upsamplers, each halving the width).
// Each tensor holds the fixture values of its name without the prefix.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

// Decoder stage widths (each space-time upsampler halves the width) and
// residual blocks per stage; the defaults are the test widths, the published
// decoder is {1024, 512, 256, 128} with 5 blocks per stage.
struct LtxVideoVaeSizes {
    std::vector<int64_t> decoder_widths = {64, 32, 16, 8};
    int decoder_layers                  = 1;
};

// conditioned: the decoder takes the decode timestep (time embedders,
// modulation tables, "timestep_scale_multiplier").
std::vector<TestModelTensor> ltx_video_vae_test_tensors(const std::string& prefix, bool conditioned,
                                                        bool with_encoder = true,
                                                        const LtxVideoVaeSizes& sizes = LtxVideoVaeSizes());

}  // namespace qd_test
