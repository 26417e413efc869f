#include "core/kernels/conv_winograd.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "core/kernels/conv_chunks.h"
#include "core/kernels/gemm/gemm_f16w_shared.h"
#include "core/kernels/weight_pack_cache.h"
#include "core/kernels/gemm/gemm_f16w_tiles.h"
#include "core/kernels/ggml_conv.h"
#include "core/platform/graph_abort.h"
#include "ggml-cpu.h"

using gemm_f16w_shared::chunk_counter;
using gemm_f16w_shared::kCounterFloats;
using gemm_f16w_shared::scratch;

namespace {

std::atomic<int> g_tile{4};

// Depth of the blocks over the input channels. The micro-kernel loads and
// stores a chunk's sums once per block (at 64 deep 16 flops per byte, so
// the sums may live in the L3 cache) and sums each block in one chain: at
// tile 4 the transformed sums are several times larger than the outputs
// they cancel down to, and 128-deep chains make the error about 1.3x that
// of 64-deep ones (3.3x the direct convolution's instead of 2.6x).
int64_t depth_block(int64_t IC, int m) {
    return gemm_f16w_split_depth(IC, m == 4 ? 64 : 128);
}

int64_t transformed_kernel_floats(int64_t IC, int64_t OC, int m) {
    const int64_t n = m + 2;
    return (n * n * IC * OC + kCounterFloats - 1) / kCounterFloats * kCounterFloats + kCounterFloats;
}

// The path and the tile travel in the nodes' userdata.
int64_t encode_extra(GemmF16wIsa isa, int m) {
    return static_cast<int64_t>(isa) | static_cast<int64_t>(m) << 4;
}

GemmF16wIsa extra_isa(int64_t e) {
    return static_cast<GemmF16wIsa>(e & 15);
}

int extra_tile(int64_t e) {
    return static_cast<int>(e >> 4);
}

ConvWinogradTransforms transforms_for(GemmF16wIsa isa) {
#ifdef QD_GEMM_X86
    if (isa == GemmF16wIsa::avx512) {
        return conv_winograd_transforms_avx512();
    }
    if (isa != GemmF16wIsa::generic) {
        return conv_winograd_transforms_avx2();
    }
#else
    (void)isa;
#endif
    return conv_winograd_transforms_generic();
}

// The kernel transform U = G g G^T of L kernels side by side: g[e * L + l]
// (e = 3 ky + kx) to u[t * ustride + l] (t = (m + 2) i + j), through
// tmp (3 (m + 2) L floats), in F32: the convolution's rounding error is
// about 2 % larger than with a transform in double precision.
template <int N>
void kernel_transform(const float* g, int64_t L, float* tmp, float* u, int64_t ustride) {
    // Rows of G for the points 0, 1, -1 and infinity (tile 2) and 0, +-3/2,
    // +-2/3 and infinity (tile 4).
    static constexpr double G2[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
    static constexpr double G4[6][3] = {{1, 0, 0},
                                        {8.0 / 65, 12.0 / 65, 18.0 / 65},
                                        {8.0 / 65, -12.0 / 65, 18.0 / 65},
                                        {-81.0 / 130, -27.0 / 65, -18.0 / 65},
                                        {-81.0 / 130, 27.0 / 65, -18.0 / 65},
                                        {0, 0, 1}};
    float G[N][3];
    for (int i = 0; i < N; i++) {
        for (int a = 0; a < 3; a++) {
            G[i][a] = static_cast<float>(N == 6 ? G4[i][a] : G2[i][a]);
        }
    }
    // tmp[(3 i + b) L + l] = sum_a G[i][a] g[a][b].
    for (int i = 0; i < N; i++) {
        for (int b = 0; b < 3; b++) {
            float* d = tmp + (i * 3 + b) * L;
            const float *g0 = g + b * L, *g1 = g + (3 + b) * L, *g2 = g + (6 + b) * L;
            for (int64_t l = 0; l < L; l++) {
                d[l] = G[i][0] * g0[l] + G[i][1] * g1[l] + G[i][2] * g2[l];
            }
        }
    }
    for (int i = 0; i < N; i++) {
        const float *t0 = tmp + (i * 3) * L, *t1 = t0 + L, *t2 = t1 + L;
        for (int j = 0; j < N; j++) {
            float* d = u + (i * N + j) * ustride;
            for (int64_t l = 0; l < L; l++) {
                d[l] = t0[l] * G[j][0] + t1[l] * G[j][1] + t2[l] * G[j][2];
            }
        }
    }
}

// Work chunks: panels of tiles by blocks of output channels.
struct Chunking {
    int64_t np;   // panels of tiles per chunk
    int64_t occ;  // output channels (a multiple of NR)
    int64_t pchunks, occhunks, chunks;
};

// The chunks with channel blocks of up to occ_max channels.
Chunking chunking_within(int64_t N, int64_t OC, int m, int nr, int nth, int64_t panels, int64_t occ_max) {
    Chunking c;
    // Per point t, the chunk's transformed input block (np panels), kernel
    // block (a depth block x occ) and sums (occ x np * mr) stay in the L2
    // cache (512 KiB a core) while the micro-kernel runs; the (m + 2)^2
    // points together pass through the L3 cache. Wide chunks read the transformed
    // kernel (4x or 1.8x the direct kernel's size) fewer times and share
    // each input transform among more output channels.
    c.np = std::min<int64_t>(panels, m == 4 ? 4 : 8);
    // Channel blocks of about equal width.
    const int64_t blocks = (OC + occ_max - 1) / occ_max;
    c.occ                = std::min(occ_max, ((OC + blocks - 1) / blocks + nr - 1) / nr * nr);
    auto count = [&]() { return conv_chunks::chunk_count(N, panels, c.np, OC, c.occ); };
    while (count() < 4 * nth) {
        if (c.np > 1) {
            c.np = c.np / 2;
        } else if (c.occ > 2 * nr) {
            c.occ = std::max<int64_t>(2 * nr, c.occ / 2 / nr * nr);
        } else {
            break;
        }
    }
    c.pchunks  = (panels + c.np - 1) / c.np;
    c.occhunks = (OC + c.occ - 1) / c.occ;
    c.chunks   = count();
    return c;
}

Chunking chunking(int64_t N, int64_t tiles, int64_t OC, int m, int mr, int nr, int nth) {
    const int64_t panels = (tiles + mr - 1) / mr;
    const Chunking narrow = chunking_within(N, OC, m, nr, nth, panels, 252 / nr * nr);
    // Up to 336 output channels (the UNet's 320) may take one block: each
    // input transform then serves every channel, where two blocks of 168 did
    // it twice (batch 2 at 64x64, 3 threads: about 10 % faster). Taken only
    // where it leaves fewer channel blocks: where the chunks are too few for
    // the threads (one 64x64 image) the wide block is halved into more of
    // them than the narrow ones make, and for more channels the same held on
    // the 32x32 images.
    if (OC <= 336) {
        const Chunking wide = chunking_within(N, OC, m, nr, nth, panels, 336 / nr * nr);
        if (wide.occhunks < narrow.occhunks) {
            return wide;
        }
    }
    return narrow;
}

template <int M>
void winograd_chunks(ggml_tensor* dst, int ith, int nth, const GgmlConvFields& f) {
    constexpr int NP = M + 2, T = NP * NP;
    const ggml_tensor* x      = dst->src[0];
    const ggml_tensor* packed = dst->src[1];
    const ggml_tensor* bias   = dst->src[2];
    const GemmF16wIsa isa     = extra_isa(f.extra);
    const GemmF16wTiles var   = gemm_f16w_tiles(isa);
    const ConvWinogradTransforms tr = transforms_for(isa);
    const int idx = M == 4 ? 1 : 0;
    const int mr = var.mr, nr = var.nr;
    const int64_t IW = x->ne[0], IH = x->ne[1], IC = x->ne[2];
    const int64_t OW = dst->ne[0], OH = dst->ne[1], OC = dst->ne[2], N = dst->ne[3];
    const int64_t TW = (OW + M - 1) / M, TH = (OH + M - 1) / M, tiles = TW * TH;
    const int64_t kc_max = depth_block(IC, M);
    const Chunking c     = chunking(N, tiles, OC, M, mr, nr, nth);
    const int64_t S      = IC * OC;  // floats per transformed point

    // Per thread: the transformed input of a depth block (point t's panels
    // at vb + t * np * kc * mr, each the micro-kernel's panel layout), the
    // chunk's sums (point t's at acc + t * occ * ldc: channel rows of the
    // chunk's tiles), one panel's input tiles side by side, one input row
    // with its padding, one panel's output tiles.
    const int64_t ldc    = c.np * mr;
    const size_t vfloats = static_cast<size_t>(T * c.np * kc_max * mr);
    const size_t afloats = static_cast<size_t>(T * c.occ * ldc);
    const size_t dfloats = static_cast<size_t>(T * mr), pfloats = static_cast<size_t>(mr * M + 16);
    float* buf = scratch(vfloats + afloats + dfloats + pfloats + static_cast<size_t>(M * M * mr) + 16);
    buf        = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(buf) + 63) & ~uintptr_t(63));
    float* vb  = buf;
    float* acc = vb + vfloats;
    float* dd  = acc + afloats;
    float* pb  = dd + dfloats;
    float* yy  = pb + pfloats;
    thread_local std::vector<conv_chunks::Run> runs;
    thread_local std::vector<int> run_start;
    std::vector<int> widths(static_cast<size_t>(c.occ / nr + 8));
    const float* up = weight_pack_data(packed);
    auto* out      = static_cast<float*>(dst->data);
    const auto* bv = bias != nullptr ? static_cast<const float*>(bias->data) : nullptr;
    const size_t rb = x->nb[1];
    const auto* x_begin = static_cast<const float*>(x->data);
    const auto* x_end   = x_begin + ggml_nbytes(x) / sizeof(float);
    // Clears the elements of gathered tiles (tile l's element c at
    // d[c * lanes + l], len tiles) from the run's columns outside lo .. hi.
    auto clear_outside = [](float* d, ptrdiff_t lanes, int len, int64_t lo, int64_t hi) {
        for (int l = 0; l < len && l * M < lo; l++) {
            for (int64_t c = 0; c < std::min<int64_t>(NP, lo - l * M); c++) d[c * lanes + l] = 0.0f;
        }
        for (int l = len - 1; l >= 0 && l * M + NP > hi; l--) {
            for (int64_t c = std::max<int64_t>(0, hi - l * M); c < NP; c++) d[c * lanes + l] = 0.0f;
        }
    };

