#include "core/conv3d_f16w.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "core/gemm_f16w.h"
#include "core/gemm_f16w_shared.h"
#include "core/ggml_checked.h"
#include "ggml-cpu.h"

#include "core/transpose4x4.h"

namespace {

using namespace gemm_f16w_shared;

struct Shape {
    int64_t KW, KH, KT, taps, IC, OC, W, H, T, OD;
};

// src: the kernel w and the channel-innermost input xt [IC, W, H, T].
Shape shape_of(const ggml_tensor* w, const ggml_tensor* xt) {
    Shape s;
    s.KW = w->ne[0], s.KH = w->ne[1], s.KT = w->ne[2], s.taps = s.KW * s.KH * s.KT;
    s.IC = xt->ne[0], s.OC = w->ne[3] / s.IC;
    s.W = xt->ne[1], s.H = xt->ne[2], s.T = xt->ne[3], s.OD = s.T - s.KT + 1;
    return s;
}

// Kernel -> per tap t, depth block from k0 (kc deep), panel p:
// out[t * IC * Mpad + k0 * Mpad + p * kc * MR + k * MR + r] = weight of
// output channel p * MR + r, input channel k0 + k at tap t (zero past OC).
// A thread widens whole output channels (IC * taps contiguous halves) of
// one panel at a time and scatters them to the taps.
void pack_kernel(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* w  = dst->src[0];
    const ggml_tensor* xt = dst->src[1];
    const Shape s         = shape_of(w, xt);
    const GemmF16wTiles v = gemm_f16w_tiles(userdata_isa(userdata));
    const int64_t mr = v.mr, Mpad = padded_rows(s.OC, v.mr), panels = Mpad / mr;
    const int64_t kc_max = gemm_f16w_block_depth(s.IC), row = s.IC * s.taps;
    auto* out            = static_cast<float*>(dst->data);
    if (ith == 0) {
        // Reset before every product: ggml finishes this node on all threads
        // before the product node starts.
        new (chunk_counter(dst)) std::atomic<int64_t>(0);
    }
    float* rows = scratch(static_cast<size_t>(mr * row));
    for (int64_t p = ith; p < panels; p += nth) {
        const int64_t have = std::min<int64_t>(mr, s.OC - p * mr);
        for (int64_t r = 0; r < have; r++) {
            const char* src = static_cast<const char*>(w->data) + (p * mr + r) * row * sizeof(ggml_fp16_t);
            ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(src), rows + r * row, row);
        }
        // Each widened channel is read in order (input channel, tap) and
        // scattered over the taps' panels of one depth block, which stay in
        // the cache together.
        for (int64_t k0 = 0; k0 < s.IC; k0 += kc_max) {
            const int64_t kc = std::min(kc_max, s.IC - k0);
            float* block     = out + k0 * Mpad + p * kc * mr;  // tap t at + t * IC * Mpad
            for (int64_t r = 0; r < mr; r++) {
                const float* src = rows + r * row + k0 * s.taps;
                for (int64_t k = 0; k < kc; k++) {
                    float* o = block + k * mr + r;
                    for (int64_t t = 0; t < s.taps; t++) {
                        o[t * s.IC * Mpad] = r < have ? src[k * s.taps + t] : 0.0f;
                    }
                }
            }
        }
    }
}

