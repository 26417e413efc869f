#pragma once
// MiniT2I: a pixel-space text-to-image transformer without a timestep input.
// The RGB image is cut into patches through a two-convolution bottleneck,
// the text runs through a few text-only blocks, both streams meet in
// double-stream blocks with one joint attention, and the final layer reads
// the clean image straight off the image tokens. Configuration detected from
// the weights, block tree, and the runner that keeps its position tables in
// a backend buffer of its own between calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/common/swiglu.h"
#include "model/diffusion/model.h"

namespace MiniT2I {

struct MiniT2IConfig {
    int64_t patch           = 16;
    int64_t in_channels     = 3;
    int64_t context_dim     = 1024;
    int64_t hidden_size     = 768;
    int64_t txt_hidden_size = 768;
    int64_t vec_dim         = 768;
    int64_t double_blocks   = 0;
    int64_t txt_blocks      = 0;
    int64_t heads           = 12;
    int64_t head_dim        = 64;
    float mlp_ratio         = 2.6667f;
    int64_t bottleneck_dim  = 128;

    // Why no network can be built from these sizes (empty when one can): a
    // damaged or foreign file fails the load with it instead of dividing by
    // a zero patch or stopping in a graph assertion.
    std::string error;

    // Hidden width of the SwiGLU MLP of a stream of width d.
    int64_t swiglu_hidden(int64_t d) const;

    static MiniT2IConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                             const std::string& prefix);
};

class SwiGLUMlp : public SwiGLUFeedForward {
public:
    SwiGLUMlp(int64_t dim, int64_t hidden);
};

// {q, k, v} views [head_dim, heads, L, N] of a fused projection; no copies.
std::vector<ggml_tensor*> split_qkv(ggml_context* ctx, ggml_tensor* qkv, int64_t heads, int64_t head_dim);

class PlainTextTransformerBlock : public GGMLBlock {
public:
    int64_t heads, head_dim;
    PlainTextTransformerBlock(int64_t dim, int64_t heads, int64_t head_dim, int64_t mlp_hidden);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);
};

class DoubleStreamDiTBlock : public GGMLBlock {
public:
    int64_t heads, head_dim;
    DoubleStreamDiTBlock(int64_t hidden, int64_t txt_hidden, int64_t heads, int64_t head_dim, int64_t img_mlp,
                         int64_t txt_mlp);
    // (new img, new txt)
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* pe);
};

class MMJiT : public GGMLBlock {
public:
    MiniT2IConfig config;
    explicit MMJiT(const MiniT2IConfig& config);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // x [W, H, C, N] with W and H whole patches; mask [L, N] or null.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* mask,
                         ggml_tensor* pos_embed, ggml_tensor* txt_pe, ggml_tensor* joint_pe);
};

// Host tables of a grid of gh x gw image tokens (rows outer) and L text
// positions: the 2-D sine-cosine embedding [D, gh·gw], the text rotary table
// and the joint one (text rows, then image rows).
std::vector<float> sincos_pos_embed(int64_t D, int64_t gh, int64_t gw);
std::vector<float> text_rope(int64_t head_dim, int64_t L);
std::vector<float> joint_rope(int64_t head_dim, int64_t L, int64_t gh, int64_t gw);

class MiniT2IRunner : public DiffusionModelRunner {
public:
    MiniT2IConfig config;
    std::shared_ptr<MMJiT> net;
    ggml_context* position_cache_ctx          = nullptr;
    ggml_backend_buffer_t position_cache_buffer = nullptr;
    ggml_tensor* pos_embed                    = nullptr;
    ggml_tensor* txt_pe                       = nullptr;
    ggml_tensor* joint_pe                     = nullptr;
    int64_t cached_grid_h                     = -1;
    int64_t cached_grid_w                     = -1;
    int64_t cached_text_len                   = -1;
    int64_t cached_hidden_size                = -1;
    int64_t cached_head_dim                   = -1;
    // Number of times the tables were built (tests see reuse through it).
    int64_t position_cache_builds             = 0;

    MiniT2IRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                  const std::string& prefix = "model.diffusion_model.model.net",
                  std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~MiniT2IRunner() override;

    bool ok() const { return net != nullptr; }

    std::string get_desc() override { return "MiniT2I"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    int64_t context_width() const override { return ok() ? config.context_dim : 0; }
    std::optional<sd::Tensor<float>> compute(int n_threads, const sd::Tensor<float>& x,
                                             const sd::Tensor<float>& timesteps, const sd::Tensor<float>& context,
                                             const sd::Tensor<float>& mask);
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    // Makes the tables of a gh x gw token grid and L text positions current;
    // false (logged, cache left cleared) when their buffer cannot be had.
    bool ensure_position_cache(int64_t gh, int64_t gw, int64_t L);
    void clear_position_cache();
    // Why an image of W x H pixels cannot be computed (empty when it can).
    std::string unfit_image_size(int64_t W, int64_t H) const override;

    // When set, the next table build fails as an allocation failure would.
    bool fail_next_cache_allocation = false;
};

}  // namespace MiniT2I
