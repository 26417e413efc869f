#pragma once
// Flux-family joint-attention transformer: configuration detection from the
// weights, the building blocks (modulation, embedders, double- and
// single-stream blocks, final layer, Chroma's modulation approximator), the
// network and its runner.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/diffusion/model.h"
#include "loading/model_version.h"

namespace Flux {

// Number of pruned modulation vectors of a Chroma checkpoint: 38 single
// triples, 19 double blocks of four triples, and the final shift and scale.
constexpr int64_t CHROMA_MOD_COUNT         = 344;
constexpr int64_t CHROMA_DOUBLE_IMG_BASE   = 114;
constexpr int64_t CHROMA_DOUBLE_TXT_BASE   = 228;
constexpr int CHROMA_MAX_SINGLE_BLOCKS     = 38;
constexpr int CHROMA_MAX_DOUBLE_BLOCKS     = 19;

struct FluxConfig {
    SDVersion version               = VERSION_FLUX;
    bool is_chroma                  = false;
    bool use_dual_timestep          = false;
    int patch_size                  = 2;
    int64_t in_channels             = 64;
    int64_t out_channels            = 64;
    int64_t vec_in_dim              = 768;
    int64_t context_in_dim          = 4096;
    int64_t hidden_size             = 3072;
    float mlp_ratio                 = 4.0f;
    int num_heads                   = 24;
    int depth                       = 19;
    int depth_single_blocks         = 38;
    std::vector<int> axes_dim       = {16, 56, 56};
    int axes_dim_sum                = 128;
    int theta                       = 10000;
    bool qkv_bias                   = true;
    bool guidance_embed             = true;
    int64_t chroma_approximator_in_dim = 64;
    bool disable_bias               = false;
    bool share_modulation           = false;
    bool use_txt_norm               = false;
    bool use_yak_mlp                = false;
    bool use_mlp_silu_act           = false;
    float ref_index_scale           = 1.0f;
    int64_t nerf_hidden_size        = 64;
    int nerf_mlp_ratio              = 4;
    int nerf_depth                  = 4;
    int nerf_max_freqs              = 8;
    bool use_x0                     = false;
    bool fake_patch_size_x2         = false;
    bool use_pulid                  = false;
    int pulid_double_interval       = 2;
    int pulid_single_interval       = 4;
    // Inner width of Chroma's approximator: the published value unless a
    // test set another (flux_sizes_testing.h).
    int64_t chroma_inner_size       = 5120;

    // Why the weights cannot make a network (empty when they can). Every
    // value a file controls is checked here so that a bad file fails the
    // load with a message instead of stopping in a graph assertion.
    std::string error;

    static FluxConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                          const std::string& prefix, SDVersion version);
};

struct ModulationOut {
    ggml_tensor* shift = nullptr;
    ggml_tensor* scale = nullptr;
    ggml_tensor* gate  = nullptr;

    ModulationOut() = default;
    ModulationOut(ggml_tensor* shift, ggml_tensor* scale, ggml_tensor* gate) : shift(shift), scale(scale), gate(gate) {}
    // Slices k, k+1 and k+2 of a [C, N, K] stack of vectors.
    ModulationOut(GGMLRunnerContext* ctx, ggml_tensor* vec, int64_t k);
};

// x·(1 + scale) + shift, shift and scale [C, N] broadcast over the tokens of
// x [C, L, N].
ggml_tensor* modulate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale);

class Modulation : public GGMLBlock {
public:
    bool is_double;
    int multiplier;
    Modulation(int64_t dim, bool is_double, bool bias = true);
    std::vector<ModulationOut> forward(GGMLRunnerContext* ctx, ggml_tensor* vec);
};

