#pragma once
// The WAN 2.x video transformer: patch tokens of a [W, H, T, C] latent run
// through modulated self-attention (3-D rotary positions), cross-attention
// over text (and CLIP-vision image tokens for image-to-video) and a
// feed-forward network; VACE checkpoints add a parallel stream whose hints
// are added after every few main blocks.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/model.h"
#include "loading/model_version.h"

namespace WAN {

struct WanConfig {
    std::string model_type       = "t2v";
    int patch_size[3]            = {1, 2, 2};  // t, h, w
    int64_t in_dim               = 16;
    int64_t dim                  = 2048;
    int64_t ffn_dim              = 8192;
    int freq_dim                 = 256;
    int64_t text_dim             = 4096;
    int64_t out_dim              = 16;
    int64_t num_heads            = 16;
    int num_layers               = 32;
    int vace_layers              = 0;
    int64_t vace_in_dim          = 96;
    std::map<int, int> vace_block_of_layer;
    bool qk_norm                 = true;
    bool cross_attn_norm         = true;
    float eps                    = 1e-6f;
    int image_pos_tokens         = 0;
    int rope_theta               = 10000;
    std::vector<int> rope_axes_dim = {44, 42, 42};
    int64_t rope_dim             = 128;
};

// What the tensor names below a prefix say about the checkpoint, and the
// configuration of the variant they select. error is empty when the
// checkpoint can be built; otherwise it holds the message to show.
struct WanDetection {
    WanConfig config;
    std::string name = "wan";
    std::string error;
};
WanDetection detect_wan(const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& prefix,
                        SDVersion version);

// x [C, L, N] times (plus) a modulation row m: [C, 1, 1] for the whole
// latent, or [C, 1, F] with one row per latent frame, each row applying to
// its run of L / F consecutive tokens.
ggml_tensor* modulate_mul(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* m);
ggml_tensor* modulate_add(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* m);

class WanSelfAttention : public GGMLBlock {
public:
    int64_t num_heads;
    int64_t head_dim;

    WanSelfAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);

protected:
    ggml_tensor* norm(GGMLRunnerContext* ctx, const char* name, ggml_tensor* x);
    // bf16_weights: the projections giving q and k hold BF16 weights.
    ggml_tensor* attend(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, bool bf16_weights);
};

class WanCrossAttention : public WanSelfAttention {
public:
    using WanSelfAttention::WanSelfAttention;
    using WanSelfAttention::forward;
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                 int64_t image_token_count) = 0;
};

class WanT2VCrossAttention : public WanCrossAttention {
public:
    WanT2VCrossAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps);
    using WanSelfAttention::forward;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                         int64_t image_token_count) override;
};

class WanI2VCrossAttention : public WanCrossAttention {
public:
    WanI2VCrossAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps);
    using WanSelfAttention::forward;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                         int64_t image_token_count) override;
};

class WanAttentionBlock : public GGMLBlock {
public:
    int64_t dim;

    WanAttentionBlock(bool t2v_cross_attn, int64_t dim, int64_t ffn_dim, int64_t num_heads, bool qk_norm,
                      bool cross_attn_norm, float eps);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e0, ggml_tensor* pe,
                         ggml_tensor* context, int64_t image_token_count);
};

class VaceWanAttentionBlock : public WanAttentionBlock {
public:
    int block_id;
    VaceWanAttentionBlock(bool t2v_cross_attn, int64_t dim, int64_t ffn_dim, int64_t num_heads, bool qk_norm,
                          bool cross_attn_norm, float eps, int block_id);
};

class Head : public GGMLBlock {
public:
    int64_t dim;
    Head(int64_t dim, int64_t out_dim, const int patch_size[3], float eps);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
};

class MLPProj : public GGMLBlock {
public:
    int64_t in_dim;
    int64_t image_pos_tokens;
    MLPProj(int64_t in_dim, int64_t out_dim, int64_t image_pos_tokens);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Patch embedding as patchify and one matrix product, so that the kernel
// keeps the file's type instead of the half precision of the convolution
// path; the tensors are those of a Conv3d with kernel = stride = patch.
class PatchEmbed3d : public GGMLBlock {
public:
    int64_t in_dim;
    int64_t dim;
    int patch[3];
    PatchEmbed3d(int64_t in_dim, int64_t dim, const int patch_size[3]);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // x [W, H, T, in_dim], whole patches -> tokens [dim, L, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class Wan : public GGMLBlock {
public:
    WanConfig config;

    Wan() = default;
    explicit Wan(const WanConfig& config);
    ggml_tensor* forward_orig(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                              ggml_tensor* pe, ggml_tensor* clip_features, ggml_tensor* vace_context,
                              float vace_strength, int64_t N);
};

class WanRunner : public DiffusionModelRunner {
public:
    std::string desc = "wan";
    WanConfig config;
    std::shared_ptr<Wan> wan;
    std::vector<float> rope_table;
    // Why the weights cannot be run; empty when the network was built.
    std::string error;

    WanRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
              const std::string& prefix, SDVersion version, std::shared_ptr<RunnerWeightManager> weight_manager);

    bool ok() const { return wan != nullptr; }
    std::string get_desc() override { return desc; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    int64_t context_width() const override { return config.text_dim; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const sd::Tensor<float>& clip_features,
                             const sd::Tensor<float>& c_concat, const sd::Tensor<float>& vace_context,
                             float vace_strength);
};

// The published image-to-video variants that take CLIP-vision features.
bool wan_uses_clip_vision(const std::string& variant_name);

}  // namespace WAN
