// The tiled attention kernel built for the generic instruction set (compiler
// flags set per file in cmake/parts/graph.cmake). 16-byte vectors, the
// width every baseline target has (SSE2 on x86-64, NEON on AArch64): wider
// GCC vectors than the target's registers are kept in memory, and the
// accumulators went through the stack on every step (2.3 to 2.6 times
// slower). Two vectors per query tile keep its 8 queries.
#define QD_ATTN_FN qd_attn_block_generic
#define QD_ATTN_QW_FN qd_attn_qw_generic
#define QD_ATTN_VBYTES 16
#define QD_ATTN_MV 2
#define QD_ATTN_NR 6
#define QD_ATTN_NRO 6
#include "core/kernels/attention_tiled_kernel.inc"
