/*
 * Builds tensor lists for a small Ernie Image checkpoint and writes them as one file or as a
 * diffusers folder. The transformer list is computed from the spec, the text encoder comes from
 * the shared language model builder, and the autoencoder is the SD test set's with its
 * latent-facing layers resized. All three end up in one list under single-file prefixes. The
 * folder writer then sorts that list by prefix, so the prefixes used when building and when
 * writing must stay the same.
 */
#include "test_model/ernie_image.h"

#include <map>
#include <utility>

#include "test_model/llm.h"

namespace qd_test {

std::vector<TestModelTensor> ernie_image_test_tensors(const ErnieImageTestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    const int64_t h = s.hidden, hd = s.hidden / s.heads, p = s.patch;
    // Shapes follow PyTorch's order, outputs first: in 128 and out 256 give a weight of {256, 128}
    // and a bias of {256}.
    auto linear = [&](const std::string& name, int64_t in, int64_t out, bool bias) {
        e.push_back({name + ".weight", {out, in}});
        if (bias) e.push_back({name + ".bias", {out}});
    };
    e.push_back({"x_embedder.proj.weight", {h, s.in_channels, p, p}});
    e.push_back({"x_embedder.proj.bias", {h}});
    // The projection exists only when the widths differ, so a spec with text_dim equal to hidden
    // yields one tensor fewer.
    if (s.text_dim != h) linear("text_proj", s.text_dim, h, false);
    linear("time_embedding.linear_1", h, h, true);
    linear("time_embedding.linear_2", h, h, true);
    // Six rows of width h: a shift, scale and gate for attention and the same for the
    // feed-forward. The layers hold no modulation weights of their own.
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
    // One output per channel of each pixel in a patch; patch 1 with 128 channels gives 128
    // outputs, patch 2 would give 512.
    linear("final_linear", h, p * p * s.in_channels, true);

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + t.first;
        m.torch_shape = t.second;
        m.f16         = s.f16 && t.second.size() > 1;
        // Values are looked up by the name without the prefix, so the same weights result
        // whichever prefix the caller asks for.
        m.value_name  = t.first;
        m.value_shape = t.second;
        out.push_back(std::move(m));
    }
    return out;
}

bool folded_vae_test_tensors(const std::string& fixtures_dir, std::vector<TestModelTensor>& out, std::string* error) {
    std::vector<TestModelTensor> sd_set;
    if (!test_model_tensors(fixtures_dir, sd_set, error)) {
        return false;
    }
    const std::string vae = "first_stage_model.";
    const int64_t latent  = 32;
    // Taken by copy because shapes are changed below. Layers away from the latent keep the SD
    // shapes; only those whose width depends on the latent are resized.
    for (TestModelTensor t : sd_set) {
        if (t.name.compare(0, vae.size(), vae) != 0) {
            continue;
        }
        const std::string rest = t.name.substr(vae.size());
        if (rest == "encoder.conv_out.weight" || rest == "encoder.conv_out.bias") {
            t.torch_shape[0] = 2 * latent;  // mean and log-variance
        } else if (rest == "decoder.conv_in.weight") {
            t.torch_shape[1] = latent;
        } else if (rest == "quant_conv.weight") {
            // Mean and log-variance pass through this convolution together, hence 64 by 64, while
            // post_quant_conv sees only the 32 latent channels.
            t.torch_shape = {2 * latent, 2 * latent, 1, 1};
        } else if (rest == "quant_conv.bias") {
            t.torch_shape = {2 * latent};
        } else if (rest == "post_quant_conv.weight") {
            t.torch_shape = {latent, latent, 1, 1};
        } else if (rest == "post_quant_conv.bias") {
            t.torch_shape = {latent};
        }
        // The value shape has to follow the resized shape, or the values would be described for
        // the old latent width.
        t.value_shape = t.torch_shape;
        t.f16         = t.torch_shape.size() > 1;
        out.push_back(std::move(t));
    }
    for (const char* name : {"bn.running_mean", "bn.running_var"}) {
        TestModelTensor t;
        t.name        = vae + name;
        // Folding each 2x2 square of latent pixels into channels turns 32 channels into 128, and
        // the statistics hold one entry per folded channel.
        t.torch_shape = {4 * latent};
        t.value_name  = t.name;
        t.value_shape = t.torch_shape;
        const bool var = std::string(name) == "bn.running_var";
        // Fixture values of a vector lie within +-0.1.
        t.value_scale  = var ? 10.0f : 5.0f;
        // A fixture value of -0.1 becomes a variance of 10 * -0.1 + 3 = 2 and 0.1 becomes 4, so no
        // variance reaches zero.
        t.value_offset = var ? 3.0f : 0.0f;
        out.push_back(std::move(t));
    }
    return true;
}