    std::atomic<int64_t>* next = chunk_counter(packed);
    // The transformed kernel (T points of IC x OC) against the input.
    const bool kernel_shared = conv_chunks::kernel_blocks_shared(4.0 * T * static_cast<double>(S),
                                                                 static_cast<double>(ggml_nbytes(x)));
    for (int64_t i = ith; i < c.chunks; i = nth + next->fetch_add(1, std::memory_order_relaxed)) {
        // A cancel is taken between chunks (the graph stops after this node).
        if (sd_graph_node_stop_items(ith, next, c.chunks)) {
            break;
        }
        const conv_chunks::Chunk ch =
            conv_chunks::chunk_at(conv_chunks::chunk_in_order(i, N * c.pchunks, c.occhunks, kernel_shared), c.pchunks,
                                  c.occhunks, c.np * mr, tiles, c.occ, OC, mr, nr, widths.data());
        const int64_t n = ch.n, oc0 = ch.oc0, oc1 = ch.oc1, q0 = ch.q0, q1 = ch.q1, np = ch.np;
        const int last_lanes = static_cast<int>(q1 - q0 - (np - 1) * mr);
        // The runs of tiles of every panel.
        conv_chunks::panel_runs(q0, q1, mr, TW, runs, run_start);

        const char* xn = static_cast<const char*>(x->data) + n * x->nb[3];
        for (int64_t k0 = 0; k0 < IC; k0 += kc_max) {
            const int64_t kc      = std::min(kc_max, IC - k0);
            const int64_t tstride = np * kc * mr;
            for (int64_t pi = 0; pi < np; pi++) {
                if (pi == np - 1 && last_lanes < mr) {
                    // Lanes past the last tile: transformed and multiplied,
                    // never stored.
                    for (int e = 0; e < T; e++) {
                        std::memset(dd + e * mr + last_lanes, 0, sizeof(float) * static_cast<size_t>(mr - last_lanes));
                    }
                }
                const conv_chunks::Run* r0 = runs.data() + run_start[static_cast<size_t>(pi)];
                const conv_chunks::Run* r1 = runs.data() + run_start[static_cast<size_t>(pi + 1)];
                for (int64_t kk = 0; kk < kc; kk++) {
                    const char* plane = xn + (k0 + kk) * x->nb[2];
                    if (k0 + kk + 1 < IC) {
                        // The next channel's rows of the panel: channel
                        // planes a power of two apart share cache sets, so
                        // they come from the L3 cache or memory, and the
                        // hardware does not fetch them ahead.
                        for (const conv_chunks::Run* run = r0; run < r1; run++) {
                            const int64_t ix0 = std::max<int64_t>(0, run->col * M - f.p0);
                            const int64_t ix1 = std::min<int64_t>(IW, (run->col + run->len) * M - f.p0 + 2);
                            for (int r = 0; r < NP; r++) {
                                const int64_t iy = run->row * M - f.p1 + r;
                                if (iy < 0 || iy >= IH || ix1 <= ix0) continue;
                                const char* row = plane + x->nb[2] + iy * rb;
                                for (int64_t b = ix0 * 4; b < ix1 * 4; b += 64) __builtin_prefetch(row + b);
                                __builtin_prefetch(row + ix1 * 4 - 4);
                            }
                        }
                    }
                    for (const conv_chunks::Run* run = r0; run < r1; run++) {
                        // Input columns of the run's tiles, those inside
                        // the image from lo to hi.
                        const int64_t ix0 = run->col * M - f.p0, width = static_cast<int64_t>(run->len) * M + 2;
                        const int64_t lo = std::min(width, std::max<int64_t>(0, -ix0));
                        const int64_t hi = std::max(lo, std::min(width, IW - ix0));
                        for (int r = 0; r < NP; r++) {
                            const int64_t iy = run->row * M - f.p1 + r;
                            const float* src = pb;
                            float* dr        = dd + r * NP * mr + run->r;
                            if (iy < 0 || iy >= IH) {
                                std::fill(pb, pb + width, 0.0f);
                            } else {
                                const auto* row = reinterpret_cast<const float*>(plane + iy * rb) + ix0;
                                if (lo == 0 && hi == width) {
                                    src = row;
                                } else if (row >= x_begin && row + width <= x_end) {
                                    // The columns past the image's edges
                                    // are its neighbouring rows' (inside
                                    // the input): gathered from the row as
                                    // it is, their elements then cleared,
                                    // rather than the row copied with its
                                    // padding first.
                                    tr.gather[idx](row, run->len, dr, mr);
                                    clear_outside(dr, mr, run->len, lo, hi);
                                    continue;
                                } else {
                                    std::fill(pb, pb + lo, 0.0f);
                                    std::copy(row + lo, row + hi, pb + lo);
                                    std::fill(pb + hi, pb + width, 0.0f);
                                }
                            }
                            tr.gather[idx](src, run->len, dr, mr);
                        }
                    }
                    tr.input[idx](dd, mr, vb + pi * kc * mr + kk * mr, tstride);
                }
            }
            for (int t = 0; t < T; t++) {
                var.tiles_streamed(vb + t * tstride, 0, np, np * mr, up + t * S + k0 * OC + oc0 * kc, 0, oc1 - oc0,
                          widths.data(), kc, acc + t * c.occ * ldc, ldc, k0 > 0);
            }
        }
        // Back to outputs, plus the bias.
        for (int64_t oc = oc0; oc < oc1; oc++) {
            float* plane  = out + (n * OC + oc) * OH * OW;
            const float b = bv != nullptr ? bv[oc] : 0.0f;
            for (int64_t pi = 0; pi < np; pi++) {
                tr.output[idx](acc + (oc - oc0) * ldc + pi * mr, c.occ * ldc, mr, yy);
                for (int ri = run_start[static_cast<size_t>(pi)]; ri < run_start[static_cast<size_t>(pi + 1)]; ri++) {
                    const conv_chunks::Run& run = runs[static_cast<size_t>(ri)];
                    const int64_t oy = run.row * M, ox = run.col * M, rows = std::min<int64_t>(M, OH - oy);
                    // The image's last tile of a row may be cut short.
                    const int full = (run.col + run.len) * M <= OW ? run.len : run.len - 1;
                    for (int64_t a = 0; a < rows; a++) {
                        float* orow     = plane + (oy + a) * OW + ox;
                        const float* ya = yy + a * M * mr + run.r;
                        tr.scatter[idx](ya, mr, full, b, orow);
                        if (full < run.len) {
                            // The image's last column of tiles, cut short.
                            const int64_t cols = OW - (ox + static_cast<int64_t>(full) * M);
                            for (int64_t bb = 0; bb < cols; bb++) {
                                orow[full * M + bb] = ya[bb * mr + full] + b;
                            }
                        }
                    }
                }
            }
        }
    }
}

}  // namespace

