#pragma once
// Nearest-neighbour upscaling by 2 followed by a 3x3 convolution ("conv").
#include "core/graph/ggml_extend.h"

class UpSampleBlock : public GGMLBlock {
public:
    UpSampleBlock(int64_t channels, int64_t out_channels);
    ~UpSampleBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};
