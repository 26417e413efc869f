// The product's micro-kernel built for the generic instruction set (compiler
// flags set per file in cmake/parts/graph.cmake). Vectors are the baseline
// x86-64's own 16 bytes: wider GCC vectors on SSE2 keep every accumulator in
// memory.
#define QD_GEMM_FN qd_gemm_f16w_tiles_generic
#define QD_GEMM_MR_FN qd_gemm_f16w_mr_generic
#define QD_GEMM_NR_FN qd_gemm_f16w_nr_generic
#define QD_GEMM_VBYTES 16
#define QD_GEMM_MV 2
#define QD_GEMM_NR 6
#include "core/kernels/gemm/gemm_f16w_kernel.inc"
