#pragma once
// Test sets of the decoder-only text encoders: every tensor of one
// architecture at a small width, under the published layout or the GGUF
// short names, holding the shared fixture values of its published name.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct LLMTestSpec {
    std::string arch;            // "qwen2.5vl", "qwen3", ... "gpt_oss_20b"
    int64_t hidden     = 64;
    int64_t layers     = 2;
    int64_t vocab      = 1024;
    int64_t mlp        = 96;     // dense MLP width; GPT-OSS uses 32 per expert
    bool split_experts = false;  // GPT-OSS: separate gate and up expert weights
    bool f16           = false;  // matrices as F16
    int64_t heads      = 0;      // attention heads; 0: the architecture's
};

// The tensors in published names under prefix (e.g. "text_encoders.llm.").
// Empty for an unknown architecture.
std::vector<TestModelTensor> llm_test_tensors(const LLMTestSpec& spec, const std::string& prefix);

// The same tensors under the GGUF short names ("token_embd.weight",
// "blk.N.attn_q.weight" ...), each holding the values of its published name
// under value_prefix. Only architectures whose names all have a short form
// (Qwen, Mistral, GPT-OSS) are offered; others give an empty list.
std::vector<TestModelTensor> llm_test_tensors_gguf(const LLMTestSpec& spec, const std::string& value_prefix);

// A Gemma 3 block norm's name moved from the runner's names (those of the
// GGUF files) to the one transformers saves it under; other names as they are.
std::string gemma3_transformers_norm_name(std::string name);

// The same tensors as transformers saves the architecture's class, each
// holding the values of its published name under value_prefix, moved to the
// saved form: Mistral Small 3.2 as Mistral3ForConditionalGeneration (under
// "language_model.model.", query and key rows of each head in rotate-half
// order), Gemma 3 as Gemma3ForConditionalGeneration (under
// "language_model.model.", its block norms under transformers' names and
// every norm weight for a (1 + w) scale), GPT-OSS as GptOssForCausalLM (fused
// expert stacks [experts, in, out] and their biases, the norm before the MLP
// as post_attention_layernorm). The language model only: vision towers are
// not included. Empty for other architectures.
std::vector<TestModelTensor> llm_test_tensors_transformers(const LLMTestSpec& spec, const std::string& value_prefix);

}  // namespace qd_test
