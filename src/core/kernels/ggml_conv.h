#pragma once
// 2-D convolution for the CPU backend through our own patch-gathering
// operation followed by ggml's matrix product.
//
// ggml's own im2col splits its threads by input channel, so every thread
// writes a few half-precision values into every patch row (threads share the
// rows' cache lines) and converts element by element; it takes about as
// long as the product itself on the autoencoder's wide layers. The
// operation here gives each thread whole output rows, gathers them in F32
// and converts whole rows with ggml's vectorized conversion. Its result is
// bit-identical to ggml_im2col's, so the convolution built on it equals
// ggml_conv_2d's.
//
// ggml stays unmodified: the gathering is a GGML_OP_CUSTOM node computed on
// ggml's CPU threads; graphs for other backends keep ggml's own operations.
#include <cstdint>

#include "ggml.h"

// Convolution parameters of a custom node, packed into its userdata pointer
// (ggml keeps no other per-node parameters for a custom operation): 5 bits
// each for the kernel extents and padding, 4 bits each for strides and
// dilation, 28 bits for one more value of the node.
struct GgmlConvFields {
    int kw, kh, s0, s1, p0, p1, d0, d1;
    int64_t extra;
};
// Kernel extents 1..31, strides and dilation 1..15, padding 0..31.
bool ggml_conv_fields_fit(int kw, int kh, int s0, int s1, int p0, int p1, int d0, int d1);
constexpr int GGML_CONV_FIELDS_EXTRA_BITS = 28;
void* ggml_conv_fields_encode(const GgmlConvFields& f);
GgmlConvFields ggml_conv_fields_decode(void* userdata);

// Output extent of a convolution along one axis (ggml's rule).
int64_t ggml_conv_out_extent(int64_t in, int k, int s, int p, int d);

// What both CPU convolution paths need of their operands: a 64-bit build,
// F32 input with unit element stride, a contiguous F16, BF16 or F32 kernel with the
// input's channel count, parameters that fit GgmlConvFields and a non-empty
// output.
bool ggml_conv_2d_operands_fit(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1, int d0,
                               int d1);

// Operation kind reported by ggml_ext_op_kind for the gathering node.
constexpr int GGML_OP_IM2COL_ROWS = GGML_OP_COUNT + 3;

// Whether the gathering node can stand for ggml_im2col(w, x, ...) with an
// F16 or BF16 result: F32 input with unit element stride, F16, BF16 or F32
// kernels of at most 31 x 31, strides and dilation 1..15, padding 0..31.
bool ggml_im2col_rows_supported(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1, int d0,
                                int d1);

// The patches of x [IW, IH, IC, N] for a kernel of KW x KH: `type` (F16 or
// BF16) [IC*KH*KW, OW, rows, N], output rows oh0 .. oh0+rows-1 (rows < 0:
// to the last), the layout and values of ggml_im2col(..., true, type) (for
// BF16: ggml's F32 patches rounded to nearest even, as ggml converts).
ggml_tensor* ggml_im2col_rows(ggml_context* ctx, ggml_tensor* x, int KW, int KH, int s0, int s1, int p0, int p1,
                              int d0, int d1, int64_t oh0 = 0, int64_t rows = -1, ggml_type type = GGML_TYPE_F16);

// Patch buffer size above which a single-image convolution runs in bands of
// output rows.
constexpr size_t GGML_CONV_ROWS_BAND_BYTES = size_t(32) << 20;

// The convolution of x [IW, IH, IC, N] with w [KW, KH, IC, OC] (F16 or
// BF16), as ggml_conv_2d computes it, through ggml_im2col_rows (a BF16
// kernel: BF16 patches multiplied on the BF16 dot, ggml_mul_mat_bf16_pairs,
// where gemm_bf16w_active(), else by ggml's BF16 product); a single image whose
// patches would exceed band_bytes (0: never) is computed in bands of output
// rows. Falls back to ggml_conv_2d where the gathering node does not apply.
// A bias given through `bias` is added by the product where it can be (on
// the BF16 dot: a single image, or a batch whose images' pixels are a
// multiple of the product's panel height; *bias is then set to null), else
// left to the caller.
ggml_tensor* ggml_conv_2d_rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s0, int s1, int p0, int p1,
                               int d0, int d1, size_t band_bytes = GGML_CONV_ROWS_BAND_BYTES,
                               ggml_tensor** bias = nullptr);

// Whether a convolution with a BF16 kernel on the CPU takes the BF16 dot
// (ggml_conv_2d_rows: BF16 patches, products of BF16 pairs summed in F32)
// rather than the F32 panels or Winograd tiles with the kernel widened:
// gemm_bf16w_active(), the gathering node applies, and the output has
// fewer pixels than ggml_conv_2d_bf16_dot_pixel_limit() (see ggml_conv.cpp).
bool ggml_conv_2d_bf16_dot_preferred(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1,
                                     int d0, int d1);

// Output pixels (of all images) below which a BF16 kernel takes the dot
// (the default from the measurements in ggml_conv.cpp; 0: never, a
// negative value: always). For tests and benches comparing the paths.
int64_t ggml_conv_2d_bf16_dot_pixel_limit();
void ggml_conv_2d_bf16_set_dot_pixel_limit(int64_t pixels);

// The kernel, called by every thread of the CPU computation (ith of nth).
void ggml_compute_forward_im2col_rows(ggml_tensor* dst, int ith, int nth, void* userdata);
