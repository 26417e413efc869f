#pragma once
// Conversion between sd_image_t (interleaved 8-bit pixels) and image tensors
// [W, H, C, N] (or video tensors [W, H, T, C, N]) of floats, and the CLIP
// vision input preprocessing.

#include <cstdint>

#include "core/tensor/tensor.h"
#include "core/platform/sd_base.h"

namespace sd {

// [width, height, channel, 1] tensor of the image, divided by 255 when
// normalise is set, resized (nearest) to the target size when both targets
// are >= 0 and one differs from the image's size. An image without pixel
// data gives an empty tensor.
Tensor<float> sd_image_to_tensor(sd_image_t image, int target_width = -1, int target_height = -1, bool normalise = true);

// Writes frame frame_index of a 4-D image tensor (image along dimension 3)
// or 5-D video tensor (frame along dimension 2 of the first batch item) into
// image_data as W x H x C interleaved bytes (clamped to [0, 1], x 255,
// rounded; NaN becomes 0).
void preprocessing_tensor_frame_to_sd_image(const Tensor<float>& tensor, int frame_index, uint8_t* image_data);

// New malloc'ed image of one frame; the caller frees data.
sd_image_t tensor_to_sd_image(const Tensor<float>& tensor, int frame_index = 0);

// Normalised [target_width, target_height, 3, 1] CLIP input of a
// [W, H, C, 1] image: scale to cover, centre crop, clamp, normalise. A grey
// (or grey + alpha) image repeats its first channel, an image with more than
// three channels uses the first three; an image without channels gives an
// empty tensor.
Tensor<float> clip_preprocess(const Tensor<float>& image, int target_width, int target_height);

}  // namespace sd
