#pragma once
// The anti-aliased SnakeBeta activation of the audio vocoders as one CPU pass
// per signal row: replicate-padded filtered up-sampling (a transposed
// convolution at the up ratio, scaled by that ratio), x + sin(x a)^2 / b with
// a = e^alpha and b = e^beta + eps per channel, then replicate padding and a
// low-pass correlation at the down ratio. Built from ggml's operations this
// is some twenty graph nodes per activation (pads by concatenation, zero
// stuffing, patch gathering, products, copies), and a vocoder has hundreds of
// activations; here each row stays in cache from input to output.
#include <cstdint>

#include "ggml.h"

struct SnakeResampleConfig {
    int up_ratio;
    int down_ratio;
    float eps;
};

// Length of the result for a signal of length T and filters of up_taps and
// down_taps taps; 0 when the filters do not fit the ratios (no output).
int64_t ggml_snake_resample_length(int64_t T, int up_taps, int down_taps, const SnakeResampleConfig& cfg);

// True when the pass takes these operands: x F32 [T, C, B, 1] (any strides),
// both filters F32 with one non-unit extent, alpha and beta F32 with C values,
// ratios from 1 to 65535, filters at least as long as their ratios.
bool ggml_snake_resample_supported(const ggml_tensor* x, const ggml_tensor* up_filter, const ggml_tensor* down_filter,
                                   const ggml_tensor* alpha, const ggml_tensor* beta, const SnakeResampleConfig& cfg);

// [L, C, B, 1] with L = ggml_snake_resample_length(T, ...). Operands must be
// supported (checked).
ggml_tensor* ggml_snake_resample(ggml_context* ctx, ggml_tensor* x, ggml_tensor* up_filter, ggml_tensor* down_filter,
                                 ggml_tensor* alpha, ggml_tensor* beta, const SnakeResampleConfig& cfg);

// Whether the pass runs its filters and activation in AVX2 lanes with fused
// multiply-adds (the CPU has them and the portable form is not forced).
bool ggml_snake_resample_vectorized();
// For tests: the portable row kernels even where the CPU has AVX2 and FMA.
void ggml_snake_resample_force_portable(bool portable);

void ggml_compute_forward_snake_resample(ggml_tensor* dst, int ith, int nth, void* userdata);
