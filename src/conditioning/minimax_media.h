#pragma once
// One presented media item of a MiniMax-H3 request, as the video pipeline
// hands it to the conditioner: a picture, a video or an audio marker.
#include <cstdint>
#include <vector>

#include "core/tensor/tensor.h"

// One Ref2VA reference of a request, in sequence order: kind 0 image, 1
// video, 2 audio, 3 video with its audio; the indices point into the
// condition videos and audios (negative for none).
struct MiniMaxH3ReferenceBlock {
    int32_t kind        = 0;
    int32_t video_index = -1;
    int32_t audio_index = -1;
};

struct MiniMaxH3PresentationItem {
    int32_t kind = 0;                         // 0 image, 2 audio, any other value video
    std::vector<sd::Tensor<float>> frames;    // [W, H, 3, 1], values in [0, 1]
    std::vector<float> frame_times;           // seconds per frame; may be shorter than frames
};
