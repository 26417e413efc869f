/*
 * Lists the tensors of small decoder-only language models and restates that list in other naming
 * layouts. llm_test_tensors is the base: it looks the architecture up in a table and adds names
 * and shapes layer by layer. The GGUF and transformers variants call it with an empty prefix,
 * record the published name as the source of the values, and only then rename the tensor. Values
 * therefore stay tied to the published name in every layout. An empty list is the only sign of an
 * unsupported request.
 */
#include "test_model/llm.h"

#include <utility>

#include "core/platform/util.h"

namespace qd_test {

namespace {

using Renames = std::vector<std::pair<std::string, std::string>>;

// The name with the first row whose text ends it replaced.
bool rename_ending(std::string& s, const Renames& rows) {
    // Stops after one replacement, so a name that now ends like another row is not renamed a
    // second time. The Gemma 3 norms depend on this.
    for (const auto& r : rows) {
        if (ends_with(s, r.first)) {
            s = s.substr(0, s.size() - r.first.size()) + r.second;
            return true;
        }
    }
    return false;
}

// What the small sets keep of an architecture. Head counts and head width come from here and not
// from the hidden size, so q is usually much wider than hidden.
struct ArchShape {
    const char* arch;
    int64_t heads, kv_heads, head_dim;
    bool attn_bias, o_bias, qk_norm, moe;
    // Norms of a layer besides "input_layernorm", in file order.
    std::vector<const char*> norms;
};

// The table is static because find_arch hands out pointers into it. The fields follow ArchShape in
// order: heads, kv_heads, head_dim, then the attn_bias, o_bias, qk_norm and moe flags.
const std::vector<ArchShape>& arch_shapes() {
    static const std::vector<ArchShape> table = {
        {"qwen2.5vl", 28, 4, 128, true, false, false, false, {"post_attention_layernorm"}},
        {"qwen3", 32, 8, 128, false, false, true, false, {"post_attention_layernorm"}},
        {"qwen3vl", 32, 8, 128, false, false, true, false, {"post_attention_layernorm"}},
        {"mistral_small3.2", 32, 8, 128, false, false, false, false, {"post_attention_layernorm"}},
        {"ministral3.3b", 32, 8, 128, false, false, false, false, {"post_attention_layernorm"}},
        {"gemma3_12b", 16, 8, 256, false, false, true, false,
         {"post_attention_norm", "post_attention_layernorm", "post_ffw_norm"}},
        {"gemma2_2b", 8, 4, 256, false, false, false, false,
         {"post_attention_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm"}},
        {"gpt_oss_20b", 64, 8, 64, true, true, false, true, {"post_attention_norm"}},
    };
    return table;
}

const ArchShape* find_arch(const std::string& arch) {
    for (const ArchShape& a : arch_shapes()) {
        if (arch == a.arch) return &a;
    }
    return nullptr;
}

// Published name -> GGUF short name (empty when it has none).
std::string short_name(const std::string& name) {
    // Rows match the start of the name after the layer index, and the remainder is kept:
    // "model.layers.1.self_attn.q_proj.weight" becomes "blk.1.attn_q.weight". The sinks row adds
    // ".weight" itself, as the published name has none. There is no row for the fused
    // gate_up_proj.
    static const std::vector<std::pair<std::string, std::string>> tails = {
        {"input_layernorm.", "attn_norm."},
        {"post_attention_layernorm.", "ffn_norm."},
        {"post_attention_norm.", "attn_post_norm."},
        {"post_ffw_norm.", "ffn_post_norm."},
        {"self_attn.q_proj.", "attn_q."},
        {"self_attn.k_proj.", "attn_k."},
        {"self_attn.v_proj.", "attn_v."},
        {"self_attn.o_proj.", "attn_output."},
        {"self_attn.q_norm.", "attn_q_norm."},
        {"self_attn.k_norm.", "attn_k_norm."},
        {"self_attn.sinks", "attn_sinks.weight"},
        {"mlp.gate_proj.", "ffn_gate."},
        {"mlp.up_proj.", "ffn_up."},
        {"mlp.down_proj.", "ffn_down."},
        {"mlp.router.", "ffn_gate_inp."},
        {"mlp.experts.gate_proj.", "ffn_gate_exps."},
        {"mlp.experts.up_proj.", "ffn_up_exps."},
        {"mlp.experts.down_proj.", "ffn_down_exps."},
    };
    if (name == "model.embed_tokens.weight") return "token_embd.weight";
    if (name == "model.norm.weight") return "output_norm.weight";
    const std::string head = "model.layers.";
    if (name.compare(0, head.size(), head) != 0) return "";
    size_t dot = name.find('.', head.size());
    std::string index = name.substr(head.size(), dot - head.size());
    std::string rest  = name.substr(dot + 1);
    for (const auto& t : tails) {
        if (rest.compare(0, t.first.size(), t.first) == 0) {
            return "blk." + index + "." + t.second + rest.substr(t.first.size());
        }
    }
    return "";
}

}  // namespace

std::vector<TestModelTensor> llm_test_tensors(const LLMTestSpec& spec, const std::string& prefix) {
    std::vector<TestModelTensor> out;
    const ArchShape* a = find_arch(spec.arch);
    if (a == nullptr) return out;
    const int64_t H = spec.hidden, I = spec.mlp, E = 32;
    const int64_t heads = spec.heads > 0 ? spec.heads : a->heads;
    // For qwen3 this gives q = 32 * 128 = 4096 and kv = 8 * 128 = 1024. An override in spec.heads
    // changes q and the sinks but leaves kv as the table has it.
    const int64_t q = heads * a->head_dim, kv = a->kv_heads * a->head_dim;
    auto add = [&](const std::string& rest, std::vector<int64_t> shape) {
        TestModelTensor t;
        t.name        = prefix + rest;
        // The size is read before shape is moved from in the next statement.
        t.f16         = spec.f16 && shape.size() >= 2;
        t.torch_shape = std::move(shape);
        t.value_name  = t.name;
        t.value_shape = t.torch_shape;
        out.push_back(std::move(t));
    };
    add("model.embed_tokens.weight", {spec.vocab, H});
    for (int64_t i = 0; i < spec.layers; i++) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        add(p + "input_layernorm.weight", {H});
        add(p + "self_attn.q_proj.weight", {q, H});
        add(p + "self_attn.k_proj.weight", {kv, H});
        // Must directly follow the q and k weights, since it finds them as the last two entries of
        // out.
        if (spec.arch == "mistral_small3.2") {
            // Mistral Small 3.2's runner pairs neighbours: the fixture
            // values are in that order (see TestModelTensor).
            out[out.size() - 2].adjacent_pair_head = a->head_dim;
            out[out.size() - 1].adjacent_pair_head = a->head_dim;
        }
        add(p + "self_attn.v_proj.weight", {kv, H});
        if (a->attn_bias) {
            add(p + "self_attn.q_proj.bias", {q});
            add(p + "self_attn.k_proj.bias", {kv});
            add(p + "self_attn.v_proj.bias", {kv});
        }
        add(p + "self_attn.o_proj.weight", {H, q});
        if (a->o_bias) add(p + "self_attn.o_proj.bias", {H});
        if (a->qk_norm) {
            add(p + "self_attn.q_norm.weight", {a->head_dim});
            add(p + "self_attn.k_norm.weight", {a->head_dim});
        }
        if (a->moe) add(p + "self_attn.sinks", {heads});
        // The norm names differ in meaning between architectures: Gemma 3's
        // post_attention_layernorm here is the norm before the MLP.
        for (const char* n : a->norms) add(p + n + ".weight", {H});
        if (a->moe) {
            add(p + "mlp.router.weight", {E, H});
            add(p + "mlp.router.bias", {E});
            if (spec.split_experts) {
                add(p + "mlp.experts.gate_proj.weight", {E, I, H});
                add(p + "mlp.experts.gate_proj.bias", {E, I});
                add(p + "mlp.experts.up_proj.weight", {E, I, H});
                add(p + "mlp.experts.up_proj.bias", {E, I});
            } else {
                add(p + "mlp.experts.gate_up_proj.weight", {E, 2 * I, H});
                add(p + "mlp.experts.gate_up_proj.bias", {E, 2 * I});
            }
            add(p + "mlp.experts.down_proj.weight", {E, H, I});
            add(p + "mlp.experts.down_proj.bias", {E, H});
        } else {
            add(p + "mlp.gate_proj.weight", {I, H});
            add(p + "mlp.up_proj.weight", {I, H});
            add(p + "mlp.down_proj.weight", {H, I});
        }
    }
    add("model.norm.weight", {H});
    return out;
}

