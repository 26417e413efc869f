#pragma once
// Test sets of the MiniT2I transformer at a small width (one head of 64, the
// head count detection gives a width of 64; patch 4, bottleneck 16) under the
// checkpoint names. Every tensor holds the fixture values of its name
// without the prefix, so the reference script computes with the same
// weights.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct MiniT2ITestSpec {
    int64_t hidden        = 64;
    int64_t head_dim      = 64;
    int64_t heads         = 1;
    int64_t double_blocks = 2;
    int64_t txt_blocks    = 1;
    int64_t patch         = 4;
    int64_t bottleneck    = 16;
    int64_t channels      = 3;
    int64_t context       = 64;  // the tiny T5's width
    int64_t mlp           = 176;  // 64 x 2.6667 rounded up to a multiple of 8
    bool f16              = false;
};

// prefix: the whole root, e.g. "model.diffusion_model.model.net.".
std::vector<TestModelTensor> minit2i_test_tensors(const MiniT2ITestSpec& spec, const std::string& prefix);

}  // namespace qd_test
