// The product's micro-kernel built for the avx2 instruction set (compiler
// flags set per file in cmake/parts/graph.cmake).
#define QD_GEMM_FN qd_gemm_f16w_tiles_avx2
#define QD_GEMM_MR_FN qd_gemm_f16w_mr_avx2
#define QD_GEMM_NR_FN qd_gemm_f16w_nr_avx2
#define QD_GEMM_VBYTES 32
#define QD_GEMM_MV 2
#define QD_GEMM_NR 6
#include "core/kernels/gemm/gemm_f16w_kernel.inc"

#include <immintrin.h>

#include <algorithm>

#include <cstdint>
#include <cstring>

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

// Eight weights of row `row` (bytes of one stored row) from depth k (a
// multiple of 8) as F32, for each stored type read straight into panels.
struct F16Rows {
    static __m256 load8(const char* row, int64_t k) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * k)));
    }
    static float load1(const char* row, int64_t k) {
        uint16_t h;
        std::memcpy(&h, row + 2 * k, 2);
        return _cvtsh_ss(h);
    }
};

// Each block-quantised type is read in groups of 32 values that share their
// factors (the block's scale for Q8_0 and Q4_0, a sub-block's scale and
// minimum for Q4_K): a row's factors are decoded once per group, on the
// group's first eight values, and serve its four steps of eight depths.
// Every value is computed as ggml dequantises it (the same F32 operations
// in the same order), so the panels hold exactly ggml's values.
inline float block_scale(const char* block) {
    uint16_t h;
    std::memcpy(&h, block, 2);
    return _cvtsh_ss(h);
}

// Blocks of 32: an F16 scale, then 32 signed bytes; value = scale * q.
struct Q8_0Rows {
    struct Factors {
        __m256 d;
    };
    static const char* block(const char* row, int64_t k) { return row + (k / 32) * 34; }
    static Factors factors(const char* row, int64_t k) { return {_mm256_set1_ps(block_scale(block(row, k)))}; }
    static __m256 load8(const char* row, int64_t k, const Factors& f) {
        const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block(row, k) + 2 + k % 32));
        return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)), f.d);
    }
};

// Blocks of 32: an F16 scale, then 16 bytes, value j in the low nibble of
// byte j and value 16 + j in its high nibble; value = scale * (q - 8).
struct Q4_0Rows {
    struct Factors {
        __m256 d;
    };
    static const char* block(const char* row, int64_t k) { return row + (k / 32) * 18; }
    static Factors factors(const char* row, int64_t k) { return {_mm256_set1_ps(block_scale(block(row, k)))}; }
    static __m256 load8(const char* row, int64_t k, const Factors& f) {
        const int o = static_cast<int>(k % 32);
        // Eight bytes widened to 32-bit lanes first: the high nibble is then
        // a shift alone.
        const __m256i b =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(block(row, k) + 2 + o % 16)));
        const __m256i n = o < 16 ? _mm256_and_si256(b, _mm256_set1_epi32(0x0F)) : _mm256_srli_epi32(b, 4);
        const __m256i v = _mm256_sub_epi32(n, _mm256_set1_epi32(8));
        return _mm256_mul_ps(_mm256_cvtepi32_ps(v), f.d);
    }
};