std::vector<TestModelTensor> llm_test_tensors_gguf(const LLMTestSpec& spec, const std::string& value_prefix) {
    std::vector<TestModelTensor> out = llm_test_tensors(spec, "");
    for (TestModelTensor& t : out) {
        std::string s = short_name(t.name);
        // One name without a short form drops the whole list, so a caller never gets a partly
        // renamed set. This is what happens for gemma2_2b and for GPT-OSS with fused experts.
        if (s.empty()) return {};
        // Taken before t.name is overwritten, as the published name is lost afterwards.
        t.value_name = value_prefix + t.name;
        t.name       = s;
    }
    return out;
}

std::string gemma3_transformers_norm_name(std::string name) {
    // The three names shift in one step: the old post_attention_layernorm makes way for the old
    // post_attention_norm. As separate calls in another order, two norms could end up under one
    // name.
    rename_ending(name, {{".post_attention_layernorm.weight", ".pre_feedforward_layernorm.weight"},
                         {".post_attention_norm.weight", ".post_attention_layernorm.weight"},
                         {".post_ffw_norm.weight", ".post_feedforward_layernorm.weight"}});
    return name;
}

std::vector<TestModelTensor> llm_test_tensors_transformers(const LLMTestSpec& spec, const std::string& value_prefix) {
    const bool mistral = spec.arch == "mistral_small3.2", gemma = spec.arch == "gemma3_12b";
    // Only the fused expert form has a saved counterpart here, so split_experts gives an empty
    // list.
    const bool gpt_oss = spec.arch == "gpt_oss_20b" && !spec.split_experts;
    if (!mistral && !gemma && !gpt_oss) return {};
    std::vector<TestModelTensor> out = llm_test_tensors(spec, "");
    for (TestModelTensor& t : out) {
        t.value_name = value_prefix + t.name;
        // llm_test_tensors sets the head width on the query and key weights of Mistral only, so
        // other tensors pass through unchanged.
        if (t.adjacent_pair_head > 0) t.value_rotate_half_head = t.adjacent_pair_head;
        if (gemma) {
            t.name = gemma3_transformers_norm_name(t.name);
            // The model adds 1 to the stored weight, so the file holds the value less 1: a scale
            // of 1.25 is stored as 0.25. The ending also catches q_norm, k_norm and the final
            // model.norm.
            if (ends_with(t.name, "norm.weight")) t.value_offset = -1.0f;
        } else {
            rename_ending(t.name, {{".post_attention_norm.weight", ".post_attention_layernorm.weight"}});
            // A successful rename doubles as the test for an expert stack. Only torch_shape is
            // swapped, {32, 192, 64} to {32, 64, 192} at the default sizes; value_shape keeps the
            // published order in which the fixture values are laid out.
            if (rename_ending(t.name, {{".mlp.experts.gate_up_proj.weight", ".mlp.experts.gate_up_proj"},
                                {".mlp.experts.down_proj.weight", ".mlp.experts.down_proj"}})) {
                t.value_transposed = true;
                std::swap(t.torch_shape[1], t.torch_shape[2]);
            }
            rename_ending(t.name, {{".mlp.experts.gate_up_proj.bias", ".mlp.experts.gate_up_proj_bias"},
                            {".mlp.experts.down_proj.bias", ".mlp.experts.down_proj_bias"}});
        }
        if (!gpt_oss) t.name = "language_model." + t.name;
    }
    return out;
}

}  // namespace qd_test
