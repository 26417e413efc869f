// The product's micro-kernel built for the avx512 instruction set (compiler
// flags set per file in cmake/parts/graph.cmake).
#define QD_GEMM_FN qd_gemm_f16w_tiles_avx512
#define QD_GEMM_DEEP_FN qd_gemm_f16w_deep_tiles_avx512
#define QD_GEMM_STREAM_FN qd_gemm_f16w_stream_tiles_avx512
#define QD_GEMM_MR_FN qd_gemm_f16w_mr_avx512
#define QD_GEMM_NR_FN qd_gemm_f16w_nr_avx512
#define QD_GEMM_VBYTES 64
#define QD_GEMM_MV 2
#define QD_GEMM_NR 12
#include "core/kernels/gemm/gemm_f16w_kernel.inc"

#define QD_GEMM_ROWS_PANEL_FN qd_gemm_f16w_rows_panel_avx512
#define QD_GEMM_DOT_ROWS_FN qd_gemm_f16w_dot_rows_avx512
#define QD_GEMM_PACK_GROUP_FN qd_gemm_f16w_pack_group_avx512
#include "core/kernels/gemm/gemm_f16w_rows_x86.inc"
