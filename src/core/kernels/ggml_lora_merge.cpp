#include "core/kernels/ggml_lora_merge.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/kernels/gemm/gemm_f16w_shared.h"
#include "core/kernels/gemm/gemm_f16w_tiles.h"
#include "core/kernels/gemm/gemm_weight_rows.h"
#include "ggml-cpu.h"

namespace {

using gemm_f16w_shared::chunk_counter;
using gemm_f16w_shared::for_each_chunk;
using gemm_f16w_shared::kCounterFloats;
using gemm_f16w_shared::padded_rows;
using gemm_f16w_shared::scratch;

// Row groups whose difference is formed and added at a time: their block of
// F32 sums (a few groups x 256 columns) stays in the L1 cache between the
// micro-kernel and the addition.
constexpr int kBatchGroups = 4;

// The packing node carries the micro-kernel variant and the rank, the
// merging node the variant and the scale (as its bits).
void* pack_userdata(GemmF16wIsa isa, int64_t rank) {
    return reinterpret_cast<void*>((static_cast<uintptr_t>(rank) << 8) | static_cast<uintptr_t>(isa));
}
GemmF16wIsa pack_isa(void* p) {
    return static_cast<GemmF16wIsa>(reinterpret_cast<uintptr_t>(p) & 0xff);
}
int64_t pack_rank(void* p) {
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p) >> 8);
}

void* rows_userdata(GemmF16wIsa isa, float scale) {
    uint32_t bits;
    std::memcpy(&bits, &scale, sizeof(bits));
    return reinterpret_cast<void*>((static_cast<uintptr_t>(isa) << 32) | bits);
}
GemmF16wIsa rows_isa(void* p) {
    return static_cast<GemmF16wIsa>((reinterpret_cast<uintptr_t>(p) >> 32) & 0xff);
}
float rows_scale(void* p) {
    const uint32_t bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) & 0xffffffffu);
    float scale;
    std::memcpy(&scale, &bits, sizeof(scale));
    return scale;
}

// Floats of the packed down factor (R depths x K columns padded to whole
// panels) with the chunk counter's slot after it.
int64_t packed_floats(int64_t K, int64_t R, int mr) {
    const int64_t floats = R * padded_rows(K, mr);
    return (floats + kCounterFloats - 1) / kCounterFloats * kCounterFloats + kCounterFloats;
}

bool factor_type(ggml_type type) {
    return type == GGML_TYPE_F16 || type == GGML_TYPE_F32;
}

// n values of an F16 or F32 row as F32.
void widen(ggml_type type, const void* src, float* out, int64_t n) {
    if (type == GGML_TYPE_F16) {
        ggml_cpu_fp16_to_fp32(static_cast<const ggml_fp16_t*>(src), out, n);
    } else {
        std::memcpy(out, src, static_cast<size_t>(n) * sizeof(float));
    }
}

// w[i] += d[i] * scale for n values of one weight row: the product rounded
// to F32, then the sum, then the weight's type (this file is compiled
// without contracting the two into one step, as ggml's separate scaling
// and addition round). tmp holds n floats.
void add_to_row(ggml_type type, char* w, const float* d, int64_t n, float scale, float* tmp) {
    if (type == GGML_TYPE_F32) {
        float* wf = reinterpret_cast<float*>(w);
        for (int64_t i = 0; i < n; i++) {
            const float t = d[i] * scale;
            wf[i]         = wf[i] + t;
        }
        return;
    }
    auto* wh = reinterpret_cast<ggml_fp16_t*>(w);
    ggml_cpu_fp16_to_fp32(wh, tmp, n);
    for (int64_t i = 0; i < n; i++) {
        const float t = d[i] * scale;
        tmp[i]        = tmp[i] + t;
    }
    ggml_cpu_fp32_to_fp16(tmp, wh, n);
}

}  // namespace

bool ggml_lora_merge_rows_writable(const ggml_tensor* w) {
    if (w == nullptr || (w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_F32) || !ggml_is_contiguous(w) ||
        w->data == nullptr) {
        return false;
    }
    const ggml_tensor* base = w->view_src != nullptr ? w->view_src : w;
    return gemm_weight_rows_readable(base);
}

bool ggml_lora_merge_rows_supported(const ggml_tensor* w, const ggml_tensor* down, const ggml_tensor* up) {
    // Both nodes keep 64-bit values in their userdata.
    if (sizeof(uintptr_t) < 8 || !ggml_lora_merge_rows_writable(w) || w->ne[2] != 1 || w->ne[3] != 1) {
        return false;
    }
    if (down == nullptr || up == nullptr || !factor_type(down->type) || !factor_type(up->type) ||
        !ggml_is_contiguous(down) || !ggml_is_contiguous(up)) {
        return false;
    }
    const int64_t K = w->ne[0], N = w->ne[1];
    if (K < 1 || N < 1 || ggml_nelements(up) % N != 0) {
        return false;
    }
    const int64_t R = ggml_nelements(up) / N;
    return R >= 1 && R < (int64_t(1) << 32) && ggml_nelements(down) == K * R;
}

ggml_tensor* ggml_lora_merge_rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* down, ggml_tensor* up, float scale) {
    GGML_ASSERT(ggml_lora_merge_rows_supported(w, down, up));
    const GemmF16wIsa isa = gemm_f16w_isa();
    const GemmF16wTiles v = gemm_f16w_tiles(isa);
    const int64_t K = w->ne[0], R = ggml_nelements(up) / w->ne[1];
    ggml_tensor* pack_args[] = {down};
    ggml_tensor* packed = ggml_custom_4d(ctx, GGML_TYPE_F32, packed_floats(K, R, v.mr), 1, 1, 1, pack_args, 1,
                                         ggml_compute_forward_lora_merge_pack, GGML_N_TASKS_MAX, pack_userdata(isa, R));
    ggml_tensor* args[] = {packed, up};
    return ggml_custom_inplace(ctx, w, args, 2, ggml_compute_forward_lora_merge_rows, GGML_N_TASKS_MAX,
                               rows_userdata(isa, scale));
}

