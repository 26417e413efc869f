/*
 * Builds the tensor list of a small transformer as names, shapes and fixture references; no weight
 * values are computed here. The shapes are first gathered as name and shape pairs without the
 * prefix, block by block, and a final pass turns each pair into a TestModelTensor. The prefix goes
 * only on the stored name, so the same fixture values are found whatever prefix the caller picks.
 * The scale function is exported as well, so that other code can apply the same factors.
 */
#include "test_model/lingbot_video.h"

#include <cmath>
#include <utility>

namespace qd_test {

float lingbot_video_value_scale(const std::string& name, const std::vector<int64_t>& shape) {
    // The fixture scale of a stacked [E, out, in] tensor divides by
    // sqrt(out * in); each expert is brought to the scale of a linear of
    // its own input width. The shared expert is damped so that the routed
    // experts weigh in the sum and a routing fault shows.
    if (name.find("ffn.experts.w") != std::string::npos && shape.size() == 3) {
        // shape[1] is the out size, so the factor turns 1/sqrt(out * in) into 1/sqrt(in). For w1
        // of {8, 64, 128} it is sqrt(64) = 8.
        return (float)std::sqrt((double)shape[1]);
    }
    if (name.find("ffn.shared_experts.down_proj") != std::string::npos) {
        return 0.25f;
    }
    return 1.0f;
}

std::vector<TestModelTensor> lingbot_video_test_tensors(const LingBotVideoTestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    const int64_t d = s.hidden;
    // Arguments run in, out, while the stored shape is {out, in}; swapping them goes unnoticed on
    // square layers.
    auto linear     = [&](const std::string& name, int64_t in, int64_t out, bool bias = true) {
        e.push_back({name + ".weight", {out, in}});
        if (bias) e.push_back({name + ".bias", {out}});
    };
    // Values per channel in one 1x2x2 patch: with 16 channels the embedder takes 16 * 4 = 64
    // inputs.
    const int64_t P = 1 * 2 * 2;
    linear("patch_embedder", s.in_channels * P, d);
    linear("time_embedder.linear_1", s.freq_dim, d);
    linear("time_embedder.linear_2", d, d);
    linear("time_modulation.1", d, 6 * d);
    e.push_back({"text_embedder.norm.weight", {s.text_dim}});
    linear("text_embedder.linear_1", s.text_dim, d);
    linear("text_embedder.linear_2", d, d);
    for (int i = 0; i < s.depth; i++) {
        const std::string b = "blocks." + std::to_string(i) + ".";
        e.push_back({b + "scale_shift_table", {1, 6 * d}});
        e.push_back({b + "norm1.weight", {d}});
        for (const char* n : {"to_q", "to_k", "to_v"}) linear(b + "attn." + n, d, d, s.qkv_bias);
        e.push_back({b + "attn.norm_q.weight", {s.head_dim}});
        e.push_back({b + "attn.norm_k.weight", {s.head_dim}});
        linear(b + "attn.to_out", d, d);
        e.push_back({b + "norm_post_attn.weight", {d}});
        e.push_back({b + "norm2.weight", {d}});
        // A block has either the routed experts or the dense MLP, never both. An index in
        // sparse_blocks at or above depth has no effect.
        if (s.sparse_blocks.count(i) != 0) {
            const int64_t E = s.experts, mi = s.expert_width;
            e.push_back({b + "ffn.router.weight", {E, d}});
            if (s.correction_bias) e.push_back({b + "ffn.router.e_score_correction_bias", {E}});
            e.push_back({b + "ffn.experts.w1", {E, mi, d}});
            e.push_back({b + "ffn.experts.w2", {E, d, mi}});
            e.push_back({b + "ffn.experts.w3", {E, mi, d}});
            linear(b + "ffn.shared_experts.gate_proj", d, mi, false);
            linear(b + "ffn.shared_experts.up_proj", d, mi, false);
            linear(b + "ffn.shared_experts.down_proj", mi, d, false);
        } else {
            linear(b + "ffn.gate_proj", d, s.ffn_dim, false);
            linear(b + "ffn.up_proj", d, s.ffn_dim, false);
            linear(b + "ffn.down_proj", s.ffn_dim, d, false);
        }
        e.push_back({b + "norm_post_ffn.weight", {d}});
    }
    linear("norm_out_modulation.1", d, 2 * d);
    linear("proj_out", d, P * s.out_channels);

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + t.first;
        // Vectors stay F32 too. The table has two dimensions, {1, 6 * d}, so the size test alone
        // would not exclude it.
        m.torch_shape = t.second;
        // The modulation table stays F32 as the network holds it.
        m.f16         = s.f16 && t.second.size() > 1 && t.first.find("scale_shift_table") == std::string::npos;
        m.value_name  = t.first;
        m.value_shape = t.second;
        m.value_scale = lingbot_video_value_scale(t.first, t.second);
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace qd_test
