// The BF16 form of the tiled attention kernel, for CPUs with the BF16 dot
// instruction (compiler flags set per file in
// cmake/parts/core/kernels.cmake; only called where the running CPU has
// AVX512_BF16). Layout as the F32 kernel's (attention_tiled_kernel.inc):
// queries along the lanes, 32 per tile, scores formed as S^T, but both
// products run on vdpbf16ps, which sums the products of two BF16 pairs into
// an F32 lane. Its pairs lie along the sum: for q k^T two neighbouring
// elements of a query (against the same two of a key: a key row in BF16
// already is its pair row), for P V two neighbouring keys (so the values of
// keys 2 j2 and 2 j2 + 1 are interleaved column by column, and the
// probabilities of two keys are paired per query). Each instruction does
// two multiply-adds per lane where the F32 kernel's FMA does one.
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "core/kernels/attention_tiled_kernel.h"
#include "core/kernels/isa/bf16_round_avx512.h"

#define QD_ATTN_VBYTES 64
#include "core/kernels/attention_tiled_vec.inc"

namespace {

constexpr int kLanes = 16;
constexpr int kMV    = 2;
constexpr int kQW    = kLanes * kMV;  // queries of one register tile
constexpr int kNR    = 12;            // keys of one score tile
constexpr int kNRO   = 12;            // value columns of one output tile: 24 accumulators and
                                      // the two probability vectors fit the registers

inline __m512 as_m512(qd_attn_vec x) {
    return reinterpret_cast<__m512>(x);
}

inline qd_attn_vec as_vec(__m512 x) {
    return reinterpret_cast<qd_attn_vec>(x);
}

// Pairs (a[c], b[c]) of two rounded vectors: a in the low half.
inline __m512i pair_of(__m512i ra, __m512i rb) {
    return _mm512_mask_blend_epi16(__mmask32(0xAAAAAAAAu), _mm512_srli_epi32(ra, 16), rb);
}

inline __m512bh bh(__m512i x) {
    return reinterpret_cast<__m512bh>(x);
}

// acc[r] += the products, summed on the dot, of the tile's pair rows
// a[c * kQW ..] (two vectors of queries) with the pair b[c * bc + r * br],
// over c < n: the shared inner loop of both products.
template <int NR>
__attribute__((always_inline)) inline void dot_pairs(__m512 (&acc)[NR][kMV], const uint32_t* __restrict a, ptrdiff_t n,
                                                     const uint32_t* __restrict b, ptrdiff_t bc, ptrdiff_t br) {
    for (ptrdiff_t c = 0; c < n; c++) {
        const __m512bh a0 = bh(_mm512_loadu_si512(a + c * kQW));
        const __m512bh a1 = bh(_mm512_loadu_si512(a + c * kQW + kLanes));
#pragma GCC unroll 16
        for (int r = 0; r < NR; r++) {
            const __m512bh x = bh(_mm512_set1_epi32(static_cast<int>(b[c * bc + r * br])));
            acc[r][0]        = _mm512_dpbf16_ps(acc[r][0], a0, x);
            acc[r][1]        = _mm512_dpbf16_ps(acc[r][1], a1, x);
        }
    }
}

// Scores of NR keys (pair rows k + r * d2) for the tile's queries:
// s[r * kQW ..] = sum over pairs + the mask terms, and the running maximum.
template <int NR>
__attribute__((noinline)) void score_tile(const uint32_t* __restrict qt, ptrdiff_t d2, const uint32_t* __restrict k,
                                          float* __restrict s, const float* __restrict bias_t,
                                          const float* __restrict bias_key, float* __restrict mx) {
    __m512 acc[NR][kMV];
#pragma GCC unroll 16
    for (int r = 0; r < NR; r++) {
        acc[r][0] = _mm512_setzero_ps();
        acc[r][1] = _mm512_setzero_ps();
    }
    dot_pairs<NR>(acc, qt, d2, k, 1, d2);
    qd_attn_vec m[kMV];
#pragma GCC unroll 4
    for (int i = 0; i < kMV; i++) {
        m[i] = load(mx + i * kLanes);
    }
#pragma GCC unroll 16
    for (int r = 0; r < NR; r++) {
#pragma GCC unroll 4
        for (int i = 0; i < kMV; i++) {
            qd_attn_vec x = as_vec(acc[r][i]);
            if (bias_t != nullptr) x += load(bias_t + r * kQW + i * kLanes);
            if (bias_key != nullptr) x += splat(bias_key[r]);
            store(s + r * kQW + i * kLanes, x);
            m[i] = vmax(m[i], x);
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < kMV; i++) {
        store(mx + i * kLanes, m[i]);
    }
}

// Output columns c .. c+NR-1 (pairs of values at v + j2 * dv) of the tile:
// o = o * corr + sum over key pairs of P V.
template <int NR>
__attribute__((noinline)) void output_tile(const uint32_t* __restrict p, ptrdiff_t nk2, const uint32_t* __restrict v,
                                           ptrdiff_t dv, const float* __restrict corr, float* __restrict o) {
    __m512 acc[NR][kMV];
    const __m512 c0 = _mm512_loadu_ps(corr), c1 = _mm512_loadu_ps(corr + kLanes);
#pragma GCC unroll 16
    for (int r = 0; r < NR; r++) {
        acc[r][0] = _mm512_mul_ps(_mm512_loadu_ps(o + r * kQW), c0);
        acc[r][1] = _mm512_mul_ps(_mm512_loadu_ps(o + r * kQW + kLanes), c1);
    }
    dot_pairs<NR>(acc, p, nk2, v, dv, 1);
#pragma GCC unroll 16
    for (int r = 0; r < NR; r++) {
        _mm512_storeu_ps(o + r * kQW, acc[r][0]);
        _mm512_storeu_ps(o + r * kQW + kLanes, acc[r][1]);
    }
}

// Tile widths for `left` rows still to do, as the F32 kernel chooses them:
// tiles of NR and NR - 1 when they add up to `left`, else NR, 8, 4, 2, 1.
template <int NR>
inline int tile_width(ptrdiff_t left) {
    static_assert(NR - 1 > 4 && NR - 1 != 8, "tile widths NR - 1, 8, 4, 2 and 1 are distinct");
    const ptrdiff_t narrow = (NR - left % NR) % NR;
    if (narrow * (NR - 1) <= left) {
        return left > narrow * (NR - 1) ? NR : NR - 1;
    }
    if (left >= NR) return NR;
    if (NR > 8 && left >= 8) return 8;
    if (left >= 4) return 4;
    if (left >= 2) return 2;
    return 1;
}

#define QD_ATTN_BF16_DISPATCH(NR, fn, w, ...)              \
    switch (w) {                                           \
        case NR: fn<NR>(__VA_ARGS__); break;               \
        case NR - 1: fn<NR - 1>(__VA_ARGS__); break;       \
        case 4: fn<4>(__VA_ARGS__); break;                 \
        case 2: fn<2>(__VA_ARGS__); break;                 \
        case 1: fn<1>(__VA_ARGS__); break;                 \
        default: fn<(NR > 8 ? 8 : 1)>(__VA_ARGS__); break; \
    }

// Indices of vpermw that interleave the 16-bit halves [a0 .. a15 | b0 ..
// b15] into a0 b0 a1 b1 ...: lane k takes a_k and b_k.
inline __m512i interleave_index() {
    alignas(64) uint32_t idx[kLanes];
    for (int k = 0; k < kLanes; k++) {
        idx[k] = static_cast<uint32_t>(k) | static_cast<uint32_t>(kLanes + k) << 16;
    }
    return _mm512_load_si512(idx);
}

}  // namespace

// n floats of a and of b (null: zeros) -> pairs (a[c], b[c]), ggml's rounding.
void qd_attn_bf16_round_pairs_avx512bf16(const float* a, const float* b, ptrdiff_t n, uint32_t* out) {
    ptrdiff_t c = 0;
    for (; c + kLanes <= n; c += kLanes) {
        const __m512i ra = bf16_round_hi(_mm512_loadu_ps(a + c));
        const __m512i rb = b != nullptr ? bf16_round_hi(_mm512_loadu_ps(b + c)) : _mm512_setzero_si512();
        _mm512_storeu_si512(out + c, pair_of(ra, rb));
    }
    for (; c < n; c++) {
        const uint32_t hi = b != nullptr ? static_cast<uint32_t>(bf16_round1(b[c])) << 16 : 0u;
        out[c]            = static_cast<uint32_t>(bf16_round1(a[c])) | hi;
    }
}

// A row of n floats -> its (n + 1) / 2 pairs of neighbours (zero past n).
void qd_attn_bf16_round_row_avx512bf16(const float* a, ptrdiff_t n, uint32_t* out) {
    uint16_t* h = reinterpret_cast<uint16_t*>(out);
    ptrdiff_t c = 0;
    for (; c + kLanes <= n; c += kLanes) {
        const __m512i r = _mm512_srli_epi32(bf16_round_hi(_mm512_loadu_ps(a + c)), 16);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + c), _mm512_cvtepi32_epi16(r));
    }
    for (; c < n; c++) {
        h[c] = bf16_round1(a[c]);
    }
    if (n % 2 != 0) {
        h[n] = 0;
    }
}

