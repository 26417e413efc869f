// The group norm, layer norm and channel RMS norm rows and the tanh GELU built for the avx2
// instruction set (compiler flags set per file in
// cmake/parts/core/kernels.cmake; no contraction, so each form gives the
// baseline's bits).
#include "core/kernels/isa/isa_kernels.h"

#define QD_GN_FN qd_group_norm_group_avx2
#define QD_GN_VBYTES 32
#include "core/kernels/ggml_group_norm_rows.inc"

#define QD_LN_FN qd_layer_norm_rows_avx2
#define QD_LN_VBYTES 32
#include "core/kernels/ggml_layer_norm_rows.inc"

#define QD_CRN_FN qd_channel_rms_block_avx2
#define QD_CRN_VBYTES 32
#include "core/kernels/ggml_channel_rms_norm.inc"

#define QD_GELU_FN qd_gelu_rows_avx2
#define QD_GELU_VBYTES 32
#include "core/kernels/ggml_gelu_precise.inc"
