/*
 * Builds the ggml graph of a vision transformer that turns flattened image patches into merged
 * tokens, and computes on the host the index, mask and position tables that go with it.
 * VisionModel::forward_outputs embeds the patches, optionally gathers them into window order, runs
 * the blocks, merges each square of neighbouring patches into one token and undoes the window
 * order. Patches must arrive with the members of a merge group in adjacent rows, because both the
 * gather and the mergers simply reshape consecutive rows. Rotary positions are consumed in window
 * order, whereas learned position embeddings are added before the gather and so follow the
 * original order.
 */
#include "model/te/llm_vision.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/rope.h"

namespace LLM {

// ------------------------------------------------------------------ blocks

VisionAttention::VisionAttention(bool split_qkv, int64_t hidden_size, int64_t num_heads_)
    : split_qkv(split_qkv), head_dim(hidden_size / num_heads_), num_heads(num_heads_) {
    // The member initialiser divides as integers, so a width that is not a multiple of the head
    // count would silently lose features. With 1000 features and 16 heads, head_dim is 62 and 16 *
    // 62 = 992, which stops here.
    GGML_ASSERT(num_heads * head_dim == hidden_size && "num_heads * head_dim == hidden_size");
    if (split_qkv) {
        blocks["q_proj"] = std::make_shared<Linear>(hidden_size, hidden_size);
        blocks["k_proj"] = std::make_shared<Linear>(hidden_size, hidden_size);
        blocks["v_proj"] = std::make_shared<Linear>(hidden_size, hidden_size);
    } else {
        blocks["qkv"] = std::make_shared<Linear>(hidden_size, 3 * hidden_size);
    }
    blocks["proj"] = std::make_shared<Linear>(hidden_size, hidden_size);
}

// Self-attention over a single sequence: x holds one row of features per patch, and a null mask
// lets all patches see each other. Row i of pe must describe the patch in row i of x, so both have
// to be in the same order.
ggml_tensor* VisionAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t n = x->ne[1];
    ggml_tensor *q, *k, *v;
    if (split_qkv) {
        q = child<Linear>("q_proj")->forward(ctx, x);
        k = child<Linear>("k_proj")->forward(ctx, x);
        v = child<Linear>("v_proj")->forward(ctx, x);
    } else {
        // The leading :: is required, since the member of the same name hides the free function
        // inside this class.
        std::vector<ggml_tensor*> parts = ::split_qkv(g, child<Linear>("qkv")->forward(ctx, x));
        q = parts[0], k = parts[1], v = parts[2];
    }
    // ggml_reshape accepts only contiguous tensors, hence the ggml_cont; the parts of a joint
    // projection may be views with strides. The last dimension of 1 fixes the batch size.
    q = ggml_reshape_4d(g, ggml_cont(g, q), head_dim, num_heads, n, 1);
    k = ggml_reshape_4d(g, ggml_cont(g, k), head_dim, num_heads, n, 1);
    v = ggml_reshape_4d(g, ggml_cont(g, v), head_dim, num_heads, n, 1);
    // Feature j rotates with feature j + head_dim/2.
    q = Rope::apply_rope(g, q, pe, false);
    // Only queries and keys are rotated. Position then enters through their dot products, and the
    // values stay free of it.
    k = Rope::apply_rope(g, k, pe, false);
    // Projections with BF16 weights run on the BF16 dot where the CPU has
    // it; the attention between them may as well.
    const bool bf16  = split_qkv ? bf16_projections({"q_proj", "k_proj"}) : bf16_projections({"qkv"});
    ggml_tensor* out = ggml_ext_attention_ext(g, ctx->backend, q, k, v, num_heads, mask, true,
                                              ctx->flash_attn_enabled, 1.0f, bf16);
    return child<Linear>("proj")->forward(ctx, out);
}

VisionMLP::VisionMLP(LLMVisionArch arch, int64_t hidden_size, int64_t intermediate_size) : arch(arch) {
    if (arch == LLMVisionArch::QWEN3_VL) {
        blocks["linear_fc1"] = std::make_shared<Linear>(hidden_size, intermediate_size);
        blocks["linear_fc2"] = std::make_shared<Linear>(intermediate_size, hidden_size);
    } else {
        blocks["gate_proj"] = std::make_shared<Linear>(hidden_size, intermediate_size);
        blocks["up_proj"]   = std::make_shared<Linear>(hidden_size, intermediate_size);
        blocks["down_proj"] = std::make_shared<Linear>(intermediate_size, hidden_size);
    }
}

