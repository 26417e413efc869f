// The tiled attention kernel built for the avx2 instruction set (compiler
// flags set per file in cmake/parts/graph.cmake).
#define QD_ATTN_FN qd_attn_block_avx2
#define QD_ATTN_QW_FN qd_attn_qw_avx2
#define QD_ATTN_VBYTES 32
#define QD_ATTN_MV 2
#define QD_ATTN_NR 6
#define QD_ATTN_NRO 6
#include "core/kernels/attention_tiled_kernel.inc"
