/*
 * Derives an SD 2.x test set from the SD 1.x fixture list by reshaping the network's tensors and
 * replacing the text tower, then caches it as a safetensors file. sd2_clip_spec is the one source
 * of the tower's sizes, used for its tensors, for the sizes installed in the engine and for the
 * layer count of the conversion. A second set is made from the first by renaming the tower to the
 * OpenCLIP layout and fusing its attention projections, with the value names carried over so that
 * both sets hold the same weights.
 */
#include "test_model/sd2.h"

#include <map>

#include "model/te/clip_sizes_testing.h"

namespace qd_test {

ClipTextTestSpec sd2_clip_spec() {
    ClipTextTestSpec s;
    s.hidden = 1024;
    s.intermediate = 128;
    s.heads = 16;
    s.layers = 2;
    s.gelu = true;
    return s;
}

// Replaces the sizes registered for the ViT-H/14 text tower with the reduced ones, which match the
// shapes in the sets below.
void sd2_install_clip_sizes() {
    clip_sizes_testing::set_text(OPEN_CLIP_VIT_H_14, clip_text_test_sizes(sd2_clip_spec()));
}

bool sd2_test_tensors(std::vector<TestModelTensor>& out, std::string* error) {
    static const std::string kNet = "model.diffusion_model.";
    std::vector<TestModelTensor> sd1;
    // A failure here leaves out untouched, because it is cleared only afterwards.
    if (!test_model_tensors(test_model_fixtures_dir(), sd1, error)) return false;
    out.clear();
    const std::string clip = "cond_stage_model.transformer.text_model.";
    for (TestModelTensor& t : clip_text_test_tensors(sd2_clip_spec(), clip)) {
        t.f16 = t.torch_shape.size() >= 2;
        out.push_back(std::move(t));
    }
    for (TestModelTensor t : sd1) {
        // Of the tensors outside the network only the first stage is kept, unchanged. The SD 1.x
        // text tower is dropped, as the new one is already in the list.
        if (t.name.rfind(kNet, 0) != 0) {
            if (t.name.rfind("first_stage_model.", 0) == 0) out.push_back(std::move(t));
            continue;
        }
        const auto has = [&](const char* part) { return t.name.find(part) != std::string::npos; };
        const bool context = has("attn2.to_k.") || has("attn2.to_v.");
        const bool projection = has(".proj_in.weight") || has(".proj_out.weight");
        for (size_t axis = 0; axis < t.torch_shape.size(); axis++) {
            int64_t& d = t.torch_shape[axis];
            // Axis 1 of these weights is the text width, which becomes the tower's 1024 instead of
            // being doubled. A weight {64, 768} ends as {128, 1024}.
            if (context && axis == 1) {
                d = 1024;
            } else if (d % 32 == 0) {
                d *= 2;
            }
        }
        // The 1x1 convolutions around the transformer blocks become linear layers: {128, 128, 1,
        // 1} is cut to {128, 128}, with the same number of elements.
        if (projection && t.torch_shape.size() == 4) t.torch_shape.resize(2);
        // The values have to be generated for the new shape; the value name stays that of the SD
        // 1.x tensor.
        t.value_shape = t.torch_shape;
        out.push_back(std::move(t));
    }
    return true;
}

namespace {

// The cached safetensors file of the tensors `make` gives.
std::string ensure_safetensors_set(const std::string& name,
                                   bool (*make)(std::vector<TestModelTensor>&, std::string*), std::string* error) {
    // The tensors are built only if the cache calls the writer. Since a set is known by its name
    // alone, changed contents need a new name.
    return ensure_cached_model(
        name,
        [make](const std::string& path, std::string* err) {
            std::vector<TestModelTensor> tensors;
            return make(tensors, err) && write_tensor_file(path, TestModelFormat::Safetensors, tensors, err);
        },
        error);
}

}  // namespace

std::string ensure_sd2_test_model(std::string* error) {
    return ensure_safetensors_set("sd2_set.safetensors", sd2_test_tensors, error);
}

namespace {

const std::string kSd2Clip = "cond_stage_model.transformer.text_model.";

// The transformers-layout tower turned into the OpenCLIP one of an SD 2.x
// single file, holding the same values (in_proj = q, k and v stacked).
std::vector<TestModelTensor> open_clip_text(const std::vector<TestModelTensor>& hf) {
    // Keys are the names without the tower prefix, so each input name must begin with it. The map
    // points into hf, which has to stay in place while it is used.
    std::map<std::string, const TestModelTensor*> by;
    for (const auto& t : hf) by[t.name.substr(kSd2Clip.size())] = &t;
    std::vector<TestModelTensor> out;
    out.reserve(hf.size());
    auto add = [&](const std::string& theirs, const std::string& ours) {
        // The copy keeps the value name, so renaming does not change the weights. A name missing
        // from the tower makes at() throw.
        TestModelTensor t = *by.at(ours);
        t.name = "cond_stage_model.model." + theirs;
        out.push_back(t);
        return &out.back();
    };
    add("token_embedding.weight", "embeddings.token_embedding.weight");
    add("positional_embedding", "embeddings.position_embedding.weight");
    add("ln_final.weight", "final_layer_norm.weight");
    add("ln_final.bias", "final_layer_norm.bias");
    for (int i = 0; i < sd2_clip_spec().layers; i++) {
        const std::string theirs = "transformer.resblocks." + std::to_string(i) + ".";
        const std::string l = "encoder.layers." + std::to_string(i) + ".";
        for (const char* e : {"weight", "bias"}) {
            // The fused tensor starts as a copy of q and then lists k and v as the values that
            // follow. Only the stored shape triples, {1024, 1024} to {3072, 1024} for the weight
            // and {1024} to {3072} for the bias; value_shape stays that of one part. The pointer
            // is last used before the next add.
            TestModelTensor* fused = add(theirs + "attn.in_proj_" + e, l + "self_attn.q_proj." + e);
            fused->value_then_names = {by.at(l + "self_attn.k_proj." + e)->value_name,
                                       by.at(l + "self_attn.v_proj." + e)->value_name};
            fused->torch_shape[0] *= 3;
            add(theirs + "attn.out_proj." + e, l + "self_attn.out_proj." + e);
            add(theirs + "ln_1." + e, l + "layer_norm1." + e);
            add(theirs + "ln_2." + e, l + "layer_norm2." + e);
            add(theirs + "mlp.c_fc." + e, l + "mlp.fc1." + e);
            add(theirs + "mlp.c_proj." + e, l + "mlp.fc2." + e);
        }
    }
    return out;
}

}  // namespace

bool sd2_open_clip_tensors(std::vector<TestModelTensor>& out, std::string* error) {
    if (!sd2_test_tensors(out, error)) return false;
    std::vector<TestModelTensor> clip, rest;
    // Splits the list by prefix, keeping the order within each half, because open_clip_text
    // accepts tower tensors only.
    for (auto& t : out) (t.name.rfind(kSd2Clip, 0) == 0 ? clip : rest).push_back(std::move(t));
    out = open_clip_text(clip);
    out.insert(out.end(), rest.begin(), rest.end());
    return true;
}

std::string ensure_sd2_open_clip_model(std::string* error) {
    // A separate cache name keeps this layout from being taken for the set above.
    return ensure_safetensors_set("lora-sd2-open-clip.safetensors", sd2_open_clip_tensors, error);
}

}  // namespace qd_test
