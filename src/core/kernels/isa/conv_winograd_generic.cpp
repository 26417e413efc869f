// The Winograd convolution's transforms for the baseline instruction set
// (x86-64's own 16-byte vectors; flags set per file in
// cmake/parts/core/kernels.cmake).
#define QD_WINO_VBYTES 16
#define QD_WINO_NAME conv_winograd_transforms_generic
#include "core/kernels/conv_winograd_transforms.inc"
