#include "core/kernels/conv3d_f16w.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "core/kernels/gemm/gemm_bf16w.h"
#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/gemm/gemm_f16w_shared.h"
#include "core/kernels/custom_op_params.h"
#include "core/kernels/ggml_checked.h"
#include "core/kernels/weight_pack_cache.h"
#include "ggml-cpu.h"

#include "core/kernels/gemm/transpose4x4.h"
#include "core/kernels/vec_exp.h"

#if defined(QD_GEMM_X86)
#include "core/kernels/isa/isa_kernels.h"
#endif

namespace {

using namespace gemm_f16w_shared;

struct Shape {
    int64_t KW, KH, KT, taps, IC, OC, W, H, T, sw, sh, st, OW, OH, OD;
};

// The product node's userdata: the micro-kernel variant in the low byte,
// the strides (width, height, time; 1..4) in the next three.
void* product_userdata(GemmF16wIsa isa, Conv3dF16wStride stride) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(isa_userdata(isa)) | uintptr_t(stride.w) << 8 |
                                   uintptr_t(stride.h) << 16 | uintptr_t(stride.t) << 24);
}

GemmF16wIsa product_isa(void* userdata) {
    return userdata_isa(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(userdata) & 0xff));
}

// src: the kernel w and the channel-innermost input xt [IC, W, H, T];
// the strides from the product node's userdata (null: unit strides).
Shape shape_of(const ggml_tensor* w, const ggml_tensor* xt, void* product_data = nullptr) {
    Shape s;
    s.KW = w->ne[0], s.KH = w->ne[1], s.KT = w->ne[2], s.taps = s.KW * s.KH * s.KT;
    s.IC = xt->ne[0], s.OC = w->ne[3] / s.IC;
    s.W = xt->ne[1], s.H = xt->ne[2], s.T = xt->ne[3];
    const auto u = reinterpret_cast<uintptr_t>(product_data);
    s.sw = product_data != nullptr ? (u >> 8) & 0xff : 1;
    s.sh = product_data != nullptr ? (u >> 16) & 0xff : 1;
    s.st = product_data != nullptr ? (u >> 24) & 0xff : 1;
    s.OW = (s.W - s.KW) / s.sw + 1, s.OH = (s.H - s.KH) / s.sh + 1, s.OD = (s.T - s.KT) / s.st + 1;
    return s;
}

// The product's depth runs over (tap, input channel), tap outermost, in
// blocks that the packed kernel and the product split alike. Deep inputs:
// each tap's channels in blocks of kc (gemm_f16w_block_depth). Shallow ones
// (a block could hold two taps or more): `group` whole taps per block, so
// that an input of three channels is not multiplied three depths at a time
// with the output block read and written again for each of its 27 taps.
struct DepthBlocks {
    int64_t kc;     // channels of one tap in a block
    int64_t group;  // taps in a block (the last block may hold fewer)
};

DepthBlocks depth_blocks(const Shape& s) {
    const int64_t most = gemm_f16w_max_block_depth();
    if (2 * s.IC > most) {
        return {gemm_f16w_block_depth(s.IC), 1};
    }
    const int64_t blocks = (s.taps + most / s.IC - 1) / (most / s.IC);
    return {s.IC, (s.taps + blocks - 1) / blocks};
}

// Calls body(t0, taps, k0, kc) for each depth block: taps t0 .. t0+taps-1,
// channels k0 .. k0+kc-1 of each; the block starts at depth t0 * IC + k0
// and is taps * kc deep.
template <typename Body>
void for_each_depth_block(const Shape& s, const DepthBlocks& b, Body&& body) {
    for (int64_t t0 = 0; t0 < s.taps; t0 += b.group) {
        const int64_t nt = std::min(b.group, s.taps - t0);
        for (int64_t k0 = 0; k0 < s.IC; k0 += b.kc) {
            body(t0, nt, k0, std::min(b.kc, s.IC - k0));
        }
    }
}

