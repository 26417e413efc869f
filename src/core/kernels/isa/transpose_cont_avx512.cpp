// The transposing copy's work items built for the avx512 instruction set
// (16x16 tiles; compiler flags set per file in
// cmake/parts/core/kernels.cmake).
#include "core/kernels/isa/isa_kernels.h"

#define QD_TC_FN qd_transpose_block_avx512
#define QD_TC_TILE 16
#include "core/kernels/ggml_transpose_cont.inc"
