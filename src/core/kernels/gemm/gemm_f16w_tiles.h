#pragma once
// The F16-weight product's micro-kernel as the operations that pack their own
// operands see it: its variants, tiles, panel readers, depth blocks and work
// chunks, and the limits that choose it. Defined with the product
// (gemm_f16w.cpp); the kernels' shared pieces (gemm_f16w_shared.h) and the
// BF16 product build on these declarations only.
#include <cstddef>
#include <cstdint>

#include "ggml.h"

// Micro-kernel variants, for tests that check each one the machine can run.
enum class GemmF16wIsa { generic = 0, avx2 = 1, avx512 = 2 };
// The variant used: the widest the CPU supports unless overridden.
GemmF16wIsa gemm_f16w_isa();
bool gemm_f16w_isa_available(GemmF16wIsa isa);
// Overrides the variant (false when the CPU cannot run it); reset() goes
// back to the automatic choice.
bool gemm_f16w_force_isa(GemmF16wIsa isa);
void gemm_f16w_reset_isa();

// The micro-kernel of a variant, for operations that pack their own
// operands in its layouts (see gemm_f16w_kernel.inc): panels of `mr` rows
// times groups of up to `nr` rows, depth blocks of gemm_f16w_block_depth(K),
// groups of gemm_f16w_group_width(rows left, nr) rows from the first row on.
struct GemmF16wTiles {
    void (*tiles)(const float* wp, ptrdiff_t p0, ptrdiff_t p1, ptrdiff_t m, const float* xp, ptrdiff_t n0,
                  ptrdiff_t n1, const int* widths, ptrdiff_t kc, float* d, ptrdiff_t ldd, int accumulate);
    int mr;
    int nr;
    // The same sums for groups read once each, in order, from beyond the
    // L1 cache: each tile asks for the next group's depths ahead.
    void (*tiles_streamed)(const float* wp, ptrdiff_t p0, ptrdiff_t p1, ptrdiff_t m, const float* xp, ptrdiff_t n0,
                           ptrdiff_t n1, const int* widths, ptrdiff_t kc, float* d, ptrdiff_t ldd, int accumulate);
};
GemmF16wTiles gemm_f16w_tiles(GemmF16wIsa isa);
// One weight panel of a variant read straight from `have` (<= mr) stored
// rows of `type` (row r at rows + r * row_bytes), depths k0 .. k0+kc-1:
// panel[k * mr + r] as F32, zero rows from `have` to mr. False where the
// variant has no such reader for the type or depth (the product then
// widens the rows first).
bool gemm_f16w_rows_panel(GemmF16wIsa isa, ggml_type type, const void* rows, size_t row_bytes, int64_t k0, int have,
                          int64_t kc, float* panel);
// Rows of F32 (`have` <= mr of them, ld floats apart) from depth k0, kc
// deep, as one panel of a variant with `mr` rows: panel[k * mr + r], zero
// rows from `have` to mr (for weights widened to F32 rows first).
void gemm_f16w_rows_to_panel(const float* rows, int64_t ld, int64_t have, int64_t mr, int64_t k0, int64_t kc,
                             float* panel);
int64_t gemm_f16w_block_depth(int64_t K);
// The greatest depth of one block (gemm_f16w_block_depth never exceeds it).
int64_t gemm_f16w_max_block_depth();
// K split evenly into blocks of at most max_depth: their depth, a multiple
// of 8 unless K itself is smaller (gemm_f16w_block_depth's rule, for callers
// whose panels take a different depth in the same L1 footprint).
int64_t gemm_f16w_split_depth(int64_t K, int64_t max_depth);
int gemm_f16w_group_width(int64_t left, int nr);

// Work chunks of a product of M weight rows by N activation rows on nth
// threads: mc weight rows (a multiple of mr) by nc activation rows (a
// multiple of nr) each, up to 256 by 32 groups, smaller when that leaves a
// thread fewer than about four chunks. The activation rows from `tail` on
// (a multiple of nc; N where there is no tail) go in chunks `nt` wide (a
// multiple of nr), dealt after all the others.
struct GemmF16wChunks {
    int64_t mc, nc, mchunks, nchunks;
    int64_t tail, nt;
};
GemmF16wChunks gemm_f16w_chunks(int64_t M, int64_t N, int mr, int nr, int nth);

// Activation rows below which ggml's own product is used (a product with a
// few rows is bound by reading the weight, which ggml does in F16).
constexpr int64_t GGML_MUL_MAT_F16W_MIN_ROWS = 16;

// The same for weight types whose blocks (256 elements) the product's depth
// blocks split: the product widens such a weight whole on every call, which
// only pays from a few dozen rows on (one core, 3072 x 3072 Q4_K: ggml's
// product 1.5x faster at 32 rows, ours 1.3x at 77 and 1.7x at 4096).
constexpr int64_t GGML_MUL_MAT_F16W_MIN_WIDENED_ROWS = 64;

// The activation rows from which the product applies to a weight of `type`.
int64_t ggml_mul_mat_f16w_min_rows(ggml_type type);

// Greatest size of the packed operands of one product (F32 copies of the
// weight and of the activations, live while the product runs). Larger
// products (long video token sequences, wide feed-forwards) run in blocks
// of the output whose packed operands each stay within it.
constexpr size_t GGML_MUL_MAT_F16W_MAX_PACKED_BYTES = size_t(512) << 20;

// The limit in force for products built from now on, and a setter (0: back
// to GGML_MUL_MAT_F16W_MAX_PACKED_BYTES), for tests of large products.
size_t ggml_mul_mat_f16w_max_packed_bytes();
void ggml_mul_mat_f16w_set_max_packed_bytes(size_t bytes);
