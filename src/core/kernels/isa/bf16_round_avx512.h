#pragma once
// F32 -> BF16 rounding as ggml's scalar conversion does it, for the files
// built with AVX-512 (the BF16-weight product and the BF16 attention): NaN
// becomes a quiet NaN of the same sign and high bits; everything else,
// denormals and infinities included, is rounded to nearest even on the
// upper 16 bits (the hardware's own conversion flushes denormals instead).
// Include only from a file compiled for AVX-512.
#include <immintrin.h>
#include <stdint.h>

namespace {

// The rounded bits in the upper half of each 32-bit lane (the low half is
// what rounding left there, to be shifted or blended away).
inline __m512i bf16_round_hi(__m512 x) {
    // Vector-extension arithmetic: GCC 12's shift intrinsics warn about
    // their own undefined pass-through operand.
    typedef uint32_t u32x16 __attribute__((vector_size(64)));
    const u32x16 u      = reinterpret_cast<u32x16>(x);
    const u32x16 biased = u + ((u >> 16) & 1u) + 0x7fffu;
    const u32x16 nan    = reinterpret_cast<u32x16>((u & 0x7fffffffu) > 0x7f800000u);
    return reinterpret_cast<__m512i>((nan & (u | 0x00400000u)) | (~nan & biased));
}

// One value.
inline uint16_t bf16_round1(float f) {
    uint32_t u;
    __builtin_memcpy(&u, &f, 4);
    if ((u & 0x7fffffffu) > 0x7f800000u) {
        return static_cast<uint16_t>((u >> 16) | 64);
    }
    return static_cast<uint16_t>((u + (0x7fffu + ((u >> 16) & 1u))) >> 16);
}

}  // namespace
