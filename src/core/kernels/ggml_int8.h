#pragma once
// INT8 tensorwise matrix multiplication as ggml custom operations.
//
// Checkpoints may store linear weights as signed 8-bit rows with one F32
// scale per output row, optionally with a rotation group ("convrot"). The
// activations meeting such a weight are quantized per row to 8 bits with one
// F32 scale, after a group-wise normalized regular Hadamard rotation when
// the weight has a group. ggml is used unmodified, so both operations are
// GGML_OP_CUSTOM nodes run by the kernels below on ggml's CPU threads.
//
// Quantized activation tensor (result of ggml_quantize_i8_convrot): I8,
// [k, rows_padded + scale_rows], row r of the quantized values at byte r*k,
// zero padding rows up to rows_padded, then the F32 row scales at byte
// rows_padded*k.
#include <cstddef>
#include <cstdint>

#include "ggml.h"

// Operation kind reported by ggml_ext_op_kind for the quantization node
// (outside ggml's own numbering, which stays untouched).
constexpr int GGML_OP_QUANTIZE_I8_CONVROT = GGML_OP_COUNT + 1;
// Operation kind of the INT8 matrix multiplication node.
constexpr int GGML_OP_MUL_MAT_I8_TENSORWISE = GGML_OP_COUNT + 2;

// ggml's op of the node, or one of the two kinds above for our nodes.
int ggml_ext_op_kind(const ggml_tensor* t);

// rows_padded and scale_rows of a quantized activation for k and rows.
int64_t ggml_i8_rows_padded(int64_t rows);
int64_t ggml_i8_scale_rows(int64_t k, int64_t rows);

ggml_tensor* ggml_quantize_i8_convrot(ggml_context* ctx, ggml_tensor* a, int group_size);

// Sources: [0] weight (I8 [k, n]), [1] input (F32 activations or a
// quantization node), [2] weight_scale, [3] bias or null, and, for an F32
// input, [4] the node quantizing it (the shared work buffer of the product:
// custom operations get neither ggml's work buffer nor its barrier, so the
// in-kernel quantization runs as its own node, with the same kernel).
ggml_tensor* ggml_mul_mat_i8_tensorwise(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* input,
                                        ggml_tensor* weight_scale, ggml_tensor* bias, int convrot_group_size);

// Rotation group of one of our nodes (the quantize group, or the product's
// convrot_group_size); -1 for any other tensor.
int ggml_i8_node_group(const ggml_tensor* t);

// In-place normalized regular Hadamard transform of n values, n a power of 4
// (1 to 256).
void ggml_regular_hadamard_group_f32(float* x, int n);

// Quantizes one row of k floats with group g (0: no rotation) into out (k
// bytes) and returns its scale.
float ggml_i8_quantize_row(const float* x, int64_t k, int g, int8_t* out);

// Exact int32 dot product of two int8 rows.
int32_t ggml_i8_dot(const int8_t* a, const int8_t* b, int64_t k);

// The kernels, called by every thread of the CPU computation (ith of nth).
void ggml_compute_forward_quantize_i8_convrot(ggml_tensor* dst, int ith, int nth, void* userdata);
void ggml_compute_forward_mul_mat_i8_f32(ggml_tensor* dst, int ith, int nth, void* userdata);