int ggml_conv_2d_winograd_tile() {
    return g_tile.load(std::memory_order_relaxed);
}

bool ggml_conv_2d_winograd_set_tile(int m) {
    if (m != 0 && m != 2 && m != 4) {
        return false;
    }
    g_tile.store(m, std::memory_order_relaxed);
    return true;
}

bool ggml_conv_2d_winograd_fits(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1, int d0,
                                int d1, int m) {
    if ((m != 2 && m != 4) || w->ne[0] != 3 || w->ne[1] != 3 || s0 != 1 || s1 != 1 || d0 != 1 || d1 != 1 ||
        p0 < 0 || p0 > 2 || p1 < 0 || p1 > 2 || !ggml_conv_2d_panels_supported(w, x, s0, s1, p0, p1, d0, d1)) {
        return false;
    }
    const double bytes = 4.0 * static_cast<double>(transformed_kernel_floats(w->ne[2], w->ne[3], m));
    return bytes <= static_cast<double>(GGML_CONV_2D_PANELS_MAX_KERNEL_BYTES);
}

bool ggml_conv_2d_winograd_applies(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1,
                                   int d0, int d1, int* tile) {
    const int m = ggml_conv_2d_winograd_tile();
    if (!ggml_conv_2d_winograd_fits(w, x, s0, s1, p0, p1, d0, d1, m)) {
        return false;
    }
    // Below these the transforms cost more than the products they save.
    if (w->ne[2] < GGML_CONV_2D_WINOGRAD_MIN_CHANNELS || w->ne[3] < GGML_CONV_2D_WINOGRAD_MIN_CHANNELS) {
        return false;
    }
    const int64_t OW = ggml_conv_out_extent(x->ne[0], 3, 1, p0, 1), OH = ggml_conv_out_extent(x->ne[1], 3, 1, p1, 1);
    if (OW * OH * x->ne[3] < GGML_CONV_2D_WINOGRAD_MIN_PIXELS) {
        return false;
    }
    if (tile != nullptr) {
        *tile = m;
    }
    return true;
}

