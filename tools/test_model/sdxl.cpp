#include "test_model/sdxl.h"

#include "model/te/clip_sizes_testing.h"

namespace qd_test {

ClipTextTestSpec sdxl_clip_l_spec() {
    ClipTextTestSpec s;
    s.hidden = 768;
    s.intermediate = 256;
    s.heads = 12;
    s.layers = 3;
    return s;
}

ClipTextTestSpec sdxl_clip_g_spec() {
    ClipTextTestSpec s;
    s.hidden = 1280;
    s.intermediate = 256;
    s.heads = 20;
    s.layers = 3;
    s.projection = 1280;
    s.gelu = true;
    return s;
}

void sdxl_install_clip_sizes() {
    clip_sizes_testing::set_text(OPENAI_CLIP_VIT_L_14, clip_text_test_sizes(sdxl_clip_l_spec()));
    clip_sizes_testing::set_text(OPEN_CLIP_VIT_BIGG_14, clip_text_test_sizes(sdxl_clip_g_spec()));
}

bool sdxl_test_tensors(const std::string& fixtures_dir, std::vector<TestModelTensor>& out, std::string* error) {
    out.clear();
    for (const auto& [spec, prefix] : {std::make_pair(sdxl_clip_l_spec(), "conditioner.embedders.0.transformer.text_model."),
                                       std::make_pair(sdxl_clip_g_spec(), "conditioner.embedders.1.transformer.text_model.")}) {
        for (TestModelTensor& t : clip_text_test_tensors(spec, prefix)) {
            t.f16 = t.torch_shape.size() >= 2;
            out.push_back(std::move(t));
        }
    }
    // The UNet list and the SD 1.x autoencoder (same names, same layout).
    std::vector<TestModelTensor> listed;
    if (!read_listed_tensors(fixtures_dir + "/sdxl/unet_tensors.txt", listed, error) ||
        !read_listed_tensors(fixtures_dir + "/vae/tensors.txt", listed, error)) {
        return false;
    }
    out.insert(out.end(), listed.begin(), listed.end());
    return true;
}

std::string ensure_sdxl_test_model(TestModelFormat format, std::string* error) {
    if (format == TestModelFormat::Diffusers) {
        if (error) *error = "the SDXL test set is written as one file only";
        return std::string();
    }
    const std::string name = format == TestModelFormat::GGUF ? "sdxl-test.gguf" : "sdxl-test.safetensors";
    return ensure_cached_model(
        name,
        [format](const std::string& path, std::string* err) {
            std::vector<TestModelTensor> tensors;
            return sdxl_test_tensors(test_model_fixtures_dir(), tensors, err) &&
                   write_tensor_file(path, format, tensors, err);
        },
        error);
}

}  // namespace qd_test
