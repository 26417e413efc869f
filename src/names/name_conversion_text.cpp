// Text-encoder and vision-tower tensor names: GGUF llama-style short names and
// the open_clip layout rewritten into the transformer checkpoint layout.
#include <string_view>

#include "names/name_conversion.h"
#include "names/name_conversion_tables.h"

namespace names {

// Maps text-encoder and vision-tower names onto the transformer layout in two ways. Short
// GGUF-style names go through ordered substitution lists, where each row rewrites the first place
// its text occurs in what the earlier rows left, so row order can matter and a component prefix
// may stay in front. The open_clip names are looked up whole, or as head, block number and tail,
// so they have to start at "model.". convert_cond_stage_model_name picks the route from markers
// inside the name, while the Qwen3-VL converter and the projection test are separate entry points.
const PairList& clip_name_map() {
    static const PairList map = {
        {"transformer.text_projection.weight", "transformer.text_model.text_projection"},
        {"model.text_projection.weight", "transformer.text_model.text_projection"},
        {"vision_model.visual_projection.weight", "visual_projection.weight"},
    };
    return map;
}

// Several rows act on one name: "enc.blk.3.ffn_gate.weight" turns into
// "encoder.block.3.layer.1.DenseReluDense.wi_0.weight" through the "enc.", "blk." and "ffn_gate."
// rows. Sublayer 0 is the attention with its norm, sublayer 1 the feed-forward part with its norm.
const PairList& t5_name_map() {
    static const PairList map = {
        {"enc.", "encoder."},
        {"blk.", "block."},
        {"output_norm.", "final_layer_norm."},
        {"attn_q.", "layer.0.SelfAttention.q."},
        {"attn_k.", "layer.0.SelfAttention.k."},
        {"attn_v.", "layer.0.SelfAttention.v."},
        {"attn_o.", "layer.0.SelfAttention.o."},
        {"attn_norm.", "layer.0.layer_norm."},
        {"ffn_norm.", "layer.1.layer_norm."},
        {"ffn_up.", "layer.1.DenseReluDense.wi_1."},
        {"ffn_down.", "layer.1.DenseReluDense.wo."},
        {"ffn_gate.", "layer.1.DenseReluDense.wi_0."},
        {"attn_rel_b.", "layer.0.SelfAttention.relative_attention_bias."},
        {"token_embd.", "shared."},
    };
    return map;
}

// The final dot in a key keeps similar names apart: "ffn_gate." does not occur in "ffn_gate_inp."
// or "ffn_gate_exps.", and "attn_q." does not occur in "attn_q_norm.". Keep it when adding rows.
// Two targets are easily confused: "ffn_norm." goes to post_attention_layernorm, but
// "attn_post_norm." goes to post_attention_norm. The sinks row also drops ".weight", since its
// target has no such suffix.
const PairList& llm_name_map() {
    static const PairList map = {
        {"attn_sinks.weight", "self_attn.sinks"},
        {"token_embd.", "model.embed_tokens."},
        {"blk.", "model.layers."},
        {"attn_q.", "self_attn.q_proj."},
        {"attn_k.", "self_attn.k_proj."},
        {"attn_v.", "self_attn.v_proj."},
        {"attn_q_norm.", "self_attn.q_norm."},
        {"attn_k_norm.", "self_attn.k_norm."},
        {"attn_output.", "self_attn.o_proj."},
        {"attn_norm.", "input_layernorm."},
        {"attn_post_norm.", "post_attention_norm."},
        {"ffn_gate_inp.", "mlp.router."},
        {"ffn_gate_exps.", "mlp.experts.gate_proj."},
        {"ffn_up_exps.", "mlp.experts.up_proj."},
        {"ffn_down_exps.", "mlp.experts.down_proj."},
        {"ffn_down.", "mlp.down_proj."},
        {"ffn_gate.", "mlp.gate_proj."},
        {"ffn_up.", "mlp.up_proj."},
        {"ffn_post_norm.", "post_ffw_norm."},
        {"ffn_norm.", "post_attention_layernorm."},
        {"output_norm.", "model.norm."},
    };
    return map;
}

// The patch embedding rows work as a chain. "v.patch_embd.weight.1" is first caught by the shorter
// "v.patch_embd.weight" row and becomes "patch_embed.proj.0.weight.1"; the row after it turns that
// into "patch_embed.proj.1.weight". Moving that second row ahead of the first would leave the
// half-converted name in place.
const PairList& llm_vision_name_map() {
    static const PairList map = {
        {"mm.", "merger.mlp."},
        {"v.post_ln.", "merger.ln_q."},
        {"v.patch_embd.weight", "patch_embed.proj.0.weight"},
        {"patch_embed.proj.0.weight.1", "patch_embed.proj.1.weight"},
        {"v.patch_embd.weight.1", "patch_embed.proj.1.weight"},
        {"v.blk.", "blocks."},
        {"attn_q.", "attn.q_proj."},
        {"attn_k.", "attn.k_proj."},
        {"attn_v.", "attn.v_proj."},
        {"attn_out.", "attn.proj."},
        {"ffn_down.", "mlp.down_proj."},
        {"ffn_gate.", "mlp.gate_proj."},
        {"ffn_up.", "mlp.up_proj."},
        {"ln1.", "norm1."},
        {"ln2.", "norm2."},
    };
    return map;
}

// Keys are complete names, so "model.text_projection" does not match
// "model.text_projection.weight"; that spelling is handled by clip_name_map. Several targets gain
// a ".weight" that the open_clip parameter lacks, while the text projection stays without one.
const std::unordered_map<std::string, std::string>& open_clip_to_hf_clip_model() {
    static const std::unordered_map<std::string, std::string> map = {
        {"model.ln_final.bias", "transformer.text_model.final_layer_norm.bias"},
        {"model.ln_final.weight", "transformer.text_model.final_layer_norm.weight"},
        {"model.positional_embedding", "transformer.text_model.embeddings.position_embedding.weight"},
        {"model.token_embedding.weight", "transformer.text_model.embeddings.token_embedding.weight"},
        {"model.text_projection", "transformer.text_model.text_projection"},
        {"model.visual.class_embedding", "transformer.vision_model.embeddings.class_embedding"},
        {"model.visual.conv1.weight", "transformer.vision_model.embeddings.patch_embedding.weight"},
        {"model.visual.ln_post.bias", "transformer.vision_model.post_layernorm.bias"},
        {"model.visual.ln_post.weight", "transformer.vision_model.post_layernorm.weight"},
        {"model.visual.ln_pre.bias", "transformer.vision_model.pre_layernorm.bias"},
        {"model.visual.ln_pre.weight", "transformer.vision_model.pre_layernorm.weight"},
        {"model.visual.positional_embedding", "transformer.vision_model.embeddings.position_embedding.weight"},
        {"model.visual.proj", "transformer.visual_projection.weight"},
    };
    return map;
}

const std::unordered_map<std::string, std::string>& cond_model_name_map() {
    static const std::unordered_map<std::string, std::string> map = {
        {"transformer.vision_model.pre_layrnorm.weight", "transformer.vision_model.pre_layernorm.weight"},
        {"transformer.vision_model.pre_layrnorm.bias", "transformer.vision_model.pre_layernorm.bias"},
    };
    return map;
}

// Keys are the text after the block number, shared by the text and vision towers. The attention
// input projection remains one tensor: only its name changes from "in_proj_weight" to
// "in_proj.weight", with no split into query, key and value.
const std::unordered_map<std::string, std::string>& open_clip_to_hf_clip_resblock() {
    static const std::unordered_map<std::string, std::string> map = {
        {"attn.in_proj_bias", "self_attn.in_proj.bias"},
        {"attn.in_proj_weight", "self_attn.in_proj.weight"},
        {"attn.out_proj.bias", "self_attn.out_proj.bias"},
        {"attn.out_proj.weight", "self_attn.out_proj.weight"},
        {"ln_1.bias", "layer_norm1.bias"},
        {"ln_1.weight", "layer_norm1.weight"},
        {"ln_2.bias", "layer_norm2.bias"},
        {"ln_2.weight", "layer_norm2.weight"},
        {"mlp.c_fc.bias", "mlp.fc1.bias"},
        {"mlp.c_fc.weight", "mlp.fc1.weight"},
        {"mlp.c_proj.bias", "mlp.fc2.bias"},
        {"mlp.c_proj.weight", "mlp.fc2.weight"},
    };
    return map;
}

// Two sets of source layers, 5/11/17 and 8/16/24, fold onto merger indices 0/1/2. The "fc1." and
// "fc2." rows must stay ahead of the "ffn_up." and "ffn_down." rows: those produce "linear_fc1."
// and "linear_fc2.", which contain the shorter keys and would otherwise gain a second "linear_".
const PairList& qwen3_vl_deepstack_name_map() {
    static const PairList map = {
        {"v.deepstack_merger_list.", "deepstack_merger_list."},
        {"v.deepstack.5.", "deepstack_merger_list.0."},
        {"v.deepstack.8.", "deepstack_merger_list.0."},
        {"v.deepstack.11.", "deepstack_merger_list.1."},
        {"v.deepstack.16.", "deepstack_merger_list.1."},
        {"v.deepstack.17.", "deepstack_merger_list.2."},
        {"v.deepstack.24.", "deepstack_merger_list.2."},
        {"fc1.", "linear_fc1."},
        {"fc2.", "linear_fc2."},
        {"ffn_up.", "linear_fc1."},
        {"ffn_down.", "linear_fc2."},
        {"ffn_norm.", "norm."},
    };
    return map;
}

// Here the longer "v.patch_embd.weight.1" stands before "v.patch_embd.weight". In the other order
// the shorter row would match first and leave a trailing ".1" behind.
const PairList& qwen3_vl_vision_name_map() {
    static const PairList map = {
        {"mm.0.", "merger.linear_fc1."},
        {"mm.2.", "merger.linear_fc2."},
        {"v.post_ln.", "merger.norm."},
        {"v.position_embd.weight", "pos_embed.weight"},
        {"v.patch_embd.weight.1", "patch_embed.proj.1.weight"},
        {"v.patch_embd.weight", "patch_embed.proj.0.weight"},
        {"v.patch_embd.bias", "patch_embed.bias"},
        {"v.blk.", "blocks."},
        {"attn_qkv.", "attn.qkv."},
        {"attn_out.", "attn.proj."},
        {"ffn_up.", "mlp.linear_fc1."},
        {"ffn_down.", "mlp.linear_fc2."},
        {"ln1.", "norm1."},
        {"ln2.", "norm2."},
    };
    return map;
}

}  // namespace names

