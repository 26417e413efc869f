#pragma once
// MiniMax-H3 video requests: the audio latent of the clip, the keyframes
// (start and end images) or the Ref2VA references (images, videos with or
// without their own sound, sound clips) encoded and lightly noised for the
// transformer, the items the text encoder presents, and the split of the
// sampled latent back into video and sound. The autoencoders come in as
// functions so that the preparation can be checked with stand-ins.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/image_pipeline.h"
#include "ruvidu-zodizodud.h"

namespace minimax_h3_video {

constexpr int kAudioHop          = 800;   // waveform samples per audio latent frame
constexpr int kAudioChannels     = 32;    // audio latent channels
constexpr int kVideoChannels     = 24;    // video latent channels
constexpr int kReferenceFps      = 24;    // reference videos are resampled to this rate

struct Encoders {
    // Pixels [W, H, F, 3, 1] in [0, 1] to the diffusion latent; empty on failure.
    std::function<sd::Tensor<float>(const sd::Tensor<float>&)> video;
    // Waveform [P, 2, 1, 1] to the audio latent [P / 800, 2, 32, 1]; empty on
    // failure or when the autoencoder cannot encode. Unset: no audio
    // autoencoder.
    std::function<sd::Tensor<float>(const sd::Tensor<float>&)> audio;
    int audio_sample_rate = 32000;
};

struct Request {
    int width  = 0;  // pixels, already aligned
    int height = 0;
    int frames = 0;  // 17m + 5
    int fps    = 24;
    int64_t seed = 0;
};

// lround(frames x 40 / fps), at least 1.
int audio_latent_frames(int frames, int fps);

// Size a reference image of w x h is resized to for a request of W x H:
// scaled down to about the request's area, sides snapped to multiples of 32.
std::pair<int64_t, int64_t> reference_image_size(int64_t w, int64_t h, int64_t W, int64_t H);

// Size the frames of a reference video whose first frame is w x h are
// resized to: about 768 on the short side within 1032192 pixels, never
// above the source's own area, multiples of 32.
std::pair<int64_t, int64_t> reference_video_size(int64_t w, int64_t h);

// Frames a reference video of frame_count frames at fps (<= 0: 24) keeps at
// 24 fps, at most F and of the form 17m + 5; 0 when under 5 frames.
int reference_video_frames(int frame_count, int fps, int F);

// Source frame of each kept frame k < n (resampling to 24 fps).
std::vector<int> reference_video_sources(int n, int frame_count, int fps);

// The clip as a two-plane waveform at `rate`, linearly resampled, clamped to
// [-1, 1], zero-padded to whole 800-sample frames: [P, 2, 1, 1]. A mono clip
// fills both planes; channels past the second are ignored. Empty for a clip
// without samples, channels or rate.
sd::Tensor<float> reference_waveform(const sd_audio_t& clip, int rate);

// 0.999 z + 0.001 n, n standard normals of a Philox generator seeded with
// the request seed from its start (every reference draws the same noise).
sd::Tensor<float> noised_reference_latent(const sd::Tensor<float>& z, int64_t seed);

// Fills the MiniMax-H3 members of `out` (audio latent and its length,
// keyframe images, reference latents and blocks, presentation items).
// start / end are the converted request images ([W, H, 3, 1] or empty).
// False after one error line.
bool prepare_latents(const sd_vid_gen_params_t& params, const sd::Tensor<float>& start, const sd::Tensor<float>& end,
                     const Request& request, const Encoders& encoders, ImageGenerationLatents* out);

// The prepared members a condition carries into every model evaluation.
void attach_to_condition(const ImageGenerationLatents& latents, SDCondition* condition);

// The sampled packed latent [W, H, T, C(, 1)] split into its first 24
// channels (the video) and the audio latent [L, 2, 32, 1] read from the
// values after the video's; the audio stays empty when the latent cannot
// hold it.
void split_sampled_latent(const sd::Tensor<float>& packed, int audio_frames, sd::Tensor<float>* video,
                          sd::Tensor<float>* audio);

}  // namespace minimax_h3_video
