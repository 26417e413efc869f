#pragma once
// Test sets of the Ernie Image transformer at a small width (one head of
// 128, the width the rotary axes fix) under the original single-file
// names, each tensor holding the fixture values of its name without the
// prefix, so that the reference script computes with the same weights.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct ErnieImageTestSpec {
    int64_t hidden      = 128;
    int64_t heads       = 1;
    int64_t layers      = 2;
    int64_t ffn         = 256;
    int64_t in_channels = 128;
    int64_t patch       = 1;
    int64_t text_dim    = 64;  // the tiny text encoder's width; equal to hidden: no text projection
    bool f16            = false;
};

std::vector<TestModelTensor> ernie_image_test_tensors(const ErnieImageTestSpec& spec, const std::string& prefix);

// The test set's KL autoencoder (fixtures_dir as for test_model_tensors) as
// the 128-channel families build it, under "first_stage_model.": 32 latent
// channels, 1x1 quant convolutions of that width, and the batch-norm running
// statistics of the folded 128-channel latent (means within +-0.5, variances
// in [2, 4]). Matrices and kernels F16.
bool folded_vae_test_tensors(const std::string& fixtures_dir, std::vector<TestModelTensor>& out, std::string* error);

// The whole tiny Ernie Image set in one file: the transformer of spec under
// "model.diffusion_model.", a two-layer ministral3.3b text encoder of width
// spec.text_dim with the full vocabulary (F32, so that its output can be held
// closely to a reference) and the folded autoencoder above.
bool ernie_image_set_tensors(const ErnieImageTestSpec& spec, const std::string& fixtures_dir,
                             std::vector<TestModelTensor>& out, std::string* error);

// That set written as one safetensors or GGUF file, or as the diffusers
// folder the family is published in (transformer/ under the checkpoint's
// own names, vae/ under diffusers' autoencoder names with its "bn." running
// statistics, text_encoder/ under the language model's names).
bool write_ernie_image_set(const std::string& path, TestModelFormat format, const ErnieImageTestSpec& spec,
                           const std::string& fixtures_dir, std::string* error);

// Writes a set of an LLM-conditioned family (transformer under
// "model.diffusion_model.", text encoder under "text_encoders.llm.", KL
// autoencoder under "first_stage_model.") in format: one file, or a diffusers
// folder (transformer/, text_encoder/ under the language model's names with
// its query and key rows in the rotate-half order such files keep, vae/ with
// the statistics as
// "bn.running_mean" and "bn.running_var"; a second network under
// "model.diffusion_model.uncond." goes to unconditional_transformer/, an
// adapter under "model.diffusion_model.llm_adapter." to text_conditioner/).
// Families with another autoencoder give its diffusers tensors as
// folder_vae (names as in vae/); the set's own "first_stage_model." tensors
// are then left out of the folder.
bool write_llm_family_set(const std::string& path, TestModelFormat format,
                          const std::vector<TestModelTensor>& set, const std::string& fixtures_dir,
                          std::string* error, const std::vector<TestModelTensor>* folder_vae = nullptr);

}  // namespace qd_test
