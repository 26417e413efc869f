/*
 * Lists names and shapes for a small denoiser, then hands the list to named_test_tensors, which
 * turns it into tensors under the caller's prefix. The checkpoint function starts from that list
 * under "model." and appends a vision tower when the spec asks for one.
 */
#include "test_model/hidream_o1.h"

#include <utility>

#include "test_model/llm_vision.h"

namespace qd_test {

std::vector<TestModelTensor> hidream_o1_test_tensors(const HiDreamO1TestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    const int64_t H = s.hidden, I = s.mlp, D = s.head_dim;
    // Shapes put outputs first, so q_proj is {Q, H}. With the defaults Q is 2 * 128 = 256 and KV
    // is 1 * 128 = 128, both wider than H = 64, because the head width does not follow from the
    // hidden width. P is 3 * 32 * 32 = 3072 values per patch and B is 64 / 4 = 16.
    const int64_t Q = s.heads * D, KV = s.kv_heads * D, P = 3 * s.patch * s.patch, B = H / 4;
    e.push_back({"language_model.embed_tokens.weight", {s.vocab, H}});
    for (int64_t i = 0; i < s.layers; i++) {
        const std::string l = "language_model.layers." + std::to_string(i) + ".";
        e.push_back({l + "input_layernorm.weight", {H}});
        e.push_back({l + "self_attn.q_proj.weight", {Q, H}});
        e.push_back({l + "self_attn.k_proj.weight", {KV, H}});
        e.push_back({l + "self_attn.v_proj.weight", {KV, H}});
        e.push_back({l + "self_attn.o_proj.weight", {H, Q}});
        e.push_back({l + "self_attn.q_norm.weight", {D}});
        e.push_back({l + "self_attn.k_norm.weight", {D}});
        e.push_back({l + "post_attention_layernorm.weight", {H}});
        e.push_back({l + "mlp.gate_proj.weight", {I, H}});
        e.push_back({l + "mlp.up_proj.weight", {I, H}});
        e.push_back({l + "mlp.down_proj.weight", {H, I}});
    }
    e.push_back({"language_model.norm.weight", {H}});
    e.push_back({"t_embedder1.mlp.0.weight", {H, 256}});
    e.push_back({"t_embedder1.mlp.0.bias", {H}});
    e.push_back({"t_embedder1.mlp.2.weight", {H, H}});
    e.push_back({"t_embedder1.mlp.2.bias", {H}});
    e.push_back({"x_embedder.proj1.weight", {B, P}});
    e.push_back({"x_embedder.proj2.weight", {H, B}});
    e.push_back({"x_embedder.proj2.bias", {H}});
    e.push_back({"final_layer2.linear.weight", {P, H}});
    e.push_back({"final_layer2.linear.bias", {P}});
    return named_test_tensors(prefix, e, s.f16);
}

std::vector<TestModelTensor> hidream_o1_checkpoint_tensors(const HiDreamO1TestSpec& s) {
    std::vector<TestModelTensor> out = hidream_o1_test_tensors(s, "model.");
    if (s.vision_layers > 0) {
        LLMVisionTestSpec v;
        v.arch   = "qwen3vl";
        v.layers = s.vision_layers;
        v.hidden = 64;
        // Tied to the denoiser's width, so changing hidden in the spec moves both together.
        v.out_hidden = s.hidden;
        v.f16    = s.f16;
        v.split_patch = s.split_patch;
        for (auto& t : llm_vision_test_tensors(v, "model.", "model.")) out.push_back(std::move(t));
    }
    return out;
}

}  // namespace qd_test
