// The transposing copy's work items in the baseline's 4x4 transposes.
#include "core/kernels/isa/isa_kernels.h"

#define QD_TC_FN qd_transpose_block_generic
#define QD_TC_TILE 4
#include "core/kernels/ggml_transpose_cont.inc"
