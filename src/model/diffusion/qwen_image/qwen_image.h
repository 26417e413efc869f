#pragma once
// Qwen Image transformer (plain and Layered): configuration read from the
// weights, the dual-stream block with its joint attention, the network and
// its runner, plus the host-side position ids the runner feeds to the
// rotary table.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/diffusion/model.h"
#include "model/diffusion/qwen_image/qwen_timestep.h"
#include "loading/model_version.h"

namespace Qwen {

// Widths every published Qwen Image checkpoint shares. Only tests replace
// them (qwen_image_sizes_testing.h) to run the network small.
struct QwenImageSizes {
    int64_t in_channels         = 64;
    int64_t out_channels        = 16;
    int64_t attention_head_dim  = 128;
    int64_t num_attention_heads = 24;
    int64_t joint_attention_dim = 3584;
};
const QwenImageSizes& qwen_image_sizes();

struct QwenImageConfig {
    int patch_size              = 2;
    int64_t in_channels         = 64;
    int64_t out_channels        = 16;
    int num_layers              = 60;
    int64_t attention_head_dim  = 128;
    int64_t num_attention_heads = 24;
    int64_t joint_attention_dim = 3584;
    int theta                   = 10000;
    std::vector<int> axes_dim   = {16, 56, 56};
    int axes_dim_sum            = 128;
    bool zero_cond_t            = false;
    bool use_additional_t_cond  = false;

    // Why the weights cannot make a network (empty when they can).
    std::string error;

    int64_t inner_dim() const { return num_attention_heads * attention_head_dim; }

    // Block count and the timestep-zero marker from the tensor names under
    // prefix; sizes from qwen_image_sizes(). Block numbers that do not parse
    // or could not belong to the file's tensors set error.
    static QwenImageConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                               const std::string& prefix, SDVersion version);
};

class QwenImageAttention : public GGMLBlock {
public:
    int64_t dim_head;
    QwenImageAttention(int64_t query_dim, int64_t dim_head, int64_t heads, int64_t out_dim = 0,
                       int64_t out_context_dim = 0, bool bias = true, bool out_bias = true, float eps = 1e-6f);
    // img [dim, n_img, N], txt [dim, n_txt, N]; result (image out, text out).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* pe, ggml_tensor* mask = nullptr);
};

class QwenImageTransformerBlock : public GGMLBlock {
public:
    bool zero_cond_t;
    QwenImageTransformerBlock(int64_t dim, int64_t num_attention_heads, int64_t attention_head_dim, float eps,
                              bool zero_cond_t);
    virtual ~QwenImageTransformerBlock() = default;
    // t_emb [dim, N], or [dim, 2N] with the timestep-zero columns last when
    // modulate_index [n_img] (0 latent token, 1 reference token) is given.
    virtual std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                          ggml_tensor* t_emb, ggml_tensor* pe,
                                                          ggml_tensor* modulate_index);
};

// Output norm: LayerNorm without affine parameters, then scale and shift
// from the timestep embedding (scale first in the projection).
class AdaLayerNormContinuous : public GGMLBlock {
public:
    AdaLayerNormContinuous(int64_t dim, float eps);
};

class QwenImageModel : public GGMLBlock {
public:
    QwenImageConfig config;
    QwenImageModel(QwenImageConfig config, std::shared_ptr<QwenTimestepProjEmbeddings> time_text_embed = nullptr);
    // x [W, H, C, N] (image form) or [W, H, L, C·N] (layered form);
    // result shaped like x.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* addition_t_cond,
                         ggml_tensor* context, ggml_tensor* pe, std::vector<ggml_tensor*> ref_latents,
                         ggml_tensor* modulate_index);
    ggml_tensor* forward_orig(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep,
                              ggml_tensor* addition_t_cond, ggml_tensor* context, ggml_tensor* pe,
                              ggml_tensor* modulate_index);
};

// Position ids and wrap periods of one call, text rows first, then the
// latent's tokens (layer, row, column; column fastest), then the references.
struct QwenImagePositions {
    std::vector<std::vector<float>> ids;
    std::vector<std::vector<int>> wrap;  // per axis one period per token of a sample; empty when not wrapping
    std::vector<float> modulate_index;   // filled when zero_cond_t
};

struct QwenImageGrid {
    int64_t W = 0, H = 0;  // latent width and height
    int64_t layers = 1;
    int64_t batch  = 1;
    int64_t n_txt  = 0;
    int patch_size = 2;
    bool circular_x = false;
    bool circular_y = false;
    bool zero_cond_t = false;
};

QwenImagePositions qwen_image_positions(const QwenImageGrid& grid, const std::vector<ggml_tensor*>& refs,
                                        Rope::RefIndexMode mode);

class QwenImageRunner : public DiffusionModelRunner {
public:
    QwenImageConfig config;
    std::shared_ptr<QwenImageModel> network;
    SDVersion version;
    std::vector<float> pe_vec;
    std::vector<float> modulate_index_vec;
    std::vector<int32_t> addition_t_cond_vec;

    QwenImageRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                    std::string prefix, SDVersion version,
                    std::shared_ptr<RunnerWeightManager> weight_manager = nullptr,
                    const char* model_args = nullptr);
    ~QwenImageRunner() override = default;

    // False when the weights could not be configured (config.error says
    // why); such a runner has no network and every call fails.
    bool ok() const { return network != nullptr; }

    std::string get_desc() override { return "qwen_image"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    ggml_cgraph* build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context_tensor, const std::vector<sd::Tensor<float>>& ref_latents,
                             Rope::RefIndexMode ref_index_mode);
};

}  // namespace Qwen
