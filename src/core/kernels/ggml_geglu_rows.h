#pragma once
// The gated GELU of ggml_geglu_swapped as one multi-threaded CPU pass with
// vector forms: row r of the result is GELU(x_r) * g_r, where the row of
// the projection p is [g_r, x_r] (two halves of n floats).
//
// ggml's CPU op takes its GELU from a table of half-precision values: 0
// for x <= -10, x itself for x >= 10, else the table's entry at x rounded
// to F16 (the GELU of that F16 value, rounded to F16); the product is then
// one F32 multiplication. Here the same table is read by a vector gather,
// so every element gets ggml's bits, NaN and signed zeros included.
#include <cstdint>

#include "ggml.h"

// Operation kind reported by ggml_ext_op_kind for the node.
constexpr int GGML_OP_GEGLU_ROWS = GGML_OP_COUNT + 66;

// Whether ggml_geglu_rows(ctx, p) applies: p F32 with rows of unit element
// stride (any row strides), an even, non-zero row width.
bool ggml_geglu_rows_supported(const ggml_tensor* p);

// ggml_geglu_swapped(ctx, p) for the tensors above: F32 [p->ne[0] / 2,
// p->ne[1..3]], contiguous.
ggml_tensor* ggml_geglu_rows(ggml_context* ctx, ggml_tensor* p);

// The kernel, called by every thread of the CPU computation (ith of nth).
void ggml_compute_forward_geglu_rows(ggml_tensor* dst, int ith, int nth, void* userdata);

// ggml's GELU table as F32, indexed by the bits of the F16 value: the
// entries for |x| <= 10 are the ones the op reads (values just inside +-10
// round to +-10). Made on the first call by ggml's own GELU over every F16
// value, so it holds ggml's values however ggml itself was built.
const float* qd_geglu_table();

// out[i] = GELU(x[i]) * g[i] over n floats, per instruction set (all give
// the same bits); table is qd_geglu_table().
#define QD_GEGLU_ROWS(isa) void qd_geglu_rows_##isa(const float* g, const float* x, float* out, int64_t n, const float* table);
QD_GEGLU_ROWS(generic)
QD_GEGLU_ROWS(avx2)
QD_GEGLU_ROWS(avx512)

// The widest of the forms the CPU runs (and QD_CPU_ISA allows).
using QdGegluRowsFn = void (*)(const float*, const float*, float*, int64_t, const float*);
QdGegluRowsFn qd_geglu_rows_form();
