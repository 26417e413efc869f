// The product's micro-kernel built for the avx2 instruction set (compiler
// flags set per file in cmake/parts/graph.cmake).
#define QD_GEMM_FN qd_gemm_f16w_tiles_avx2
#define QD_GEMM_MR_FN qd_gemm_f16w_mr_avx2
#define QD_GEMM_NR_FN qd_gemm_f16w_nr_avx2
#define QD_GEMM_VBYTES 32
#define QD_GEMM_MV 2
#define QD_GEMM_NR 6
#include "core/gemm_f16w_kernel.inc"

#include <immintrin.h>

#include <cstdint>

namespace {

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

}  // namespace

// One panel straight from F16 rows: rows 0 .. have-1 (row r at w + r * ld
// halves, have <= MR), depths 0 .. kc-1 -> panel[k * MR + r] as F32, zero
// rows from `have` to MR. Eight depths of eight rows are converted by eight
// loads and one register transpose: no F32 copy of the rows passes through
// memory before the panel (with it, rows, panel and the activation block
// overflowed the L1 cache of products with a few dozen rows).
void qd_gemm_f16w_f16_panel_avx2(const uint16_t* w, ptrdiff_t ld, int have, ptrdiff_t kc, float* panel) {
    constexpr int kMR = QD_GEMM_MV * QD_GEMM_VBYTES / 4;
    ptrdiff_t k = 0;
    for (; k + 8 <= kc; k += 8) {
        for (int r0 = 0; r0 < kMR; r0 += 8) {
            __m256 v[8];
            for (int i = 0; i < 8; i++) {
                v[i] = r0 + i < have ? _mm256_cvtph_ps(_mm_loadu_si128(
                                           reinterpret_cast<const __m128i*>(w + (r0 + i) * ld + k)))
                                     : _mm256_setzero_ps();
            }
            transpose8x8(v);
            for (int i = 0; i < 8; i++) {
                _mm256_storeu_ps(panel + (k + i) * kMR + r0, v[i]);
            }
        }
    }
    for (; k < kc; k++) {
        for (int r = 0; r < kMR; r++) {
            panel[k * kMR + r] = r < have ? _cvtsh_ss(w[r * ld + k]) : 0.0f;
        }
    }
}
