#pragma once
// Anima: an image transformer with adaLN-zero blocks whose cross-attention
// context is made by a small transformer of its own, the LLM adapter, from
// the prompt's T5 token ids attending to the language model's hidden states.
// Configuration, block tree, and the runner that prepares positions.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/diffusion/model.h"

namespace Anima {

// The widths the checkpoint does not carry: fixed by the published network.
struct AnimaSizes {
    int64_t hidden_size    = 2048;
    int64_t num_heads      = 16;
    int64_t head_dim       = 128;
    int64_t context_dim    = 1024;
    int64_t adapter_dim    = 1024;  // source, target and model width of the adapter
    int64_t adapter_heads  = 16;
    int64_t adapter_vocab  = 32128;
    int64_t adapter_blocks = 6;
};
const AnimaSizes& anima_sizes();

// The adapter's output always reaches the blocks as this many tokens.
constexpr int64_t kContextTokens = 512;

struct AnimaConfig {
    int64_t in_channels      = 16;
    int64_t out_channels     = 16;
    int64_t hidden_size      = 2048;
    int64_t context_dim      = 1024;
    int64_t num_heads        = 16;
    int64_t head_dim         = 128;
    int32_t patch_size       = 2;
    int64_t num_layers       = 28;
    std::vector<int> axes_dim = {44, 42, 42};
    int32_t theta            = 10000;
    int64_t adapter_dim      = 1024;
    int64_t adapter_heads    = 16;
    int64_t adapter_vocab    = 32128;
    int64_t adapter_blocks   = 6;

    // Why no network can be built (empty when one can).
    std::string error;

    int64_t adapter_head_dim() const { return adapter_heads > 0 ? adapter_dim / adapter_heads : 0; }
    // Rotary bases of the three position axes: the spatial axes stretch
    // theta by 4^(d/(d-2)), as the published network was trained.
    std::vector<float> axis_thetas() const;

    // Defaults from the fixed sizes; only the block count is read from the
    // names under prefix + ".net.blocks.".
    static AnimaConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                           const std::string& prefix);
};

class AnimaAttention : public GGMLBlock {
public:
    int64_t num_heads;
    int64_t head_dim;
    std::string out_name;
    AnimaAttention(int64_t query_dim, int64_t context_dim, int64_t num_heads, int64_t head_dim,
                   const std::string& out_name);
    // context null: self-attention. One table given rotates both queries
    // and keys; none: no rotation.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* pe_q,
                         ggml_tensor* pe_k);
};

class AdapterMLP : public GGMLBlock {
public:
    explicit AdapterMLP(int64_t dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class LLMAdapterBlock : public GGMLBlock {
public:
    LLMAdapterBlock(int64_t model_dim, int64_t source_dim, int64_t heads, int64_t head_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* pe_x,
                         ggml_tensor* pe_c);
};

class LLMAdapter : public GGMLBlock {
public:
    int64_t num_blocks;
    LLMAdapter(int64_t dim, int64_t vocab, int64_t blocks, int64_t heads);
    // ids I32 [n] or [n, B]; context [dim, L, B]. Returns [dim, n, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* ids, ggml_tensor* pe_x,
                         ggml_tensor* pe_c);
};

class AdaLayerNormZero : public GGMLBlock {
public:
    explicit AdaLayerNormZero(int64_t dim);
    // (modulated tokens, gate [D, N])
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb,
                                                  ggml_tensor* temb);
};

class AnimaMLP : public GGMLBlock {
public:
    explicit AnimaMLP(int64_t dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class TransformerBlock : public GGMLBlock {
public:
    TransformerBlock(int64_t dim, int64_t context_dim, int64_t heads, int64_t head_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* emb,
                         ggml_tensor* temb, ggml_tensor* pe);
};

class AdaLayerNorm : public GGMLBlock {
public:
    explicit AdaLayerNorm(int64_t dim);
};

class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t dim, int64_t patch_size, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, ggml_tensor* temb);
};

class XEmbedder : public GGMLBlock {
public:
    XEmbedder(int64_t in, int64_t dim);
};

class TimestepEmbedder : public GGMLBlock {
public:
    explicit TimestepEmbedder(int64_t dim);
};

class AnimaNet : public GGMLBlock {
public:
    AnimaConfig config;
    explicit AnimaNet(AnimaConfig config);
    // x [W, H, C, 1]; context the language-model states (or, without ids,
    // the cross-attention context itself). Returns [W, H, out, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, ggml_tensor* ids, ggml_tensor* weights, ggml_tensor* adapter_pe,
                         ggml_tensor* adapter_context_pe, const std::vector<ggml_tensor*>& ref_latents);
};

// Position rows (image index, row, column) of one call: the padded image's
// patch grid with index 0, then the references placed side by side in
// "fixed" mode with index 1.
std::vector<std::vector<float>> position_ids(int64_t W, int64_t H, int patch_size,
                                             const std::vector<ggml_tensor*>& refs);

class AnimaRunner : public DiffusionModelRunner {
public:
    std::vector<float> pe_vec;
    std::vector<float> adapter_pe_vec;
    std::vector<float> adapter_context_pe_vec;
    AnimaConfig config;
    std::shared_ptr<AnimaNet> net;

    AnimaRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~AnimaRunner() override = default;

    bool ok() const { return net != nullptr; }

    std::string get_desc() override { return "anima"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const sd::Tensor<int>& target_input_ids,
                             const sd::Tensor<float>& target_input_weights,
                             const std::vector<sd::Tensor<float>>& ref_latents);
};

}  // namespace Anima
