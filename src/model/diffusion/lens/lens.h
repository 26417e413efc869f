#pragma once
// Lens transformer: configuration read from the weights, the dual-stream
// block with its joint attention and gated feed-forward, the network and its
// runner. Image tokens are latent pixels (no patchify); the text condition is
// several LLM hidden layers side by side on the feature axis.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/diffusion/model.h"
#include "model/diffusion/qwen_image/qwen_timestep.h"

namespace Lens {

// Width of one LLM hidden layer in the condition: fixed by the published
// text encoder; only tests replace it (lens_sizes_testing.h).
int64_t lens_text_hidden_size();

struct LensConfig {
    int patch_size              = 2;
    int64_t in_channels         = 128;
    int64_t out_channels        = 32;
    int num_layers              = 48;
    int64_t attention_head_dim  = 64;
    int64_t num_attention_heads = 24;
    int64_t text_hidden_size    = 2880;
    int selected_layer_count    = 4;
    int theta                   = 10000;
    std::vector<int> axes_dim   = {8, 28, 28};
    int axes_dim_sum            = 64;

    // Why the weights cannot make a network (empty when they can).
    std::string error;

    int64_t hidden_size() const { return num_attention_heads * attention_head_dim; }

    static LensConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                          const std::string& prefix);
};

class LensGateMLP : public GGMLBlock {
public:
    LensGateMLP(int64_t dim, int64_t inner);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class LensJointAttention : public GGMLBlock {
public:
    int64_t head_dim;
    int64_t num_heads;
    LensJointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, float eps);
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* pe, ggml_tensor* mask = nullptr);
};

class LensTransformerBlock : public GGMLBlock {
public:
    LensTransformerBlock(int64_t dim, int64_t num_heads, int64_t head_dim, float eps);
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* temb, ggml_tensor* pe);
};

class LensTimestepProjEmbeddings : public GGMLBlock {
public:
    explicit LensTimestepProjEmbeddings(int64_t dim);
};

class LensAdaLayerNormContinuous : public GGMLBlock {
public:
    int64_t dim;
    float eps;
    LensAdaLayerNormContinuous(int64_t dim, float eps);
};

class LensModel : public GGMLBlock {
public:
    LensConfig config;
    explicit LensModel(LensConfig config);
    // x [W, H, in_channels, N], timesteps [N] in [0, 1], context
    // [layers · text_hidden_size, T, N], pe over H·W image then T text
    // positions; result [W, H, patch² · out_channels, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe);
};

// Position ids of one call: image pixels (0, r - H/2, c - W/2), then text
// positions spread from max(W/2, H/2) to that plus T.
std::vector<std::vector<float>> lens_position_ids(int64_t W, int64_t H, int64_t T);

class LensRunner : public DiffusionModelRunner {
public:
    LensConfig config;
    std::shared_ptr<LensModel> model;
    std::vector<float> pe_table;

    LensRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
               const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~LensRunner() override = default;

    bool ok() const { return model != nullptr; }

    std::string get_desc() override { return "lens"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context);
};

}  // namespace Lens
