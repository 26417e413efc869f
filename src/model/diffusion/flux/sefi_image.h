#pragma once
// SeFi-Image's time conditioning: two time values per call (a semantic and
// a texture time), each through its own embedder, joined into the
// modulation vector of the Flux.2-style network. The rest of the network is
// the Flux family's (flux.h).
#include "core/graph/ggml_extend.h"

namespace Flux {

// One of the two embedders: a linear map, SiLU, a linear map, without
// biases (as the rest of the Flux.2 layout).
class SefiTimestepEmbedding : public UnaryBlock {
public:
    SefiTimestepEmbedding(int64_t in_channels, int64_t out_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "dual_time_embed": semantic_embedder and texture_embedder, each filling
// half of the modulation width.
class SefiDualTimestepEmbeddings : public GGMLBlock {
public:
    // Width of the sinusoidal features each time value becomes.
    static constexpr int kFrequencyWidth = 256;

    explicit SefiDualTimestepEmbeddings(int64_t embedding_dim);

    // timesteps holds [semantic, texture]; the result is [embedding_dim]:
    // the semantic half first. The times enter the sinusoid unscaled (the
    // caller's values are already on the network's scale), cosines first.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps);
};

}  // namespace Flux
