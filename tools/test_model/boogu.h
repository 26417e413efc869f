#pragma once
// Test sets of the Boogu Image transformer at a small width (2 query heads
// of 24 sharing 1 key/value head, rotary axes 8/8/8) under the checkpoint
// names, each tensor holding the fixture values of its name without the
// prefix, so that the reference script computes with the same weights.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct BooguTestSpec {
    int64_t hidden    = 48;
    int64_t heads     = 2;
    int64_t kv_heads  = 1;
    int64_t head_dim  = 24;
    int64_t single    = 2;
    int64_t doubles   = 1;
    int64_t refiners  = 1;
    int64_t channels  = 16;
    int64_t cap_dim   = 32;  // the tiny text encoder's width
    int64_t ffn       = 256;  // 4 x 48 rounded up to a multiple of 256
    bool f16          = false;
};

std::vector<TestModelTensor> boogu_test_tensors(const BooguTestSpec& spec, const std::string& prefix);

}  // namespace qd_test
