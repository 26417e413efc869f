// The group norm's baseline form (built without contraction, as its AVX2
// and AVX-512 forms are: each step rounded as ggml's separate operations
// round it).
#include "core/kernels/isa/isa_kernels.h"

#define QD_GN_FN qd_group_norm_group_generic
#define QD_GN_VBYTES 16
#include "core/kernels/ggml_group_norm_rows.inc"
