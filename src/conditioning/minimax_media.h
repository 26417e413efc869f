#pragma once
// One presented media item of a MiniMax-H3 request, as the video pipeline
// hands it to the conditioner: a picture, a video or an audio marker.
#include <cstdint>
#include <vector>

#include "core/tensor.h"

struct MiniMaxH3PresentationItem {
    int32_t kind = 0;                         // 0 image, 2 audio, any other value video
    std::vector<sd::Tensor<float>> frames;    // [W, H, 3, 1], values in [0, 1]
    std::vector<float> frame_times;           // seconds per frame; may be shorter than frames
};
