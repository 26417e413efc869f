#pragma once
// Product of an F16 weight with F32 activations for the CPU backend, as a
// ggml custom operation.
//
// ggml's own product converts the activations to F16 and then multiplies
// F16 with F16, converting both operands inside the innermost loop. Here a
// block of weight rows is converted to F32 once into a cache-sized panel
// and multiplied with the F32 activations as they are, accumulating in F32
// (no F16 rounding of the activations). The micro-kernel is built for
// AVX-512, AVX2 and a portable vector form, and the fastest one the running
// CPU supports is chosen at run time.
#include <cstddef>
#include <cstdint>

#include "core/kernels/gemm/gemm_f16w_tiles.h"
#include "ggml.h"

// Operation kind reported by ggml_ext_op_kind for the product node.
constexpr int GGML_OP_MUL_MAT_F16W = GGML_OP_COUNT + 4;


// Whether ggml_mul_mat_f16w(ctx, w, x) applies: w a contiguous 2-D matrix
// [K, M] of F16 or another type whose rows are widened to F32 the same way
// (BF16, Q8_0, Q4_0, Q4_K, Q5_K, Q6_K: gemm_weight_rows.h), in ggml's plain layout, x contiguous F32 [K, ...] with at least `min_rows` rows,
// and blocks of the product whose packed operands fit the limit (false only
// for depths so large that a few rows alone pass it).
// min_rows below 0: ggml_mul_mat_f16w_min_rows of the weight's type.
bool ggml_mul_mat_f16w_supported(const ggml_tensor* w, const ggml_tensor* x, int64_t min_rows = -1);

// ggml_mul_mat(ctx, w, x) for the shapes above: F32 [M, x->ne[1..3]].
ggml_tensor* ggml_mul_mat_f16w(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

// x w^T + b (b may be null) through ggml_mul_mat_f16w where it applies
// (see ggml_mul_mat_f16w_supported), else nullptr: the caller builds
// ggml's product. A BF16 weight takes the BF16 dot instead where the CPU
// has it (ggml_mul_mat_bf16w, gemm_bf16w.h). A bias of one F32 value per output feature is added by
// the product node itself, while its outputs are in the cache.
ggml_tensor* ggml_mul_mat_f16w_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b);

// The kernel, called by every thread of the CPU computation (ith of nth).
void ggml_compute_forward_mul_mat_f16w(ggml_tensor* dst, int ith, int nth, void* userdata);

// ggml_mul_mat_f16w_linear(ctx, w, ggml_geglu_rows(ctx, p), b) with the
// gated GELU formed while the activations are packed (the projection p
// read once, the gated rows never written), the same bits: in this
// product's packing, or in the BF16 dot's (ggml_mul_mat_bf16w_geglu) for a
// weight that takes it. nullptr where neither applies (p not contiguous
// F32 [2K, ...], activations the product takes in its dot form or does not
// take): the caller gates and multiplies as usual.
ggml_tensor* ggml_mul_mat_f16w_geglu_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* p, ggml_tensor* b);

// Operation kind reported by ggml_ext_op_kind for its packing node.
constexpr int GGML_OP_MUL_MAT_F16W_PACK_GEGLU = GGML_OP_COUNT + 67;
void ggml_compute_forward_mul_mat_f16w_pack_geglu(ggml_tensor* dst, int ith, int nth, void* userdata);

// The micro-kernel variants, tiles and work chunks: core/kernels/gemm_f16w_tiles.h.
