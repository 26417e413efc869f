#pragma once
// Layer normalisation with its scale and shift as one CPU operation: ggml's
// norm followed by a product with the weight and a sum with the bias passes
// over the activations three times and writes them three times; this reads
// each row twice while it is in the cache and writes it once. Sums are taken
// in F32 lanes (ggml takes them in its own vector order), so the results
// equal the three operations' to F32 rounding, not bit for bit.
#include "ggml.h"

// Operation kind reported by ggml_ext_op_kind for the node.
constexpr int GGML_OP_LAYER_NORM_AFFINE = GGML_OP_COUNT + 14;

// x F32 with contiguous rows (any row strides), w and b (b may be null)
// contiguous F32 of x->ne[0] values.
bool ggml_layer_norm_affine_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b);

// (norm(x, eps) * w) + b over the rows of x, w and b broadcast over the rows;
// the output is contiguous, of x's shape.
ggml_tensor* ggml_layer_norm_affine(ggml_context* ctx, ggml_tensor* x, float eps, ggml_tensor* w, ggml_tensor* b);

void ggml_compute_forward_layer_norm_affine(ggml_tensor* dst, int ith, int nth, void* userdata);
