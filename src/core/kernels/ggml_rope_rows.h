#pragma once
// Rotary position embedding from a precomputed table, as one CPU pass.
//
// x is [d, H, L, N] (any strides, unit element stride, F32), pe the table
// [2, 2, d/2, L] (F32, contiguous): per token l and pair j the 2 x 2
// rotation pe[i0, i1, j, l]; output element i1 of pair j is
// x0·pe[0, i1, j, l] + x1·pe[1, i1, j, l], with the pair (x0, x1) at
// (2j, 2j+1) when interleaved and at (j, j + d/2) otherwise. The result is
// [d, L, H·N] contiguous: tokens of one head together, as attention reads
// them. The same products and sums as the broadcasting form built from
// ggml's own operations, without its permuted copies and repeats.
#include "ggml.h"

// Operation kind reported by ggml_ext_op_kind for the node.
constexpr int GGML_OP_ROPE_ROWS = GGML_OP_COUNT + 5;

bool ggml_rope_rows_supported(const ggml_tensor* x, const ggml_tensor* pe);
ggml_tensor* ggml_rope_rows(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe, bool interleaved);
void ggml_compute_forward_rope_rows(ggml_tensor* dst, int ith, int nth, void* userdata);
