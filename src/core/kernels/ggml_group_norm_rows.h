#pragma once
// Group normalisation with its per-channel scale and shift as one CPU
// operation: ggml's group_norm followed by a product with the weight and a
// sum with the bias reads the activations five times and writes them four
// times; this reads them three times (mean, variance, output) and writes
// them once. The arithmetic is the one of the three ggml operations (double
// sums per row, F32 mean, variance and scale, then x' * w + b rounded per
// step), so the results are the same.
#include "ggml.h"

// Operation kind reported by ggml_ext_op_kind for the node.
constexpr int GGML_OP_GROUP_NORM_AFFINE = GGML_OP_COUNT + 11;

// x contiguous F32 [W, H, C, N] with C >= groups, w and b contiguous F32 of
// C values; addend, where given, contiguous F32 [1, 1, C, N].
bool ggml_group_norm_affine_supported(const ggml_tensor* x, int groups, const ggml_tensor* w, const ggml_tensor* b,
                                      const ggml_tensor* addend = nullptr);

// (group_norm(x, groups, eps) * w) + b with w and b broadcast over W, H, N;
// with an addend, of x + addend (one value per channel and image, as a time
// embedding is added to a block's activations before its norm) without
// the separate pass that would store the sum.
ggml_tensor* ggml_group_norm_affine(ggml_context* ctx, ggml_tensor* x, int groups, float eps, ggml_tensor* w,
                                    ggml_tensor* b, ggml_tensor* addend = nullptr);

void ggml_compute_forward_group_norm_affine(ggml_tensor* dst, int ith, int nth, void* userdata);
