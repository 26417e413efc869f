#pragma once
// The tiny HunyuanVideo set the whole-generation tests and the shape sweep
// write: the transformer's spec and the autoencoder's block widths.
#include <cstdint>
#include <vector>

#include "test_model/hunyuan_video.h"

namespace qd_test {

inline const std::vector<int64_t>& hunyuan_tiny_vae_channels() {
    static const std::vector<int64_t> channels = {16, 32, 32, 64, 64};
    return channels;
}

inline HunyuanVideoTestSpec hunyuan_tiny_transformer_spec() {
    HunyuanVideoTestSpec s;
    s.in_channels  = 65;
    s.out_channels = 32;
    s.patch[1] = s.patch[2] = 1;
    s.byt5      = true;
    s.cond_type = true;
    // The width of the SigLIP tower's tokens (tools/test_model/siglip_vision.h).
    s.vision_in_dim = 64;
    // The names of the published checkpoints, which the load renames.
    s.checkpoint_names = true;
    return s;
}

}  // namespace qd_test
