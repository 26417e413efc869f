#include "test_model/sd2.h"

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

void sd2_install_clip_sizes() {
    clip_sizes_testing::set_text(OPEN_CLIP_VIT_H_14, clip_text_test_sizes(sd2_clip_spec()));
}

bool sd2_test_tensors(std::vector<TestModelTensor>& out, std::string* error) {
    static const std::string kNet = "model.diffusion_model.";
    std::vector<TestModelTensor> sd1;
    if (!test_model_tensors(test_model_fixtures_dir(), sd1, error)) return false;
    out.clear();
    const std::string clip = "cond_stage_model.transformer.text_model.";
    for (TestModelTensor& t : clip_text_test_tensors(sd2_clip_spec(), clip)) {
        t.f16 = t.torch_shape.size() >= 2;
        out.push_back(std::move(t));
    }
    for (TestModelTensor t : sd1) {
        if (t.name.rfind(kNet, 0) != 0) {
            if (t.name.rfind("first_stage_model.", 0) == 0) out.push_back(std::move(t));
            continue;
        }
        const auto has = [&](const char* part) { return t.name.find(part) != std::string::npos; };
        const bool context = has("attn2.to_k.") || has("attn2.to_v.");
        const bool projection = has(".proj_in.weight") || has(".proj_out.weight");
        for (size_t axis = 0; axis < t.torch_shape.size(); axis++) {
            int64_t& d = t.torch_shape[axis];
            if (context && axis == 1) {
                d = 1024;
            } else if (d % 32 == 0) {
                d *= 2;
            }
        }
        if (projection && t.torch_shape.size() == 4) t.torch_shape.resize(2);
        t.value_shape = t.torch_shape;
        out.push_back(std::move(t));
    }
    return true;
}

std::string ensure_sd2_test_model(std::string* error) {
    return ensure_cached_model(
        "sd2_set.safetensors",
        [](const std::string& path, std::string* err) {
            std::vector<TestModelTensor> tensors;
            return sd2_test_tensors(tensors, err) &&
                   write_tensor_file(path, TestModelFormat::Safetensors, tensors, err);
        },
        error);
}

}  // namespace qd_test