ggml_tensor* ggml_conv_2d_winograd(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int p0, int p1, int m,
                                   ggml_tensor** b) {
    GGML_ASSERT(ggml_conv_2d_winograd_fits(w, x, 1, 1, p0, p1, 1, 1, m));
    const GemmF16wIsa isa = gemm_f16w_isa();
    const int64_t IC = w->ne[2], OC = w->ne[3];
    // The transformed kernel is made on its first use and kept with the
    // weight.
    ggml_tensor* packed = weight_pack_node(ctx, w, transformed_kernel_floats(IC, OC, m),
                                           ggml_compute_forward_conv_2d_winograd_pack_kernel,
                                           ggml_conv_fields_encode({3, 3, 1, 1, 0, 0, 1, 1, encode_extra(isa, m)}));
    const bool fused    = conv_chunks::fusable_bias(*b, OC);
    ggml_tensor* args[] = {x, packed, *b};
    ggml_tensor* y      = ggml_custom_4d(ctx, GGML_TYPE_F32, ggml_conv_out_extent(x->ne[0], 3, 1, p0, 1),
                                         ggml_conv_out_extent(x->ne[1], 3, 1, p1, 1), OC, x->ne[3], args, fused ? 3 : 2,
                                         ggml_compute_forward_conv_2d_winograd, GGML_N_TASKS_MAX,
                                         ggml_conv_fields_encode({3, 3, 1, 1, p0, p1, 1, 1, encode_extra(isa, m)}));
    if (fused) {
        *b = nullptr;
    }
    return y;
}

