// Host side of the MiniMax H3 runner: the packed sequence layout (positions,
// modulation spans, source segments), the diffusion times of a call and the
// timestep inputs. Everything here is checked before a graph is built, so a
// request the layout cannot place fails with a message.
#include <cmath>
#include <set>

#include "model/diffusion/minimax_h3/minimax_h3.h"

namespace MiniMaxH3 {

namespace {

// One pixel frame in time units (one unit is one audio latent frame).
constexpr float kFrameTime = 1.6666666f;
const char* kinds[] = {"image", "video", "audio", "video with audio"};

// Matches by exact float equality and appends only when absent, so equal times share one entry.
// Callers keep the returned index, so entries must not be reordered later.
void add_time(std::vector<float>& values, float t, int* index) {
    for (size_t i = 0; i < values.size(); i++) {
        if (values[i] == t) {
            *index = (int)i;
            return;
        }
    }
    values.push_back(t);
    *index = (int)values.size() - 1;
}

}  // namespace

// Coordinates of one latent axis, one per two cells, centred on 16. s is the square root of the
// latent area, which gives both sides the same step. A 64x64 latent yields 0..31 on each axis;
// 128x32 also has s = 64 and yields -16..47 across and 8..23 down. An axis shorter than 2 yields
// nothing.
std::vector<float> spatial_axis(int64_t n, float s) {
    std::vector<float> out;
    const int64_t count = n / 2;
    if (n < 2) {
        return out;
    }
    const float r = (float)n / s;
    for (int64_t i = 0; i < count; i++) {
        out.push_back(((float)i * (r / (float)count) + (1.f - r) * 0.5f) * 32.f);
    }
    return out;
}

// Pixel frames covered by latent frame k. The pattern restarts every five latent frames, which
// together cover 17 pixel frames. k must not be negative.
int video_span(int64_t k) {
    static const int spans[5] = {1, 4, 4, 4, 4};
    return spans[k % 5];
}

StepTimes step_times(float timestep, float e, float f) {
    StepTimes st;
    float s = timestep / 1000.f;
    s       = std::max(1e-6f, s);
    s       = std::min(1.f, s);
    st.t_video        = 1.f - s;
    // Inverts the shift s = e*u / (1 + (e-1)*u) to recover u, then applies the same form with f to
    // get the audio level. When e equals f the two steps cancel and audio follows the video time.
    const float s_u   = s / ((1.f - e) * s + e);
    const float g     = (f - 1.f) * s_u + 1.f;
    st.t_audio        = 1.f - f * s_u / g;
    // These floors keep reference tokens close to time 1 at every step. At timestep 0.5, t_video
    // is already 0.9995, so the video reference equals it and shares its index.
    st.t_video_ref    = std::max(0.999f, st.t_video);
    st.t_audio_ref    = std::max(1.f, st.t_audio);
    add_time(st.values, st.t_video, &st.i_v);
    add_time(st.values, st.t_audio, &st.i_a);
    add_time(st.values, st.t_video_ref, &st.i_vr);
    add_time(st.values, st.t_audio_ref, &st.i_ar);
    // audio_rate is the derivative of the audio level with respect to the video level: f / g^2
    // divided by e / d^2.
    const float d = 1.f + (e - 1.f) * s_u;
    st.audio_rate = f * d * d / (e * g * g);
    return st;
}

// All checks run before the first token is placed. On failure *error is set and *out holds nothing
// but the time values; on success the segments and spans cover the sequence in placement order.
bool build_layout(const LayoutRequest& rq, const StepTimes& times, const Config& config, PackedSequenceLayout* out,
                  std::string* error) {
    auto fail = [&](const std::string& why) {
        *error = "minimax_h3: " + why;
        return false;
    };
    PackedSequenceLayout& ly = *out;
    ly                       = PackedSequenceLayout();
    ly.time_values           = times.values;
    const int64_t ph = config.patch_h, pw = config.patch_w, pt = config.patch_t;
    // The minimum of one patch per axis is needed because a size of 0 would pass the remainder
    // tests.
    auto fits = [&](const LayoutRequest::Video& v) {
        return v.W >= pw && v.H >= ph && v.T >= pt && v.W % pw == 0 && v.H % ph == 0 && v.T % pt == 0;
    };
    if (!fits(rq.target)) {
        return fail("the latent (" + std::to_string(rq.target.W) + "x" + std::to_string(rq.target.H) + "x" +
                    std::to_string(rq.target.T) + ") is not a whole number of " + std::to_string(pw) + "x" +
                    std::to_string(ph) + " patches");
    }
    for (size_t j = 0; j < rq.condition_videos.size(); j++) {
        if (!fits(rq.condition_videos[j])) {
            return fail("condition video " + std::to_string(j) + " is not a whole number of patches");
        }
    }
    if (rq.audio_frames < 1) {
        return fail("the request carries no audio (the network predicts video and audio together)");
    }
    if (rq.text_tokens < 1) {
        return fail("the request carries no text");
    }
    if (!rq.token_types.empty() && (int64_t)rq.token_types.size() < rq.text_tokens) {
        return fail("token types (" + std::to_string(rq.token_types.size()) + ") are fewer than the text tokens (" +
                    std::to_string(rq.text_tokens) + ")");
    }
    // A type is added to three times the time index to form a modulation row, so a value of 3
    // would land in the rows of the next time. Types beyond the text length are ignored.
    for (int64_t k = 0; k < (int64_t)rq.token_types.size() && k < rq.text_tokens; k++) {
        if (rq.token_types[(size_t)k] < 0 || rq.token_types[(size_t)k] > 2) {
            return fail("token type " + std::to_string(rq.token_types[(size_t)k]) + " is not 0, 1 or 2");
        }
    }
    // Without reference blocks the condition videos act as keyframes, and an empty flag list puts
    // them all at the start.
    const bool keyframes = rq.reference_blocks.empty();
    if (keyframes && !rq.keyframe_at_end.empty() && rq.keyframe_at_end.size() < rq.condition_videos.size()) {
        return fail("keyframe flags (" + std::to_string(rq.keyframe_at_end.size()) +
                    ") are fewer than the keyframes (" + std::to_string(rq.condition_videos.size()) + ")");
    }
    for (size_t b = 0; b < rq.reference_blocks.size(); b++) {
        const MiniMaxH3ReferenceBlock& block = rq.reference_blocks[b];
        const std::string what               = "reference " + std::to_string(b);
        if (block.kind < 0 || block.kind > 3) {
            return fail(what + " has kind " + std::to_string(block.kind));
        }
        if (block.video_index >= (int32_t)rq.condition_videos.size()) {
            return fail(what + " names video " + std::to_string(block.video_index) + " of " +
                        std::to_string(rq.condition_videos.size()));
        }
        if (block.audio_index >= (int32_t)rq.condition_audio_frames.size()) {
            return fail(what + " names audio " + std::to_string(block.audio_index) + " of " +
                        std::to_string(rq.condition_audio_frames.size()));
        }
        // A negative index means the block names no such source. Kind 3 needs both sources, kinds
        // 0 and 1 need a video, and kind 2 needs audio but may also name a video, which then
        // supplies the audio's x positions.
        const bool has_video = block.video_index >= 0, has_audio = block.audio_index >= 0;
        if ((block.kind == 2 || block.kind == 3) && !has_audio) {
            return fail(what + " (" + kinds[block.kind] + ") names no audio");
        }
        if (block.kind != 2 && !has_video) {
            return fail(what + " (" + kinds[block.kind] + ") names no video");
        }
        if (has_audio && rq.condition_audio_frames[(size_t)block.audio_index] < 1) {
            return fail(what + " names an empty audio clip");
        }
    }

    auto push_pos = [&](float t, float y, float x) {
        ly.positions.push_back(t);
        ly.positions.push_back(y);
        ly.positions.push_back(x);
    };
    auto tokens = [&]() { return (int64_t)ly.positions.size() / 3; };
    // Ranges are half open. The row is 3 * time index plus a type: 0 for video, 2 for audio, and
    // the token's own type for text.
    auto add_span = [&](int64_t start, int64_t end, int64_t row) { ly.modulation_spans.push_back({start, end, row}); };
    auto add_segment = [&](int64_t start, int64_t end, int32_t kind, int32_t source) {
        ly.segments.push_back({start, end, kind, source});
    };

    // Text: positions (k, 0, 0), spans by runs of equal token type.
    const int64_t L = rq.text_tokens;
    for (int64_t k = 0; k < L; k++) push_pos((float)k, 0.f, 0.f);
    add_segment(0, L, kSegmentText, -1);
    {
        // Text without types counts as type 1. Types 1, 1, 0 give the spans [0, 2) and [2, 3);
        // testing k == L first closes the last run without reading past the end.
        auto type_of = [&](int64_t k) { return rq.token_types.empty() ? 1 : rq.token_types[(size_t)k]; };
        int64_t run  = 0;
        for (int64_t k = 1; k <= L; k++) {
            if (k == L || type_of(k) != type_of(run)) {
                add_span(run, k, 3 * times.i_v + type_of(run));
                run = k;
            }
        }
    }
    // The time cursor starts just after the last text position, L - 1.
    float c = (float)L;

    const LayoutRequest::Video& tg = rq.target;
    auto axes = [&](const LayoutRequest::Video& v, std::vector<float>* xs, std::vector<float>* ys) {
        const float s = std::sqrt((float)(v.W * v.H));
        *xs           = spatial_axis(v.W, s);
        *ys           = spatial_axis(v.H, s);
    };
    std::vector<float> txs, tys;
    axes(tg, &txs, &tys);

    // Places the visual tokens of one latent from time tau; frames advance
    // by their pixel span unless `hold` (keyframes share one time).
    auto place_frames = [&](const LayoutRequest::Video& v, float tau, bool hold) {
        // Tokens go row by row within a frame. The returned time is where the next item may start:
        // three latent frames cover 1 + 4 + 4 = 9 pixel frames, or about 15 units.
        std::vector<float> xs, ys;
        axes(v, &xs, &ys);
        for (int64_t k = 0; k < v.T; k++) {
            for (float y : ys) {
                for (float x : xs) push_pos(tau, y, x);
            }
            if (!hold) tau += (float)video_span(k) * kFrameTime;
        }
        return tau;
    };
    // Writes two tokens per audio frame: one full pass over the times at the first x, then a
    // second pass over the same times at the last x.
    auto place_audio = [&](int64_t frames, float t0, float x_first, float x_last) {
        for (int64_t k = 0; k < frames; k++) push_pos(t0 + (float)k, 0.f, x_first);
        for (int64_t k = 0; k < frames; k++) push_pos(t0 + (float)k, 0.f, x_last);
    };

    if (keyframes) {
        float D = 0.f;
        for (int64_t k = 0; k < tg.T; k++) D += (float)video_span(k) * kFrameTime;
        for (size_t j = 0; j < rq.condition_videos.size(); j++) {
            const bool at_end = !rq.keyframe_at_end.empty() && rq.keyframe_at_end[j] != 0;
            // An end keyframe sits on the last pixel frame of the target, one frame time before
            // its end. The cursor c does not move, so keyframes overlap the target in time.
            const float tau   = at_end ? c + D - kFrameTime : c;
            const int64_t s0  = tokens();
            place_frames(rq.condition_videos[j], tau, true);
            add_segment(s0, tokens(), kSegmentConditionVideo, (int32_t)j);
            add_span(s0, tokens(), 3 * times.i_vr);
        }
    } else {
        for (const MiniMaxH3ReferenceBlock& block : rq.reference_blocks) {
            // Audio and video of one block both start at c0, and the cursor moves to the later
            // end. Ten audio frames with three latent video frames advance it by about 15, not 25.
            const float c0 = c;
            const LayoutRequest::Video* ref_video =
                block.video_index >= 0 ? &rq.condition_videos[(size_t)block.video_index] : nullptr;
            if (block.kind == 2 || block.kind == 3) {
                const int64_t frames = rq.condition_audio_frames[(size_t)block.audio_index];
                std::vector<float> xs = txs, ys;
                if (ref_video != nullptr) axes(*ref_video, &xs, &ys);
                const int64_t s0 = tokens();
                place_audio(frames, c0, xs.front(), xs.back());
                add_segment(s0, tokens(), kSegmentConditionAudio, block.audio_index);
                add_span(s0, tokens(), 3 * times.i_ar + 2);
                c = std::max(c0 + (float)frames, c0);
                // Audio-only blocks leave here, as ref_video may be null for them. The checks
                // above guarantee a video for the other kinds.
                if (block.kind == 2) continue;
            }
            const int64_t s0 = tokens();
            const float tau  = place_frames(*ref_video, c0, false);
            add_segment(s0, tokens(), kSegmentConditionVideo, block.video_index);
            add_span(s0, tokens(), 3 * times.i_vr);
            // An image takes one time unit, whatever its latent frame count.
            c = block.kind == 0 ? std::max(c0 + 1.f, c) : std::max(tau, c);
        }
    }

    // Target audio, then the target video, both from the cursor.
    const int64_t A  = rq.audio_frames;
    int64_t s0       = tokens();
    place_audio(A, c, txs.front(), txs.back());
    add_segment(s0, tokens(), kSegmentTargetAudio, -1);
    add_span(s0, tokens(), 3 * times.i_a + 2);
    // The target spans carry the plain time index, unlike modulation_spans, which carry the row
    // built from it.
    ly.audio_target_span = {s0, tokens(), times.i_a};
    s0                   = tokens();
    place_frames(tg, c, false);
    add_segment(s0, tokens(), kSegmentTargetVideo, -1);
    add_span(s0, tokens(), 3 * times.i_v);
    ly.video_target_span = {s0, tokens(), times.i_v};
    return true;
}

// Finds the two neighbouring rows and the blend weight for each time in a table of R rows spread
// over 0..1. With R = 5, t = 0.6 gives p = 2.4, rows 2 and 3, weight 0.4. R must be at least 2, or
// the lower row becomes negative.
void table_rows(const std::vector<float>& times, int64_t R, std::vector<int32_t>* lo, std::vector<int32_t>* hi,
                std::vector<float>* weight) {
    lo->clear();
    hi->clear();
    weight->clear();
    for (float t : times) {
        float p;
        int64_t l;
        if (t > 1.f) {
            p = (float)(R - 1);
            l = R - 2;
        } else {
            p = std::max(t, 0.f) * (float)(R - 1);
            // Capping at R - 2 keeps the upper row inside the table: t = 1 yields the last pair
            // with weight 1, the same result as any larger t.
            l = std::min<int64_t>(R - 2, (int64_t)std::floor(p));
        }
        lo->push_back((int32_t)l);
        hi->push_back((int32_t)(l + 1));
        weight->push_back(p - (float)l);
    }
}

// One row of dim values per time, cosines first and sines second. For dim = 4 the frequencies are
// 1 and 0.01. An odd dim leaves the last value at zero, and dim <= 1 returns before dividing by
// half.
std::vector<float> timestep_embedding(const std::vector<float>& times, int64_t dim) {
    std::vector<float> out((size_t)(dim * (int64_t)times.size()), 0.f);
    const int64_t half = dim / 2;
    if (dim <= 1) return out;
    std::vector<float> omega((size_t)half);
    for (int64_t j = 0; j < half; j++) {
        omega[(size_t)j] = (float)std::exp(-std::log(10000.0) * (double)j / (double)half);
    }
    for (size_t k = 0; k < times.size(); k++) {
        float* row = out.data() + k * (size_t)dim;
        for (int64_t j = 0; j < half; j++) {
            const float a         = times[k] * omega[(size_t)j];
            row[j]                = std::cos(a);
            row[half + j]         = std::sin(a);
        }
    }
    return out;
}

}  // namespace MiniMaxH3
