#pragma once
// 3x3 convolutions at stride 1 by Winograd's minimal filtering: F(m x m,
// 3 x 3) computes an m x m tile of outputs from an (m + 2) x (m + 2) tile of
// input with (m + 2)^2 products per channel pair instead of 9 m^2 (2.25x
// fewer for m = 2, 4x fewer for m = 4). The kernel is transformed once per
// node (U = G g G^T, computed in F32); each thread
// transforms the input tiles of its chunk (V = B^T d B), multiplies the
// (m + 2)^2 matrices [tiles x channels in] . [channels in x channels out]
// on the F16-weight product's micro-kernel and transforms the sums back
// (Y = A^T M A) into the output planes, adding the bias.
//
// The transforms scale the values by up to 10 (m = 4) and add them again:
// the result's rounding error is a few times the direct convolution's,
// see ggml_conv_2d_winograd_set_tile.
#include <cstddef>
#include <cstdint>

#include "ggml.h"

// Operation kinds reported by ggml_ext_op_kind for the two nodes.
constexpr int GGML_OP_CONV_2D_WINOGRAD             = GGML_OP_COUNT + 30;
constexpr int GGML_OP_CONV_2D_WINOGRAD_PACK_KERNEL = GGML_OP_COUNT + 31;

// The output tile edge m of the convolutions built from now on: 2, 4, or
// 0 for none (every convolution takes the direct panels). The default is 4.
int ggml_conv_2d_winograd_tile();
// Sets it (false and no change for another value); tests and benchmarks
// compare the paths in one process.
bool ggml_conv_2d_winograd_set_tile(int m);

// Whether the path can compute the convolution of x with w with tile m
// (2 or 4): a 3x3 kernel at stride 1 and dilation 1, padding 0..2 on each
// axis, ggml_conv_2d_panels_supported, and the transformed kernel within
// GGML_CONV_2D_PANELS_MAX_KERNEL_BYTES.
bool ggml_conv_2d_winograd_fits(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1, int d0,
                                int d1, int m);

// Below these (input or output channels; output pixels of all images) the
// transforms and the reads of the transformed kernel (36 or 16 points of
// IC x OC) cost more than the products they save: at 4 threads a 1280-
// channel convolution of a 16x16 image gains nothing at tile 2 and loses
// at tile 4, one of 640 channels at 32x32 gains 1.2x at tile 4.
constexpr int64_t GGML_CONV_2D_WINOGRAD_MIN_CHANNELS = 32;
constexpr int64_t GGML_CONV_2D_WINOGRAD_MIN_PIXELS   = 1024;

// Whether ggml_conv_2d_panels takes this path: the tile setting on, the
// convolution fits it with that tile, and the channels and tiles reach the
// minimums above. The setting is read once; where it applies, the tile it
// was decided for goes to *tile (if given), so a setting changed meanwhile
// cannot reach ggml_conv_2d_winograd with a tile that does not fit.
bool ggml_conv_2d_winograd_applies(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1,
                                   int d0, int d1, int* tile = nullptr);

// The convolution (stride 1, dilation 1, padding p0, p1) of x with w by
// tile m plus the bias b (null: none; a contiguous F32 bias of OC values is
// added by the output transform, another is left to the caller through b),
// F32 [OW, OH, OC, N]. Only where ggml_conv_2d_winograd_fits.
ggml_tensor* ggml_conv_2d_winograd(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int p0, int p1, int m,
                                   ggml_tensor** b);

// The kernels, called by every thread of the CPU computation (ith of nth).
void ggml_compute_forward_conv_2d_winograd(ggml_tensor* dst, int ith, int nth, void* userdata);
void ggml_compute_forward_conv_2d_winograd_pack_kernel(ggml_tensor* dst, int ith, int nth, void* userdata);

// The vectorised transforms of one instruction set (tiles in vector lanes,
// `lanes` a multiple of `vector_lanes`); index 0 for m = 2, 1 for m = 4.
struct ConvWinogradTransforms {
    int vector_lanes;
    void (*input[2])(const float* d, ptrdiff_t lanes, float* v, ptrdiff_t tstride);
    void (*output[2])(const float* m, ptrdiff_t tstride, ptrdiff_t lanes, float* y);
    // One row of the input tiles of consecutive tiles of a tile row (tile l
    // from row[l * m]) side by side: element c of tile l to dd[c * lanes + l].
    void (*gather[2])(const float* row, ptrdiff_t len, float* dd, ptrdiff_t lanes);
    // One output row of consecutive whole tiles: element b of tile l (at
    // y[b * lanes + l]) plus the bias to out[l * m + b].
    void (*scatter[2])(const float* y, ptrdiff_t lanes, ptrdiff_t len, float bias, float* out);
};
ConvWinogradTransforms conv_winograd_transforms_generic();
ConvWinogradTransforms conv_winograd_transforms_avx2();
ConvWinogradTransforms conv_winograd_transforms_avx512();
