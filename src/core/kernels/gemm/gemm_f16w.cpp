#include "core/kernels/gemm/gemm_f16w.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstddef>
#include <new>
#include <vector>

#include "ggml-cpu.h"

#include "core/kernels/cpu_isa.h"
#include "core/kernels/gemm/gemm_bf16w.h"
#include "core/kernels/gemm/gemm_f16w_shared.h"
#include "core/kernels/gemm/gemm_weight_rows.h"
#include "core/kernels/gemm/transpose4x4.h"
#include "core/kernels/ggml_geglu_rows.h"
#include "core/kernels/isa/isa_kernels.h"

// Micro-kernels (gemm_f16w_<isa>.cpp).
#define QD_GEMM_DECLARE(isa)                                                                                        \
    void qd_gemm_f16w_tiles_##isa(const float* wp, ptrdiff_t p0, ptrdiff_t p1, ptrdiff_t m, const float* xp,      \
                                  ptrdiff_t n0, ptrdiff_t n1, const int* widths, ptrdiff_t kc, float* d,           \
                                  ptrdiff_t ldd, int accumulate);                                                   \
    void qd_gemm_f16w_stream_tiles_##isa(const float* wp, ptrdiff_t p0, ptrdiff_t p1, ptrdiff_t m, const float* xp, \
                                         ptrdiff_t n0, ptrdiff_t n1, const int* widths, ptrdiff_t kc, float* d,    \
                                         ptrdiff_t ldd, int accumulate);                                            \
    void qd_gemm_f16w_deep_tiles_##isa(const float* wd, ptrdiff_t mpad, ptrdiff_t p0, ptrdiff_t p1, ptrdiff_t m,   \
                                       const float* xd, ptrdiff_t nrows, ptrdiff_t n0, ptrdiff_t n1,               \
                                       const int* widths, ptrdiff_t k0, ptrdiff_t k1, ptrdiff_t kcm, float* d,    \
                                       ptrdiff_t ldd, int accumulate, const float* bias);                          \
    int qd_gemm_f16w_mr_##isa();                                                                                    \
    int qd_gemm_f16w_nr_##isa();
QD_GEMM_DECLARE(generic)
#if defined(QD_GEMM_X86)
QD_GEMM_DECLARE(avx2)
QD_GEMM_DECLARE(avx512)
void qd_gemm_f16w_dot_rows_avx2(const char* w, size_t ld, int64_t K, int64_t m0, int64_t m1, const float* x,
                                int64_t ldx, int64_t N, float* d, int64_t ldd);
void qd_gemm_f16w_dot_rows_avx512(const char* w, size_t ld, int64_t K, int64_t m0, int64_t m1, const float* x,
                                  int64_t ldx, int64_t N, float* d, int64_t ldd);
#endif
#undef QD_GEMM_DECLARE

namespace {

using namespace gemm_f16w_shared;

using TilesFn = void (*)(const float*, ptrdiff_t, ptrdiff_t, ptrdiff_t, const float*, ptrdiff_t, ptrdiff_t, const int*,
                         ptrdiff_t, float*, ptrdiff_t, int);

// One weight panel straight from stored rows (row r at w + r * ld bytes,
// `have` rows, depths k0 .. k0+kc-1; type 0 F16, 1 Q8_0, 2 Q4_0, 3 Q4_K),
// where a variant has its own form; false: not for this type or depth.
using RowsPanelFn = bool (*)(int, const char*, size_t, int64_t, int, ptrdiff_t, float*);

// The code of a weight type for RowsPanelFn, or -1.
int rows_panel_type(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F16: return 0;
        case GGML_TYPE_Q8_0: return 1;
        case GGML_TYPE_Q4_0: return 2;
        case GGML_TYPE_Q4_K: return 3;
        default: return -1;
    }
}

// The product in dot form over F16 weight rows m0 .. m1-1 and all N
// activation rows as stored (no packing), where a variant has it.
using DotRowsFn = void (*)(const char*, size_t, int64_t, int64_t, int64_t, const float*, int64_t, int64_t, float*,
                           int64_t);

// One group of packed activations (w rows ld floats apart, kc depths ->
// o[k * w + j]).
using PackGroupFn = void (*)(const float*, int64_t, int, ptrdiff_t, float*);

// Tiles over several depth blocks at once (QD_GEMM_DEEP_FN of
// gemm_f16w_kernel.inc).
using DeepTilesFn = void (*)(const float*, ptrdiff_t, ptrdiff_t, ptrdiff_t, ptrdiff_t, const float*, ptrdiff_t,
                             ptrdiff_t, ptrdiff_t, const int*, ptrdiff_t, ptrdiff_t, ptrdiff_t, float*, ptrdiff_t, int,
                             const float*);

struct Variant {
    TilesFn tiles;
    TilesFn stream_tiles;
    DeepTilesFn deep_tiles;
    int mr;
    int nr;
    RowsPanelFn rows_panel = nullptr;
    DotRowsFn dot_rows     = nullptr;
    PackGroupFn pack_group = qd_gemm_f16w_pack_group_generic;
};

bool cpu_has(GemmF16wIsa isa) {
    switch (isa) {
        case GemmF16wIsa::generic:
            return true;
#if defined(QD_GEMM_X86)
        case GemmF16wIsa::avx2:
            return qd_cpu_avx2();
        case GemmF16wIsa::avx512:
            return qd_cpu_avx512();
#endif
        default:
            return false;
    }
}

