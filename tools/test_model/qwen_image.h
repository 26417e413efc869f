#pragma once
// Test sets of the Qwen Image transformer under the checkpoint names (the
// single-file layout and the diffusers layout share them), each tensor
// holding the fixture values of its name without the prefix, so that the
// reference script computes with the same weights. Sizes default to the
// published ones; tests shrink them together with the network's size record.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct QwenImageTestSpec {
    int64_t heads        = 24;
    int64_t head_dim     = 128;   // fixed by the rotary axes (16 + 56 + 56)
    int64_t blocks       = 0;
    int64_t in_channels  = 64;    // latent channels x patch area
    int64_t out_channels = 16;
    int64_t patch_size   = 2;     // the output projection gives patch_size^2 x out_channels
    int64_t joint_dim    = 3584;  // the text encoder's width
    bool layered         = false; // learned condition rows of the Layered variant
    bool zero_cond_t     = false; // the timestep-zero marker tensor
    bool f16             = false;
};

// The tiny set the tests run: two heads, joint width 64.
QwenImageTestSpec qwen_image_tiny_spec(int64_t blocks);

// Mage Flow has the same network and names on 128-channel latents without
// patching: the tiny set of that form.
QwenImageTestSpec mage_flow_tiny_spec(int64_t blocks);

std::vector<TestModelTensor> qwen_image_test_tensors(const QwenImageTestSpec& spec, const std::string& prefix);

// The transformer of spec as users hold it: Safetensors, the original single
// file (names under "model.diffusion_model."); GGUF, a separate transformer
// file (bare names); Diffusers, a folder with the network in
// transformer/diffusion_pytorch_model.safetensors (bare names).
bool write_qwen_image_set(const std::string& path, TestModelFormat format, const QwenImageTestSpec& spec,
                          std::string* error);

}  // namespace qd_test
