/*
 * Lists the tensors of a small transformer with a text fusion stage in front, and renames such a
 * set to the diffusers layout. Shared helpers describe attention and the gated feed-forward part,
 * so the text blocks and the main blocks differ only in width and head counts. The list becomes
 * tensors at the end, when the prefix is added. The renaming then edits that set in place and
 * keeps the value names, so the weights stay the same.
 */
#include "test_model/krea2.h"

#include <utility>

namespace qd_test {

std::vector<TestModelTensor> krea2_test_tensors(const Krea2TestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    const int64_t F = s.features, D = s.text_dim;
    // Takes two thirds of the width, times four, rounded up to a multiple of 128. Width 64 gives
    // 42 * 4 = 168 and so 256; width 32 gives 21 * 4 = 84 and so 128.
    auto swiglu_hidden = [](int64_t d) { return ((4 * (2 * d / 3)) + 127) / 128 * 128; };
    auto linear = [&](const std::string& name, int64_t in, int64_t out, bool bias) {
        e.push_back({name + ".weight", {out, in}});
        if (bias) e.push_back({name + ".bias", {out}});
    };
    auto attention = [&](const std::string& b, int64_t d, int64_t h, int64_t g) {
        // The head width comes from the query heads; keys and values reuse it with fewer heads.
        // With 64, 2 and 1 it is 32, so wq has 64 rows and wk and wv have 32.
        const int64_t a = d / h;
        linear(b + "wq", d, h * a, false);
        linear(b + "wk", d, g * a, false);
        linear(b + "wv", d, g * a, false);
        linear(b + "gate", d, d, false);
        linear(b + "wo", d, d, false);
        e.push_back({b + "qknorm.qnorm.scale", {a}});
        e.push_back({b + "qknorm.knorm.scale", {a}});
    };
    auto swiglu = [&](const std::string& b, int64_t d) {
        linear(b + "gate", d, swiglu_hidden(d), false);
        linear(b + "up", d, swiglu_hidden(d), false);
        linear(b + "down", swiglu_hidden(d), d, false);
    };
    linear("first", 4 * s.channels, F, true);
    linear("tmlp.0", 256, F, true);
    linear("tmlp.2", F, F, true);
    for (const char* kind : {"layerwise_blocks.", "refiner_blocks."}) {
        for (int i = 0; i < 2; i++) {
            const std::string b = std::string("txtfusion.") + kind + std::to_string(i) + ".";
            e.push_back({b + "prenorm.scale", {D}});
            e.push_back({b + "postnorm.scale", {D}});
            attention(b + "attn.", D, s.text_heads, s.text_kv_heads);
            swiglu(b + "mlp.", D);
        }
    }
    // A single row with one weight per text layer, stored as [1, 3] by default.
    linear("txtfusion.projector", s.text_layers, 1, false);
    e.push_back({"txtmlp.0.scale", {D}});
    linear("txtmlp.1", D, F, true);
    linear("txtmlp.3", F, F, true);
    linear("tproj.1", F, 6 * F, true);
    for (int64_t i = 0; i < s.layers; i++) {
        const std::string b = "blocks." + std::to_string(i) + ".";
        // A flat vector here, as long as the output of tproj.1; the diffusers renaming folds it
        // into six rows.
        e.push_back({b + "mod.lin", {6 * F}});
        e.push_back({b + "prenorm.scale", {F}});
        e.push_back({b + "postnorm.scale", {F}});
        attention(b + "attn.", F, s.heads, s.kv_heads);
        swiglu(b + "mlp.", F);
    }
    e.push_back({"last.norm.scale", {F}});
    linear("last.linear", F, 4 * s.channels, true);
    e.push_back({"last.modulation.lin", {2, F}});

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + t.first;
        m.torch_shape = t.second;
        // The last table has two dimensions but stays F32, as the blocks' tables do by being flat.
        m.f16         = s.f16 && t.second.size() > 1 && t.first != "last.modulation.lin";
        m.value_name  = t.first;
        m.value_shape = t.second;
        out.push_back(std::move(m));
    }
    return out;
}

// In the first table the two longer "last." rows stand ahead of the bare "last.", which also
// matches the start of their names and would otherwise leave "final_layer.modulation.lin" behind.
void krea2_to_diffusers_names(std::vector<TestModelTensor>& set, const std::string& prefix) {
    // Whole leading modules first, then the parts inside blocks.
    static const RenameRows heads = {
        {"first.", "img_in."},
        {"tmlp.0.", "time_embed.linear_1."},
        {"tmlp.2.", "time_embed.linear_2."},
        {"tproj.1.", "time_mod_proj."},
        {"txtmlp.0.scale", "txt_in.norm.weight"},
        {"txtmlp.1.", "txt_in.linear_1."},
        {"txtmlp.3.", "txt_in.linear_2."},
        {"txtfusion.", "text_fusion."},
        {"blocks.", "transformer_blocks."},
        {"last.modulation.lin", "final_layer.scale_shift_table"},
        {"last.norm.scale", "final_layer.norm.weight"},
        {"last.", "final_layer."},
    };
    // The attention rows include ".attn." because the feed-forward part has a gate too, which
    // keeps its name and only moves under ".ff.".
    static const RenameRows parts = {
        {".attn.wq.", ".attn.to_q."},
        {".attn.wk.", ".attn.to_k."},
        {".attn.wv.", ".attn.to_v."},
        {".attn.gate.", ".attn.to_gate."},
        {".attn.wo.", ".attn.to_out.0."},
        {".attn.qknorm.qnorm.scale", ".attn.norm_q.weight"},
        {".attn.qknorm.knorm.scale", ".attn.norm_k.weight"},
        {".prenorm.scale", ".norm1.weight"},
        {".postnorm.scale", ".norm2.weight"},
        {".mlp.", ".ff."},
        {".mod.lin", ".scale_shift_table"},
    };
    // The leading dot and short "mod" keep "last.modulation.lin" from matching; that table already
    // has its [2, width] shape.
    const std::string block_table = ".mod.lin";
    for (TestModelTensor& t : set) {
        if (t.name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string n = t.name.substr(prefix.size());
        // Each block's table is [6, width] in the diffusers class.
        if (n.size() > block_table.size() && n.compare(n.size() - block_table.size(), block_table.size(), block_table) == 0) {
            // A vector of 384 becomes [6, 64]. The element count and the value shape stay as they
            // were, so the flat values fill the rows in order. The test runs on the old name,
            // before it is replaced below.
            t.torch_shape = {6, t.torch_shape[0] / 6};
        }
        t.name = prefix + renamed(n, heads, parts);
    }
}

}  // namespace qd_test