Variant variant_of(GemmF16wIsa isa) {
    switch (isa) {
#if defined(QD_GEMM_X86)
        case GemmF16wIsa::avx512:
            return {qd_gemm_f16w_tiles_avx512,      qd_gemm_f16w_stream_tiles_avx512,
                    qd_gemm_f16w_deep_tiles_avx512, qd_gemm_f16w_mr_avx512(),
                    qd_gemm_f16w_nr_avx512(),       qd_gemm_f16w_rows_panel_avx512, qd_gemm_f16w_dot_rows_avx512,
                    qd_gemm_f16w_pack_group_avx512};
        case GemmF16wIsa::avx2:
            return {qd_gemm_f16w_tiles_avx2,      qd_gemm_f16w_stream_tiles_avx2,
                    qd_gemm_f16w_deep_tiles_avx2, qd_gemm_f16w_mr_avx2(),
                    qd_gemm_f16w_nr_avx2(),       qd_gemm_f16w_rows_panel_avx2, qd_gemm_f16w_dot_rows_avx2,
                    qd_gemm_f16w_pack_group_avx2};
#endif
        default:
            return {qd_gemm_f16w_tiles_generic, qd_gemm_f16w_stream_tiles_generic, qd_gemm_f16w_deep_tiles_generic,
                    qd_gemm_f16w_mr_generic(), qd_gemm_f16w_nr_generic()};
    }
}

GemmF16wIsa best_isa() {
    for (GemmF16wIsa isa : {GemmF16wIsa::avx512, GemmF16wIsa::avx2}) {
        if (cpu_has(isa)) {
            return isa;
        }
    }
    return GemmF16wIsa::generic;
}

// -1: automatic.
std::atomic<int> g_forced{-1};

// Greatest depth of one packed block: a panel of MR rows (at most 32) x
// kKC floats, 20 KiB, stays in the L1 cache while activation groups stream.
constexpr int64_t kKC = 160;

// Rows of an activation group the gated pack buffers (every variant's NR
// fits).
constexpr int kGegluPackRows = 64;

// Depth of the blocks: K split evenly into blocks of at most kKC.
int64_t block_depth(int64_t K) {
    return gemm_f16w_split_depth(K, kKC);
}

// Width of the activation group at a row with `left` rows to the end: NR
// rows at a time, the last fewer than NR as groups of 8, 4, 2 and 1.
int group_width(int64_t left, int nr) {
    if (left >= nr) return nr;
    if (nr > 8 && left >= 8) return 8;
    if (left >= 4) return 4;
    if (left >= 2) return 2;
    return 1;
}

// Rows [have, ld] (F32, have <= mr) from depth k0, kc deep -> one panel,
// k-major (panel[k * mr + r]), zero rows from `have` to mr.
void rows_to_panel(const float* rows, int64_t ld, int64_t have, int64_t mr, int64_t k0, int64_t kc, float* panel) {
    int64_t r = 0;
#if defined(__SSE__)
    // Four rows by four depths at a time as vector transposes: the
    // element-wise copy below cost most of the time of products with few
    // activation rows, where every call widens the whole weight.
    for (; r + 4 <= have; r += 4) {
        const float* src = rows + r * ld + k0;
        int64_t k        = 0;
        for (; k + 4 <= kc; k += 4) {
            transpose4x4(src + k, ld, panel + k * mr + r, mr);
        }
        for (; k < kc; k++) {
            for (int64_t j = 0; j < 4; j++) {
                panel[k * mr + r + j] = src[j * ld + k];
            }
        }
    }
#endif
    for (int64_t k = 0; k < kc; k++) {
        float* o   = panel + k * mr;
        int64_t rr = r;
        for (; rr < have; rr++) {
            o[rr] = rows[rr * ld + k0 + k];
        }
        for (; rr < mr; rr++) {
            o[rr] = 0.0f;
        }
    }
}

// Weight [K, M] (F16, or another type gemm_weight_rows widens) -> panels:
// depth block b (from k0, kc deep) starts at k0 * Mpad, its panel p at
// + p * kc * MR, k-major, zero rows past M. A thread converts whole rows
// (sequential reads) of one panel at a time.
void pack_weight(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* w = dst->src[0];
    const Variant v      = variant_of(userdata_isa(userdata));
    const int64_t K = w->ne[0], M = w->ne[1], mr = v.mr;
    const int64_t Mpad = padded_rows(M, v.mr), panels = Mpad / mr, kc_max = block_depth(K);
    const int panel_type = v.rows_panel != nullptr ? rows_panel_type(w->type) : -1;
    float* rows = scratch(static_cast<size_t>(mr * K));
    auto* out   = static_cast<float*>(dst->data);
    if (ith == 0) {
        // The product over this packed weight deals its chunks from here
        // (the packed activations may serve several products).
        new (chunk_counter(dst)) std::atomic<int64_t>(0);
    }
    for (int64_t p = ith; p < panels; p += nth) {
        const int64_t have = std::min<int64_t>(mr, M - p * mr);
        const char* rows0  = static_cast<const char*>(w->data) + p * mr * w->nb[1];
        // Straight from the stored rows where the variant reads this depth
        // block; else from the panel's rows widened whole (once).
        bool widened = false;
        for (int64_t k0 = 0; k0 < K; k0 += kc_max) {
            const int64_t kc = std::min(kc_max, K - k0);
            float* o         = out + k0 * Mpad + p * kc * mr;
            if (panel_type >= 0 && v.rows_panel(panel_type, rows0, w->nb[1], k0, static_cast<int>(have), kc, o)) {
                continue;
            }
            if (!widened) {
                for (int64_t r = 0; r < have; r++) {
                    gemm_weight_rows_widen(w->type, rows0 + r * w->nb[1], rows + r * K, K);
                }
                widened = true;
            }
            rows_to_panel(rows, K, have, mr, k0, kc, o);
        }
    }
}

