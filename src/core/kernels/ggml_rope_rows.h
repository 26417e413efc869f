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

// The query or key path of a transformer with per-head RMS norm, as one
// pass: ggml's RMS norm of each head row (eps), times a gain of d F32, then
// the rotation above, each step rounded as the separate operations round it
// (a row's sum of squares in double, in element order). The tokens may come
// from two tensors, a's (gain wa) before b's (gain wb): the two streams of a
// joint attention, b null for one. The result is that of normalising each,
// concatenating them along the tokens and rotating, without the norm's,
// the gain's and the concatenation's passes. a and b [d, H, L_a or L_b, N]
// (d at most 1024) with unit element stride at any strides; pe covers
// L_a + L_b tokens.
constexpr int GGML_OP_RMS_NORM_ROPE_ROWS = GGML_OP_COUNT + 61;

bool ggml_rms_norm_rope_rows_supported(const ggml_tensor* a, const ggml_tensor* wa, const ggml_tensor* b,
                                       const ggml_tensor* wb, const ggml_tensor* pe);
ggml_tensor* ggml_rms_norm_rope_rows(ggml_context* ctx, ggml_tensor* a, ggml_tensor* wa, ggml_tensor* b,
                                     ggml_tensor* wb, float eps, ggml_tensor* pe, bool interleaved);
void ggml_compute_forward_rms_norm_rope_rows(ggml_tensor* dst, int ith, int nth, void* userdata);
