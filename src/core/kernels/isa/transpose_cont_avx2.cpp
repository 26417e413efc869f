// The transposing copy's work items built for the avx2 instruction set
// (8x8 tiles; compiler flags set per file in
// cmake/parts/core/kernels.cmake).
#include "core/kernels/isa/isa_kernels.h"

#define QD_TC_FN qd_transpose_block_avx2
#define QD_TC_TILE 8
#include "core/kernels/ggml_transpose_cont.inc"
