#pragma once
// Stride-1 3-D convolution with an F16 kernel and F32 activations for the
// CPU backend, built on the F16-weight product's micro-kernel.
//
// The column form (im2col, then one product) writes every input element
// once per kernel tap and multiplies in F16; the video autoencoders spend
// most of their decode there. Here the input is turned channel-innermost
// once, and every output position (ow, oh, od), at input row p = ow +
// W (oh + H od) of the padded W x H frames, sums over the taps (kw, kh, kt)
// the tap's [IC, OC] kernel slice times input row p + kw + W (kh + H kt):
// for each tap the input rows of a run of outputs along a row are one
// contiguous run, so no columns are built. Only the valid positions are
// computed (a grid of the input's full width wasted a third of the work on
// 8 x 8 frames). Shallow inputs take several taps into one depth block. The
// products accumulate in F32 into the output block while it is in the
// cache.
//
// The zero padding is written while the input is turned (no padded copy of
// its own), and the output is turned back into channel planes with the bias
// added in one pass: ggml's copy of a permuted view reads one float per
// plane and was a quarter of a video decode.
#include <cstdint>

#include "ggml.h"

// Padding: `w` and `h` zero columns / rows before each frame's and as many
// after (or w_end and h_end after, when those are not -1), `t` frames
// before the joined frames (cache, then clip) and `t_end` (0..15) after
// them. The frames are zero, or with t_edge copies of the first frame
// (before) and of the last one (after): the time padding of the LTX
// autoencoder, read in place rather than joined to the clip.
struct Conv3dF16wPadding {
    int w = 0, h = 0, t = 0;
    int w_end = -1, h_end = -1;
    int t_end   = 0;
    bool t_edge = false;
};

// Steps between the input positions of consecutive outputs (1..4).
struct Conv3dF16wStride {
    int w = 1, h = 1, t = 1;
};

// A channel RMS norm and SiLU of the input, applied to every frame (cached
// ones too) while it is turned channel-innermost: y = silu(x / rms(x) *
// gamma) per position, rms(x) = sqrt(mean over the channels of x^2 + eps).
// The video autoencoders' residual blocks put this before nearly every
// convolution; as separate operations it was two more passes over the clip.
//
// With beta, y = silu(x / rms(x) * gamma + beta): a modulation after the
// norm (the LTX decoder's timestep shift and scale, gamma = 1 + scale).
struct Conv3dF16wInputNorm {
    bool enabled       = false;
    ggml_tensor* gamma = nullptr;  // null: no gain; else contiguous F32 of IC values
    ggml_tensor* beta  = nullptr;  // null: no shift; else contiguous F32 of IC values
    float eps          = 0.0f;
};

// Depth-to-space of the output, written by the output pass (no permuted
// copies): output channel ((c * ft + dt) * fs + dh) * fs + dw at (ow, oh,
// od) goes to (ow * fs + dw, oh * fs + dh, od * ft + dt, c) of an
// [OW * fs, OH * fs, OD * ft, OC / (ft * fs * fs)] result; with drop_first
// the result's first frame is left out. ft 1..4, fs 1 or 2.
struct Conv3dF16wDepthToSpace {
    int ft = 1, fs = 1;
    bool drop_first = false;
};

// Whether ggml_conv_3d_f16w applies: w a contiguous F16 kernel
// [KW, KH, KT, IC * OC] (weight (kw, kh, kt, o * IC + i)), or a BF16 one
// where gemm_bf16w_active() (see below), x F32
// [W, H, T, IC] (one clip; any view whose rows are contiguous, such as a
// range of frames) at least as large as the kernel once padded and
// preceded by the cached frames (F32 [W, H, Tc, IC], Tc >= 1, or null;
// views as x), padding 0..1024 (w_end, h_end: -1 or 0..1024; t_end 0..15),
// upsampling 1 or 2, strides 1..4, a non-empty output, and a depth-to-space
// whose factors divide the output channels. Any channel counts: a thin kernel (image in or out)
// fills its panels or depth blocks with padding or several taps, and still
// takes a fraction of the time of the column form, whose patches it would
// write once per tap at the full extent of the image.
bool ggml_conv_3d_f16w_supported(const ggml_tensor* w, const ggml_tensor* x, int64_t in_channels,
                                 Conv3dF16wPadding pad = {}, const ggml_tensor* cache = nullptr,
                                 const Conv3dF16wInputNorm& norm = {}, int upsample = 1, Conv3dF16wStride stride = {},
                                 Conv3dF16wDepthToSpace d2s = {});

// The convolution of the clip (after pad.t padding frames and the cached
// frames, before pad.t_end padding frames, padded in space; with `norm` enabled, of its normed and
// activated frames, the padding still zero) plus the bias b (null: none;
// else a contiguous F32 vector of OC values), plus `residual` (null: none;
// a tensor of the result's shape, added last): F32
// [W' - KW + 1, H' - KH + 1, T' - KT + 1, OC] for the extents W', H', T' of
// the padded clip (unit strides). upsample 2: the frames (cached ones too) first widened
// and heightened twice by nearest upsampling (each position repeated), as
// the autoencoders' upsamplers do before their convolution, without the
// upsampled copy. stride: output (ow, oh, od) starts at padded input
// position (ow stride.w, oh stride.h, od stride.t), extents
// (W' - KW) / stride + 1. d2s: the result rearranged by depth-to-space
// after the bias (the residual then has the rearranged shape).
//
// A BF16 kernel takes ggml's product for a BF16 kernel on the BF16 dot:
// the input (after the norm and SiLU, where enabled) rounded to BF16 to
// nearest even as ggml rounds F32, the products of BF16 pairs summed in
// F32; every option as above. Its kernel is packed once and kept with the
// weight (weight_pack_cache.h).
ggml_tensor* ggml_conv_3d_f16w(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int64_t in_channels,
                               Conv3dF16wPadding pad = {}, ggml_tensor* b = nullptr, ggml_tensor* cache = nullptr,
                               const Conv3dF16wInputNorm& norm = {}, ggml_tensor* residual = nullptr,
                               int upsample = 1, Conv3dF16wStride stride = {}, Conv3dF16wDepthToSpace d2s = {});

// Switches the BF16 form off (false: a BF16 kernel is declined, and its
// callers convert it to F16 as before) or back on, for graphs built from
// now on: for tests and benches that isolate another BF16 step.
void ggml_conv_3d_bf16w_set_enabled(bool enabled);
bool ggml_conv_3d_bf16w_enabled();

// Whether t is the product node of the BF16 form (for tests of which form a
// graph took).
bool ggml_conv_3d_bf16w_node(const ggml_tensor* t);
