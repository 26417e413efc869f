/*
 * Lists the tensors of two kinds of vision tower and can rename them to the short GGUF names. The
 * main builder walks patch embedding, blocks and merger, and attaches to each tensor the fused
 * tensor its values come from, with the third or frame to take when the stored tensor is only a
 * part. The GGUF variant fixes the split options on a copy of the spec, runs the same builder
 * without a prefix, and maps each name through tables. The builder and those tables have to change
 * together, because one unmapped name empties the result.
 */
#include "test_model/llm_vision.h"

#include <utility>

namespace qd_test {

int64_t llm_vision_patch_size(const LLMVisionTestSpec& spec) {
    return spec.arch == "qwen3vl" ? 16 : 14;
}

// The blocks whose output feeds an extra merger. Other layer counts, including the default 8, give
// none, and the builder then adds no deepstack tensors.
std::vector<int64_t> llm_vision_deepstack(const LLMVisionTestSpec& spec) {
    if (spec.arch != "qwen3vl") return {};
    if (spec.layers == 24) return {5, 11, 17};
    if (spec.layers == 27) return {8, 16, 24};
    return {};
}

std::vector<TestModelTensor> llm_vision_test_tensors(const LLMVisionTestSpec& spec, const std::string& prefix,
                                                     const std::string& value_prefix) {
    std::vector<TestModelTensor> out;
    const bool qwen3 = spec.arch == "qwen3vl";
    if (!qwen3 && spec.arch != "qwen2.5vl") return out;
    // M is the width of four patch embeddings joined before the merger, 4 * 64 = 256 by default.
    const int64_t E = spec.hidden, I = spec.mlp, O = spec.out_hidden, M = 4 * E;
    const int64_t P = llm_vision_patch_size(spec);
    // rest: the stored name after "visual."; value: the published fused name
    // whose values it holds (empty: its own).
    auto add = [&](const std::string& rest, std::vector<int64_t> shape, const std::string& value = "",
                   std::vector<int64_t> value_shape = {}, int third = -1, int frame = -1) {
        TestModelTensor t;
        t.name        = prefix + "visual." + rest;
        t.f16         = spec.f16 && shape.size() >= 2;
        t.torch_shape = std::move(shape);
        t.value_name  = value_prefix + "visual." + (value.empty() ? rest : value);
        // Reads t.torch_shape and not shape, which has been moved from by now.
        t.value_shape = value_shape.empty() ? t.torch_shape : std::move(value_shape);
        t.value_third = third;
        t.value_frame = frame;
        out.push_back(std::move(t));
    };
    // Five dimensions: out channels, colour channels, two frames, height, width. The split layout
    // drops the frame dimension and stores one tensor per frame.
    const std::vector<int64_t> kernel3d = {E, 3, 2, P, P};
    if (spec.split_patch) {
        add("patch_embed.proj.0.weight", {E, 3, P, P}, "patch_embed.proj.weight", kernel3d, -1, 0);
        add("patch_embed.proj.1.weight", {E, 3, P, P}, "patch_embed.proj.weight", kernel3d, -1, 1);
        // The split layout stores the bias without "proj.", so its values are looked up under the
        // published name.
        if (qwen3) add("patch_embed.bias", {E}, "patch_embed.proj.bias");
    } else {
        add("patch_embed.proj.weight", kernel3d);
        if (qwen3) add("patch_embed.proj.bias", {E});
    }
    // One row per position of a square grid, 48 * 48 = 2304 by default.
    if (qwen3) add("pos_embed.weight", {spec.pos_side * spec.pos_side, E});
    for (int64_t i = 0; i < spec.layers; i++) {
        const std::string b = "blocks." + std::to_string(i) + ".";
        for (const char* norm : {"norm1", "norm2"}) {
            add(b + norm + ".weight", {E});
            if (qwen3) add(b + norm + ".bias", {E});
        }
        if (spec.split_qkv) {
            const char* names[3] = {"q_proj", "k_proj", "v_proj"};
            // k counts in the order q, k, v in which the fused tensor stacks them. With E = 64 the
            // fused weight is {192, 64}, and k_proj takes third 1 of it.
            for (int k = 0; k < 3; k++) {
                add(b + "attn." + names[k] + ".weight", {E, E}, b + "attn.qkv.weight", {3 * E, E}, k);
                add(b + "attn." + names[k] + ".bias", {E}, b + "attn.qkv.bias", {3 * E}, k);
            }
        } else {
            add(b + "attn.qkv.weight", {3 * E, E});
            add(b + "attn.qkv.bias", {3 * E});
        }
        add(b + "attn.proj.weight", {E, E});
        add(b + "attn.proj.bias", {E});
        if (qwen3) {
            add(b + "mlp.linear_fc1.weight", {I, E});
            add(b + "mlp.linear_fc1.bias", {I});
            add(b + "mlp.linear_fc2.weight", {E, I});
            add(b + "mlp.linear_fc2.bias", {E});
        } else {
            for (const char* proj : {"gate_proj", "up_proj"}) {
                add(b + "mlp." + proj + ".weight", {I, E});
                add(b + "mlp." + proj + ".bias", {I});
            }
            add(b + "mlp.down_proj.weight", {E, I});
            add(b + "mlp.down_proj.bias", {E});
        }
    }
    if (qwen3) {
        // This norm has the width of one patch, E, whereas the deepstack norms below have the
        // joined width M.
        add("merger.norm.weight", {E});
        add("merger.norm.bias", {E});
        add("merger.linear_fc1.weight", {M, M});
        add("merger.linear_fc1.bias", {M});
        add("merger.linear_fc2.weight", {O, M});
        add("merger.linear_fc2.bias", {O});
        const std::vector<int64_t> deepstack = llm_vision_deepstack(spec);
        for (size_t k = 0; k < deepstack.size(); k++) {
            const std::string d = "deepstack_merger_list." + std::to_string(k) + ".";
            add(d + "norm.weight", {M});
            add(d + "norm.bias", {M});
            add(d + "linear_fc1.weight", {M, M});
            add(d + "linear_fc1.bias", {M});
            add(d + "linear_fc2.weight", {O, M});
            add(d + "linear_fc2.bias", {O});
        }
    } else {
        add("merger.ln_q.weight", {E});
        add("merger.mlp.0.weight", {M, M});
        add("merger.mlp.0.bias", {M});
        add("merger.mlp.2.weight", {O, M});
        add("merger.mlp.2.bias", {O});
    }
    return out;
}

namespace {

// Published name after "visual." -> GGUF short name of a separate vision
// file (empty when it has none). The two towers share the block heads but
// name their merger, position table and MLP tails differently.
std::string vision_short_name(const std::string& name, const LLMVisionTestSpec& spec) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const bool qwen3 = spec.arch == "qwen3vl";
    // Names outside the blocks are matched in full. Only the per-frame patch names are listed, so
    // the caller must build the set with split_patch on.
    static const Pairs whole25 = {
        {"patch_embed.proj.0.weight", "v.patch_embd.weight"},
        {"patch_embed.proj.1.weight", "v.patch_embd.weight.1"},
        {"merger.ln_q.weight", "v.post_ln.weight"},
        {"merger.mlp.0.weight", "mm.0.weight"},
        {"merger.mlp.0.bias", "mm.0.bias"},
        {"merger.mlp.2.weight", "mm.2.weight"},
        {"merger.mlp.2.bias", "mm.2.bias"},
    };
    static const Pairs whole3 = {
        {"patch_embed.proj.0.weight", "v.patch_embd.weight"},
        {"patch_embed.proj.1.weight", "v.patch_embd.weight.1"},
        {"patch_embed.bias", "v.patch_embd.bias"},
        {"pos_embed.weight", "v.position_embd.weight"},
        {"merger.norm.weight", "v.post_ln.weight"},
        {"merger.norm.bias", "v.post_ln.bias"},
        {"merger.linear_fc1.weight", "mm.0.weight"},
        {"merger.linear_fc1.bias", "mm.0.bias"},
        {"merger.linear_fc2.weight", "mm.2.weight"},
        {"merger.linear_fc2.bias", "mm.2.bias"},
    };
    for (const auto& w : qwen3 ? whole3 : whole25) {
        if (name == w.first) return w.second;
    }
    // The Qwen 2.5-VL rows know only split q/k/v and the Qwen 3-VL rows only the fused form, which
    // is why the caller sets split_qkv by architecture.
    static const Pairs tails25 = {
        {"norm1.", "ln1."},           {"norm2.", "ln2."},         {"attn.q_proj.", "attn_q."},
        {"attn.k_proj.", "attn_k."},  {"attn.v_proj.", "attn_v."}, {"attn.proj.", "attn_out."},
        {"mlp.gate_proj.", "ffn_gate."}, {"mlp.up_proj.", "ffn_up."}, {"mlp.down_proj.", "ffn_down."},
    };
    static const Pairs tails3 = {
        {"norm1.", "ln1."},       {"norm2.", "ln2."},
        {"attn.qkv.", "attn_qkv."}, {"attn.proj.", "attn_out."},
        {"mlp.linear_fc1.", "ffn_up."}, {"mlp.linear_fc2.", "ffn_down."},
    };
    // Deepstack mergers are numbered by the block they read in the short
    // layout, by their list position in the published one.
    static const Pairs deepstack_tails = {
        {"norm.", "norm."}, {"linear_fc1.", "fc1."}, {"linear_fc2.", "fc2."}};
    const std::string deep = "deepstack_merger_list.";
    if (qwen3 && name.compare(0, deep.size(), deep) == 0) {
        const size_t dot                  = name.find('.', deep.size());
        // The list position becomes a block number: in a 24-layer tower position 1 stands for
        // block 11, so "deepstack_merger_list.1.linear_fc1.weight" becomes
        // "v.deepstack.11.fc1.weight".
        const size_t k                    = std::stoul(name.substr(deep.size(), dot - deep.size()));
        const std::vector<int64_t> blocks = llm_vision_deepstack(spec);
        // A position past the list has no block to be named after, so it counts as having no short
        // name.
        if (k >= blocks.size()) return "";
        const std::string rest = name.substr(dot + 1);
        for (const auto& t : deepstack_tails) {
            if (rest.compare(0, t.first.size(), t.first) == 0) {
                return "v.deepstack." + std::to_string(blocks[k]) + "." + t.second + rest.substr(t.first.size());
            }
        }
        return "";
    }
    const std::string head = "blocks.";
    if (name.compare(0, head.size(), head) != 0) return "";
    const size_t dot        = name.find('.', head.size());
    const std::string index = name.substr(head.size(), dot - head.size());
    const std::string rest  = name.substr(dot + 1);
    for (const auto& t : qwen3 ? tails3 : tails25) {
        // Keeps the ending after the matched part: "blocks.3.attn.proj.bias" becomes
        // "v.blk.3.attn_out.bias".
        if (rest.compare(0, t.first.size(), t.first) == 0) {
            return "v.blk." + index + "." + t.second + rest.substr(t.first.size());
        }
    }
    return "";
}

}  // namespace

std::vector<TestModelTensor> llm_vision_test_tensors_gguf(const LLMVisionTestSpec& spec,
                                                          const std::string& value_prefix) {
    if (spec.arch != "qwen2.5vl" && spec.arch != "qwen3vl") return {};
    // The short layout splits the patch kernel per frame in both towers;
    // Qwen 2.5-VL files split q/k/v, Qwen 3-VL files keep them fused.
    LLMVisionTestSpec s = spec;
    // The caller's own split settings are overridden, on a copy, so a spec made for the published
    // layout can be passed unchanged.
    s.split_qkv         = spec.arch == "qwen2.5vl";
    s.split_patch       = true;
    std::vector<TestModelTensor> out = llm_vision_test_tensors(s, "", value_prefix);
    for (TestModelTensor& t : out) {
        // The builder puts "visual." before every name even with an empty prefix, while the tables
        // start after it. The same s must be passed on, since the deepstack numbers depend on its
        // layer count.
        const std::string short_name = vision_short_name(t.name.substr(std::string("visual.").size()), s);
        if (short_name.empty()) return {};
        t.name = short_name;
    }
    return out;
}

}  // namespace qd_test
