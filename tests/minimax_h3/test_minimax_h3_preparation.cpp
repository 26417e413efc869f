// MiniMax-H3 keyframe and reference preparation with stand-in autoencoders:
// the sizes references are resized to, the 24 fps resampling of reference
// videos, the resampled waveform of reference sound, the light noise on the
// reference latents, the lists handed to the conditioner and the runner,
// the refusals, and the split of a sampled latent into video and sound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "model/diffusion/ltxav/ltxav_latents.h"
#include "pipeline/video_minimax_h3.h"

namespace {

using namespace minimax_h3_video;

// A stand-in video autoencoder: 16x spatial, 4x temporal (first frame
// alone), 24 channels, every value the mean of the pixels; it records the
// shapes it was given.
struct FakeVideoEncoder {
    std::vector<std::vector<int64_t>> calls;
    bool fail = false;
    sd::Tensor<float> operator()(const sd::Tensor<float>& px) {
        calls.push_back(px.shape());
        if (fail) return {};
        double sum = 0;
        for (int64_t i = 0; i < px.numel(); i++) sum += px.data()[i];
        const auto& s = px.shape();
        return sd::Tensor<float>::full({s[0] / 16, s[1] / 16, (s[2] - 1) / 4 + 1, 24, 1},
                                       static_cast<float>(sum / px.numel()));
    }
};

struct FakeAudioEncoder {
    std::vector<sd::Tensor<float>> waves;
    sd::Tensor<float> operator()(const sd::Tensor<float>& w) {
        waves.push_back(w);
        return sd::Tensor<float>::full({w.shape()[0] / 800, 2, 32, 1}, static_cast<float>(waves.size()));
    }
};

// An interleaved 8-bit image of one colour.
struct Picture {
    std::vector<uint8_t> bytes;
    sd_image_t image{};
    Picture(uint32_t w, uint32_t h, uint8_t value, uint32_t channels = 3)
        : bytes((size_t)w * h * channels, value) {
        image = {w, h, channels, bytes.data()};
    }
};

struct Clip {
    std::vector<float> data;
    sd_audio_t audio{};
    Clip(uint32_t rate, uint32_t channels, std::vector<float> values) : data(std::move(values)) {
        audio = {rate, channels, channels == 0 ? 0 : data.size() / channels, data.data()};
    }
};

// Every engine line of info level and above while it lives.
class Lines {
public:
    bool has(const std::string& part) { return text().find(part) != std::string::npos; }
    const std::string& text() {
        all_ += qd_test::InfoLog::take();
        return all_;
    }

private:
    qd_test::InfoLog log_;
    std::string all_;
};

Request request_512() {
    Request r;
    r.width  = 512;
    r.height = 512;
    r.frames = 22;
    r.fps    = 24;
    r.seed   = 7;
    return r;
}

sd_vid_gen_params_t blank_params() {
    sd_vid_gen_params_t p;
    sd_vid_gen_params_init(&p);
    return p;
}

TEST(MiniMaxH3Preparation, Sizes) {
    EXPECT_EQ(audio_latent_frames(22, 24), 37);
    EXPECT_EQ(audio_latent_frames(5, 24), 8);
    EXPECT_EQ(audio_latent_frames(1, 1000), 1);

    struct ImageCase {
        int64_t w, h, W, H, want_w, want_h;
    };
    const ImageCase images[] = {
        {2048, 1024, 512, 512, 736, 352},  // scaled down to the request's area
        {256, 256, 512, 512, 256, 256},    // smaller: unchanged
        {250, 90, 512, 512, 256, 96},      // smaller: snapped to 32
        {10, 10, 512, 512, 32, 32},        // at least 32
    };
    for (const auto& c : images) {
        const auto got = reference_image_size(c.w, c.h, c.W, c.H);
        EXPECT_EQ(got.first, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(got.second, c.want_h) << c.w << "x" << c.h;
    }

    struct VideoCase {
        int64_t w, h, want_w, want_h;
    };
    const VideoCase videos[] = {
        {1920, 1080, 1344, 768},  // over the pixel budget
        {1080, 1920, 768, 1344},  // portrait
        {1024, 1024, 768, 768},   // square: 768 on each side, within the budget
        {100, 60, 96, 64},        // smaller than the target: only snapped
    };
    for (const auto& c : videos) {
        const auto got = reference_video_size(c.w, c.h);
        EXPECT_EQ(got.first, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(got.second, c.want_h) << c.w << "x" << c.h;
    }
}

TEST(MiniMaxH3Preparation, ReferenceVideoResampling) {
    struct Case {
        int frame_count, fps, F, want_n;
        std::vector<int> want_sources;  // checked when not empty
    };
    const Case cases[] = {
        {10, 30, 22, 5, {0, 1, 2, 3, 5}},  // 8 at 24 fps, lowered to 5
        {4, 24, 22, 0, {}},                // too short
        {100, 24, 22, 22, {}},             // capped by the request
        {30, 24, 39, 22, {}},              // lowered to 17m + 5
        {6, 12, 22, 5, {0, 0, 1, 1, 2}},   // slower clips repeat frames
        {5, 0, 22, 5, {0, 1, 2, 3, 4}},    // unknown rate: 24
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reference_video_frames(c.frame_count, c.fps, c.F), c.want_n) << c.frame_count << "@" << c.fps;
        if (!c.want_sources.empty()) {
            EXPECT_EQ(reference_video_sources(c.want_n, c.frame_count, c.fps), c.want_sources);
        }
    }
}

TEST(MiniMaxH3Preparation, ReferenceWaveform) {
    // One sample at the encoder's rate: one padded frame.
    {
        Clip one(32000, 1, {0.5f});
        const sd::Tensor<float> w = reference_waveform(one.audio, 32000);
        ASSERT_EQ(w.shape(), (std::vector<int64_t>{800, 2, 1, 1}));
        EXPECT_FLOAT_EQ(w.data()[0], 0.5f);    // mono fills both planes
        EXPECT_FLOAT_EQ(w.data()[800], 0.5f);
        EXPECT_FLOAT_EQ(w.data()[1], 0.0f);
    }
    // Three channels: the first two are used; values clamped.
    {
        Clip three(32000, 3, {0.1f, -0.2f, 0.9f, 2.0f, -3.0f, 0.9f});
        const sd::Tensor<float> w = reference_waveform(three.audio, 32000);
        ASSERT_EQ(w.shape()[0], 800);
        EXPECT_FLOAT_EQ(w.data()[0], 0.1f);
        EXPECT_FLOAT_EQ(w.data()[1], 1.0f);
        EXPECT_FLOAT_EQ(w.data()[800], -0.2f);
        EXPECT_FLOAT_EQ(w.data()[801], -1.0f);
    }
    // Half the rate: every other sample lies halfway between two sources;
    // the last source sample is held.
    {
        Clip slow(16000, 2, {0.f, 0.f, 0.4f, -0.4f, 0.8f, -0.8f});
        const sd::Tensor<float> w = reference_waveform(slow.audio, 32000);
        ASSERT_EQ(w.shape()[0], 800);
        const float want_left[]  = {0.f, 0.2f, 0.4f, 0.6f, 0.8f, 0.8f, 0.f};
        for (int j = 0; j < 7; j++) {
            EXPECT_NEAR(w.data()[j], want_left[j], 1e-6) << j;
            EXPECT_NEAR(w.data()[800 + j], -want_left[j], 1e-6) << j;
        }
    }
    // 1601 samples at 48 kHz: 1067 at 32 kHz, padded to 1600.
    {
        Clip longer(48000, 1, std::vector<float>(1601, 0.25f));
        EXPECT_EQ(reference_waveform(longer.audio, 32000).shape()[0], 1600);
    }
    Clip none(32000, 1, {});
    EXPECT_TRUE(reference_waveform(none.audio, 32000).empty());
    Clip no_rate(0, 1, {0.1f});
    EXPECT_TRUE(reference_waveform(no_rate.audio, 32000).empty());
}

TEST(MiniMaxH3Preparation, ReferenceNoise) {
    const sd::Tensor<float> z = sd::Tensor<float>::full({4, 4, 2, 24, 1}, 1.5f);
    const sd::Tensor<float> a = noised_reference_latent(z, 7);
    const sd::Tensor<float> b = noised_reference_latent(z, 7);
    const sd::Tensor<float> c = noised_reference_latent(z, 8);
    ASSERT_EQ(a.shape(), z.shape());
    double mean = 0, var = 0, differs = 0;
    for (int64_t i = 0; i < a.numel(); i++) {
        EXPECT_EQ(a.data()[i], b.data()[i]);  // each call starts the generator afresh
        const double n = (a.data()[i] - 0.999 * 1.5) / (1.0 - 0.999);
        mean += n;
        var += n * n;
        differs += a.data()[i] != c.data()[i];
    }
    mean /= a.numel();
    var = var / a.numel() - mean * mean;
    EXPECT_NEAR(mean, 0.0, 0.15);  // standard normal noise, 768 values
    EXPECT_NEAR(var, 1.0, 0.2);
    EXPECT_GT(differs, a.numel() / 2);
}

TEST(MiniMaxH3Preparation, Keyframes) {
    struct Case {
        bool start, end;
        const char* log;
        std::vector<int> indices;
    };
    const Case cases[] = {
        {false, false, "", {}},
        {true, false, "MiniMax-H3 I2VA", {0}},
        {false, true, "MiniMax-H3 end-frame conditioning", {21}},
        {true, true, "MiniMax-H3 FL2VA", {0, 21}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        FakeVideoEncoder video;
        Encoders enc;
        enc.video = std::ref(video);
        const sd::Tensor<float> start = c.start ? sd::Tensor<float>::full({512, 512, 3, 1}, 0.25f) : sd::Tensor<float>();
        const sd::Tensor<float> end   = c.end ? sd::Tensor<float>::full({512, 512, 3, 1}, 0.75f) : sd::Tensor<float>();
        ImageGenerationLatents out;
        Lines log;
        ASSERT_TRUE(prepare_latents(blank_params(), start, end, request_512(), enc, &out)) << log.text();
        EXPECT_EQ(out.audio_latent_length, 37);
        EXPECT_EQ(out.audio_latent.shape(), (std::vector<int64_t>{37, 2, 32, 1}));
        EXPECT_EQ(out.keyframe_frame_indices, c.indices);
        ASSERT_EQ(out.minimax_ref_latents.size(), c.indices.size());
        EXPECT_EQ(out.ref_images.size(), c.indices.size());
        EXPECT_TRUE(out.minimax_reference_blocks.empty());
        EXPECT_TRUE(out.media_items.empty());
        for (const auto& shape : video.calls) EXPECT_EQ(shape, (std::vector<int64_t>{512, 512, 1, 3, 1}));
        // The latents are the encoder's, lightly noised: the start keyframe
        // comes first.
        for (size_t k = 0; k < out.minimax_ref_latents.size(); k++) {
            const float want = (c.start && k == 0) ? 0.25f : 0.75f;
            EXPECT_NEAR(out.minimax_ref_latents[k].data()[0], want, 0.01f);
        }
        if (c.log[0] != '\0') {
            EXPECT_TRUE(log.has(c.log)) << log.text();
        }
    }
}

TEST(MiniMaxH3Preparation, References) {
    FakeVideoEncoder video;
    FakeAudioEncoder sound;
    Encoders enc;
    enc.video = std::ref(video);
    enc.audio = std::ref(sound);

    Picture wide(2048, 1024, 255);
    Picture grey(64, 64, 128, 1);
    std::vector<Picture> clip_frames;
    for (int i = 0; i < 10; i++) clip_frames.emplace_back(100, 60, static_cast<uint8_t>(i * 20));
    std::vector<sd_image_t> frames;
    for (auto& p : clip_frames) frames.push_back(p.image);
    Clip own(16000, 2, std::vector<float>(3200, 0.1f));  // 0.1 s
    Clip separate(32000, 1, std::vector<float>(1000, -0.1f));

    const sd_image_t images[] = {wide.image, grey.image};
    sd_reference_video_t videos[2] = {};
    videos[0].frames      = frames.data();
    videos[0].frame_count = 10;
    videos[0].fps         = 30;
    videos[0].audio       = own.audio;
    videos[1].frames      = frames.data();
    videos[1].frame_count = 10;
    videos[1].fps         = 24;
    sd_vid_gen_params_t p = blank_params();
    p.ref_images          = images;
    p.ref_images_count    = 2;
    p.ref_videos          = videos;
    p.ref_videos_count    = 2;
    p.ref_audios          = &separate.audio;
    p.ref_audios_count    = 1;

    ImageGenerationLatents out;
    Lines log;
    ASSERT_TRUE(prepare_latents(p, {}, {}, request_512(), enc, &out)) << log.text();
    EXPECT_TRUE(log.has("MiniMax-H3 Ref2VA: 2 image(s), 2 video(s), 1 audio clip(s)")) << log.text();

    // Encoder inputs: the images at their resized sizes, then each clip at
    // 24 fps (5 frames of the 10 at 30 fps, 5 of the 10 at 24 fps).
    ASSERT_EQ(video.calls.size(), 4u);
    EXPECT_EQ(video.calls[0], (std::vector<int64_t>{736, 352, 1, 3, 1}));
    EXPECT_EQ(video.calls[1], (std::vector<int64_t>{64, 64, 1, 3, 1}));
    EXPECT_EQ(video.calls[2], (std::vector<int64_t>{96, 64, 5, 3, 1}));
    EXPECT_EQ(video.calls[3], (std::vector<int64_t>{96, 64, 5, 3, 1}));
    // Sound: the video's own (0.1 s at 16 kHz -> 3200 samples -> 4 frames),
    // then the separate clip (1000 samples -> 2 frames).
    ASSERT_EQ(sound.waves.size(), 2u);
    EXPECT_EQ(sound.waves[0].shape()[0], 3200);
    EXPECT_EQ(sound.waves[1].shape()[0], 1600);

    struct Block {
        int kind, video, audio;
    };
    const Block want_blocks[] = {{0, 0, -1}, {0, 1, -1}, {3, 2, 0}, {1, 3, -1}, {2, -1, 1}};
    ASSERT_EQ(out.minimax_reference_blocks.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(out.minimax_reference_blocks[i].kind, want_blocks[i].kind) << i;
        EXPECT_EQ(out.minimax_reference_blocks[i].video_index, want_blocks[i].video) << i;
        EXPECT_EQ(out.minimax_reference_blocks[i].audio_index, want_blocks[i].audio) << i;
    }
    EXPECT_EQ(out.minimax_ref_latents.size(), 4u);
    EXPECT_EQ(out.minimax_ref_audio_latents.size(), 2u);
    EXPECT_TRUE(out.ref_images.empty());
    EXPECT_TRUE(out.keyframe_frame_indices.empty());

    // Items: image, image, the first video's sound before its frames, the
    // second video, the clip. A 5-frame clip shows only its first frame.
    const int want_kinds[] = {0, 0, 2, 1, 1, 2};
    ASSERT_EQ(out.media_items.size(), 6u);
    for (size_t i = 0; i < 6; i++) EXPECT_EQ(out.media_items[i].kind, want_kinds[i]) << i;
    EXPECT_EQ(out.media_items[0].frames[0].shape(), (std::vector<int64_t>{736, 352, 3, 1}));
    EXPECT_EQ(out.media_items[1].frames[0].shape(), (std::vector<int64_t>{64, 64, 3, 1}));  // grey to 3 planes
    ASSERT_EQ(out.media_items[3].frames.size(), 1u);
    EXPECT_EQ(out.media_items[3].frame_times, (std::vector<float>{0.f}));
    // Frame 4 of the 30 fps clip is source frame 5 (value 100 / 255).
    EXPECT_NEAR(out.minimax_ref_latents[2].data()[0], (0 + 20 + 40 + 60 + 100) / 5.0 / 255.0, 2e-3);
}

TEST(MiniMaxH3Preparation, Refusals) {
    Picture pic(64, 64, 10);
    std::vector<sd_image_t> few(3, pic.image);
    Clip clip(32000, 1, {0.1f, 0.2f});
    Clip silent(32000, 0, {});
    silent.audio.sample_count = 4;
    silent.audio.data         = clip.data.data();
    sd_reference_video_t short_video{};
    short_video.frames      = few.data();
    short_video.frame_count = 3;
    const sd::Tensor<float> start = sd::Tensor<float>::full({512, 512, 3, 1}, 0.5f);

    struct Case {
        const char* name;
        int images, videos, audios;
        const sd_audio_t* clip;
        bool start, audio_encoder, video_fails, control;
        const char* message;
        bool before_encoding;
    };
    const Case cases[] = {
        {"negative count", -1, 0, 0, &clip.audio, false, true, false, false, "invalid MiniMax-H3 Ref2VA input arrays", true},
        {"references with a start image", 1, 0, 0, &clip.audio, true, true, false, false,
         "keyframes and Ref2VA references cannot be used together", true},
        {"control frames", 0, 0, 0, &clip.audio, false, true, false, true, "control_frames are not implemented", true},
        {"control frames with references", 1, 0, 0, &clip.audio, false, true, false, true,
         "control_frames are not implemented", true},
        {"no audio autoencoder", 0, 0, 1, &clip.audio, false, false, false, false,
         "Ref2VA audio requires --audio-vae with encoder weights", true},
        {"clip without channels", 0, 0, 1, &silent.audio, false, true, false, false,
         "invalid MiniMax-H3 reference audio", true},
        {"short video", 0, 1, 0, &clip.audio, false, true, false, false,
         "reference video 1 needs at least 5 frames at 24 fps", true},
        {"image encoder fails", 1, 0, 0, &clip.audio, false, true, true, false,
         "failed to encode MiniMax-H3 reference image 1", false},
        {"keyframe encoder fails", 0, 0, 0, &clip.audio, true, true, true, false,
         "failed to encode MiniMax-H3 start keyframe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVideoEncoder video;
        video.fail = c.video_fails;
        FakeAudioEncoder sound;
        Encoders enc;
        enc.video = std::ref(video);
        if (c.audio_encoder) enc.audio = std::ref(sound);
        sd_vid_gen_params_t p   = blank_params();
        p.ref_images            = few.data();
        p.ref_images_count      = c.images;
        p.ref_videos            = &short_video;
        p.ref_videos_count      = c.videos;
        p.ref_audios            = c.clip;
        p.ref_audios_count      = c.audios;
        p.control_frames        = few.data();
        p.control_frames_count  = c.control ? 2 : 0;
        ImageGenerationLatents out;
        Lines log;
        EXPECT_FALSE(prepare_latents(p, c.start ? start : sd::Tensor<float>(), {}, request_512(), enc, &out));
        EXPECT_TRUE(log.has(c.message)) << log.text();
        // Request-level refusals come before anything is encoded.
        if (c.before_encoding) {
            EXPECT_TRUE(video.calls.empty());
        }
    }
    // Null arrays with positive counts.
    sd_vid_gen_params_t p = blank_params();
    p.ref_videos_count    = 1;
    FakeVideoEncoder video;
    Encoders enc;
    enc.video = std::ref(video);
    ImageGenerationLatents out;
    Lines log;
    EXPECT_FALSE(prepare_latents(p, {}, {}, request_512(), enc, &out));
    EXPECT_TRUE(log.has("invalid MiniMax-H3 Ref2VA input arrays"));
}

// The packed latent the sampler holds splits back into the video channels
// and the sound values behind them.
TEST(MiniMaxH3Preparation, SplitSampledLatent) {
    struct Case {
        int64_t w, h, t;
        int L;
    };
    const Case cases[] = {{4, 4, 2, 8}, {2, 2, 2, 37}, {6, 4, 7, 155}};
    for (const auto& c : cases) {
        sd::Tensor<float> v({c.w, c.h, c.t, 24, 1});
        for (int64_t i = 0; i < v.numel(); i++) v.data()[i] = static_cast<float>(i % 97) * 0.01f;
        sd::Tensor<float> a({c.L, 2, 32, 1});
        for (int64_t i = 0; i < a.numel(); i++) a.data()[i] = -static_cast<float>(i % 89) * 0.01f - 1.f;
        const sd::Tensor<float> packed = LTXV::pack_ltxav_audio_and_video_latents(v, a);
        ASSERT_FALSE(packed.empty());
        sd::Tensor<float> video, audio;
        split_sampled_latent(packed, c.L, &video, &audio);
        ASSERT_EQ(video.shape(), v.shape());
        ASSERT_EQ(audio.shape(), a.shape());
        for (int64_t i = 0; i < v.numel(); i++) ASSERT_EQ(video.data()[i], v.data()[i]);
        for (int64_t i = 0; i < a.numel(); i++) ASSERT_EQ(audio.data()[i], a.data()[i]);
        // More sound than the planes hold: the video only.
        split_sampled_latent(packed, c.L * 1000, &video, &audio);
        EXPECT_EQ(video.shape(), v.shape());
        EXPECT_TRUE(audio.empty());
    }
}

}  // namespace
