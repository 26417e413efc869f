#pragma once
// Ernie Image single-stream transformer: image tokens followed by text
// tokens through one stack of layers that all share one adaptive-norm
// modulation of the timestep. Configuration detected from the weights, the
// block tree, and the runner that prepares positions and patches.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/diffusion/model.h"

namespace ErnieImage {

struct ErnieImageConfig {
    int64_t hidden_size     = 4096;
    int64_t num_heads       = 32;
    int64_t num_layers      = 36;
    int64_t ffn_hidden_size = 12288;
    int64_t in_channels     = 128;
    int64_t out_channels    = 128;
    int patch_size          = 1;
    int64_t text_in_dim     = 3072;
    int rope_theta          = 256;
    std::vector<int> axes_dim = {32, 48, 48};
    int rope_dim            = 128;
    float eps               = 1e-6f;

    // Why these sizes cannot make a network (empty when they can): every
    // size a file controls is checked so that a damaged file fails the load
    // with a message instead of dividing by zero or stopping in a graph.
    std::string error;

    int64_t head_dim() const { return num_heads > 0 ? hidden_size / num_heads : 0; }

    static ErnieImageConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                                const std::string& prefix);
};

// Rotate-half rotation of the first pe-width features of every head:
// x [head_dim, heads, S, N], pe [rot_dim, 1, S, 2] (cosines, then sines).
ggml_tensor* apply_rotary_emb(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe);

class ErnieImageAttention : public GGMLBlock {
public:
    int64_t num_heads;
    int64_t head_dim;
    ErnieImageAttention(int64_t query_dim, int64_t heads, int64_t head_dim, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);
};

class ErnieImageFeedForward : public GGMLBlock {
public:
    ErnieImageFeedForward(int64_t hidden_size, int64_t ffn_hidden_size);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class ErnieImageSharedAdaLNBlock : public GGMLBlock {
public:
    ErnieImageSharedAdaLNBlock(int64_t hidden_size, int64_t heads, int64_t ffn_hidden_size, float eps);
    // modulation: shift_msa, scale_msa, gate_msa, shift_mlp, scale_mlp,
    // gate_mlp, each [hidden, 1, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                         const std::vector<ggml_tensor*>& modulation, ggml_tensor* mask);
};

class ErnieImageAdaLNContinuous : public GGMLBlock {
public:
    ErnieImageAdaLNContinuous(int64_t hidden_size, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
};

class ErnieImageModel : public GGMLBlock {
public:
    ErnieImageConfig config;
    explicit ErnieImageModel(const ErnieImageConfig& config);
    // x [W, H, in, N] with W and H whole patches; context [text_in_dim, Lt, N];
    // pe [rope_dim, 1, Limg + Lt, 2]. Returns [W, H, out, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe);
};

// Position rows: image tokens (Lt, row, column) row by row, then text
// tokens (j, 0, 0).
std::vector<std::vector<float>> position_ids(int64_t text_len, int64_t h_patches, int64_t w_patches);

class ErnieImageRunner : public DiffusionModelRunner {
public:
    ErnieImageConfig config;
    std::shared_ptr<ErnieImageModel> model;
    std::vector<float> pe_vec;

    ErnieImageRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~ErnieImageRunner() override = default;

    bool ok() const { return model != nullptr; }

    std::string get_desc() override { return "ernie_image"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    int64_t latent_channels() const override { return config.out_channels; }

    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context);
};

}  // namespace ErnieImage