// Floats of a packed operand of `floats` with the counter slot (at a
// 64-byte offset from the start of the tensor).
int64_t with_counter_floats(int64_t floats) {
    return (floats + kCounterFloats - 1) / kCounterFloats * kCounterFloats + kCounterFloats;
}

// N rows of depth K -> groups: depth block b (from k0, kc deep) starts at
// k0 * N, the group at row n at + n * kc, k-major; pack(v, n, w, k0, kc, o)
// packs the block of rows n .. n + w - 1 into o.
template <typename Pack>
void pack_groups(ggml_tensor* dst, int ith, int nth, const Variant& v, int64_t K, int64_t N, Pack&& pack) {
    const int64_t kc_max = block_depth(K);
    auto* out            = static_cast<float*>(dst->data);
    if (ith == 0) {
        // Reset before every product: ggml finishes this node on all threads
        // before the product node starts.
        new (chunk_counter(dst)) std::atomic<int64_t>(0);
    }
    // Groups dealt round-robin: every group but the tail's has NR rows.
    int64_t n = 0;
    for (int64_t g = 0; n < N; g++) {
        const int w = group_width(N - n, v.nr);
        if (g % nth == ith) {
            for (int64_t k0 = 0; k0 < K; k0 += kc_max) {
                const int64_t kc = std::min(kc_max, K - k0);
                pack(n, w, k0, kc, out + k0 * N + n * kc);
            }
        }
        n += w;
    }
}

// Activations [K, N] F32 -> groups (pack_groups).
void pack_input(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    const Variant v      = variant_of(userdata_isa(userdata));
    const int64_t K      = x->ne[0];
    const auto* xd       = static_cast<const float*>(x->data);
    pack_groups(dst, ith, nth, v, K, ggml_nrows(x), [&](int64_t n, int w, int64_t k0, int64_t kc, float* o) {
        v.pack_group(xd + n * K + k0, K, w, kc, o);
    });
}

}  // namespace

// pack_input of the gated GELU of the projection p [2K, N] (row r: the
// gate g_r then x_r, K floats each) without the gated rows in memory: each
// group's depth block is gated into a small buffer and packed from there,
// the same values (ggml_geglu_rows.h) in the same places.
void ggml_compute_forward_mul_mat_f16w_pack_geglu(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* p = dst->src[0];
    const Variant v      = variant_of(userdata_isa(userdata));
    const int64_t K      = p->ne[0] / 2;
    const auto* pd       = static_cast<const float*>(p->data);
    const QdGegluRowsFn gate = qd_geglu_rows_form();
    const float* table       = qd_geglu_table();
    GGML_ASSERT(v.nr <= kGegluPackRows && block_depth(K) <= kKC);
    float gated[kGegluPackRows * kKC];
    pack_groups(dst, ith, nth, v, K, ggml_nrows(p), [&](int64_t n, int w, int64_t k0, int64_t kc, float* o) {
        for (int r = 0; r < w; r++) {
            const float* row = pd + (n + r) * 2 * K;
            gate(row + k0, row + K + k0, gated + r * kc, kc, table);
        }
        v.pack_group(gated, kc, w, kc, o);
    });
}

