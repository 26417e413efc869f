#include "core/kernels/attention_tiled.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/kernels/attention_tiled_kernel.h"
#include "core/kernels/gemm/gemm_bf16w.h"
#include "core/kernels/gemm/gemm_f16w_shared.h"
#include "core/platform/graph_abort.h"
#include "ggml-cpu.h"

// Kernels (attention_tiled_<isa>.cpp).
#define QD_ATTN_DECLARE(isa)                          \
    void qd_attn_block_##isa(const QdAttnBlock* b);   \
    int qd_attn_qw_##isa();
QD_ATTN_DECLARE(generic)
#if defined(QD_GEMM_X86)
QD_ATTN_DECLARE(avx2)
QD_ATTN_DECLARE(avx512)
#endif
#undef QD_ATTN_DECLARE
#if defined(QD_GEMM_BF16)
// The BF16 form (attention_tiled_avx512bf16.cpp).
void qd_attn_bf16_block_avx512bf16(const QdAttnBlockBf16* b);
void qd_attn_bf16_round_pairs_avx512bf16(const float* a, const float* b, ptrdiff_t n, uint32_t* out);
void qd_attn_bf16_round_row_avx512bf16(const float* a, ptrdiff_t n, uint32_t* out);
int qd_attn_bf16_qw_avx512bf16();
#endif

using gemm_f16w_shared::isa_userdata;
using gemm_f16w_shared::scratch;
using gemm_f16w_shared::userdata_isa;

namespace {

using BlockFn = void (*)(const QdAttnBlock*);

struct Variant {
    BlockFn block;
    int qw;  // queries of one register tile
};

Variant variant_of(GemmF16wIsa isa) {
    switch (isa) {
#if defined(QD_GEMM_X86)
        case GemmF16wIsa::avx512:
            return {qd_attn_block_avx512, qd_attn_qw_avx512()};
        case GemmF16wIsa::avx2:
            return {qd_attn_block_avx2, qd_attn_qw_avx2()};
#endif
        default:
            return {qd_attn_block_generic, qd_attn_qw_generic()};
    }
}

std::atomic<bool> g_enabled{true};
std::atomic<bool> g_bf16_enabled{true};

// Keys per block: the block's scores (kBK x bq floats, at most 64 KiB)
// stay in the L2 cache between the softmax and the output product.
constexpr int64_t kBK = 64;

constexpr float kLog2e = 1.4426950408889634f;

// ggml keeps {function, task count, userdata} at the start of a custom
// node's op_params; the scale goes after it.
constexpr size_t kScaleOffset = 32;
// The BF16 form's node keeps the key count and value width after the scale
// (its keys and values are one packed operand).
constexpr size_t kKeysOffset  = kScaleOffset + sizeof(float);
constexpr size_t kWidthOffset = kKeysOffset + sizeof(int32_t);
static_assert(kWidthOffset + sizeof(int32_t) <= GGML_MAX_OP_PARAMS, "BF16 form's sizes fit the parameters");
static_assert(3 * sizeof(void*) <= kScaleOffset, "custom operation parameters end before the scale");
static_assert(kScaleOffset + sizeof(float) <= GGML_MAX_OP_PARAMS, "scale fits the operation parameters");

float node_scale(const ggml_tensor* t) {
    float s;
    std::memcpy(&s, reinterpret_cast<const char*>(t->op_params) + kScaleOffset, sizeof(s));
    return s;
}

bool rows_adjacent(const ggml_tensor* t) {
    return (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16) && t->nb[0] == ggml_type_size(t->type);
}

// The work counter node: one cache line, zeroed before every attention
// node (ggml finishes it before the attention node starts).
constexpr int64_t kCounterFloats = 16;

void reset_counter(ggml_tensor* dst, int ith, int /*nth*/, void* /*userdata*/) {
    static_assert(sizeof(std::atomic<int64_t>) <= kCounterFloats * sizeof(float), "counter fits its slot");
    if (ith == 0) {
        new (dst->data) std::atomic<int64_t>(0);
    }
}

// Queries per work item: up to sixteen register tiles while the item's
// queries, scores and outputs take at most 80 KiB (beside the block's keys
// and values in a 512 KiB L2 cache: at head width 128, 96 queries already
// ran 1-2 % slower than 64 when the keys and values stay in the L3 cache),
// fewer when that leaves the threads fewer than about eight items each (the
// last items would leave threads idle). Every item reads all keys and
// values of its head, from memory when the heads do not fit the caches:
// wide items read them fewer times.
int64_t query_block(int64_t Lq, int64_t heads, int64_t d, int64_t dv, int qw, int nth) {
    constexpr int64_t kItemFloats = 20 * 1024;
    const int64_t fit = std::max<int64_t>(qw, kItemFloats / (d + dv + kBK) / qw * qw);
    int64_t bq = std::min<int64_t>({16 * qw, fit, kQdAttnMaxBq / qw * qw, (Lq + qw - 1) / qw * qw});
    while (bq > qw && heads * ((Lq + bq - 1) / bq) < 8 * nth) {
        bq -= qw;
    }
    return bq;
}

// Whether the rows of each key/value head are F32 and adjacent: the kernel
// reads them in place (ggml_attention_tiled packs other keys and values).
bool rows_packed(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && t->nb[2] == t->ne[0] * sizeof(float);
}

// Elements [j0, j0 + n) of a row as F32: in place, or converted into buf.
const float* f32_row(const ggml_tensor* t, const char* row, int64_t j0, int64_t n, float* buf) {
    if (t->type == GGML_TYPE_F32) {
        return reinterpret_cast<const float*>(row) + j0;
    }
    ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(row) + j0, buf, n);
    return buf;
}

