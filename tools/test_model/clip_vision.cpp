/*
 * Builds one small CLIP vision tower under three naming layouts: the engine's, the published
 * transformers files' and OpenCLIP's. Value names are the transformers names in all three, so the
 * same weights can be compared after name conversion. The published set is derived from the engine
 * set by renaming one norm. The OpenCLIP set is built separately, because it also fuses the
 * attention inputs and transposes the final projection.
 */
#include "test_model/clip_vision.h"

namespace qd_test {

CLIPSizes clip_vision_test_sizes(const ClipVisionTestSpec& s) {
    return CLIPSizes{s.hidden, s.intermediate, s.heads, s.layers, s.projection, s.gelu};
}

std::vector<TestModelTensor> clip_vision_test_tensors(const ClipVisionTestSpec& s, const std::string& prefix) {
    std::vector<TestModelTensor> out;
    auto add = [&](const std::string& ours, const std::string& value, std::vector<int64_t> shape) {
        TestModelTensor t;
        t.name = prefix + ours;
        t.torch_shape = shape;
        t.f16 = s.f16 && shape.size() > 1;
        t.value_name = value;
        t.value_shape = shape;
        out.push_back(t);
    };
    auto same = [&](const std::string& name, std::vector<int64_t> shape) { add(name, name, shape); };
    // Takes both names because the first norm is spelled differently on the two sides; for the
    // other norms the caller passes the same name twice.
    auto norm = [&](const std::string& ours, const std::string& value) {
        add(ours + ".weight", value + ".weight", {s.hidden});
        add(ours + ".bias", value + ".bias", {s.hidden});
    };
    const int64_t h = s.hidden;
    same("vision_model.embeddings.patch_embedding.weight", {h, 3, 14, 14});
    same("vision_model.embeddings.class_embedding", {h});
    // 257 positions are one class token plus 16 * 16 patches, the grid that 14-pixel patches make
    // of a 224-pixel image.
    same("vision_model.embeddings.position_embedding.weight", {257, h});
    norm("vision_model.pre_layernorm", "vision_model.pre_layrnorm");
    for (int32_t i = 0; i < s.layers; i++) {
        const std::string l = "vision_model.encoder.layers." + std::to_string(i) + ".";
        for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            same(l + "self_attn." + p + ".weight", {h, h});
            same(l + "self_attn." + p + ".bias", {h});
        }
        norm(l + "layer_norm1", l + "layer_norm1");
        same(l + "mlp.fc1.weight", {s.intermediate, h});
        same(l + "mlp.fc1.bias", {s.intermediate});
        same(l + "mlp.fc2.weight", {h, s.intermediate});
        same(l + "mlp.fc2.bias", {h});
        norm(l + "layer_norm2", l + "layer_norm2");
    }
    norm("vision_model.post_layernorm", "vision_model.post_layernorm");
    same("visual_projection.weight", {s.projection, h});
    return out;
}

// 1280 over 16 heads leaves 80 per head. The projection, activation and F16 settings keep their
// defaults.
ClipVisionTestSpec wan_clip_vision_spec() {
    ClipVisionTestSpec spec;
    spec.hidden       = 1280;
    spec.intermediate = 256;
    spec.heads        = 16;
    spec.layers       = 2;
    return spec;
}

std::vector<TestModelTensor> clip_vision_published_tensors(const ClipVisionTestSpec& spec, const std::string& prefix) {
    std::vector<TestModelTensor> out = clip_vision_test_tensors(spec, prefix);
    // The trailing dot limits the match to this norm's weight and bias. Only the stored name
    // changes, as the value name already has the published spelling.
    const std::string ours = prefix + "vision_model.pre_layernorm.";
    for (TestModelTensor& t : out) {
        if (t.name.compare(0, ours.size(), ours) == 0) {
            t.name = prefix + "vision_model.pre_layrnorm." + t.name.substr(ours.size());
        }
    }
    return out;
}

std::vector<TestModelTensor> clip_vision_open_clip_tensors(const ClipVisionTestSpec& s, const std::string& prefix) {
    std::vector<TestModelTensor> out;
    const int64_t h = s.hidden;
    // The returned pointer refers into out and is valid only until the next add, which may
    // reallocate the vector. Callers finish their edits before adding another tensor.
    auto add = [&](const std::string& theirs, const std::string& value, std::vector<int64_t> value_shape) {
        TestModelTensor t;
        t.name = prefix + "model.visual." + theirs;
        t.torch_shape = value_shape;
        t.f16 = s.f16 && value_shape.size() > 1;
        t.value_name = value;
        t.value_shape = value_shape;
        out.push_back(t);
        return &out.back();
    };
    auto norm = [&](const std::string& theirs, const std::string& value) {
        add(theirs + ".weight", value + ".weight", {h});
        add(theirs + ".bias", value + ".bias", {h});
    };
    add("conv1.weight", "vision_model.embeddings.patch_embedding.weight", {h, 3, 14, 14});
    add("class_embedding", "vision_model.embeddings.class_embedding", {h});
    add("positional_embedding", "vision_model.embeddings.position_embedding.weight", {257, h});
    norm("ln_pre", "vision_model.pre_layrnorm");
    for (int32_t i = 0; i < s.layers; i++) {
        const std::string theirs = "transformer.resblocks." + std::to_string(i) + ".";
        const std::string l = "vision_model.encoder.layers." + std::to_string(i) + ".";
        for (const char* end : {"weight", "bias"}) {
            const std::string e(end);
            // One tensor holds query, key and value stacked along the first axis, in that order.
            // value_shape stays that of a single part, [64, 64] by default, while the stored shape
            // is tripled to [192, 64]; the bias grows from 64 to 192 in the same way. Changing
            // value_shape as well would no longer describe the separate parts.
            TestModelTensor* fused = add(theirs + "attn.in_proj_" + e, l + "self_attn.q_proj." + e,
                                         e == "weight" ? std::vector<int64_t>{h, h} : std::vector<int64_t>{h});
            fused->value_then_names = {l + "self_attn.k_proj." + e, l + "self_attn.v_proj." + e};
            fused->torch_shape[0] *= 3;
        }
        add(theirs + "attn.out_proj.weight", l + "self_attn.out_proj.weight", {h, h});
        add(theirs + "attn.out_proj.bias", l + "self_attn.out_proj.bias", {h});
        norm(theirs + "ln_1", l + "layer_norm1");
        norm(theirs + "ln_2", l + "layer_norm2");
        add(theirs + "mlp.c_fc.weight", l + "mlp.fc1.weight", {s.intermediate, h});
        add(theirs + "mlp.c_fc.bias", l + "mlp.fc1.bias", {s.intermediate});
        add(theirs + "mlp.c_proj.weight", l + "mlp.fc2.weight", {h, s.intermediate});
        add(theirs + "mlp.c_proj.bias", l + "mlp.fc2.bias", {h});
    }
    norm("ln_post", "vision_model.post_layernorm");
    TestModelTensor* proj = add("proj", "visual_projection.weight", {s.projection, h});
    // The values are made in the transformers shape [projection, hidden], 48 x 64 by default, and
    // stored transposed as 64 x 48. The flag and the swapped torch_shape belong together, so
    // change both or neither.
    proj->value_transposed = true;
    proj->torch_shape = {h, s.projection};
    return out;
}

}  // namespace qd_test
