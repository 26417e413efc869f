/*
 * Builds the tensor lists of a small Z-Image transformer, under its original names or under
 * diffusers' names, and a full set with text encoder and autoencoder. The original list is the
 * source of the other two: the diffusers variant renames its entries and cuts each fused q/k/v
 * weight in three, and the full set appends the companions to it. Value names and value shapes
 * stay those of the original layout throughout, so both namings draw on the same weights.
 */
#include "test_model/z_image.h"

#include <utility>

#include "test_model/llm.h"

namespace qd_test {

std::vector<TestModelTensor> z_image_test_tensors(const ZImageTestSpec& s, const std::string& prefix) {
    struct Entry {
        std::string name;
        std::vector<int64_t> shape;
        std::string value_name;
        std::vector<int64_t> value_shape;
    };
    std::vector<Entry> e;
    // Both widths follow the hidden size up to a cap: h = 512 gives adaln 256 and t_hidden 512.
    const int64_t h = s.hidden, a = s.head_dim, adaln = h < 256 ? h : 256, t_hidden = h < 1024 ? h : 1024;
    auto plain = [&](const std::string& name, std::vector<int64_t> shape) { e.push_back({name, shape, name, shape}); };
    auto linear = [&](const std::string& name, int64_t in, int64_t out, bool bias) {
        plain(name + ".weight", {out, in});
        if (bias) plain(name + ".bias", {out});
    };
    linear("x_embedder", 4 * s.in_channels, h, true);
    linear("t_embedder.mlp.0", 256, t_hidden, true);
    linear("t_embedder.mlp.2", t_hidden, 256, true);
    plain("cap_embedder.0.weight", {s.cap_dim});
    linear("cap_embedder.1", s.cap_dim, h, true);
    plain("cap_pad_token", {h});
    plain("x_pad_token", {h});
    auto block = [&](const std::string& b, bool modulation) {
        const std::string qkv = b + "attention.qkv.weight";
        // Query, key and value are fused along the first axis: a * heads rows for the query and a
        // * kv_heads each for key and value. With a = 32 and 4 of both heads that is 32 * 12 = 384
        // rows.
        const std::vector<int64_t> qkv_shape = {a * (s.heads + 2 * s.kv_heads), h};
        plain(qkv, qkv_shape);
        linear(b + "attention.out", a * s.heads, h, false);
        plain(b + "attention.q_norm.weight", {a});
        plain(b + "attention.k_norm.weight", {a});
        linear(b + "feed_forward.w1", h, s.ffn, false);
        linear(b + "feed_forward.w2", s.ffn, h, false);
        linear(b + "feed_forward.w3", h, s.ffn, false);
        for (const char* n : {"attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"}) {
            plain(b + n + ".weight", {h});
        }
        if (modulation) linear(b + "adaLN_modulation.0", adaln, 4 * h, true);
    };
    for (int64_t i = 0; i < s.refiners; i++) block("noise_refiner." + std::to_string(i) + ".", true);
    // The context refiners are the one group of blocks without adaLN weights.
    for (int64_t i = 0; i < s.refiners; i++) block("context_refiner." + std::to_string(i) + ".", false);
    for (int64_t i = 0; i < s.layers; i++) block("layers." + std::to_string(i) + ".", true);
    linear("final_layer.linear", h, 4 * s.in_channels, true);
    linear("final_layer.adaLN_modulation.1", adaln, h, true);

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + t.name;
        m.torch_shape = t.shape;
        // Norm weights, biases and the two pad tokens have one axis and so stay F32.
        m.f16         = s.f16 && t.shape.size() > 1;
        m.value_name  = t.value_name;
        m.value_shape = t.value_shape;
        out.push_back(std::move(m));
    }
    return out;
}

namespace {

// Needs no length check: compare clamps the count to the end of s, and a shorter s then compares
// unequal.
bool starts_with_text(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

// The length test has to come first: for a shorter s the subtraction would wrap around and compare
// would throw out_of_range.
bool ends_with_text(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One original name under diffusers' names (the fused q/k/v excepted).
std::string diffusers_name(std::string n) {
    // These match only at the start of the name, so it must come without a prefix:
    // "x_embedder.weight" becomes "all_x_embedder.2-1.weight".
    const std::pair<const char*, const char*> heads[] = {{"x_embedder.", "all_x_embedder.2-1."},
                                                         {"final_layer.", "all_final_layer.2-1."}};
    for (const auto& r : heads) {
        if (starts_with_text(n, r.first)) return r.second + n.substr(std::string(r.first).size());
    }
    // These are searched for anywhere, since a block name stands before them:
    // "layers.0.attention.out.weight" becomes "layers.0.attention.to_out.0.weight". A name that
    // matches nothing is returned unchanged.
    const std::pair<const char*, const char*> parts[] = {{"attention.q_norm.", "attention.norm_q."},
                                                         {"attention.k_norm.", "attention.norm_k."},
                                                         {"attention.out.", "attention.to_out.0."}};
    for (const auto& r : parts) {
        const size_t at = n.find(r.first);
        if (at != std::string::npos) return n.substr(0, at) + r.second + n.substr(at + std::string(r.first).size());
    }
    return n;
}

}  // namespace

std::vector<TestModelTensor> z_image_diffusers_tensors(const ZImageTestSpec& s, const std::string& prefix) {
    // The fused weight splits into equal thirds only when key and value have as many heads as the
    // query; other specs give an empty list.
    if (s.kv_heads != s.heads) return {};
    std::vector<TestModelTensor> out;
    // Built without the prefix so that diffusers_name sees the bare names; the prefix is put on
    // after renaming.
    for (TestModelTensor t : z_image_test_tensors(s, "")) {
        const std::string qkv = "attention.qkv.weight";
        if (ends_with_text(t.name, qkv)) {
            const std::string block = t.name.substr(0, t.name.size() - qkv.size());
            const char* names[] = {"attention.to_q.weight", "attention.to_k.weight", "attention.to_v.weight"};
            for (int third = 0; third < 3; third++) {
                // The copy keeps the value name and shape of the whole fused weight, and
                // value_third records which part this is. Only the stored shape shrinks, for
                // example from 384 rows to 128.
                TestModelTensor part = t;
                part.name            = prefix + block + names[third];
                part.torch_shape[0] /= 3;
                part.value_third = third;
                out.push_back(part);
            }
            continue;
        }
        t.name = prefix + diffusers_name(t.name);
        out.push_back(t);
    }
    return out;
}

bool z_image_set_tensors(const ZImageTestSpec& spec, const std::string& fixtures_dir, std::vector<TestModelTensor>& out,
                         std::string* error) {
    // Replaces whatever out held; the later steps append. If the last call fails, out already
    // holds the transformer and the text encoder.
    out = z_image_test_tensors(spec, "model.diffusion_model.");
    LLMTestSpec llm;
    llm.arch   = "qwen3";
    llm.hidden = 64;
    llm.vocab  = 151936;
    llm.f16    = false;
    for (auto& t : llm_test_tensors(llm, "text_encoders.llm.")) out.push_back(t);
    return kl16_test_vae_tensors(fixtures_dir, out, error);
}

}  // namespace qd_test