// Blocks of 256 (144 bytes): F16 scale d and F16 minimum scale dmin, twelve
// bytes of eight 6-bit sub-block scales and minima, then 128 bytes of 4-bit
// values: bytes 32c .. 32c+31 hold values 64c .. 64c+31 in their low nibbles
// and 64c+32 .. 64c+63 in their high nibbles. Value j of sub-block s (32
// values) is d * scale_s * q - dmin * min_s, rounded as ggml dequantises it
// (a product, a product, a difference: no fused multiply-add).
struct Q4_KRows {
    struct Factors {
        __m256 d, m;
    };
    static const uint8_t* block(const char* row, int64_t k) {
        return reinterpret_cast<const uint8_t*>(row) + (k / 256) * 144;
    }
    static Factors factors(const char* row, int64_t k) {
        const uint8_t* b  = block(row, k);
        const uint8_t* sm = b + 4;
        const int s       = static_cast<int>(k % 256 / 32);
        int sc, mn;
        if (s < 4) {
            sc = sm[s] & 63;
            mn = sm[s + 4] & 63;
        } else {
            sc = (sm[s + 4] & 0x0F) | ((sm[s - 4] >> 6) << 4);
            mn = (sm[s + 4] >> 4) | ((sm[s] >> 6) << 4);
        }
        const float d = block_scale(reinterpret_cast<const char*>(b)) * static_cast<float>(sc);
        const float m = block_scale(reinterpret_cast<const char*>(b) + 2) * static_cast<float>(mn);
        return {_mm256_set1_ps(d), _mm256_set1_ps(m)};
    }
    static __m256 load8(const char* row, int64_t k, const Factors& f) {
        const int j     = static_cast<int>(k % 256);
        const __m256i b = _mm256_cvtepu8_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block(row, k) + 16 + (j / 64) * 32 + j % 32)));
        const __m256i q = (j & 32) == 0 ? _mm256_and_si256(b, _mm256_set1_epi32(0x0F)) : _mm256_srli_epi32(b, 4);
        return _mm256_sub_ps(_mm256_mul_ps(f.d, _mm256_cvtepi32_ps(q)), f.m);
    }
};

// Eight depths of a panel from k: each of rows 0 .. have-1 gives its eight
// values (load(r)), rows from `have` to kMR are zero; eight loads and one
// register transpose per eight rows.
template <int kMR, typename Load>
inline void panel_step(float* panel, ptrdiff_t k, int have, Load&& load) {
    for (int r0 = 0; r0 < kMR; r0 += 8) {
        __m256 v[8];
        for (int i = 0; i < 8; i++) {
            v[i] = r0 + i < have ? load(r0 + i) : _mm256_setzero_ps();
        }
        transpose8x8(v);
        for (int i = 0; i < 8; i++) {
            _mm256_storeu_ps(panel + (k + i) * kMR + r0, v[i]);
        }
    }
}

template <int kMR>
void rows_panel_f16(const char* w, size_t ld, int64_t k0, int have, ptrdiff_t kc, float* panel) {
    for (ptrdiff_t k = 0; k + 8 <= kc; k += 8) {
        panel_step<kMR>(panel, k, have, [&](int r) { return F16Rows::load8(w + r * ld, k0 + k); });
    }
    for (ptrdiff_t k = kc / 8 * 8; k < kc; k++) {
        for (int r = 0; r < kMR; r++) {
            panel[k * kMR + r] = r < have ? F16Rows::load1(w + r * ld, k0 + k) : 0.0f;
        }
    }
}

// A block-quantised type from any depth k0 that is a multiple of 8, kc a
// multiple of 8: eight values never straddle a group of 32.
template <int kMR, typename Rows>
void rows_panel_blocks(const char* w, size_t ld, int64_t k0, int have, ptrdiff_t kc, float* panel) {
    typename Rows::Factors f[kMR];
    for (ptrdiff_t k = 0; k + 8 <= kc; k += 8) {
        const int64_t kk = k0 + k;
        if (k == 0 || kk % 32 == 0) {
            for (int r = 0; r < have; r++) f[r] = Rows::factors(w + r * ld, kk);
        }
        panel_step<kMR>(panel, k, have, [&](int r) { return Rows::load8(w + r * ld, kk, f[r]); });
    }
}

}  // namespace

// One panel straight from stored rows: rows 0 .. have-1 (row r at w + r * ld
// bytes, have <= MR), depths k0 .. k0+kc-1 -> panel[k * MR + r] as F32, zero
// rows from `have` to MR. Eight depths of eight rows are converted by eight
// loads and one register transpose: no F32 copy of the rows passes through
// memory before the panel (with it, rows, panel and the activation block
// overflowed the L1 cache of products with a few dozen rows). type: 0 F16
// (any k0 and kc), 1 Q8_0, 2 Q4_0, 3 Q4_K (k0 and kc multiples of 8, also
// inside a quantisation block: the product's depth blocks need not fall on
// block edges). Returns false for a type or depth it does not read.
bool qd_gemm_f16w_rows_panel_avx2(int type, const char* w, size_t ld, int64_t k0, int have, ptrdiff_t kc,
                                  float* panel) {
    constexpr int kMR = QD_GEMM_MV * QD_GEMM_VBYTES / 4;
    if (type == 0) {
        rows_panel_f16<kMR>(w, ld, k0, have, kc, panel);
        return true;
    }
    if (k0 % 8 != 0 || kc % 8 != 0) return false;
    switch (type) {
        case 1: rows_panel_blocks<kMR, Q8_0Rows>(w, ld, k0, have, kc, panel); return true;
        case 2: rows_panel_blocks<kMR, Q4_0Rows>(w, ld, k0, have, kc, panel); return true;
        case 3: rows_panel_blocks<kMR, Q4_KRows>(w, ld, k0, have, kc, panel); return true;
        default: return false;
    }
}