// The markers are searched anywhere in the name and stay in it. "t5xxl" is tested before "llm",
// and a name with neither is treated as CLIP. The prefix argument is ignored.
std::string convert_cond_stage_model_name(std::string name, const std::string& /*prefix*/) {
    if (names::has_part(name, "t5xxl")) {
        replace_with_name_map(name, names::t5_name_map());
        return name;
    }
    if (!names::has_part(name, "llm")) {
        // The open_clip lookups run first, then the substitutions pick up names already in the
        // transformers layout. Both routes meet: "model.visual.proj" and
        // "transformer.vision_model.visual_projection.weight" each end as
        // "transformer.visual_projection.weight".
        name = convert_open_clip_to_hf_clip_name(std::move(name));
        replace_with_name_map(name, names::clip_name_map());
        return name;
    }
    if (names::has_part(name, "llm.visual")) {
        replace_with_name_map(name, names::llm_vision_name_map());
    } else {
        replace_with_name_map(name, names::llm_name_map());
    }
    return name;
}

namespace {
// "<head>N.<tail>" with a known tail becomes "<replacement>N.<value>".
bool convert_resblock(std::string& name, std::string_view head, std::string_view replacement) {
    // The result tells whether the head matched, not whether the name changed: an unknown tail
    // also gives true, and the name is then left alone.
    if (!names::has_prefix(name, head)) {
        return false;
    }
    std::string_view rest = std::string_view(name).substr(head.size());
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) {
        return true;  // no tail after the block number: left as it came
    }
    const auto& table = names::open_clip_to_hf_clip_resblock();
    auto it = table.find(std::string(rest.substr(dot + 1)));
    if (it != table.end()) {
        // The result is built in a separate string because rest is a view into name and would
        // dangle if name were changed first. The block number is copied as text without being
        // checked.
        std::string out(replacement);
        out.append(rest.substr(0, dot));
        out += '.';
        out += it->second;
        name = std::move(out);
    }
    return true;
}
}  // namespace

