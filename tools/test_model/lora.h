#pragma once
// LoRA-family adapter files for tests: any list of tensors written as
// safetensors, GGUF or a PyTorch zip checkpoint, and a kohya-style LoRA for
// the seeded random SD 1.x test model set whose values come from the shared
// fixture generator (so the reference scripts build the same adapter).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qd_test {

enum class LoraFileFormat { Safetensors, GGUF, Ckpt };

struct LoraTensor {
    std::string name;
    std::vector<int64_t> torch_shape;  // outermost first; empty for a scalar
    std::vector<float> values;
    // "F32" or "F16" are written with the values; any other dtype (only
    // safetensors) is written as zero bytes of one element, for malformed
    // files.
    std::string dtype = "F32";
};

// Writes tensors to path in the given format. Scalars become one-element
// tensors in GGUF, which has no zero-dimensional form.
// metadata goes into the safetensors header's "__metadata__" (other formats
// ignore it).
bool write_lora_tensors(const std::string& path, LoraFileFormat format, const std::vector<LoraTensor>& tensors,
                        std::string* error, const std::map<std::string, std::string>& metadata = {});

struct TestSetLoraOptions {
    int rank = 4;
    float alpha = 2.f;
    bool unet = true;          // every attention projection and proj_in/proj_out of the UNet
    bool text_encoder = true;  // every self-attention projection and MLP of the text encoder
};

// The kohya LoRA ("lora_unet_…", "lora_te_…" with ".alpha") for the test
// model set. fixtures_dir holds e2e/diffusers_names.txt. Values:
// fixture_tensor("lora:" + key, shape) for the down and up factors.
bool test_set_kohya_lora(const std::string& fixtures_dir, const TestSetLoraOptions& options,
                         std::vector<LoraTensor>& out, std::string* error);

}  // namespace qd_test
