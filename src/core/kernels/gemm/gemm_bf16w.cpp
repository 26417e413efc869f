#include "core/kernels/gemm/gemm_bf16w.h"

#include "core/kernels/ggml_geglu_rows.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/kernels/gemm/gemm_f16w_tiles.h"
#include "core/kernels/gemm/gemm_f16w_shared.h"
#include "core/kernels/gemm/gemm_weight_rows.h"
#include "core/kernels/cpu_isa.h"
#include "core/kernels/weight_pack_cache.h"

#if defined(QD_GEMM_BF16)

// The kernel's pieces (isa/gemm_bf16w_avx512bf16.cpp).
void qd_gemm_bf16w_round_avx512bf16(const float* x, uint16_t* out, int64_t n);
void qd_gemm_bf16w_tiles_avx512bf16(const uint32_t* wp, ptrdiff_t p0, ptrdiff_t p1, ptrdiff_t m, const uint32_t* xp,
                                    ptrdiff_t n0, ptrdiff_t n1, const int* widths, ptrdiff_t kcp, float* d,
                                    ptrdiff_t ldd, int accumulate, const float* bias_m, const float* bias_n);
int qd_gemm_bf16w_mr_avx512bf16();
int qd_gemm_bf16w_nr_avx512bf16();
void qd_gemm_bf16w_pair_rows_avx512bf16(const float* f, int64_t kc, uint32_t* out);
#endif

namespace {

using gemm_f16w_shared::chunk_counter;
using gemm_f16w_shared::for_each_chunk;
using gemm_f16w_shared::kCounterFloats;
using gemm_f16w_shared::padded_rows;
using gemm_f16w_shared::scratch;

// Panel rows (features) and activation rows per tile of the kernel.
constexpr int kMR = GEMM_BF16W_MR;
constexpr int kNR = GEMM_BF16W_NR;

// Greatest depth of one packed block, in pairs: a panel of 32 features x
// 160 pairs (20 KiB, as the F32 product's) stays in the L1 cache while
// activation groups stream, and the UNet's 320-wide layers take one block.
constexpr int64_t kKCP = 160;

#if defined(QD_GEMM_BF16)
bool cpu_has_bf16_dot() {
    return qd_cpu_avx512_bf16();
}
#else
bool cpu_has_bf16_dot() {
    return false;
}
#endif

std::atomic<bool> g_enabled{true};

int64_t pairs_of(int64_t K) {
    return (K + 1) / 2;
}

int64_t block_pairs(int64_t K2) {
    return gemm_f16w_split_depth(K2, kKCP);
}

// Floats of a packed operand of `n` 32-bit pairs with the counter slot.
int64_t with_counter(int64_t n) {
    return (n + kCounterFloats - 1) / kCounterFloats * kCounterFloats + kCounterFloats;
}

// The pair of depths 2k, 2k+1 of a BF16 row of K values (the even one in
// the low half, as the dot instruction pairs them; zero past the row).
inline uint32_t pair_at(const uint16_t* row, int64_t k, int64_t K) {
    const uint32_t lo = row[2 * k];
    const uint32_t hi = 2 * k + 1 < K ? row[2 * k + 1] : 0u;
    return lo | hi << 16;
}

// Depth of the rows a node reads: its source's first extent, or the value
// in its userdata (a convolution kernel [KW, KH, IC, OC] read as rows of
// KW * KH * IC).
void* depth_userdata(int64_t K) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(K));
}

int64_t depth_of(const ggml_tensor* t, void* userdata) {
    const auto K = static_cast<int64_t>(reinterpret_cast<intptr_t>(userdata));
    return K > 0 ? K : t->ne[0];
}

// Whether the two packed operands of a product of depth K over M weight rows
// and N activation rows stay within the F16-weight product's limit.
bool packed_fit(int64_t K, int64_t M, int64_t N) {
    const double pairs = static_cast<double>(pairs_of(K));
    const double bytes = 4.0 * (pairs * static_cast<double>(padded_rows(M, kMR) + N) + 4.0 * kCounterFloats);
    return bytes <= static_cast<double>(ggml_mul_mat_f16w_max_packed_bytes());
}

}  // namespace

