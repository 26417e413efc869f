// The INT8 product's dot of signed bytes with AVX-512 VNNI (compiler flags
// set per file in cmake/parts/core/kernels.cmake). VNNI multiplies unsigned
// by signed bytes, so a row is offset by 128 (a ^ 0x80 = a + 128 as an
// unsigned byte) and 128 times the other row's sum taken off again: the
// integer sums are exact, the same as the widening forms'. The last bytes
// are read under a mask (zero past the end).
#include <immintrin.h>

#include <cstdint>

namespace {

inline __mmask64 tail_mask(int64_t left) {
    return left >= 64 ? ~__mmask64(0) : (__mmask64(1) << left) - 1;
}

inline int32_t hsum(__m512i v) {
    return _mm512_reduce_add_epi32(v);
}

}  // namespace

int32_t qd_i8_dot_avx512vnni(const int8_t* a, const int8_t* b, int64_t k) {
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80)), ones = _mm512_set1_epi8(1);
    __m512i acc = _mm512_setzero_si512(), bsum = _mm512_setzero_si512();
    for (int64_t i = 0; i < k; i += 64) {
        const __mmask64 m = tail_mask(k - i);
        const __m512i va  = _mm512_maskz_loadu_epi8(m, a + i);
        const __m512i vb  = _mm512_maskz_loadu_epi8(m, b + i);
        acc               = _mm512_dpbusd_epi32(acc, _mm512_xor_si512(va, flip), vb);
        bsum              = _mm512_dpbusd_epi32(bsum, ones, vb);
    }
    return hsum(_mm512_sub_epi32(acc, _mm512_slli_epi32(bsum, 7)));
}

// Four activation rows against one weight row: the weight row's bytes and
// their sum serve all four.
void qd_i8_dot4_avx512vnni(const int8_t* const* a, const int8_t* b, int64_t k, int32_t* out) {
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80)), ones = _mm512_set1_epi8(1);
    __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                      _mm512_setzero_si512()};
    __m512i bsum   = _mm512_setzero_si512();
    for (int64_t i = 0; i < k; i += 64) {
        const __mmask64 m = tail_mask(k - i);
        const __m512i vb  = _mm512_maskz_loadu_epi8(m, b + i);
        bsum              = _mm512_dpbusd_epi32(bsum, ones, vb);
        for (int r = 0; r < 4; r++) {
            const __m512i va = _mm512_maskz_loadu_epi8(m, a[r] + i);
            acc[r]           = _mm512_dpbusd_epi32(acc[r], _mm512_xor_si512(va, flip), vb);
        }
    }
    const __m512i off = _mm512_slli_epi32(bsum, 7);
    for (int r = 0; r < 4; r++) out[r] = hsum(_mm512_sub_epi32(acc[r], off));
}
