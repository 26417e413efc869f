#include "core/kernels/gemm/gemm_f16w_experts.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/gemm/gemm_f16w_shared.h"
#include "core/kernels/gemm/gemm_weight_rows.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(QD_GEMM_X86)
#include <immintrin.h>
#endif

namespace {

using namespace gemm_f16w_shared;

// MXFP4 blocks: an E8M0 scale byte, then 16 bytes of 4-bit E2M1 codes (value
// j in the low nibble of byte j, value 16 + j in its high nibble). Twice the
// code's value (an integer) times half the scale, as ggml dequantises them:
// every product is exact in F32.
constexpr int64_t kMxfp4Block = 32;
constexpr size_t kMxfp4BlockBytes = 17;
const int8_t kMxfp4Doubled[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

bool widenable(ggml_type type) {
    // MXFP4 in the block layout read below (ggml's since the type exists).
    return gemm_weight_rows_widenable(type) ||
           (type == GGML_TYPE_MXFP4 && ggml_blck_size(type) == kMxfp4Block &&
            ggml_type_size(type) == kMxfp4BlockBytes);
}

float mxfp4_half_scale(uint8_t e) {
    const uint32_t bits = e < 2 ? 0x00200000u << e : static_cast<uint32_t>(e - 1) << 23;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

void widen_mxfp4_generic(const uint8_t* blocks, float* out, int64_t K) {
    for (int64_t b = 0; b < K / kMxfp4Block; b++, blocks += kMxfp4BlockBytes, out += kMxfp4Block) {
        const float d = mxfp4_half_scale(blocks[0]);
        for (int j = 0; j < 16; j++) {
            out[j]      = d * kMxfp4Doubled[blocks[1 + j] & 0x0F];
            out[j + 16] = d * kMxfp4Doubled[blocks[1 + j] >> 4];
        }
    }
}

#if defined(QD_GEMM_X86)
// The codes looked up 16 at a time in a byte shuffle and widened to F32 in
// eights: the element-wise form cost the expert product with few rows per
// expert most of its time.
__attribute__((target("avx2"))) void widen_mxfp4_avx2(const uint8_t* blocks, float* out, int64_t K) {
    const __m128i table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMxfp4Doubled));
    const __m128i low   = _mm_set1_epi8(0x0F);
    for (int64_t b = 0; b < K / kMxfp4Block; b++, blocks += kMxfp4BlockBytes, out += kMxfp4Block) {
        const __m256 d   = _mm256_set1_ps(mxfp4_half_scale(blocks[0]));
        const __m128i q  = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 1));
        const __m128i lo = _mm_shuffle_epi8(table, _mm_and_si128(q, low));
        const __m128i hi = _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(q, 4), low));
        const __m128i halves[2] = {lo, hi};
        for (int h = 0; h < 2; h++) {
            const __m128i v = halves[h];
            _mm256_storeu_ps(out + 16 * h, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(v))));
            _mm256_storeu_ps(out + 16 * h + 8,
                             _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(v, 8)))));
        }
    }
}
#endif

// K elements of one stored row (from a block edge) as F32.
void widen(GemmF16wIsa isa, ggml_type type, const void* row, float* out, int64_t K) {
    if (type != GGML_TYPE_MXFP4) {
        gemm_weight_rows_widen(type, row, out, K);
        return;
    }
#if defined(QD_GEMM_X86)
    if (isa != GemmF16wIsa::generic) {
        widen_mxfp4_avx2(static_cast<const uint8_t*>(row), out, K);
        return;
    }
#endif
    widen_mxfp4_generic(static_cast<const uint8_t*>(row), out, K);
}

// Depth of the product's blocks for weight type `type`: the product's own
// rule, in whole quantisation blocks for the block types (a weight row is
// widened from a block edge; the 256-element types take one block at a time).
int64_t depth_block(ggml_type type, int64_t K) {
    const int64_t blck = ggml_blck_size(type);
    if (blck == 1) {
        return gemm_f16w_block_depth(K);
    }
    const int64_t blocks = K / blck, per = std::max<int64_t>(1, gemm_f16w_max_block_depth() / blck);
    const int64_t n = (blocks + per - 1) / per;
    return std::min(K, (blocks + n - 1) / n * blck);
}

// The rows routed to each expert: row r = t * U + u (slot u of token t),
// grouped by expert in token order. Every thread of a node builds the same
// table (a pass over the ids), so no thread waits for another.
struct Routes {
    std::vector<int64_t> start;  // E + 1: the first sorted row of each expert
    std::vector<int64_t> rows;   // sorted rows
    std::vector<int64_t> stray;  // rows whose id names no expert
};

