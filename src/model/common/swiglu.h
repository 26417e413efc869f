#pragma once
// The gated feed-forward of the single-stream transformers:
// down(silu(gate(x)) * up(x)), three bias-free projections. The families
// differ only in what their files call the three projections and in how the
// output projection is kept inside half precision, so those are a record.
#include <cstdint>

#include "core/graph/ggml_extend.h"

struct SwiGLUNames {
    const char* gate;  // the projection that goes through silu
    const char* up;    // the one it multiplies
    const char* down;  // back to the model width
};

struct SwiGLUOptions {
    // The output projection's input is multiplied by this and its result by
    // the inverse: products that grow past half precision on some back ends
    // stay in range.
    float down_scale = 1.f;
    // The projections take a per-tensor weight scale stored next to them.
    bool weight_scale = false;
    // Vulkan and ROCm accumulate the output projection in half precision,
    // which overflows for these activations: there it is done in F32.
    bool f32_down_on_half_accumulating_backends = false;
};

class SwiGLUFeedForward : public UnaryBlock {
public:
    SwiGLUFeedForward(int64_t dim, int64_t hidden, const SwiGLUNames& names, const SwiGLUOptions& options = {});
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

private:
    SwiGLUNames names_;
    SwiGLUOptions options_;
};
