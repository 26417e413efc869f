#pragma once
// Canny edge preprocessor of the engine's function interface.

#include "core/tensor/tensor.h"
#include "ruvidu-zodizodud.h"

// Replaces the pixels of image (every channel) by its Canny edge map.
// high_threshold is a fraction of the strongest suppressed gradient,
// low_threshold a fraction of the high one. Grey (and grey + alpha) images
// use their first channel as grey. Returns false, leaving the image
// unchanged, for an image without pixels or channels.
bool preprocess_canny(sd_image_t image, float high_threshold, float low_threshold, float weak, float strong, bool inverse);

namespace sd {
// Per-channel cross-correlation of [W, H, C, 1] with a [kw, kh, 1, 1]
// kernel, zero outside the input; output [W + 2p - kw + 1, H + 2p - kh + 1, C, 1].
Tensor<float> convolve_tensor(const Tensor<float>& input, const Tensor<float>& kernel, int padding);
}  // namespace sd
