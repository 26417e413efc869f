// The row kernels of the anti-aliased SnakeBeta pass in sixteen lanes
// (compiler flags set per file in cmake/parts/core/kernels.cmake). Every
// output is computed by the same operations in the same order as in the
// eight-lane form: the filters sum the taps in order with fused
// multiply-adds, the activation reduces in double lanes, so both forms give
// the same bits.
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "core/kernels/snake_sine.h"

// out[o] = sum over k of f[k] * at[k][o], o < n.
void qd_snake_fir_avx512(const float* const* at, const float* f, int taps, float* out, int64_t n) {
    int64_t o = 0;
    for (; o + 64 <= n; o += 64) {
        __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(),
               a3 = _mm512_setzero_ps();
        for (int k = 0; k < taps; k++) {
            const __m512 fk = _mm512_set1_ps(f[k]);
            const float* p  = at[k] + o;
            a0 = _mm512_fmadd_ps(fk, _mm512_loadu_ps(p), a0);
            a1 = _mm512_fmadd_ps(fk, _mm512_loadu_ps(p + 16), a1);
            a2 = _mm512_fmadd_ps(fk, _mm512_loadu_ps(p + 32), a2);
            a3 = _mm512_fmadd_ps(fk, _mm512_loadu_ps(p + 48), a3);
        }
        _mm512_storeu_ps(out + o, a0);
        _mm512_storeu_ps(out + o + 16, a1);
        _mm512_storeu_ps(out + o + 32, a2);
        _mm512_storeu_ps(out + o + 48, a3);
    }
    // The rest sixteen at a time, the last ones under a mask.
    for (; o < n; o += 16) {
        const __mmask16 m = n - o >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - o)) - 1);
        __m512 a0         = _mm512_setzero_ps();
        for (int k = 0; k < taps; k++) {
            a0 = _mm512_fmadd_ps(_mm512_set1_ps(f[k]), _mm512_maskz_loadu_ps(m, at[k] + o), a0);
        }
        _mm512_mask_storeu_ps(out + o, m, a0);
    }
}

// v[i] + sin(v[i] a)^2 / den for |v[i] a| <= snake_sine::kFastRange (the
// reduction in two lanes of eight doubles); past that range v[i] for a
// finite argument, NaN for another.
void qd_snake_activate_avx512(float* v, int64_t n, float a, float den) {
    using namespace snake_sine;
    const __m512 va = _mm512_set1_ps(a), vden = _mm512_set1_ps(den);
    const __m256i one = _mm256_set1_epi32(1);
    // |x| - j pi/4 for eight lanes, j (rounded up to even) into *jo.
    auto reduce = [&](__m256 x, __m256i* jo) {
        const __m512d ax = _mm512_abs_pd(_mm512_cvtps_pd(x));
        __m256i j        = _mm512_cvttpd_epi32(_mm512_mul_pd(ax, _mm512_set1_pd(kFourOverPi)));
        j                = _mm256_add_epi32(j, _mm256_and_si256(j, one));
        const __m512d y  = _mm512_cvtepi32_pd(j);
        const __m512d r  = _mm512_fnmadd_pd(y, _mm512_set1_pd(kPi4Low), _mm512_fnmadd_pd(y, _mm512_set1_pd(kPi4High), ax));
        *jo              = j;
        return _mm512_cvtpd_ps(r);
    };
    auto sin2 = [&](__m512 x) {
        __m256i jl, jh;
        const __m256 rl = reduce(_mm512_castps512_ps256(x), &jl);
        const __m256 rh = reduce(_mm512_extractf32x8_ps(x, 1), &jh);
        const __m512 r  = _mm512_insertf32x8(_mm512_castps256_ps512(rl), rh, 1);
        const __m512i j = _mm512_inserti32x8(_mm512_castsi256_si512(jl), jh, 1);
        const __m512 z  = _mm512_mul_ps(r, r);
        __m512 sn = _mm512_fmadd_ps(_mm512_set1_ps(kSin1), z, _mm512_set1_ps(kSin2));
        sn        = _mm512_fmadd_ps(sn, z, _mm512_set1_ps(kSin3));
        sn        = _mm512_fmadd_ps(_mm512_mul_ps(sn, z), r, r);
        __m512 cs = _mm512_fmadd_ps(_mm512_set1_ps(kCos1), z, _mm512_set1_ps(kCos2));
        cs        = _mm512_fmadd_ps(cs, z, _mm512_set1_ps(kCos3));
        cs        = _mm512_fmadd_ps(_mm512_mul_ps(cs, z), z, _mm512_fnmadd_ps(_mm512_set1_ps(0.5f), z, _mm512_set1_ps(1.0f)));
        const __mmask16 use_cos = _mm512_test_epi32_mask(j, _mm512_set1_epi32(2));
        const __m512 s          = _mm512_mask_blend_ps(use_cos, sn, cs);
        return _mm512_mul_ps(s, s);
    };
    const __m512 range = _mm512_set1_ps(kFastRange), inf = _mm512_set1_ps(INFINITY), nan = _mm512_set1_ps(NAN);
    auto activate = [&](__m512 x) {
        const __m512 t   = _mm512_mul_ps(x, va);
        const __m512 at  = _mm512_abs_ps(t);
        const __m512 res = _mm512_add_ps(x, _mm512_div_ps(sin2(t), vden));
        const __m512 far = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(at, inf, _CMP_LT_OQ), nan, x);
        return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(at, range, _CMP_LE_OQ), far, res);
    };
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(v + i, activate(_mm512_loadu_ps(v + i)));
    }
    if (i < n) {
        const __mmask16 m = __mmask16((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(v + i, m, activate(_mm512_maskz_loadu_ps(m, v + i)));
    }
}