bool gemm_bf16w_available() {
    static const bool has = cpu_has_bf16_dot();
    return has;
}

bool gemm_bf16w_active() {
    return gemm_bf16w_available() && g_enabled.load(std::memory_order_relaxed) &&
           gemm_f16w_isa() == GemmF16wIsa::avx512;
}

void gemm_bf16w_set_enabled(bool enabled) {
    g_enabled.store(enabled, std::memory_order_relaxed);
}

void gemm_bf16w_round_row(const float* x, ggml_bf16_t* out, int64_t n) {
#if defined(QD_GEMM_BF16)
    if (gemm_bf16w_available()) {
        qd_gemm_bf16w_round_avx512bf16(x, reinterpret_cast<uint16_t*>(out), n);
        return;
    }
#endif
    for (int64_t i = 0; i < n; i++) {
        out[i] = ggml_fp32_to_bf16(x[i]);
    }
}

int64_t gemm_bf16w_block_pairs(int64_t pairs) {
    return block_pairs(pairs);
}

void gemm_bf16w_pair_rows(const float* f, int64_t kc, uint32_t* out) {
#if defined(QD_GEMM_BF16)
    GGML_ASSERT(gemm_bf16w_available());
    qd_gemm_bf16w_pair_rows_avx512bf16(f, kc, out);
#else
    (void)f;
    (void)kc;
    (void)out;
    GGML_ABORT("BF16 dot product built without its kernel");
#endif
}

void gemm_bf16w_tiles(const uint32_t* wp, ptrdiff_t p0, ptrdiff_t p1, ptrdiff_t m, const uint32_t* xp, ptrdiff_t n0,
                      ptrdiff_t n1, const int* widths, ptrdiff_t kcp, float* d, ptrdiff_t ldd, bool accumulate,
                      const float* bias_n) {
#if defined(QD_GEMM_BF16)
    qd_gemm_bf16w_tiles_avx512bf16(wp, p0, p1, m, xp, n0, n1, widths, kcp, d, ldd, accumulate ? 1 : 0, nullptr,
                                   bias_n);
#else
    (void)wp, (void)p0, (void)p1, (void)m, (void)xp, (void)n0, (void)n1, (void)widths, (void)kcp, (void)d,
        (void)ldd, (void)accumulate, (void)bias_n;
    GGML_ABORT("BF16 dot product built without its kernel");
#endif
}

bool ggml_mul_mat_bf16w_supported(const ggml_tensor* w, const ggml_tensor* x, int64_t min_rows) {
    if (!gemm_bf16w_active() || w->type != GGML_TYPE_BF16 || x->type != GGML_TYPE_F32 ||
        !gemm_weight_rows_readable(w)) {
        return false;
    }
    if (!ggml_is_contiguous(w) || !ggml_is_contiguous(x) || w->ne[2] != 1 || w->ne[3] != 1) {
        return false;
    }
    if (w->ne[0] != x->ne[0] || w->ne[0] <= 0 || w->ne[1] <= 0) {
        return false;
    }
    const int64_t N = ggml_nrows(x);
    if (N < std::max<int64_t>(1, min_rows < 0 ? GGML_MUL_MAT_F16W_MIN_ROWS : min_rows)) {
        return false;
    }
    // Both packed operands (32-bit pairs) within the product's limit.
    return packed_fit(w->ne[0], w->ne[1], N);
}

bool ggml_mul_mat_bf16_pairs_supported(const ggml_tensor* a, const ggml_tensor* b, int64_t depth) {
    if (!gemm_bf16w_active() || a->type != GGML_TYPE_BF16 || b->type != GGML_TYPE_BF16 || depth <= 0) {
        return false;
    }
    if (!ggml_is_contiguous(a) || !ggml_is_contiguous(b) || a->ne[0] != depth || a->ne[2] != 1 || a->ne[3] != 1 ||
        a->ne[1] <= 0 || ggml_nelements(b) <= 0 || ggml_nelements(b) % depth != 0) {
        return false;
    }
    return packed_fit(depth, a->ne[1], ggml_nelements(b) / depth);
}

