#pragma once
// Z-Image single-stream transformer: text tokens and image patch tokens are
// refined apart (context and noise refiners), then joined and run through
// one stack of identical blocks. Configuration detected from the weights,
// the block tree, and the runner that prepares positions and patches.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/common/swiglu.h"
#include "model/diffusion/model.h"
#include "loading/model_version.h"

namespace ZImage {

// Both token streams are padded to this multiple with learned pad tokens.
constexpr int64_t kTokenMultiple = 32;

struct ZImageConfig {
    int patch_size            = 2;
    int64_t hidden_size       = 3840;
    int64_t in_channels       = 16;
    int64_t out_channels      = 16;
    int64_t num_layers        = 30;
    int64_t num_refiner_layers = 2;
    int64_t head_dim          = 128;
    int64_t num_heads         = 30;
    int64_t num_kv_heads      = 30;
    int64_t multiple_of       = 256;
    float ffn_dim_multiplier  = 8.0f / 3.0f;
    float norm_eps            = 1e-5f;
    bool qk_norm              = true;
    int64_t cap_feat_dim      = 2560;
    int rope_theta            = 256;
    std::vector<int> axes_dim = {32, 48, 48};
    int64_t axes_dim_sum      = 128;

    // Why these sizes cannot make a network (empty when they can). Every
    // size a file controls is checked, so that a damaged or foreign file
    // fails the load with a message instead of a graph assertion.
    std::string error;

    int64_t ffn_hidden() const;
    int64_t t_hidden() const { return hidden_size < 1024 ? hidden_size : 1024; }
    int64_t adaln_dim() const { return hidden_size < 256 ? hidden_size : 256; }

    static ZImageConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                            const std::string& prefix);
};

// What a family built on the same sandwich-normalised block names and
// chooses differently: child names, the q/k norm epsilon, the pair layout
// of the rotation and whether its linears take a per-row weight scale.
struct BlockLayout {
    const char* qkv        = "qkv";
    const char* out        = "out";
    const char* q_norm     = "q_norm";
    const char* k_norm     = "k_norm";
    const char* modulation = "adaLN_modulation.0";
    float qk_eps           = 1e-6f;
    bool interleaved_rope  = true;
    bool weight_scale      = false;
};

class JointAttention : public GGMLBlock {
public:
    int64_t head_dim;
    int64_t num_heads;
    int64_t num_kv_heads;
    bool qk_norm;
    BlockLayout layout;
    JointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, bool qk_norm,
                   const BlockLayout& layout = {});
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);
};

class FeedForward : public SwiGLUFeedForward {
public:
    FeedForward(int64_t dim, int64_t hidden, bool weight_scale = false);
};

class JointTransformerBlock : public GGMLBlock {
public:
    bool modulation;
    std::string modulation_name;
    JointTransformerBlock(int layer_id, int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads,
                          int64_t ffn_hidden, int64_t adaln_dim, float norm_eps, bool qk_norm, bool modulation,
                          const BlockLayout& layout = {});
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask,
                         ggml_tensor* adaln_input);
};

class FinalLayer : public GGMLBlock {
public:
    std::string modulation_name;
    FinalLayer(int64_t dim, int64_t patch_size, int64_t out_channels, int64_t adaln_dim,
               const char* modulation_name = "adaLN_modulation.1", bool weight_scale = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
};

class ZImageModel : public GGMLBlock {
public:
    ZImageConfig config;
    explicit ZImageModel(const ZImageConfig& config);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // x: patch tokens of the image stream [p·p·in, M, N]; context
    // [cap_feat_dim, S, N]; pe the rotary table of the padded text followed
    // by the padded image stream. Returns [p·p·out, M, N].
    ggml_tensor* forward_core(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                              ggml_tensor* pe);
};

// Position rows (axis 0, 1, 2) of one call: the text padded to whole
// multiples, the main image of W x H latent pixels, the reference latents
// placed per mode, then (0, 0, 0) rows padding the image stream.
std::vector<std::vector<float>> position_ids(int64_t context_len, int64_t W, int64_t H, int patch_size,
                                             const std::vector<ggml_tensor*>& refs, Rope::RefIndexMode mode);

class ZImageRunner : public DiffusionModelRunner {
public:
    ZImageConfig config;
    std::shared_ptr<ZImageModel> network;
    std::vector<float> pe_vec;

    ZImageRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                 const std::string& prefix, SDVersion version = VERSION_Z_IMAGE,
                 std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~ZImageRunner() override = default;

    // False when the weights could not be configured (config.error says why).
    bool ok() const { return network != nullptr; }

    std::string get_desc() override { return "z_image"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    int64_t latent_channels() const override { return config.out_channels; }

    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const std::vector<sd::Tensor<float>>& ref_latents,
                             Rope::RefIndexMode ref_index_mode);
};

}  // namespace ZImage
