#pragma once
// 2-D convolution for the CPU backend without a patch matrix: F32
// activations, F32 accumulation, the F16-weight product's micro-kernel.
//
// Patch matrices (ggml's im2col or our row gathering) are as large as the
// input times the kernel area; the autoencoder's were the largest buffer of
// its decode and writing and reading them cost about as much as the product.
// Here each thread gathers the patches of a run of consecutive output pixels
// for one depth block straight into the micro-kernel's panel layout (32
// pixels by 160 depths with AVX-512, 16 by 320 with AVX2: 20 KiB each, a
// copy of input row segments) in a buffer of its own that stays in the L2
// cache, and multiplies it with the kernel packed once per node into groups
// of output channels. Output pixels are the vector lanes: the chunk's
// outputs collect in rows of consecutive pixels per output channel and are
// copied into the channels' planes once, with no permutation.
//
// The activations are never rounded to half precision (an F16 kernel enters
// the product exactly), so the result is closer to an F32 convolution than
// ggml_conv_2d's, and it is not bit-identical to it.
#include <cstddef>
#include <cstdint>

#include "core/kernels/conv_chunks.h"
#include "ggml.h"

// Operation kinds reported by ggml_ext_op_kind for the two nodes.
constexpr int GGML_OP_CONV_2D_PANELS      = GGML_OP_COUNT + 9;
constexpr int GGML_OP_CONV_2D_PACK_KERNEL = GGML_OP_COUNT + 10;
constexpr int GGML_OP_CONV_2D_PANELS_BF16 = GGML_OP_COUNT + 69;
// ... and for the transposed 1-D convolution's kernel packing and phase
// interleaving.
constexpr int GGML_OP_CONV_TRANSPOSE_1D_PACK_KERNEL = GGML_OP_COUNT + 20;
constexpr int GGML_OP_CONV_TRANSPOSE_1D_INTERLEAVE  = GGML_OP_COUNT + 21;

// ggml_conv_2d_panels_supported and GGML_CONV_2D_PANELS_MAX_KERNEL_BYTES
// live in conv_chunks.h, which the Winograd path shares.

// The convolution of x with w plus the bias b (null: none): F32
// [OW, OH, OC, N]. A contiguous F32 bias of OC values starts each output
// chunk (no pass of its own); another bias is added by ggml_add.
ggml_tensor* ggml_conv_2d_panels(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s0, int s1, int p0, int p1,
                                 int d0, int d1, ggml_tensor* b = nullptr);

// The same convolution of x with a BF16 kernel on the CPU's BF16 dot: the
// patches gathered per chunk as above, rounded to BF16 as ggml's BF16
// product rounds its activations, and multiplied with the kernel's pairs
// with F32 sums (the product ggml defines for a BF16 kernel, without its
// patch matrix). Applies where ggml_conv_2d_panels_supported,
// gemm_bf16w_active() and the kernel is contiguous BF16 within the packed
// operands' limit.
bool ggml_conv_2d_panels_bf16_supported(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1,
                                        int d0, int d1);
ggml_tensor* ggml_conv_2d_panels_bf16(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s0, int s1, int p0,
                                      int p1, int d0, int d1, ggml_tensor* b = nullptr);

// Whether a convolution with a BF16 kernel that does not take the dot takes
// the BF16 panels (ggml_conv_2d_panels_bf16: its patches gathered per chunk
// and rounded as the dot's are) rather than the F32 panels or Winograd
// tiles with the kernel widened; by the measured rule in
// ggml_conv_panels.cpp, or as set below.
bool ggml_conv_2d_bf16_panels_preferred(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1,
                                        int d0, int d1);
// 0: never, 1: by the rule (the default), 2: wherever it applies. For tests
// and benches comparing the paths.
int ggml_conv_2d_bf16_panels_mode();
void ggml_conv_2d_bf16_set_panels_mode(int mode);

// Length of a transposed 1-D convolution of T samples with K taps at stride
// s, cropped by p samples on both ends: (T - 1) s + K - 2 p.
int64_t ggml_conv_transpose_1d_length(int64_t T, int64_t K, int s, int p);

// Whether ggml_conv_transpose_1d_panels applies: x F32 [T, IC, B] with unit
// element stride, w contiguous F16 or F32 [K, OC, IC], stride 1..15, at
// most 31 taps per phase (K <= 31 s), p >= 0 with a non-empty output, and
// the packed kernel within GGML_CONV_2D_PANELS_MAX_KERNEL_BYTES.
bool ggml_conv_transpose_1d_panels_supported(const ggml_tensor* w, const ggml_tensor* x, int s, int p);

// The transposed 1-D convolution of x [T, IC, B] with w [K, OC, IC] at
// stride s (dilation 1), p samples cropped from both ends, plus the bias b
// (null: none): F32 [(T - 1) s + K - 2 p, OC, B], computed as s phase
// convolutions on the panels in F32.
ggml_tensor* ggml_conv_transpose_1d_panels(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s, int p,
                                           ggml_tensor* b = nullptr);

// The kernels, called by every thread of the CPU computation (ith of nth).
void ggml_compute_forward_conv_2d_panels(ggml_tensor* dst, int ith, int nth, void* userdata);
void ggml_compute_forward_conv_2d_pack_kernel(ggml_tensor* dst, int ith, int nth, void* userdata);
void ggml_compute_forward_conv_2d_panels_bf16(ggml_tensor* dst, int ith, int nth, void* userdata);
void ggml_compute_forward_conv_2d_gather_panels(ggml_tensor* dst, int ith, int nth, void* userdata);
void ggml_compute_forward_conv_transpose_1d_pack_kernel(ggml_tensor* dst, int ith, int nth, void* userdata);
void ggml_compute_forward_conv_transpose_1d_interleave(ggml_tensor* dst, int ith, int nth, void* userdata);
