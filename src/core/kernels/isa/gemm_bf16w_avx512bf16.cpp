// The BF16-weight product's pieces built for AVX-512 with the BF16 dot
// instruction (compiler flags set per file in cmake/parts/core/kernels.cmake):
// the rounding of F32 activations to BF16 and the micro-kernel over packed
// pairs of BF16 values. Only called where the running CPU has AVX512_BF16.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/kernels/isa/bf16_round_avx512.h"

namespace {

// F32 -> BF16 bits for 16 values, ggml's rounding (bf16_round_hi).
inline __m256i round16(__m512 v) {
    typedef uint32_t u32x16 __attribute__((vector_size(64)));
    const u32x16 r = reinterpret_cast<u32x16>(bf16_round_hi(v)) >> 16;
    return _mm512_maskz_cvtepi32_epi16(__mmask16(0xffff), reinterpret_cast<__m512i>(r));
}

// Accumulators of one tile: 2 vectors of 16 features by NR activation rows.
template <int NR>
__attribute__((always_inline)) inline void tile(const uint32_t* __restrict wp, const uint32_t* __restrict x,
                                                ptrdiff_t kcp, float* __restrict d, ptrdiff_t ldd, int accumulate,
                                                int mrows, const float* bm, const float* bn) {
    __m512 acc[2][NR];
#pragma GCC unroll 16
    for (int j = 0; j < NR; j++) {
        acc[0][j] = _mm512_setzero_ps();
        acc[1][j] = _mm512_setzero_ps();
    }
    // The output rows lie a whole row of the product apart: ask for them
    // now, they arrive during the tile's depth steps.
#pragma GCC unroll 16
    for (int j = 0; j < NR; j++) {
        __builtin_prefetch(d + j * ldd, 1, 3);
        __builtin_prefetch(d + j * ldd + 31, 1, 3);
    }
    for (ptrdiff_t k = 0; k < kcp; k++) {
        const __m512bh w0 = (__m512bh)_mm512_loadu_si512(wp + k * 32);
        const __m512bh w1 = (__m512bh)_mm512_loadu_si512(wp + k * 32 + 16);
#pragma GCC unroll 16
        for (int j = 0; j < NR; j++) {
            const __m512bh b = (__m512bh)_mm512_set1_epi32(static_cast<int>(x[k * NR + j]));
            acc[0][j]        = _mm512_dpbf16_ps(acc[0][j], w0, b);
            acc[1][j]        = _mm512_dpbf16_ps(acc[1][j], w1, b);
        }
    }
    const __mmask16 m0 = mrows >= 16 ? __mmask16(0xffff) : __mmask16((1u << mrows) - 1);
    const __mmask16 m1 = mrows >= 32 ? __mmask16(0xffff) : mrows <= 16 ? __mmask16(0) : __mmask16((1u << (mrows - 16)) - 1);
    // The bias goes on after the sums, as it would onto the finished output.
    const __m512 b0 = bm != nullptr ? _mm512_maskz_loadu_ps(m0, bm) : _mm512_setzero_ps();
    const __m512 b1 = bm != nullptr ? _mm512_maskz_loadu_ps(m1, bm + 16) : _mm512_setzero_ps();
#pragma GCC unroll 16
    for (int j = 0; j < NR; j++) {
        float* o = d + j * ldd;
        if (accumulate) {
            acc[0][j] = _mm512_add_ps(acc[0][j], _mm512_maskz_loadu_ps(m0, o));
            acc[1][j] = _mm512_add_ps(acc[1][j], _mm512_maskz_loadu_ps(m1, o + 16));
        }
        if (bm != nullptr) {
            acc[0][j] = _mm512_add_ps(acc[0][j], b0);
            acc[1][j] = _mm512_add_ps(acc[1][j], b1);
        } else if (bn != nullptr) {
            const __m512 v = _mm512_set1_ps(bn[j]);
            acc[0][j]      = _mm512_add_ps(acc[0][j], v);
            acc[1][j]      = _mm512_add_ps(acc[1][j], v);
        }
        _mm512_mask_storeu_ps(o, m0, acc[0][j]);
        _mm512_mask_storeu_ps(o + 16, m1, acc[1][j]);
    }
}

constexpr int kMR = 32;
constexpr int kNR = 12;

}  // namespace

