/*
 * Describes a small transformer with an image and a text stream, and assembles a full test set
 * around it. The set joins that transformer with a text encoder and an autoencoder, each added to
 * the same list. The transformer's text width and the encoder's hidden width come from one
 * constant, because the first reads what the second produces.
 */
#include "test_model/lens.h"

#include "test_model/ernie_image.h"
#include "test_model/llm.h"
#include "test_model/network_set.h"

namespace qd_test {

std::vector<TestModelTensor> lens_test_tensors(const LensTestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    // The division comes first and truncates: a width of 128 gives 42 * 8 = 336, not 341.
    // Reordering it would change the shapes.
    const int64_t d = s.heads * s.head_dim, u = d / 3 * 8;
    auto linear = [&](const std::string& name, int64_t in, int64_t out, bool bias = true) {
        e.push_back({name + ".weight", {out, in}});
        if (bias) e.push_back({name + ".bias", {out}});
    };
    linear("time_text_embed.timestep_embedder.linear_1", 256, d);
    linear("time_text_embed.timestep_embedder.linear_2", d, d);
    linear("img_in", s.in_channels, d);
    // The input is the chosen text layers side by side, so its columns are layer count times
    // width, while each layer has a norm of its own below.
    linear("txt_in", s.text_layers * s.text_width, d);
    for (int64_t i = 0; i < s.text_layers; i++) e.push_back({"txt_norm." + std::to_string(i) + ".weight", {s.text_width}});
    for (int64_t i = 0; i < s.blocks; i++) {
        const std::string b = "transformer_blocks." + std::to_string(i) + ".";
        for (const char* st : {"img", "txt"}) {
            const std::string p = b + st;
            linear(p + "_mod.1", d, 6 * d);
            e.push_back({p + "_norm1.weight", {d}});
            e.push_back({p + "_norm2.weight", {d}});
            linear(p + "_mlp.w1", d, u, false);
            linear(p + "_mlp.w2", u, d, false);
            linear(p + "_mlp.w3", d, u, false);
        }
        // Each stream has its own fused q, k and v, but the norms below work on single heads and
        // so have the head width.
        linear(b + "attn.img_qkv", d, 3 * d);
        linear(b + "attn.txt_qkv", d, 3 * d);
        for (const char* n : {"norm_q", "norm_k", "norm_added_q", "norm_added_k"}) {
            e.push_back({b + "attn." + n + ".weight", {s.head_dim}});
        }
        linear(b + "attn.to_out.0", d, d);
        linear(b + "attn.to_add_out", d, d);
    }
    linear("norm_out.linear", d, 2 * d);
    linear("proj_out", d, 4 * s.out_channels);

    return prefixed_test_tensors(e, prefix, s.f16);
}

LensTestSpec lens_set_spec() {
    LensTestSpec s;
    s.in_channels  = 128;
    s.out_channels = 32;
    s.text_layers  = 4;
    s.text_width   = kLensSetTextWidth;
    s.f16          = true;
    return s;
}

// out is replaced, not extended. The autoencoder step decides the result, so after a failure out
// still holds the tensors of the first two parts.
bool lens_set_tensors(const std::string& fixtures_dir, std::vector<TestModelTensor>& out, std::string* error) {
    out = lens_test_tensors(lens_set_spec(), "model.diffusion_model.");
    LLMTestSpec llm;
    llm.arch   = "gpt_oss_20b";
    llm.hidden = kLensSetTextWidth;
    llm.layers = 24;
    llm.vocab  = 201088;
    llm.mlp    = 32;
    llm.f16    = true;
    for (auto& t : llm_test_tensors(llm, "text_encoders.llm.")) out.push_back(std::move(t));
    return folded_vae_test_tensors(fixtures_dir, out, error);
}

}  // namespace qd_test
