#pragma once
// The HunyuanVideo diffusion transformer: a token refiner for the LLM text
// states, optional glyph-text (byT5) and image-feature tokens joined to the
// text stream, Flux-style double- and single-stream blocks over text and
// video patch tokens with 3-axis rotary positions, and a modulated last
// layer. The sizes come from the weights; files the network cannot run are
// refused at construction with a message instead of stopping the process.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "loading/model_version.h"
#include "model/diffusion/model.h"

namespace Hunyuan {

struct HunyuanVideoConfig {
    int patch_size[3]            = {1, 2, 2};  // pt, ph, pw
    int64_t in_channels          = 65;
    int64_t out_channels         = 32;
    int64_t hidden_size          = 2048;
    int64_t vec_in_dim           = 0;
    int64_t context_in_dim       = 3584;
    int64_t vision_in_dim        = 0;
    float mlp_ratio              = 4.0f;
    int num_heads                = 16;
    int depth                    = 0;
    int depth_single_blocks      = 0;
    bool qkv_bias                = true;
    bool guidance_embed          = false;
    bool use_byt5                = false;
    bool use_cond_type_embedding = false;
    bool use_time_r              = false;
    bool use_vision_in           = false;
    float theta                  = 256.0f;
    std::vector<int> axes_dim    = {16, 56, 56};
    int axes_dim_sum             = 128;
    // Why the weights cannot make a network; empty when they can.
    std::string error;

    static HunyuanVideoConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                                  const std::string& prefix);
};

// The byT5 glyph-text states mapped to the stream width by a normalised
// three-layer MLP (inner width 2048 whatever the stream width).
class ByT5Mapper : public UnaryBlock {
public:
    ByT5Mapper(int64_t in_dim, int64_t out_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class IndividualTokenRefinerBlock : public GGMLBlock {
public:
    int64_t num_heads;
    IndividualTokenRefinerBlock(int64_t num_heads, int64_t head_dim, float mlp_ratio, bool qkv_bias);
    // x [hidden, L, 1], c [hidden, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c, ggml_tensor* mask);
};

class IndividualTokenRefiner : public GGMLBlock {
public:
    int depth;
    IndividualTokenRefiner(int64_t num_heads, int64_t head_dim, int depth, float mlp_ratio, bool qkv_bias);
};

// Projects the text-encoder states to the stream width and refines them by
// self-attention blocks gated by the time value and the states' mean.
class TokenRefiner : public GGMLBlock {
public:
    int depth;
    TokenRefiner(int64_t in_channels, int64_t num_heads, int64_t head_dim, int depth, float mlp_ratio, bool qkv_bias);
    // x [in_channels, L, 1], t [1] -> [hidden, L, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* mask);
};

class HunyuanVideoModel : public GGMLBlock {
public:
    HunyuanVideoConfig config;
    explicit HunyuanVideoModel(const HunyuanVideoConfig& config);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // Adds the learned row of the token kind k (0 text, 1 glyph text, 2
    // image features); tokens unchanged when the model has no such rows.
    ggml_tensor* add_condition_type(GGMLRunnerContext* ctx, ggml_tensor* tokens, int k);
    // x: padded latent [W, H, T, in_channels]; returns [out_channels * pt * ph * pw, tokens, 1].
    ggml_tensor* forward_orig(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* timesteps,
                              ggml_tensor* pe, ggml_tensor* guidance, ggml_tensor* y, ggml_tensor* byt5_states,
                              ggml_tensor* vision_states, ggml_tensor* timestep_r, int64_t N);
};

class HunyuanVideoRunner : public DiffusionModelRunner {
public:
    HunyuanVideoConfig config;
    std::shared_ptr<HunyuanVideoModel> model;
    std::vector<float> pe_vec;

    HunyuanVideoRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                       const std::string& prefix, SDVersion version,
                       std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);

    // False when the weights could not be configured (config.error says why).
    bool ok() const { return model != nullptr; }
    std::string get_desc() override { return "hunyuan_video"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    int64_t latent_channels() const override { return config.out_channels; }

    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const sd::Tensor<float>& c_concat,
                             const sd::Tensor<float>& y, const sd::Tensor<float>& guidance,
                             const sd::Tensor<float>& byt5_states, const sd::Tensor<float>& vision_states,
                             const sd::Tensor<float>& timestep_r);
};

}  // namespace Hunyuan