// Query i's `width` values (row_of(i), times factor) into dst, tile-major
// with `width` rows (see QdAttnBlock), for the first `rows` queries; zeros
// for the queries from `rows` to `nq`.
template <typename RowOf>
void tile_major(float* dst, int64_t width, int64_t rows, int64_t nq, int qw, float factor, RowOf row_of) {
    for (int64_t i = 0; i < nq; i++) {
        float* col        = dst + (i / qw) * width * qw + i % qw;
        const float* src = i < rows ? row_of(i) : nullptr;
        for (int64_t r = 0; r < width; r++) {
            col[r * qw] = src != nullptr ? src[r] * factor : 0.0f;
        }
    }
}

// Scratch of one thread's query block (per-query arrays tile-major, see
// QdAttnBlock): queries [d], `extra` further values per query (the BF16
// form's query pairs), scores [kBK], output [dv], maximum, sum, mask block
// [kBK], converted query row [d], key mask [kBK], converted mask row [kBK].
struct BlockScratch {
    float *qt, *extra, *s, *o, *m, *l, *bias, *qrow, *key_bias, *mrow;
    BlockScratch(int64_t d, int64_t dv, int64_t bq, int64_t extra_per_query) {
        const int64_t sz_qt = d * bq, sz_x = extra_per_query * bq, sz_s = kBK * bq, sz_o = dv * bq;
        qt       = scratch(static_cast<size_t>(sz_qt + sz_x + sz_s + sz_o + 2 * bq + kBK * bq + d + 2 * kBK));
        extra    = qt + sz_qt;
        s        = extra + sz_x;
        o        = s + sz_s;
        m        = o + sz_o;
        l        = m + bq;
        bias     = l + bq;
        qrow     = bias + kBK * bq;
        key_bias = qrow + d;
        mrow     = key_bias + kBK;
    }
};

// Work item `item` of the attention: query block i0 .. i0+rows-1 (nq with
// the padding to whole tiles) of query head h, batch n (iq2 = h + n * H),
// reading key/value head g.
struct QueryBlock {
    int64_t iq2, i0, h, n, g, rows, nq;
};
QueryBlock query_block_of(int64_t item, int64_t nqb, int64_t bq, int64_t H, int64_t group, int64_t Lq, int qw) {
    QueryBlock b;
    b.iq2  = item / nqb;
    b.i0   = (item % nqb) * bq;
    b.h    = b.iq2 % H;
    b.n    = b.iq2 / H;
    b.g    = b.h / group;
    b.rows = std::min(bq, Lq - b.i0);
    b.nq   = (b.rows + qw - 1) / qw * qw;
    return b;
}

