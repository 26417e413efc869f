#pragma once
// Test sets of the T5 / umT5 encoders: every tensor at a small width under
// the published names or the GGUF short names, each holding the fixture
// values of its published name (without the prefix), so that the reference
// script computes with the same weights.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct T5TestSpec {
    bool umt5 = false;      // a bias table in every block, 256384 rows
    int64_t model_dim = 64;
    int64_t heads = 2;      // of 64 values each
    int64_t ff = 128;
    int64_t blocks = 2;
    int64_t vocab = 0;      // 0: the variant's published row count
    bool f16 = false;       // matrices as F16
};

int64_t t5_test_vocab(const T5TestSpec& spec);

// The tensors under prefix (e.g. "text_encoders.t5xxl.transformer."), in
// the published layout.
std::vector<TestModelTensor> t5_test_tensors(const T5TestSpec& spec, const std::string& prefix);

// The same tensors under the GGUF short names ("token_embd.weight",
// "enc.blk.N.attn_q.weight" ...) after prefix.
std::vector<TestModelTensor> t5_test_tensors_gguf(const T5TestSpec& spec, const std::string& prefix);

}  // namespace qd_test
