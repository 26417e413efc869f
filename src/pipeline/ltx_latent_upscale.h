#pragma once
// The spatial (or temporal) enlargement of a sampled LTX audio-video latent
// by the LTX latent upsampler, between the first sampling pass and the
// refine pass of a video request. The upsampler file is opened for the one
// call and released with it.
#include "core/tensor/tensor.h"
#include "setup/engine_context.h"

// latent: [W, H, T, C] or [W, H, T, C, 1] in the diffusion model's
// normalised form, possibly with the audio latent of audio_length frames
// packed after the video channels. Returns the enlarged latent in the same
// packed form with the audio unchanged, or empty (reason logged).
sd::Tensor<float> upscale_ltx_spatial_video_latent(sd_ctx_t* ctx, const char* model_path,
                                                   const sd::Tensor<float>& latent, int audio_length);