bool ggml_mul_mat_bf16_pairs_fit(int64_t depth, int64_t M, int64_t N) {
    return gemm_bf16w_active() && depth > 0 && M > 0 && N > 0 && packed_fit(depth, M, N);
}

// Weight [K, M] BF16 -> panels of pairs: depth block b (from pair k0, kcp
// deep) starts at k0 * Mpad, its panel p at + p * kcp * 32, pair k of
// feature r at [k * 32 + r], zero features past M. A thread packs whole
// panels, reading each row once.
void ggml_compute_forward_mul_mat_bf16w_pack_weight(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const int64_t K = w->ne[0], M = w->ne[1], K2 = pairs_of(K);
    const int64_t Mpad = padded_rows(M, kMR), panels = Mpad / kMR, kcp_max = block_pairs(K2);
    auto* out = static_cast<uint32_t*>(dst->data);
    if (ith == 0) {
        // The product over this packed weight deals its chunks from here.
        new (chunk_counter(dst)) std::atomic<int64_t>(0);
    }
    for (int64_t p = ith; p < panels; p += nth) {
        const int64_t have = std::min<int64_t>(kMR, M - p * kMR);
        for (int64_t k0 = 0; k0 < K2; k0 += kcp_max) {
            const int64_t kcp = std::min(kcp_max, K2 - k0);
            uint32_t* o       = out + k0 * Mpad + p * kcp * kMR;
            for (int64_t r = 0; r < kMR; r++) {
                if (r >= have) {
                    for (int64_t k = 0; k < kcp; k++) o[k * kMR + r] = 0;
                    continue;
                }
                const auto* row = reinterpret_cast<const uint16_t*>(static_cast<const char*>(w->data) +
                                                                    (p * kMR + r) * w->nb[1]);
                const int64_t whole = std::min(kcp, K / 2 - k0);
                // Whole pairs as the row stores them, the odd depth's last
                // one with its missing half zero.
                if (whole > 0) {
                    const auto* pairs = reinterpret_cast<const unsigned char*>(row) + 4 * k0;
                    for (int64_t k = 0; k < whole; k++) {
                        std::memcpy(&o[k * kMR + r], pairs + 4 * k, 4);
                    }
                }
                for (int64_t k = std::max<int64_t>(whole, 0); k < kcp; k++) {
                    o[k * kMR + r] = pair_at(row, k0 + k, K);
                }
            }
        }
    }
}

// The activations' layout: depth block b (from pair k0, kcp deep) starts
// at k0 * N, the group at row n at + n * kcp, pair k of row j at
// [k * w + j]. Groups dealt round robin; prepare(n, w) readies a group's w
// rows from row n, pair(j, k) is then pair k (of the whole depth) of its
// row j.
template <typename Prepare, typename Pair>
void pack_pair_groups(ggml_tensor* dst, int ith, int nth, int64_t K2, int64_t N, Prepare prepare, Pair pair) {
    const int64_t kcp_max = block_pairs(K2);
    auto* out             = static_cast<uint32_t*>(dst->data);
    if (ith == 0) {
        new (chunk_counter(dst)) std::atomic<int64_t>(0);
    }
    int64_t n = 0;
    for (int64_t g = 0; n < N; g++) {
        const int w = gemm_f16w_group_width(N - n, kNR);
        if (g % nth == ith) {
            prepare(n, w);
            for (int64_t k0 = 0; k0 < K2; k0 += kcp_max) {
                const int64_t kcp = std::min(kcp_max, K2 - k0);
                uint32_t* o       = out + k0 * N + n * kcp;
                for (int64_t k = 0; k < kcp; k++) {
                    for (int j = 0; j < w; j++) {
                        o[k * w + j] = pair(j, k0 + k);
                    }
                }
            }
        }
        n += w;
    }
}

