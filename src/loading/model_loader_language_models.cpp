#include "loading/model_loader_language_models.h"

#include <fstream>
#include <memory>
#include <set>
#include <utility>

#include "core/platform/util.h"
#include "ggml.h"
#include "loading/model_loader.h"

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Marks the records of names holding one of parts with the order of their
// head rows.
void mark_head_rows(std::vector<TensorStorage>& records, HeadRowOrder order, const std::vector<const char*>& parts) {
    if (order == HeadRowOrder::unmarked) {
        return;
    }
    for (TensorStorage& r : records) {
        for (const char* part : parts) {
            if (contains(r.name, part)) {
                r.head_rows = order;
            }
        }
    }
}

// Adds delta to every value of a float record (its values then made at load).
bool offset_record(TensorStorage& r, const std::vector<std::string>& paths, float delta, std::string* error) {
    std::vector<float> values;
    if (!read_record_floats(r, paths, values, error)) {
        return false;
    }
    for (float& v : values) {
        v += delta;
    }
    set_record_floats(r, values);
    return true;
}

// The name with the first row whose text ends it replaced (one row per name:
// the rows of a form may swap names between each other).
bool rename_ending(std::string& name, const Rows& rows) {
    for (const auto& row : rows) {
        if (ends_with(name, row.first)) {
            name = name.substr(0, name.size() - row.first.size()) + row.second;
            return true;
        }
    }
    return false;
}

bool any_ends_with(const std::vector<TensorStorage>& records, const std::string& ending) {
    for (const TensorStorage& r : records) {
        if (ends_with(r.name, ending)) {
            return true;
        }
    }
    return false;
}

// Gemma 3 as transformers saves it: four norms a block named after where
// they sit (input_layernorm, post_attention_layernorm on the attention
// output, pre_feedforward_layernorm, post_feedforward_layernorm on the MLP
// output) and every RMS norm weight stored for a (1 + w) scale. The runner
// reads the names the GGUF files give them (post_attention_layernorm is then
// the norm before the MLP) with the 1 folded into the weights.
bool adapt_gemma3(std::vector<TensorStorage>& records, const std::vector<std::string>& paths, std::string* error) {
    static const Rows renames = {
        {".post_attention_layernorm.weight", ".post_attention_norm.weight"},
        {".pre_feedforward_layernorm.weight", ".post_attention_layernorm.weight"},
        {".post_feedforward_layernorm.weight", ".post_ffw_norm.weight"},
    };
    for (const char* theirs : {".post_attention_norm.weight", ".post_ffw_norm.weight"}) {
        if (any_ends_with(records, theirs)) {
            *error = "it holds Gemma 3 block norms both as transformers names them and as '" +
                     std::string(theirs + 1) + "'";
            return false;
        }
    }
    for (TensorStorage& r : records) {
        rename_ending(r.name, renames);
        if (!ends_with(r.name, "norm.weight")) {
            continue;
        }
        if (!offset_record(r, paths, 1.0f, error)) {
            *error = "Gemma 3 norm " + *error;
            return false;
        }
    }
    return true;
}

