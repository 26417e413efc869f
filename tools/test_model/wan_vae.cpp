// Small WAN video autoencoders for tests: every tensor of a list written by
// tools/ref/ref_wan_vae.py (reference name, diffusers name, PyTorch shape), filled
// with the shared fixture values of its reference name, so the reference
// outputs computed from the same values apply.
#include "test_model/wan_vae.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace qd_test {

bool wan_vae_tensors(const std::string& list_path, WanVaeLayout layout, bool f16, std::vector<TestModelTensor>& out,
                     std::string* error) {
    std::ifstream in(list_path);
    if (!in) {
        if (error) *error = "cannot read " + list_path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream ls(line);
        std::vector<std::string> fields;
        for (std::string f; ls >> f;) {
            fields.push_back(f);
        }
        // Lists of networks no diffusers class builds (the per-frame
        // variant) have no diffusers name column.
        if (fields.size() != 2 && fields.size() != 3) {
            if (error) *error = "malformed line in " + list_path + ": " + line;
            return false;
        }
        const std::string& name = fields[0];
        const std::string diffusers_name = fields.size() == 3 ? fields[1] : std::string();
        const std::string& dims = fields.back();
        if (layout == WanVaeLayout::Diffusers && diffusers_name.empty()) {
            if (error) *error = "no diffusers names in " + list_path;
            return false;
        }
        TestModelTensor t;
        std::stringstream ds(dims);
        std::string d;
        while (std::getline(ds, d, ',')) {
            t.value_shape.push_back(std::stoll(d));
        }
        t.value_name = "first_stage_model." + name;
        // A diffusers folder stores the autoencoder without the "vae." role
        // prefix, which the loader puts back.
        const std::string bare = diffusers_name.rfind("vae.", 0) == 0 ? diffusers_name.substr(4) : diffusers_name;
        // GGUF names are bounded (63 bytes), so a GGUF autoencoder is a
        // separate VAE file under the bare reference names.
        t.name = layout == WanVaeLayout::Diffusers ? bare
                 : layout == WanVaeLayout::GGUF    ? name
                                                   : "first_stage_model." + name;
        t.torch_shape = t.value_shape;
        // GGUF holds four axes: a 3-D kernel (out, in, kt, kh, kw) is stored
        // as (out * in, kt, kh, kw), the same values in the same order.
        if (layout == WanVaeLayout::GGUF && t.torch_shape.size() == 5) {
            t.torch_shape = {t.value_shape[0] * t.value_shape[1], t.value_shape[2], t.value_shape[3],
                             t.value_shape[4]};
        }
        // Kernels (4-D and 5-D) in F16 when asked; norms and biases stay F32.
        t.f16 = f16 && t.value_shape.size() >= 4 && name.find("gamma") == std::string::npos;
        out.push_back(std::move(t));
    }
    return true;
}

bool write_wan_vae(const std::string& path, const std::string& list_path, WanVaeLayout layout, bool f16,
                   std::string* error) {
    std::vector<TestModelTensor> tensors;
    if (!wan_vae_tensors(list_path, layout, f16, tensors, error)) {
        return false;
    }
    if (layout == WanVaeLayout::Diffusers) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path) / "vae", ec);
        if (ec) {
            if (error) *error = "cannot create " + path + ": " + ec.message();
            return false;
        }
        return write_tensor_file((std::filesystem::path(path) / "vae" / "diffusion_pytorch_model.safetensors").string(),
                                 TestModelFormat::Safetensors, tensors, error);
    }
    return write_tensor_file(path, layout == WanVaeLayout::GGUF ? TestModelFormat::GGUF : TestModelFormat::Safetensors,
                             tensors, error);
}

bool append_llm_and_wan21_vae(std::vector<TestModelTensor>& set, const LLMTestSpec& llm, std::string* error) {
    for (auto& t : llm_test_tensors(llm, "text_encoders.llm.")) set.push_back(std::move(t));
    std::vector<TestModelTensor> vae;
    if (!wan_vae_tensors(std::string(test_model_fixtures_dir()) + "/wan_vae/wan21_full/tensors.txt",
                         WanVaeLayout::Single, true, vae, error)) {
        return false;
    }
    set.insert(set.end(), vae.begin(), vae.end());
    return true;
}

}  // namespace qd_test
