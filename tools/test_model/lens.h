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

// The transformer of the whole tiny set: 128 latent channels in (the
// autoencoder's 32 folded 2x2) and out, four text layers of the encoder's
// width (the condition taps four of its layers).
LensTestSpec lens_set_spec();
// Width of one text layer in that set: the text encoder's hidden size. Tests
// install it through the Lens size record before loading the set.
constexpr int64_t kLensSetTextWidth = 64;

// The whole tiny Lens set in one file: the transformer of lens_set_spec()
// under "model.diffusion_model.", a 24-layer GPT-OSS text encoder of width
// kLensSetTextWidth with its tokenizer's full vocabulary (the condition
// taps layers 6, 12, 18 and 24) under "text_encoders.llm.", and the folded
// 32-channel autoencoder (fixtures_dir as for test_model_tensors).
bool lens_set_tensors(const std::string& fixtures_dir, std::vector<TestModelTensor>& out, std::string* error);

}  // namespace qd_test
