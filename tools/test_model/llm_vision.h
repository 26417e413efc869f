#pragma once
// Test sets of the LLM vision towers (Qwen 2.5-VL and Qwen 3-VL) at a small
// width: the published layout ("visual.*", fused or split q/k/v, 3-D or
// per-frame patch kernel) and the GGUF short names of a separate vision
// file ("v.blk.N..."). Every layout holds the values of the published fused
// form, so all layouts of one spec compute the same.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct LLMVisionTestSpec {
    std::string arch = "qwen2.5vl";  // "qwen2.5vl" or "qwen3vl"
    int64_t layers     = 8;
    int64_t hidden     = 64;         // 16 heads of 4
    int64_t mlp        = 96;
    int64_t out_hidden = 64;         // the text model's width
    int64_t pos_side   = 48;         // Qwen 3-VL position table side
    bool split_qkv     = false;
    bool split_patch   = false;
    bool f16           = false;
};

int64_t llm_vision_patch_size(const LLMVisionTestSpec& spec);  // 14 or 16
// Deepstack blocks the engine reads from the Qwen 3-VL block count.
std::vector<int64_t> llm_vision_deepstack(const LLMVisionTestSpec& spec);

// Published names under prefix + "visual.", holding the values of the
// fused form under value_prefix + "visual.".
std::vector<TestModelTensor> llm_vision_test_tensors(const LLMVisionTestSpec& spec, const std::string& prefix,
                                                     const std::string& value_prefix);

// The tower under the GGUF short names of a separate vision file
// (per-frame kernels; split q/k/v for Qwen 2.5-VL, fused for Qwen 3-VL,
// deepstack mergers numbered by block), the same values; empty for other
// architectures. Qwen 3-VL's names convert only under its model versions.
std::vector<TestModelTensor> llm_vision_test_tensors_gguf(const LLMVisionTestSpec& spec,
                                                          const std::string& value_prefix);

}  // namespace qd_test
