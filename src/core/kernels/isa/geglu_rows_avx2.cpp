// The gated GELU's rows in AVX2: eight F16 conversions and one gather from
// ggml's table per vector; the tail goes through the same lanes.
#include <immintrin.h>

#include <cstring>

#include "core/kernels/ggml_geglu_rows.h"

namespace {

inline __m256 geglu8(__m256 g, __m256 x, const float* table) {
    const __m256i idx = _mm256_cvtepu16_epi32(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    __m256 t          = _mm256_i32gather_ps(table, idx, 4);
    const __m256 big  = _mm256_cmp_ps(x, _mm256_set1_ps(10.0f), _CMP_GE_OQ);
    const __m256 low  = _mm256_cmp_ps(x, _mm256_set1_ps(-10.0f), _CMP_LE_OQ);
    t                 = _mm256_blendv_ps(t, x, big);
    __m256 y          = _mm256_mul_ps(g, t);
    // A NaN gate is the result, quieted, whichever operand the NaN rule of
    // the multiplication picks.
    const __m256 gnan = _mm256_cmp_ps(g, g, _CMP_UNORD_Q);
    const __m256 gq   = _mm256_or_ps(g, _mm256_castsi256_ps(_mm256_set1_epi32(0x00400000)));
    y                 = _mm256_blendv_ps(y, gq, gnan);
    return _mm256_andnot_ps(low, y);
}

}  // namespace

void qd_geglu_rows_avx2(const float* g, const float* x, float* out, int64_t n, const float* table) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(out + i, geglu8(_mm256_loadu_ps(g + i), _mm256_loadu_ps(x + i), table));
    }
    if (i < n) {
        float bg[8] = {}, bx[8] = {}, bo[8];
        const size_t rest = static_cast<size_t>(n - i) * sizeof(float);
        std::memcpy(bg, g + i, rest);
        std::memcpy(bx, x + i, rest);
        _mm256_storeu_ps(bo, geglu8(_mm256_loadu_ps(bg), _mm256_loadu_ps(bx), table));
        std::memcpy(out + i, bo, rest);
    }
}