// Kernel -> per depth block (see DepthBlocks) and panel p: out[d0 * Mpad +
// p * depth * MR + k * MR + r] = weight of output channel p * MR + r at the
// block's k-th (tap, channel) pair (zero past OC), d0 the block's start and
// depth its extent. A thread widens one channel range of one panel's output
// channels at a time and scatters it to the blocks.
void pack_kernel(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* w  = dst->src[0];
    const ggml_tensor* xt = dst->src[1];
    const Shape s         = shape_of(w, xt);
    const DepthBlocks db  = depth_blocks(s);
    const GemmF16wTiles v = gemm_f16w_tiles(userdata_isa(userdata));
    const int64_t mr = v.mr, Mpad = padded_rows(s.OC, v.mr), panels = Mpad / mr, row = s.IC * s.taps;
    auto* out        = static_cast<float*>(dst->data);
    if (ith == 0) {
        // Reset before every product: ggml finishes this node on all threads
        // before the product node starts.
        new (chunk_counter(dst)) std::atomic<int64_t>(0);
    }
    // One channel range of mr output channels widened at a time (all its
    // taps: mr x kc x taps floats, a quarter of an L2 cache for 1024
    // channels in ranges of 128; whole channels were seven times that and
    // went through the L3 cache).
    const int64_t span = db.kc * s.taps;
    float* rows        = scratch(static_cast<size_t>(mr * span));
    std::vector<float*> tap_at(static_cast<size_t>(s.taps));
    for (int64_t p = ith; p < panels; p += nth) {
        const int64_t have = std::min<int64_t>(mr, s.OC - p * mr);
        for (int64_t k0 = 0; k0 < s.IC; k0 += db.kc) {
            const int64_t kc = std::min(db.kc, s.IC - k0);
            for (int64_t r = 0; r < have; r++) {
                const auto* src = static_cast<const ggml_fp16_t*>(w->data) + (p * mr + r) * row + k0 * s.taps;
                ggml_cpu_fp16_to_fp32(src, rows + r * span, kc * s.taps);
            }
            for_each_depth_block(s, db, [&](int64_t t0, int64_t nt, int64_t b0, int64_t bkc) {
                if (b0 != k0) return;
                float* block = out + (t0 * s.IC + k0) * Mpad + p * nt * bkc * mr;
                for (int64_t t = t0; t < t0 + nt; t++) {
                    tap_at[static_cast<size_t>(t)] = block + (t - t0) * bkc * mr;
                }
            });
            // Each (channel, tap) pair fills one whole panel line of mr
            // output channels (tap t's depth k of the range at tap_at[t] +
            // k * mr): the widened channels are read as mr sequential
            // streams and every line is written once.
            for (int64_t k = 0; k < kc; k++) {
                for (int64_t t = 0; t < s.taps; t++) {
                    float* o = tap_at[static_cast<size_t>(t)] + k * mr;
                    for (int64_t r = 0; r < have; r++) {
                        o[r] = rows[r * span + k * s.taps + t];
                    }
                    std::fill(o + have, o + mr, 0.0f);
                }
            }
        }
    }
}

// Input rows src, src + step, ... (len of them; channels k0 .. k0+kc-1 of
// each) of the channel-innermost input xd (K channels, Nin rows) -> o,
// k-major with rows ld apart (o[k * ld + j]); rows past the input read as
// zero (valid output positions never reach them; the guard keeps every
// read inside).
void gather_run(const float* xd, int64_t K, int64_t Nin, int64_t src, int64_t len, int64_t step, int64_t ld,
                int64_t k0, int64_t kc, float* o) {
    int64_t j = 0;
#if defined(__SSE__)
    if (src + (len - 1) * step < Nin) {
        // Four positions by four channels at a time.
        const float* xr = xd + src * K + k0;
        const int64_t rs = step * K;
        for (; j + 4 <= len; j += 4) {
            int64_t k = 0;
            for (; k + 4 <= kc; k += 4) {
                transpose4x4(xr + j * rs + k, rs, o + k * ld + j, ld);
            }
            for (; k < kc; k++) {
                for (int64_t i = j; i < j + 4; i++) {
                    o[k * ld + i] = xr[i * rs + k];
                }
            }
        }
    }
#endif
    for (; j < len; j++) {
        if (src + j * step < Nin) {
            const float* xr = xd + (src + j * step) * K + k0;
            for (int64_t k = 0; k < kc; k++) {
                o[k * ld + j] = xr[k];
            }
        } else {
            for (int64_t k = 0; k < kc; k++) {
                o[k * ld + j] = 0.0f;
            }
        }
    }
}

// A run of output positions along one output row: the first at column j0
// of its activation group (width gw, k-major block at `group`, in floats
// from the chunk's first), `len` of them, the first at input row `src` for
// the tap (0, 0, 0), the next ones a width stride further each.
struct Run {
    int64_t group, j0, len, src;
    int gw;
};

// The runs of the output positions of the activation groups from n0 (valid
// positions only, [OW, OH, OD] order), split at the groups and at the ends
// of output rows.
int runs_of(const Shape& s, int64_t n0, const int* widths, int groups, std::vector<Run>& runs) {
    const int64_t OW = s.OW, OH = s.OH;
    int count = 0;
    int64_t n = n0;
    for (int g = 0; g < groups; g++) {
        const int gw = widths[g];
        for (int64_t j = 0; j < gw;) {
            const int64_t p = n + j, ow = p % OW, oh = (p / OW) % OH, od = p / (OW * OH);
            const int64_t len = std::min<int64_t>(gw - j, OW - ow);
            if (static_cast<size_t>(count) == runs.size()) runs.resize(runs.size() * 2 + 16);
            runs[static_cast<size_t>(count++)] = {n - n0, j, len, ow * s.sw + s.W * (oh * s.sh + s.H * od * s.st), gw};
            j += len;
        }
        n += gw;
    }
    return count;
}

// dst [OC, OW, OH, OD]: output position n (valid positions only), channel
// o at dst[n * OC + o]. src: packed kernel, xt, the kernel itself (for
// sizes).
// One chunk's products, depth block by depth block: the block's input rows
// gathered k-major per group (tap t0 + i's channels, or pairs, at depths
// i * kc .. i * kc + kc - 1) into packed, then tiles(t0, k0, depth,
// accumulate) multiplies them, accumulating after the first block.
template <typename Tiles>
void chunk_products(const Shape& s, const DepthBlocks& db, const float* xd, int64_t K, int64_t Nin, int64_t n0,
                    const int* widths, int groups, std::vector<Run>& runs, float* packed, Tiles&& tiles) {
    bool accumulate = false;
    const int count = runs_of(s, n0, widths, groups, runs);
    for_each_depth_block(s, db, [&](int64_t t0, int64_t nt, int64_t k0, int64_t kc) {
        const int64_t depth = nt * kc;
        for (int64_t t = t0; t < t0 + nt; t++) {
            const int64_t kw = t % s.KW, kh = (t / s.KW) % s.KH, kt = t / (s.KW * s.KH);
            const int64_t off = kw + s.W * (kh + s.H * kt);
            for (int r = 0; r < count; r++) {
                const Run& run = runs[static_cast<size_t>(r)];
                gather_run(xd, K, Nin, run.src + off, run.len, s.sw, run.gw, k0, kc,
                           packed + run.group * depth + (t - t0) * kc * run.gw + run.j0);
            }
        }
        tiles(t0, k0, depth, accumulate);
        accumulate = true;
    });
}