// dst [OC, W, H, OD]: position n of the full-width grid, channel o at
// dst[n * OC + o]. src: packed kernel, xt, the kernel itself (for sizes).
void product(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* wp = dst->src[0];
    const ggml_tensor* xt = dst->src[1];
    const Shape s         = shape_of(dst->src[2], xt);
    const GemmF16wTiles v = gemm_f16w_tiles(userdata_isa(userdata));
    const int64_t M = s.OC, Mpad = padded_rows(M, v.mr), K = s.IC, kc_max = gemm_f16w_block_depth(K);
    const int64_t N = s.W * s.H * s.OD, Nin = s.W * s.H * s.T;
    const GemmF16wChunks c = gemm_f16w_chunks(M, N, v.mr, v.nr, nth);
    const auto* wd   = static_cast<const float*>(wp->data);
    const auto* xd   = static_cast<const float*>(xt->data);
    auto* dd         = static_cast<float*>(dst->data);
    float* packed    = scratch(static_cast<size_t>(c.nc * kc_max));
    for_each_chunk(c, M, N, v.nr, chunk_counter(wp), ith, nth,
                   [&](int64_t m0, int64_t m1, int64_t n0, int64_t n1, const int* widths, int groups) {
        float* d = dd + n0 * M;
        for (int64_t t = 0; t < s.taps; t++) {
            const int64_t kw = t % s.KW, kh = (t / s.KW) % s.KH, kt = t / (s.KW * s.KH);
            const int64_t off = kw + s.W * (kh + s.H * kt);
            for (int64_t k0 = 0; k0 < K; k0 += kc_max) {
                const int64_t kc = std::min(kc_max, K - k0);
                // The input rows of this tap, k-major per group; rows past
                // the input (only under cut-away positions) read as zero.
                int64_t n = n0;
                for (int g = 0; g < groups; g++) {
                    const int gw = widths[g];
                    float* o     = packed + (n - n0) * kc;
#if defined(__SSE__)
                    if (gw % 4 == 0 && n + gw + off <= Nin) {
                        // Four positions by four channels at a time.
                        const float* xr = xd + (n + off) * K + k0;
                        int64_t k       = 0;
                        for (; k + 4 <= kc; k += 4) {
                            for (int j = 0; j < gw; j += 4) {
                                transpose4x4(xr + j * K + k, K, o + k * gw + j, gw);
                            }
                        }
                        for (; k < kc; k++) {
                            for (int j = 0; j < gw; j++) {
                                o[k * gw + j] = xr[j * K + k];
                            }
                        }
                        n += gw;
                        continue;
                    }
#endif
                    for (int j = 0; j < gw; j++) {
                        const int64_t src = n + j + off;
                        if (src < Nin) {
                            const float* xr = xd + src * K + k0;
                            for (int64_t k = 0; k < kc; k++) {
                                o[k * gw + j] = xr[k];
                            }
                        } else {
                            for (int64_t k = 0; k < kc; k++) {
                                o[k * gw + j] = 0.0f;
                            }
                        }
                    }
                    n += gw;
                }
                v.tiles(wd + t * K * Mpad + k0 * Mpad, m0 / v.mr, (m1 + v.mr - 1) / v.mr, M, packed, 0, n1 - n0,
                        widths, kc, d, M, t > 0 || k0 > 0);
            }
        }
    });
}

}  // namespace

bool ggml_conv_3d_f16w_supported(const ggml_tensor* w, const ggml_tensor* x, int64_t in_channels) {
    if (w->type != GGML_TYPE_F16 || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(w) || in_channels <= 0) {
        return false;
    }
    if (x->ne[3] != in_channels || w->ne[3] % in_channels != 0) {
        return false;
    }
    const int64_t OC = w->ne[3] / in_channels;
    if (in_channels < GGML_CONV_3D_F16W_MIN_CHANNELS || OC < GGML_CONV_3D_F16W_MIN_CHANNELS) {
        return false;
    }
    return x->ne[0] >= w->ne[0] && x->ne[1] >= w->ne[1] && x->ne[2] >= w->ne[2];
}

ggml_tensor* ggml_conv_3d_f16w(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int64_t in_channels) {
    GGML_ASSERT(ggml_conv_3d_f16w_supported(w, x, in_channels));
    const GemmF16wIsa isa  = gemm_f16w_isa();
    const GemmF16wTiles v = gemm_f16w_tiles(isa);
    const int64_t KW = w->ne[0], KH = w->ne[1], KT = w->ne[2], IC = in_channels, OC = w->ne[3] / IC;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], OD = T - KT + 1;
    ggml_tensor* xt = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 3, 0));  // [IC, W, H, T]
    ggml_tensor* ksrc[] = {w, xt};
    ggml_tensor* wp     = ggml_custom_4d(ctx, GGML_TYPE_F32, KW * KH * KT * IC * padded_rows(OC, v.mr) + kCounterFloats,
                                         1, 1, 1, ksrc, 2, pack_kernel, GGML_N_TASKS_MAX, isa_userdata(isa));
    ggml_tensor* args[] = {wp, xt, w};
    ggml_tensor* y      = ggml_custom_4d(ctx, GGML_TYPE_F32, OC, W, H, OD, args, 3, product, GGML_N_TASKS_MAX,
                                         isa_userdata(isa));
    // [OC, W, H, OD] -> the valid positions, channels outermost.
    ggml_tensor* valid = ggml_view_4d(ctx, y, OC, W - KW + 1, H - KH + 1, OD, y->nb[1], y->nb[2], y->nb[3], 0);
    return ggml_cont(ctx, ggml_permute(ctx, valid, 3, 0, 1, 2));
}
