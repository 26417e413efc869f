#pragma once
// The vision towers of the Qwen 2.5-VL and Qwen 3-VL language models: patch
// embedding, pre-norm transformer blocks with two-axis rotary positions and
// a merger that folds each spatial_merge_size x spatial_merge_size group of
// patches into one token of the language model's width. Qwen 2.5-VL attends
// inside windows except in its full-attention blocks; Qwen 3-VL adds an
// interpolated learned position table and deepstack mergers whose outputs
// the text model adds after its first layers.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"

namespace LLM {

enum class LLMVisionArch : int32_t { QWEN2_5_VL = 0, QWEN3_VL = 1 };

struct LLMVisionConfig {
    LLMVisionArch arch                 = LLMVisionArch::QWEN2_5_VL;
    int32_t num_layers                 = 32;
    int64_t hidden_size                = 1280;
    int64_t intermediate_size          = 3420;
    int32_t num_heads                  = 16;
    int64_t in_channels                = 3;
    int64_t out_hidden_size            = 3584;
    int32_t temporal_patch_size        = 2;
    int32_t patch_size                 = 14;
    int32_t spatial_merge_size         = 2;
    int32_t window_size                = 112;
    int32_t num_position_embeddings    = 0;
    std::set<int32_t> full_attention_blocks = {7, 15, 23, 31};
    std::vector<int32_t> deepstack_layers;
    bool split_patch_embed             = false;
};

class VisionAttention : public GGMLBlock {
public:
    bool split_qkv;
    int64_t head_dim;
    int64_t num_heads;

    VisionAttention(bool split_qkv, int64_t hidden_size, int64_t num_heads);
    ~VisionAttention() = default;
    // x [hidden, N, 1], pe [2, 2, head_dim/2, N], mask [N, N] or null.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);
};

class VisionMLP : public GGMLBlock {
public:
    LLMVisionArch arch;
    VisionMLP(LLMVisionArch arch, int64_t hidden_size, int64_t intermediate_size);
    ~VisionMLP() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class VisionBlock : public GGMLBlock {
public:
    LLMVisionArch arch;
    VisionBlock(bool split_qkv, LLMVisionArch arch, int64_t hidden_size, int64_t intermediate_size,
                int32_t num_heads, float eps);
    ~VisionBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);
};

class VisionPatchEmbed : public GGMLBlock {
public:
    bool split;
    bool has_bias;
    int32_t patch_size;
    int32_t temporal_patch_size;
    int64_t in_channels;
    int64_t embed_dim;
    std::string prefix;

    VisionPatchEmbed(bool split, LLMVisionArch arch, int32_t patch_size, int32_t temporal_patch_size,
                     int64_t in_channels, int64_t embed_dim);
    ~VisionPatchEmbed() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // pixel_values [C*T*P*P, N] -> [E, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values);
};

class VisionPatchMerger : public GGMLBlock {
public:
    LLMVisionArch arch;
    int64_t hidden_size;
    int64_t merged_width;
    VisionPatchMerger(LLMVisionArch arch, int64_t out_hidden_size, int64_t hidden_size, int32_t spatial_merge_size);
    ~VisionPatchMerger() = default;
    // x [hidden, N] -> [out_hidden, N / m^2].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Normalises whole merge groups (not single patches) before its two linears.
class Qwen3VLDeepStackMerger : public GGMLBlock {
public:
    int64_t merged_width;
    Qwen3VLDeepStackMerger(int64_t out_hidden_size, int64_t hidden_size, int32_t spatial_merge_size);
    ~Qwen3VLDeepStackMerger() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class VisionModel : public GGMLBlock {
public:
    LLMVisionArch arch;
    int32_t num_layers;
    int32_t spatial_merge_size;
    int32_t num_grid_per_side;
    std::set<int32_t> full_attention_blocks;
    std::vector<int32_t> deepstack_layers;

    VisionModel(bool split_qkv, const LLMVisionConfig& config, float eps);
    ~VisionModel() = default;

    // The merged tokens [out_hidden, N/m^2] followed by one tensor of the
    // same shape per deepstack merger. Window inputs and pos_embeds may be
    // null (Qwen 3-VL gives no window inputs, Qwen 2.5-VL no pos_embeds).
    std::vector<ggml_tensor*> forward_outputs(GGMLRunnerContext* ctx, ggml_tensor* pixel_values, ggml_tensor* pe,
                                              ggml_tensor* window_index, ggml_tensor* window_inverse_index,
                                              ggml_tensor* window_mask, ggml_tensor* pos_embeds);
};

// ------------------------------------------------------------------ host side of the tower inputs

// Windows of the merged grid gh x gw, win merged tokens a side: window order
// (merged token at each window slot) and its inverse; sizes in patches of
// every window in order (merge = spatial_merge_size).
struct VisionWindows {
    std::vector<int32_t> index;
    std::vector<int32_t> inverse;
    std::vector<int64_t> sizes;
};
VisionWindows vision_windows(int64_t gh, int64_t gw, int64_t win, int64_t merge);

// Block-diagonal additive mask [N, N] of the windows (0 inside, -inf out).
std::vector<float> vision_window_mask(const std::vector<int64_t>& window_sizes, int64_t n_patches);

// (row, column) of every patch in patch-row order: merge groups in raster
// order, the m^2 patches of a group in raster order. slot_of_group, when
// given, moves group g to slot slot_of_group[g] (window order).
std::vector<std::vector<float>> vision_patch_positions(int64_t grid_h, int64_t grid_w, int64_t merge,
                                                       const std::vector<int32_t>* slot_of_group = nullptr);

// Rotary table of the positions: head_dim/2 rotation matrices per patch.
std::vector<float> vision_rope_table(const std::vector<std::vector<float>>& positions, int64_t head_dim);

// Bilinear corners of an n x n position table sampled at grid_h x grid_w
// points from corner to corner, in patch-row order.
struct PosEmbedTaps {
    std::vector<int32_t> indices[4];
    std::vector<float> weights[4];
};
PosEmbedTaps vision_pos_embed_taps(int64_t grid_h, int64_t grid_w, int64_t merge, int64_t n);

}  // namespace LLM