namespace {

// Adds the bias to the outputs of rows n0..n1-1, features m0..m1-1 (still
// in the cache after their chunk: no pass of its own over the output, same
// sums as a separate add).
void add_bias(float* dd, int64_t ldd, const float* bias, int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
    for (int64_t n = n0; n < n1; n++) {
        float* row = dd + n * ldd;
        for (int64_t m = m0; m < m1; m++) {
            row[m] += bias[m];
        }
    }
}

// Where a product node writes: its block of the output (outputs of its
// rows `ldd` floats apart), M weight rows by N activation rows, and the
// bias of its features (or null).
struct OutBlock {
    float* d;
    int64_t ldd, M, N;
    const float* bias;
};

// Depth one call of the deep tiles covers: up to eight blocks of kc_max
// (1280 at the usual 160), so that a panel's blocks (160 KiB) stay in a
// 1 MiB L2 cache while the chunk's groups pass, and the outputs of a product
// up to that deep are written once. The activations of the span come from
// the L3 cache with the tiles' prefetches. The kernel alone on four threads
// over whole products 640 to 16384 deep: 7 to 14 % faster than one block
// per call; all of a 6144- or 16384-deep product at once 10 to 20 % slower
// than eight blocks.
constexpr int64_t kDeepBlocks = 8;

int64_t deep_span(int64_t K, int64_t kc_max) {
    return std::min(K, kDeepBlocks * kc_max);
}

// The product over a weight packed beforehand (pack_weight).
void product_packed(const OutBlock& o, const ggml_tensor* wp, const ggml_tensor* xp, int ith, int nth,
                    const Variant& v) {
    const int64_t M = o.M, N = o.N, K = wp->src[0]->ne[0];
    const int64_t Mpad = padded_rows(M, v.mr), kc_max = block_depth(K);
    const GemmF16wChunks c = gemm_f16w_chunks(M, N, v.mr, v.nr, nth);
    const auto* wd = static_cast<const float*>(wp->data);
    const auto* xd = static_cast<const float*>(xp->data);
    const int64_t span = deep_span(K, kc_max);
    for_each_chunk(c, M, N, v.nr, chunk_counter(wp), ith, nth,
                   [&](int64_t m0, int64_t m1, int64_t n0, int64_t n1, const int* widths, int) {
        for (int64_t k0 = 0; k0 < K; k0 += span) {
            const int64_t k1 = std::min(K, k0 + span);
            v.deep_tiles(wd + k0 * Mpad, Mpad, m0 / v.mr, (m1 + v.mr - 1) / v.mr, M, xd + k0 * N, N, n0, n1, widths,
                         k0, k1, kc_max, o.d, o.ldd, k0 > 0, k1 == K ? o.bias : nullptr);
        }
    });
}

// Activation groups of NR rows in one chunk of the usual width.
constexpr int64_t kChunkGroups = 32;

// Chunks of at most 256 weight rows x nc_max activation rows (rounded up to
// whole groups), halved until every thread gets about four: the activation
// rows first, or the weight rows first when each chunk of activation rows
// costs a widening of the weight (the direct product).
GemmF16wChunks split_chunks(int64_t M, int64_t N, int mr, int nr, int nth, int64_t nc_max, bool weight_rows_first) {
    GemmF16wChunks c;
    c.mc       = std::min<int64_t>(padded_rows(M, mr), 256);
    c.nc       = std::min<int64_t>((N + nr - 1) / nr * nr, nc_max);
    auto count = [&]() { return ((M + c.mc - 1) / c.mc) * ((N + c.nc - 1) / c.nc); };
    auto halve_m = [&]() {
        if (c.mc <= 2 * mr) return false;
        c.mc = std::max<int64_t>(2 * mr, c.mc / 2 / mr * mr);
        return true;
    };
    auto halve_n = [&]() {
        if (c.nc <= 4 * nr) return false;
        c.nc = std::max<int64_t>(4 * nr, c.nc / 2 / nr * nr);
        return true;
    };
    while (count() < 4 * nth) {
        const bool halved = weight_rows_first ? (halve_m() || halve_n()) : (halve_n() || halve_m());
        if (!halved) break;
    }
    c.mchunks = (M + c.mc - 1) / c.mc;
    c.nchunks = (N + c.nc - 1) / c.nc;
    c.tail    = N;
    c.nt      = c.nc;
    // The threads finish a node together only as closely as its last chunks
    // are long: about a round of chunks (a column of weight-row chunks per
    // thread) at the end of the activation rows is dealt a quarter as wide.
    // Where each chunk of activation rows widens the weight once more (the
    // direct product) the wider chunks stay.
    if (!weight_rows_first && c.nchunks > 1 && c.nc >= 2 * nr) {
        const int64_t cols = std::min(c.nchunks - 1, (nth + c.mchunks - 1) / c.mchunks);
        c.tail             = (c.nchunks - cols) * c.nc;
        c.nt               = std::max<int64_t>(nr, c.nc / 4 / nr * nr);
    }
    return c;
}

// Most activation rows of one chunk of the direct product: their depth
// block (up to 320 KiB, a 512-row block at the usual depth) stays in a 512 KiB
// L2 cache while every weight panel passes, so a product over up to that
// many rows (the SD UNet's deepest level at batch 2) widens its weight once.
int64_t direct_chunk_rows(int64_t K, int nr) {
    const int64_t rows = (int64_t(320) << 10) / (4 * block_depth(K));
    // Shallow products: at most 96 groups (for_each_chunk's width table).
    return std::min<int64_t>((rows + nr - 1) / nr * nr, 96 * nr);
}

// The product straight from the weight as stored: each chunk widens the
// panel it is about to use (MR rows x one depth block) into a buffer that
// stays in the L1 cache. No F32 copy of the whole weight is written and
// read back through memory, which is most of the time of a product with few
// activation rows; the price is one widening per chunk of activation rows.
void product_direct(const OutBlock& o, const ggml_tensor* w, const ggml_tensor* xp, int ith, int nth,
                    const Variant& v) {
    const int64_t M = o.M, N = o.N, K = w->ne[0], kc_max = block_depth(K), mr = v.mr;
    // Chunks split the weight rows before the activation rows: every chunk
    // of activation rows widens the weight once more.
    const int64_t nrows = (N + v.nr - 1) / v.nr * v.nr;
    const GemmF16wChunks c =
        split_chunks(M, N, mr, v.nr, nth, nrows <= direct_chunk_rows(K, v.nr) ? nrows : v.nr * kChunkGroups, true);
    const auto* xd   = static_cast<const float*>(xp->data);
    // Each panel is widened for the span of depth blocks the deep tiles
    // take at once.
    const int64_t span   = deep_span(K, kc_max);
    float* rows          = scratch(static_cast<size_t>(mr * kc_max + mr * span));
    float* panel         = rows + mr * kc_max;
    const int panel_type = v.rows_panel != nullptr ? rows_panel_type(w->type) : -1;
    for_each_chunk(c, M, N, v.nr, chunk_counter(xp), ith, nth,
                   [&](int64_t m0, int64_t m1, int64_t n0, int64_t n1, const int* widths, int) {
        for (int64_t k0 = 0; k0 < K; k0 += span) {
            const int64_t k1 = std::min(K, k0 + span);
            for (int64_t p = m0 / mr; p * mr < m1; p++) {
                const int64_t have = std::min<int64_t>(mr, M - p * mr);
                for (int64_t kb = k0; kb < k1; kb += kc_max) {
                    const int64_t kc = std::min(kc_max, K - kb);
                    float* block     = panel + (kb - k0) * mr;
                    if (panel_type >= 0 &&
                        v.rows_panel(panel_type, static_cast<const char*>(w->data) + p * mr * w->nb[1], w->nb[1],
                                     kb, static_cast<int>(have), kc, block)) {
                        continue;
                    }
                    for (int64_t r = 0; r < have; r++) {
                        const char* row = static_cast<const char*>(w->data) + (p * mr + r) * w->nb[1] +
                                          ggml_row_size(w->type, kb);
                        gemm_weight_rows_widen(w->type, row, rows + r * kc, kc);
                    }
                    rows_to_panel(rows, kc, have, mr, 0, kc, block);
                }
                v.deep_tiles(panel, mr, 0, 1, M - p * mr, xd + k0 * N, N, n0, n1, widths, k0, k1, kc_max,
                             o.d + p * mr, o.ldd, k0 > 0, k1 == K && o.bias != nullptr ? o.bias + p * mr : nullptr);
            }
        }
    });
}

// Whether the variant reads stored rows of `type` into panels at any depth
// block (multiples of 8), also inside the type's blocks.
bool reads_any_depth(const Variant& v, ggml_type type) {
    return v.rows_panel != nullptr &&
           (type == GGML_TYPE_Q8_0 || type == GGML_TYPE_Q4_0 || type == GGML_TYPE_Q4_K);
}

// Most activation rows of the dot form: up to here reading each F16 weight
// row once per three activation rows costs less than widening and
// transposing it into panels. (Block-quantised rows stay on the panels: in
// dot form their widening, repeated for every three activation rows, made a
// 3072 -> 3072 product over 16 to 64 rows 1.3-2x slower than widening each
// panel once.)
constexpr int64_t kDotMaxRows = 64;

// Weight rows of one work chunk of the dot form, dealt round robin.
constexpr int64_t kDotChunkRows = 32;

// Whether the product of x with F16 weight w takes the dot form.
bool takes_dot_form(const Variant& v, const ggml_tensor* w, int64_t N) {
    return v.dot_rows != nullptr && w->type == GGML_TYPE_F16 && N <= kDotMaxRows;
}

// The product in dot form: the weight and the activations as stored.
void product_dot(const OutBlock& o, const ggml_tensor* w, const ggml_tensor* x, int ith, int nth, const Variant& v) {
    const int64_t M = o.M, N = o.N, K = w->ne[0];
    for (int64_t m0 = ith * kDotChunkRows; m0 < M; m0 += nth * kDotChunkRows) {
        const int64_t m1 = std::min(M, m0 + kDotChunkRows);
        v.dot_rows(static_cast<const char*>(w->data), w->nb[1], K, m0, m1, static_cast<const float*>(x->data), K, N,
                   o.d, o.ldd);
        if (o.bias != nullptr) {
            add_bias(o.d, o.ldd, o.bias, m0, m1, 0, N);
        }
    }
}

// What a product node's userdata carries: the micro-kernel variant, whether
// it takes the dot form, and for one block of a product in several (a
// product too large to pack whole, split over weight rows) that it writes
// into the output of the block before it and its first weight row.
struct ProductFields {
    GemmF16wIsa isa;
    bool dot;
    bool in_place;
    int64_t m0;
};

// Bits of the offset: the rest of the word after the variant (6 bits, as
// isa_userdata) and the two flags.
constexpr int kOffsetBits = static_cast<int>(sizeof(uintptr_t)) * 8 - 8;

bool offset_encodable(int64_t m0) {
    return m0 >= 0 && static_cast<uint64_t>(m0) <= (uint64_t(1) << kOffsetBits) - 1;
}

void* encode_fields(const ProductFields& f) {
    const uintptr_t u = reinterpret_cast<uintptr_t>(isa_userdata(f.isa)) | (f.dot ? uintptr_t(1) << 6 : 0) |
                        (f.in_place ? uintptr_t(1) << 7 : 0) | static_cast<uintptr_t>(f.m0) << 8;
    return reinterpret_cast<void*>(u);
}

ProductFields decode_fields(void* userdata) {
    const uintptr_t u    = reinterpret_cast<uintptr_t>(userdata);
    ProductFields f;
    f.isa      = userdata_isa(reinterpret_cast<void*>(u & 63));
    f.dot      = (u >> 6 & 1) != 0;
    f.in_place = (u >> 7 & 1) != 0;
    f.m0       = static_cast<int64_t>(u >> 8);
    return f;
}

// Sources of a product node: [output it writes into,] weight (as stored or
// packed), activations (as stored or packed)[, bias]. The sizes of its
// block are those of the operands it was packed from.
void product(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ProductFields f = decode_fields(userdata);
    const Variant v       = variant_of(f.isa);
    const int first       = f.in_place ? 1 : 0;
    const ggml_tensor* w  = dst->src[first];
    const ggml_tensor* x  = dst->src[first + 1];
    const ggml_tensor* b  = dst->src[first + 2];
    // A weight packed beforehand is F32; the weight itself never is (see
    // gemm_weight_rows_widenable).
    const bool packed_weight = w->type == GGML_TYPE_F32;
    OutBlock o;
    o.ldd  = dst->ne[0];
    o.M    = packed_weight ? w->src[0]->ne[1] : w->ne[1];
    o.N    = ggml_nrows(f.dot ? x : x->src[0]);
    o.d    = static_cast<float*>(dst->data) + f.m0;
    o.bias = b != nullptr ? static_cast<const float*>(b->data) + f.m0 : nullptr;
    if (f.dot) {
        product_dot(o, w, x, ith, nth, v);
    } else if (packed_weight) {
        product_packed(o, w, x, ith, nth, v);
    } else {
        product_direct(o, w, x, ith, nth, v);
    }
}

}  // namespace

