/*
 * Lists a small transformer's tensors as (name, shape) pairs computed from the spec, then turns
 * each pair into a TestModelTensor in the same order. The prefix goes into the stored name alone
 * and the value name stays bare, so a change of prefix does not change which fixture values are
 * asked for. No values are made here, just names, shapes and the F16 flag.
 */
#include "test_model/minimax_h3.h"

namespace qd_test {

std::vector<TestModelTensor> minimax_h3_test_tensors(const MiniMaxH3TestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    const int64_t d     = s.hidden;
    const int64_t inner = s.heads * s.head_dim;
    auto linear = [&](const std::string& name, int64_t in, int64_t out, bool bias) {
        e.push_back({name + ".weight", {out, in}});
        if (bias) e.push_back({name + ".bias", {out}});
    };
    auto norm  = [&](const std::string& name, int64_t n) { e.push_back({name + ".weight", {n}}); };
    auto block = [&](const std::string& b) {
        norm(b + "norm1", d);
        norm(b + "norm2", d);
        // Queries, keys and values share one matrix: 2 heads of 16 make inner 32, so the weight is
        // 96 x 32.
        linear(b + "attn.qkv_proj", d, 3 * inner, false);
        norm(b + "attn.q_norm", s.head_dim);
        norm(b + "attn.k_norm", s.head_dim);
        linear(b + "attn.out_proj", inner, d, false);
        // fc1 gives two halves of ffn rows, while fc2 takes ffn columns in.
        linear(b + "mlp.fc1", d, 2 * s.ffn, false);
        linear(b + "mlp.fc2", s.ffn, d, false);
    };
    linear("video_patch_proj", s.in_channels * 4, d, true);
    linear("audio_patch_proj", s.audio_channels, d, true);
    linear("condition_proj", s.text_dim, d, true);
    if (s.table_rows > 0) {
        e.push_back({"adaln_t_table", {s.table_rows, s.time_embed_dim}});
    } else {
        linear("time_embedder.proj_in", s.time_freq_dim, s.time_hidden, true);
        linear("time_embedder.proj_out", s.time_hidden, s.time_embed_dim, true);
    }
    e.push_back({"rope.inv_freq", {s.rope_freqs}});
    for (int i = 0; i < s.refiner_blocks; i++) block("token_refiner.blocks." + std::to_string(i) + ".");
    norm("token_refiner.final_norm", d);
    // These are block numbers, not a count: {0, 2} writes blocks.0 and blocks.2 and no blocks.1.
    for (int i : s.blocks) {
        const std::string b = "blocks." + std::to_string(i) + ".";
        block(b);
        linear(b + "adaln_proj.linear", s.time_embed_dim, 18 * d, true);
    }
    norm("final_layer.norm", d);
    linear("final_layer.adaln_proj.linear", s.time_embed_dim, 2 * d, true);
    linear("final_layer.video_out", d, s.in_channels * 4, true);
    linear("final_layer.audio_out", d, s.audio_channels, true);

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + t.first;
        m.torch_shape = t.second;
        m.value_name  = t.first;
        m.value_shape = t.second;
        // One-dimensional tensors (norms, biases, rope.inv_freq) keep f16 off even when the spec
        // asks for it.
        m.f16         = s.f16 && t.second.size() > 1;
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace qd_test
