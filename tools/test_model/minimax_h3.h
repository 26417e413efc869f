#pragma once
// Test sets of the MiniMax H3 transformer under its checkpoint names, each
// tensor holding the fixture values of its name without the prefix, so the
// reference script computes with the same weights. The sizes are cut small
// (the network reads them all from the weights); the latent channels keep
// the published 24 video and 32 audio channels.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct MiniMaxH3TestSpec {
    int64_t hidden         = 32;
    int64_t heads          = 2;
    int64_t head_dim       = 16;
    int64_t ffn            = 32;
    int64_t rope_freqs     = 2;
    int64_t in_channels    = 24;
    int64_t audio_channels = 32;
    int64_t text_dim       = 24;
    int64_t time_freq_dim  = 32;
    int64_t time_hidden    = 32;
    int64_t time_embed_dim = 16;
    // The block numbers written (gaps make a damaged file).
    std::vector<int> blocks         = {0, 1};
    int refiner_blocks              = 1;
    // Rows of "adaln_t_table" instead of the time embedder when > 0.
    int64_t table_rows = 0;
    bool f16           = false;  // matrices stored as F16
};

std::vector<TestModelTensor> minimax_h3_test_tensors(const MiniMaxH3TestSpec& spec, const std::string& prefix);

}  // namespace qd_test