GemmF16wIsa gemm_f16w_isa() {
    const int f = g_forced.load(std::memory_order_relaxed);
    return f >= 0 ? static_cast<GemmF16wIsa>(f) : best_isa();
}

bool gemm_f16w_isa_available(GemmF16wIsa isa) {
    return cpu_has(isa);
}

bool gemm_f16w_force_isa(GemmF16wIsa isa) {
    if (!cpu_has(isa)) {
        return false;
    }
    g_forced.store(static_cast<int>(isa), std::memory_order_relaxed);
    return true;
}

void gemm_f16w_reset_isa() {
    g_forced.store(-1, std::memory_order_relaxed);
}

int64_t ggml_mul_mat_f16w_min_rows(ggml_type type) {
    // Depth blocks of up to kKC elements split every block of a larger type:
    // such a weight is widened whole per call unless the variant reads its
    // rows at any depth.
    if (ggml_blck_size(type) <= kKC || reads_any_depth(variant_of(gemm_f16w_isa()), type)) {
        return GGML_MUL_MAT_F16W_MIN_ROWS;
    }
    return GGML_MUL_MAT_F16W_MIN_WIDENED_ROWS;
}

namespace {

// Whether the variant widens stored rows of `type` into panels of the
// product's depth blocks: they start on whole blocks of a block-quantised
// type, or the variant reads the type's rows at any depth (a multiple of 8)
// itself.
bool widens_depth_blocks(const Variant& v, ggml_type type, int64_t K) {
    const int64_t blck = ggml_blck_size(type), kc = block_depth(K);
    return K <= kc || kc % blck == 0 || (reads_any_depth(v, type) && kc % 8 == 0);
}

// Whether the product widens the weight panel by panel as it goes
// (product_direct) rather than packing all of it first, for its speed: when
// all activation rows fit one chunk of direct_chunk_rows, or span at most
// two chunks of the usual width, so that each weight element is widened once
// or twice.
bool reads_weight_directly(const Variant& v, ggml_type type, int64_t K, int64_t N) {
    return (N <= direct_chunk_rows(K, v.nr) || N <= 2 * kChunkGroups * v.nr) && widens_depth_blocks(v, type, K);
}

// Widest panel of any variant: the weight rows of a block are counted (and
// split) in multiples of it, whichever variant runs.
constexpr int64_t kWidestPanel = 32;

// Fewest weight rows of a block beside the activation rows of a block of
// rows: enough that the block's chunks still keep every thread busy.
constexpr int64_t kMinBlockWeightRows = 256;

// Most blocks of weight rows one product is split into.
constexpr int64_t kMaxBlocks = 4;

// How a product whose packed operands would pass the limit runs: all its
// activation rows by blocks of `cols` weight rows (the last one fewer), each
// block's packed operands within the limit. cols 0: no split fits, or none
// that is allowed (plan_blocks).
//
// Where the variant widens the weight's rows panel by panel, such a product
// does so (`widen`): no copy of the weight at all, and on 4 threads as fast
// as a packed weight at the large transformers' shapes (16384 -> 6144 over
// 4224 rows: the widening is repeated for every 192 rows, a small cost
// beside their products). Otherwise the activations are packed once and the
// weight in blocks of rows beside them.
struct Blocks {
    int64_t cols;
    bool widen;
};

int64_t round_up(int64_t n, int64_t m) {
    return (n + m - 1) / m * m;
}

// The part of n given to each of the fewest blocks of at most `most` (a
// multiple of kWidestPanel), rounded up to a multiple of kWidestPanel.
int64_t even_block(int64_t n, int64_t most) {
    const int64_t blocks = (n + most - 1) / most;
    return std::min(n, round_up((n + blocks - 1) / blocks, kWidestPanel));
}

Blocks plan_blocks(const Variant& v, const ggml_tensor* w, int64_t N) {
    const int64_t K = w->ne[0], M = w->ne[1];
    if (takes_dot_form(v, w, N)) {
        return {M, false};
    }
    // Rows of K floats within the limit, less the chunk counters' slots.
    const int64_t floats = static_cast<int64_t>(ggml_mul_mat_f16w_max_packed_bytes() / sizeof(float));
    const int64_t cap    = (floats - 3 * kCounterFloats) / K;
    const int64_t Mpad   = round_up(M, kWidestPanel);
    if ((reads_weight_directly(v, w->type, K, N) ? 0 : Mpad) + N <= cap) {
        return {M, false};
    }
    // Every block is a few more nodes in a graph whose capacity its network
    // fixed when it was written, and a long video sequence would split every
    // linear of every layer: products whose activations would have to be
    // split (their F32 copy alone passes the limit, or leaves too little
    // room for a block of weight rows) keep ggml's product, as does a weight
    // that would need more than a few blocks.
    Blocks b{M, widens_depth_blocks(v, w->type, K)};
    if (b.widen) {
        if (N > cap) {
            return {0, false};
        }
    } else {
        if (N + std::min(Mpad, kMinBlockWeightRows) > cap) {
            return {0, false};
        }
        b.cols = even_block(M, std::min(Mpad, (cap - N) / kWidestPanel * kWidestPanel));
        if ((M + b.cols - 1) / b.cols > kMaxBlocks) {
            return {0, false};
        }
    }
    // The last block's first row travels in the node's userdata.
    if (!offset_encodable((M - 1) / b.cols * b.cols)) {
        return {0, false};
    }
    return b;
}

// The limit in force; 0: GGML_MUL_MAT_F16W_MAX_PACKED_BYTES.
std::atomic<size_t> g_max_packed{0};

}  // namespace

