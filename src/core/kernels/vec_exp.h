#pragma once
// exp, SiLU and the channel norm with SiLU in F32 vector lanes (GCC vector
// extensions, so every translation unit's own compiler flags pick the
// instructions), for the CPU operations that apply an activation inside
// another pass. Everything has internal linkage: a translation unit built
// for wider instructions never lends its copy to a generic one.
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qd_vec {
namespace {

typedef float f4 __attribute__((vector_size(16)));
typedef int32_t i4 __attribute__((vector_size(16)));
typedef float f8 __attribute__((vector_size(32)));
typedef int32_t i8 __attribute__((vector_size(32)));
typedef float f16x __attribute__((vector_size(64)));
typedef int32_t i16x __attribute__((vector_size(64)));

template <typename F>
struct Lanes;
template <>
struct Lanes<f4> {
    typedef i4 I;
    static constexpr int n = 4;
};
template <>
struct Lanes<f8> {
    typedef i8 I;
    static constexpr int n = 8;
};
template <>
struct Lanes<f16x> {
    typedef i16x I;
    static constexpr int n = 16;
};

// exp(x) for |x| <= 87: 2^n times a degree-7 polynomial of the rest
// (n = x / ln 2 rounded; ln 2 split in two parts so the rest is exact),
// within two ulp of the correctly rounded value.
template <typename F>
inline F exp_lanes(F x) {
    typedef typename Lanes<F>::I I;
    const F t = x * 1.44269504088896341f + 0.5f;
    F n       = __builtin_convertvector(__builtin_convertvector(t, I), F);
    n         = n - __builtin_convertvector((n > t) & 1, F);  // floor
    const F r = x - n * 0.693359375f + n * 2.12194440e-4f;
    F p       = r * 1.9875691500e-4f + 1.3981999507e-3f;
    p         = p * r + 8.3334519073e-3f;
    p         = p * r + 4.1665795894e-2f;
    p         = p * r + 1.6666665459e-1f;
    p         = p * r + 5.0000001201e-1f;
    p         = p * r * r + r + 1.0f;
    const I e = (__builtin_convertvector(n, I) + 127) << 23;
    F scale;
    __builtin_memcpy(&scale, &e, sizeof(scale));
    return p * scale;
}

inline f4 exp8(f4 x) {
    return exp_lanes(x);
}

// The tanh form of GELU, 0.5 x (1 + tanh(u)) with u = sqrt(2/pi) (x +
// 0.044715 x^3), as x / (1 + exp(-2u)) (no tanh per element); -2u is
// clamped where the result is 0 or x to F32 precision already.
template <typename F>
inline F gelu_tanh_lanes(F v) {
    const F inner = (v * v * 0.044715f + 1.0f) * v;
    F m2u         = inner * (-2.0f * 0.7978845608028654f);
    m2u           = m2u > 87.0f ? 87.0f : m2u;
    m2u           = m2u < -87.0f ? -87.0f : m2u;
    return v / (exp_lanes(m2u) + 1.0f);
}

// x / (1 + exp(-x)); -x is clamped to 87, where the result is 0 to F32
// precision already (and exp_lanes stays in its range).
template <typename F>
inline F silu_lanes(F x) {
    F m = -x;
    m   = m > 87.0f ? 87.0f : m;
    m   = m < -87.0f ? -87.0f : m;
    return x / (exp_lanes(m) + 1.0f);
}

// The positions v[0 .. n * C) (n positions of C contiguous channels) each
// divided by the root mean square of its channels (plus eps), times the
// gain g (null: none), plus the shift b (null: none), through SiLU; in
// lanes of F.
template <typename F>
inline void norm_silu_positions(float* v, int64_t n, int64_t C, const float* g, const float* b, float eps) {
    constexpr int L = Lanes<F>::n;
    const F one     = F{} + 1.0f;
    for (int64_t p = 0; p < n; p++, v += C) {
        F acc     = {};
        int64_t c = 0;
        for (; c + L <= C; c += L) {
            F x;
            std::memcpy(&x, v + c, sizeof(x));
            acc += x * x;
        }
        float ss = 0.0f;
        for (int j = 0; j < L; j++) ss += acc[j];
        for (; c < C; c++) ss += v[c] * v[c];
        const float scale = 1.0f / std::sqrt(ss / static_cast<float>(C) + eps);
        for (c = 0; c + L <= C; c += L) {
            F x, gc = one, bc = {};
            std::memcpy(&x, v + c, sizeof(x));
            if (g != nullptr) std::memcpy(&gc, g + c, sizeof(gc));
            if (b != nullptr) std::memcpy(&bc, b + c, sizeof(bc));
            x = silu_lanes(x * scale * gc + bc);
            std::memcpy(v + c, &x, sizeof(x));
        }
        if (c < C) {
            // The last channels through the same lanes.
            F x = {}, gc = one, bc = {};
            for (int64_t j = c; j < C; j++) {
                x[j - c] = v[j];
                if (g != nullptr) gc[j - c] = g[j];
                if (b != nullptr) bc[j - c] = b[j];
            }
            x = silu_lanes(x * scale * gc + bc);
            for (int64_t j = c; j < C; j++) v[j] = x[j - c];
        }
    }
}

}  // namespace
}  // namespace qd_vec