// The start of a query block: its queries transposed and scaled into
// sc.qt (queries past the last one zero: computed, never written out), the
// running maxima, sums and outputs reset. A block's query rows are a few
// hundred bytes each, a head's width apart among the other heads' rows:
// all their lines are asked for before the first is read, so the misses
// overlap instead of coming one row at a time (against 77 keys, waiting
// for the queries' rows was about a quarter of the operation's time).
void begin_block(const ggml_tensor* q, const QueryBlock& qb, int64_t d, int64_t dv, int qw, float qscale,
                 BlockScratch& sc) {
    const char* qh = static_cast<const char*>(q->data) + qb.h * q->nb[1] + qb.n * q->nb[3];
    const int64_t row_bytes = d * static_cast<int64_t>(ggml_type_size(q->type));
    for (int64_t i = 0; i < qb.rows; i++) {
        const char* row = qh + (qb.i0 + i) * q->nb[2];
        for (int64_t b = 0; b < row_bytes; b += 64) {
            __builtin_prefetch(row + b);
        }
        __builtin_prefetch(row + row_bytes - 1);
    }
    tile_major(sc.qt, d, qb.rows, qb.nq, qw, qscale,
               [&](int64_t i) { return f32_row(q, qh + (qb.i0 + i) * q->nb[2], 0, d, sc.qrow); });
    std::fill(sc.m, sc.m + qb.nq, -std::numeric_limits<float>::infinity());
    std::fill(sc.l, sc.l + qb.nq, 0.0f);
    std::fill(sc.o, sc.o + dv * qb.nq, 0.0f);
}

// The mask of keys j0 .. j0+nk-1 for a query block (queries i0 .. i0+rows-1,
// nq with the padding), in log2 units: per query tile-major into
// bias_t (a mask of a row per query) or once for every query into
// bias_key; both stay null without a mask.
void block_mask(const ggml_tensor* mask, const char* mplane, bool per_row, int64_t i0, int64_t rows, int64_t nq,
                int qw, int64_t j0, int64_t nk, BlockScratch& sc, const float** bias_t, const float** bias_key) {
    if (per_row) {
        tile_major(sc.bias, nk, rows, nq, qw, kLog2e,
                   [&](int64_t i) { return f32_row(mask, mplane + (i0 + i) * mask->nb[1], j0, nk, sc.mrow); });
        *bias_t = sc.bias;
    } else if (mask != nullptr) {
        const float* mr = f32_row(mask, mplane, j0, nk, sc.mrow);
        for (int64_t j = 0; j < nk; j++) {
            sc.key_bias[j] = mr[j] * kLog2e;
        }
        *bias_key = sc.key_bias;
    }
}

// A query block's output normalised by its sums and written to
// dst [dv, H, Lq, N] (head h, batch n, queries i0 ..).
void write_block(ggml_tensor* dst, const BlockScratch& sc, int64_t rows, int64_t i0, int64_t h, int64_t n, int64_t dv,
                 int qw) {
    for (int64_t i = 0; i < rows; i++) {
        const float inv = sc.l[i] > 0.0f ? 1.0f / sc.l[i] : 0.0f;
        float* out      = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1] +
                                              (i0 + i) * dst->nb[2] + n * dst->nb[3]);
        const float* col = sc.o + (i / qw) * dv * qw + i % qw;
        for (int64_t c = 0; c < dv; c++) {
            out[c] = col[c * qw] * inv;
        }
    }
}