namespace {

inline float hsum(__m256 v) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

// R weight rows (F16, row r at w + r * ld bytes) times C activation rows
// (F32, row c at x + c * ldx) over depths k0 .. K-1: d[c * ldd + r] = the
// R x C sums, or plus them (accumulate).
template <int R, int C>
void dot_block(const char* w, size_t ld, const float* x, int64_t ldx, int64_t k0, int64_t K, float* d, int64_t ldd,
               bool accumulate) {
    __m256 acc[R][C];
    for (int r = 0; r < R; r++) {
        for (int c = 0; c < C; c++) acc[r][c] = _mm256_setzero_ps();
    }
    int64_t k = k0;
    for (; k + 8 <= K; k += 8) {
        __m256 xv[C];
        for (int c = 0; c < C; c++) xv[c] = _mm256_loadu_ps(x + c * ldx + k);
        for (int r = 0; r < R; r++) {
            const __m256 wv = F16Rows::load8(w + r * ld, k);
            for (int c = 0; c < C; c++) acc[r][c] = _mm256_fmadd_ps(wv, xv[c], acc[r][c]);
        }
    }
    for (int r = 0; r < R; r++) {
        for (int c = 0; c < C; c++) {
            float s = hsum(acc[r][c]);
            for (int64_t kk = k; kk < K; kk++) s += F16Rows::load1(w + r * ld, kk) * x[c * ldx + kk];
            d[c * ldd + r] = accumulate ? d[c * ldd + r] + s : s;
        }
    }
}

template <int R>
void dot_rows(const char* w, size_t ld, const float* x, int64_t ldx, int64_t k0, int64_t k1, int64_t N, float* d,
              int64_t ldd) {
    int64_t n = 0;
    for (; n + 3 <= N; n += 3) dot_block<R, 3>(w, ld, x + n * ldx, ldx, k0, k1, d + n * ldd, ldd, k0 > 0);
    if (N - n == 2) dot_block<R, 2>(w, ld, x + n * ldx, ldx, k0, k1, d + n * ldd, ldd, k0 > 0);
    if (N - n == 1) dot_block<R, 1>(w, ld, x + n * ldx, ldx, k0, k1, d + n * ldd, ldd, k0 > 0);
}

// Depth of the dot form's blocks: the activation rows' block (64 rows of
// 512 floats, 128 KiB) stays in a 512 KiB L2 cache while weight rows pass.
constexpr int64_t kDotDepth = 512;

}  // namespace

// The product in dot form for a few activation rows: weight rows m0 .. m1-1
// (F16, row m at w + m * ld bytes) times all N activation rows (F32, row n at
// x + n * ldx) -> d[n * ldd + m], each sum along the depth in eight lanes.
// Blocks of four weight rows by three activation rows: the weight is read
// as stored and the activations as they are, nothing is packed (with a few
// rows, packing and transposing the weight cost a quarter of the product).
void qd_gemm_f16w_dot_rows_avx2(const char* w, size_t ld, int64_t K, int64_t m0, int64_t m1, const float* x,
                                int64_t ldx, int64_t N, float* d, int64_t ldd) {
    for (int64_t k0 = 0; k0 < K; k0 += kDotDepth) {
        const int64_t k1 = std::min(K, k0 + kDotDepth);
        int64_t m        = m0;
        for (; m + 4 <= m1; m += 4) dot_rows<4>(w + m * ld, ld, x, ldx, k0, k1, N, d + m, ldd);
        for (; m < m1; m++) dot_rows<1>(w + m * ld, ld, x, ldx, k0, k1, N, d + m, ldd);
    }
}
