// The row kernels of the anti-aliased SnakeBeta pass in eight lanes with
// fused multiply-adds (compiler flags set per file in
// cmake/parts/core/kernels.cmake): the filters over taps with the outputs as
// lanes, and the sine-squared activation.
#include <immintrin.h>

#include <cmath>
#include <cstdint>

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

// v[i] + sin(v[i] a)^2 / den for |v[i] a| <= 8192: the argument reduced by
// multiples of pi/4 in three exact parts, the sine or cosine polynomial of
// the rest (as the portable pass computes it).
void qd_snake_activate_avx2(float* v, int64_t n, float a, float den) {
    const __m256 va = _mm256_set1_ps(a), vden = _mm256_set1_ps(den);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256i one = _mm256_set1_epi32(1), two = _mm256_set1_epi32(2);
    auto sin2 = [&](__m256 x) {
        const __m256 ax = _mm256_and_ps(x, abs_mask);
        __m256i j       = _mm256_cvttps_epi32(_mm256_mul_ps(ax, _mm256_set1_ps(1.27323954473516f)));
        j               = _mm256_add_epi32(j, _mm256_and_si256(j, one));
        const __m256 y  = _mm256_cvtepi32_ps(j);
        __m256 r        = _mm256_fnmadd_ps(y, _mm256_set1_ps(0.78515625f), ax);
        r               = _mm256_fnmadd_ps(y, _mm256_set1_ps(2.4187564849853515625e-4f), r);
        r               = _mm256_fnmadd_ps(y, _mm256_set1_ps(3.77489497744594108e-8f), r);
        const __m256 z  = _mm256_mul_ps(r, r);
        __m256 sn = _mm256_fmadd_ps(_mm256_set1_ps(-1.9515295891e-4f), z, _mm256_set1_ps(8.3321608736e-3f));
        sn        = _mm256_fmadd_ps(sn, z, _mm256_set1_ps(-1.6666654611e-1f));
        sn        = _mm256_fmadd_ps(_mm256_mul_ps(sn, z), r, r);
        __m256 cs = _mm256_fmadd_ps(_mm256_set1_ps(2.443315711809948e-5f), z, _mm256_set1_ps(-1.388731625493765e-3f));
        cs        = _mm256_fmadd_ps(cs, z, _mm256_set1_ps(4.166664568298827e-2f));
        cs        = _mm256_fmadd_ps(_mm256_mul_ps(cs, z), z, _mm256_fnmadd_ps(_mm256_set1_ps(0.5f), z, _mm256_set1_ps(1.0f)));
        const __m256 use_cos = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(j, two), two));
        const __m256 s       = _mm256_blendv_ps(sn, cs, use_cos);
        return _mm256_mul_ps(s, s);
    };
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(v + i);
        _mm256_storeu_ps(v + i, _mm256_add_ps(x, _mm256_div_ps(sin2(_mm256_mul_ps(x, va)), vden)));
    }
    if (i < n) {
        float tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int64_t j = i; j < n; j++) tail[j - i] = v[j];
        const __m256 x = _mm256_loadu_ps(tail);
        _mm256_storeu_ps(tail, _mm256_add_ps(x, _mm256_div_ps(sin2(_mm256_mul_ps(x, va)), vden)));
        for (int64_t j = i; j < n; j++) v[j] = tail[j - i];
    }
}
