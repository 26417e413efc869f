/*
 * Lists a T5 or umT5 encoder once as entries holding both naming schemes, then turns them into
 * test tensors under the scheme asked for. Both public functions go through make, so the two
 * namings cannot drift apart in shape or values.
 */
#include "test_model/t5.h"

#include <utility>

namespace qd_test {

// A positive vocab overrides the variant's own row count, which keeps the embedding small when a
// test asks for it.
int64_t t5_test_vocab(const T5TestSpec& spec) {
    if (spec.vocab > 0) return spec.vocab;
    return spec.umt5 ? 256384 : 32128;
}

namespace {

struct Entry {
    std::string name;   // published, without prefix
    std::string gguf;   // short name
    std::vector<int64_t> shape;
};

std::vector<Entry> entries(const T5TestSpec& s) {
    // Heads are 64 wide whatever the model width, so inner need not equal model_dim: 2 heads at
    // width 4096 give 128, and the o matrix maps 128 back to 4096.
    const int64_t inner = s.heads * 64;
    std::vector<Entry> out;
    out.push_back({"shared.weight", "token_embd.weight", {t5_test_vocab(s), s.model_dim}});
    for (int64_t i = 0; i < s.blocks; i++) {
        const std::string b = "encoder.block." + std::to_string(i) + ".";
        const std::string g = "enc.blk." + std::to_string(i) + ".";
        for (const char* p : {"q", "k", "v"}) {
            out.push_back({b + "layer.0.SelfAttention." + p + ".weight", g + "attn_" + p + ".weight",
                           {inner, s.model_dim}});
        }
        out.push_back({b + "layer.0.SelfAttention.o.weight", g + "attn_o.weight", {s.model_dim, inner}});
        // T5 keeps its position bias table in the first block alone, umT5 in each block; it has 32
        // buckets per head.
        if (i == 0 || s.umt5) {
            out.push_back({b + "layer.0.SelfAttention.relative_attention_bias.weight", g + "attn_rel_b.weight",
                           {32, s.heads}});
        }
        out.push_back({b + "layer.0.layer_norm.weight", g + "attn_norm.weight", {s.model_dim}});
        out.push_back({b + "layer.1.DenseReluDense.wi_0.weight", g + "ffn_gate.weight", {s.ff, s.model_dim}});
        out.push_back({b + "layer.1.DenseReluDense.wi_1.weight", g + "ffn_up.weight", {s.ff, s.model_dim}});
        out.push_back({b + "layer.1.DenseReluDense.wo.weight", g + "ffn_down.weight", {s.model_dim, s.ff}});
        out.push_back({b + "layer.1.layer_norm.weight", g + "ffn_norm.weight", {s.model_dim}});
    }
    out.push_back({"encoder.final_layer_norm.weight", "enc.output_norm.weight", {s.model_dim}});
    return out;
}

std::vector<TestModelTensor> make(const T5TestSpec& spec, const std::string& prefix, bool gguf) {
    std::vector<TestModelTensor> out;
    for (Entry& e : entries(spec)) {
        TestModelTensor t;
        t.name = prefix + (gguf ? e.gguf : e.name);
        t.torch_shape = e.shape;
        t.f16 = spec.f16 && e.shape.size() > 1;
        // The published name even for GGUF output, so both files hold equal values.
        t.value_name = e.name;
        t.value_shape = e.shape;
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace

std::vector<TestModelTensor> t5_test_tensors(const T5TestSpec& spec, const std::string& prefix) {
    return make(spec, prefix, false);
}

std::vector<TestModelTensor> t5_test_tensors_gguf(const T5TestSpec& spec, const std::string& prefix) {
    return make(spec, prefix, true);
}

}  // namespace qd_test
