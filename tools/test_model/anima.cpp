/*
 * Builds the tensor list of a small transformer with its LLM adapter, and can rename that list to
 * the diffusers layout. Names and torch shapes are first collected as pairs, then one closing loop
 * turns the pairs into TestModelTensor entries. The prefix goes into the stored name alone, while
 * the value name stays bare. Renaming edits the stored names in place, so a renamed tensor keeps
 * the values it had before.
 */
#include "test_model/anima.h"

#include <string>
#include <utility>

namespace qd_test {

std::vector<TestModelTensor> anima_test_tensors(const AnimaTestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    const int64_t D = s.hidden, inner = s.heads * s.head_dim, A = s.context;
    auto linear = [&](const std::string& name, int64_t in, int64_t out, bool bias) {
        e.push_back({name + ".weight", {out, in}});
        if (bias) e.push_back({name + ".bias", {out}});
    };
    // b must end in a dot. q_in is also the width the output projection returns to, and kv_in
    // differs from it only for cross-attention in the main blocks. The two norms have the size of
    // one head, not of the full width.
    auto attention = [&](const std::string& b, int64_t q_in, int64_t kv_in, int64_t width, int64_t head,
                         const char* out) {
        linear(b + "q_proj", q_in, width, false);
        linear(b + "k_proj", kv_in, width, false);
        linear(b + "v_proj", kv_in, width, false);
        e.push_back({b + "q_norm.weight", {head}});
        e.push_back({b + "k_norm.weight", {head}});
        linear(b + out, width, q_in, false);
    };
    // A low-rank pair through 256 channels: with D = 256, three parts give 768 outputs and the
    // final layer's two parts give 512.
    auto adaln = [&](const std::string& b, int64_t parts) {
        linear(b + ".1", D, 256, false);
        linear(b + ".2", 256, parts * D, false);
    };
    const int64_t p = 2;
    // Input patches carry one channel more than the latent: 2 * 2 * 17 = 68 values in, while the
    // final layer returns 2 * 2 * 16 = 64.
    linear("x_embedder.proj.1", p * p * (s.channels + 1), D, false);
    linear("t_embedder.1.linear_1", D, D, false);
    linear("t_embedder.1.linear_2", D, 3 * D, false);
    e.push_back({"t_embedding_norm.weight", {D}});
    for (int64_t i = 0; i < s.layers; i++) {
        const std::string b = "blocks." + std::to_string(i) + ".";
        adaln(b + "adaln_modulation_self_attn", 3);
        attention(b + "self_attn.", D, D, inner, s.head_dim, "output_proj");
        adaln(b + "adaln_modulation_cross_attn", 3);
        attention(b + "cross_attn.", D, A, inner, s.head_dim, "output_proj");
        adaln(b + "adaln_modulation_mlp", 3);
        linear(b + "mlp.layer1", D, 4 * D, false);
        linear(b + "mlp.layer2", 4 * D, D, false);
    }
    adaln("final_layer.adaln_modulation", 2);
    linear("final_layer.linear", D, s.channels * p * p, false);
    e.push_back({"llm_adapter.embed.weight", {s.adapter_vocab, A}});
    for (int64_t j = 0; j < s.adapter_blocks; j++) {
        const std::string b = "llm_adapter.blocks." + std::to_string(j) + ".";
        e.push_back({b + "norm_self_attn.weight", {A}});
        // The adapter's heads split its own width, 32 / 2 = 16 by default, so adapter_heads must
        // be nonzero and divide the context width evenly.
        attention(b + "self_attn.", A, A, A, A / s.adapter_heads, "o_proj");
        e.push_back({b + "norm_cross_attn.weight", {A}});
        attention(b + "cross_attn.", A, A, A, A / s.adapter_heads, "o_proj");
        e.push_back({b + "norm_mlp.weight", {A}});
        linear(b + "mlp.0", A, 4 * A, true);
        linear(b + "mlp.2", 4 * A, A, true);
    }
    linear("llm_adapter.out_proj", A, A, true);
    e.push_back({"llm_adapter.norm.weight", {A}});

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + t.first;
        m.torch_shape = t.second;
        // One-dimensional tensors (norms and biases) are never marked F16, even when the spec asks
        // for it.
        m.f16         = s.f16 && t.second.size() > 1;
        m.value_name  = t.first;
        m.value_shape = t.second;
        out.push_back(std::move(m));
    }
    return out;
}

void anima_to_diffusers_names(std::vector<TestModelTensor>& set, const std::string& root) {
    static const RenameRows heads = {
        {"x_embedder.proj.1.", "patch_embed.proj."},
        {"t_embedder.1.", "time_embed.t_embedder."},
        {"t_embedding_norm.", "time_embed.norm."},
        {"final_layer.adaln_modulation.1.", "norm_out.linear_1."},
        {"final_layer.adaln_modulation.2.", "norm_out.linear_2."},
        {"final_layer.linear.", "proj_out."},
        {"blocks.", "transformer_blocks."},
    };
    // The adaln rows stop just before the layer number, so ".adaln_modulation_mlp.1.weight"
    // becomes ".norm3.linear_1.weight". Neighbouring parts share a dot, as in
    // ".self_attn.q_proj.", so a replacement has to leave that dot for the next row to match.
    static const RenameRows block_parts = {
        {".adaln_modulation_self_attn.", ".norm1.linear_"},
        {".adaln_modulation_cross_attn.", ".norm2.linear_"},
        {".adaln_modulation_mlp.", ".norm3.linear_"},
        {".self_attn.", ".attn1."},
        {".cross_attn.", ".attn2."},
        {".q_proj.", ".to_q."},
        {".k_proj.", ".to_k."},
        {".v_proj.", ".to_v."},
        {".output_proj.", ".to_out.0."},
        {".q_norm.", ".norm_q."},
        {".k_norm.", ".norm_k."},
        {".mlp.layer1.", ".ff.net.0.proj."},
        {".mlp.layer2.", ".ff.net.2."},
    };
    const std::string out = "model.diffusion_model.", adapter = "llm_adapter.";
    for (TestModelTensor& t : set) {
        // A name shorter than root compares unequal and is skipped too, which keeps the substr
        // below in range.
        if (t.name.compare(0, root.size(), root) != 0) continue;
        const std::string n = t.name.substr(root.size());
        // The adapter keeps its own names; block renames apply inside blocks only.
        if (n.compare(0, adapter.size(), adapter) == 0) {
            t.name = out + n;
        } else {
            t.name = out + renamed(n, heads, n.compare(0, 7, "blocks.") == 0 ? block_parts : RenameRows{});
        }
    }
}

}  // namespace qd_test
