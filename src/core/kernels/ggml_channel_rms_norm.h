#pragma once
// RMS norm over the outermost axis of an F32 tensor (the channels of a clip
// [W, H, T, C]) times a per-channel gain, as one CPU operation. Turning the
// clip channel-innermost for ggml_rms_norm and back cost two transposes,
// the norm and the gain four passes over the clip; here blocks of positions
// (every channel's run of them stays in the L2 cache) are read for the sums
// of squares and once more to write the result.
#include "ggml.h"

// x contiguous F32 with at least one element; gamma null (no gain) or
// contiguous F32 with x->ne[3] elements.
bool ggml_channel_rms_norm_supported(const ggml_tensor* x, const ggml_tensor* gamma);

// y (p, c) = x (p, c) / sqrt(mean over c of x (p, c)^2 + eps) * gamma (c),
// for position p over the first three axes and channel c the fourth
// (without the factor gamma (c) when gamma is null).
ggml_tensor* ggml_channel_rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* gamma, float eps);

void ggml_compute_forward_channel_rms_norm(ggml_tensor* dst, int ith, int nth, void* userdata);
