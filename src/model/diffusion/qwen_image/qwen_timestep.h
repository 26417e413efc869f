#pragma once
// Timestep conditioning of the Qwen Image network: the two-layer MLP that
// maps a sinusoidal timestep code to the model width (shared by several
// families) and the network's "time_text_embed" child built on it.
#include <cstdint>

#include "core/graph/ggml_extend.h"

namespace Qwen {

// linear_1 -> SiLU -> linear_2, with an optional projected condition added
// to the sample code first.
class TimestepEmbedding : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t cond_proj_dim;
    TimestepEmbedding(int64_t in_channels, int64_t time_embed_dim, int64_t out_dim = 0, int64_t cond_proj_dim = 0,
                      bool sample_proj_bias = true);
    ~TimestepEmbedding() = default;
    // sample [in_channels, N], condition [cond_proj_dim, N] or null;
    // result [output width, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* sample, ggml_tensor* condition = nullptr);
};

class QwenTimestepProjEmbeddings : public GGMLBlock {
public:
    // Width of the sinusoidal code fed to the embedder.
    static constexpr int CODE_WIDTH = 256;

    int64_t embedding_dim;
    bool use_additional_t_cond;
    explicit QwenTimestepProjEmbeddings(int64_t embedding_dim, bool use_additional_t_cond = false);
    // Sinusoidal code [CODE_WIDTH, N] of timesteps [N]: cosines of the 128
    // frequencies exp(-ln(10000)·i/128), then their sines.
    static ggml_tensor* timestep_code(ggml_context* ctx, ggml_tensor* timesteps);
    virtual ~QwenTimestepProjEmbeddings() = default;
    // timesteps F32 [N] in the network's own scale (not rescaled here);
    // addition_t_cond I32 [N] of 0/1 rows, needed when the learned
    // condition rows exist. Result [embedding_dim, N].
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps, ggml_tensor* addition_t_cond);
};

}  // namespace Qwen
