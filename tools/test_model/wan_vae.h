#pragma once
// Small WAN video autoencoders for tests, written from a tensor list of
// tools/ref/ref_wan_vae.py in one of three layouts.
#include <string>
#include <vector>

#include "test_model/llm.h"
#include "test_model/test_model.h"

namespace qd_test {

enum class WanVaeLayout {
    Single,     // one safetensors file under "first_stage_model." reference names
    GGUF,       // a separate VAE file: the reference names without the prefix (3-D kernels folded to four axes)
    Diffusers,  // a folder with vae/diffusion_pytorch_model.safetensors under diffusers names
};

// The tensors of the list at list_path (lines "reference-name diffusers-name
// d0,d1,...", or "reference-name d0,d1,..." for a list without a diffusers
// layout), each holding the fixture values of
// "first_stage_model." + reference name; kernels in F16 when f16 is set.
bool wan_vae_tensors(const std::string& list_path, WanVaeLayout layout, bool f16, std::vector<TestModelTensor>& out,
                     std::string* error);

// Writes the autoencoder of the list: a file, or for Diffusers a folder at path.
bool write_wan_vae(const std::string& path, const std::string& list_path, WanVaeLayout layout, bool f16,
                   std::string* error);

// Appends the companions of the families that take a decoder-only text
// encoder and the WAN 2.1 autoencoder: the text encoder of llm under
// "text_encoders.llm." and the autoencoder at its published widths with F16
// kernels under "first_stage_model.".
bool append_llm_and_wan21_vae(std::vector<TestModelTensor>& set, const LLMTestSpec& llm, std::string* error);

}  // namespace qd_test
