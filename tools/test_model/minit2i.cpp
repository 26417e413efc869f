/*
 * Computes the names and shapes of a small text-to-image transformer from its spec and returns
 * them as test tensors. Text-only blocks come first, then blocks with separate image and text
 * weights, between the embedders and the final layer. The pairs are gathered in one list and
 * converted in a single loop, which adds the prefix to the stored name and leaves the value name
 * bare.
 */
#include "test_model/minit2i.h"

#include <utility>

namespace qd_test {

std::vector<TestModelTensor> minit2i_test_tensors(const MiniT2ITestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    const int64_t D = s.hidden, A = s.heads * s.head_dim, p = s.patch;
    auto linear = [&](const std::string& name, int64_t in, int64_t out, bool bias) {
        e.push_back({name + ".weight", {out, in}});
        if (bias) e.push_back({name + ".bias", {out}});
    };
    auto swiglu = [&](const std::string& b) {
        // w1 and w3 run side by side from D to the MLP width and w2 leads back: 64 to 176 twice,
        // then 176 to 64.
        linear(b + "w1", D, s.mlp, false);
        linear(b + "w3", D, s.mlp, false);
        linear(b + "w2", s.mlp, D, false);
    };
    e.push_back({"mask_token", {1, 1, s.context}});
    // The patch embedding goes through a bottleneck: {16, 3, 4, 4} without a bias, then a 1 x 1
    // convolution {64, 16, 1, 1} with one.
    e.push_back({"img_embedder.proj1.weight", {s.bottleneck, s.channels, p, p}});
    e.push_back({"img_embedder.proj2.weight", {D, s.bottleneck, 1, 1}});
    e.push_back({"img_embedder.proj2.bias", {D}});
    linear("txt_embedder", s.context, D, false);
    linear("t_embedder.mlp.0", 256, D, true);
    linear("t_embedder.mlp.2", D, D, true);
    linear("pooled_embedder", s.context, D, false);
    for (int64_t i = 0; i < s.txt_blocks; i++) {
        const std::string b = "txt_preamble_blocks." + std::to_string(i) + ".";
        e.push_back({b + "norm1.weight", {D}});
        e.push_back({b + "norm2.weight", {D}});
        linear(b + "qkv", D, 3 * A, true);
        linear(b + "attn_proj", A, D, true);
        swiglu(b + "mlp.");
        e.push_back({b + "q_norm.weight", {s.head_dim}});
        e.push_back({b + "k_norm.weight", {s.head_dim}});
    }
    for (int64_t j = 0; j < s.double_blocks; j++) {
        const std::string b = "double_blocks." + std::to_string(j) + ".";
        for (const char* n : {"img_norm1", "img_norm2", "txt_norm1", "txt_norm2"}) {
            e.push_back({b + n + ".weight", {D}});
        }
        linear(b + "img_qkv", D, 3 * A, true);
        linear(b + "txt_qkv", D, 3 * A, true);
        // Image and text have their own projections and MLPs but share this one pair of norms,
        // sized for a single head.
        e.push_back({b + "q_norm.weight", {s.head_dim}});
        e.push_back({b + "k_norm.weight", {s.head_dim}});
        linear(b + "img_attn_proj", A, D, true);
        linear(b + "txt_attn_proj", A, D, true);
        swiglu(b + "img_mlp.");
        swiglu(b + "txt_mlp.");
    }
    e.push_back({"final_layer.norm_final.weight", {D}});
    // Each token gives one patch of pixels: 4 * 4 * 3 = 48 outputs.
    linear("final_layer.linear", D, p * p * s.channels, true);

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + t.first;
        m.torch_shape = t.second;
        // Exactly two axes are required, so the 4-axis patch convolutions and the 3-axis
        // mask_token keep f16 off, as do norms and biases.
        m.f16         = s.f16 && t.second.size() == 2;
        m.value_name  = t.first;
        m.value_shape = t.second;
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace qd_test
