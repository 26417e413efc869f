#pragma once
// Weight rows widened to F32 for the products that pack their weight as F32
// panels (the F16-weight product and its callers).
//
// Besides F16, rows of BF16, of the 32-element block types Q8_0 and Q4_0 and
// of the 256-element block types Q4_K, Q5_K and Q6_K are widened: such a
// product then multiplies the exact dequantised weight with the F32
// activations. ggml's own product for these types quantises the
// activations to 8 bits per 32-element block (and, without dot-product
// instructions, runs at a lower rate than the F32 micro-kernel), so this is
// both the closer and, from a few activation rows on, the faster product.
#include <cstdint>

#include "ggml.h"

// Whether rows of `type` can be widened.
bool gemm_weight_rows_widenable(ggml_type type);

// Whether weight w can be read as plain rows of its type: its buffer (when
// it has one) is host memory in ggml's own layout. A weight placed in a
// backend's repacking buffer holds an interleaved layout (and says so in
// `extra`) and is read only by ggml's own product.
bool gemm_weight_rows_readable(const ggml_tensor* w);

// Widens K elements of one row of `type` (K a multiple of the type's block
// size) at `row` into out.
void gemm_weight_rows_widen(ggml_type type, const void* row, float* out, int64_t K);
