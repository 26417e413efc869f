/*
 * Turns a batch of timesteps into one conditioning vector per sample for the Qwen Image network.
 * The sinusoidal code passes through a two-layer MLP, and a learned row picked by a 0/1 flag can
 * be added to the result. The constructors register children by name and the forward methods fetch
 * them by the same names, so an optional child may only be asked for when its option was set at
 * construction.
 */
#include "model/diffusion/qwen_image/qwen_timestep.h"

#include <memory>

namespace Qwen {

TimestepEmbedding::TimestepEmbedding(int64_t in_channels, int64_t time_embed_dim, int64_t out_dim,
                                     int64_t cond_proj_dim, bool sample_proj_bias)
    : in_channels(in_channels), cond_proj_dim(cond_proj_dim) {
    blocks["linear_1"] = std::make_shared<Linear>(in_channels, time_embed_dim, sample_proj_bias);
    if (cond_proj_dim > 0) {
        blocks["cond_proj"] = std::make_shared<Linear>(cond_proj_dim, in_channels, false);
    }
    // An out_dim of 0 keeps the hidden width, so the embedder built below with (256,
    // embedding_dim, 0, 0) ends in embedding_dim values.
    const int64_t out = out_dim > 0 ? out_dim : time_embed_dim;
    blocks["linear_2"] = std::make_shared<Linear>(time_embed_dim, out, sample_proj_bias);
}

ggml_tensor* TimestepEmbedding::forward(GGMLRunnerContext* ctx, ggml_tensor* sample, ggml_tensor* condition) {
    if (condition != nullptr) {
        // Only a block built with a condition width has the projection.
        sample = ggml_add(ctx->ggml_ctx, sample, child<Linear>("cond_proj")->forward(ctx, condition));
    }
    ggml_tensor* h = child<Linear>("linear_1")->forward(ctx, sample);
    // Overwriting is fine here because nothing else reads linear_1's output.
    h              = ggml_silu_inplace(ctx->ggml_ctx, h);
    return child<Linear>("linear_2")->forward(ctx, h);
}

QwenTimestepProjEmbeddings::QwenTimestepProjEmbeddings(int64_t embedding_dim, bool use_additional_t_cond)
    : embedding_dim(embedding_dim), use_additional_t_cond(use_additional_t_cond) {
    blocks["timestep_embedder"] = std::make_shared<TimestepEmbedding>(CODE_WIDTH, embedding_dim, 0, 0, true);
    if (use_additional_t_cond) {
        blocks["addition_t_embedding"] = std::make_shared<Embedding>(2, embedding_dim);
    }
}

ggml_tensor* QwenTimestepProjEmbeddings::timestep_code(ggml_context* ctx, ggml_tensor* timesteps) {
    return ggml_ext_timestep_embedding(ctx, timesteps, CODE_WIDTH, 10000, 1.f);
}

ggml_tensor* QwenTimestepProjEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps,
                                                 ggml_tensor* addition_t_cond) {
    // Timesteps arrive in the network's own scale: no rescaling here.
    ggml_tensor* code  = timestep_code(ctx->ggml_ctx, timesteps);
    ggml_tensor* t_emb = child<TimestepEmbedding>("timestep_embedder")->forward(ctx, code);
    if (use_additional_t_cond) {
        GGML_ASSERT(addition_t_cond != nullptr);
        ggml_tensor* row = child<Embedding>("addition_t_embedding")->forward(ctx, addition_t_cond);
        // The lookup has to yield one row per timestep: the reshape to [embedding_dim, N] fails
        // when addition_t_cond has another count than t_emb has columns.
        row              = ggml_reshape_2d(ctx->ggml_ctx, row, embedding_dim, t_emb->ne[1]);
        t_emb            = ggml_add(ctx->ggml_ctx, t_emb, row);
    }
    return t_emb;
}

}  // namespace Qwen