void product(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* wp = dst->src[0];
    const ggml_tensor* xt = dst->src[1];
    const Shape s         = shape_of(dst->src[2], xt, userdata);
    const DepthBlocks db  = depth_blocks(s);
    const GemmF16wTiles v = gemm_f16w_tiles(product_isa(userdata));
    const int64_t M = s.OC, Mpad = padded_rows(M, v.mr), K = s.IC;
    const int64_t N = s.OW * s.OH * s.OD, Nin = s.W * s.H * s.T;
    const GemmF16wChunks c = gemm_f16w_chunks(M, N, v.mr, v.nr, nth);
    const auto* wd   = static_cast<const float*>(wp->data);
    const auto* xd   = static_cast<const float*>(xt->data);
    auto* dd         = static_cast<float*>(dst->data);
    float* packed    = scratch(static_cast<size_t>(c.nc * db.group * db.kc));
    thread_local std::vector<Run> runs;
    for_each_chunk(c, M, N, v.nr, chunk_counter(wp), ith, nth,
                   [&](int64_t m0, int64_t m1, int64_t n0, int64_t n1, const int* widths, int groups) {
        float* d = dd + n0 * M;
        chunk_products(s, db, xd, K, Nin, n0, widths, groups, runs, packed,
                       [&](int64_t t0, int64_t k0, int64_t depth, bool accumulate) {
            v.tiles(wd + (t0 * K + k0) * Mpad, m0 / v.mr, (m1 + v.mr - 1) / v.mr, M, packed, 0, n1 - n0, widths,
                    depth, d, M, accumulate);
        });
    });
}

// The BF16 form (a BF16 kernel where the CPU has the BF16 dot): ggml's
// product for a BF16 kernel, the input rounded to BF16 as ggml rounds F32
// (after the norm and SiLU) and products of BF16 pairs summed in F32. The
// input is turned as above, each position's channels rounded and paired
// (channels 2 i and 2 i + 1 in one 32-bit value, the even one in the low
// half, a zero high half after an odd last channel): half the bytes of the
// F32 rows, and the runs are gathered as the F32 ones are, a pair per
// value. The kernel's tap slices are packed once as pairs (kept with the
// weight) in the BF16 micro-kernel's panels of 32 output channels; the
// product tiles are the micro-kernel's 32 channels by 12 positions.

// The BF16 product's deepest block, in pairs.
constexpr int64_t kBf16BlockPairs = 160;

// Depth blocks in pairs, as DepthBlocks in channels: deep inputs in blocks
// of one tap's pairs, shallow ones whole taps per block.
DepthBlocks depth_blocks_bf16(int64_t taps, int64_t pairs) {
    const int64_t most = gemm_bf16w_block_pairs(kBf16BlockPairs);
    if (2 * pairs > most) {
        return {gemm_bf16w_block_pairs(pairs), 1};
    }
    const int64_t blocks = (taps + most / pairs - 1) / (most / pairs);
    return {pairs, (taps + blocks - 1) / blocks};
}

// Floats of the packed BF16 kernel (its counter slot last).
int64_t packed_bf16_floats(int64_t taps, int64_t pairs, int64_t OC) {
    return taps * pairs * padded_rows(OC, GEMM_BF16W_MR) + kCounterFloats;
}

// BF16 kernel [KW, KH, KT, IC * OC] (IC in the userdata) -> per depth block
// (t0, nt, k0, kc; pairs) at (t0 * pairs + k0) * Mpad and panel p at
// + p * nt * kc * 32: pair (t - t0) * kc + k of lane r holds output channel
// p * 32 + r's weights of channels 2 (k0 + k) and 2 (k0 + k) + 1 at tap t
// (zero past the channels and past OC).
void pack_kernel_bf16(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* w = dst->src[0];
    const auto IC        = static_cast<int64_t>(reinterpret_cast<uintptr_t>(userdata));
    const int64_t taps = w->ne[0] * w->ne[1] * w->ne[2], OC = w->ne[3] / IC, pairs = (IC + 1) / 2;
    constexpr int64_t mr = GEMM_BF16W_MR;
    const int64_t Mpad = padded_rows(OC, mr), panels = Mpad / mr;
    const DepthBlocks db = depth_blocks_bf16(taps, pairs);
    const auto* wd       = static_cast<const uint16_t*>(w->data);
    auto* out            = static_cast<uint32_t*>(dst->data);
    if (ith == 0) {
        new (chunk_counter(dst)) std::atomic<int64_t>(0);
    }
    for (int64_t p = ith; p < panels; p += nth) {
        for (int64_t t0 = 0; t0 < taps; t0 += db.group) {
            const int64_t nt = std::min(db.group, taps - t0);
            for (int64_t k0 = 0; k0 < pairs; k0 += db.kc) {
                const int64_t kc = std::min(db.kc, pairs - k0);
                uint32_t* block  = out + (t0 * pairs + k0) * Mpad + p * nt * kc * mr;
                for (int64_t r = 0; r < mr; r++) {
                    const int64_t o = p * mr + r;
                    for (int64_t t = t0; t < t0 + nt; t++) {
                        for (int64_t k = 0; k < kc; k++) {
                            const int64_t c = 2 * (k0 + k);
                            uint32_t v      = 0;
                            if (o < OC) {
                                const uint16_t* row = wd + o * IC * taps;
                                const uint32_t hi = c + 1 < IC ? row[(c + 1) * taps + t] : 0u;
                                v                 = uint32_t(row[c * taps + t]) | hi << 16;
                            }
                            block[((t - t0) * kc + k) * mr + r] = v;
                        }
                    }
                }
            }
        }
    }
}

