#pragma once
// Test sets of the WAN 2.x video transformer at a small width under the
// original checkpoint names, each tensor holding the fixture values of its
// name without the prefix, so that the reference script computes with the
// same weights. The widths are those the runner's size seam is set to in
// the tests (two heads of 128, the head width the rotary axes fix).
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct WanTestSpec {
    int64_t dim      = 256;
    int64_t heads    = 2;
    int64_t ffn_dim  = 512;
    int layers       = 2;
    int vace_blocks  = 0;
    int64_t in_dim   = 16;   // latent channels plus concatenated condition channels
    int64_t out_dim  = 16;
    int64_t text_dim = 64;
    bool image_embedding = false;  // "img_emb" (CLIP-vision projector)
    bool image_positions = false;  // "img_emb.emb_pos" (first-last-frame)
    bool f16 = false;
    // Put before every name whose fixture values a tensor holds: another
    // salt gives another network of the same shapes (the second expert).
    std::string value_salt;
};

std::vector<TestModelTensor> wan_test_tensors(const WanTestSpec& spec, const std::string& prefix);

}  // namespace qd_test
