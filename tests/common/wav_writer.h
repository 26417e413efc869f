#pragma once
// Writes the sound of a video generation as a 16-bit PCM WAV file, so that a
// test's audio can be listened to after the run, and reads such a file back.
// Samples are floats in [-1, 1] (clamped), interleaved: sample i of channel
// c at i * channels + c, as sd_audio_t holds them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"
#include "ruvidu-zodizodud.h"

namespace qd_test {

namespace wav_detail {

inline void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

inline uint32_t get16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }
inline uint32_t get32(const uint8_t* p) { return get16(p) | (get16(p + 2) << 16); }

}  // namespace wav_detail

// The 16-bit value a sample is stored as.
inline int16_t wav_pcm16(float v) {
    if (!(v == v)) v = 0.0f;  // NaN is silence
    const float c = std::min(1.0f, std::max(-1.0f, v));
    return static_cast<int16_t>(std::lround(c * 32767.0f));
}

// frames samples per channel; false (with a reason) when nothing sensible
// can be written or the file cannot be.
inline bool write_wav(const std::string& path, const float* interleaved, uint64_t frames, uint32_t channels,
                      uint32_t sample_rate, std::string* error = nullptr) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (channels == 0 || channels > 64 || sample_rate == 0 || (frames > 0 && interleaved == nullptr)) {
        return fail("no channel, no rate or no samples");
    }
    const uint64_t data_bytes = frames * channels * 2;
    if (data_bytes > 0xFFFFFFFFull - 36) {
        return fail("too long for a WAV file");
    }
    std::vector<uint8_t> out;
    out.reserve(44 + static_cast<size_t>(data_bytes));
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    wav_detail::put32(out, static_cast<uint32_t>(36 + data_bytes));
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    wav_detail::put32(out, 16);
    wav_detail::put16(out, 1);  // PCM
    wav_detail::put16(out, channels);
    wav_detail::put32(out, sample_rate);
    wav_detail::put32(out, sample_rate * channels * 2);
    wav_detail::put16(out, channels * 2);
    wav_detail::put16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    wav_detail::put32(out, static_cast<uint32_t>(data_bytes));
    for (uint64_t i = 0; i < frames * channels; i++) {
        wav_detail::put16(out, static_cast<uint16_t>(wav_pcm16(interleaved[i])));
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return fail("cannot open " + path);
    }
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    return (std::fclose(f) == 0 && ok) || fail("cannot write " + path);
}

inline bool write_wav(const std::string& path, const sd_audio_t& audio, std::string* error = nullptr) {
    return write_wav(path, audio.data, audio.sample_count, audio.channels, audio.sample_rate, error);
}

// A decoder's waveform [samples, channels, 1, 1] (one channel after the
// other) in the interleaved order of a WAV file.
inline std::vector<float> interleave(const sd::Tensor<float>& planar) {
    if (planar.dim() < 2 || planar.numel() == 0) return {};
    const int64_t n = planar.shape()[0];
    const int64_t c = planar.numel() / n;
    std::vector<float> out(static_cast<size_t>(planar.numel()));
    for (int64_t ch = 0; ch < c; ch++)
        for (int64_t i = 0; i < n; i++) out[static_cast<size_t>(i * c + ch)] = planar.data()[ch * n + i];
    return out;
}

struct WavContents {
    uint32_t sample_rate = 0;
    uint32_t channels    = 0;
    std::vector<int16_t> samples;  // interleaved
};

// Reads a file write_wav wrote (44-byte header, 16-bit PCM); false otherwise.
inline bool read_wav(const std::string& path, WavContents& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::vector<uint8_t> bytes;
    uint8_t buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    if (bytes.size() < 44 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF" ||
        std::string(bytes.begin() + 8, bytes.begin() + 16) != "WAVEfmt " || wav_detail::get16(&bytes[20]) != 1 ||
        wav_detail::get16(&bytes[34]) != 16 || std::string(bytes.begin() + 36, bytes.begin() + 40) != "data" ||
        wav_detail::get32(&bytes[4]) != bytes.size() - 8 || wav_detail::get32(&bytes[40]) != bytes.size() - 44) {
        return false;
    }
    out.channels    = wav_detail::get16(&bytes[22]);
    out.sample_rate = wav_detail::get32(&bytes[24]);
    out.samples.resize((bytes.size() - 44) / 2);
    for (size_t i = 0; i < out.samples.size(); i++) {
        out.samples[i] = static_cast<int16_t>(wav_detail::get16(&bytes[44 + 2 * i]));
    }
    return true;
}

}  // namespace qd_test
