// The Winograd convolution's transforms for the avx2 instruction set (flags
// set per file in cmake/parts/core/kernels.cmake).
#define QD_WINO_VBYTES 32
#define QD_WINO_NAME conv_winograd_transforms_avx2
#include "core/kernels/conv_winograd_transforms.inc"
