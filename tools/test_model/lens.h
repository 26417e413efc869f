#pragma once
// Test sets of the Lens transformer under the checkpoint names, each tensor
// holding the fixture values of its name without the prefix, so that the
// reference transcription computes with the same weights. The network reads
// every size from these weights except the width of one text layer, which
// tests override together with the set.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct LensTestSpec {
    int64_t heads        = 2;
    int64_t head_dim     = 64;
    int64_t blocks       = 1;
    int64_t in_channels  = 32;
    int64_t out_channels = 8;   // per patch position (patch 2)
    int64_t text_layers  = 2;
    int64_t text_width   = 48;  // the published text layers are 2880 wide
    bool f16             = false;
};

std::vector<TestModelTensor> lens_test_tensors(const LensTestSpec& spec, const std::string& prefix);

}  // namespace qd_test
