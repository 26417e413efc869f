#pragma once
// The first two axes of an F32 tensor swapped into a new contiguous tensor
// (cont of a transpose) as one CPU operation. ggml's copy of a transposed
// view walks the destination in order and reads the source one float per
// row, a page apart for image planes; this copies 4 x 4 blocks with vector
// transposes in strips that keep both sides' lines in the cache.
#include "ggml.h"

// Operation kind reported by ggml_ext_op_kind for the node.
constexpr int GGML_OP_TRANSPOSE_CONT = GGML_OP_COUNT + 15;

// x contiguous F32.
bool ggml_transpose_cont_supported(const ggml_tensor* x);

// ggml_cont(ggml_transpose(x)) for x [A, B, C, D]: [B, A, C, D] contiguous.
ggml_tensor* ggml_transpose_cont(ggml_context* ctx, ggml_tensor* x);

void ggml_compute_forward_transpose_cont(ggml_tensor* dst, int ith, int nth, void* userdata);

// Image planes [W, H, C, N] to token rows [C, W*H, N] and back ([C, W*H, N]
// to [W, H, C, N]), through ggml_transpose_cont in a CPU runner's context
// and ggml's copy of a permuted view elsewhere.
ggml_tensor* ggml_ext_planes_to_tokens(ggml_context* ctx, ggml_tensor* x);
ggml_tensor* ggml_ext_tokens_to_planes(ggml_context* ctx, ggml_tensor* a, int64_t W, int64_t H);

// ggml_concat(a, b, dim) along an axis after the first (dim 1 to 3) as
// whole rows copied, split evenly over the threads: ggml's concatenation
// splits its work by the axis after the joined one, so joining two
// streams' tokens runs on one thread. a and b of one type with rows of unit
// element stride at any strides (views of a wider projection's rows).
constexpr int GGML_OP_CONCAT_ROWS = GGML_OP_COUNT + 62;

bool ggml_concat_rows_supported(const ggml_tensor* a, const ggml_tensor* b, int dim);
ggml_tensor* ggml_concat_rows(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int dim);
void ggml_compute_forward_concat_rows(ggml_tensor* dst, int ith, int nth, void* userdata);

// ggml_concat_rows in a CPU runner's context where it applies, else ggml's.
ggml_tensor* ggml_ext_concat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int dim);

// Nearest-neighbour upscaling by 2 of the first two axes of a contiguous F32
// tensor ([W, H, C, N] to [2W, 2H, C, N], out(x, y) = in(x / 2, y / 2)):
// ggml's nearest upscale computes every output element's source position
// and reads it one float at a time; this doubles whole rows (each float
// written twice, the doubled row copied once more).
constexpr int GGML_OP_UPSCALE_NEAREST2 = GGML_OP_COUNT + 70;

bool ggml_upscale_nearest2_supported(const ggml_tensor* x);
ggml_tensor* ggml_upscale_nearest2(ggml_context* ctx, ggml_tensor* x);
void ggml_compute_forward_upscale_nearest2(ggml_tensor* dst, int ith, int nth, void* userdata);

// ggml_upscale_nearest2 in a CPU runner's context where it applies, else
// ggml's upscale by 2 (nearest).
ggml_tensor* ggml_ext_upscale_nearest2(ggml_context* ctx, ggml_tensor* x);