// QWEN3_VL uses a plain two-layer perceptron with GELU. The other branch is gated: the SiLU of one
// projection scales a second one elementwise before the projection back down, so gate_proj and
// up_proj must have equal output widths.
ggml_tensor* VisionMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    if (arch == LLMVisionArch::QWEN3_VL) {
        ggml_tensor* h = ggml_ext_gelu_precise(g, ggml_cont(g, child<Linear>("linear_fc1")->forward(ctx, x)));
        return child<Linear>("linear_fc2")->forward(ctx, h);
    }
    ggml_tensor* gate = ggml_silu(g, child<Linear>("gate_proj")->forward(ctx, x));
    ggml_tensor* up   = child<Linear>("up_proj")->forward(ctx, x);
    return child<Linear>("down_proj")->forward(ctx, ggml_mul(g, gate, up));
}

VisionBlock::VisionBlock(bool split_qkv, LLMVisionArch arch, int64_t hidden_size, int64_t intermediate_size,
                         int32_t num_heads, float eps)
    : arch(arch) {
    blocks["attn"] = std::make_shared<VisionAttention>(split_qkv, hidden_size, num_heads);
    blocks["mlp"]  = std::make_shared<VisionMLP>(arch, hidden_size, intermediate_size);
    for (const char* n : {"norm1", "norm2"}) {
        if (arch == LLMVisionArch::QWEN3_VL) {
            blocks[n] = std::make_shared<LayerNorm>(hidden_size, eps);
        } else {
            blocks[n] = std::make_shared<RMSNorm>(hidden_size, eps);
        }
    }
}

ggml_tensor* VisionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    // The norm is a LayerNorm or an RMSNorm depending on arch, so it is called through their
    // common base UnaryBlock instead of child<> with a concrete type.
    auto norm       = [&](const char* name, ggml_tensor* t) {
        return std::static_pointer_cast<UnaryBlock>(blocks[name])->forward(ctx, t);
    };
    // Pre-norm residual layout: each sublayer reads a normalised copy, and its result is added to
    // the unnormalised x. The second sum must use the x already updated by attention.
    x = ggml_add(g, x, child<VisionAttention>("attn")->forward(ctx, norm("norm1", x), pe, mask));
    return ggml_add(g, x, child<VisionMLP>("mlp")->forward(ctx, norm("norm2", x)));
}

// The convolution blocks created here serve as holders of weights; forward reads their parameters
// and never runs them. With split set, the temporal kernel is stored as two Conv2d slices created
// without bias, so a bias has to live in this block's own params.
VisionPatchEmbed::VisionPatchEmbed(bool split, LLMVisionArch arch, int32_t patch_size, int32_t temporal_patch_size,
                                   int64_t in_channels, int64_t embed_dim)
    : split(split),
      has_bias(arch == LLMVisionArch::QWEN3_VL),
      patch_size(patch_size),
      temporal_patch_size(temporal_patch_size),
      in_channels(in_channels),
      embed_dim(embed_dim) {
    const int P = patch_size;
    if (split) {
        for (const char* n : {"proj.0", "proj.1"}) {
            blocks[n] = std::make_shared<Conv2d>(in_channels, embed_dim, std::pair<int, int>{P, P},
                                                 std::pair<int, int>{P, P}, std::pair<int, int>{0, 0},
                                                 std::pair<int, int>{1, 1}, false);
        }
    } else {
        const std::tuple<int, int, int> kernel{temporal_patch_size, P, P};
        blocks["proj"] = std::make_shared<Conv3d>(in_channels, embed_dim, kernel, kernel,
                                                  std::tuple<int, int, int>{0, 0, 0},
                                                  std::tuple<int, int, int>{1, 1, 1}, has_bias);
    }
}

void VisionPatchEmbed::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&,
                                   std::string prefix_) {
    // Kept because forward builds the full weight name from it for the weight adapter. Prefix and
    // block name are joined without a separator, so the prefix must already end in one.
    prefix = prefix_;
    if (split && has_bias) {
        // One bias shared by both slices. In the unsplit case the Conv3d owns the bias, and
        // forward picks the matching source.
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, embed_dim);
    }
}