// dst [OC, OW, OH, OD] as product's, from the packed BF16 kernel, the
// paired input xt [pairs, W, H, T] and the kernel itself (for its taps).
void product_bf16(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* wp = dst->src[0];
    const ggml_tensor* xt = dst->src[1];
    Shape s               = shape_of(dst->src[2], xt, userdata);
    s.OC                  = dst->ne[0];  // shape_of's IC is the pairs here
    const DepthBlocks db  = depth_blocks_bf16(s.taps, s.IC);
    constexpr int64_t mr = GEMM_BF16W_MR, nr = GEMM_BF16W_NR;
    const int64_t M = s.OC, Mpad = padded_rows(M, mr), K = s.IC;
    const int64_t N = s.OW * s.OH * s.OD, Nin = s.W * s.H * s.T;
    const GemmF16wChunks c = gemm_f16w_chunks(M, N, mr, nr, nth);
    const auto* wd   = reinterpret_cast<const uint32_t*>(weight_pack_data(wp));
    const auto* xd   = static_cast<const float*>(xt->data);  // pairs, gathered as 32-bit values
    auto* dd         = static_cast<float*>(dst->data);
    float* packed    = scratch(static_cast<size_t>(c.nc * db.group * db.kc));
    thread_local std::vector<Run> runs;
    for_each_chunk(c, M, N, nr, chunk_counter(wp), ith, nth,
                   [&](int64_t m0, int64_t m1, int64_t n0, int64_t n1, const int* widths, int groups) {
        float* d = dd + n0 * M;
        chunk_products(s, db, xd, K, Nin, n0, widths, groups, runs, packed,
                       [&](int64_t t0, int64_t k0, int64_t depth, bool accumulate) {
            gemm_bf16w_tiles(wd + (t0 * K + k0) * Mpad, m0 / mr, (m1 + mr - 1) / mr, M,
                             reinterpret_cast<const uint32_t*>(packed), 0, n1 - n0, widths, depth, d, M, accumulate,
                             nullptr);
        });
    });
}

// The input norm travels in the gather node's userdata: eps's bits, a flag
// above them, one more for the eight-lane variant and one for the
// sixteen-lane one (bit 62, above the padding's bits).
constexpr uintptr_t kNormFlag   = uintptr_t(1) << 32;
constexpr uintptr_t kNormWide   = uintptr_t(1) << 33;
constexpr uintptr_t kNormWide16 = uintptr_t(1) << 62;
// The gather node's flag for nearest upsampling by 2, and the zero columns
// and rows before each frame (0..1024: 11 bits each from bit 40; those
// after are what the node's extents leave).
constexpr uintptr_t kUpsample2 = uintptr_t(1) << 34;
constexpr int kPadShift        = 40;
// Padding frames that repeat the edge frames, and how many follow the
// joined frames (0..15; those before are what the node's extents leave).
constexpr uintptr_t kEdgeFrames = uintptr_t(1) << 35;
constexpr int kTailShift        = 36;
constexpr int kMaxTailFrames    = 15;
// The gather node's flag for the BF16 form's rows: rounded, paired.
constexpr uintptr_t kBf16Pairs = uintptr_t(1) << 63;

void* gather_userdata(const Conv3dF16wInputNorm& norm, GemmF16wIsa isa, int upsample, Conv3dF16wPadding pad) {
    static_assert(sizeof(void*) >= 8, "eps and the flags travel in the userdata pointer");
    uintptr_t v = (upsample == 2 ? kUpsample2 : 0) | uintptr_t(pad.w) << kPadShift | uintptr_t(pad.h) << (kPadShift + 11) |
                  (pad.t_edge ? kEdgeFrames : 0) | uintptr_t(pad.t_end) << kTailShift;
    if (norm.enabled) {
        uint32_t bits = 0;
        std::memcpy(&bits, &norm.eps, sizeof(bits));
        v |= kNormFlag | (isa != GemmF16wIsa::generic ? kNormWide : 0) | (isa == GemmF16wIsa::avx512 ? kNormWide16 : 0) |
             bits;
    }
    return reinterpret_cast<void*>(v);
}

using NormSilu = void (*)(float* v, int64_t n, int64_t C, const float* g, const float* b, float eps);