// GPT-OSS as transformers saves it: each layer's experts as two stacks,
// gate_up_proj [experts, in, 2 * inner] (gate and up alternating along the
// last axis) and down_proj [experts, inner, out], with their biases beside
// them, and the norm before the MLP as post_attention_layernorm. Each
// expert's matrix is read transposed, which gives the runner's fused form
// [experts, 2 * inner, in] with gate and up rows alternating.
bool adapt_gpt_oss(std::vector<TensorStorage>& records, std::string* error) {
    static const Rows renames = {
        {".mlp.experts.gate_up_proj", ".mlp.experts.gate_up_proj.weight"},
        {".mlp.experts.gate_up_proj_bias", ".mlp.experts.gate_up_proj.bias"},
        {".mlp.experts.down_proj", ".mlp.experts.down_proj.weight"},
        {".mlp.experts.down_proj_bias", ".mlp.experts.down_proj.bias"},
        {".post_attention_layernorm.weight", ".post_attention_norm.weight"},
    };
    for (const char* theirs : {".post_attention_norm.weight", ".mlp.experts.gate_up_proj.weight",
                               ".mlp.experts.gate_proj.weight", ".mlp.experts.down_proj.weight"}) {
        if (any_ends_with(records, theirs)) {
            *error = "it holds GPT-OSS experts both as transformers saves them and as '" + std::string(theirs + 1) +
                     "'";
            return false;
        }
    }
    for (TensorStorage& r : records) {
        const bool matrix = ends_with(r.name, ".mlp.experts.gate_up_proj") || ends_with(r.name, ".mlp.experts.down_proj");
        rename_ending(r.name, renames);
        if (!matrix) {
            continue;
        }
        if (r.n_dims != 3 || !is_plain_float_record(r) || r.ne[0] < 1 || r.ne[1] < 1 || r.ne[2] < 1) {
            *error = "GPT-OSS expert stack '" + r.name + "' is stored as " + ggml_type_name(r.type) + " with " +
                     std::to_string(r.n_dims) + " axes, not as a float stack [experts, in, out]";
            return false;
        }
        std::swap(r.ne[0], r.ne[1]);
        r.transposed = true;
    }
    return true;
}

}  // namespace


bool adapt_saved_language_model(std::vector<TensorStorage>& records, const std::vector<std::string>& paths,
                                HeadRowOrder head_rows, std::string* error) {
    // The published GPT-OSS weights keep their experts quantised as MXFP4
    // blocks with their scales; the engine reads float experts only.
    for (const TensorStorage& r : records) {
        if (contains(r.name, ".mlp.experts.") && (ends_with(r.name, "_blocks") || ends_with(r.name, "_scales"))) {
            *error = "it holds GPT-OSS experts as MXFP4 blocks ('" + r.name +
                     "'), a layout the engine cannot read; give it the experts as floats";
            return false;
        }
    }
    mark_head_rows(records, head_rows, {".self_attn.q_proj.", ".self_attn.k_proj."});
    if (any_ends_with(records, ".mlp.experts.gate_up_proj") || any_ends_with(records, ".mlp.experts.down_proj")) {
        return adapt_gpt_oss(records, error);
    }
    // Gemma 2 has the same four block norms under the same names, but no
    // query and key norms; its runner reads them as saved.
    if (any_ends_with(records, ".pre_feedforward_layernorm.weight") &&
        any_ends_with(records, ".self_attn.q_norm.weight")) {
        return adapt_gemma3(records, paths, error);
    }
    return true;
}

HeadRowOrder gguf_head_row_order(const std::string& architecture) {
    static const std::set<std::string> interleaved = {"llama", "mistral3"};
    static const std::set<std::string> as_saved = {"qwen2", "qwen2vl", "qwen3", "qwen3vl", "gemma2", "gemma3",
                                                   "gpt-oss"};
    if (interleaved.count(architecture) != 0) {
        return HeadRowOrder::adjacent;
    }
    return as_saved.count(architecture) != 0 ? HeadRowOrder::rotate_half : HeadRowOrder::unmarked;
}

bool adapt_gguf_language_model(std::vector<TensorStorage>& records, const std::vector<std::string>& paths,
                               const std::string& architecture, std::string* error) {
    mark_head_rows(records, gguf_head_row_order(architecture), {".attn_q.", ".attn_k."});
    if (architecture != "gemma2") {
        return true;
    }
    // The converter's names of Gemma 2's norms are those of Gemma 3's
    // runner: "ffn_norm" is the norm before the MLP, "post_attention_norm"
    // and "post_ffw_norm" those on the attention and MLP outputs.
    static const Rows renames = {
        {".post_attention_norm.weight", ".post_attention_layernorm.weight"},
        {".ffn_norm.weight", ".pre_feedforward_layernorm.weight"},
        {".post_ffw_norm.weight", ".post_feedforward_layernorm.weight"},
    };
    for (TensorStorage& r : records) {
        rename_ending(r.name, renames);
        if (ends_with(r.name, "norm.weight") && !offset_record(r, paths, -1.0f, error)) {
            *error = "Gemma 2 norm " + *error;
            return false;
        }
    }
    return true;
}
