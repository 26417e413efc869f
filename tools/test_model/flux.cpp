#include "test_model/flux.h"

namespace qd_test {

std::vector<TestModelTensor> flux_test_tensors(const FluxTestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    const int64_t h = s.hidden, mlp = h * 4, hd = h / s.heads;
    auto linear = [&](const std::string& name, int64_t in, int64_t out) {
        e.push_back({name + ".weight", {out, in}});
        e.push_back({name + ".bias", {out}});
    };
    linear("img_in", s.in_channels, h);
    if (s.chroma) {
        const int64_t inner = s.chroma_inner;
        linear("distilled_guidance_layer.in_proj", 64, inner);
        for (int i = 0; i < 5; i++) {
            const std::string n = std::to_string(i);
            e.push_back({"distilled_guidance_layer.norms." + n + ".scale", {inner}});
            linear("distilled_guidance_layer.layers." + n + ".in_layer", inner, inner);
            linear("distilled_guidance_layer.layers." + n + ".out_layer", inner, inner);
        }
        linear("distilled_guidance_layer.out_proj", inner, h);
    } else {
        linear("time_in.in_layer", 256, h);
        linear("time_in.out_layer", h, h);
        if (s.vec_dim > 0) {
            linear("vector_in.in_layer", s.vec_dim, h);
            linear("vector_in.out_layer", h, h);
        }
        if (s.guidance) {
            linear("guidance_in.in_layer", 256, h);
            linear("guidance_in.out_layer", h, h);
        }
    }
    linear("txt_in", s.context_dim, h);
    for (int64_t i = 0; i < s.double_blocks; i++) {
        const std::string b = "double_blocks." + std::to_string(i) + ".";
        for (const char* st : {"img", "txt"}) {
            const std::string p = b + st;
            if (!s.chroma) linear(p + "_mod.lin", h, 6 * h);
            linear(p + "_attn.qkv", h, 3 * h);
            e.push_back({p + "_attn.norm.query_norm.scale", {hd}});
            e.push_back({p + "_attn.norm.key_norm.scale", {hd}});
            linear(p + "_attn.proj", h, h);
            linear(p + "_mlp.0", h, mlp);
            linear(p + "_mlp.2", mlp, h);
        }
    }
    for (int64_t i = 0; i < s.single_blocks; i++) {
        const std::string b = "single_blocks." + std::to_string(i) + ".";
        linear(b + "linear1", h, 3 * h + mlp);
        linear(b + "linear2", h + mlp, h);
        e.push_back({b + "norm.query_norm.scale", {hd}});
        e.push_back({b + "norm.key_norm.scale", {hd}});
        if (!s.chroma) linear(b + "modulation.lin", h, 3 * h);
    }
    if (!s.chroma) linear("final_layer.adaLN_modulation.1", h, 2 * h);
    linear("final_layer.linear", h, s.out_channels);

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
