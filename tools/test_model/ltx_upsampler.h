#pragma once
// Test sets of the LTX latent upsampler under its checkpoint names (no
// prefix): 128 latent channels, 64 working channels, one residual block
// before and after the upsampler.
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

// "x2" (convolution and pixel shuffle), "x2_rational" and "x1.5" (the
// rational resampler, 2/1 and 3/2), "temporal" (frames x2).
std::vector<TestModelTensor> ltx_upsampler_test_tensors(const std::string& kind);

}  // namespace qd_test