const Routes& routes_of(const ggml_tensor* ids, int64_t E) {
    thread_local Routes r;
    const int64_t U = ids->ne[0], T = ids->ne[1];
    r.start.assign(static_cast<size_t>(E + 2), 0);
    r.rows.resize(static_cast<size_t>(U * T));
    r.stray.clear();
    auto id_at = [&](int64_t t, int64_t u) {
        int32_t v;
        std::memcpy(&v, static_cast<const char*>(ids->data) + t * ids->nb[1] + u * ids->nb[0], sizeof v);
        return v;
    };
    for (int64_t t = 0; t < T; t++) {
        for (int64_t u = 0; u < U; u++) {
            const int32_t e = id_at(t, u);
            if (e >= 0 && e < E) r.start[e + 2]++;
        }
    }
    for (int64_t e = 0; e < E; e++) r.start[e + 2] += r.start[e + 1];
    // start[e + 1] is now the write position of expert e; after the fill it
    // is the end of e's rows, i.e. the start of e + 1.
    for (int64_t t = 0; t < T; t++) {
        for (int64_t u = 0; u < U; u++) {
            const int32_t e = id_at(t, u);
            if (e >= 0 && e < E) {
                r.rows[r.start[e + 1]++] = t * U + u;
            } else {
                r.stray.push_back(t * U + u);
            }
        }
    }
    r.start.pop_back();
    return r;
}

int64_t packed_floats(int64_t rows, int64_t K) {
    return (rows * K + kCounterFloats - 1) / kCounterFloats * kCounterFloats + kCounterFloats;
}

// Source row of sorted row r (= t * U + u) in b [K, B, T].
const float* source_row(const ggml_tensor* b, int64_t U, int64_t r) {
    const int64_t t = r / U, u = r % U;
    return reinterpret_cast<const float*>(static_cast<const char*>(b->data) + t * b->nb[2] +
                                          (u % b->ne[1]) * b->nb[1]);
}

}  // namespace

// Packs the routed activation rows, expert by expert, as the micro-kernel's
// groups: expert e's rows start at start[e] * K floats; within them depth
// block k0 (kc deep) starts at k0 * n_e and the group at row n at + n * kc,
// k-major. Groups are dealt round robin over the threads.
void ggml_compute_forward_mul_mat_experts_pack(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* b   = dst->src[0];
    const ggml_tensor* ids = dst->src[1];
    const ggml_tensor* as  = dst->src[2];
    const int nr           = gemm_f16w_tiles(userdata_isa(userdata)).nr;
    const int64_t K = b->ne[0], U = ids->ne[0], E = as->ne[2], kc_max = depth_block(as->type, K);
    auto* out       = static_cast<float*>(dst->data);
    if (ith == 0) {
        // Reset before every product: ggml finishes this node on all threads
        // before the product node starts.
        new (chunk_counter(dst)) std::atomic<int64_t>(0);
    }
    const Routes& r = routes_of(ids, E);
    int64_t g       = 0;
    for (int64_t e = 0; e < E; e++) {
        const int64_t n_e = r.start[e + 1] - r.start[e];
        float* base       = out + r.start[e] * K;
        for (int64_t n = 0; n < n_e; g++) {
            const int w = gemm_f16w_group_width(n_e - n, nr);
            if (g % nth == ith) {
                const float* src[32];  // a group has at most NR (<= 32) rows
                for (int j = 0; j < w; j++) src[j] = source_row(b, U, r.rows[r.start[e] + n + j]);
                for (int64_t k0 = 0; k0 < K; k0 += kc_max) {
                    const int64_t kc = std::min(kc_max, K - k0);
                    float* o         = base + k0 * n_e + n * kc;
                    int64_t k        = 0;
#if defined(__SSE__)
                    // Four rows by four depths at a time as vector transposes.
                    if (w % 4 == 0) {
                        for (; k + 4 <= kc; k += 4) {
                            for (int j = 0; j < w; j += 4) {
                                __m128 a0 = _mm_loadu_ps(src[j] + k0 + k), a1 = _mm_loadu_ps(src[j + 1] + k0 + k);
                                __m128 a2 = _mm_loadu_ps(src[j + 2] + k0 + k), a3 = _mm_loadu_ps(src[j + 3] + k0 + k);
                                _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
                                _mm_storeu_ps(o + k * w + j, a0);
                                _mm_storeu_ps(o + (k + 1) * w + j, a1);
                                _mm_storeu_ps(o + (k + 2) * w + j, a2);
                                _mm_storeu_ps(o + (k + 3) * w + j, a3);
                            }
                        }
                    }
#endif
                    for (; k < kc; k++) {
                        for (int j = 0; j < w; j++) o[k * w + j] = src[j][k0 + k];
                    }
                }
            }
            n += w;
        }
    }
}

