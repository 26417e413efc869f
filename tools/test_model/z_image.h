#pragma once
// Test sets of the Z-Image transformer at a small width (two query heads of
// 128, the width the rotary axes fix, sharing one key/value head) under the
// original single-file names. Every tensor holds the fixture values of its
// name without the prefix, so the reference script computes with the same
// weights.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct ZImageTestSpec {
    int64_t hidden   = 256;
    int64_t heads    = 2;
    int64_t kv_heads = 1;
    int64_t head_dim = 128;
    int64_t layers   = 2;
    int64_t refiners = 1;
    int64_t in_channels = 16;
    int64_t cap_dim  = 64;   // the tiny qwen3 text encoder's width
    int64_t ffn      = 768;  // 256 x 8/3 rounded up to a multiple of 256
    bool f16         = false;
};

std::vector<TestModelTensor> z_image_test_tensors(const ZImageTestSpec& spec, const std::string& prefix);

// The same set under diffusers' names: q, k and v stored apart (each a third
// of the fused weight's values, so only for as many key/value heads as query
// heads; empty otherwise), the q/k norms, output projection and the patch
// embedder and final layer under their diffusers names.
std::vector<TestModelTensor> z_image_diffusers_tensors(const ZImageTestSpec& spec, const std::string& prefix);

// The whole set: the transformer of spec, a two-layer qwen3 text encoder of
// width 64 (the transformer's text width) with the full vocabulary, and the
// 16-channel KL autoencoder of the SD 1.x test set with its latent
// convolutions resized. The text encoder is F32 so that its output can be
// held to a reference's closely; the autoencoder's matrices are F16 to keep
// the file small. fixtures_dir as for test_model_tensors.
bool z_image_set_tensors(const ZImageTestSpec& spec, const std::string& fixtures_dir, std::vector<TestModelTensor>& out,
                         std::string* error);

}  // namespace qd_test
