#pragma once
// AnimateDiff motion modules: temporal transformers that run after the
// UNet's residual blocks and let every pixel attend across the frames of one
// clip (the frames are the UNet's batch).
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/common/block.h"

namespace AnimateDiff {

struct MotionModuleConfig {
    int pos_encoding_frames = 32;
    int64_t num_heads = 8;
    int norm_groups = 32;
    std::vector<int64_t> down_channels = {320, 640, 1280, 1280};
    std::vector<int64_t> up_channels = {1280, 1280, 640, 320};
    int layers_per_down_block = 2;
    int layers_per_up_block = 3;
    bool has_mid_block = false;
    int64_t mid_channels = 1280;

    // The layout of the modules found below prefix ("<unet>.motion_module."):
    // channel lists, modules per level and encoding length from the tensors'
    // shapes; what the file does not show keeps the default above.
    static MotionModuleConfig from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                           const std::string& prefix, bool has_mid_block);
};

// The weights file of a motion module the caller named: the path itself,
// or for a folder as diffusers' MotionAdapter.save_pretrained writes it
// (config.json beside diffusion_pytorch_model.safetensors) that file. Empty,
// with the reason in error, for a folder that holds no motion adapter these
// modules can run (another class, other head or group counts).
std::string motion_module_file(const std::string& path, std::string& error);

// Renames the tensors that a motion-module file in diffusers' layout
// (MotionAdapter) adds below prefix, from file first_file on, to the
// modules' own layout: "down_blocks.0.motion_modules.0.transformer_blocks.0.
// attn1.to_q.weight" becomes "...motion_modules.0.temporal_transformer.
// transformer_blocks.0.attention_blocks.0.to_q.weight", and the one
// positional table of each diffusers transformer block serves both its
// attention blocks. Names in the modules' own layout stay. False, with the
// reason in error, when a name would be given twice.
bool adopt_diffusers_layout(OrderedMap<std::string, TensorStorage>& tensors, const std::string& prefix,
                            uint64_t first_file, std::string& error);

class TemporalAttention : public GGMLBlock {
public:
    int64_t channels;
    int64_t num_heads;
    int pos_encoding_frames;
    TemporalAttention(int64_t channels, int64_t num_heads, int pos_encoding_frames);
    ~TemporalAttention() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // x [C, T, S]: S independent sequences of T frames.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class TemporalTransformerBlock : public GGMLBlock {
public:
    TemporalTransformerBlock(int64_t channels, int64_t num_heads, int pos_encoding_frames);
    ~TemporalTransformerBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class TemporalTransformer : public GGMLBlock {
public:
    TemporalTransformer(int64_t channels, int64_t num_heads, int norm_groups, int pos_encoding_frames);
    ~TemporalTransformer() = default;
    // x [W, H, C, T]: a UNet feature map whose batch holds the T frames.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int num_frames);
};

class MotionModule : public GGMLBlock {
public:
    MotionModule(int64_t channels, const MotionModuleConfig& config);
    ~MotionModule() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int num_frames);
};

class AnimateDiffModel : public GGMLBlock {
public:
    MotionModuleConfig config;
    explicit AnimateDiffModel(MotionModuleConfig config);
    ~AnimateDiffModel() = default;
    // The module of that name ("down_blocks.1.motion_modules.0" ...), or
    // null when the file has none there.
    MotionModule* module(const std::string& name);
};

}  // namespace AnimateDiff