namespace {

// Pairs k0 .. k0 + kcp - 1 of w rounded rows (K2 pairs each, as their
// 16-bit halves lie in `rows`) into the activations' layout: pair k of row j
// at o[k * w + j]. W: the group's width where it is the full one (the row
// loop unrolled), else 0.
template <int W>
void interleave_pairs(const uint16_t* rows, int64_t K2, int w, int64_t k0, int64_t kcp, uint32_t* o) {
    if (W > 0) {
        w = W;
    }
    for (int64_t k = 0; k < kcp; k++) {
#pragma GCC unroll 16
        for (int j = 0; j < (W > 0 ? W : w); j++) {
            uint32_t pair;
            std::memcpy(&pair, rows + 2 * (j * K2 + k0 + k), sizeof(pair));
            o[k * w + j] = pair;
        }
    }
}

// Rows N of K values -> BF16 pairs in the layout above: each group's rows
// rounded by round(n, r) (row n into r, K values; an odd depth's last pair
// with a zero upper half), then dealt into the layout; round may use the
// scratch from extra floats after the group's rows (at *extra).
template <typename Round>
void pack_rounded_rows(ggml_tensor* dst, int ith, int nth, int64_t K, int64_t N, size_t extra, Round&& round) {
    const int64_t K2 = pairs_of(K), kcp_max = block_pairs(K2);
    auto* out        = static_cast<uint32_t*>(dst->data);
    if (ith == 0) {
        new (chunk_counter(dst)) std::atomic<int64_t>(0);
    }
    float* buf = scratch(static_cast<size_t>(kNR * K2) + extra);
    auto* rows = reinterpret_cast<uint16_t*>(buf);
    int64_t n  = 0;
    for (int64_t g = 0; n < N; g++) {
        const int w = gemm_f16w_group_width(N - n, kNR);
        if (g % nth == ith) {
            for (int j = 0; j < w; j++) {
                uint16_t* r   = rows + j * 2 * K2;
                r[2 * K2 - 1] = 0;
                round(n + j, reinterpret_cast<ggml_bf16_t*>(r), buf + kNR * K2);
            }
            for (int64_t k0 = 0; k0 < K2; k0 += kcp_max) {
                const int64_t kcp = std::min(kcp_max, K2 - k0);
                uint32_t* o       = out + k0 * N + n * kcp;
                if (w == kNR) {
                    interleave_pairs<kNR>(rows, K2, w, k0, kcp, o);
                } else {
                    interleave_pairs<0>(rows, K2, w, k0, kcp, o);
                }
            }
        }
        n += w;
    }
}

}  // namespace

// Activations [K, N] F32 -> BF16 pairs in the layout above.
void ggml_compute_forward_mul_mat_bf16w_pack_input(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t K = x->ne[0];
    const auto* xd  = static_cast<const float*>(x->data);
    pack_rounded_rows(dst, ith, nth, K, ggml_nrows(x), 0,
                      [&](int64_t n, ggml_bf16_t* r, float*) { gemm_bf16w_round_row(xd + n * K, r, K); });
}

// The gated GELU of a projection -> the activations' layout as above:
// src[0] is the view [K, N] of the gates (rows of the projection, 2K
// floats apart), each row's GELU input the K floats after its gate. Each
// row is gated into the scratch and rounded from there: the same pairs as
// the gate's node followed by pack_input.
void ggml_compute_forward_mul_mat_bf16w_pack_geglu(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t K = x->ne[0];
    const auto* pd  = static_cast<const char*>(x->data);
    const size_t ld = x->nb[1];
    const QdGegluRowsFn gate = qd_geglu_rows_form();
    const float* table       = qd_geglu_table();
    pack_rounded_rows(dst, ith, nth, K, ggml_nrows(x), static_cast<size_t>(K),
                      [&](int64_t n, ggml_bf16_t* r, float* gated) {
                          const auto* row = reinterpret_cast<const float*>(pd + n * ld);
                          gate(row, row + K, gated, K, table);
                          gemm_bf16w_round_row(gated, r, K);
                      });
}

// BF16 rows [K, N] (K from the userdata or the first extent) -> the
// activations' layout, the pairs as the rows store them.
void ggml_compute_forward_mul_mat_bf16w_pack_bf16_input(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    const int64_t K = depth_of(x, userdata), N = ggml_nelements(x) / K, K2 = pairs_of(K);
    const auto* xd        = static_cast<const uint16_t*>(x->data);
    const uint16_t* group = nullptr;
    pack_pair_groups(
        dst, ith, nth, K2, N, [&](int64_t n, int) { group = xd + n * K; },
        [&](int j, int64_t k) { return pair_at(group + j * K, k, K); });
}