bool ernie_image_set_tensors(const ErnieImageTestSpec& spec, const std::string& fixtures_dir,
                             std::vector<TestModelTensor>& out, std::string* error) {
    // Replaces whatever out held; the two later steps append to it.
    out = ernie_image_test_tensors(spec, "model.diffusion_model.");
    LLMTestSpec llm;
    llm.arch   = "ministral3.3b";
    // The encoder's output width must equal the width the transformer's text input was built for.
    llm.hidden = spec.text_dim;
    llm.vocab  = 131072;
    llm.f16    = false;
    for (TestModelTensor& t : llm_test_tensors(llm, "text_encoders.llm.")) {
        out.push_back(std::move(t));
    }
    return folded_vae_test_tensors(fixtures_dir, out, error);
}

bool write_llm_family_set(const std::string& path, TestModelFormat format,
                          const std::vector<TestModelTensor>& set, const std::string& fixtures_dir,
                          std::string* error, const std::vector<TestModelTensor>* folder_vae) {
    if (format != TestModelFormat::Diffusers) return write_tensor_file(path, format, set, error);
    std::map<std::string, std::vector<TestModelTensor>> files;
    std::vector<TestModelTensor> vae;
    if (folder_vae != nullptr) {
        vae = *folder_vae;
    } else if (!diffusers_vae_tensors(set, fixtures_dir, vae, error)) {
        return false;
    }
    const std::string net = "model.diffusion_model.", llm = "text_encoders.llm.", first = "first_stage_model.bn.";
    // Networks the checkpoint keeps inside the transformer but diffusers
    // publishes as components of their own.
    static const std::pair<const char*, const char*> components[] = {
        {"uncond.", "unconditional_transformer/diffusion_pytorch_model.safetensors"},
        {"llm_adapter.", "text_conditioner/diffusion_pytorch_model.safetensors"},
    };
    for (TestModelTensor t : set) {
        bool placed = false;
        // Checked before the general transformer prefix, which these names also begin with. The
        // flag stops a renamed tensor from being matched a second time.
        for (const auto& c : components) {
            const std::string scope = net + c.first;
            if (!placed && t.name.compare(0, scope.size(), scope) == 0) {
                t.name = t.name.substr(scope.size());
                files[c.second].push_back(t);
                placed = true;
            }
        }
        if (placed) {
            continue;
        } else if (t.name.compare(0, net.size(), net) == 0) {
            t.name = t.name.substr(net.size());
            files["transformer/diffusion_pytorch_model.safetensors"].push_back(std::move(t));
        } else if (t.name.compare(0, llm.size(), llm) == 0) {
            t.name = t.name.substr(llm.size());
            // Marks the tensor so that its rows are written in rotate-half order, with the head
            // count or size the builder recorded for the adjacent-pair order.
            if (t.adjacent_pair_head > 0) t.value_rotate_half_head = t.adjacent_pair_head;
            files["text_encoder/model.safetensors"].push_back(std::move(t));
        } else if (folder_vae == nullptr && t.name.compare(0, first.size(), first) == 0) {
            // Dropping 3 from the prefix length keeps "bn." in the name. The other autoencoder
            // tensors were already converted from the set above, so they are passed over here.
            t.name = t.name.substr(first.size() - 3);  // "bn.running_mean", "bn.running_var"
            vae.push_back(std::move(t));
        }
    }
    // Stored after the loop because the loop may still add the running statistics to vae.
    files["vae/diffusion_pytorch_model.safetensors"] = vae;
    return write_folder_files(path, files, error);
}

bool write_ernie_image_set(const std::string& path, TestModelFormat format, const ErnieImageTestSpec& spec,
                           const std::string& fixtures_dir, std::string* error) {
    std::vector<TestModelTensor> set;
    if (!ernie_image_set_tensors(spec, fixtures_dir, set, error)) return false;
    return write_llm_family_set(path, format, set, fixtures_dir, error);
}

}  // namespace qd_test
