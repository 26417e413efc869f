#pragma once
// Test sets of the SigLIP vision tower at a small width under the names of
// the published tower files (transformers' SiglipVisionModel), after a
// prefix; each tensor holds the fixture values of its own name.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct SiglipVisionTestSpec {
    int64_t hidden       = 64;  // one head of 64
    int64_t intermediate = 128;
    int layers           = 2;
    int patch            = 8;
    int grid             = 6;  // patches per side: 48 x 48 images
    bool f16             = false;
    // The pooling head of the published files, which the tower does not use.
    bool head = true;
};

std::vector<TestModelTensor> siglip_vision_test_tensors(const SiglipVisionTestSpec& spec, const std::string& prefix);

}  // namespace qd_test