size_t ggml_mul_mat_f16w_max_packed_bytes() {
    const size_t set = g_max_packed.load(std::memory_order_relaxed);
    return set != 0 ? set : GGML_MUL_MAT_F16W_MAX_PACKED_BYTES;
}

void ggml_mul_mat_f16w_set_max_packed_bytes(size_t bytes) {
    g_max_packed.store(bytes, std::memory_order_relaxed);
}

bool ggml_mul_mat_f16w_supported(const ggml_tensor* w, const ggml_tensor* x, int64_t min_rows) {
    if (!gemm_weight_rows_widenable(w->type) || !gemm_weight_rows_readable(w) || x->type != GGML_TYPE_F32) {
        return false;
    }
    if (!ggml_is_contiguous(w) || !ggml_is_contiguous(x) || w->ne[2] != 1 || w->ne[3] != 1) {
        return false;
    }
    if (w->ne[0] != x->ne[0] || w->ne[0] <= 0 || w->ne[1] <= 0) {
        return false;
    }
    if (ggml_nrows(x) < std::max<int64_t>(1, min_rows < 0 ? ggml_mul_mat_f16w_min_rows(w->type) : min_rows)) {
        return false;
    }
    return plan_blocks(variant_of(gemm_f16w_isa()), w, ggml_nrows(x)).cols > 0;
}