void attention(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* q    = dst->src[0];
    const ggml_tensor* k    = dst->src[1];
    const ggml_tensor* v    = dst->src[2];
    const ggml_tensor* cnt  = dst->src[3];
    const ggml_tensor* mask = dst->src[4];
    const Variant var       = variant_of(userdata_isa(userdata));
    GGML_ASSERT(rows_packed(k) && rows_packed(v));  // as ggml_attention_tiled builds them
    const int64_t d = q->ne[0], H = q->ne[1], Lq = q->ne[2], N = q->ne[3];
    const int64_t Hkv = k->ne[1], Lk = k->ne[2], dv = v->ne[0];
    const int64_t group = H / Hkv;
    const int qw        = var.qw;
    const int64_t bq    = query_block(Lq, H * N, d, dv, qw, nth);
    const int64_t nqb   = (Lq + bq - 1) / bq;
    const int64_t items = H * N * nqb;
    const float qscale  = node_scale(dst) * kLog2e;
    const bool per_row  = mask != nullptr && mask->ne[1] != 1;

    BlockScratch sc(d, dv, bq, 0);
    float *qt = sc.qt, *s = sc.s, *o = sc.o, *m = sc.m, *l = sc.l;

    auto* next = reinterpret_cast<std::atomic<int64_t>*>(cnt->data);
    for (int64_t item = ith; item < items; item = nth + next->fetch_add(1, std::memory_order_relaxed)) {
        // One attention over a large image runs for seconds: a cancel is
        // taken between work items, and the graph stops after this node
        // (its output is never read).
        if (sd_graph_node_stop_items(ith, next, items)) {
            break;
        }
        const QueryBlock qb = query_block_of(item, nqb, bq, H, group, Lq, qw);
        const int64_t iq2 = qb.iq2, i0 = qb.i0, h = qb.h, n = qb.n, g = qb.g, rows = qb.rows, nq = qb.nq;

        begin_block(q, qb, d, dv, qw, qscale, sc);

        const char* kh = static_cast<const char*>(k->data) + g * k->nb[1] + n * k->nb[3];
        const char* vh = static_cast<const char*>(v->data) + g * v->nb[1] + n * v->nb[3];
        const char* mplane =
            mask != nullptr ? static_cast<const char*>(mask->data) + (iq2 % mask->ne[2]) * mask->nb[2] : nullptr;
        for (int64_t j0 = 0; j0 < Lk; j0 += kBK) {
            const int64_t nk = std::min(kBK, Lk - j0);
            QdAttnBlock b{};
            b.qt = qt;
            b.nq = nq;
            b.d  = d;
            b.k  = reinterpret_cast<const float*>(kh + j0 * k->nb[2]);
            b.ks = d;
            b.nk = nk;
            b.v  = reinterpret_cast<const float*>(vh + j0 * v->nb[2]);
            b.vs = dv;
            b.dv = dv;
            block_mask(mask, mplane, per_row, i0, rows, nq, qw, j0, nk, sc, &b.bias_t, &b.bias_key);
            b.s = s;
            b.o = o;
            b.m = m;
            b.l = l;
            var.block(&b);
        }

        write_block(dst, sc, rows, i0, h, n, dv, qw);
    }
}

#if defined(QD_GEMM_BF16)

int64_t pairs_of(int64_t n) {
    return (n + 1) / 2;
}

// 32-bit pairs of one key/value head in the BF16 form's packed operand:
// Lk key rows of (d + 1) / 2 pairs, then (Lk + 1) / 2 value pair rows of dv.
int64_t bf16_head_pairs(int64_t d, int64_t dv, int64_t Lk) {
    return Lk * pairs_of(d) + pairs_of(Lk) * dv;
}

int32_t node_int(const ggml_tensor* t, size_t offset) {
    int32_t x;
    std::memcpy(&x, reinterpret_cast<const char*>(t->op_params) + offset, sizeof(x));
    return x;
}

// Keys per work item of the packing (an even count: value pairs never
// straddle two items).
constexpr int64_t kPackKeys = 64;

