#pragma once
// Test sets of the Ernie Image transformer at a small width (one head of
// 128, the width the rotary axes fix) under the original single-file
// names, each tensor holding the fixture values of its name without the
// prefix, so that the reference script computes with the same weights.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct ErnieImageTestSpec {
    int64_t hidden      = 128;
    int64_t heads       = 1;
    int64_t layers      = 2;
    int64_t ffn         = 256;
    int64_t in_channels = 128;
    int64_t patch       = 1;
    int64_t text_dim    = 64;  // the tiny text encoder's width; equal to hidden: no text projection
    bool f16            = false;
};

std::vector<TestModelTensor> ernie_image_test_tensors(const ErnieImageTestSpec& spec, const std::string& prefix);

}  // namespace qd_test
