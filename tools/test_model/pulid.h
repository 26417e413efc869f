#pragma once
// Test data of PuLID: the identity cross-attention blocks a Flux set gains
// ("pulid_ca." + k under the model's prefix, each holding the fixture
// values of its full name) and identity-embedding GGUF files.
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "test_model/test_model.h"

namespace qd_test {

// Blocks 0 .. count-1 for a Flux network of the given width (head width 128,
// 16 heads, identity width 2048), names after prefix (e.g.
// "model.diffusion_model.").
std::vector<TestModelTensor> pulid_block_tensors(int64_t hidden, int count, const std::string& prefix);

// A GGUF file holding one tensor `name` of type `type` and extents `ne`
// (ggml order, up to 4), values from the fixture stream "input.pulid.id"
// (2u - 1); I32 tensors hold the index. False with the reason on failure.
bool write_pulid_id_file(const std::string& path, const std::string& name, ggml_type type,
                         const std::vector<int64_t>& ne, std::string* error);

}  // namespace qd_test
