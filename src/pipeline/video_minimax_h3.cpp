/*
 * Turns a request's reference images, videos and sound clips, or its start and end frames, into
 * encoded conditioning, and splits the sampled latent back into picture and sound. prepare_latents
 * checks the request, sets up a zero audio latent and then takes one of two exclusive routes,
 * references or keyframes. The helpers append to lists in ImageGenerationLatents whose entries
 * refer to each other by position, so the order of appends matters. attach_to_condition later
 * copies these lists into a condition, and split_sampled_latent is for use after sampling. A
 * failure is logged and returned as false, and entries appended before it stay in the output.
 */
#include "pipeline/video_minimax_h3.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "conditioning/minimax_media.h"
#include "core/tensor/image.h"
#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"
#include "runtime/rng_impl.h"

namespace minimax_h3_video {

namespace {

// Pixel-area budget and short side of the reference video frames: the
// network was trained on clips of about 768p.
constexpr double kVideoPixelBudget = 1032192.0;
constexpr double kVideoShortSide   = 768.0;
// Every twelfth kept frame (two per second at 24 fps) is shown to the text
// encoder.
constexpr int kPresentedFrameStride = 12;

// Rounds to the nearest multiple of 32 with a floor of 32: 1080 / 32 = 33.75 becomes 34, so 1088,
// and a side of 10 becomes 32 instead of 0.
int64_t snap32(double v) { return std::max<int64_t>(32, 32 * static_cast<int64_t>(std::llround(v / 32.0))); }

// A request image at its own size as [w, h, 3, 1] in [0, 1]; empty when it
// has no pixels or cannot be brought to three planes.
sd::Tensor<float> picture(const sd_image_t& image) {
    if (image.data == nullptr || image.width == 0 || image.height == 0 || image.channel == 0) return {};
    return ensure_image_tensor_channels(sd::sd_image_to_tensor(image, -1, -1, true), 3);
}

// Nearest neighbour without keeping the aspect ratio. Callers reshape the result afterwards, so it
// must come back with exactly w x h pixels.
sd::Tensor<float> resized(const sd::Tensor<float>& t, int64_t w, int64_t h) {
    const auto& s = t.shape();
    if (s[0] == w && s[1] == h) return t;
    return sd::ops::interpolate(t, {w, h, s[2], s[3]}, sd::ops::InterpolateMode::Nearest, false, false);
}

// A pointer with a zero sample count counts as no sound, so such a video passes as silent instead
// of failing in encode_clip.
bool audio_present(const sd_audio_t& a) { return a.data != nullptr && a.sample_count != 0; }

// Encodes one clip and appends its latent; the index through *index.
bool encode_clip(const sd_audio_t& clip, const Encoders& enc, ImageGenerationLatents* out, int* index) {
    // Calling an unset std::function throws, so a missing encoder has to be caught before the call
    // below.
    if (!enc.audio) {
        LOG_ERROR("MiniMax-H3 Ref2VA audio requires --audio-vae with encoder weights");
        return false;
    }
    const sd::Tensor<float> wave = reference_waveform(clip, enc.audio_sample_rate);
    if (wave.empty()) {
        LOG_ERROR("invalid MiniMax-H3 reference audio");
        return false;
    }
    sd::Tensor<float> latent = enc.audio(wave);
    if (latent.empty()) {
        LOG_ERROR("failed to encode MiniMax-H3 reference audio");
        return false;
    }
    *index = static_cast<int>(out->minimax_ref_audio_latents.size());
    // The index was read before this push, so it names the slot the latent takes here; swapping
    // the two would point one past it.
    out->minimax_ref_audio_latents.push_back(std::move(latent));
    return true;
}

// Encodes the image as a one-frame video, then appends a latent, a block {0, latent index, -1} and
// an item with the resized pixels. All appends come after the encode, so a failing image adds
// nothing.
bool add_reference_image(const sd_image_t& image, int number, const Request& rq, const Encoders& enc,
                         ImageGenerationLatents* out) {
    sd::Tensor<float> t = picture(image);
    if (t.empty()) {
        LOG_ERROR("failed to load MiniMax-H3 reference image %d", number);
        return false;
    }
    const auto size = reference_image_size(t.shape()[0], t.shape()[1], rq.width, rq.height);
    t               = resized(t, size.first, size.second);
    const sd::Tensor<float> z = enc.video(t.reshape({size.first, size.second, 1, 3, 1}));
    if (z.empty()) {
        LOG_ERROR("failed to encode MiniMax-H3 reference image %d", number);
        return false;
    }
    const int n = static_cast<int>(out->minimax_ref_latents.size());
    out->minimax_ref_latents.push_back(noised_reference_latent(z, rq.seed));
    out->minimax_reference_blocks.push_back({0, n, -1});
    MiniMaxH3PresentationItem item;
    item.kind = 0;
    item.frames.push_back(std::move(t));
    out->media_items.push_back(std::move(item));
    return true;
}

// Resamples the clip to 24 fps, encodes it whole, and appends its sound (if present) before its
// picture. The block ties the two latents together by index.
bool add_reference_video(const sd_reference_video_t& video, int number, const Request& rq, const Encoders& enc,
                         ImageGenerationLatents* out) {
    if (video.frames == nullptr || video.frame_count <= 0) {
        LOG_ERROR("invalid MiniMax-H3 reference video %d", number);
        return false;
    }
    const int n = reference_video_frames(video.frame_count, video.fps, rq.frames);
    if (n == 0) {
        LOG_ERROR("MiniMax-H3 reference video %d needs at least 5 frames at 24 fps", number);
        return false;
    }
    // The first frame sets the size for the whole clip; later frames of another size are stretched
    // to it.
    const sd::Tensor<float> first = picture(video.frames[0]);
    if (first.empty()) {
        LOG_ERROR("invalid first frame in MiniMax-H3 reference video %d", number);
        return false;
    }
    const auto size    = reference_video_size(first.shape()[0], first.shape()[1]);
    const int64_t tw = size.first, th = size.second;
    // Holds every kept frame as floats at once: at 1344 x 768 a frame takes about 12.4 MB, so 22
    // frames need about 272 MB.
    sd::Tensor<float> V = sd::Tensor<float>::zeros({tw, th, n, 3, 1});
    const std::vector<int> sources = reference_video_sources(n, video.frame_count, video.fps);
    for (int k = 0; k < n; k++) {
        const int q           = sources[k];
        sd::Tensor<float> pic = q == 0 ? first : picture(video.frames[q]);
        if (pic.empty()) {
            LOG_ERROR("invalid frame %d in MiniMax-H3 reference video %d", q + 1, number);
            return false;
        }
        sd::ops::slice_assign(&V, 2, k, k + 1, resized(pic, tw, th).reshape({tw, th, 1, 3, 1}));
    }
    sd::Tensor<float> z = enc.video(V);
    if (z.empty()) {
        LOG_ERROR("failed to encode MiniMax-H3 reference video %d", number);
        return false;
    }
    int audio_index       = -1;
    const bool has_audio  = audio_present(video.audio);
    if (has_audio) {
        if (!encode_clip(video.audio, enc, out, &audio_index)) return false;
        MiniMaxH3PresentationItem sound;
        sound.kind = 2;
        out->media_items.push_back(std::move(sound));
    }
    MiniMaxH3PresentationItem item;
    item.kind = 1;
    // With n = 22 this picks k = 0 and 12, shown at 0.0 and 0.5 seconds.
    for (int k = 0; k < n; k += kPresentedFrameStride) {
        item.frames.push_back(sd::ops::slice(V, 2, k, k + 1).reshape({tw, th, 3, 1}));
        item.frame_times.push_back(static_cast<float>(k / static_cast<double>(kReferenceFps)));
    }
    out->media_items.push_back(std::move(item));
    const int index = static_cast<int>(out->minimax_ref_latents.size());
    out->minimax_ref_latents.push_back(noised_reference_latent(z, rq.seed));
    // Kind 3 is a video with sound; kind 1 is a silent one, whose audio_index is still -1.
    out->minimax_reference_blocks.push_back({has_audio ? 3 : 1, index, audio_index});
    return true;
}

// An absent image counts as success, so the caller can chain both ends without testing them. The
// latent and its frame index are pushed together and must stay parallel; no reference block or
// media item is added.
bool add_keyframe(const sd::Tensor<float>& image, int frame_index, const char* name, const Request& rq,
                  const Encoders& enc, ImageGenerationLatents* out) {
    if (image.empty()) return true;
    const auto& s             = image.shape();
    const sd::Tensor<float> z = enc.video(image.reshape({s[0], s[1], 1, s[2], 1}));
    if (z.empty()) {
        LOG_ERROR("failed to encode MiniMax-H3 %s keyframe", name);
        return false;
    }
    out->ref_images.push_back(image);
    out->minimax_ref_latents.push_back(noised_reference_latent(z, rq.seed));
    out->keyframe_frame_indices.push_back(frame_index);
    return true;
}

}  // namespace

// For 22 frames at 24 fps, 22 x 40 / 24 = 36.67 rounds to 37. It divides by fps, which
// prepare_latents has checked to be positive.
int audio_latent_frames(int frames, int fps) {
    const long L = std::lround(static_cast<double>(frames) * 40.0 / static_cast<double>(fps));
    return static_cast<int>(std::max(1L, L));
}

// For 1000 x 1000 and a 1280 x 720 request, sqrt(921600 / 1000000) = 0.96 gives 960 x 960. The cap
// at 1.0 rules out enlarging, though snapping may still round a side up.
std::pair<int64_t, int64_t> reference_image_size(int64_t w, int64_t h, int64_t W, int64_t H) {
    const double scale =
        std::min(1.0, std::sqrt(static_cast<double>(W) * static_cast<double>(H) /
                                (static_cast<double>(w) * static_cast<double>(h))));
    return {snap32(static_cast<double>(w) * scale), snap32(static_cast<double>(h) * scale)};
}

// For 1920 x 1080 the start is 1365.3 x 768, just over the budget; scaling by 0.992 gives 1354.6 x
// 762, which snaps to 1344 x 768.
std::pair<int64_t, int64_t> reference_video_size(int64_t w, int64_t h) {
    const double a = static_cast<double>(w) / static_cast<double>(h);
    double tw = a >= 1.0 ? kVideoShortSide * a : kVideoShortSide;
    double th = a >= 1.0 ? kVideoShortSide : kVideoShortSide / a;
    if (tw * th > kVideoPixelBudget) {
        const double k = std::sqrt(kVideoPixelBudget / (tw * th));
        tw *= k;
        th *= k;
    }
    int64_t rw = snap32(tw), rh = snap32(th);
    // Small clips are not enlarged, only snapped.
    if (w * h < rw * rh) {
        // A 640 x 360 source has less area than the 1344 x 768 target, so it becomes 640 x 352.
        rw = snap32(static_cast<double>(w));
        rh = snap32(static_cast<double>(h));
    }
    return {rw, rh};
}

// 100 frames at 30 fps are 80 at 24 fps; with F at least 80, counting down stops at 73 = 17 x 4 +
// 5. The guard against n < 5 also ensures that the loop ends, at 5 at the latest.
int reference_video_frames(int frame_count, int fps, int F) {
    const int r = fps > 0 ? fps : kReferenceFps;
    long n      = std::lround(static_cast<double>(frame_count) * kReferenceFps / r);
    n           = std::min<long>(n, F);
    if (n < 5) return 0;
    while (n % 17 != 5) n--;
    return static_cast<int>(n);
}

// At 30 fps the sources run 0, 1, 2, 3, 5, skipping frame 4; at 12 fps they run 0, 0, 1, 1,
// repeating frames.
std::vector<int> reference_video_sources(int n, int frame_count, int fps) {
    const int r = fps > 0 ? fps : kReferenceFps;
    std::vector<int> q(static_cast<size_t>(std::max(0, n)));
    double acc = 0.0;
    for (int k = 0; k < n; k++) {
        q[k] = static_cast<int>(std::min<double>(frame_count - 1, std::floor(acc / kReferenceFps)));
        acc += r;
    }
    return q;
}

sd::Tensor<float> reference_waveform(const sd_audio_t& clip, int rate) {
    if (clip.data == nullptr || clip.sample_count == 0 || clip.channels == 0 || clip.sample_rate == 0 || rate <= 0) {
        return {};
    }
    const long double ratio = static_cast<long double>(rate) / static_cast<long double>(clip.sample_rate);
    const int64_t G = std::max<int64_t>(1, std::llround(static_cast<long double>(clip.sample_count) * ratio));
    // Rounds up to whole hops: G = 1000 gives P = 1600, and the last 600 samples of both planes
    // stay zero.
    const int64_t P = (G + kAudioHop - 1) / kAudioHop * kAudioHop;
    sd::Tensor<float> wave = sd::Tensor<float>::zeros({P, 2, 1, 1});
    const int64_t last     = static_cast<int64_t>(clip.sample_count) - 1;
    const int64_t C        = clip.channels;
    float* out             = wave.data();
    for (int64_t j = 0; j < G; j++) {
        const long double x = static_cast<long double>(j) * clip.sample_rate / static_cast<long double>(rate);
        // Past the end both indices stop at the last sample, so a equals b and the size of f no
        // longer matters.
        const int64_t i0    = std::min<int64_t>(static_cast<int64_t>(std::floor(x)), last);
        const int64_t i1    = std::min<int64_t>(i0 + 1, last);
        const float f       = static_cast<float>(x - static_cast<long double>(i0));
        for (int64_t c = 0; c < 2; c++) {
            // The source is interleaved (sample i at i * C + channel) while the output is planar,
            // one run of P samples per channel.
            const int64_t src = C > 1 ? c : 0;
            const float a     = clip.data[i0 * C + src];
            const float b     = clip.data[i1 * C + src];
            out[j + c * P]    = std::min(1.0f, std::max(-1.0f, a + (b - a) * f));
        }
    }
    return wave;
}

// The generator is local, so drawing this noise does not advance the ones the context uses for
// sampling.
sd::Tensor<float> noised_reference_latent(const sd::Tensor<float>& z, int64_t seed) {
    PhiloxRNG rng;
    rng.manual_seed(static_cast<uint64_t>(seed));
    const sd::Tensor<float> noise = sd::Tensor<float>::randn(z.shape(), rng);
    const float keep = 0.999f, add = 1.0f - 0.999f;
    sd::Tensor<float> out(z.shape());
    for (int64_t i = 0; i < z.numel(); i++) out.data()[i] = keep * z.data()[i] + add * noise.data()[i];
    return out;
}

bool prepare_latents(const sd_vid_gen_params_t& params, const sd::Tensor<float>& start, const sd::Tensor<float>& end,
                     const Request& rq, const Encoders& enc, ImageGenerationLatents* out) {
    if (params.ref_images_count < 0 || params.ref_videos_count < 0 || params.ref_audios_count < 0 ||
        (params.ref_images_count > 0 && params.ref_images == nullptr) ||
        (params.ref_videos_count > 0 && params.ref_videos == nullptr) ||
        (params.ref_audios_count > 0 && params.ref_audios == nullptr)) {
        LOG_ERROR("invalid MiniMax-H3 Ref2VA input arrays");
        return false;
    }
    // This must come before audio_latent_frames, which divides by fps, and it lets the helpers
    // call enc.video untested. The audio encoder is checked later, when a clip needs it.
    if (rq.frames <= 0 || rq.fps <= 0 || !enc.video) {
        LOG_ERROR("MiniMax-H3 latent preparation needs a positive frame count and rate and a video autoencoder");
        return false;
    }
    const int L             = audio_latent_frames(rq.frames, rq.fps);
    out->audio_latent_length = L;
    out->audio_latent        = sd::Tensor<float>::zeros({L, 2, kAudioChannels, 1});

    const bool ref2va = params.ref_images_count > 0 || params.ref_videos_count > 0 || params.ref_audios_count > 0;
    if (ref2va && (!start.empty() || !end.empty())) {
        LOG_ERROR("MiniMax-H3 keyframes and Ref2VA references cannot be used together");
        return false;
    }
    if (params.control_frames_count > 0) {
        LOG_ERROR("MiniMax-H3 control_frames are not implemented");
        return false;
    }
    if (ref2va) {
        LOG_INFO("MiniMax-H3 Ref2VA: %d image(s), %d video(s), %d audio clip(s)", params.ref_images_count,
                 params.ref_videos_count, params.ref_audios_count);
        // Images, then videos, then loose clips: this order fixes the order of latents, blocks and
        // media items.
        for (int i = 0; i < params.ref_images_count; i++) {
            if (!add_reference_image(params.ref_images[i], i + 1, rq, enc, out)) return false;
        }
        for (int j = 0; j < params.ref_videos_count; j++) {
            if (!add_reference_video(params.ref_videos[j], j + 1, rq, enc, out)) return false;
        }
        for (int a = 0; a < params.ref_audios_count; a++) {
            int index = -1;
            if (!encode_clip(params.ref_audios[a], enc, out, &index)) return false;
            MiniMaxH3PresentationItem sound;
            sound.kind = 2;
            out->media_items.push_back(std::move(sound));
            out->minimax_reference_blocks.push_back({2, -1, index});
        }
        return true;
    }
    if (!start.empty() && !end.empty()) {
        LOG_INFO("MiniMax-H3 FL2VA");
    } else if (!start.empty()) {
        LOG_INFO("MiniMax-H3 I2VA");
    } else if (!end.empty()) {
        LOG_INFO("MiniMax-H3 end-frame conditioning");
    }
    // Without either image both calls succeed and append nothing. With 22 frames the two indices
    // are 0 and 21.
    return add_keyframe(start, 0, "start", rq, enc, out) && add_keyframe(end, rq.frames - 1, "end", rq, enc, out);
}

// input_pos is set when there are keyframes and otherwise left as the condition had it.
void attach_to_condition(const ImageGenerationLatents& latents, SDCondition* c) {
    c->ref_latents   = latents.minimax_ref_latents;
    c->extra_tensors = latents.minimax_ref_audio_latents;
    c->extra_values  = std::make_shared<const std::vector<MiniMaxH3ReferenceBlock>>(latents.minimax_reference_blocks);
    if (!latents.keyframe_frame_indices.empty()) {
        const int64_t n = static_cast<int64_t>(latents.keyframe_frame_indices.size());
        c->input_pos    = sd::Tensor<int>({n}, latents.keyframe_frame_indices);
    }
}

// Both outputs are cleared first, so packed must not be the same object as either of them.
void split_sampled_latent(const sd::Tensor<float>& packed, int audio_frames, sd::Tensor<float>* video,
                          sd::Tensor<float>* audio) {
    *video = sd::Tensor<float>();
    *audio = sd::Tensor<float>();
    if (packed.empty() || !(packed.dim() == 4 || (packed.dim() == 5 && packed.shape()[4] == 1))) {
        *video = packed;
        return;
    }
    const auto& s = packed.shape();
    if (s[3] <= kVideoChannels) {
        *video = packed;
        return;
    }
    *video                     = sd::ops::slice(packed, 3, 0, kVideoChannels);
    const int64_t video_values = s[0] * s[1] * s[2] * kVideoChannels;
    const int64_t audio_values = static_cast<int64_t>(audio_frames) * 2 * kAudioChannels;
    // Keeps the copy below inside packed. For a 4 x 4 x 2 latent and 37 audio frames, 37 x 2 x 32
    // = 2368 values are needed, so at least 74 channels must follow the video's 24.
    if (audio_frames < 1 || s[0] * s[1] * s[2] * (s[3] - kVideoChannels) < audio_values) return;
    *audio = sd::Tensor<float>({audio_frames, 2, kAudioChannels, 1});
    std::memcpy(audio->data(), packed.data() + video_values, sizeof(float) * static_cast<size_t>(audio_values));
}

}  // namespace minimax_h3_video