namespace {

// One block of the product: weight rows m0 .. m0+cols-1 (widened as it
// goes when `widen` or when that is the faster form, else packed first) by
// the packed activations xp, written into `out` (a new output when null).
ggml_tensor* block_node(ggml_context* ctx, GemmF16wIsa isa, ggml_tensor* w, ggml_tensor* x, ggml_tensor* xp,
                        ggml_tensor* b, ggml_tensor* out, int64_t m0, int64_t cols, bool widen) {
    const Variant v = variant_of(isa);
    const int64_t K = w->ne[0];
    ggml_tensor* wsrc = cols == w->ne[1] ? w : ggml_view_2d(ctx, w, K, cols, w->nb[1], m0 * w->nb[1]);
    if (!widen && !reads_weight_directly(v, w->type, K, ggml_nrows(xp->src[0]))) {
        // The block's weight rows are packed once by all threads (as F32,
        // twice the F16 weight, live only until the block has run); the
        // block's chunks then only multiply.
        ggml_tensor* wsrcs[] = {wsrc};
        wsrc = ggml_custom_4d(ctx, GGML_TYPE_F32, with_counter_floats(padded_rows(cols, v.mr) * K), 1, 1, 1, wsrcs,
                              1, pack_weight, GGML_N_TASKS_MAX, isa_userdata(isa));
    }
    ggml_tensor* args[] = {wsrc, xp, b};
    const int nargs     = b != nullptr ? 3 : 2;
    void* fields        = encode_fields({isa, false, out != nullptr, m0});
    if (out != nullptr) {
        return ggml_custom_inplace(ctx, out, args, nargs, ggml_compute_forward_mul_mat_f16w, GGML_N_TASKS_MAX,
                                   fields);
    }
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, nargs,
                          ggml_compute_forward_mul_mat_f16w, GGML_N_TASKS_MAX, fields);
}

