/*
 * Lists the tensors of a small SigLIP vision tower in order: embeddings, encoder layers, final
 * norm and, if the spec asks for it, the pooling head. Small lambdas add weight and bias pairs,
 * and all of them end in add, which fills the record.
 */
#include "test_model/siglip_vision.h"

namespace qd_test {

std::vector<TestModelTensor> siglip_vision_test_tensors(const SiglipVisionTestSpec& s, const std::string& prefix) {
    std::vector<TestModelTensor> out;
    auto add = [&](const std::string& name, std::vector<int64_t> shape) {
        TestModelTensor t;
        t.name        = prefix + name;
        t.torch_shape = shape;
        t.f16         = s.f16 && shape.size() > 1;
        // Without the prefix, so a tensor holds the same values wherever the tower sits in a file.
        t.value_name  = name;
        t.value_shape = shape;
        out.push_back(t);
    };
    auto linear = [&](const std::string& name, int64_t in, int64_t outs) {
        // Linear weights are stored as {out, in}: fc1 is 128 x 64 at the default sizes.
        add(name + ".weight", {outs, in});
        add(name + ".bias", {outs});
    };
    auto norm = [&](const std::string& name) {
        add(name + ".weight", {s.hidden});
        add(name + ".bias", {s.hidden});
    };
    const int64_t h = s.hidden;
    add("vision_model.embeddings.patch_embedding.weight", {h, 3, s.patch, s.patch});
    add("vision_model.embeddings.patch_embedding.bias", {h});
    // One row per patch: a grid of 6 gives 36.
    add("vision_model.embeddings.position_embedding.weight", {int64_t(s.grid) * s.grid, h});
    for (int i = 0; i < s.layers; i++) {
        const std::string l = "vision_model.encoder.layers." + std::to_string(i) + ".";
        for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) linear(l + "self_attn." + p, h, h);
        norm(l + "layer_norm1");
        linear(l + "mlp.fc1", h, s.intermediate);
        linear(l + "mlp.fc2", s.intermediate, h);
        norm(l + "layer_norm2");
    }
    norm("vision_model.post_layernorm");
    if (s.head) {
        add("vision_model.head.probe", {1, 1, h});
        // Query, key and value are fused here, unlike in the encoder layers: 192 x 64 at width 64.
        add("vision_model.head.attention.in_proj_weight", {3 * h, h});
        add("vision_model.head.attention.in_proj_bias", {3 * h});
        linear("vision_model.head.attention.out_proj", h, h);
        norm("vision_model.head.layernorm");
        linear("vision_model.head.mlp.fc1", h, s.intermediate);
        linear("vision_model.head.mlp.fc2", s.intermediate, h);
    }
    return out;
}

}  // namespace qd_test
