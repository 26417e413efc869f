/*
 * Registers three linear projections under names the caller chooses, then looks them up by those
 * names to build the gated feed-forward graph.
 */
#include "model/common/swiglu.h"

#include <memory>

SwiGLUFeedForward::SwiGLUFeedForward(int64_t dim, int64_t hidden, const SwiGLUNames& names,
                                     const SwiGLUOptions& options)
    : names_(names), options_(options) {
    const bool ws       = options.weight_scale;
    // forward uses the same strings as keys. names_ copies only the pointers, so the characters
    // must outlive the block.
    blocks[names.gate]  = std::make_shared<Linear>(dim, hidden, false, false, false, 1.f, ws);
    blocks[names.up]    = std::make_shared<Linear>(dim, hidden, false, false, false, 1.f, ws);
    blocks[names.down]  = std::make_shared<Linear>(hidden, dim, false, false, false, options.down_scale, ws);
}

ggml_tensor* SwiGLUFeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    Linear* down = child<Linear>(names_.down);
    if (options_.f32_down_on_half_accumulating_backends &&
        (ggml_ext_backend_is(ctx->backend, "Vulkan") || ggml_ext_backend_is(ctx->backend, "ROCm"))) {
        // Has to be set before down->forward adds its operations to the graph; nothing here clears
        // it afterwards.
        down->force_prec_f32 = true;
    }
    ggml_tensor* gate = child<Linear>(names_.gate)->forward(ctx, x);
    ggml_tensor* up   = child<Linear>(names_.up)->forward(ctx, x);
    // The first argument goes through silu, so gate and up cannot be swapped.
    return down->forward(ctx, ggml_swiglu_split(ctx->ggml_ctx, gate, up));
}
