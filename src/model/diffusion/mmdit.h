#pragma once
// The multimodal diffusion transformer of SD3.x: text and image tokens run
// through a stack of joint blocks that attend over both streams at once.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/diffusion/model.h"

struct MMDiTConfig {
    int patch_size                   = 2;
    int64_t in_channels              = 16;
    int64_t num_mmdit_x_layers       = 0;
    int64_t num_layers               = 24;
    float mlp_ratio                  = 4.0f;
    int64_t adm_in_channels          = 2048;
    int64_t out_channels             = 16;
    int64_t pos_embed_max_size       = 192;
    int64_t num_patches              = 36864;
    int64_t context_size             = 4096;
    int64_t context_embedder_out_dim = 1536;
    int64_t hidden_size              = 1536;
    std::string qk_norm;

    // Reads every hyper-parameter from the tensor names and extents below
    // prefix; never fails (names that fit no rule are passed over).
    static MMDiTConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                           const std::string& prefix);

    // Whether the weights below prefix can be run by the network this
    // configuration builds; on false, why holds the message to show.
    bool usable(const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& prefix,
                std::string* why) const;

    // Crop of the stored positional grid for a latent of W x H: false, with
    // the limit in why, when a side is zero or beyond the grid.
    bool crop_fits(int64_t W, int64_t H, std::string* why) const;
};

// Index of the joint block a tensor name belongs to: -1 for names outside
// the stack, -2 for a malformed or overflowing index.
int64_t mmdit_joint_block_index(const std::string& name);

// Patch embedding as patchify and one matrix product: the weights keep
// the file's type (a convolution would narrow them to F16) under the
// convolution's names "proj.weight" [p, p, in, hidden] and "proj.bias".
class LatentPatchEmbed : public GGMLBlock {
public:
    int patch_size;
    int64_t in_channels;
    int64_t hidden_size;

    LatentPatchEmbed(int patch_size, int64_t in_channels, int64_t hidden_size);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // x [W, H, in, N], padded up to whole patches -> tokens [hidden, T, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

private:
    std::string prefix;
};

class VectorEmbedder : public GGMLBlock {
public:
    VectorEmbedder(int64_t in_features, int64_t hidden_size);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* y);
};

class SelfAttention : public GGMLBlock {
public:
    int64_t num_heads;
    bool pre_only;
    std::string qk_norm;

    SelfAttention(int64_t dim, int64_t num_heads, const std::string& qk_norm, bool qkv_bias, bool pre_only);
    std::vector<ggml_tensor*> pre_attention(GGMLRunnerContext* ctx, ggml_tensor* x);
    ggml_tensor* post_attention(GGMLRunnerContext* ctx, ggml_tensor* x);

private:
    int64_t head_dim;
};

class DismantledBlock : public GGMLBlock {
public:
    int64_t num_heads;
    bool pre_only;
    bool self_attn;

    DismantledBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm,
                    bool qkv_bias, bool pre_only, bool self_attn);

    std::pair<std::vector<ggml_tensor*>, std::vector<ggml_tensor*>> pre_attention(GGMLRunnerContext* ctx,
                                                                                    ggml_tensor* x, ggml_tensor* c);
    struct PreAttentionX {
        std::vector<ggml_tensor*> qkv;
        std::vector<ggml_tensor*> qkv2;
        std::vector<ggml_tensor*> intermediates;
    };
    PreAttentionX pre_attention_x(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
    ggml_tensor* post_attention(GGMLRunnerContext* ctx, ggml_tensor* attn, ggml_tensor* x, ggml_tensor* gate_msa,
                                ggml_tensor* shift_mlp, ggml_tensor* scale_mlp, ggml_tensor* gate_mlp);
    ggml_tensor* post_attention_x(GGMLRunnerContext* ctx, ggml_tensor* attn, ggml_tensor* attn2, ggml_tensor* x,
                                  ggml_tensor* gate_msa, ggml_tensor* shift_mlp, ggml_tensor* scale_mlp,
                                  ggml_tensor* gate_mlp, ggml_tensor* gate_msa2);

private:
    ggml_tensor* mlp_residual(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* shift_mlp, ggml_tensor* scale_mlp,
                              ggml_tensor* gate_mlp);
};

class JointBlock : public GGMLBlock {
public:
    JointBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm, bool pre_only,
               bool self_attn_x);
    // (new context, null after a pre-only context block; new x)
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* x,
                                                  ggml_tensor* c);
};

class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t hidden_size, int patch_size, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
};

class MMDiT : public GGMLBlock {
public:
    MMDiTConfig config;

    explicit MMDiT(MMDiTConfig config);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // x [W, H, in_channels, N], t [N], y [adm_in_channels, N] or null,
    // context [context_size, L, N]; the caller checks crop_fits and that
    // context is given.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* y,
                         ggml_tensor* context, std::vector<int> skip_layers);
    ggml_tensor* forward_core_with_concat(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c,
                                          ggml_tensor* context, const std::vector<int>& skip_layers);

private:
    ggml_tensor* cropped_pos_embed(ggml_context* ctx, int64_t h, int64_t w);
};

class MMDiTRunner : public DiffusionModelRunner {
public:
    MMDiTConfig config;
    std::shared_ptr<MMDiT> mmdit;

    MMDiTRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                std::shared_ptr<RunnerWeightManager> weight_manager = nullptr,
                const std::string& prefix = "model.diffusion_model");
    ~MMDiTRunner() override = default;

    std::string get_desc() override { return "mmdit"; }
    // The prediction [W, H, out_channels, N]; empty (with a logged message)
    // when the call cannot be evaluated or the computation fails.
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    int64_t context_width() const override { return config.context_size; }
    int64_t pooled_width() const override { return config.adm_in_channels; }
    int64_t latent_channels() const override { return config.out_channels; }
};