// n floats -> BF16 bits (ggml's rounding).
void qd_gemm_bf16w_round_avx512bf16(const float* x, uint16_t* out, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), round16(_mm512_loadu_ps(x + i)));
    }
    for (; i < n; i++) {
        out[i] = bf16_round1(x[i]);
    }
}

// kc rows of 32 lanes -> pairs of rows (gemm_bf16w_pair_rows): the even
// row's rounded bits in the low half of each lane, the odd row's above.
void qd_gemm_bf16w_pair_rows_avx512bf16(const float* f, int64_t kc, uint32_t* out) {
    typedef uint32_t u32x16 __attribute__((vector_size(64)));
    for (int64_t i = 0; 2 * i < kc; i++) {
        const float* a = f + 64 * i;
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            const u32x16 lo = reinterpret_cast<u32x16>(bf16_round_hi(_mm512_loadu_ps(a + 16 * h))) >> 16;
            u32x16 hi       = u32x16{};
            if (2 * i + 1 < kc) {
                hi = reinterpret_cast<u32x16>(bf16_round_hi(_mm512_loadu_ps(a + 32 + 16 * h))) & 0xffff0000u;
            }
            _mm512_storeu_si512(out + 32 * i + 16 * h, reinterpret_cast<__m512i>(lo | hi));
        }
    }
}

// One depth block of the product: panels p0 .. p1-1 of the packed weight
// block wp (panel p at wp + p * kcp * 32 pairs, pair k of feature r at
// [k * 32 + r]; the weight has m rows) times the row groups of the packed
// activation block xp from row n0 to n1 (a group of width w at row n sits
// at xp + n * kcp, pair k of row j at [k * w + j]), into d (row n, feature
// f at d[n * ldd + f]); accumulate adds to d. widths[i]: the i-th group's.
// Then, where given, bias_m[f] (one value per feature) or bias_n[n] (one per
// row) is added to the sum before it is stored.
void qd_gemm_bf16w_tiles_avx512bf16(const uint32_t* wp, ptrdiff_t p0, ptrdiff_t p1, ptrdiff_t m, const uint32_t* xp,
                                    ptrdiff_t n0, ptrdiff_t n1, const int* widths, ptrdiff_t kcp, float* d,
                                    ptrdiff_t ldd, int accumulate, const float* bias_m, const float* bias_n) {
    for (ptrdiff_t p = p0; p < p1; p++) {
        const uint32_t* panel = wp + p * kcp * kMR;
        const ptrdiff_t left  = m - p * kMR;
        const int mrows       = left < kMR ? static_cast<int>(left) : kMR;
        float* dp             = d + p * kMR;
        const float* bm       = bias_m != nullptr ? bias_m + p * kMR : nullptr;
        ptrdiff_t n           = n0;
        for (int i = 0; n < n1; i++) {
            const int w       = widths[i];
            const uint32_t* g = xp + n * kcp;
            float* dn         = dp + n * ldd;
            const float* bn   = bias_n != nullptr ? bias_n + n : nullptr;
            switch (w) {
                case kNR: tile<kNR>(panel, g, kcp, dn, ldd, accumulate, mrows, bm, bn); break;
                case 8: tile<8>(panel, g, kcp, dn, ldd, accumulate, mrows, bm, bn); break;
                case 4: tile<4>(panel, g, kcp, dn, ldd, accumulate, mrows, bm, bn); break;
                case 2: tile<2>(panel, g, kcp, dn, ldd, accumulate, mrows, bm, bn); break;
                default: tile<1>(panel, g, kcp, dn, ldd, accumulate, mrows, bm, bn); break;
            }
            n += w;
        }
    }
}

int qd_gemm_bf16w_mr_avx512bf16() {
    return kMR;
}

int qd_gemm_bf16w_nr_avx512bf16() {
    return kNR;
}
