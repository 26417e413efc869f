// The Winograd convolution's transforms for the avx512 instruction set
// (flags set per file in cmake/parts/core/kernels.cmake): sixteen tiles a
// vector, each lane computed as in the narrower forms.
#define QD_WINO_VBYTES 64
#define QD_WINO_NAME conv_winograd_transforms_avx512
#include "core/kernels/conv_winograd_transforms.inc"