void norm_silu_generic(float* v, int64_t n, int64_t C, const float* g, const float* b, float eps) {
    qd_vec::norm_silu_positions<qd_vec::f4>(v, n, C, g, b, eps);
}

// The variant for the node: sixteen lanes with the product's AVX-512
// micro-kernel, eight wherever it is not the generic one (those machines
// have AVX2 and FMA).
NormSilu norm_silu_for(uintptr_t userdata) {
#if defined(QD_GEMM_X86)
    if ((userdata & kNormWide16) != 0) return qd_norm_silu_positions_avx512;
    if ((userdata & kNormWide) != 0) return qd_norm_silu_positions_avx2;
#endif
    (void)userdata;
    return norm_silu_generic;
}

// x [W, H, T, IC] (rows contiguous) -> dst [IC, W', H', T'], channels
// innermost: the frames of src[1] (if any; [W, H, Tc, IC], rows contiguous)
// and then the clip, after pt padding frames and before pe of them (zero,
// or with kEdgeFrames the first and last of the joined frames again), each
// widened and heightened u times by repeating its positions (nearest
// upsampling, userdata), with pw columns and ph rows of zeros on both
// sides; with the input norm (userdata), every clip and cached position
// normed through SiLU (gain src[2] and shift src[3], if any). Work items
// are destination rows (h', t'): the source row is turned, then normed
// while it is in the L2 cache and (u = 2) its positions repeated.
void gather_input(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x     = dst->src[0];
    const ggml_tensor* cache = dst->src[1];
    const auto flags         = reinterpret_cast<uintptr_t>(userdata);
    const bool norm          = (flags & kNormFlag) != 0;
    const bool edge          = (flags & kEdgeFrames) != 0;
    const int64_t u          = (flags & kUpsample2) != 0 ? 2 : 1;
    const NormSilu norm_silu = norm_silu_for(flags);
    const float* gain        = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const float* shift       = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
    float eps                = 0.0f;
    const auto eps_bits      = static_cast<uint32_t>(flags);
    std::memcpy(&eps, &eps_bits, sizeof(eps));
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], IC = x->ne[3], Tc = cache ? cache->ne[2] : 0;
    const int64_t Wp = dst->ne[1], Hp = dst->ne[2], Tp = dst->ne[3];
    const int64_t pw = (flags >> kPadShift) & 0x7ff, ph = (flags >> (kPadShift + 11)) & 0x7ff;
    const int64_t pe = (flags >> kTailShift) & kMaxTailFrames, pt = Tp - T - Tc - pe;
    // The BF16 form's rows hold C pairs per position (zero bits are zero
    // pairs); the F32 rows C channels.
    const bool pairs = (flags & kBf16Pairs) != 0;
    const int64_t C  = pairs ? (IC + 1) / 2 : IC;
    auto* dd   = static_cast<float*>(dst->data);
    float* tmp = u > 1 || pairs ? scratch(static_cast<size_t>(W * IC)) : nullptr;
    for (int64_t item = ith; item < Hp * Tp; item += nth) {
        const int64_t hp = item % Hp, tp = item / Hp, h = hp - ph;
        int64_t t        = tp - pt;  // in the joined frames
        if (edge) t = std::min(std::max<int64_t>(t, 0), Tc + T - 1);
        float* d = dd + item * Wp * C;
        if (h < 0 || h >= u * H || t < 0 || t >= Tc + T) {
            std::fill(d, d + Wp * C, 0.0f);
            continue;
        }
        std::fill(d, d + pw * C, 0.0f);
        std::fill(d + (pw + u * W) * C, d + Wp * C, 0.0f);
        // The frame's source: a cached frame, then the clip's own.
        const ggml_tensor* src = t < Tc ? cache : x;
        const int64_t tf = t < Tc ? t : t - Tc, plane = static_cast<int64_t>(src->nb[3] / sizeof(float));
        // Channel c at + c * plane.
        const float* s = reinterpret_cast<const float*>(static_cast<const char*>(src->data) + tf * src->nb[2] +
                                                        (h / u) * src->nb[1]);
        d += pw * C;
        // The whole row, four channels at a time: four source streams read
        // in order (a block of positions over all channels at once read
        // from as many streams as channels, more than the prefetchers
        // follow), written into the row, which stays in the L2 cache.
        float* row = u == 1 && !pairs ? d : tmp;  // source position j at row + j * IC
        int64_t c  = 0;
#if defined(__SSE__)
        for (; c + 4 <= IC; c += 4) {
            int64_t j = 0;
            for (; j + 4 <= W; j += 4) {
                transpose4x4(s + c * plane + j, plane, row + j * IC + c, IC);
            }
            for (; j < W; j++) {
                for (int64_t k = 0; k < 4; k++) {
                    row[j * IC + c + k] = s[(c + k) * plane + j];
                }
            }
        }
#endif
        for (; c < IC; c++) {
            for (int64_t j = 0; j < W; j++) {
                row[j * IC + c] = s[c * plane + j];
            }
        }
        if (norm) {
            norm_silu(row, W, IC, gain, shift, eps);
        }
        if (pairs) {
            // Rounded as the BF16 product rounds its activations; position
            // j's pairs at d + j * C (an odd last channel's pair with a zero
            // high half), repeated u times.
            auto* o = reinterpret_cast<ggml_bf16_t*>(d);
            if (IC % 2 == 0 && u == 1) {
                gemm_bf16w_round_row(row, o, W * IC);
                continue;
            }
            for (int64_t j = 0; j < W; j++) {
                ggml_bf16_t* at = o + j * u * 2 * C;
                gemm_bf16w_round_row(row + j * IC, at, IC);
                if (IC % 2 != 0) at[IC].bits = 0;
                for (int64_t r = 1; r < u; r++) {
                    std::copy(d + j * u * C, d + (j * u + 1) * C, d + (j * u + r) * C);
                }
            }
            continue;
        }
        if (u > 1) {
            for (int64_t j = 0; j < W; j++) {
                for (int64_t r = 0; r < u; r++) {
                    std::copy(row + j * IC, row + (j + 1) * IC, d + (j * u + r) * IC);
                }
            }
        }
    }
}

