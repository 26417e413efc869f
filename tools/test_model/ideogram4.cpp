/*
 * Lists the tensors of a small transformer, gives the matching configuration, and can rewrite a
 * finished set into diffusers names. The sizes in the spec drive both the configuration and the
 * shapes, so a formula changed in one has to change in the other. The network is written once
 * under its plain names and, on request, a second time under its own scope. Renaming changes names
 * and stored shapes but leaves the value names alone, so both layouts carry the same weights.
 */
#include "test_model/ideogram4.h"

#include <utility>

namespace qd_test {

Ideogram4::Ideogram4Config Ideogram4TestSpec::config() const {
    Ideogram4::Ideogram4Config c;
    c.emb_dim           = emb;
    c.num_layers        = layers;
    c.num_heads         = heads;
    c.intermediate_size = intermediate;
    c.adaln_dim         = adaln;
    c.in_channels       = ae_channels * 4;
    c.llm_cond_dim      = Ideogram4::LLM_HIDDEN_STATE_LAYERS * text_unit;
    c.ae_channels       = (int32_t)ae_channels;
    // The published sections (24, 20, 20 of 128 slots) scaled to the head.
    const int64_t slots = emb / heads / 2;
    // Multiplying before dividing keeps small heads from falling to zero. The default sizes give
    // 64 / 2 / 2 = 16 slots and sections 3, 2 and 2, as 20 * 16 / 128 = 2.5 is cut to 2.
    c.mrope_section     = {(int32_t)(24 * slots / 128), (int32_t)(20 * slots / 128), (int32_t)(20 * slots / 128)};
    return c;
}

namespace {

// Appends one whole network to e. The scope becomes part of each name and thus of the value name,
// which gives the second network values of its own.
void network(const Ideogram4TestSpec& s, std::vector<std::pair<std::string, std::vector<int64_t>>>& e,
             const std::string& scope) {
    const int64_t E = s.emb, hd = s.emb / s.heads, C = s.ae_channels * 4,
                  T = Ideogram4::LLM_HIDDEN_STATE_LAYERS * s.text_unit;
    auto linear = [&](const std::string& name, int64_t in, int64_t out, bool bias) {
        e.push_back({scope + name + ".weight", {out, in}});
        if (bias) e.push_back({scope + name + ".bias", {out}});
    };
    linear("input_proj", C, E, true);
    e.push_back({scope + "llm_cond_norm.weight", {T}});
    linear("llm_cond_proj", T, E, true);
    linear("t_embedding.mlp_in", E, E, true);
    linear("t_embedding.mlp_out", E, E, true);
    linear("adaln_proj", E, s.adaln, true);
    e.push_back({scope + "embed_image_indicator.weight", {2, E}});
    for (int64_t i = 0; i < s.layers; i++) {
        const std::string b = "layers." + std::to_string(i) + ".";
        // One matrix holds q, k and v stacked by rows, [192, 64] at the default width; the
        // diffusers renaming relies on this order when it cuts thirds.
        linear(b + "attention.qkv", E, 3 * E, false);
        e.push_back({scope + b + "attention.norm_q.weight", {hd}});
        e.push_back({scope + b + "attention.norm_k.weight", {hd}});
        linear(b + "attention.o", E, E, false);
        // w1 and w3 both widen to the intermediate size and w2 leads back, so w2 alone has the
        // swapped shape.
        linear(b + "feed_forward.w1", E, s.intermediate, false);
        linear(b + "feed_forward.w2", s.intermediate, E, false);
        linear(b + "feed_forward.w3", E, s.intermediate, false);
        for (const char* n : {"attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"}) {
            e.push_back({scope + b + n + ".weight", {E}});
        }
        linear(b + "adaln_modulation", s.adaln, 4 * E, true);
    }
    linear("final_layer.linear", E, C, true);
    linear("final_layer.adaln_modulation", s.adaln, E, true);
}

}  // namespace

std::vector<TestModelTensor> ideogram4_test_tensors(const Ideogram4TestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    network(s, e, "");
    if (s.uncond) network(s, e, "uncond.");
    if (s.uncond_scale) e.push_back({"uncond_scale", {1}});
    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + t.first;
        m.torch_shape = t.second;
        // Vectors such as norm weights and biases stay F32 even in an F16 set.
        m.f16         = s.f16 && t.second.size() > 1;
        m.value_name  = t.first;
        m.value_shape = t.second;
        out.push_back(std::move(m));
    }
    return out;
}

// Tensors outside prefix pass through untouched. A second network lies under the same prefix, so
// its layers are renamed too.
void ideogram4_to_diffusers_names(std::vector<TestModelTensor>& set, const std::string& prefix) {
    const std::string qkv = ".attention.qkv.weight", out = ".attention.o.weight";
    auto ends = [](const std::string& n, const std::string& e) {
        return n.size() >= e.size() && n.compare(n.size() - e.size(), e.size(), e) == 0;
    };
    // One fused tensor turns into three, so the result grows in a separate list instead of in the
    // set being walked.
    std::vector<TestModelTensor> renamed;
    for (TestModelTensor& t : set) {
        if (t.name.compare(0, prefix.size(), prefix) != 0) {
            renamed.push_back(std::move(t));
        } else if (ends(t.name, qkv)) {
            const std::string head = t.name.substr(0, t.name.size() - qkv.size());
            const char* parts[]    = {".attention.to_q.weight", ".attention.to_k.weight", ".attention.to_v.weight"};
            for (int i = 0; i < 3; i++) {
                // The copy keeps the fused value name and value shape; only the stored shape
                // shrinks, from [192, 64] to [64, 64], and value_third says which rows it takes.
                // It must be a copy, as t is read three times.
                TestModelTensor p = t;
                p.name            = head + parts[i];
                p.torch_shape[0] /= 3;
                p.value_third = i;
                renamed.push_back(std::move(p));
            }
        } else {
            if (ends(t.name, out)) t.name = t.name.substr(0, t.name.size() - out.size()) + ".attention.to_out.0.weight";
            renamed.push_back(std::move(t));
        }
    }
    set = std::move(renamed);
}

}  // namespace qd_test
