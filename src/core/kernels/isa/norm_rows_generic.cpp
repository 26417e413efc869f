// The layer norm and channel RMS norm rows and the tanh GELU in their
// baseline forms, the references the wider forms give the bits of.
#include "core/kernels/isa/isa_kernels.h"

#define QD_LN_FN qd_layer_norm_rows_generic
#define QD_LN_VBYTES 16
#include "core/kernels/ggml_layer_norm_rows.inc"

#define QD_CRN_FN qd_channel_rms_block_generic
#define QD_CRN_VBYTES 16
#include "core/kernels/ggml_channel_rms_norm.inc"

#define QD_GELU_FN qd_gelu_rows_generic
#define QD_GELU_VBYTES 16
#include "core/kernels/ggml_gelu_precise.inc"
