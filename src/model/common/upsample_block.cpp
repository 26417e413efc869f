/*
 * Adds graph nodes that enlarge the input first, so the convolution filters the upscaled pixels.
 */
#include "model/common/upsample_block.h"

#include "core/kernels/ggml_transpose_cont.h"

UpSampleBlock::UpSampleBlock(int64_t channels, int64_t out_channels) {
    // Padding 1 keeps the size: 64 + 2 - 3 + 1 = 64.
    blocks["conv"] = std::make_shared<Conv2d>(channels, out_channels, std::make_pair(3, 3), std::make_pair(1, 1),
                                              std::make_pair(1, 1));
}

ggml_tensor* UpSampleBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_ext_upscale_nearest2(ctx->ggml_ctx, x);
    // Key and type must match what the constructor stored.
    auto conv = std::dynamic_pointer_cast<Conv2d>(blocks["conv"]);
    return conv->forward(ctx, x);
}
