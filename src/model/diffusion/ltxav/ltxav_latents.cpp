/*
 * Carries an audio latent and its denoise mask inside extra channel planes of a video tensor, and
 * takes the audio out again. The channel axis is outermost in memory, so packing is a plain append
 * and unpacking is one copy from an offset. Packing rounds the audio up to whole planes, so the
 * caller keeps the frame count and passes it back to unpack. The remaining functions build token
 * positions, write condition frames into a latent and its mask, and change the audio length; they
 * share no state.
 */
#include "model/diffusion/ltxav/ltxav_latents.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/platform/util.h"

namespace LTXV {

namespace {

bool video_rank_ok(const sd::Tensor<float>& v) {
    return v.dim() == 4 || (v.dim() == 5 && v.shape()[4] == 1);
}

bool audio_rank_ok(const sd::Tensor<float>& a) {
    return a.dim() == 3 || (a.dim() == 4 && a.shape()[3] == 1);
}

bool check_pair(const sd::Tensor<float>& video, const sd::Tensor<float>& audio, const char* what) {
    if (video.empty() || !video_rank_ok(video)) {
        LOG_ERROR("ltxav: %s: the video latent must be [W, H, T, C] (got %s)", what,
                  sd::tensor_shape_to_string(video.shape()).c_str());
        return false;
    }
    if (!audio_rank_ok(audio)) {
        LOG_ERROR("ltxav: %s: the audio latent must be [16, L, 8] (got %s)", what,
                  sd::tensor_shape_to_string(audio.shape()).c_str());
        return false;
    }
    return true;
}

int64_t plane_of(const sd::Tensor<float>& v) { return v.shape()[0] * v.shape()[1] * v.shape()[2]; }

// Rounds up to whole planes: a 5x5x4 latent has 100 values per plane and 3 audio frames hold 16 *
// 3 * 8 = 384, so (100 + 383) / 100 gives 4 planes with 16 values of padding.
int64_t audio_planes(const sd::Tensor<float>& video, const sd::Tensor<float>& audio) {
    const int64_t S = plane_of(video);
    return (S + audio.numel() - 1) / S;
}

std::vector<int64_t> with_channels(const sd::Tensor<float>& v, int64_t channels) {
    std::vector<int64_t> s = v.shape();
    s[3]                   = channels;
    return s;
}

}  // namespace

sd::Tensor<float> pack_ltxav_audio_and_video_latents(const sd::Tensor<float>& video, const sd::Tensor<float>& audio) {
    if (audio.empty()) return video;
    if (!check_pair(video, audio, "packing")) return {};
    const int64_t A = audio_planes(video, audio);
    sd::Tensor<float> out(with_channels(video, video.shape()[3] + A));
    // Zeroes the whole tensor first, because the audio copy may end before its last plane does.
    std::fill(out.data(), out.data() + out.numel(), 0.f);
    std::memcpy(out.data(), video.data(), sizeof(float) * (size_t)video.numel());
    std::memcpy(out.data() + video.numel(), audio.data(), sizeof(float) * (size_t)audio.numel());
    return out;
}

sd::Tensor<float> unpack_ltxav_audio_latent(const sd::Tensor<float>& packed, int L, int C) {
    if (packed.empty() || L <= 0) return {};
    if (!video_rank_ok(packed)) {
        LOG_ERROR("ltxav: the packed latent must be [W, H, T, C] (got %s)",
                  sd::tensor_shape_to_string(packed.shape()).c_str());
        return {};
    }
    const int64_t S = plane_of(packed), Cp = packed.shape()[3];
    // A frame holds 16 * 8 = 128 values. With 100 values per plane and 4 audio planes, 3 frames
    // (384 values) fit in 400, while 4 frames (512) return empty.
    if (C < 0 || C >= Cp || (int64_t)L * 128 > (Cp - C) * S) return {};
    sd::Tensor<float> out({16, (int64_t)L, 8, 1});
    std::memcpy(out.data(), packed.data() + (int64_t)C * S, sizeof(float) * (size_t)L * 128);
    return out;
}

sd::Tensor<float> make_ltxav_video_denoise_mask(const sd::Tensor<float>& latent) {
    if (latent.empty() || latent.dim() < 3) return {};
    sd::Tensor<float> m({latent.shape()[0], latent.shape()[1], latent.shape()[2], 1, 1});
    std::fill(m.data(), m.data() + m.numel(), 1.f);
    return m;
}

sd::Tensor<float> pack_ltxav_audio_and_video_denoise_mask(const sd::Tensor<float>& mask,
                                                          const sd::Tensor<float>& video,
                                                          const sd::Tensor<float>& audio) {
    if (mask.empty() || audio.empty()) return mask;
    if (!check_pair(video, audio, "mask packing")) return {};
    // The rank has to match as well, so the five-axis mask from make_ltxav_video_denoise_mask goes
    // with a five-axis latent. Channel axis 3 is left out of this comparison and judged below.
    bool fits = mask.dim() == video.dim();
    for (int d : {0, 1, 2, 4}) {
        if (fits && d < video.dim() && mask.shape()[(size_t)d] != video.shape()[(size_t)d]) fits = false;
    }
    if (!fits) {
        LOG_ERROR("ltxav: the denoise mask %s does not fit the latent %s",
                  sd::tensor_shape_to_string(mask.shape()).c_str(), sd::tensor_shape_to_string(video.shape()).c_str());
        return {};
    }
    const int64_t C = video.shape()[3], A = audio_planes(video, audio), mc = mask.shape()[3], S = plane_of(video);
    // Tested before the 1-or-C rule, which would refuse an already packed mask.
    if (mc == C + A) return mask;
    if (mc != 1 && mc != C) {
        LOG_ERROR("ltxav: a denoise mask has 1 or %lld channels (got %lld)", (long long)C, (long long)mc);
        return {};
    }
    sd::Tensor<float> out(with_channels(video, C + A));
    for (int64_t c = 0; c < C; c++) {
        const float* src = mask.data() + (mc == 1 ? 0 : c * S);
        std::memcpy(out.data() + c * S, src, sizeof(float) * (size_t)S);
    }
    std::fill(out.data() + C * S, out.data() + out.numel(), 1.f);
    return out;
}

sd::Tensor<float> build_ltxv_video_positions(int64_t W, int64_t H, int64_t T, int64_t K, int f, int fps, int s) {
    if (W <= 0 || H <= 0 || T <= 0 || K < 0 || fps <= 0) {
        LOG_ERROR("ltxav: positions need a positive grid and frame rate (%lldx%lldx%lld, %lld keyframes, %d fps)",
                  (long long)W, (long long)H, (long long)T, (long long)K, fps);
        return {};
    }
    const int64_t N = W * H * (T + K);
    sd::Tensor<float> p({2, 3, N, 1});
    float* d       = p.data();
    int64_t i      = 0;
    const float rf = (float)fps;
    // The index i runs on across calls, so tokens come out frame by frame, with columns fastest
    // inside rows.
    auto write     = [&](float t0, float t1) {
        for (int64_t h = 0; h < H; h++) {
            for (int64_t w = 0; w < W; w++, i++) {
                const float v[6] = {t0, t1, (float)(h * s), (float)((h + 1) * s), (float)(w * s), (float)((w + 1) * s)};
                std::memcpy(d + 6 * i, v, sizeof(v));
            }
        }
    };
    for (int64_t t = 0; t < T; t++) {
        // Latent frame t ends at pixel frame 8t + 1 and starts 8 earlier; the clamp matters for t
        // = 0. Frame 0 spans 0 to 1 and frame 1 spans 1 to 9, divided by the frame rate to give
        // seconds.
        write(std::max((float)(8 * t) + 1.f - 8.f, 0.f) / rf, ((float)(8 * t + 8) + 1.f - 8.f) / rf);
    }
    for (int64_t k = 0; k < K; k++) {
        // A keyframe spans one pixel frame instead of 8: with f = 40, k = 1 gives 48 to 49.
        write((float)(f + 8 * k) / rf, (float)(f + 8 * k + 1) / rf);
    }
    return p;
}

// All checks come before the first write, so a false return leaves latent and mask unchanged.
bool apply_ltxav_condition_by_latent_index(sd::Tensor<float>& latent, sd::Tensor<float>& mask,
                                           const sd::Tensor<float>& cond, int64_t start, const std::string& name,
                                           float mask_value) {
    if (latent.empty() || mask.empty()) return false;
    // Reads absent axes as 1, so tensors of different rank can be compared; the element count
    // below then rejects a condition with further axes larger than 1.
    auto dim = [](const sd::Tensor<float>& t, size_t i) { return i < t.shape().size() ? t.shape()[i] : (int64_t)1; };
    if (cond.empty() || dim(cond, 0) != dim(latent, 0) || dim(cond, 1) != dim(latent, 1) ||
        dim(cond, 3) != dim(latent, 3) || cond.numel() != dim(cond, 0) * dim(cond, 1) * dim(cond, 2) * dim(cond, 3)) {
        LOG_ERROR("invalid LTXAV %s condition latent shape", name.c_str());
        return false;
    }
    const int64_t length = dim(cond, 2), frames = dim(latent, 2);
    if (length <= 0 || start < 0 || start + length > frames) {
        LOG_ERROR("invalid LTXAV %s image latent range: start=%lld, length=%lld, latent_frames=%lld", name.c_str(),
                  (long long)start, (long long)length, (long long)frames);
        return false;
    }
    if (dim(mask, 0) != dim(latent, 0) || dim(mask, 1) != dim(latent, 1) || dim(mask, 2) != frames) {
        LOG_ERROR("invalid LTXAV %s denoise mask shape", name.c_str());
        return false;
    }
    const int64_t plane = dim(latent, 0) * dim(latent, 1);
    for (int64_t c = 0; c < dim(latent, 3); c++) {
        // Channels are outermost, so the condition's frames are spread over the latent and the
        // copy runs per channel. With 5 latent frames and start 2, channel 1 is written from plane
        // 1 * 5 + 2 = 7.
        std::memcpy(latent.data() + (c * frames + start) * plane, cond.data() + c * length * plane,
                    sizeof(float) * (size_t)(length * plane));
    }
    const int64_t mc = mask.numel() / (plane * frames);
    for (int64_t c = 0; c < mc; c++) {
        float* m = mask.data() + (c * frames + start) * plane;
        std::fill(m, m + length * plane, mask_value);
    }
    return true;
}

sd::Tensor<float> resize_ltxav_audio_latent(const sd::Tensor<float>& audio, int target) {
    if (target <= 0) return {};
    sd::Tensor<float> out({16, (int64_t)target, 8, 1});
    std::fill(out.data(), out.data() + out.numel(), 0.f);
    if (audio.empty()) return out;
    if (!audio_rank_ok(audio) || audio.shape()[0] != 16 || audio.shape()[2] != 8) {
        LOG_ERROR("ltxav: the audio latent must be [16, L, 8] (got %s)", sd::tensor_shape_to_string(audio.shape()).c_str());
        return {};
    }
    const int64_t L = audio.shape()[1], keep = std::min<int64_t>(L, target);
    for (int64_t c = 0; c < 8; c++) {
        // Copied per channel because the channel stride changes from L * 16 to target * 16: going
        // from 3 to 5 frames, channel 1 moves from element 48 to 80. One copy of the whole block
        // would mix channels.
        std::memcpy(out.data() + c * target * 16, audio.data() + c * L * 16, sizeof(float) * (size_t)(keep * 16));
    }
    return out;
}

}  // namespace LTXV
