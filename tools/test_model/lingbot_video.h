#pragma once
// Test sets of the LingBot Video transformer under the checkpoint names,
// each tensor holding the fixture values of its name without the prefix, so
// that the reference script (tools/ref/ref_lingbot_video.py) computes with the
// same weights. The head width is the 128 the rotary axes fix (one head at
// hidden 128); the blocks listed in sparse_blocks carry experts.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct LingBotVideoTestSpec {
    int64_t hidden       = 128;
    int64_t head_dim     = 128;  // width of the per-head q/k norms
    int depth            = 2;
    int64_t in_channels  = 16;
    int64_t out_channels = 16;
    int64_t text_dim     = 64;
    int64_t freq_dim     = 256;
    int64_t ffn_dim      = 256;
    std::set<int> sparse_blocks = {1};
    int64_t experts      = 8;
    int64_t expert_width = 64;
    bool correction_bias = false;
    bool qkv_bias        = false;
    bool f16             = false;
};

// The factor a tensor's fixture values are scaled by in these sets.
float lingbot_video_value_scale(const std::string& name, const std::vector<int64_t>& shape);

std::vector<TestModelTensor> lingbot_video_test_tensors(const LingBotVideoTestSpec& spec, const std::string& prefix);

}  // namespace qd_test