// The output pass's depth-to-space in its userdata: ft in the low byte, fs
// in the next, the drop of the first frame above them (null: none).
void* scatter_userdata(Conv3dF16wDepthToSpace d2s) {
    return reinterpret_cast<void*>(uintptr_t(d2s.ft) | uintptr_t(d2s.fs) << 8 | uintptr_t(d2s.drop_first ? 1 : 0) << 16);
}

// The product's output y [OC, OW, OH, OD] -> dst, channel planes: [OW, OH,
// OD, OC], or the depth-to-space arrangement of the userdata; plus the
// bias (src[1], if any), plus a tensor of dst's layout (src[2], if any: a
// residual branch). Work items are output rows (oh, od): OW x OC
// contiguous floats read; each channel's OW values go to one destination
// row, one after the other (fs 1) or every other one (fs 2).
void scatter_output(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* y    = dst->src[0];
    const ggml_tensor* bias = dst->src[1];
    const ggml_tensor* res  = dst->src[2];
    const auto u            = reinterpret_cast<uintptr_t>(userdata);
    const int64_t ft = userdata != nullptr ? u & 0xff : 1, fs = userdata != nullptr ? (u >> 8) & 0xff : 1;
    const int64_t drop = (u >> 16) & 1, group = ft * fs * fs;
    const int64_t OC = y->ne[0], OW = y->ne[1], OH = y->ne[2], OD = y->ne[3];
    const int64_t Wd = dst->ne[0], Hd = dst->ne[1], plane = Wd * Hd * dst->ne[2];
    const auto* yd = static_cast<const float*>(y->data);
    const auto* bd = bias != nullptr ? static_cast<const float*>(bias->data) : nullptr;
    auto* dd       = static_cast<float*>(dst->data);
    auto* rd       = res != nullptr ? static_cast<const float*>(res->data) : nullptr;
    thread_local std::vector<int64_t> at;  // channel o's first destination, -1: a dropped frame
    at.resize(static_cast<size_t>(OC));
    for (int64_t item = ith; item < OH * OD; item += nth) {
        const int64_t oh = item % OH, od = item / OH;
        const float* s   = yd + item * OW * OC;  // position w, channel c at s[w * OC + c]
        for (int64_t o = 0; o < OC; o++) {
            const int64_t c = o / group, r = o % group, dt = r / (fs * fs), dh = (r / fs) % fs, dw = r % fs;
            const int64_t td = od * ft + dt - drop;
            at[static_cast<size_t>(o)] = td < 0 ? -1 : c * plane + (td * Hd + oh * fs + dh) * Wd + dw;
        }
        auto one = [&](int64_t o, int64_t w) {
            const int64_t a = at[static_cast<size_t>(o)] + w * fs;
            dd[a]           = s[w * OC + o] + (bd != nullptr ? bd[o] : 0.0f) + (rd != nullptr ? rd[a] : 0.0f);
        };
        int64_t c = 0;
#if defined(__SSE__)
        if (fs == 2) {
            // Channels (dh, dw) = (0, 0), (0, 1), (1, 0), (1, 1) of one
            // (c, dt): a position's four values are two pairs of two rows.
            for (; c + 4 <= OC; c += 4) {
                const int64_t a0 = at[static_cast<size_t>(c)], a1 = at[static_cast<size_t>(c + 2)];
                if (a0 < 0) continue;
                const __m128 b = bd != nullptr ? _mm_loadu_ps(bd + c) : _mm_setzero_ps();
                for (int64_t w = 0; w < OW; w++) {
                    __m128 v = _mm_add_ps(_mm_loadu_ps(s + w * OC + c), b);
                    if (rd != nullptr) {
                        __m128 r = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(rd + a0 + 2 * w)));
                        r        = _mm_loadh_pi(r, reinterpret_cast<const __m64*>(rd + a1 + 2 * w));
                        v        = _mm_add_ps(v, r);
                    }
                    _mm_storel_pi(reinterpret_cast<__m64*>(dd + a0 + 2 * w), v);
                    _mm_storeh_pi(reinterpret_cast<__m64*>(dd + a1 + 2 * w), v);
                }
            }
        }
        for (; fs == 1 && c + 4 <= OC; c += 4) {
            const int64_t* a = &at[static_cast<size_t>(c)];
            if (a[0] < 0 || a[1] < 0 || a[2] < 0 || a[3] < 0) {
                for (int64_t j = 0; j < 4; j++) {
                    if (a[j] < 0) continue;
                    for (int64_t w = 0; w < OW; w++) one(c + j, w);
                }
                continue;
            }
            __m128 b[4];
            for (int j = 0; j < 4; j++) {
                b[j] = _mm_set1_ps(bd != nullptr ? bd[c + j] : 0.0f);
            }
            int64_t w = 0;
            for (; w + 4 <= OW; w += 4) {
                __m128 v[4] = {_mm_loadu_ps(s + w * OC + c), _mm_loadu_ps(s + (w + 1) * OC + c),
                               _mm_loadu_ps(s + (w + 2) * OC + c), _mm_loadu_ps(s + (w + 3) * OC + c)};
                _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
                for (int j = 0; j < 4; j++) {
                    const int64_t p = a[j] + w;
                    __m128 o        = _mm_add_ps(v[j], b[j]);
                    if (rd != nullptr) o = _mm_add_ps(o, _mm_loadu_ps(rd + p));
                    _mm_storeu_ps(dd + p, o);
                }
            }
            for (; w < OW; w++) {
                for (int64_t j = 0; j < 4; j++) one(c + j, w);
            }
        }
