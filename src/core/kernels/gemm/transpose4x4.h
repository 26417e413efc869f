#pragma once
// Float transposes for the packing loops of the CPU products and the
// transposing copy: 4x4 in the baseline's 16-byte vectors, 8x8 and 16x16
// where the translation unit is built for AVX or AVX-512 (the per-ISA files
// under isa/). They live in an anonymous namespace: the same header built
// with different instruction sets must not give the linker one inline body
// to share between a baseline file and an AVX-512 one.
#include <cstdint>

#if defined(__SSE__)
#include <immintrin.h>

namespace {

// Four rows of four floats (rows `ld_src` apart) to four columns: dst row t
// (rows `ld_dst` apart) gets element t of each source row.
inline void transpose4x4(const float* src, int64_t ld_src, float* dst, int64_t ld_dst) {
    __m128 a0 = _mm_loadu_ps(src);
    __m128 a1 = _mm_loadu_ps(src + ld_src);
    __m128 a2 = _mm_loadu_ps(src + 2 * ld_src);
    __m128 a3 = _mm_loadu_ps(src + 3 * ld_src);
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
    _mm_storeu_ps(dst, a0);
    _mm_storeu_ps(dst + ld_dst, a1);
    _mm_storeu_ps(dst + 2 * ld_dst, a2);
    _mm_storeu_ps(dst + 3 * ld_dst, a3);
}

#if defined(__AVX__)
// Eight rows of eight floats -> eight columns (r[i] holds row i; on return
// r[j] holds element j of every row).
inline void transpose8x8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}
#endif

#if defined(__AVX512F__)
// Sixteen rows of sixteen floats -> sixteen columns, as transpose8x8: 4x4
// transposes inside each 128-bit lane, then the lanes gathered across the
// four row quads.
inline void transpose16x16(__m512 r[16]) {
    __m512 t[16], u[16];
    for (int i = 0; i < 8; i++) {
        t[2 * i]     = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    // u[4q + j], lane L: element 4L + j of rows 4q .. 4q+3.
    for (int q = 0; q < 4; q++) {
        u[4 * q + 0] = _mm512_shuffle_ps(t[4 * q], t[4 * q + 2], 0x44);
        u[4 * q + 1] = _mm512_shuffle_ps(t[4 * q], t[4 * q + 2], 0xEE);
        u[4 * q + 2] = _mm512_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0x44);
        u[4 * q + 3] = _mm512_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0xEE);
    }
    for (int j = 0; j < 4; j++) {
        const __m512 v0 = _mm512_shuffle_f32x4(u[j], u[4 + j], 0x88), v1 = _mm512_shuffle_f32x4(u[j], u[4 + j], 0xDD);
        const __m512 w0 = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0x88);
        const __m512 w1 = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0xDD);
        r[j]      = _mm512_shuffle_f32x4(v0, w0, 0x88);
        r[8 + j]  = _mm512_shuffle_f32x4(v0, w0, 0xDD);
        r[4 + j]  = _mm512_shuffle_f32x4(v1, w1, 0x88);
        r[12 + j] = _mm512_shuffle_f32x4(v1, w1, 0xDD);
    }
}
#endif

}  // namespace
#endif