void qd_attn_bf16_block_avx512bf16(const QdAttnBlockBf16* b) {
    const ptrdiff_t nk = b->nk, d2 = b->d2, dv = b->dv, nk2 = (nk + 1) / 2;
    const qd_attn_vec neg_inf = splat(-__builtin_inff());
    const __m512i interleave  = interleave_index();
    const __m512i hi_half     = _mm512_set1_epi32(static_cast<int>(0xffff0000u));
    for (ptrdiff_t t = 0; t < b->nq / kQW; t++) {
        const uint32_t* qt = b->qt + t * d2 * kQW;
        float* s           = b->s + t * nk * kQW;
        float* o           = b->o + t * dv * kQW;
        float* m           = b->m + t * kQW;
        float* l           = b->l + t * kQW;
        // 1. Scores of the tile against the block's keys, mask added.
        alignas(64) float mxa[kQW];
        for (int i = 0; i < kQW; i++) {
            mxa[i] = m[i];
        }
        const float* bias_t = b->bias_t != nullptr ? b->bias_t + t * nk * kQW : nullptr;
        for (ptrdiff_t j = 0; j < nk;) {
            const int w = tile_width<kNR>(nk - j);
            QD_ATTN_BF16_DISPATCH(kNR, score_tile, w, qt, d2, b->k + j * d2, s + j * kQW,
                                  bias_t != nullptr ? bias_t + j * kQW : nullptr,
                                  b->bias_key != nullptr ? b->bias_key + j : nullptr, mxa);
            j += w;
        }
        // 2. Online softmax against the new maximum rounded up to an
        // integer (log2 units): the probabilities are then the same numbers
        // times a power of two whatever block they are formed in, so their
        // BF16 rounding is too, and the rescale of what was accumulated is
        // an exact power of two. (A query that has seen only -inf keeps
        // -inf; its exponents are taken against 0.) The probabilities are
        // rounded to BF16 as the dot takes them, and their sum is that of
        // the rounded values: the output is a weighted mean whose weights
        // sum to one. Pairs of keys 2 j2, 2 j2 + 1 go to row j2 of s, which
        // both rows have been read from by then.
        float corr[kQW];
        qd_attn_vec base[kMV], sum[kMV], mx[kMV];
#pragma GCC unroll 4
        for (int i = 0; i < kMV; i++) {
            mx[i] = as_vec(_mm512_roundscale_ps(as_m512(load(mxa + i * kLanes)), _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC));
            base[i] = mx[i] == neg_inf ? qd_attn_vec{} : mx[i];
            sum[i]  = qd_attn_vec{};
        }
        for (ptrdiff_t j2 = 0; j2 < nk2; j2++) {
            const bool odd_end = 2 * j2 + 1 >= nk;
#pragma GCC unroll 4
            for (int i = 0; i < kMV; i++) {
                const qd_attn_vec p0 = exp2v(load(s + 2 * j2 * kQW + i * kLanes) - base[i]);
                const qd_attn_vec p1 =
                    odd_end ? qd_attn_vec{} : exp2v(load(s + (2 * j2 + 1) * kQW + i * kLanes) - base[i]);
                // Round to nearest even (probabilities are in [0, 1]: the
                // instruction's flush of denormals only drops terms below
                // 2^-126 of the largest), then interleave the two keys.
                const __m512i two  = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(as_m512(p1), as_m512(p0)));
                const __m512i pair = _mm512_permutexvar_epi16(interleave, two);
                *reinterpret_cast<qd_attn_imem*>(s + j2 * kQW + i * kLanes) = reinterpret_cast<qd_attn_ivec>(pair);
                sum[i] += as_vec(_mm512_castsi512_ps(_mm512_slli_epi32(pair, 16))) +
                          as_vec(_mm512_castsi512_ps(_mm512_and_si512(pair, hi_half)));
            }
        }
#pragma GCC unroll 4
        for (int i = 0; i < kMV; i++) {
            const qd_attn_vec c = exp2v(load(m + i * kLanes) - base[i]);
            store(corr + i * kLanes, c);
            store(l + i * kLanes, load(l + i * kLanes) * c + sum[i]);
            store(m + i * kLanes, mx[i]);
        }
        // 3. O^T = O^T * corr + V^T P^T.
        const uint32_t* p = reinterpret_cast<const uint32_t*>(s);
        for (ptrdiff_t c = 0; c < dv;) {
            const int w = tile_width<kNRO>(dv - c);
            QD_ATTN_BF16_DISPATCH(kNRO, output_tile, w, p, nk2, b->v + c, dv, corr, o + c * kQW);
            c += w;
        }
    }
}

int qd_attn_bf16_qw_avx512bf16() {
    return kQW;
}

#undef QD_ATTN_BF16_DISPATCH
