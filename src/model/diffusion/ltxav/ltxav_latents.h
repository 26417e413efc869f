#pragma once
// The one latent the sampler sees for the LTX audio-video family: the video
// latent [W, H, T, C] followed, in extra [W, H, T] channel planes, by the
// audio latent [16 bins, L frames, 8 channels] in its own element order, the
// last plane padded with zeros. L travels beside the tensor. Also the packed
// denoise mask (audio always fully denoised), the per-token position tensor
// [2 (start, end), 3 (time s, row px, column px), N, 1], the condition writer
// and the audio-length resize. Every function checks its inputs and reports
// instead of stopping: an empty result (or false) with an error line.
#include <cstdint>
#include <string>

#include "core/tensor/tensor.h"

namespace LTXV {

// Copy of the video latent when the audio latent is empty.
sd::Tensor<float> pack_ltxav_audio_and_video_latents(const sd::Tensor<float>& video_latent,
                                                     const sd::Tensor<float>& audio_latent);
// [16, L, 8, 1], or empty when L <= 0 or the packed latent cannot hold it.
sd::Tensor<float> unpack_ltxav_audio_latent(const sd::Tensor<float>& packed_latent, int audio_length,
                                            int video_channels);
// [W, H, T, 1, 1] of ones.
sd::Tensor<float> make_ltxav_video_denoise_mask(const sd::Tensor<float>& latent);
// The video mask (1 or C channels, or already packed) followed by the audio
// planes' ones.
sd::Tensor<float> pack_ltxav_audio_and_video_denoise_mask(const sd::Tensor<float>& video_mask,
                                                          const sd::Tensor<float>& video_latent,
                                                          const sd::Tensor<float>& audio_latent);
// Target frames first (causal first frame, temporal scale 8), then the
// keyframe frames at pixel frame f + 8k.
sd::Tensor<float> build_ltxv_video_positions(int64_t width, int64_t height, int64_t target_latent_frames,
                                             int64_t keyframe_latent_frames, int keyframe_frame_index, int fps,
                                             int scale);
// Writes the condition into frames [start, start + length) of the latent and
// mask_value into those frames of the mask.
bool apply_ltxav_condition_by_latent_index(sd::Tensor<float>& latent, sd::Tensor<float>& mask,
                                           const sd::Tensor<float>& condition, int64_t start, const std::string& name,
                                           float mask_value);
// [16, target, 8, 1]: cut at the end or padded with zero frames.
sd::Tensor<float> resize_ltxav_audio_latent(const sd::Tensor<float>& audio_latent, int target_length);

}  // namespace LTXV
