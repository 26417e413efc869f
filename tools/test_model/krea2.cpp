#include "test_model/krea2.h"

#include <utility>

namespace qd_test {

std::vector<TestModelTensor> krea2_test_tensors(const Krea2TestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    const int64_t F = s.features, D = s.text_dim;
    auto swiglu_hidden = [](int64_t d) { return ((4 * (2 * d / 3)) + 127) / 128 * 128; };
    auto linear = [&](const std::string& name, int64_t in, int64_t out, bool bias) {
        e.push_back({name + ".weight", {out, in}});
        if (bias) e.push_back({name + ".bias", {out}});
    };
    auto attention = [&](const std::string& b, int64_t d, int64_t h, int64_t g) {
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
    linear("txtfusion.projector", s.text_layers, 1, false);
    e.push_back({"txtmlp.0.scale", {D}});
    linear("txtmlp.1", D, F, true);
    linear("txtmlp.3", F, F, true);
    linear("tproj.1", F, 6 * F, true);
    for (int64_t i = 0; i < s.layers; i++) {
        const std::string b = "blocks." + std::to_string(i) + ".";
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
        m.f16         = s.f16 && t.second.size() > 1 && t.first != "last.modulation.lin";
        m.value_name  = t.first;
        m.value_shape = t.second;
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace qd_test
