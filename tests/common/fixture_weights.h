#pragma once
// Deterministic pseudo-random tensors, bit for bit the same as
// tools/ref/fixture_weights.py: test models are written at test time from these
// and compared with reference outputs the Python side computed from the same
// values.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace qd_test {

inline uint32_t fnv1a32(const std::string& text) {
    uint32_t h = 0x811C9DC5u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x01000193u;
    }
    return h;
}

inline float fixture_uniform_pm1(uint32_t seed, uint32_t i) {
    uint32_t x = (i * 0x9E3779B9u) ^ seed;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    float u = static_cast<float>(x >> 8) * (1.0f / 16777216.0f);
    return u * 2.0f - 1.0f;
}

// Values of the tensor named name with the given PyTorch shape (outermost
// first), in row-major order.
inline std::vector<float> fixture_tensor(const std::string& name, const std::vector<int64_t>& torch_shape) {
    int64_t n = 1;
    for (int64_t s : torch_shape) {
        n *= s;
    }
    std::vector<float> v(static_cast<size_t>(n));
    const uint32_t seed = fnv1a32(name);
    float scale;
    float offset = 0.0f;
    if (torch_shape.size() <= 1) {
        scale = 0.1f;
        if (name.size() >= 7 && name.compare(name.size() - 7, 7, ".weight") == 0) {
            offset = 1.0f;
        }
    } else {
        int64_t fan_in = n / torch_shape[0];
        scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(fan_in)));
    }
    for (int64_t i = 0; i < n; i++) {
        float x = fixture_uniform_pm1(seed, static_cast<uint32_t>(i)) * scale;
        v[static_cast<size_t>(i)] = offset != 0.0f ? x + offset : x;
    }
    return v;
}

}  // namespace qd_test