// At most one whole-name row of each table applies, then the block form is tried.
// "model.transformer.resblocks.7.mlp.c_fc.weight" becomes
// "transformer.text_model.encoder.layers.7.mlp.fc1.weight". A name that fits none of these passes
// through unchanged.
std::string convert_open_clip_to_hf_clip_name(std::string name) {
    {
        const auto& model = names::open_clip_to_hf_clip_model();
        auto it = model.find(name);
        if (it != model.end()) {
            name = it->second;
        }
    }
    {
        const auto& cond = names::cond_model_name_map();
        auto it = cond.find(name);
        if (it != cond.end()) {
            name = it->second;
        }
    }
    if (!convert_resblock(name, "model.transformer.resblocks.", "transformer.text_model.encoder.layers.")) {
        convert_resblock(name, "model.visual.transformer.resblocks.", "transformer.vision_model.encoder.layers.");
    }
    return name;
}

// Expects the name as stored in the file. After conversion the text projection reads
// "transformer.text_model.text_projection", where an underscore rather than a dot precedes the
// key, so the answer would be false.
bool stores_open_clip_projection(const std::string& stored_name) {
    // Needed before the suffix test, which would accept "lora.model.text_projection".
    if (names::has_prefix(stored_name, "lora.")) {
        return false;
    }
    for (const char* key : {"model.text_projection", "model.visual.proj"}) {
        const std::string k(key);
        if (stored_name == k) {
            return true;
        }
        // Only a whole segment: "text_model.text_projection" (the
        // transformer layout inside a single file) ends in the same text.
        if (stored_name.size() > k.size() && stored_name.compare(stored_name.size() - k.size(), k.size(), k) == 0 &&
            stored_name[stored_name.size() - k.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// A name takes exactly one of the two tables, because they disagree on shared keys: "ffn_up."
// becomes "linear_fc1." in a deepstack merger but "mlp.linear_fc1." in an ordinary block.
std::string convert_qwen3_vl_vision_name(std::string name) {
    if (names::has_part(name, "v.deepstack_merger_list.") || names::has_part(name, "v.deepstack.")) {
        replace_with_name_map(name, names::qwen3_vl_deepstack_name_map());
    } else {
        replace_with_name_map(name, names::qwen3_vl_vision_name_map());
    }
    return name;
}