// The product node, with the bias b (contiguous F32 of M values, or null)
// added to each output row. A product whose packed operands would pass the
// limit runs as a chain of nodes over blocks of the output, each writing its
// block into the one output: the packed copies of one block are released
// before the next block packs its own, so the memory beside the output
// stays within the limit.
// With `gated`, x is a projection [2K, ...] whose gated GELU is the
// activations, gated while packing (never the dot form).
ggml_tensor* product_node(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, bool gated = false) {
    GGML_ASSERT(gated || ggml_mul_mat_f16w_supported(w, x, 1));
    const GemmF16wIsa isa = gemm_f16w_isa();
    const Variant v       = variant_of(isa);
    const int64_t K = w->ne[0], M = w->ne[1], N = ggml_nrows(x);
    GGML_ASSERT(!gated || !takes_dot_form(v, w, N));
    if (takes_dot_form(v, w, N)) {
        ggml_tensor* args[] = {w, x, b};
        return ggml_custom_4d(ctx, GGML_TYPE_F32, M, x->ne[1], x->ne[2], x->ne[3], args, b != nullptr ? 3 : 2,
                              ggml_compute_forward_mul_mat_f16w, GGML_N_TASKS_MAX,
                              encode_fields({isa, true, false, 0}));
    }
    const Blocks blocks = plan_blocks(v, w, N);
    ggml_tensor* xsrc[] = {x};
    ggml_custom_op_t pack = gated ? ggml_compute_forward_mul_mat_f16w_pack_geglu : pack_input;
    ggml_tensor* xp       = ggml_custom_4d(ctx, GGML_TYPE_F32, with_counter_floats(N * K), 1, 1, 1, xsrc, 1, pack,
                                           GGML_N_TASKS_MAX, isa_userdata(isa));
    ggml_tensor* out    = nullptr;
    for (int64_t m0 = 0; m0 < M; m0 += blocks.cols) {
        out = block_node(ctx, isa, w, x, xp, b, out, m0, std::min(blocks.cols, M - m0), blocks.widen);
    }
    return out;
}

// product_node with the linear's bias b (or null): one F32 value a weight
// row, contiguous, added as the product stores; any other by an addition
// after it.
ggml_tensor* linear_node(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, bool gated) {
    const bool row_bias = b != nullptr && b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) &&
                          ggml_nelements(b) == w->ne[1];
    ggml_tensor* y = product_node(ctx, w, x, row_bias ? b : nullptr, gated);
    return b != nullptr && !row_bias ? ggml_add_inplace(ctx, y, b) : y;
}

}  // namespace

ggml_tensor* ggml_mul_mat_f16w(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    return product_node(ctx, w, x, nullptr);
}

ggml_tensor* ggml_mul_mat_f16w_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
    // A BF16 weight takes the BF16 dot where the CPU has it.
    if (ggml_mul_mat_bf16w_supported(w, x)) {
        return ggml_mul_mat_bf16w(ctx, w, x, b);
    }
    if (!ggml_mul_mat_f16w_supported(w, x)) {
        return nullptr;
    }
    return linear_node(ctx, w, x, b, false);
}

void ggml_compute_forward_mul_mat_f16w(ggml_tensor* dst, int ith, int nth, void* userdata) {
    product(dst, ith, nth, userdata);
}

ggml_tensor* ggml_mul_mat_f16w_geglu_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* p, ggml_tensor* b) {
    const int64_t K = w->ne[0];
    if (p->type != GGML_TYPE_F32 || !ggml_is_contiguous(p) || p->ne[0] != 2 * K || K <= 0) {
        return nullptr;
    }
    // The products' own conditions, on the gated activations' shape: a
    // weight that takes the BF16 dot gates in its own packing; a product
    // in the dot form keeps the gate as a node of its own.
    ggml_tensor gated = *p;
    gated.ne[0]       = K;
    gated.nb[1]       = static_cast<size_t>(K) * sizeof(float);
    for (int d = 2; d < GGML_MAX_DIMS; d++) gated.nb[d] = gated.nb[d - 1] * static_cast<size_t>(gated.ne[d - 1]);
    if (ggml_mul_mat_bf16w_supported(w, &gated)) {
        return ggml_mul_mat_bf16w_geglu(ctx, w, p, b);
    }
    if (!ggml_mul_mat_f16w_supported(w, &gated) || takes_dot_form(variant_of(gemm_f16w_isa()), w, ggml_nrows(p))) {
        return nullptr;
    }
    return linear_node(ctx, w, p, b, true);
}

bool gemm_f16w_rows_panel(GemmF16wIsa isa, ggml_type type, const void* rows, size_t row_bytes, int64_t k0, int have,
                          int64_t kc, float* panel) {
    const Variant v = variant_of(isa);
    const int t     = rows_panel_type(type);
    return v.rows_panel != nullptr && t >= 0 && have >= 0 && have <= v.mr &&
           v.rows_panel(t, static_cast<const char*>(rows), row_bytes, k0, have, kc, panel);
}

GemmF16wTiles gemm_f16w_tiles(GemmF16wIsa isa) {
    const Variant v = variant_of(isa);
    return {v.tiles, v.mr, v.nr, v.stream_tiles};
}

void gemm_f16w_rows_to_panel(const float* rows, int64_t ld, int64_t have, int64_t mr, int64_t k0, int64_t kc,
                             float* panel) {
    rows_to_panel(rows, ld, have, mr, k0, kc, panel);
}

int64_t gemm_f16w_block_depth(int64_t K) {
    return block_depth(K);
}

int64_t gemm_f16w_max_block_depth() {
    return kKC;
}

int64_t gemm_f16w_split_depth(int64_t K, int64_t max_depth) {
    const int64_t blocks = (K + max_depth - 1) / max_depth;
    return std::min(K, ((K + blocks - 1) / blocks + 7) / 8 * 8);
}

int gemm_f16w_group_width(int64_t left, int nr) {
    return group_width(left, nr);
}

GemmF16wChunks gemm_f16w_chunks(int64_t M, int64_t N, int mr, int nr, int nth) {
    return split_chunks(M, N, mr, nr, nth, nr * kChunkGroups, false);
}
