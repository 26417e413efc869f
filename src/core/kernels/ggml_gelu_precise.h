#pragma once
// The tanh form of GELU, 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))), in
// F32 as one CPU pass over a contiguous tensor: the same steps as the form
// built from ggml's elementwise operations (which reads and writes the whole
// tensor seven times).
#include "ggml.h"

// Operation kind reported by ggml_ext_op_kind for the node.
constexpr int GGML_OP_GELU_PRECISE_ROWS = GGML_OP_COUNT + 6;

bool ggml_gelu_precise_rows_supported(const ggml_tensor* x);
ggml_tensor* ggml_gelu_precise_rows(ggml_context* ctx, ggml_tensor* x);
void ggml_compute_forward_gelu_precise_rows(ggml_tensor* dst, int ith, int nth, void* userdata);
