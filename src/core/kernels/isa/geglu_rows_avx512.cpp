// The gated GELU's rows in AVX-512: 16 F16 conversions and one gather from
// ggml's table per vector, the tail under a mask.
#include <immintrin.h>

#include "core/kernels/ggml_geglu_rows.h"

namespace {

inline __m512 geglu16(__m512 g, __m512 x, const float* table) {
    const __m512i idx   = _mm512_cvtepu16_epi32(_mm512_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    __m512 t            = _mm512_i32gather_ps(idx, table, 4);
    const __mmask16 big = _mm512_cmp_ps_mask(x, _mm512_set1_ps(10.0f), _CMP_GE_OQ);
    const __mmask16 low = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-10.0f), _CMP_LE_OQ);
    t                   = _mm512_mask_blend_ps(big, t, x);
    __m512 y            = _mm512_mul_ps(g, t);
    // A NaN gate is the result, quieted, whichever operand the NaN rule of
    // the multiplication picks.
    const __mmask16 gnan = _mm512_cmp_ps_mask(g, g, _CMP_UNORD_Q);
    const __m512 gq      = _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(g), _mm512_set1_epi32(0x00400000)));
    y                    = _mm512_mask_mov_ps(y, gnan, gq);
    return _mm512_maskz_mov_ps(static_cast<__mmask16>(~low), y);
}

}  // namespace

void qd_geglu_rows_avx512(const float* g, const float* x, float* out, int64_t n, const float* table) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(out + i, geglu16(_mm512_loadu_ps(g + i), _mm512_loadu_ps(x + i), table));
    }
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        _mm512_mask_storeu_ps(out + i, m, geglu16(_mm512_maskz_loadu_ps(m, g + i), _mm512_maskz_loadu_ps(m, x + i), table));
    }
}
