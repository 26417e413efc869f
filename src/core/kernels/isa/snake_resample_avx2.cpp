// The row kernels of the anti-aliased SnakeBeta pass in eight lanes with
// fused multiply-adds (compiler flags set per file in
// cmake/parts/core/kernels.cmake): the filters over taps with the outputs as
// lanes, and the sine-squared activation.
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "core/kernels/snake_sine.h"

// out[o] = sum over k of f[k] * at[k][o], o < n: every tap's input row is
// read at the output's own offset, so a block of outputs keeps its sums in
// registers across all taps.
void qd_snake_fir_avx2(const float* const* at, const float* f, int taps, float* out, int64_t n) {
    int64_t o = 0;
    for (; o + 32 <= n; o += 32) {
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
               a3 = _mm256_setzero_ps();
        for (int k = 0; k < taps; k++) {
            const __m256 fk = _mm256_broadcast_ss(f + k);
            const float* p  = at[k] + o;
            a0 = _mm256_fmadd_ps(fk, _mm256_loadu_ps(p), a0);
            a1 = _mm256_fmadd_ps(fk, _mm256_loadu_ps(p + 8), a1);
            a2 = _mm256_fmadd_ps(fk, _mm256_loadu_ps(p + 16), a2);
            a3 = _mm256_fmadd_ps(fk, _mm256_loadu_ps(p + 24), a3);
        }
        _mm256_storeu_ps(out + o, a0);
        _mm256_storeu_ps(out + o + 8, a1);
        _mm256_storeu_ps(out + o + 16, a2);
        _mm256_storeu_ps(out + o + 24, a3);
    }
    for (; o + 8 <= n; o += 8) {
        __m256 a0 = _mm256_setzero_ps();
        for (int k = 0; k < taps; k++) {
            a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(f + k), _mm256_loadu_ps(at[k] + o), a0);
        }
        _mm256_storeu_ps(out + o, a0);
    }
    for (; o < n; o++) {
        float acc = 0.f;
        for (int k = 0; k < taps; k++) acc = std::fma(f[k], at[k][o], acc);
        out[o] = acc;
    }
}

// v[i] + sin(v[i] a)^2 / den for |v[i] a| <= snake_sine::kFastRange (as the
// portable pass computes it, the reduction in two lanes of four doubles);
// past that range v[i] for a finite argument, NaN for another.
void qd_snake_activate_avx2(float* v, int64_t n, float a, float den) {
    using namespace snake_sine;
    const __m256 va = _mm256_set1_ps(a), vden = _mm256_set1_ps(den);
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m128i one = _mm_set1_epi32(1);
    // |x| - j pi/4 for four lanes, j (rounded up to even) into *jo.
    auto reduce = [&](__m128 x, __m128i* jo) {
        const __m256d ax = _mm256_and_pd(_mm256_cvtps_pd(x), abs_mask);
        __m128i j        = _mm256_cvttpd_epi32(_mm256_mul_pd(ax, _mm256_set1_pd(kFourOverPi)));
        j                = _mm_add_epi32(j, _mm_and_si128(j, one));
        const __m256d y  = _mm256_cvtepi32_pd(j);
        const __m256d r  = _mm256_fnmadd_pd(y, _mm256_set1_pd(kPi4Low), _mm256_fnmadd_pd(y, _mm256_set1_pd(kPi4High), ax));
        *jo              = j;
        return _mm256_cvtpd_ps(r);
    };
    auto sin2 = [&](__m256 x) {
        __m128i jl, jh;
        const __m128 rl = reduce(_mm256_castps256_ps128(x), &jl);
        const __m128 rh = reduce(_mm256_extractf128_ps(x, 1), &jh);
        const __m256 r  = _mm256_set_m128(rh, rl);
        const __m256i j = _mm256_set_m128i(jh, jl);
        const __m256 z  = _mm256_mul_ps(r, r);
        __m256 sn = _mm256_fmadd_ps(_mm256_set1_ps(kSin1), z, _mm256_set1_ps(kSin2));
        sn        = _mm256_fmadd_ps(sn, z, _mm256_set1_ps(kSin3));
        sn        = _mm256_fmadd_ps(_mm256_mul_ps(sn, z), r, r);
        __m256 cs = _mm256_fmadd_ps(_mm256_set1_ps(kCos1), z, _mm256_set1_ps(kCos2));
        cs        = _mm256_fmadd_ps(cs, z, _mm256_set1_ps(kCos3));
        cs        = _mm256_fmadd_ps(_mm256_mul_ps(cs, z), z, _mm256_fnmadd_ps(_mm256_set1_ps(0.5f), z, _mm256_set1_ps(1.0f)));
        const __m256i two    = _mm256_set1_epi32(2);
        const __m256 use_cos = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(j, two), two));
        const __m256 s       = _mm256_blendv_ps(sn, cs, use_cos);
        return _mm256_mul_ps(s, s);
    };
    const __m256 abs_ps = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 range = _mm256_set1_ps(kFastRange), inf = _mm256_set1_ps(INFINITY), nan = _mm256_set1_ps(NAN);
    auto activate = [&](__m256 x) {
        const __m256 t   = _mm256_mul_ps(x, va);
        const __m256 at  = _mm256_and_ps(t, abs_ps);
        const __m256 res = _mm256_add_ps(x, _mm256_div_ps(sin2(t), vden));
        const __m256 far = _mm256_blendv_ps(nan, x, _mm256_cmp_ps(at, inf, _CMP_LT_OQ));
        return _mm256_blendv_ps(far, res, _mm256_cmp_ps(at, range, _CMP_LE_OQ));
    };
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(v + i, activate(_mm256_loadu_ps(v + i)));
    }
    if (i < n) {
        float tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int64_t j = i; j < n; j++) tail[j - i] = v[j];
        _mm256_storeu_ps(tail, activate(_mm256_loadu_ps(tail)));
        for (int64_t j = i; j < n; j++) v[j] = tail[j - i];
    }
}