namespace {

// Work chunks of the expert product: mc weight rows by up to nc routed rows
// of one expert, listed expert by expert (threads that take neighbouring
// chunks share the expert's packed rows in the cache).
struct ExpertChunk {
    int64_t e, m0, n0;
};

constexpr int64_t kChunkGroups = 32;

const std::vector<ExpertChunk>& chunks_of(const Routes& r, int64_t E, int64_t M, int mr, int nr, int nth,
                                          int64_t& mc, int64_t& nc) {
    thread_local std::vector<ExpertChunk> out;
    nc = nr * kChunkGroups;
    mc = std::min<int64_t>(padded_rows(M, mr), 256);
    auto count = [&]() {
        int64_t c = 0;
        for (int64_t e = 0; e < E; e++) c += (r.start[e + 1] - r.start[e] + nc - 1) / nc;
        return c * ((M + mc - 1) / mc);
    };
    // Smaller chunks of weight rows until every thread gets about four.
    while (count() < 4 * nth && mc > 2 * mr) {
        mc = std::max<int64_t>(2 * mr, mc / 2 / mr * mr);
    }
    out.clear();
    for (int64_t e = 0; e < E; e++) {
        const int64_t n_e = r.start[e + 1] - r.start[e];
        for (int64_t n0 = 0; n0 < n_e; n0 += nc) {
            for (int64_t m0 = 0; m0 < M; m0 += mc) out.push_back({e, m0, n0});
        }
    }
    return out;
}

}  // namespace

// The product: each chunk multiplies its expert's weight rows, widened panel
// by panel into the L1 cache, with the expert's packed rows into a buffer of
// its own, then copies each result row (plus the expert's bias) to the row
// of the output it belongs to.
void ggml_compute_forward_mul_mat_experts_f16w(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* as   = dst->src[0];
    const ggml_tensor* xp   = dst->src[1];
    const ggml_tensor* ids  = dst->src[2];
    const ggml_tensor* bias = dst->src[3];
    const GemmF16wIsa isa   = userdata_isa(userdata);
    const GemmF16wTiles v   = gemm_f16w_tiles(isa);
    const int64_t K = as->ne[0], M = as->ne[1], E = as->ne[2], U = ids->ne[0], mr = v.mr;
    const int64_t kc_max = depth_block(as->type, K);
    const Routes& r      = routes_of(ids, E);
    int64_t mc = 0, nc = 0;
    const auto& chunks = chunks_of(r, E, M, v.mr, v.nr, nth, mc, nc);
    float* rows        = scratch(static_cast<size_t>(2 * mr * kc_max + mc * nc));
    float* panel       = rows + mr * kc_max;
    float* acc         = panel + mr * kc_max;
    const auto* xd     = static_cast<const float*>(xp->data);
    auto* dd           = static_cast<char*>(dst->data);
    const size_t out_bytes = static_cast<size_t>(M) * sizeof(float);
    // Rows routed to no expert are zero.
    for (size_t i = ith; i < r.stray.size(); i += nth) {
        const int64_t s = r.stray[i];
        std::memset(dd + (s / U) * dst->nb[2] + (s % U) * dst->nb[1], 0, out_bytes);
    }
    int widths[64];
    std::atomic<int64_t>* next = chunk_counter(xp);
    const int64_t count        = static_cast<int64_t>(chunks.size());
    for (int64_t i = ith; i < count; i = nth + next->fetch_add(1, std::memory_order_relaxed)) {
        const ExpertChunk& c = chunks[i];
        const int64_t n_e = r.start[c.e + 1] - r.start[c.e];
        const int64_t n1 = std::min(n_e, c.n0 + nc), m1 = std::min(M, c.m0 + mc), rows_n = n1 - c.n0;
        for (int64_t n = c.n0, g = 0; n < n1; g++) {
            widths[g] = gemm_f16w_group_width(n1 - n, v.nr);
            n += widths[g];
        }
        const char* we  = static_cast<const char*>(as->data) + c.e * as->nb[2];
        const float* xe = xd + r.start[c.e] * K;
        for (int64_t k0 = 0; k0 < K; k0 += kc_max) {
            const int64_t kc = std::min(kc_max, K - k0);
            for (int64_t p = c.m0 / mr; p * mr < m1; p++) {
                const int64_t have = std::min<int64_t>(mr, M - p * mr);
                const char* prow   = we + p * mr * as->nb[1];
                if (!gemm_f16w_rows_panel(isa, as->type, prow, as->nb[1], k0, static_cast<int>(have), kc, panel)) {
                    for (int64_t j = 0; j < have; j++) {
                        widen(isa, as->type, prow + j * as->nb[1] + ggml_row_size(as->type, k0), rows + j * kc, kc);
                    }
                    gemm_f16w_rows_to_panel(rows, kc, have, mr, 0, kc, panel);
                }
                v.tiles(panel, 0, 1, M - p * mr, xe + k0 * n_e + c.n0 * kc, 0, rows_n, widths, kc,
                        acc + (p * mr - c.m0), mc, k0 > 0);
            }
        }
        const float* be = bias != nullptr
                              ? reinterpret_cast<const float*>(static_cast<const char*>(bias->data) + c.e * bias->nb[1])
                              : nullptr;
        for (int64_t n = 0; n < rows_n; n++) {
            const int64_t s  = r.rows[r.start[c.e] + c.n0 + n];
            auto* o          = reinterpret_cast<float*>(dd + (s / U) * dst->nb[2] + (s % U) * dst->nb[1]);
            const float* a   = acc + n * mc;
            for (int64_t m = c.m0; m < m1; m++) {
                o[m] = be != nullptr ? a[m - c.m0] + be[m] : a[m - c.m0];
            }
        }
    }
}