// Keys and values of every head rounded to BF16 once, for all query blocks:
// key rows as pairs of neighbours, value rows of keys 2 j2, 2 j2 + 1
// interleaved (see QdAttnBlockBf16).
void pack_bf16(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* k = dst->src[0];
    const ggml_tensor* v = dst->src[1];
    const int64_t d = k->ne[0], Hkv = k->ne[1], Lk = k->ne[2], dv = v->ne[0];
    const int64_t d2 = pairs_of(d), per_head = dst->ne[0];
    const int64_t chunks = (Lk + kPackKeys - 1) / kPackKeys, items = Hkv * k->ne[3] * chunks;
    float* buf = scratch(static_cast<size_t>(d + 2 * dv));
    for (int64_t item = ith; item < items; item += nth) {
        const int64_t head = item / chunks, j0 = (item % chunks) * kPackKeys, j1 = std::min(Lk, j0 + kPackKeys);
        const int64_t g = head % Hkv, n = head / Hkv;
        uint32_t* kp = static_cast<uint32_t*>(dst->data) + head * per_head;
        uint32_t* vp = kp + Lk * d2;
        const char* kh = static_cast<const char*>(k->data) + g * k->nb[1] + n * k->nb[3];
        const char* vh = static_cast<const char*>(v->data) + g * v->nb[1] + n * v->nb[3];
        for (int64_t j = j0; j < j1; j++) {
            qd_attn_bf16_round_row_avx512bf16(f32_row(k, kh + j * k->nb[2], 0, d, buf), d, kp + j * d2);
        }
        for (int64_t j = j0; j < j1; j += 2) {
            const float* a = f32_row(v, vh + j * v->nb[2], 0, dv, buf + d);
            const float* b = j + 1 < j1 ? f32_row(v, vh + (j + 1) * v->nb[2], 0, dv, buf + d + dv) : nullptr;
            qd_attn_bf16_round_pairs_avx512bf16(a, b, dv, vp + (j / 2) * dv);
        }
    }
}

// The BF16 form of attention(): the same work items, query blocks, mask
// handling and output, with the queries rounded to BF16 after the scale is
// folded in and the keys and values read from the packed operand.
void attention_bf16(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* q    = dst->src[0];
    const ggml_tensor* kv   = dst->src[1];
    const ggml_tensor* cnt  = dst->src[2];
    const ggml_tensor* mask = dst->src[3];
    const int64_t d = q->ne[0], H = q->ne[1], Lq = q->ne[2], N = q->ne[3];
    const int64_t Hkv = kv->ne[1], Lk = node_int(dst, kKeysOffset), dv = node_int(dst, kWidthOffset);
    const int64_t d2 = pairs_of(d), per_head = kv->ne[0];
    const int64_t group = H / Hkv;
    const int qw        = qd_attn_bf16_qw_avx512bf16();
    const int64_t bq    = query_block(Lq, H * N, d, dv, qw, nth);
    const int64_t nqb   = (Lq + bq - 1) / bq;
    const int64_t items = H * N * nqb;
    const float qscale  = node_scale(dst) * kLog2e;
    const bool per_row  = mask != nullptr && mask->ne[1] != 1;

    // Scratch as attention()'s, and the queries' pairs [d2].
    BlockScratch sc(d, dv, bq, d2);
    float *qt = sc.qt, *s = sc.s, *o = sc.o, *m = sc.m, *l = sc.l;
    auto* q2 = reinterpret_cast<uint32_t*>(sc.extra);

    auto* next = reinterpret_cast<std::atomic<int64_t>*>(cnt->data);
    for (int64_t item = ith; item < items; item = nth + next->fetch_add(1, std::memory_order_relaxed)) {
        if (sd_graph_node_stop_items(ith, next, items)) {
            break;
        }
        const QueryBlock qb = query_block_of(item, nqb, bq, H, group, Lq, qw);
        const int64_t iq2 = qb.iq2, i0 = qb.i0, h = qb.h, n = qb.n, g = qb.g, rows = qb.rows, nq = qb.nq;

        begin_block(q, qb, d, dv, qw, qscale, sc);
        // Each tile's scaled query rows 2c, 2c+1 rounded into pair row c.
        for (int64_t t = 0; t < nq / qw; t++) {
            const float* tf = qt + t * d * qw;
            for (int64_t c = 0; c < d2; c++) {
                qd_attn_bf16_round_pairs_avx512bf16(tf + 2 * c * qw, 2 * c + 1 < d ? tf + (2 * c + 1) * qw : nullptr, qw,
                                                    q2 + t * d2 * qw + c * qw);
            }
        }

        const uint32_t* kp = static_cast<const uint32_t*>(kv->data) + (g + n * Hkv) * per_head;
        const uint32_t* vp = kp + Lk * d2;
        const char* mplane =
            mask != nullptr ? static_cast<const char*>(mask->data) + (iq2 % mask->ne[2]) * mask->nb[2] : nullptr;
        static_assert(kBK % 2 == 0, "key blocks start at a value pair");
        for (int64_t j0 = 0; j0 < Lk; j0 += kBK) {
            const int64_t nk = std::min(kBK, Lk - j0);
            QdAttnBlockBf16 b{};
            b.qt = q2;
            b.nq = nq;
            b.d2 = d2;
            b.k  = kp + j0 * d2;
            b.nk = nk;
            b.v  = vp + (j0 / 2) * dv;
            b.dv = dv;
            block_mask(mask, mplane, per_row, i0, rows, nq, qw, j0, nk, sc, &b.bias_t, &b.bias_key);
            b.s = s;
            b.o = o;
            b.m = m;
            b.l = l;
            qd_attn_bf16_block_avx512bf16(&b);
        }

        write_block(dst, sc, rows, i0, h, n, dv, qw);
    }
}

