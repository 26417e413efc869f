#pragma once
// Blocks shared by several model families: feed-forward projections, MLP,
// timestep embedder, patch embedder, downsampler and the residual block.
#include <memory>
#include <utility>

#include "core/graph/ggml_extend.h"

// 32-group normalisation with eps 1e-6, as used by residual blocks.
class GroupNorm32 : public GroupNorm {
public:
    explicit GroupNorm32(int64_t num_channels) : GroupNorm(32, num_channels, 1e-06f, true) {}
    ~GroupNorm32() = default;
};

class GELU : public UnaryBlock {
public:
    GELU(int64_t dim_in, int64_t dim_out);
    ~GELU() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class GEGLU : public UnaryBlock {
public:
    int64_t dim_in;
    int64_t dim_out;
    GEGLU(int64_t dim_in, int64_t dim_out);
    ~GEGLU() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // The projection of x ([2 * dim_out, ...]) and its gated GELU (GELU of
    // its second half times the first): forward is gate(project(x)).
    ggml_tensor* project(GGMLRunnerContext* ctx, ggml_tensor* x);
    ggml_tensor* gate(GGMLRunnerContext* ctx, ggml_tensor* p);
};

class FeedForward : public GGMLBlock {
public:
    enum Activation : int32_t {
        GEGLU_ACT = 0,
        GELU_ACT  = 1,
    };
    FeedForward(long long dim, long long dim_out, long long mult = 4, Activation activation = GEGLU_ACT,
                bool scaled_output = false);
    ~FeedForward() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class Mlp : public GGMLBlock {
public:
    // exact_gelu: the erf form of GELU (networks trained with it drift
    // visibly from the tanh approximation over a few layers).
    bool exact_gelu;
    Mlp(long long in_features, long long hidden_features = -1, long long out_features = -1, bool bias = true,
        bool exact_gelu = false);
    ~Mlp() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class TimestepEmbedder : public GGMLBlock {
public:
    int freq_dim;
    TimestepEmbedder(long long hidden_size, int freq_dim = 256, long long out_channels = 0);
    ~TimestepEmbedder() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t);
};

class PatchEmbed : public GGMLBlock {
public:
    bool is_3d;
    bool flatten;
    bool pad_input;
    int patch_t;
    int patch_h;
    int patch_w;
    int64_t embed_dim;
    PatchEmbed(int64_t in_channels, bool is_3d, bool flatten, bool pad_input, int patch_t, int patch_h, int patch_w,
               int64_t embed_dim);
    ~PatchEmbed() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class DownSampleBlock : public GGMLBlock {
public:
    int channels;
    int out_channels;
    bool vae_style;
    DownSampleBlock(int channels, int out_channels, bool vae_style = false);
    ~DownSampleBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class ResBlock : public GGMLBlock {
public:
    int64_t channels;
    int64_t emb_channels;
    int64_t out_channels;
    std::pair<int, int> kernel_size;
    int dims;
    bool skip_t_emb;
    bool swap_emb_axes;

    ResBlock(long long channels, long long emb_channels, long long out_channels,
             std::pair<int, int> kernel_size = {3, 3}, int dims = 2, bool swap_emb_axes = false,
             bool skip_t_emb = false);
    virtual ~ResBlock() = default;
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb);
    static std::shared_ptr<GGMLBlock> conv_nd(int dims, long long in_channels, long long out_channels,
                                              std::pair<int, int> kernel_size, std::pair<int, int> padding);
};