// Sources: packed weight, packed activations[, bias].
void ggml_compute_forward_mul_mat_bf16w(ggml_tensor* dst, int ith, int nth, void* userdata) {
#if defined(QD_GEMM_BF16)
    const ggml_tensor* wp = dst->src[0];
    const ggml_tensor* xp = dst->src[1];
    const ggml_tensor* b  = dst->src[2];
    // The activations' depth is theirs (a plain product) or travels in the
    // userdata (a kernel read as rows of its whole receptive field).
    const int64_t K = depth_of(wp->src[0], userdata), M = wp->src[0]->ne[1];
    const int64_t N = ggml_nelements(xp->src[0]) / K;
    const int64_t K2 = pairs_of(K), Mpad = padded_rows(M, kMR), kcp_max = block_pairs(K2);
    // A convolution over several images writes each image's channel planes
    // in turn (the product of two BF16 matrices with dst [M / images, N,
    // images]): image i's pixels, rows i * ldd .. of the first operand, land
    // at d + i * N * ldd. Its images start on whole panels.
    const int64_t ldd      = dst->ne[0];
    const GemmF16wChunks c = gemm_f16w_chunks(M, N, kMR, kNR, nth);
    const auto* wd   = reinterpret_cast<const uint32_t*>(weight_pack_data(wp));
    const auto* xd   = reinterpret_cast<const uint32_t*>(weight_pack_data(xp));
    auto* d          = static_cast<float*>(dst->data);
    const float* bias = b != nullptr ? static_cast<const float*>(b->data) : nullptr;
    // A product of two BF16 matrices (its depth in the userdata) adds one
    // bias value per row of its second operand (a convolution's output
    // channel); a linear's, one per feature.
    const bool per_row_bias = userdata != nullptr;
    for_each_chunk(c, M, N, kNR, chunk_counter(wp), ith, nth,
                   [&](int64_t m0, int64_t m1, int64_t n0, int64_t n1, const int* widths, int) {
        // The chunk's rows run by run within one image, [s0, s1) at di; the
        // bias is added as the last depth block is written.
        for (int64_t k0 = 0; k0 < K2; k0 += kcp_max) {
            const int64_t kcp = std::min(kcp_max, K2 - k0);
            const bool last   = k0 + kcp >= K2;
            const float* bm   = last && bias != nullptr && !per_row_bias ? bias : nullptr;
            const float* bn   = last && bias != nullptr && per_row_bias ? bias : nullptr;
            for (int64_t s0 = m0; s0 < m1;) {
                const int64_t s1 = std::min(m1, (s0 / ldd + 1) * ldd);
                float* di        = d + (s0 / ldd) * (N - 1) * ldd;
                qd_gemm_bf16w_tiles_avx512bf16(wd + k0 * Mpad, s0 / kMR, (s1 + kMR - 1) / kMR, M, xd + k0 * N, n0,
                                               n1, widths, kcp, di, ldd, k0 > 0, bm, bn);
                s0 = s1;
            }
        }
    });
#else
    (void)dst;
    (void)ith;
    (void)nth;
    (void)userdata;
    GGML_ABORT("BF16 dot product built without its kernel");
#endif
}

