#pragma once
// The video generation pipeline: one video request from the public record
// to decoded frames, through request resolution, the sample plan (with the
// hand-over between the high-noise and the main expert), video latent
// preparation, conditioning, sampling and the video decode.
#include <cstdint>
#include <optional>

#include "pipeline/image_pipeline.h"

// The frame count a model family samples for a requested count, and the
// frame rate it runs at.
struct VideoFrameAlignment {
    int requested = 1;  // max(1, video_frames)
    int frames    = 1;  // frames used for the family
    int fps       = 16;
    bool fps_overridden = false;
};
VideoFrameAlignment align_video_frames(SDVersion version, int video_frames, int fps);

// Everything besides the prompt that sampling and conditioning need for one
// video request: the starting latent, image-to-video condition latent and
// image tokens, the TI2V denoise mask and the VACE context. Empty (with the
// reason logged) on failure. The VACE path with a reference image raises
// request.frames by the prepended reference frame.
std::optional<ImageGenerationLatents> prepare_video_generation_latents(sd_ctx_t* ctx,
                                                                       const sd_vid_gen_params_t* params,
                                                                       GenerationRequest& request);