#endif
        for (; c < OC; c++) {
            if (at[static_cast<size_t>(c)] < 0) continue;
            for (int64_t w = 0; w < OW; w++) one(c, w);
        }
    }
}

bool padding_fits(Conv3dF16wPadding pad) {
    auto fits = [](int p) { return p >= 0 && p <= 1024; };
    return fits(pad.w) && fits(pad.h) && fits(pad.t) && (pad.w_end == -1 || fits(pad.w_end)) &&
           (pad.h_end == -1 || fits(pad.h_end)) && pad.t_end >= 0 && pad.t_end <= kMaxTailFrames;
}

// A vector of n F32 values the kernel can read as one array.
bool vector_fits(const ggml_tensor* v, int64_t n) {
    return v->type == GGML_TYPE_F32 && ggml_is_contiguous(v) && ggml_nelements(v) == n;
}

// F32 with contiguous rows: the copy reads every row as one run.
bool rows_fit(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float);
}

bool stride_fits(Conv3dF16wStride s) {
    return s.w >= 1 && s.w <= 4 && s.h >= 1 && s.h <= 4 && s.t >= 1 && s.t <= 4;
}

int64_t padded_extent(int64_t n, int upsample, int before, int after) {
    return upsample * n + before + (after == -1 ? before : after);
}

}  // namespace

bool ggml_conv_3d_f16w_supported(const ggml_tensor* w, const ggml_tensor* x, int64_t in_channels,
                                 Conv3dF16wPadding pad, const ggml_tensor* cache, const Conv3dF16wInputNorm& norm,
                                 int upsample, Conv3dF16wStride stride, Conv3dF16wDepthToSpace d2s) {
    const bool kernel_fits =
        w->type == GGML_TYPE_F16 || (w->type == GGML_TYPE_BF16 && gemm_bf16w_active() && ggml_conv_3d_bf16w_enabled());
    if (!kernel_fits || !rows_fit(x) || !ggml_is_contiguous(w) || in_channels <= 0 ||
        !padding_fits(pad) || (upsample != 1 && upsample != 2) || !stride_fits(stride)) {
        return false;
    }
    if (norm.enabled && ((norm.gamma != nullptr && !vector_fits(norm.gamma, in_channels)) ||
                         (norm.beta != nullptr && !vector_fits(norm.beta, in_channels)))) {
        return false;
    }
    if (cache != nullptr && (!rows_fit(cache) || cache->ne[0] != x->ne[0] || cache->ne[1] != x->ne[1] ||
                             cache->ne[3] != x->ne[3] || cache->ne[2] < 1)) {
        return false;
    }
    const int64_t cached = cache != nullptr ? cache->ne[2] : 0;
    if (x->ne[3] != in_channels || w->ne[3] % in_channels != 0) {
        return false;
    }
    const int64_t T = x->ne[2] + cached + pad.t + pad.t_end;
    if (padded_extent(x->ne[0], upsample, pad.w, pad.w_end) < w->ne[0] ||
        padded_extent(x->ne[1], upsample, pad.h, pad.h_end) < w->ne[1] || T < w->ne[2]) {
        return false;
    }
    // Depth-to-space: factors that divide the output channels and at least
    // one frame left after the drop.
    const int64_t OC = w->ne[3] / in_channels, OD = (T - w->ne[2]) / stride.t + 1;
    return d2s.ft >= 1 && d2s.ft <= 4 && (d2s.fs == 1 || d2s.fs == 2) && OC % (d2s.ft * d2s.fs * d2s.fs) == 0 &&
           OD * d2s.ft - (d2s.drop_first ? 1 : 0) >= 1;
}

