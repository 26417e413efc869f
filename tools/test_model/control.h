#pragma once
// A ControlNet for the seeded random SD 1.x test model set: the layout of its
// UNet (model_channels 32) under the reference single-file names
// ("control_model." ...), matrices and kernels as F16 like the set's.
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

// Its tensors, appended to tensors; false with the reason when the fixture
// list cannot be read.
bool test_control_net_tensors(std::vector<TestModelTensor>& tensors, std::string* error);

// Writes it (safetensors or GGUF; not Diffusers) to path.
bool write_test_control_net(const std::string& path, TestModelFormat format, std::string* error);

// The file in the shared test-model cache, written on first use; empty
// (with the reason) on failure.
std::string ensure_test_control_net(TestModelFormat format, std::string* error);

}  // namespace qd_test