bool ggml_mul_mat_experts_f16w_supported(const ggml_tensor* as, const ggml_tensor* b, const ggml_tensor* ids,
                                         int64_t min_rows) {
    if (as == nullptr || b == nullptr || ids == nullptr || !widenable(as->type) || !gemm_weight_rows_readable(as)) {
        return false;
    }
    if (!ggml_is_contiguous(as) || as->ne[3] != 1 || as->ne[0] <= 0 || as->ne[1] <= 0 || as->ne[2] <= 0) {
        return false;
    }
    if (b->type != GGML_TYPE_F32 || b->nb[0] != sizeof(float) || b->ne[0] != as->ne[0] || b->ne[3] != 1 ||
        b->ne[1] <= 0) {
        return false;
    }
    if (ids->type != GGML_TYPE_I32 || ids->ne[2] != 1 || ids->ne[3] != 1 || ids->ne[1] != b->ne[2] ||
        ids->ne[0] <= 0 || ids->ne[0] % b->ne[1] != 0) {
        return false;
    }
    const int64_t routed = ids->ne[0] * ids->ne[1];
    const int64_t need   = std::max<int64_t>(1, min_rows < 0 ? ggml_mul_mat_f16w_min_rows(as->type) : min_rows);
    if (routed < need * as->ne[2]) {
        return false;
    }
    return 4.0 * static_cast<double>(as->ne[0]) * static_cast<double>(routed) <=
           static_cast<double>(ggml_mul_mat_f16w_max_packed_bytes());
}

bool ggml_mul_mat_experts_f16w_bias_supported(const ggml_tensor* as, const ggml_tensor* bias) {
    return bias != nullptr && bias->type == GGML_TYPE_F32 && bias->nb[0] == sizeof(float) &&
           bias->ne[0] == as->ne[1] && bias->ne[1] == as->ne[2] && bias->ne[2] == 1 && bias->ne[3] == 1;
}

ggml_tensor* ggml_mul_mat_experts_f16w(ggml_context* ctx, ggml_tensor* as, ggml_tensor* b, ggml_tensor* ids,
                                       ggml_tensor* bias) {
    GGML_ASSERT(ggml_mul_mat_experts_f16w_supported(as, b, ids, 1));
    GGML_ASSERT(bias == nullptr || ggml_mul_mat_experts_f16w_bias_supported(as, bias));
    void* isa             = isa_userdata(gemm_f16w_isa());
    const int64_t routed  = ids->ne[0] * ids->ne[1];
    ggml_tensor* psrc[]   = {b, ids, as};
    ggml_tensor* packed   = ggml_custom_4d(ctx, GGML_TYPE_F32, packed_floats(routed, as->ne[0]), 1, 1, 1, psrc, 3,
                                           ggml_compute_forward_mul_mat_experts_pack, GGML_N_TASKS_MAX, isa);
    ggml_tensor* args[]   = {as, packed, ids, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, as->ne[1], ids->ne[0], ids->ne[1], 1, args, bias != nullptr ? 4 : 3,
                          ggml_compute_forward_mul_mat_experts_f16w, GGML_N_TASKS_MAX, isa);
}
