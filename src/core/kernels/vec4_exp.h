#pragma once
// exp and SiLU in four F32 lanes (GCC vector extensions, so every
// translation unit's own compiler flags pick the instructions), for the
// CPU operations that apply an activation inside another pass.
#include <cstdint>

namespace qd_vec4 {

typedef float f4 __attribute__((vector_size(16)));
typedef int32_t i4 __attribute__((vector_size(16)));

// exp(x) for |x| <= 87 in four lanes: 2^n times a degree-7 polynomial of
// the rest (n = x / ln 2 rounded; ln 2 split in two parts so the rest is
// exact), within two ulp of the correctly rounded value.
inline f4 exp8(f4 x) {
    const f4 t = x * 1.44269504088896341f + 0.5f;
    f4 n       = __builtin_convertvector(__builtin_convertvector(t, i4), f4);
    n          = n - __builtin_convertvector((n > t) & 1, f4);  // floor
    const f4 r = x - n * 0.693359375f + n * 2.12194440e-4f;
    f4 p       = r * 1.9875691500e-4f + 1.3981999507e-3f;
    p          = p * r + 8.3334519073e-3f;
    p          = p * r + 4.1665795894e-2f;
    p          = p * r + 1.6666665459e-1f;
    p          = p * r + 5.0000001201e-1f;
    p          = p * r * r + r + 1.0f;
    const i4 e = (__builtin_convertvector(n, i4) + 127) << 23;
    f4 scale;
    __builtin_memcpy(&scale, &e, sizeof(scale));
    return p * scale;
}

// x / (1 + exp(-x)); -x is clamped to 87, where the result is 0 to F32
// precision already (and exp8 stays in its range).
inline f4 silu4(f4 x) {
    f4 m = -x;
    m    = m > 87.0f ? 87.0f : m;
    m    = m < -87.0f ? -87.0f : m;
    return x / (exp8(m) + 1.0f);
}

}  // namespace qd_vec4
