#pragma once
// Products of routed expert weights (mixture-of-experts layers) for the CPU
// backend, through the F16-weight product's micro-kernel, as ggml custom
// operations.
//
// ggml's expert product (ggml_mul_mat_id) converts the activations to the
// weight's dot-product type (F16, or 8-bit blocks for the quantised types)
// and multiplies row by row. Here the activation rows routed to each expert
// are gathered and packed as F32 groups, each expert's weight is widened to
// F32 panel by panel in the cache, and the micro-kernel multiplies them;
// results go back to the rows they came from. Activations stay F32 and the
// products accumulate in F32.
#include <cstdint>

#include "ggml.h"

// Whether ggml_mul_mat_experts_f16w(ctx, as, b, ids) applies:
//   as   [K, M, E] contiguous, of a type the F16-weight product widens
//        (gemm_weight_rows.h) or MXFP4 (widened exactly), in ggml's plain
//        layout;
//   b    [K, B, T] F32 with contiguous rows, B dividing U (the row of slot u
//        is b[:, u % B, t], as in ggml's expert product);
//   ids  [U, T] I32, the experts chosen for each of the T tokens;
// at least `min_rows` routed rows per expert on average (min_rows below 0:
// ggml_mul_mat_f16w_min_rows of the weight's type), and the packed
// activations (U * T rows of K floats) within
// GGML_MUL_MAT_F16W_MAX_PACKED_BYTES.
bool ggml_mul_mat_experts_f16w_supported(const ggml_tensor* as, const ggml_tensor* b, const ggml_tensor* ids,
                                         int64_t min_rows = -1);

// ggml_mul_mat_id(ctx, as, b, ids) for the shapes above, F32 [M, U, T]; with
// `bias` (F32 [M, E], rows contiguous, or null) also ggml_add_id's sum of
// each row's expert bias. An expert id outside 0 .. E-1 yields a zero row
// (ggml's operation would stop the process).
ggml_tensor* ggml_mul_mat_experts_f16w(ggml_context* ctx, ggml_tensor* as, ggml_tensor* b, ggml_tensor* ids,
                                       ggml_tensor* bias = nullptr);

// Whether `bias` can be added by the product node for weight `as`.
bool ggml_mul_mat_experts_f16w_bias_supported(const ggml_tensor* as, const ggml_tensor* bias);

// The kernels, called by every thread of the CPU computation (ith of nth).
void ggml_compute_forward_mul_mat_experts_pack(ggml_tensor* dst, int ith, int nth, void* userdata);
void ggml_compute_forward_mul_mat_experts_f16w(ggml_tensor* dst, int ith, int nth, void* userdata);