ggml_tensor* VisionPatchEmbed::forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values) {
    // Kernel and stride are equal and nothing is padded, so the convolution
    // is one product of the patch rows with the kernel laid out as
    // [P*P*T*C, E] (the row order of a patch). It runs in F32: rounding the
    // pixels to F16, as the convolution kernels do, costs more than the
    // tower's tolerance on the merged tokens.
    ggml_context* g = ctx->ggml_ctx;
    const int64_t P = patch_size, T = temporal_patch_size, C = in_channels, E = embed_dim;
    auto weight     = [&](const std::string& block) {
        GGMLBlock* b   = blocks[block].get();
        ggml_tensor* w = b->params["weight"];
        // Reading the parameter directly bypasses the convolution's own forward, so adapter
        // changes to the weight have to be applied here or they would be lost for this layer.
        if (ctx->weight_adapter) {
            w = ctx->weight_adapter->patch_weight(g, ctx->backend, w, prefix + block + ".weight");
        }
        return ggml_cast(g, w, GGML_TYPE_F32);
    };
    ggml_tensor* kernel;
    if (split) {
        // Channels and outputs are folded into the last dimension so that dimension 2 is free to
        // be time. Joining there gives [P, P, 2, C*E], the same element order as an unsplit 3D
        // kernel. Two slices mean temporal_patch_size must be 2, or the reshape below fails on the
        // element count.
        ggml_tensor* k0 = ggml_reshape_4d(g, weight("proj.0"), P, P, 1, C * E);
        ggml_tensor* k1 = ggml_reshape_4d(g, weight("proj.1"), P, P, 1, C * E);
        kernel          = ggml_concat(g, k0, k1, 2);
    } else {
        kernel = weight("proj");
    }
    // Each column of the kernel becomes one output feature's weights over a whole patch. With P =
    // 14, T = 2 and C = 3 that is 14 * 14 * 2 * 3 = 1176 values, which must equal the row length
    // of pixel_values.
    kernel         = ggml_reshape_2d(g, ggml_cont(g, kernel), P * P * T * C, E);
    ggml_tensor* y = ggml_mul_mat(g, kernel, ggml_cont(g, pixel_values));
    ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    if (has_bias) {
        ggml_tensor* b = split ? params["bias"] : blocks["proj"]->params["bias"];
        y              = ggml_add(g, y, b);
    }
    return y;
}

VisionPatchMerger::VisionPatchMerger(LLMVisionArch arch, int64_t out_hidden_size, int64_t hidden_size,
                                     int32_t spatial_merge_size)
    : arch(arch),
      hidden_size(hidden_size),
      merged_width(hidden_size * spatial_merge_size * spatial_merge_size) {
    const int64_t M = merged_width;
    if (arch == LLMVisionArch::QWEN3_VL) {
        blocks["norm"]       = std::make_shared<LayerNorm>(hidden_size, 1e-6f);
        blocks["linear_fc1"] = std::make_shared<Linear>(M, M);
        blocks["linear_fc2"] = std::make_shared<Linear>(M, out_hidden_size);
    } else {
        blocks["ln_q"]  = std::make_shared<RMSNorm>(hidden_size, 1e-6f);
        blocks["mlp.0"] = std::make_shared<Linear>(M, M);
        blocks["mlp.2"] = std::make_shared<Linear>(M, out_hidden_size);
    }
}

// Normalises each patch on its own, then joins spatial_merge_size squared consecutive rows into
// one wide row and projects it. With a merge size of 2, 16 patches of width 1152 become 4 rows of
// width 4608.
ggml_tensor* VisionPatchMerger::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g  = ctx->ggml_ctx;
    const bool qwen3 = arch == LLMVisionArch::QWEN3_VL;
    ggml_tensor* h   = std::static_pointer_cast<UnaryBlock>(blocks[qwen3 ? "norm" : "ln_q"])->forward(ctx, x);
    h                = ggml_reshape_2d(g, ggml_cont(g, h), merged_width, ggml_nelements(h) / merged_width);
    h                = child<Linear>(qwen3 ? "linear_fc1" : "mlp.0")->forward(ctx, h);
    h                = qwen3 ? ggml_gelu_erf(g, h) : ggml_ext_gelu_precise(g, ggml_cont(g, h));
    return child<Linear>(qwen3 ? "linear_fc2" : "mlp.2")->forward(ctx, h);
}

