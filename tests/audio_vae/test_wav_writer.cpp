// The WAV writer of the test hosts: header fields, sample conversion with
// clamping, the interleaving of a decoder's planar waveform, and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/wav_writer.h"

namespace {

// The process id separates test processes that run at the same time; the tag separates the files
// of one process.
std::string temp_path(const std::string& tag) {
    return ::testing::TempDir() + "qd_wav_" + std::to_string(getpid()) + "_" + tag + ".wav";
}

TEST(WavWriter, WritesPcmThatReadsBack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* label;
        uint32_t channels, rate;
        std::vector<float> samples;  // interleaved
        // Samples are scaled by 32767 and rounded: 0.5 gives 16383.5 and so 16384, 0.25 gives
        // 8191.75 and so 8192. The scale is symmetric, so -1 becomes -32767 and -32768 does not
        // occur; values beyond 1 are clamped first.
        std::vector<int16_t> want;
    } cases[] = {
        {"stereo 16 kHz", 2, 16000, {0.f, 1.f, -1.f, 0.5f}, {0, 32767, -32767, 16384}},
        {"mono 48 kHz, clamped", 1, 48000, {2.f, -3.f, 0.25f}, {32767, -32767, 8192}},
        {"NaN is silence", 2, 32000, {nan, 0.1f}, {0, 3277}},
        {"no samples", 2, 32000, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = temp_path("rt");
        std::string error;
        // The writer counts frames, not samples: 4 samples in 2 channels are 2 frames. With no
        // samples the count is 0 and the file must still be written and read back.
        ASSERT_TRUE(qd_test::write_wav(path, c.samples.data(), c.samples.size() / c.channels, c.channels, c.rate,
                                       &error))
            << error;
        qd_test::WavContents w;
        ASSERT_TRUE(qd_test::read_wav(path, w));
        // The cases share one path, so the file is removed before the next case writes to it.
        std::remove(path.c_str());
        EXPECT_EQ(w.channels, c.channels);
        EXPECT_EQ(w.sample_rate, c.rate);
        EXPECT_EQ(w.samples, c.want);
    }
}

TEST(WavWriter, InterleavesAPlanarWaveformAndWritesAudioRecords) {
    // [3 samples, 2 channels]: channel 0 then channel 1.
    const sd::Tensor<float> planar({3, 2, 1, 1}, {0.1f, 0.2f, 0.3f, -0.1f, -0.2f, -0.3f});
    // Sample i of channel c moves from c * 3 + i to i * 2 + c, so -0.1 goes from position 3 to
    // position 1.
    const std::vector<float> inter = qd_test::interleave(planar);
    EXPECT_EQ(inter, (std::vector<float>{0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f}));
    // A modifiable copy, because the audio record does not take a pointer to const. The record
    // only points at it, so the copy has to outlive the write.
    std::vector<float> data = inter;
    sd_audio_t audio{24000, 2, 3, data.data()};
    const std::string path = temp_path("rec");
    ASSERT_TRUE(qd_test::write_wav(path, audio));
    qd_test::WavContents w;
    ASSERT_TRUE(qd_test::read_wav(path, w));
    std::remove(path.c_str());
    EXPECT_EQ(w.sample_rate, 24000u);
    ASSERT_EQ(w.samples.size(), 6u);
    // Compares through the writer's own conversion, since this test is about order; the test above
    // pins the converted values.
    for (size_t i = 0; i < 6; i++) EXPECT_EQ(w.samples[i], qd_test::wav_pcm16(inter[i]));
}

TEST(WavWriter, RefusesWhatCannotBeAWavFile) {
    // A valid address for the cases that fail for another reason; its value plays no part.
    const float one = 0.f;
    struct Case {
        const char* label;
        std::string path;
        const float* data;
        uint64_t frames;
        uint32_t channels, rate;
    } cases[] = {
        {"no channel", temp_path("x"), &one, 1, 0, 16000},
        {"no rate", temp_path("x"), &one, 1, 1, 0},
        {"samples without data", temp_path("x"), nullptr, 4, 2, 16000},
        {"unwritable path", "/nonexistent-dir/x.wav", &one, 1, 1, 16000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string error;
        // Each refusal must also fill in the error text, not just return false.
        EXPECT_FALSE(qd_test::write_wav(c.path, c.data, c.frames, c.channels, c.rate, &error));
        EXPECT_FALSE(error.empty());
    }
    qd_test::WavContents w;
    EXPECT_FALSE(qd_test::read_wav("/nonexistent-dir/x.wav", w));
}

}  // namespace
