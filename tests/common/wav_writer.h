#pragma once
// Writes engine audio (interleaved float samples) as a 16-bit PCM WAV file,
// so that the sound of a generation test can be listened to after the run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

#include "ruvidu-zodizodud.h"

namespace qd_test {

inline bool write_wav(const sd_audio_t& audio, const std::string& path) {
    if (audio.data == nullptr || audio.channels == 0 || audio.sample_rate == 0) return false;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint64_t values = audio.sample_count * audio.channels;
    const uint32_t bytes  = static_cast<uint32_t>(values * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(static_cast<uint16_t>(audio.channels));
    u32(audio.sample_rate);
    u32(audio.sample_rate * audio.channels * 2);
    u16(static_cast<uint16_t>(audio.channels * 2));
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (uint64_t i = 0; i < values; i++) {
        const float v     = std::max(-1.f, std::min(1.f, audio.data[i]));
        const int16_t pcm = static_cast<int16_t>(std::lround(v * 32767.f));
        out.write(reinterpret_cast<const char*>(&pcm), 2);
    }
    return static_cast<bool>(out);
}

}  // namespace qd_test