Qwen3VLDeepStackMerger::Qwen3VLDeepStackMerger(int64_t out_hidden_size, int64_t hidden_size,
                                               int32_t spatial_merge_size)
    : merged_width(hidden_size * spatial_merge_size * spatial_merge_size) {
    blocks["norm"]       = std::make_shared<LayerNorm>(merged_width, 1e-6f);
    blocks["linear_fc1"] = std::make_shared<Linear>(merged_width, merged_width);
    blocks["linear_fc2"] = std::make_shared<Linear>(merged_width, out_hidden_size);
}

// Unlike VisionPatchMerger, this joins the rows first and normalises afterwards, so the statistics
// cover the whole merge group and the norm has merged_width features. Swapping the two steps would
// not fit the norm's weights.
ggml_tensor* Qwen3VLDeepStackMerger::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = ggml_reshape_2d(g, ggml_cont(g, x), merged_width, ggml_nelements(x) / merged_width);
    h               = child<LayerNorm>("norm")->forward(ctx, h);
    h               = ggml_gelu_erf(g, child<Linear>("linear_fc1")->forward(ctx, h));
    return child<Linear>("linear_fc2")->forward(ctx, h);
}

namespace {

// Floor of the square root, so 2304 gives 48 and 10 gives 3. The loops correct a floating-point
// estimate that is off by one, and the 64-bit products keep the square from overflowing near the
// int32 limit. Values below 1 give 0, which covers a config without position embeddings.
int32_t integer_sqrt(int32_t v) {
    if (v < 1) return 0;
    int32_t r = static_cast<int32_t>(std::sqrt(static_cast<double>(v)));
    while (static_cast<int64_t>(r + 1) * (r + 1) <= v) r++;
    while (static_cast<int64_t>(r) * r > v) r--;
    return r;
}

}  // namespace

VisionModel::VisionModel(bool split_qkv, const LLMVisionConfig& config, float eps)
    : arch(config.arch),
      num_layers(config.num_layers),
      spatial_merge_size(config.spatial_merge_size),
      num_grid_per_side(integer_sqrt(config.num_position_embeddings)),
      full_attention_blocks(config.full_attention_blocks),
      deepstack_layers(config.deepstack_layers) {
    blocks["patch_embed"] =
        std::make_shared<VisionPatchEmbed>(config.split_patch_embed, config.arch, config.patch_size,
                                           config.temporal_patch_size, config.in_channels, config.hidden_size);
    // The table exists only for configs with learned positions. forward_outputs does not look it
    // up; it takes finished per-patch embeddings through pos_embeds.
    if (config.num_position_embeddings > 0) {
        blocks["pos_embed"] = std::make_shared<Embedding>(config.num_position_embeddings, config.hidden_size);
    }
    for (int32_t i = 0; i < num_layers; i++) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<VisionBlock>(
            split_qkv, config.arch, config.hidden_size, config.intermediate_size, config.num_heads, eps);
    }
    blocks["merger"] = std::make_shared<VisionPatchMerger>(config.arch, config.out_hidden_size, config.hidden_size,
                                                           config.spatial_merge_size);
    // Merger k belongs to the k-th entry of deepstack_layers, not to layer number k.
    // forward_outputs repeats this mapping when it searches the list.
    for (size_t k = 0; k < deepstack_layers.size(); k++) {
        blocks["deepstack_merger_list." + std::to_string(k)] = std::make_shared<Qwen3VLDeepStackMerger>(
            config.out_hidden_size, config.hidden_size, config.spatial_merge_size);
    }
}