#endif  // QD_GEMM_BF16

}  // namespace

bool ggml_attention_tiled_supported(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                                    const ggml_tensor* mask) {
    if (!rows_adjacent(q) || !rows_adjacent(k) || !rows_adjacent(v)) {
        return false;
    }
    const int64_t d = q->ne[0], H = q->ne[1], Lq = q->ne[2], N = q->ne[3];
    const int64_t Hkv = k->ne[1], Lk = k->ne[2];
    if (d <= 0 || H <= 0 || Lq <= 0 || N <= 0 || Lk <= 0 || v->ne[0] <= 0) {
        return false;
    }
    if (k->ne[0] != d || k->ne[3] != N || v->ne[1] != Hkv || v->ne[2] != Lk || v->ne[3] != N) {
        return false;
    }
    if (Hkv <= 0 || H % Hkv != 0) {
        return false;
    }
    // F32 rows are read in place: their strides must be whole floats.
    for (const ggml_tensor* t : {k, v}) {
        if (t->type == GGML_TYPE_F32 && t->nb[2] % sizeof(float) != 0) {
            return false;
        }
    }
    if (mask != nullptr) {
        if (!rows_adjacent(mask) || mask->ne[0] != Lk || mask->ne[3] != 1 || mask->ne[2] <= 0 ||
            (H * N) % mask->ne[2] != 0) {
            return false;
        }
        if (mask->ne[1] != 1 && mask->ne[1] < Lq) {
            return false;
        }
    }
    return true;
}