// Down [K, R] (R rows of K) -> panels of the micro-kernel: depth block b
// (from r0, kc deep) at r0 * Kpad, its panel p at + p * kc * MR, holding
// panel[k * MR + i] = down[r0 + k][p * MR + i], zero columns past K. The
// panels' rows are slices of the factor's rows: no transposition.
void ggml_compute_forward_lora_merge_pack(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* down = dst->src[0];
    const GemmF16wTiles v   = gemm_f16w_tiles(pack_isa(userdata));
    const int64_t R = pack_rank(userdata), K = ggml_nelements(down) / R, mr = v.mr;
    const int64_t Kpad = padded_rows(K, v.mr), panels = Kpad / mr, kc_max = gemm_f16w_block_depth(R);
    const size_t ts    = ggml_type_size(down->type);
    const auto* src    = static_cast<const char*>(down->data);
    auto* out          = static_cast<float*>(dst->data);
    if (ith == 0) {
        // The merging node deals its chunks from here; ggml finishes this
        // node on every thread before that one starts.
        new (chunk_counter(dst)) std::atomic<int64_t>(0);
    }
    for (int64_t p = ith; p < panels; p += nth) {
        const int64_t have = std::min(mr, K - p * mr);
        for (int64_t r = 0; r < R; r++) {
            const int64_t r0 = r / kc_max * kc_max, kc = std::min(kc_max, R - r0);
            float* o         = out + r0 * Kpad + p * kc * mr + (r - r0) * mr;
            widen(down->type, src + (r * K + p * mr) * ts, o, have);
            std::fill(o + have, o + mr, 0.0f);
        }
    }
}

// Chunks of weight columns x weight rows; per chunk the up factor's rows are
// packed as the micro-kernel's activation groups, then a few groups at a
// time the product of their rows with the chunk's panels is formed in F32
// and added to the weight rows.
void ggml_compute_forward_lora_merge_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* packed = dst->src[1];
    const ggml_tensor* up     = dst->src[2];
    const GemmF16wTiles v     = gemm_f16w_tiles(rows_isa(userdata));
    const float scale         = rows_scale(userdata);
    const int64_t K = dst->ne[0], N = dst->ne[1], R = ggml_nelements(up) / N, mr = v.mr;
    const int64_t Kpad = padded_rows(K, v.mr), kc_max = gemm_f16w_block_depth(R);
    const GemmF16wChunks c = gemm_f16w_chunks(K, N, v.mr, v.nr, nth);
    const int64_t batch_rows = kBatchGroups * std::max(v.nr, 8);
    float* xp   = scratch(static_cast<size_t>(c.nc * R + batch_rows * c.mc + c.mc + R));
    float* sums = xp + c.nc * R;
    float* row  = sums + batch_rows * c.mc;
    float* urow = row + c.mc;
    const auto* wp   = static_cast<const float*>(packed->data);
    const auto* ud   = static_cast<const char*>(up->data);
    const size_t uts = ggml_type_size(up->type), wts = ggml_type_size(dst->type);
    auto* wd         = static_cast<char*>(dst->data);
    for_each_chunk(c, K, N, v.nr, chunk_counter(packed), ith, nth,
                   [&](int64_t m0, int64_t m1, int64_t n0, int64_t n1, const int* widths, int groups) {
        const int64_t rows = n1 - n0;
        // Up rows n0 .. n1-1 as groups: depth block from r0 at r0 * rows,
        // the group at row n at + n * kc, k-major.
        int64_t n = 0;
        for (int g = 0; g < groups; n += widths[g], g++) {
            const int w = widths[g];
            for (int j = 0; j < w; j++) {
                widen(up->type, ud + (n0 + n + j) * R * uts, urow, R);
                for (int64_t r0 = 0; r0 < R; r0 += kc_max) {
                    const int64_t kc = std::min(kc_max, R - r0);
                    float* o         = xp + r0 * rows + n * kc;
                    for (int64_t k = 0; k < kc; k++) {
                        o[k * w + j] = urow[r0 + k];
                    }
                }
            }
        }
        const int64_t p0 = m0 / mr, np = (m1 - m0 + mr - 1) / mr, cols = m1 - m0;
        n = 0;
        for (int g = 0; g < groups;) {
            int g1      = g;
            int64_t end = n;
            while (g1 < groups && g1 - g < kBatchGroups) {
                end += widths[g1++];
            }
            // The weight rows are read from memory after the product: asked
            // for now, they arrive while the micro-kernel runs.
            for (int64_t i = n; i < end; i++) {
                const char* wr = wd + (n0 + i) * dst->nb[1] + m0 * wts;
                for (int64_t b = 0; b < cols * (int64_t)wts; b += 64) {
                    __builtin_prefetch(wr + b, 1, 2);
                }
            }
            for (int64_t r0 = 0; r0 < R; r0 += kc_max) {
                const int64_t kc = std::min(kc_max, R - r0);
                v.tiles(wp + r0 * Kpad + p0 * kc * mr, 0, np, K - m0, xp + r0 * rows + n * kc, 0, end - n, widths + g,
                        kc, sums, c.mc, r0 > 0);
            }
            for (int64_t i = n; i < end; i++) {
                add_to_row(dst->type, wd + (n0 + i) * dst->nb[1] + m0 * wts, sums + (i - n) * c.mc, cols, scale, row);
            }
            g = g1;
            n = end;
        }
    });
}
