/*
 * Describes the Qwen Image transformer as (name, shape) pairs computed from a size record, and
 * writes it in one of three layouts. The tiny specs only change sizes, so they go through the same
 * list as the full network. write_qwen_image_set chooses the prefix and the file location for the
 * format; the values follow the bare names, so all three layouts hold the same weights.
 */
#include "test_model/qwen_image.h"

#include <filesystem>

#include "test_model/network_set.h"

namespace qd_test {

QwenImageTestSpec mage_flow_tiny_spec(int64_t blocks) {
    QwenImageTestSpec s = qwen_image_tiny_spec(blocks);
    s.in_channels  = 128;
    s.out_channels = 128;
    // Without patching the output projection gives 1 * 1 * 128 values, as many as the input has
    // channels.
    s.patch_size   = 1;
    return s;
}

QwenImageTestSpec qwen_image_tiny_spec(int64_t blocks) {
    QwenImageTestSpec s;
    s.heads     = 2;
    s.joint_dim = 64;
    s.blocks    = blocks;
    return s;
}

std::vector<TestModelTensor> qwen_image_test_tensors(const QwenImageTestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    // The tiny spec gives 2 * 128 = 256, the defaults 24 * 128 = 3072.
    const int64_t h = s.heads * s.head_dim;
    auto linear = [&](const std::string& name, int64_t in, int64_t out) {
        e.push_back({name + ".weight", {out, in}});
        e.push_back({name + ".bias", {out}});
    };
    linear("time_text_embed.timestep_embedder.linear_1", 256, h);
    linear("time_text_embed.timestep_embedder.linear_2", h, h);
    if (s.layered) e.push_back({"time_text_embed.addition_t_embedding.weight", {2, h}});
    e.push_back({"txt_norm.weight", {s.joint_dim}});
    linear("img_in", s.in_channels, h);
    linear("txt_in", s.joint_dim, h);
    for (int64_t i = 0; i < s.blocks; i++) {
        const std::string b = "transformer_blocks." + std::to_string(i) + ".";
        // The image and text streams have equal shapes but separate weights; only the attention
        // below names its text projections differently.
        for (const char* st : {"img", "txt"}) {
            const std::string p = b + st;
            // Six vectors of width h for each stream.
            linear(p + "_mod.1", h, 6 * h);
            linear(p + "_mlp.net.0.proj", h, 4 * h);
            linear(p + "_mlp.net.2", 4 * h, h);
        }
        for (const char* n : {"to_q", "to_k", "to_v", "add_q_proj", "add_k_proj", "add_v_proj", "to_out.0",
                              "to_add_out"}) {
            linear(b + "attn." + n, h, h);
        }
        for (const char* n : {"norm_q", "norm_k", "norm_added_q", "norm_added_k"}) {
            // These norms act on a single head, so their width is head_dim and does not grow with
            // the number of heads.
            e.push_back({b + "attn." + n + ".weight", {s.head_dim}});
        }
    }
    linear("norm_out.linear", h, 2 * h);
    // With the default sizes this is 2 * 2 * 16 = 64, equal to in_channels.
    linear("proj_out", h, s.patch_size * s.patch_size * s.out_channels);
    // A marker is recognised by its name, so it is listed only when the variant is wanted.
    if (s.zero_cond_t) e.push_back({"__index_timestep_zero__", {1}});

    return prefixed_test_tensors(e, prefix, s.f16);
}

bool write_qwen_image_set(const std::string& path, TestModelFormat format, const QwenImageTestSpec& spec,
                          std::string* error) {
    switch (format) {
        case TestModelFormat::Safetensors:
            return write_tensor_file(path, format, qwen_image_test_tensors(spec, "model.diffusion_model."), error);
        case TestModelFormat::GGUF:
            return write_tensor_file(path, format, qwen_image_test_tensors(spec, ""), error);
        case TestModelFormat::Diffusers: {
            // Here path names a folder. An existing one is no error, so a set can be written over
            // an earlier one.
            const std::filesystem::path dir = std::filesystem::path(path) / "transformer";
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            if (ec) {
                if (error) *error = "cannot create " + dir.string() + ": " + ec.message();
                return false;
            }
            return write_tensor_file((dir / "diffusion_pytorch_model.safetensors").string(),
                                     TestModelFormat::Safetensors, qwen_image_test_tensors(spec, ""), error);
        }
    }
    return false;
}

}  // namespace qd_test