// Returns the merged tokens first, followed by one tensor for each deepstack layer reached, in the
// order the layers run. The optional inputs may be null, but window_index and window_inverse_index
// belong together: passing only the first leaves the tokens in window order.
std::vector<ggml_tensor*> VisionModel::forward_outputs(GGMLRunnerContext* ctx, ggml_tensor* pixel_values,
                                                       ggml_tensor* pe, ggml_tensor* window_index,
                                                       ggml_tensor* window_inverse_index, ggml_tensor* window_mask,
                                                       ggml_tensor* pos_embeds) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* x  = child<VisionPatchEmbed>("patch_embed")->forward(ctx, pixel_values);
    sd::ggml_graph_cut::mark_graph_cut(x, "llm.vision.prelude", "x");
    const int64_t hidden = x->ne[0];
    const int64_t n      = x->ne[1];
    const int64_t group  = static_cast<int64_t>(spatial_merge_size) * spatial_merge_size;
    if (pos_embeds != nullptr) {
        // Must come before the gather below, because these embeddings are in the original patch
        // order.
        x = ggml_add(g, x, pos_embeds);
    }
    if (window_index != nullptr) {
        // One row per merge group, gathered into window order.
        x = ggml_reshape_2d(g, ggml_cont(g, x), hidden * group, n / group);
        // The index counts merge groups, not patches, so n must be a multiple of group. For 24
        // patches and a merge size of 2 it has 6 entries, each moving 4 patches at once and
        // keeping their order within the group.
        x = ggml_get_rows(g, x, window_index);
        x = ggml_reshape_2d(g, x, hidden, n);
    }
    std::vector<ggml_tensor*> deepstack;
    for (int32_t i = 0; i < num_layers; i++) {
        // Layers listed in full_attention_blocks attend across the whole image; the others are
        // confined to their window by the mask. Patches stay in window order in both cases, so pe
        // fits every layer.
        ggml_tensor* mask = full_attention_blocks.count(i) != 0 ? nullptr : window_mask;
        x = child<VisionBlock>("blocks." + std::to_string(i))->forward(ctx, x, pe, mask);
        auto it = std::find(deepstack_layers.begin(), deepstack_layers.end(), i);
        if (it != deepstack_layers.end()) {
            const size_t k = static_cast<size_t>(it - deepstack_layers.begin());
            deepstack.push_back(
                child<Qwen3VLDeepStackMerger>("deepstack_merger_list." + std::to_string(k))->forward(ctx, x));
        }
        sd::ggml_graph_cut::mark_graph_cut(x, "llm.vision.blocks." + std::to_string(i), "x");
    }
    x = child<VisionPatchMerger>("merger")->forward(ctx, x);
    sd::ggml_graph_cut::mark_graph_cut(x, "llm.vision.final", "x");
    if (window_inverse_index != nullptr) {
        // Works only after the merger, when one row stands for one group and the inverse has one
        // entry per group. Row g of the result is fetched from the place where group g was put in
        // window order.
        x = ggml_get_rows(g, x, window_inverse_index);
    }
    std::vector<ggml_tensor*> outputs = {x};
    outputs.insert(outputs.end(), deepstack.begin(), deepstack.end());
    return outputs;
}

// ------------------------------------------------------------------ host side of the tower inputs

VisionWindows vision_windows(int64_t gh, int64_t gw, int64_t win, int64_t merge) {
    VisionWindows w;
    w.index.resize(static_cast<size_t>(gh * gw));
    w.inverse.resize(static_cast<size_t>(gh * gw));
    // A step of zero or less would keep the loops from advancing; here it makes each group its own
    // window.
    if (win < 1) win = 1;
    int32_t k = 0;
    for (int64_t r0 = 0; r0 < gh; r0 += win) {
        const int64_t wh = std::min(win, gh - r0);
        for (int64_t c0 = 0; c0 < gw; c0 += win) {
            const int64_t ww = std::min(win, gw - c0);
            for (int64_t r = r0; r < r0 + wh; r++) {
                for (int64_t c = c0; c < c0 + ww; c++) {
                    w.index[static_cast<size_t>(k)]           = static_cast<int32_t>(r * gw + c);
                    w.inverse[static_cast<size_t>(r * gw + c)] = k;
                    k++;
                }
            }
            // Sizes count patches, while index and inverse count groups. In the example above with
            // merge = 2 they are 16 and 8, adding up to the 24 patches.
            w.sizes.push_back(ww * wh * merge * merge);
        }
    }
    return w;
}

// Dense n by n matrix to be added to attention scores: 0 inside a window's diagonal block, minus
// infinity elsewhere. The sizes should sum to n_patches, since an uncovered row would be minus
// infinity throughout and leave softmax nothing to weigh. Memory grows with the square of the
// patch count.
std::vector<float> vision_window_mask(const std::vector<int64_t>& window_sizes, int64_t n_patches) {
    const size_t n = static_cast<size_t>(n_patches);
    std::vector<float> mask(n * n, -std::numeric_limits<float>::infinity());
    size_t start = 0;
    for (int64_t z : window_sizes) {
        // Sizes that run past n_patches are cut off here, so the fill stays inside its row.
        const size_t end = std::min(n, start + static_cast<size_t>(z));
        for (size_t q = start; q < end; q++) {
            std::fill(mask.begin() + static_cast<std::ptrdiff_t>(q * n + start),
                      mask.begin() + static_cast<std::ptrdiff_t>(q * n + end), 0.0f);
        }
        start = end;
    }
    return mask;
}

