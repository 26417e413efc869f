/*
 * Lists the PiD network's tensors as (name, shape) pairs and lets named_test_tensors turn each
 * list into records under its prefix. Each block builder covers one block or stack and can be used
 * alone; pid_test_tensors joins them with the embedders and the final layer into the whole
 * network. The F16 choice is made last, over the joined list, so the block builders need not know
 * about it.
 */
#include "test_model/pid.h"

#include <utility>

namespace qd_test {

std::vector<TestModelTensor> pid_lq_test_tensors(const PidLQTestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    const int64_t L = s.lq_hidden, D = s.hidden;
    auto conv = [&](const std::string& n, int64_t in, int64_t out) {
        e.push_back({n + ".weight", {out, in, 3, 3}});
        e.push_back({n + ".bias", {out}});
    };
    auto linear = [&](const std::string& n, int64_t in, int64_t out) {
        e.push_back({n + ".weight", {out, in}});
        e.push_back({n + ".bias", {out}});
    };
    conv("latent_proj.0", s.lq_in, L);
    conv("latent_proj.2", L, L);
    // The two convolutions take indices 0 and 2, so the residual blocks start at 3; four blocks
    // end at latent_proj.6.
    for (int64_t k = 0; k < s.res_blocks; k++) {
        const std::string b = "latent_proj." + std::to_string(3 + k) + ".block.";
        // Within a block the norms sit at 0 and 3 and the convolutions at 2 and 5; the indices
        // between them have no tensors.
        for (const char* norm : {"0", "3"}) {
            e.push_back({b + norm + ".weight", {L}});
            e.push_back({b + norm + ".bias", {L}});
        }
        conv(b + "2", L, L);
        conv(b + "5", L, L);
    }
    for (int64_t k = 0; k < s.injections; k++) {
        linear("output_heads." + std::to_string(k), L, D);
        // The gate reads two token sets of width D side by side and gives one value per token when
        // scalar, else one per feature: with D = 32 the weight is {1, 64} or {32, 64}.
        linear("gate_modules." + std::to_string(k) + ".content_proj", 2 * D, s.scalar_gate ? 1 : D);
        e.push_back({"gate_modules." + std::to_string(k) + ".log_alpha", {1}});
    }
    if (s.pit_head) linear("pit_head", L, D);
    return named_test_tensors(prefix + "lq_proj.", e);
}

// Both streams, x and y, get the same set of shapes, each with its own weights. The width d has to
// be a multiple of heads, since the query and key norms work on one head: 32 in 2 heads gives
// {16}.
std::vector<TestModelTensor> pid_patch_block_test_tensors(int64_t d, int64_t heads, int64_t m, int index,
                                                          const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    for (const char* n : {"norm_x1", "norm_y1", "norm_x2", "norm_y2"}) e.push_back({std::string(n) + ".weight", {d}});
    for (const char* k : {"x", "y"}) {
        const std::string s = k;
        // Query, key and value share one matrix, hence three times d rows.
        e.push_back({"attn.qkv_" + s + ".weight", {3 * d, d}});
        e.push_back({"attn.q_norm_" + s + ".weight", {d / heads}});
        e.push_back({"attn.k_norm_" + s + ".weight", {d / heads}});
        e.push_back({"attn.proj_" + s + ".weight", {d, d}});
        e.push_back({"attn.proj_" + s + ".bias", {d}});
        // w1 and w3 both widen from d to m and w2 goes back to d, the form of a gated
        // feed-forward.
        e.push_back({"mlp_" + s + ".w1.weight", {m, d}});
        e.push_back({"mlp_" + s + ".w2.weight", {d, m}});
        e.push_back({"mlp_" + s + ".w3.weight", {m, d}});
    }
    for (const char* k : {"img", "txt"}) {
        // Six vectors of width d for each stream come out of one layer.
        e.push_back({std::string("adaLN_modulation_") + k + ".0.weight", {6 * d, d}});
        e.push_back({std::string("adaLN_modulation_") + k + ".0.bias", {6 * d}});
    }
    return named_test_tensors(prefix + "patch_blocks." + std::to_string(index) + ".", e);
}

std::vector<TestModelTensor> pid_pixel_block_test_tensors(int64_t c, int64_t e, int64_t p, int64_t g, int64_t h,
                                                          int index, const std::string& prefix) {
    // Attention runs on whole patches, so the p x p pixels with c features each are flattened
    // first. With p = 4, c = 4 and g = 16, P is 16 and compress_to_attn maps 64 to 16; the
    // modulation gives six values per pixel feature, 6 * 16 * 4 = 384.
    const int64_t P = p * p;
    const std::vector<std::pair<std::string, std::vector<int64_t>>> e_list = {
        {"compress_to_attn.weight", {g, P * c}},
        {"compress_to_attn.bias", {g}},
        {"expand_from_attn.weight", {P * c, g}},
        {"expand_from_attn.bias", {P * c}},
        {"norm1.weight", {c}},
        {"norm2.weight", {c}},
        {"attn.qkv.weight", {3 * g, g}},
        {"attn.q_norm.weight", {g / h}},
        {"attn.k_norm.weight", {g / h}},
        {"attn.proj.weight", {g, g}},
        {"attn.proj.bias", {g}},
        {"mlp.fc1.weight", {4 * c, c}},
        {"mlp.fc1.bias", {4 * c}},
        {"mlp.fc2.weight", {c, 4 * c}},
        {"mlp.fc2.bias", {c}},
        {"adaLN_modulation.0.weight", {6 * P * c, e}},
        {"adaLN_modulation.0.bias", {6 * P * c}},
    };
    return named_test_tensors(prefix + "pixel_blocks." + std::to_string(index) + ".", e_list);
}

std::vector<TestModelTensor> pid_test_tensors(const PidLQTestSpec& lq, const std::string& prefix,
                                              const PidTestSizes& z) {
    const int64_t d = z.hidden, p = z.patch, c = z.pixel, C = 3, ctx = z.context;
    std::vector<std::pair<std::string, std::vector<int64_t>>> e = {
        {"pixel_embedder.proj.weight", {c, C}},   {"pixel_embedder.proj.bias", {c}},
        {"s_embedder.proj.weight", {d, p * p * C}}, {"s_embedder.proj.bias", {d}},
        {"t_embedder.mlp.0.weight", {d, 256}},    {"t_embedder.mlp.0.bias", {d}},
        {"t_embedder.mlp.2.weight", {d, d}},      {"t_embedder.mlp.2.bias", {d}},
        {"y_embedder.proj.weight", {d, ctx}},     {"y_embedder.proj.bias", {d}},
        {"y_embedder.norm.weight", {d}},          {"y_pos_embedding", {1, 300, d}},
        {"final_layer.norm.weight", {c}},         {"final_layer.linear.weight", {C, c}},
        {"final_layer.linear.bias", {C}},
    };
    // The gate of the pixel-level head lives at the network root, while its head is listed by
    // pid_lq_test_tensors under lq_proj., so both have to follow the same flag.
    if (lq.pit_head) {
        e.push_back({"pit_lq_gate.content_proj.weight", {lq.scalar_gate ? 1 : d, 2 * d}});
        e.push_back({"pit_lq_gate.content_proj.bias", {lq.scalar_gate ? 1 : d}});
        e.push_back({"pit_lq_gate.log_alpha", {1}});
    }
    std::vector<TestModelTensor> out = named_test_tensors(prefix, e);
    for (int i = 0; i < (int)z.patch_depth; i++) {
        for (auto& t : pid_patch_block_test_tensors(d, z.heads, z.mlp, i, prefix)) out.push_back(std::move(t));
    }
    for (int i = 0; i < (int)z.pixel_depth; i++) {
        // The patch-level width d is passed as the width that conditions the pixel block.
        for (auto& t : pid_pixel_block_test_tensors(c, d, p, z.pixel_attn, z.pixel_heads, i, prefix)) {
            out.push_back(std::move(t));
        }
    }
    for (auto& t : pid_lq_test_tensors(lq, prefix)) out.push_back(std::move(t));
    if (z.f16) {
        // This overwrites the flag on every tensor: the rank 3 y_pos_embedding becomes F16 too,
        // while biases, norms and log_alpha stay as they are stored by default.
        for (auto& t : out) t.f16 = t.torch_shape.size() > 1;
    }
    return out;
}

}  // namespace qd_test