namespace {

// The product over the activations x, packed by `pack` from x (a view of a
// projection for the gated pack).
ggml_tensor* bf16w_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, ggml_custom_op_t pack) {
#if defined(QD_GEMM_BF16)
    GGML_ASSERT(qd_gemm_bf16w_mr_avx512bf16() == kMR && qd_gemm_bf16w_nr_avx512bf16() == kNR);
#endif
    const int64_t K2 = pairs_of(w->ne[0]), M = w->ne[1], N = ggml_nrows(x);
    // The weight's pairs are packed on its first use and kept with it.
    ggml_tensor* wp = weight_pack_node(ctx, w, with_counter(padded_rows(M, kMR) * K2),
                                       ggml_compute_forward_mul_mat_bf16w_pack_weight, nullptr);
    ggml_tensor* xsrc[] = {x};
    ggml_tensor* xp = ggml_custom_4d(ctx, GGML_TYPE_F32, with_counter(N * K2), 1, 1, 1, xsrc, 1, pack,
                                     GGML_N_TASKS_MAX, nullptr);
    const bool row_bias = ggml_mul_mat_bf16_pairs_bias_fits(b, M);
    ggml_tensor* args[] = {wp, xp, b};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, M, x->ne[1], x->ne[2], x->ne[3], args, row_bias ? 3 : 2,
                                    ggml_compute_forward_mul_mat_bf16w, GGML_N_TASKS_MAX, nullptr);
    return b != nullptr && !row_bias ? ggml_add_inplace(ctx, y, b) : y;
}

}  // namespace

ggml_tensor* ggml_mul_mat_bf16w(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
    GGML_ASSERT(ggml_mul_mat_bf16w_supported(w, x, 1));
    return bf16w_product(ctx, w, x, b, ggml_compute_forward_mul_mat_bf16w_pack_input);
}

ggml_tensor* ggml_mul_mat_bf16w_geglu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* p, ggml_tensor* b) {
    const int64_t K = w->ne[0];
    GGML_ASSERT(p->type == GGML_TYPE_F32 && ggml_is_contiguous(p) && p->ne[0] == 2 * K);
    ggml_tensor* gates = ggml_view_4d(ctx, p, K, p->ne[1], p->ne[2], p->ne[3], p->nb[1], p->nb[2], p->nb[3], 0);
    return bf16w_product(ctx, w, gates, b, ggml_compute_forward_mul_mat_bf16w_pack_geglu);
}

ggml_tensor* ggml_bf16_pairs_pack_rows(ggml_context* ctx, ggml_tensor* b, int64_t depth) {
    GGML_ASSERT(b->type == GGML_TYPE_BF16 && ggml_is_contiguous(b) && depth > 0 && ggml_nelements(b) % depth == 0);
    return weight_pack_node(ctx, b, with_counter(ggml_nelements(b) / depth * pairs_of(depth)),
                            ggml_compute_forward_mul_mat_bf16w_pack_bf16_input, depth_userdata(depth));
}

ggml_tensor* ggml_mul_mat_bf16_pairs(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int64_t depth,
                                     ggml_tensor* bias, int64_t images) {
    GGML_ASSERT(ggml_mul_mat_bf16_pairs_supported(a, b, depth));
    GGML_ASSERT(ggml_mul_mat_bf16_pairs_images_fit(a->ne[1], images));
#if defined(QD_GEMM_BF16)
    GGML_ASSERT(qd_gemm_bf16w_mr_avx512bf16() == kMR && qd_gemm_bf16w_nr_avx512bf16() == kNR);
#endif
    const int64_t K2 = pairs_of(depth), M = a->ne[1], N = ggml_nelements(b) / depth;
    ggml_tensor* ap = weight_pack_node(ctx, a, with_counter(padded_rows(M, kMR) * K2),
                                       ggml_compute_forward_mul_mat_bf16w_pack_weight, nullptr);
    ggml_tensor* bp = ggml_bf16_pairs_pack_rows(ctx, b, depth);
    GGML_ASSERT(bias == nullptr || ggml_mul_mat_bf16_pairs_bias_fits(bias, N));
    ggml_tensor* args[] = {ap, bp, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, M / images, N, images, 1, args, bias != nullptr ? 3 : 2,
                          ggml_compute_forward_mul_mat_bf16w, GGML_N_TASKS_MAX, depth_userdata(depth));
}

bool ggml_mul_mat_bf16_pairs_images_fit(int64_t M, int64_t images) {
    return images == 1 || (images > 1 && M % images == 0 && (M / images) % kMR == 0);
}

bool ggml_mul_mat_bf16_pairs_bias_fits(const ggml_tensor* bias, int64_t rows) {
    return bias != nullptr && bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == rows;
}
