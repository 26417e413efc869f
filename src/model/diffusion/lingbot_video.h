#pragma once
// LingBot Video: a single-stream video transformer over the WAN autoencoder's
// latent. Video patch tokens and projected text tokens form one sequence;
// every block is modulated by the timestep (shift / scale / tanh gate plus a
// learned table of its own) and its feed-forward is either a dense gated MLP
// or a mixture of experts with sigmoid, group-limited routing.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/diffusion/model.h"

namespace LingBotVideo {

struct LingBotVideoConfig {
    int patch_t = 1, patch_h = 2, patch_w = 2;
    int64_t in_channels  = 16;
    int64_t out_channels = 16;
    int64_t hidden_size  = 2048;
    int64_t heads        = 16;
    int64_t depth        = 24;
    int64_t ffn_dim      = 6144;
    int64_t text_dim     = 2560;
    int64_t freq_dim     = 256;
    float eps            = 1e-6f;
    int rope_theta       = 256;
    std::vector<int> axes_dim = {32, 48, 48};
    int axes_dim_sum     = 128;
    bool qkv_bias         = false;
    bool out_bias         = true;
    bool patch_embed_bias = true;
    bool time_embed_bias  = true;

    // Mixture of experts (used by the blocks in sparse_layers). The expert
    // count and width are read from the expert tensors; the routing
    // constants are the published model's.
    int64_t num_experts           = 0;
    int64_t num_experts_per_tok   = 8;
    int64_t moe_intermediate_size = 512;
    int64_t n_shared_experts      = 0;
    bool norm_topk_prob           = true;
    float route_scale             = 1.0f;
    int64_t n_group               = 0;
    int64_t topk_group            = 0;
    std::set<int> sparse_layers;

    // Why these sizes cannot make a network (empty when they can).
    std::string error;

    int64_t patch_volume() const { return (int64_t)patch_t * patch_h * patch_w; }
    int64_t head_dim() const { return heads > 0 ? hidden_size / heads : 0; }

    static LingBotVideoConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                                  const std::string& prefix);
};

// Gated MLP: down(SiLU(gate(x)) * up(x)), no biases.
class LingBotVideoMLP : public UnaryBlock {
public:
    LingBotVideoMLP(int64_t dim, int64_t hidden);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class LingBotVideoSparseMoeBlock : public UnaryBlock {
public:
    int64_t hidden_size;
    int64_t moe_intermediate_size;
    int64_t num_experts;
    int64_t num_experts_per_tok;
    bool has_shared_experts;
    bool norm_topk_prob;
    float route_scale;
    int64_t n_group;
    int64_t topk_group;
    // Row g: 1 at the experts of group g (consecutive index ranges), else 0.
    std::vector<float> group_expert_mask_vec;
    bool has_score_correction_bias = false;

    explicit LingBotVideoSparseMoeBlock(const LingBotVideoConfig& config);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_op param_usage_op(const std::string& name) const override;
    // x [h, L, B] -> [h, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // Choice scores [E, N] -> chosen experts I32 [k, N], best first.
    ggml_tensor* select_experts(GGMLRunnerContext* ctx, ggml_tensor* choice_scores);
};

class LingBotVideoAttention : public GGMLBlock {
public:
    int64_t heads;
    int64_t head_dim;
    LingBotVideoAttention(int64_t dim, int64_t heads, bool qkv_bias, bool out_bias, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);
};

class LingBotVideoTextEmbedder : public GGMLBlock {
public:
    LingBotVideoTextEmbedder(int64_t text_dim, int64_t hidden, float eps);
};

class LingBotVideoBlock : public GGMLBlock {
public:
    int64_t hidden_size;
    LingBotVideoBlock(const LingBotVideoConfig& config, bool sparse);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // x [h, L, B], modulation [6h, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* modulation, ggml_tensor* pe,
                         ggml_tensor* mask);
};

class LingBotVideoModel : public GGMLBlock {
public:
    LingBotVideoConfig config;
    explicit LingBotVideoModel(const LingBotVideoConfig& config);
    // x [W, H, T, in_channels] with whole patches, timesteps [1], context
    // [text_dim, L_text, 1], pe the rotary table of the video tokens then the
    // text tokens. Returns [W, H, T, out_channels].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe);
};

// Position rows (frame, row, column): the video patches first, their frames
// after the text (L_text + 1 ...), then text token j at (j + 1, 0, 0).
std::vector<std::vector<float>> position_ids(int64_t text_len, int64_t t_patches, int64_t h_patches,
                                             int64_t w_patches);

class LingBotVideoRunner : public DiffusionModelRunner {
public:
    LingBotVideoConfig config;
    std::shared_ptr<LingBotVideoModel> model;
    std::vector<float> pe_vec;

    LingBotVideoRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                       const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~LingBotVideoRunner() override = default;

    bool ok() const { return model != nullptr; }

    std::string get_desc() override { return "lingbot_video"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    int64_t latent_channels() const override { return config.out_channels; }

    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context);
};

}  // namespace LingBotVideo
