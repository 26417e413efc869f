#pragma once
// 4x4 float transposes for the packing loops of the CPU products.
#include <cstdint>

#if defined(__SSE__)
#include <xmmintrin.h>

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
#endif
