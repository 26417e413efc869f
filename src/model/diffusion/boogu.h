#pragma once
// Boogu Image: text, image and reference tokens refined apart, a few
// two-stream layers that keep the instruction (text) stream and the image
// stream (references travelling with the image) apart, then one stack of
// single-stream layers over the joined sequence. Sizes are read from the
// weights.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/common/swiglu.h"
#include "model/diffusion/model.h"

namespace Boogu {

// Rows of the learned reference index table; later references share the last.
constexpr int64_t kReferenceIndexRows = 5;

struct BooguConfig {
    int patch_size          = 2;
    int64_t in_channels     = 16;
    int64_t out_channels    = 16;
    int64_t hidden          = 3360;
    int64_t layers          = 32;
    int64_t double_stream_layers = 8;
    int64_t refiner_layers  = 2;
    int64_t heads           = 28;
    int64_t kv_heads        = 7;
    int64_t head_dim        = 120;
    int64_t multiple_of     = 256;
    int64_t cap_feat_dim    = 4096;
    int64_t adaln_dim       = 1024;
    int rope_theta          = 10000;
    float t_scale           = 1000.f;
    float norm_eps          = 1e-5f;
    std::vector<int> axes_dim = {40, 40, 40};
    int64_t axes_dim_sum    = 120;

    // Why these sizes cannot make a network (empty when they can).
    std::string error;

    static BooguConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                           const std::string& prefix);
    // One more than the highest block index after `key` in names under the
    // prefix; 0 when none. Indices beyond any checkpoint set *overflow.
    static int64_t count_blocks(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                const std::string& prefix, const std::string& key, bool* overflow = nullptr);
};

int64_t ffn_width(int64_t dim, int64_t multiple_of);

class LuminaRMSNormZero : public GGMLBlock {
public:
    LuminaRMSNormZero(int64_t dim, float eps);
    // (x normalised and scaled by 1 + chunk 0, chunk 1, chunk 2, chunk 3);
    // chunks [d, N].
    std::vector<ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb);
};

class LuminaFeedForward : public SwiGLUFeedForward {
public:
    LuminaFeedForward(int64_t dim, int64_t multiple_of);
};

class Attention : public GGMLBlock {
public:
    int64_t head_dim, heads, kv_heads;
    Attention(int64_t dim, int64_t head_dim, int64_t heads, int64_t kv_heads, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);
};

class BooguImageJointAttention : public GGMLBlock {
public:
    int64_t head_dim, heads, kv_heads;
    BooguImageJointAttention(int64_t dim, int64_t head_dim, int64_t heads, int64_t kv_heads);
    // img [d, Li, N], instruct [d, Lt, N], pe for Lt + Li tokens (text
    // first). Returns [d, Lt + Li, N], instruction tokens first.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* instruct, ggml_tensor* pe);
};

class BooguImageTransformerBlock : public GGMLBlock {
public:
    bool modulation;
    BooguImageTransformerBlock(int64_t dim, int64_t heads, int64_t kv_heads, int64_t multiple_of, float eps,
                               bool modulation);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* temb);
};

class BooguImageDoubleStreamBlock : public GGMLBlock {
public:
    BooguImageDoubleStreamBlock(int64_t dim, int64_t heads, int64_t kv_heads, int64_t multiple_of, float eps);
    // Returns (new img, new instruct).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* instruct,
                                                  ggml_tensor* joint_pe, ggml_tensor* img_pe, ggml_tensor* temb);
};

class BooguImageModel : public GGMLBlock {
public:
    BooguConfig config;
    explicit BooguImageModel(const BooguConfig& config);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // x [W, H, in, 1]; timesteps [1] (sigma); context [cap, Lt, 1]; pe the
    // table of caption, references and image; refs [Wr, Hr, in, 1] each.
    // Returns the negated prediction [W, H, out, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, const std::vector<ggml_tensor*>& refs);
};

// Appends bs copies of the h x w grid (offset, r, c), row-major.
void append_spatial_ids(std::vector<std::vector<float>>& ids, int bs, int64_t offset, int64_t h, int64_t w);

// Position rows of one call: the caption (i, i, i), each reference at its
// own offset, then the image. refs are the (W, H) of the reference latents.
std::vector<std::vector<float>> position_ids(int64_t txt_len, int64_t W, int64_t H, int p,
                                             const std::vector<std::pair<int64_t, int64_t>>& refs);

class BooguImageRunner : public DiffusionModelRunner {
public:
    BooguConfig config;
    std::shared_ptr<BooguImageModel> network;
    std::vector<float> pe_vec;

    BooguImageRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~BooguImageRunner() override = default;

    bool ok() const { return network != nullptr; }

    std::string get_desc() override { return "boogu_image"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    int64_t latent_channels() const override { return config.out_channels; }

    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const std::vector<sd::Tensor<float>>& refs);
};

}  // namespace Boogu