class MLPEmbedder : public UnaryBlock {
public:
    MLPEmbedder(int64_t in_dim, int64_t hidden_dim, bool bias = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// RMS norm whose weight is named "scale" and always kept in F32.
class RMSNorm : public UnaryBlock {
public:
    int64_t hidden_size;
    float eps;
    explicit RMSNorm(int64_t hidden_size, float eps = 1e-6f);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class QKNorm : public GGMLBlock {
public:
    explicit QKNorm(int64_t dim);
};

class SelfAttention : public GGMLBlock {
public:
    int64_t num_heads;
    SelfAttention(int64_t dim, int64_t num_heads, bool qkv_bias, bool proj_bias);
};

// Rotary embedding of q and k and attention over the joint sequence:
// [num_heads·head_dim, L, N].
// kv_scale pre-scales K and V on the flash-attention path; bf16_weights:
// the projections that made q, k and v hold BF16 weights (the attention may
// then run on the BF16 dot as they do).
ggml_tensor* joint_attention(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* pe,
                             ggml_tensor* mask, float kv_scale = 1.f, bool bf16_weights = false);

class MLP : public UnaryBlock {
public:
    bool gated;
    MLP(int64_t hidden_size, int64_t mlp_hidden, bool gated, bool bias);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class YakMLP : public UnaryBlock {
public:
    YakMLP(int64_t hidden_size, int64_t mlp_hidden, bool bias);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class DoubleStreamBlock : public GGMLBlock {
public:
    bool prune_mod;
    int idx;
    DoubleStreamBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, int idx, bool qkv_bias,
                      bool prune_mod = false, bool share_modulation = false, bool mlp_proj_bias = true,
                      bool use_yak_mlp = false, bool use_mlp_silu_act = false);
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* vec, ggml_tensor* pe, ggml_tensor* mask,
                                                  std::vector<ModulationOut> img_mods,
                                                  std::vector<ModulationOut> txt_mods);
};

class SingleStreamBlock : public GGMLBlock {
public:
    int64_t num_heads;
    int64_t hidden_size;
    int64_t mlp_hidden_dim;
    bool prune_mod;
    int idx;
    bool use_yak_mlp;
    bool use_mlp_silu_act;
    int64_t mlp_mult_factor;
    SingleStreamBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, int idx, float qk_scale = 0.f,
                      bool prune_mod = false, bool share_modulation = false, bool mlp_proj_bias = true,
                      bool use_yak_mlp = false, bool use_mlp_silu_act = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* vec, ggml_tensor* pe, ggml_tensor* mask,
                         std::vector<ModulationOut> mods);
};

class LastLayer : public GGMLBlock {
public:
    bool prune_mod;
    LastLayer(int64_t hidden_size, int64_t patch_size, int64_t out_channels, bool prune_mod = false, bool bias = true,
              int64_t patch_area = 0);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
};

class ChromaApproximator : public GGMLBlock {
public:
    int64_t inner_size;
    int64_t n_layers = 5;
    ChromaApproximator(int64_t in_dim, int64_t hidden_size, int64_t inner_size = 5120);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Pixel head of the pixel-space model: per pixel of a patch, its colour and
// position features are embedded, then refined by gated MLPs whose weights
// each patch generates from its transformer token.
class NerfEmbedder : public GGMLBlock {
public:
    NerfEmbedder(int64_t in_features, int64_t hidden);
    // [in_features, P², L] -> [hidden, P², L]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class NerfGLUBlock : public GGMLBlock {
public:
    int64_t mlp_ratio;
    NerfGLUBlock(int64_t hidden_size, int64_t hx, int64_t mlp_ratio);
    // x [hx, P, B] pixels of B patches, s [hidden_size, B] one token each.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* s);
};

class NerfFinalLayerConv : public GGMLBlock {
public:
    NerfFinalLayerConv(int64_t hidden, int64_t out_channels);
    // [W, H, hidden, 1] -> [W, H, out_channels, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Position features of the pixels of a P x P patch: P² rows (row-major
// pixels) of F² values cos(pi a x) cos(pi b y) / (1 + a b).
std::vector<float> pixel_feature_table(int patch_size, int max_freqs);

class Flux : public GGMLBlock {
public:
    FluxConfig config;
    explicit Flux(FluxConfig config);
    ggml_tensor* forward_orig(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt, ggml_tensor* timesteps,
                              ggml_tensor* y, ggml_tensor* guidance, ggml_tensor* pe, ggml_tensor* mod_index_arange,
                              std::vector<int> skip_layers);

    // Identity tokens the "pulid_ca." blocks read while one graph is built
    // (null: none) and the weight of their contribution; set by the runner
    // around forward_orig (flux_pulid.cpp).
    ggml_tensor* pulid_id = nullptr;
    float pulid_weight = 1.f;
    int pulid_block_count = 0;
    void create_pulid_blocks();
    // Whether this pass runs the blocks (warns and leaves them out when
    // layers are skipped).
    bool pulid_active(const std::vector<int>& skip_layers) const;
    // tokens + weight x block k (identity tokens, tokens); k advances.
    ggml_tensor* add_pulid(GGMLRunnerContext* ctx, ggml_tensor* tokens, int& k);
    // The same on the image part of the joint text-image sequence.
    ggml_tensor* add_pulid_to_image_part(GGMLRunnerContext* ctx, ggml_tensor* txt_img, int64_t n_txt, int& k);
};

class FluxRunner : public DiffusionModelRunner {
public:
    FluxConfig config;
    std::shared_ptr<Flux> network;
    std::vector<float> pe_table;
    std::vector<float> mod_index_values;
    std::vector<float> pixel_features;
    sd::Tensor<float> kept_guidance;
    // The identity embedding of the current call (empty: none) and its weight.
    sd::Tensor<float> pulid_id;
    float pulid_weight = 1.f;
    // Takes the call's identity embedding when the network has PuLID blocks
    // (flux_pulid.cpp); false (logged) when they cannot read it.
    bool set_pulid_input(const sd::Tensor<float>* embedding, float weight);
    SDVersion version;
    bool chroma_use_dit_mask = true;

    FluxRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
               const std::string& prefix, SDVersion version,
               std::shared_ptr<RunnerWeightManager> weight_manager = nullptr, const char* model_args = nullptr);
    ~FluxRunner() override = default;

    // False when the weights could not be configured (config.error says
    // why); such a runner has no network and every call fails.
    bool ok() const { return network != nullptr; }

    std::string get_desc() override { return "flux"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    int64_t context_width() const override;
    int64_t pooled_width() const override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const sd::Tensor<float>& c_concat,
                             const sd::Tensor<float>& y, const sd::Tensor<float>& guidance,
                             const std::vector<sd::Tensor<float>>& ref_latents, Rope::RefIndexMode ref_index_mode,
                             std::vector<int> skip_layers);

private:
    // The pixel model's way from the noisy image to its prediction around
    // the transformer (flux_radiance.cpp).
    ggml_tensor* build_pixel_path(GGMLRunnerContext* rctx, ggml_tensor* x, ggml_tensor* context,
                                  ggml_tensor* timesteps, ggml_tensor* y, ggml_tensor* guidance, ggml_tensor* pe,
                                  ggml_tensor* mod_index_arange, const std::vector<int>& skip_layers);
};

}  // namespace Flux
