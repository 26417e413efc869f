#pragma once
// Krea2 single-stream transformer: a small text-fusion transformer mixes a
// stack of LLM layers per token and refines the text sequence; text, image
// and reference-image tokens then run through one stack of gated GQA
// blocks sharing one time modulation (reference tokens optionally
// modulated as at time zero). Configuration, blocks, network and runner.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/common/swiglu.h"
#include "model/diffusion/model.h"

namespace Krea2 {

struct Krea2Config {
    int patch_size        = 2;
    int64_t channels      = 16;
    int64_t out_channels  = 16;
    int64_t features      = 6144;
    int64_t timestep_dim  = 256;
    int64_t text_dim      = 2560;
    int64_t text_layers   = 12;
    int64_t layers        = 28;
    int64_t heads         = 48;
    int64_t kv_heads      = 12;
    int64_t text_heads    = 20;
    int64_t text_kv_heads = 20;
    int64_t mlp_ratio     = 4;
    float rope_theta      = 1000.0f;
    float norm_eps        = 1e-5f;
    std::vector<int> axes_dim = {32, 48, 48};
    int axes_dim_sum      = 128;

    // Why these sizes cannot make a network (empty when they can).
    std::string error;

    // SwiGLU hidden width of a block of width d.
    int64_t swiglu_hidden(int64_t d) const { return ((mlp_ratio * (2 * d / 3)) + 127) / 128 * 128; }

    static Krea2Config detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                           const std::string& prefix);
};

// RMS norm whose stored scale is an offset from one.
class KreaRMSNorm : public UnaryBlock {
public:
    int64_t n;
    float eps;
    std::string prefix;
    KreaRMSNorm(int64_t n, float eps) : n(n), eps(eps) {}
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class KreaSwiGLU : public SwiGLUFeedForward {
public:
    KreaSwiGLU(int64_t d, int64_t m);
};

class KreaAttention : public GGMLBlock {
public:
    int64_t dim, num_heads, num_kv_heads, head_dim;
    KreaAttention(int64_t dim, int64_t heads, int64_t kv_heads, float eps);
    // pe null: no rotary embedding.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);
};

class KreaTextFusionBlock : public UnaryBlock {
public:
    KreaTextFusionBlock(int64_t d, int64_t heads, int64_t kv_heads, int64_t mlp_hidden, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class KreaTextFusionTransformer : public UnaryBlock {
public:
    int64_t text_dim, text_layers;
    explicit KreaTextFusionTransformer(const Krea2Config& c);
    // c [text_dim·text_layers, T, B] layer-major per token → [text_dim, T, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* c) override;
};

class KreaDoubleSharedModulation : public GGMLBlock {
public:
    int64_t features;
    std::string prefix;
    explicit KreaDoubleSharedModulation(int64_t f) : features(f) {}
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    std::vector<ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* v);
};

class KreaFinalModulation : public GGMLBlock {
public:
    int64_t features;
    std::string prefix;
    explicit KreaFinalModulation(int64_t f) : features(f) {}
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
};

class KreaSingleStreamBlock : public GGMLBlock {
public:
    explicit KreaSingleStreamBlock(const Krea2Config& c);
    // v [6F, 1, 1]; v_ref null or the modulation of the tokens from n_main on.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* v, ggml_tensor* pe, ggml_tensor* v_ref,
                         int64_t n_main);
};

class KreaLastLayer : public GGMLBlock {
public:
    KreaLastLayer(int64_t f, int64_t p, int64_t out_channels, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb);
};

class Krea2Model : public GGMLBlock {
public:
    Krea2Config config;
    explicit Krea2Model(const Krea2Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, const std::vector<ggml_tensor*>& refs, bool force_ref_timestep_zero);
};

// Position rows: text (0, 0, 0), image (0, row, column), then the
// references placed per mode from index 1.
std::vector<std::vector<float>> position_ids(int64_t text_len, int64_t W, int64_t H, int patch_size,
                                             const std::vector<ggml_tensor*>& refs, Rope::RefIndexMode mode);

class Krea2Runner : public DiffusionModelRunner {
public:
    Krea2Config config;
    std::shared_ptr<Krea2Model> model;
    std::vector<float> pe_vec;

    Krea2Runner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~Krea2Runner() override = default;

    bool ok() const { return model != nullptr; }

    std::string get_desc() override { return "krea2"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    int64_t latent_channels() const override { return config.out_channels; }

    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const std::vector<sd::Tensor<float>>& refs,
                             const RefImageParams& ref_params);
};

}  // namespace Krea2
