#pragma once
// A seeded random SD 2.x model set: OpenCLIP ViT-H/14 at its 1024 width (the
// width that tells the version) with two narrow layers, and the SD 1.x set's
// UNet made an SD 2.x one: every channel width doubled (64 model channels, so
// that each level holds whole heads of 64), a 1024-wide cross-attention
// context and linear projections in and out of the transformers; the SD 1.x
// set's autoencoder. Original single-file names; the text encoder's sizes
// must be installed with sd2_install_clip_sizes() before the engine builds it.
#include <string>
#include <vector>

#include "model/te/clip.h"
#include "test_model/clip_text.h"
#include "test_model/test_model.h"

namespace qd_test {

ClipTextTestSpec sd2_clip_spec();
// Installs the text tower's sizes (clip_sizes_testing) for the engine to
// build; clip_sizes_testing::reset() takes them away.
void sd2_install_clip_sizes();

// Every tensor of the set; false with the reason when the SD 1.x lists
// cannot be read.
bool sd2_test_tensors(std::vector<TestModelTensor>& out, std::string* error);

// The set as one safetensors file in the shared test-model cache, written on
// first use; empty (with the reason) on failure.
std::string ensure_sd2_test_model(std::string* error);

// The set with its text encoder in the OpenCLIP form of the published
// single files (q, k and v of each layer fused in one in_proj), holding the
// same values; and that set as a safetensors file in the cache.
bool sd2_open_clip_tensors(std::vector<TestModelTensor>& out, std::string* error);
std::string ensure_sd2_open_clip_model(std::string* error);

}  // namespace qd_test