ggml_tensor* ggml_attention_tiled(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                  ggml_tensor* mask, float scale, bool bf16_weights) {
    GGML_ASSERT(ggml_attention_tiled_supported(q, k, v, mask));
#if defined(QD_GEMM_BF16)
    if (bf16_weights && attention_tiled_bf16_active()) {
        // Keys and values are read in place (any head and token strides)
        // and rounded once into the packed pairs.
        const int64_t Lk = k->ne[2], dv = v->ne[0];
        GGML_ASSERT(Lk <= INT32_MAX && dv <= INT32_MAX);
        ggml_tensor* kv_args[] = {k, v};
        ggml_tensor* kv = ggml_custom_4d(ctx, GGML_TYPE_I32, bf16_head_pairs(q->ne[0], dv, Lk), k->ne[1], k->ne[3], 1,
                                         kv_args, 2, ggml_compute_forward_attention_tiled_bf16_pack, GGML_N_TASKS_MAX,
                                         nullptr);
        ggml_tensor* counter = ggml_custom_4d(ctx, GGML_TYPE_F32, kCounterFloats, 1, 1, 1, nullptr, 0, reset_counter, 1,
                                              nullptr);
        ggml_tensor* args[] = {q, kv, counter, mask};
        ggml_tensor* out    = ggml_custom_4d(ctx, GGML_TYPE_F32, dv, q->ne[1], q->ne[2], q->ne[3], args,
                                             mask != nullptr ? 4 : 3, ggml_compute_forward_attention_tiled_bf16,
                                             GGML_N_TASKS_MAX, nullptr);
        const int32_t sizes[2] = {static_cast<int32_t>(Lk), static_cast<int32_t>(dv)};
        std::memcpy(reinterpret_cast<char*>(out->op_params) + kScaleOffset, &scale, sizeof(scale));
        std::memcpy(reinterpret_cast<char*>(out->op_params) + kKeysOffset, sizes, sizeof(sizes));
        return out;
    }
#else
    (void)bf16_weights;
#endif
    // The instruction-set level chosen for our kernels (the F16-weight
    // product's choice, which tests may force).
    const GemmF16wIsa isa = gemm_f16w_isa();
    // Every query block reads all keys and values of its head: heads whose
    // rows are interleaved with other heads' (or F16) are packed once into
    // adjacent F32 rows. Rows a power of two apart would also meet in a few
    // cache sets when a tile reads a dozen keys at once.
    auto packed = [ctx](ggml_tensor* t) {
        if (rows_packed(t)) {
            return t;
        }
        ggml_tensor* p = ggml_cast(ctx, ggml_permute(ctx, t, 0, 2, 1, 3), GGML_TYPE_F32);  // [w, L, heads, N]
        return ggml_permute(ctx, p, 0, 2, 1, 3);
    };
    k = packed(k);
    v = packed(v);
    ggml_tensor* counter  = ggml_custom_4d(ctx, GGML_TYPE_F32, kCounterFloats, 1, 1, 1, nullptr, 0, reset_counter, 1,
                                           nullptr);
    ggml_tensor* args[] = {q, k, v, counter, mask};
    ggml_tensor* out    = ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[1], q->ne[2], q->ne[3], args,
                                         mask != nullptr ? 5 : 4, ggml_compute_forward_attention_tiled,
                                         GGML_N_TASKS_MAX, isa_userdata(isa));
    std::memcpy(reinterpret_cast<char*>(out->op_params) + kScaleOffset, &scale, sizeof(scale));
    return out;
}

void ggml_compute_forward_attention_tiled(ggml_tensor* dst, int ith, int nth, void* userdata) {
    attention(dst, ith, nth, userdata);
}

void ggml_compute_forward_attention_tiled_bf16(ggml_tensor* dst, int ith, int nth, void* userdata) {
#if defined(QD_GEMM_BF16)
    attention_bf16(dst, ith, nth, userdata);
#else
    (void)dst, (void)ith, (void)nth, (void)userdata;
    GGML_ABORT("BF16 attention built without the BF16 kernel");
#endif
}

void ggml_compute_forward_attention_tiled_bf16_pack(ggml_tensor* dst, int ith, int nth, void* userdata) {
#if defined(QD_GEMM_BF16)
    pack_bf16(dst, ith, nth, userdata);
#else
    (void)dst, (void)ith, (void)nth, (void)userdata;
    GGML_ABORT("BF16 attention built without the BF16 kernel");
#endif
}

bool attention_tiled_bf16_active() {
#if defined(QD_GEMM_BF16)
    return g_bf16_enabled.load(std::memory_order_relaxed) && gemm_bf16w_active();
#else
    return false;
#endif
}

void attention_tiled_set_bf16_enabled(bool on) {
    g_bf16_enabled.store(on, std::memory_order_relaxed);
}

bool attention_tiled_enabled() {
    return g_enabled.load(std::memory_order_relaxed);
}

void attention_tiled_set_enabled(bool on) {
    g_enabled.store(on, std::memory_order_relaxed);
}