// Gives the (row, column) of each patch, walking merge groups row by row and the patches inside
// each group likewise. Both grid sides should be multiples of merge, and grid_w at least merge,
// since groups_w is a divisor. For a 4 by 6 grid with merge = 2, patch 18 is member 2 of group 4,
// at row 3, column 2.
std::vector<std::vector<float>> vision_patch_positions(int64_t grid_h, int64_t grid_w, int64_t merge,
                                                       const std::vector<int32_t>* slot_of_group) {
    const int64_t m2     = merge * merge;
    const int64_t n      = grid_h * grid_w;
    const int64_t groups_w = grid_w / merge;
    std::vector<std::vector<float>> out(static_cast<size_t>(n), std::vector<float>(2, 0.0f));
    for (int64_t i = 0; i < n; i++) {
        const int64_t g   = i / m2;
        const int64_t p   = i % m2;
        const int64_t row = (g / groups_w) * merge + p / merge;
        const int64_t col = (g % groups_w) * merge + p % merge;
        // Passing the inverse from vision_windows puts the positions in window order, as the
        // rotary table needs. Patch 18 above has inverse[4] = 3, so it lands in slot 2 + 4 * 3 =
        // 14.
        const int64_t slot =
            slot_of_group != nullptr ? p + m2 * (*slot_of_group)[static_cast<size_t>(g)] : i;
        out[static_cast<size_t>(slot)] = {static_cast<float>(row), static_cast<float>(col)};
    }
    return out;
}

std::vector<float> vision_rope_table(const std::vector<std::vector<float>>& positions, int64_t head_dim) {
    // Row and column each get half of the head's features, so the two axes together span head_dim.
    const int axis = static_cast<int>(head_dim / 2);
    return Rope::embed_nd(positions, 1, 10000.f, {axis, axis});
}

// Prepares bilinear sampling of an n by n position table at each patch: four table indices and
// four weights that sum to 1. The output follows the original patch order, as no slot map is
// passed, which is the order forward_outputs expects for pos_embeds.
PosEmbedTaps vision_pos_embed_taps(int64_t grid_h, int64_t grid_w, int64_t merge, int64_t n) {
    PosEmbedTaps t;
    const std::vector<std::vector<float>> pos = vision_patch_positions(grid_h, grid_w, merge);
    for (int c = 0; c < 4; c++) {
        t.indices[c].reserve(pos.size());
        t.weights[c].reserve(pos.size());
    }
    for (const auto& p : pos) {
        // Corners map to corners: the first row hits table row 0 and the last hits n - 1. With
        // grid_h = 3 and n = 4, row 1 gives y = 1.5, an even blend of table rows 1 and 2. A side
        // of length 1 would divide by zero, so it samples at 0.
        const double y  = grid_h == 1 ? 0.0 : p[0] * static_cast<double>(n - 1) / static_cast<double>(grid_h - 1);
        const double x  = grid_w == 1 ? 0.0 : p[1] * static_cast<double>(n - 1) / static_cast<double>(grid_w - 1);
        const int64_t y0 = static_cast<int64_t>(std::floor(y));
        const int64_t x0 = static_cast<int64_t>(std::floor(x));
        // On the last row y0 is already n - 1, so the neighbour is clamped to stay in the table.
        // Its weight dy is 0 there, and the clamp does not alter the result.
        const int64_t y1 = std::min(y0 + 1, n - 1);
        const int64_t x1 = std::min(x0 + 1, n - 1);
        const double dy  = y - static_cast<double>(y0);
        const double dx  = x - static_cast<double>(x0);
        const int64_t rows[4]  = {y0 * n + x0, y0 * n + x1, y1 * n + x0, y1 * n + x1};
        const double weights[4] = {(1 - dy) * (1 - dx), (1 - dy) * dx, dy * (1 - dx), dy * dx};
        for (int c = 0; c < 4; c++) {
            t.indices[c].push_back(static_cast<int32_t>(rows[c]));
            t.weights[c].push_back(static_cast<float>(weights[c]));
        }
    }
    return t;
}

}  // namespace LLM
