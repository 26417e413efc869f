#pragma once
// Activations as one CPU pass over contiguous F32 tensors.
//
// The tanh form of GELU, 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))):
// the same steps as the form built from ggml's elementwise operations
// (which reads and writes the whole tensor seven times).
#include "ggml.h"

// Operation kind reported by ggml_ext_op_kind for the node.
constexpr int GGML_OP_GELU_PRECISE_ROWS = GGML_OP_COUNT + 6;

bool ggml_gelu_precise_rows_supported(const ggml_tensor* x);
ggml_tensor* ggml_gelu_precise_rows(ggml_context* ctx, ggml_tensor* x);
void ggml_compute_forward_gelu_precise_rows(ggml_tensor* dst, int ith, int nth, void* userdata);

// Row r of the result is a's row r followed by the GELU of x's row r
// ([a->ne[0] + x->ne[0], rows], contiguous), the same values as
// concatenating a with the one-pass GELU of x along the rows: the input of
// a product over both, written once instead of by a copy, the activation
// and the concatenation's copy. a and x F32 of the same row counts, rows
// of unit element stride at any strides (x may be a view into a wider
// tensor).
constexpr int GGML_OP_CONCAT_GELU_PRECISE_ROWS = GGML_OP_COUNT + 60;

bool ggml_concat_gelu_precise_rows_supported(const ggml_tensor* a, const ggml_tensor* x);
ggml_tensor* ggml_concat_gelu_precise_rows(ggml_context* ctx, ggml_tensor* a, ggml_tensor* x);
void ggml_compute_forward_concat_gelu_precise_rows(ggml_tensor* dst, int ith, int nth, void* userdata);

// b sigmoid(k a), as b / (1 + exp(-k a)), in F32 as one CPU pass over
// contiguous tensors of one shape, with ggml's own sigmoid being a scalar
// exp per element and the built form reading and writing everything three
// times: the quick GELU x sigmoid(1.702 x) (one input) and the sigmoid gate
// b sigmoid(a) (k = 1).
constexpr int GGML_OP_GELU_QUICK_ROWS   = GGML_OP_COUNT + 45;
constexpr int GGML_OP_SIGMOID_GATE_ROWS = GGML_OP_COUNT + 46;

bool ggml_sigmoid_rows_supported(const ggml_tensor* a, const ggml_tensor* b);
ggml_tensor* ggml_gelu_quick_rows(ggml_context* ctx, ggml_tensor* x);
ggml_tensor* ggml_sigmoid_gate_rows(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);
void ggml_compute_forward_gelu_quick_rows(ggml_tensor* dst, int ith, int nth, void* userdata);
void ggml_compute_forward_sigmoid_gate_rows(ggml_tensor* dst, int ith, int nth, void* userdata);
