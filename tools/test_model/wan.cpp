/*
 * Lists the tensors of a small WAN transformer from the sizes in a spec. Helper lambdas first
 * append name and shape pairs, without prefix or salt, to one local list; a final loop then turns
 * each pair into a TestModelTensor. The prefix goes into the stored name alone and the salt into
 * the value name alone, so moving a set under another prefix keeps its weights.
 */
#include "test_model/wan.h"

namespace qd_test {

std::vector<TestModelTensor> wan_test_tensors(const WanTestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    const int64_t d = s.dim;
    // PyTorch keeps a linear weight as (out, in): ffn.0 from 256 to 512 gets {512, 256} and a bias
    // of {512}.
    auto linear = [&](const std::string& name, int64_t in, int64_t out) {
        e.push_back({name + ".weight", {out, in}});
        e.push_back({name + ".bias", {out}});
    };
    auto norm = [&](const std::string& name, int64_t n, bool bias) {
        e.push_back({name + ".weight", {n}});
        if (bias) e.push_back({name + ".bias", {n}});
    };
    // Serves the main and the vace blocks alike, so image_embedding adds the image keys to both; b
    // has to end with a dot.
    auto block = [&](const std::string& b) {
        e.push_back({b + "modulation", {1, 6, d}});
        for (const char* a : {"self_attn", "cross_attn"}) {
            const std::string p = b + a + ".";
            for (const char* n : {"q", "k", "v", "o"}) linear(p + n, d, d);
            norm(p + "norm_q", d, false);
            norm(p + "norm_k", d, false);
        }
        if (s.image_embedding) {
            linear(b + "cross_attn.k_img", d, d);
            linear(b + "cross_attn.v_img", d, d);
            norm(b + "cross_attn.norm_k_img", d, false);
        }
        norm(b + "norm3", d, true);
        linear(b + "ffn.0", d, s.ffn_dim);
        linear(b + "ffn.2", s.ffn_dim, d);
    };
    e.push_back({"patch_embedding.weight", {d, s.in_dim, 1, 2, 2}});
    e.push_back({"patch_embedding.bias", {d}});
    linear("text_embedding.0", s.text_dim, d);
    linear("text_embedding.2", d, d);
    linear("time_embedding.0", 256, d);
    linear("time_embedding.2", d, d);
    linear("time_projection.1", d, 6 * d);
    for (int i = 0; i < s.layers; i++) block("blocks." + std::to_string(i) + ".");
    e.push_back({"head.modulation", {1, 2, d}});
    linear("head.head", d, s.out_dim * 4);
    if (s.image_embedding) {
        norm("img_emb.proj.0", 1280, true);
        linear("img_emb.proj.1", 1280, 1280);
        linear("img_emb.proj.3", 1280, d);
        norm("img_emb.proj.4", d, true);
        if (s.image_positions) e.push_back({"img_emb.emb_pos", {1, 514, 1280}});
    }
    for (int j = 0; j < s.vace_blocks; j++) {
        const std::string b = "vace_blocks." + std::to_string(j) + ".";
        block(b);
        if (j == 0) linear(b + "before_proj", d, d);
        linear(b + "after_proj", d, d);
    }
    if (s.vace_blocks > 0) {
        e.push_back({"vace_patch_embedding.weight", {d, 96, 1, 2, 2}});
        e.push_back({"vace_patch_embedding.bias", {d}});
    }

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + t.first;
        m.torch_shape = t.second;
        // One-axis tensors stay F32. The modulation and emb_pos tensors have three axes, so the
        // size test would let them through and they are kept out by name.
        m.f16         = s.f16 && t.second.size() > 1 && t.first.find("modulation") == std::string::npos &&
                t.first.find("emb_pos") == std::string::npos;
        m.value_name  = s.value_salt + t.first;
        m.value_shape = t.second;
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace qd_test
