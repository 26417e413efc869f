#pragma once
// The tensor list of one network's test set from (name, PyTorch shape)
// pairs: each stored as prefix + name and holding the fixture values of the
// bare name (what the reference scripts fill).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

// Matrices and kernels (rank 2 and up) are stored as F16 when f16 is set.
std::vector<TestModelTensor> prefixed_test_tensors(
    const std::vector<std::pair<std::string, std::vector<int64_t>>>& entries, const std::string& prefix, bool f16);

}  // namespace qd_test
