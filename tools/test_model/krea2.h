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

// Renames the transformer tensors of set (those under prefix) as
// Krea2Transformer2DModel stores them in a diffusers folder: separate
// to_q/to_k/to_v (k and v narrower than q), to_gate and to_out.0, norms as
// "weight", the modulation tables as "scale_shift_table" (each block's as
// [6, width]), and the top-level modules under their diffusers names.
void krea2_to_diffusers_names(std::vector<TestModelTensor>& set, const std::string& prefix);

}  // namespace qd_test
