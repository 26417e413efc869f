#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/fixture_model.h"
#include "model/diffusion/ltxav/ltxav_latents.h"

namespace {

std::vector<float> values(const sd::Tensor<float>& t) { return std::vector<float>(t.data(), t.data() + t.numel()); }

// The packed latent of a 4 x 4 x 3 video latent and a 25-frame audio latent
// (3200 values over planes of 48: 67 extra channels, the last 16 values
// zero) unpacks to the audio latent exactly; 27 frames do not fit; an empty
// audio latent leaves the video latent as it is; bad ranks are refused.
TEST(LTXAVLatents, PacksAndUnpacks) {
    const sd::Tensor<float> video = qd_test::fixture_input("ltx.v", {4, 4, 3, 128, 1});
    const sd::Tensor<float> audio = qd_test::fixture_input("ltx.a", {16, 25, 8, 1});
    const sd::Tensor<float> packed = LTXV::pack_ltxav_audio_and_video_latents(video, audio);
    ASSERT_EQ(packed.shape(), (std::vector<int64_t>{4, 4, 3, 195, 1}));
    for (int64_t i = packed.numel() - 16; i < packed.numel(); i++) EXPECT_EQ(packed.data()[i], 0.f);
    EXPECT_EQ(std::vector<float>(packed.data(), packed.data() + video.numel()), values(video));
    struct Case {
        int length;
        bool found;
    };
    for (const Case& c : {Case{25, true}, Case{27, false}, Case{0, false}, Case{1, true}}) {
        const sd::Tensor<float> a = LTXV::unpack_ltxav_audio_latent(packed, c.length, 128);
        EXPECT_EQ(!a.empty(), c.found) << c.length;
        if (c.length == 25) EXPECT_EQ(values(a), values(audio));
    }
    EXPECT_TRUE(LTXV::unpack_ltxav_audio_latent(packed, 1, 195).empty());
    EXPECT_EQ(values(LTXV::pack_ltxav_audio_and_video_latents(video, {})), values(video));
    EXPECT_EQ(LTXV::pack_ltxav_audio_and_video_latents(video, {}).shape(), video.shape());

    qd_test::ErrorLog log;
    EXPECT_TRUE(LTXV::pack_ltxav_audio_and_video_latents(qd_test::fixture_input("ltx.v", {4, 4, 128}), audio).empty());
    EXPECT_TRUE(LTXV::pack_ltxav_audio_and_video_latents(video, qd_test::fixture_input("ltx.a", {16, 25, 8, 2})).empty());
    EXPECT_TRUE(log.has("must be")) << log.text();
}

// A one-channel mask becomes C copies plus the audio planes' ones; a mask of
// C channels is used as it is; an already packed one passes; two channels
// or another grid are refused with a message.
TEST(LTXAVLatents, PacksDenoiseMasks) {
    const sd::Tensor<float> video = qd_test::fixture_input("ltx.v", {2, 2, 2, 4});
    const sd::Tensor<float> audio = qd_test::fixture_input("ltx.a", {16, 1, 8, 1});  // 128 values: 16 planes
    sd::Tensor<float> one({2, 2, 2, 1}, std::vector<float>{0, 1, 0.5f, 1, 1, 1, 0.25f, 1});
    struct Case {
        const char* what;
        sd::Tensor<float> mask;
        bool ok;
    };
    const Case cases[] = {
        {"one channel", one, true},
        {"video channels", qd_test::fixture_input("ltx.m", {2, 2, 2, 4}), true},
        {"already packed", qd_test::fixture_input("ltx.m", {2, 2, 2, 20}), true},
        {"two channels", qd_test::fixture_input("ltx.m", {2, 2, 2, 2}), false},
        {"another grid", qd_test::fixture_input("ltx.m", {2, 3, 2, 1}), false},
    };
    for (const Case& c : cases) {
        qd_test::ErrorLog log;
        const sd::Tensor<float> m = LTXV::pack_ltxav_audio_and_video_denoise_mask(c.mask, video, audio);
        EXPECT_EQ(!m.empty(), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_FALSE(log.text().empty()) << c.what;
            continue;
        }
        ASSERT_EQ(m.shape(), (std::vector<int64_t>{2, 2, 2, 20})) << c.what;
        const int64_t mc = c.mask.shape()[3];
        for (int64_t ch = 0; ch < 20; ch++) {
            for (int64_t i = 0; i < 8; i++) {
                const float want = mc == 20 ? c.mask.data()[ch * 8 + i]
                                   : ch >= 4 ? 1.f
                                             : c.mask.data()[(mc == 1 ? 0 : ch) * 8 + i];
                EXPECT_EQ(m.data()[ch * 8 + i], want) << c.what << " channel " << ch;
            }
        }
    }
    EXPECT_EQ(LTXV::make_ltxav_video_denoise_mask(video).shape(), (std::vector<int64_t>{2, 2, 2, 1, 1}));
}

// Width 2, height 1, two target frames and one keyframe at pixel frame 16,
// 24 fps, scale 32: target frame 0 is the single pixel frame 0, frame 1 the
// frames 1..8, the keyframe frame 16; columns alternate, rows are one.
TEST(LTXAVLatents, BuildsPositions) {
    const sd::Tensor<float> p = LTXV::build_ltxv_video_positions(2, 1, 2, 1, 16, 24, 32);
    ASSERT_EQ(p.shape(), (std::vector<int64_t>{2, 3, 6, 1}));
    const float times[6][2] = {{0, 1.f / 24}, {0, 1.f / 24}, {1.f / 24, 9.f / 24}, {1.f / 24, 9.f / 24},
                               {16.f / 24, 17.f / 24}, {16.f / 24, 17.f / 24}};
    for (int i = 0; i < 6; i++) {
        const float* t = p.data() + 6 * i;
        EXPECT_FLOAT_EQ(t[0], times[i][0]) << i;
        EXPECT_FLOAT_EQ(t[1], times[i][1]) << i;
        EXPECT_EQ(t[2], 0.f);
        EXPECT_EQ(t[3], 32.f);
        EXPECT_EQ(t[4], i % 2 == 0 ? 0.f : 32.f) << i;
        EXPECT_EQ(t[5], i % 2 == 0 ? 32.f : 64.f) << i;
    }
    qd_test::ErrorLog log;
    EXPECT_TRUE(LTXV::build_ltxv_video_positions(2, 1, 0, 1, 16, 24, 32).empty());
    EXPECT_TRUE(LTXV::build_ltxv_video_positions(2, 1, 2, 0, 16, 0, 32).empty());
    EXPECT_TRUE(log.has("positive")) << log.text();
}

// A one-frame condition fits at the last frame and sets only that mask
// frame; one past the end, a mismatched condition or a mismatched mask is
// refused with its message and leaves latent and mask untouched.
TEST(LTXAVLatents, WritesConditions) {
    struct Case {
        const char* what;
        std::vector<int64_t> cond_shape;
        int64_t start;
        bool ok;
        const char* message;
    };
    const Case cases[] = {
        {"last frame", {3, 2, 1, 4}, 2, true, ""},
        {"first two frames", {3, 2, 2, 4}, 0, true, ""},
        {"one past the end", {3, 2, 1, 4}, 3, false, "image latent range: start=3, length=1, latent_frames=3"},
        {"another width", {2, 2, 1, 4}, 0, false, "invalid LTXAV start condition latent shape"},
        {"other channels", {3, 2, 1, 5}, 0, false, "invalid LTXAV start condition latent shape"},
    };
    for (const Case& c : cases) {
        sd::Tensor<float> latent = qd_test::fixture_input("ltx.v", {3, 2, 3, 4});
        sd::Tensor<float> mask   = LTXV::make_ltxav_video_denoise_mask(latent);
        const std::vector<float> before = values(latent);
        const sd::Tensor<float> cond    = qd_test::fixture_input("ltx.c", c.cond_shape);
        qd_test::ErrorLog log;
        EXPECT_EQ(LTXV::apply_ltxav_condition_by_latent_index(latent, mask, cond, c.start, "start", 0.25f), c.ok)
            << c.what;
        if (!c.ok) {
            EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
            EXPECT_EQ(values(latent), before) << c.what;
            EXPECT_EQ(values(mask), std::vector<float>(mask.numel(), 1.f)) << c.what;
            continue;
        }
        const int64_t len = c.cond_shape[2];
        for (int64_t ch = 0; ch < 4; ch++)
            for (int64_t t = 0; t < 3; t++)
                for (int64_t i = 0; i < 6; i++) {
                    const bool inside = t >= c.start && t < c.start + len;
                    const float want  = inside ? cond.data()[(ch * len + t - c.start) * 6 + i] : before[(ch * 3 + t) * 6 + i];
                    EXPECT_EQ(latent.data()[(ch * 3 + t) * 6 + i], want) << c.what;
                    if (ch == 0) EXPECT_EQ(mask.data()[t * 6 + i], inside ? 0.25f : 1.f) << c.what;
                }
    }
}

// Resizing the audio latent keeps the first frames, pads with zero frames,
// and gives nothing for length 0; a three-dimensional input is read as
// [16, L, 8].
TEST(LTXAVLatents, ResizesAudio) {
    const sd::Tensor<float> audio = qd_test::fixture_input("ltx.a", {16, 25, 8});
    for (int target : {20, 25, 30, 0}) {
        const sd::Tensor<float> r = LTXV::resize_ltxav_audio_latent(audio, target);
        if (target == 0) {
            EXPECT_TRUE(r.empty());
            continue;
        }
        ASSERT_EQ(r.shape(), (std::vector<int64_t>{16, target, 8, 1}));
        for (int64_t c = 0; c < 8; c++)
            for (int64_t f = 0; f < target; f++)
                for (int64_t b = 0; b < 16; b++) {
                    const float want = f < 25 ? audio.data()[(c * 25 + f) * 16 + b] : 0.f;
                    EXPECT_EQ(r.data()[(c * target + f) * 16 + b], want);
                }
    }
}

}  // namespace
