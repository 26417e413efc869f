// The product's micro-kernel built for the generic instruction set (compiler
// flags set per file in cmake/parts/graph.cmake).
#define QD_GEMM_FN qd_gemm_f16w_tiles_generic
#define QD_GEMM_MR_FN qd_gemm_f16w_mr_generic
#define QD_GEMM_NR_FN qd_gemm_f16w_nr_generic
#define QD_GEMM_VBYTES 32
#define QD_GEMM_MV 1
#define QD_GEMM_NR 6
#include "core/gemm_f16w_kernel.inc"
