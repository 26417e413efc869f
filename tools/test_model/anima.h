#pragma once
// Test sets of the Anima transformer and its LLM adapter at a small width
// (2 heads of 128, the width the rotary axes 44/42/42 need; an adapter of
// width 32 with 2 heads) under the checkpoint names. Every tensor holds the
// fixture values of its name without the prefix, so the reference scripts
// compute with the same weights.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct AnimaTestSpec {
    int64_t hidden         = 256;
    int64_t heads          = 2;
    int64_t head_dim       = 128;
    int64_t layers         = 2;
    int64_t channels       = 16;
    int64_t context        = 32;  // the tiny qwen3's width, also the adapter's
    int64_t adapter_heads  = 2;
    int64_t adapter_vocab  = 50;
    int64_t adapter_blocks = 2;
    bool f16               = false;
};

// prefix is the whole name root, e.g. "model.diffusion_model.net." or the
// other checkpoint layout "model.diffusion_model.model.net.".
std::vector<TestModelTensor> anima_test_tensors(const AnimaTestSpec& spec, const std::string& prefix);

// Renames the tensors of set under root (e.g. "model.diffusion_model.net.")
// as a diffusers folder keeps them: the transformer under
// CosmosTransformer3DModel's names and the adapter under
// "model.diffusion_model.llm_adapter." with AnimaTextConditioner's (its own
// names), both without root's "net.".
void anima_to_diffusers_names(std::vector<TestModelTensor>& set, const std::string& root);

}  // namespace qd_test
