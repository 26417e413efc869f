#pragma once
// Test sets of the HunyuanVideo autoencoder under the checkpoint names
// ("<prefix>.encoder." / "<prefix>.decoder."), at the channel widths the
// tests cut the network to (the real ones are 128 ... 1024); 32 latent
// channels as in the real network. Each tensor holds the fixture values of
// its name without the prefix.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

// block_channels in encoder order; with_encoder false leaves the encoder out.
std::vector<TestModelTensor> hunyuan_video_vae_test_tensors(const std::vector<int64_t>& block_channels,
                                                            const std::string& prefix, bool with_encoder = true);

// The diffusers name (AutoencoderKLHunyuanVideo15) of a checkpoint name
// without prefix: "down.i.block.j" -> "down_blocks.i.resnets.j",
// "mid.block_1" -> "mid_block.resnets.0", "mid.attn_1.q" ->
// "mid_block.attentions.0.to_q", ...
std::string hunyuan_video_vae_diffusers_name(const std::string& checkpoint_name);

}  // namespace qd_test