// Kernel [3, 3, IC, OC] to (m + 2)^2 matrices of IC x OC, each in the
// micro-kernel's layout of the direct panels' packed kernel: depth block
// from k0 (kc deep) at k0 * OC, the group of channels from n at + n * kc,
// element [k * width + j].
void ggml_compute_forward_conv_2d_winograd_pack_kernel(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* w    = dst->src[0];
    const GgmlConvFields f  = ggml_conv_fields_decode(userdata);
    const int m             = extra_tile(f.extra);
    const GemmF16wTiles var = gemm_f16w_tiles(extra_isa(f.extra));
    const int64_t IC = w->ne[2], OC = w->ne[3], S = IC * OC, kc_max = depth_block(IC, m);
    const int NP = m + 2;
    auto* out    = static_cast<float*>(dst->data);
    if (ith == 0) {
        // Reset before every convolution: ggml finishes this node on all
        // threads before the convolution node starts.
        new (chunk_counter(dst)) std::atomic<int64_t>(0);
    }
    // Per group and depth block: the kernels side by side (element e of
    // channel pair (ic, j) at g[e * L + (ic - k0) * gw + j]), then their
    // transform, whose point t lands in one contiguous run of the block.
    const int64_t lmax = kc_max * var.nr;
    float* g   = scratch(static_cast<size_t>((9 + 3 * NP) * lmax + 9 * kc_max));
    float* tmp = g + 9 * lmax;
    float* wf  = tmp + 3 * NP * lmax;
    int64_t n  = 0;
    for (int64_t grp = 0; n < OC; grp++) {
        const int gw = gemm_f16w_group_width(OC - n, var.nr);
        if (grp % nth == ith) {
            for (int64_t k0 = 0; k0 < IC; k0 += kc_max) {
                const int64_t kc = std::min(kc_max, IC - k0), L = kc * gw;
                for (int j = 0; j < gw; j++) {
                    const int64_t e  = ((n + j) * IC + k0) * 9;
                    const float* src = wf;
                    if (w->type == GGML_TYPE_F16) {
                        ggml_cpu_fp16_to_fp32(static_cast<const ggml_fp16_t*>(w->data) + e, wf, kc * 9);
                    } else if (w->type == GGML_TYPE_BF16) {
                        ggml_cpu_bf16_to_fp32(static_cast<const ggml_bf16_t*>(w->data) + e, wf, kc * 9);
                    } else {
                        src = static_cast<const float*>(w->data) + e;
                    }
                    for (int64_t ic = 0; ic < kc; ic++) {
                        for (int k = 0; k < 9; k++) {
                            g[k * L + ic * gw + j] = src[ic * 9 + k];
                        }
                    }
                }
                float* o = out + k0 * OC + n * kc;
                if (m == 4) {
                    kernel_transform<6>(g, L, tmp, o, S);
                } else {
                    kernel_transform<4>(g, L, tmp, o, S);
                }
            }
        }
        n += gw;
    }
}

void ggml_compute_forward_conv_2d_winograd(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const GgmlConvFields f = ggml_conv_fields_decode(userdata);
    if (extra_tile(f.extra) == 4) {
        winograd_chunks<4>(dst, ith, nth, f);
    } else {
        winograd_chunks<2>(dst, ith, nth, f);
    }
}