ggml_tensor* ggml_conv_3d_f16w(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int64_t in_channels,
                               Conv3dF16wPadding pad, ggml_tensor* b, ggml_tensor* cache,
                               const Conv3dF16wInputNorm& norm, ggml_tensor* residual, int upsample,
                               Conv3dF16wStride stride, Conv3dF16wDepthToSpace d2s) {
    GGML_ASSERT(ggml_conv_3d_f16w_supported(w, x, in_channels, pad, cache, norm, upsample, stride, d2s));
    const GemmF16wIsa isa  = gemm_f16w_isa();
    const GemmF16wTiles v = gemm_f16w_tiles(isa);
    const int64_t KW = w->ne[0], KH = w->ne[1], KT = w->ne[2], IC = in_channels, OC = w->ne[3] / IC;
    const int64_t cached = cache != nullptr ? cache->ne[2] : 0;
    const int64_t W = padded_extent(x->ne[0], upsample, pad.w, pad.w_end);
    const int64_t H = padded_extent(x->ne[1], upsample, pad.h, pad.h_end);
    const int64_t T = x->ne[2] + cached + pad.t + pad.t_end;
    const int64_t OW = (W - KW) / stride.w + 1, OH = (H - KH) / stride.h + 1, OD = (T - KT) / stride.t + 1;
    // Views (a range of frames, say) are read in place: their rows are
    // contiguous.
    ggml_tensor* gain   = norm.enabled ? norm.gamma : nullptr;
    ggml_tensor* shift  = norm.enabled ? norm.beta : nullptr;
    ggml_tensor* xsrc[] = {x, cache, gain, shift};
    const int xargs     = shift != nullptr ? 4 : gain != nullptr ? 3 : cache != nullptr ? 2 : 1;
    ggml_tensor* y = nullptr;
    if (w->type == GGML_TYPE_BF16) {
        // The BF16 form: the input's rounded pairs [pairs, W, H, T], the
        // kernel's pairs packed on first use and kept with the weight.
        const int64_t pairs = (IC + 1) / 2, taps = KW * KH * KT;
        const auto rows     = reinterpret_cast<uintptr_t>(gather_userdata(norm, isa, upsample, pad)) | kBf16Pairs;
        ggml_tensor* xt     = ggml_custom_4d(ctx, GGML_TYPE_F32, pairs, W, H, T, xsrc, xargs, gather_input,
                                             GGML_N_TASKS_MAX, reinterpret_cast<void*>(rows));
        ggml_tensor* wp     = weight_pack_node(ctx, w, packed_bf16_floats(taps, pairs, OC), pack_kernel_bf16,
                                               reinterpret_cast<void*>(static_cast<uintptr_t>(IC)));
        ggml_tensor* args[] = {wp, xt, w};
        y = ggml_custom_4d(ctx, GGML_TYPE_F32, OC, OW, OH, OD, args, 3, product_bf16, GGML_N_TASKS_MAX,
                           product_userdata(isa, stride));
    } else {
        // [IC, W, H, T], padded
        ggml_tensor* xt     = ggml_custom_4d(ctx, GGML_TYPE_F32, IC, W, H, T, xsrc, xargs, gather_input,
                                             GGML_N_TASKS_MAX, gather_userdata(norm, isa, upsample, pad));
        ggml_tensor* ksrc[] = {w, xt};
        ggml_tensor* wp = ggml_custom_4d(ctx, GGML_TYPE_F32, KW * KH * KT * IC * padded_rows(OC, v.mr) + kCounterFloats,
                                         1, 1, 1, ksrc, 2, pack_kernel, GGML_N_TASKS_MAX, isa_userdata(isa));
        ggml_tensor* args[] = {wp, xt, w};
        y = ggml_custom_4d(ctx, GGML_TYPE_F32, OC, OW, OH, OD, args, 3, product, GGML_N_TASKS_MAX,
                           product_userdata(isa, stride));
    }
    // [OC, OW, OH, OD] -> channels outermost (or depth-to-space).
    const int64_t ft = d2s.ft, fs = d2s.fs;
    const int64_t ne[4] = {OW * fs, OH * fs, OD * ft - (d2s.drop_first ? 1 : 0), OC / (ft * fs * fs)};
    const bool rearranged = ft > 1 || fs > 1;
    const bool fused_bias = b != nullptr && vector_fits(b, OC);
    // The residual joins in the same pass (after the bias, as a separate
    // addition would) when it has the output's layout.
    const bool fused_residual = residual != nullptr && (b == nullptr || fused_bias) && residual->type == GGML_TYPE_F32 &&
                                ggml_is_contiguous(residual) && residual->ne[0] == ne[0] && residual->ne[1] == ne[1] &&
                                residual->ne[2] == ne[2] && residual->ne[3] == ne[3];
    ggml_tensor* ysrc[] = {y, fused_bias ? b : nullptr, fused_residual ? residual : nullptr};
    if (b != nullptr && !fused_bias) {
        // An odd bias joins before the rearrangement.
        y             = ggml_add(ctx, y, ggml_reshape_4d(ctx, ggml_cont(ctx, b), ggml_nelements(b), 1, 1, 1));
        ysrc[0]       = y;
    }
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3], ysrc,
                                      fused_residual ? 3 : fused_bias ? 2 : 1, scatter_output, GGML_N_TASKS_MAX,
                                      rearranged ? scatter_userdata(d2s) : nullptr);
    if (residual != nullptr && !fused_residual) {
        out = ggml_add(ctx, out, residual);
    }
    return out;
}

namespace {
std::atomic<bool> g_bf16_enabled{true};
}  // namespace

void ggml_conv_3d_bf16w_set_enabled(bool enabled) {
    g_bf16_enabled.store(enabled, std::memory_order_relaxed);
}

bool ggml_conv_3d_bf16w_enabled() {
    return g_bf16_enabled.load(std::memory_order_relaxed);
}

bool ggml_conv_3d_bf16w_node(const ggml_tensor* t) {
    return t != nullptr && t->op == GGML_OP_CUSTOM && custom_op_params(t).fun == &product_bf16;
}
