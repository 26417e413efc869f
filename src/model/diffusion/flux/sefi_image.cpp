/*
 * Turns a pair of time values into one conditioning vector. Each value becomes a sinusoidal
 * feature vector, passes through its own two-layer embedder, and the two results are joined along
 * the feature dimension. The embedders share a structure but no weights.
 */
#include "model/diffusion/flux/sefi_image.h"

namespace Flux {

SefiTimestepEmbedding::SefiTimestepEmbedding(int64_t in_channels, int64_t out_dim) {
    blocks["linear_1"] = std::make_shared<Linear>(in_channels, out_dim, false);
    blocks["linear_2"] = std::make_shared<Linear>(out_dim, out_dim, false);
}

ggml_tensor* SefiTimestepEmbedding::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_silu(ctx->ggml_ctx, child<Linear>("linear_1")->forward(ctx, x));
    return child<Linear>("linear_2")->forward(ctx, x);
}

// Each embedder yields embedding_dim / 2 features, so embedding_dim must be even for the joined
// vector to have the full width.
SefiDualTimestepEmbeddings::SefiDualTimestepEmbeddings(int64_t embedding_dim) {
    blocks["semantic_embedder"] = std::make_shared<SefiTimestepEmbedding>(kFrequencyWidth, embedding_dim / 2);
    blocks["texture_embedder"]  = std::make_shared<SefiTimestepEmbedding>(kFrequencyWidth, embedding_dim / 2);
}

ggml_tensor* SefiDualTimestepEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* t0 = ggml_view_1d(g, timesteps, 1, 0);
    // The second time is read one element after the first, so the tensor must hold at least two
    // values.
    ggml_tensor* t1 = ggml_view_1d(g, timesteps, 1, timesteps->nb[0]);
    ggml_tensor* e0 = ggml_ext_timestep_embedding(g, t0, kFrequencyWidth, 10000, 1.f);
    ggml_tensor* e1 = ggml_ext_timestep_embedding(g, t1, kFrequencyWidth, 10000, 1.f);
    return ggml_concat(g, child<SefiTimestepEmbedding>("semantic_embedder")->forward(ctx, e0),
                       child<SefiTimestepEmbedding>("texture_embedder")->forward(ctx, e1), 0);
}

}  // namespace Flux
