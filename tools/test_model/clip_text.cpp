/*
 * Describes a small CLIP text tower twice from one spec: as the sizes the engine's model takes and
 * as the tensors that fill it. Both functions should be given the same spec, since the shapes must
 * agree with the sizes. Each tensor carries two names, the stored one under the caller's prefix
 * and the one its values are drawn from.
 */
#include "test_model/clip_text.h"

namespace qd_test {

CLIPSizes clip_text_test_sizes(const ClipTextTestSpec& s) {
    // Without a projection the size falls back to the hidden width, so it is never 0 or negative
    // for a valid tower.
    return CLIPSizes{s.hidden, s.intermediate, s.heads, s.layers, s.projection > 0 ? s.projection : s.hidden, s.gelu};
}

std::vector<TestModelTensor> clip_text_test_tensors(const ClipTextTestSpec& s, const std::string& prefix) {
    std::vector<TestModelTensor> out;
    auto add = [&](const std::string& ours, const std::string& value, std::vector<int64_t> shape) {
        TestModelTensor t;
        t.name = prefix + ours;
        t.torch_shape = shape;
        t.value_name = value;
        t.value_shape = shape;
        out.push_back(t);
    };
    // The prefix already ends in "text_model.", so the stored name leaves that part out while the
    // value name needs it added.
    auto same = [&](const std::string& name, std::vector<int64_t> shape) { add(name, "text_model." + name, shape); };
    const int64_t h = s.hidden;
    same("embeddings.token_embedding.weight", {49408, h});
    same("embeddings.position_embedding.weight", {77, h});
    for (int32_t i = 0; i < s.layers; i++) {
        const std::string l = "encoder.layers." + std::to_string(i) + ".";
        for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            same(l + "self_attn." + p + ".weight", {h, h});
            same(l + "self_attn." + p + ".bias", {h});
        }
        for (const char* n : {"layer_norm1", "layer_norm2"}) {
            same(l + n + ".weight", {h});
            same(l + n + ".bias", {h});
        }
        same(l + "mlp.fc1.weight", {s.intermediate, h});
        same(l + "mlp.fc1.bias", {s.intermediate});
        same(l + "mlp.fc2.weight", {h, s.intermediate});
        same(l + "mlp.fc2.bias", {h});
    }
    same("final_layer_norm.weight", {h});
    same("final_layer_norm.bias", {h});
    // The projection is stored without the ".weight" suffix its value name has, and its value name
    // lies outside "text_model.". With projection 0 or below no tensor is added.
    if (s.projection > 0) add("text_projection", "text_projection.weight", {s.projection, h});
    return out;
}

}  // namespace qd_test
