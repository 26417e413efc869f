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
        std::vector<float> values;
        if (!read_record_floats(r, paths, values, error)) {
            *error = "Gemma 3 norm " + *error;
            return false;
        }
        for (float& v : values) {
            v += 1.0f;
        }
        set_record_floats(r, values);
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
                                bool rotate_half_rows, std::string* error) {
    // The published GPT-OSS weights keep their experts quantised as MXFP4
    // blocks with their scales; the engine reads float experts only.
    for (const TensorStorage& r : records) {
        if (contains(r.name, ".mlp.experts.") && (ends_with(r.name, "_blocks") || ends_with(r.name, "_scales"))) {
            *error = "it holds GPT-OSS experts as MXFP4 blocks ('" + r.name +
                     "'), a layout the engine cannot read; give it the experts as floats";
            return false;
        }
    }
    if (rotate_half_rows) {
        for (TensorStorage& r : records) {
            for (const char* part : {".self_attn.q_proj.", ".self_attn.k_proj."}) {
                if (contains(r.name, part)) {
                    r.rotate_half_rows = true;
                }
            }
        }
    }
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
