#include "test_model/ernie_image.h"

#include <utility>

namespace qd_test {

std::vector<TestModelTensor> ernie_image_test_tensors(const ErnieImageTestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    const int64_t h = s.hidden, hd = s.hidden / s.heads, p = s.patch;
    auto linear = [&](const std::string& name, int64_t in, int64_t out, bool bias) {
        e.push_back({name + ".weight", {out, in}});
        if (bias) e.push_back({name + ".bias", {out}});
    };
    e.push_back({"x_embedder.proj.weight", {h, s.in_channels, p, p}});
    e.push_back({"x_embedder.proj.bias", {h}});
    if (s.text_dim != h) linear("text_proj", s.text_dim, h, false);
    linear("time_embedding.linear_1", h, h, true);
    linear("time_embedding.linear_2", h, h, true);
    linear("adaLN_modulation.1", h, 6 * h, true);
    for (int64_t i = 0; i < s.layers; i++) {
        const std::string b = "layers." + std::to_string(i) + ".";
        e.push_back({b + "adaLN_sa_ln.weight", {h}});
        for (const char* n : {"to_q", "to_k", "to_v"}) linear(b + "self_attention." + n, h, h, false);
        e.push_back({b + "self_attention.norm_q.weight", {hd}});
        e.push_back({b + "self_attention.norm_k.weight", {hd}});
        linear(b + "self_attention.to_out.0", h, h, false);
        e.push_back({b + "adaLN_mlp_ln.weight", {h}});
        linear(b + "mlp.gate_proj", h, s.ffn, false);
        linear(b + "mlp.up_proj", h, s.ffn, false);
        linear(b + "mlp.linear_fc2", s.ffn, h, false);
    }
    linear("final_norm.linear", h, 2 * h, true);
    linear("final_linear", h, p * p * s.in_channels, true);

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + t.first;
        m.torch_shape = t.second;
        m.f16         = s.f16 && t.second.size() > 1;
        m.value_name  = t.first;
        m.value_shape = t.second;
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace qd_test
