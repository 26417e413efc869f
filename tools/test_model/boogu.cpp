/*
 * Builds the tensor list of a small image transformer with refiner, double-stream and
 * single-stream blocks. Small lambdas emit the recurring parts, and block combines them for the
 * refiners and the single stream, while double-stream layers are spelled out because they hold
 * separate image and instruction weights. All of them append name and shape pairs to one list. The
 * last loop converts that list, adding the prefix to the stored name and leaving it off the value
 * name.
 */
#include "test_model/boogu.h"

#include <algorithm>
#include <utility>

namespace qd_test {

std::vector<TestModelTensor> boogu_test_tensors(const BooguTestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    // m is the width of the conditioning vector: it follows the hidden size but is capped at 1024,
    // so 48 stays 48 here. pp is the number of latent positions in a 2x2 patch, giving 4 * 16 = 64
    // values per token.
    const int64_t D = s.hidden, e_ = s.head_dim, pp = 4, m = std::min<int64_t>(D, 1024);
    auto linear = [&](const std::string& name, int64_t in, int64_t out, bool bias) {
        e.push_back({name + ".weight", {out, in}});
        if (bias) e.push_back({name + ".bias", {out}});
    };
    auto vec = [&](const std::string& name, int64_t n) { e.push_back({name, {n}}); };
    // Keys and values have fewer heads than queries: by default to_q yields 2 * 24 = 48 and to_k
    // only 24. The norms cover a single head, so both sides use the same size.
    auto attention = [&](const std::string& b) {
        linear(b + "to_q", D, s.heads * e_, false);
        linear(b + "to_k", D, s.kv_heads * e_, false);
        linear(b + "to_v", D, s.kv_heads * e_, false);
        vec(b + "norm_q.weight", e_);
        vec(b + "norm_k.weight", e_);
        linear(b + "to_out.0", s.heads * e_, D, false);
    };
    // linear_1 and linear_3 both widen to ffn, and linear_2 is the one that returns to the hidden
    // size.
    auto feed_forward = [&](const std::string& b) {
        linear(b + "linear_1", D, s.ffn, false);
        linear(b + "linear_2", s.ffn, D, false);
        linear(b + "linear_3", D, s.ffn, false);
    };
    auto modulation = [&](const std::string& b) {
        linear(b + "linear", m, 4 * D, true);
        vec(b + "norm.weight", D);
    };
    // With mod set, norm1 is a submodule holding a projection to 4 * D and its own norm; otherwise
    // it is a bare weight vector. The other three norms are plain in both cases.
    auto block = [&](const std::string& b, bool mod) {
        attention(b + "attn.");
        feed_forward(b + "feed_forward.");
        if (mod) modulation(b + "norm1.");
        else vec(b + "norm1.weight", D);
        for (const char* n : {"ffn_norm1", "norm2", "ffn_norm2"}) vec(b + n + ".weight", D);
    };
    linear("x_embedder", pp * s.channels, D, true);
    linear("ref_image_patch_embedder", pp * s.channels, D, true);
    e.push_back({"image_index_embedding", {5, D}});
    linear("time_caption_embed.timestep_embedder.linear_1", 256, m, true);
    linear("time_caption_embed.timestep_embedder.linear_2", m, m, true);
    vec("time_caption_embed.caption_embedder.0.weight", s.cap_dim);
    linear("time_caption_embed.caption_embedder.1", s.cap_dim, D, true);
    for (int64_t i = 0; i < s.refiners; i++) {
        const std::string n = std::to_string(i) + ".";
        block("noise_refiner." + n, true);
        block("ref_image_refiner." + n, true);
        // The context refiner alone is built without modulation, so it has no norm1.linear
        // tensors.
        block("context_refiner." + n, false);
    }
    for (int64_t k = 0; k < s.doubles; k++) {
        const std::string b = "double_stream_layers." + std::to_string(k) + ".";
        const std::string a = b + "img_instruct_attn.";
        // The joint attention has separate query, key and value projections for image and
        // instruction, but one pair of q and k norms for both. to_out.0 is listed in addition to
        // the two per-stream outputs.
        vec(a + "norm_q.weight", e_);
        vec(a + "norm_k.weight", e_);
        linear(a + "to_out.0", s.heads * e_, D, false);
        for (const char* st : {"img", "instruct"}) {
            linear(a + "processor." + st + "_to_q", D, s.heads * e_, false);
            linear(a + "processor." + st + "_to_k", D, s.kv_heads * e_, false);
            linear(a + "processor." + st + "_to_v", D, s.kv_heads * e_, false);
        }
        linear(a + "processor.instruct_out", s.heads * e_, D, false);
        linear(a + "processor.img_out", s.heads * e_, D, false);
        // Only the image stream has a second attention of its own, which is why it gets three
        // modulated norms below and the instruction stream two.
        attention(b + "img_self_attn.");
        feed_forward(b + "img_feed_forward.");
        feed_forward(b + "instruct_feed_forward.");
        for (const char* n : {"img_norm1", "img_norm2", "img_norm3", "instruct_norm1", "instruct_norm2"}) {
            modulation(b + n + ".");
        }
        for (const char* n : {"img_attn_norm", "img_self_attn_norm", "img_ffn_norm1", "img_ffn_norm2",
                              "instruct_attn_norm", "instruct_ffn_norm1", "instruct_ffn_norm2"}) {
            vec(b + n + ".weight", D);
        }
    }
    for (int64_t j = 0; j < s.single; j++) {
        block("single_stream_layers." + std::to_string(j) + ".", true);
    }
    linear("norm_out.linear_1", m, D, true);
    linear("norm_out.linear_2", D, pp * s.channels, true);

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor mt;
        mt.name        = prefix + t.first;
        mt.torch_shape = t.second;
        // image_index_embedding is two-dimensional, so the rank test alone would mark it F16; the
        // name check keeps it out.
        mt.f16         = s.f16 && t.second.size() > 1 && t.first != "image_index_embedding";
        mt.value_name  = t.first;
        mt.value_shape = t.second;
        out.push_back(std::move(mt));
    }
    return out;
}

}  // namespace qd_test
