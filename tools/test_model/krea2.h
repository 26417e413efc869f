#pragma once
// Test sets of the Krea2 transformer at a small width (2 query heads of 32
// sharing 1 key/value head; text fusion over 3 layers of 32 with 2 heads
// sharing 1) under the original single-file names, each tensor holding the
// fixture values of its name without the prefix.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct Krea2TestSpec {
    int64_t features      = 64;
    int64_t heads         = 2;
    int64_t kv_heads      = 1;
    int64_t layers        = 2;
    int64_t channels      = 16;
    int64_t text_dim      = 32;
    int64_t text_layers   = 3;
    int64_t text_heads    = 2;
    int64_t text_kv_heads = 1;
    bool f16              = false;
};

std::vector<TestModelTensor> krea2_test_tensors(const Krea2TestSpec& spec, const std::string& prefix);

}  // namespace qd_test
