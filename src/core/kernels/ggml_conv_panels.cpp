#include "core/kernels/ggml_conv_panels.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "core/kernels/conv_chunks.h"
#include "core/kernels/conv_winograd.h"
#include "core/kernels/gemm/gemm_bf16w.h"
#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/gemm/gemm_f16w_shared.h"
#include "core/kernels/ggml_conv.h"
#include "core/kernels/ggml_checked.h"
#include "core/kernels/weight_pack_cache.h"
#include "core/platform/graph_abort.h"
#include "ggml-cpu.h"

using gemm_f16w_shared::chunk_counter;
using gemm_f16w_shared::isa_userdata;
using gemm_f16w_shared::kCounterFloats;
using gemm_f16w_shared::scratch;
using gemm_f16w_shared::userdata_isa;

namespace {

int64_t out_extent(int64_t in, int k, int s, int p, int d) {
    return ggml_conv_out_extent(in, k, s, p, d);
}

// The product's micro-kernel variant travels in the low bits of the extra
// field, whether the patches come gathered beforehand in the next bit.
constexpr int64_t kIsaMask       = 0xff;
constexpr int64_t kGatheredInput = 0x100;

// Greatest size of the patches gathered beforehand (the 2560-channel 3x3 of
// the UNet at 16x16, batch 2: 47 MB); a larger batch gathers per chunk.
constexpr double kMaxGatheredBytes = 64.0 * (1 << 20);

// The packed kernel is followed by the convolution's chunk counter (one
// cache line of its own).
int64_t packed_kernel_floats(int64_t K, int64_t OC) {
    return (K * OC + kCounterFloats - 1) / kCounterFloats * kCounterFloats + kCounterFloats;
}

// Depth of the blocks the kernel is packed and the patches gathered in:
// the product's depth for panels of 32 pixels; panels of 16 pixels go twice
// as deep (the same 20 KiB in the L1 cache), halving the tiles' stores of
// their accumulators and the passes over each chunk's outputs.
int64_t block_depth(int64_t K, int mr) {
    if (mr >= 32) {
        return gemm_f16w_block_depth(K);
    }
    return gemm_f16w_split_depth(K, 320);
}

// Output pixels and output channels of one work chunk.
struct Chunking {
    int64_t pc;   // panels of pixels
    int64_t occ;  // output channels (a multiple of NR)
    int64_t pchunks, occhunks, chunks;
};

Chunking chunking(int64_t N, int64_t P, int64_t OC, int mr, int nr, int nth) {
    Chunking c;
    const int64_t panels = (P + mr - 1) / mr;
    // Up to 8 panels (the gathered block, 8 x MR pixels x one depth block,
    // stays in the L2 cache) x 32 channel groups; smaller when a thread would
    // get fewer than about four chunks. Every channel chunk gathers the same
    // patches again: with 16-pixel panels (AVX2) a chunk takes up to 512
    // channels (the autoencoder's widest layers in one chunk, the chunk's
    // outputs 256 KiB): the kernel block then streams from the L3 cache at
    // a few bytes per cycle, less than gathering the patches thrice costs.
    c.pc                   = std::min<int64_t>(panels, 8);
    const int64_t occ_max  = mr >= 32 ? static_cast<int64_t>(nr) * 32 : (512 + nr - 1) / nr * nr;
    c.occ                  = std::min<int64_t>((OC + nr - 1) / nr * nr, occ_max);
    // Channel blocks of about equal width (1280 channels as 4 x 324, not
    // 3 x 384 and a short 128): the last chunks do not leave threads idle.
    const int64_t blocks   = (OC + c.occ - 1) / c.occ;
    c.occ                  = std::min(c.occ, ((OC + blocks - 1) / blocks + nr - 1) / nr * nr);
    auto count = [&]() { return conv_chunks::chunk_count(N, panels, c.pc, OC, c.occ); };
    // A chunk of 512 channels is long (8 ms for a 64x64 plane's 3x3 at 512
    // channels): with four per thread the last ones leave threads idle for
    // a quarter of the node. Fewer panels per chunk cost nothing here (each
    // panel passes the kernel block anyway), so they go down to eight
    // chunks per thread first; so too with 32-pixel panels, where the
    // UNet's 16x16 and 32x32 levels otherwise leave threads waiting at the
    // end of their nodes on 8 threads.
    while (count() < 8 * nth && c.pc > 2) {
        c.pc = c.pc / 2;
    }
    while (count() < 4 * nth) {
        if (c.pc > 2) {
            c.pc = c.pc / 2;
        } else if (c.occ > 2 * nr) {
            c.occ = std::max<int64_t>(2 * nr, c.occ / 2 / nr * nr);
        } else if (c.pc > 1) {
            c.pc = 1;
        } else {
            break;
        }
    }
    c.pchunks  = (panels + c.pc - 1) / c.pc;
    c.occhunks = (OC + c.occ - 1) / c.occ;
    c.chunks   = count();
    return c;
}

// Chunks over patches gathered beforehand for all the images (a
// kernel-bound convolution, panels_node), about four per thread. A chunk of
// pc panels by occ channels reads pc panels of patches and occ channels of
// the kernel, both from memory or the L3 cache: over all the chunks that is
// (mr / occ + 1 / pc) times the patches and the kernel multiplied, which is
// kept least, with pc up to 16 panels (320 KiB with panels of 32 pixels, in
// the L2 cache) and occ up to 32 groups, in channel blocks of about equal
// width (a multiple of the group width). The UNet's 1280-channel 3x3 at 8x8,
// batch 2, takes all four panels by 84 channels (in chunks of one image's
// two panels it read its 59 MB kernel once per image); at 16x16 eight panels
// by 168.
Chunking chunking_kernel_bound(int64_t items, int64_t OC, int mr, int nr, int nth) {
    Chunking best{};
    double best_cost     = 0;
    const int64_t panels = (items + mr - 1) / mr;
    const int64_t groups = (OC + nr - 1) / nr;
    for (int64_t pc = std::min<int64_t>(panels, 16);; pc = (pc + 1) / 2) {
        Chunking c;
        c.pc               = pc;
        c.pchunks          = (panels + pc - 1) / pc;
        const int64_t want = std::max<int64_t>(1, (4 * nth + c.pchunks - 1) / c.pchunks);
        // Groups per channel block: at most 32, at least 2.
        const int64_t per =
            std::max<int64_t>(std::min<int64_t>((groups + want - 1) / want, 32), std::min<int64_t>(groups, 2));
        c.occ              = per * nr;
        c.occhunks         = (OC + c.occ - 1) / c.occ;
        c.chunks           = c.pchunks * c.occhunks;
        const double cost  = static_cast<double>(mr) / static_cast<double>(c.occ) + 1.0 / static_cast<double>(pc);
        // Fewer chunks than four per thread only where no split gets there.
        const bool enough = c.chunks >= 4 * nth;
        const bool best_enough = best.chunks >= 4 * nth;
        if (best.chunks == 0 || (enough && !best_enough) || (enough == best_enough && cost < best_cost) ||
            (!enough && !best_enough && c.chunks > best.chunks)) {
            best      = c;
            best_cost = cost;
        }
        if (pc == 1) {
            break;
        }
    }
    return best;
}

// Copies of the short runs the gathering moves (at most a panel wide) in
// pieces of a constant size, which the compiler makes vector moves: a
// library call costs more than moving a few floats.
inline void copy_run(float* d, const float* s, int n) {
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        std::memcpy(d + j, s + j, 8 * sizeof(float));
    }
    if (j + 4 <= n) {
        std::memcpy(d + j, s + j, 4 * sizeof(float));
        j += 4;
    }
    if (j + 2 <= n) {
        std::memcpy(d + j, s + j, 2 * sizeof(float));
        j += 2;
    }
    if (j < n) {
        d[j] = s[j];
    }
}

inline void zero_run(float* d, int n) {
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        std::memset(d + j, 0, 8 * sizeof(float));
    }
    if (j + 4 <= n) {
        std::memset(d + j, 0, 4 * sizeof(float));
        j += 4;
    }
    if (j + 2 <= n) {
        std::memset(d + j, 0, 2 * sizeof(float));
        j += 2;
    }
    if (j < n) {
        d[j] = 0.0f;
    }
}

// Copies one whole panel row of mr floats (16 or 32 for the vector
// variants: constant sizes the compiler makes vector moves).
inline void copy_panel_row(float* d, const float* s, int mr) {
    switch (mr) {
        case 16: std::memcpy(d, s, 16 * sizeof(float)); return;
        case 32: std::memcpy(d, s, 32 * sizeof(float)); return;
        default: copy_run(d, s, mr); return;
    }
}

// Input columns c0 .. c1 of the rows an output row reads.
struct RowSpan {
    int64_t row, c0, c1;  // row: numbered across the images
    const char* x;        // the row's image
    int64_t oh;           // the row within its image
};

}  // namespace

bool ggml_conv_2d_panels_supported(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1,
                                   int d0, int d1) {
    if (!ggml_conv_2d_operands_fit(w, x, s0, s1, p0, p1, d0, d1) || w->ne[3] <= 0 || x->ne[2] <= 0) {
        return false;
    }
    const double packed = 4.0 * static_cast<double>(w->ne[0] * w->ne[1] * w->ne[2]) * static_cast<double>(w->ne[3]);
    return packed <= static_cast<double>(GGML_CONV_2D_PANELS_MAX_KERNEL_BYTES);
}

namespace {

// Packs K-deep rows of output channels into F32 groups of output channels:
// depth block b (from k0, kc deep) starts at k0 * OC, the group at channel
// n at + n * kc, k-major (the activation layout of the F16-weight product).
// rows_of(n, gw, scratch) gives the gw rows of channels n.. as F32 (in the
// scratch or in place). Groups are dealt round robin; a thread widens a
// group's rows (sequential reads) before transposing them.
template <typename RowsOf>
void pack_channel_groups(ggml_tensor* dst, int ith, int nth, GemmF16wIsa isa, int64_t K, int64_t OC,
                         RowsOf&& rows_of) {
    const GemmF16wTiles var = gemm_f16w_tiles(isa);
    const int64_t kc_max    = block_depth(K, var.mr);
    auto* out               = static_cast<float*>(dst->data);
    if (ith == 0) {
        // Reset before every convolution: ggml finishes this node on all
        // threads before the convolution node starts.
        new (chunk_counter(dst)) std::atomic<int64_t>(0);
    }
    float* rows = scratch(static_cast<size_t>(var.nr * K));
    int64_t n   = 0;
    for (int64_t g = 0; n < OC; g++) {
        const int gw = gemm_f16w_group_width(OC - n, var.nr);
        if (g % nth == ith) {
            const float* src = rows_of(n, gw, rows);
            for (int64_t k0 = 0; k0 < K; k0 += kc_max) {
                const int64_t kc = std::min(kc_max, K - k0);
                float* o         = out + k0 * OC + n * kc;
                for (int64_t k = 0; k < kc; k++) {
                    for (int j = 0; j < gw; j++) {
                        o[k * gw + j] = src[j * K + k0 + k];
                    }
                }
            }
        }
        n += gw;
    }
}

}  // namespace

namespace {

// The convolution node over a kernel already packed for it (OC output
// channels of depth IC*KH*KW, the input's IC): F32 [OW, OH, OC, N] plus the
// bias where it can start the chunks; another bias is left to the caller
// (returned through b, else set to null).
ggml_tensor* panels_node(ggml_context* ctx, ggml_tensor* packed, ggml_tensor* x, int KW, int KH, int64_t OC, int s0,
                         int s1, int p0, int p1, int d0, int d1, GemmF16wIsa isa, ggml_tensor** b) {
    const bool fused_bias = conv_chunks::fusable_bias(*b, OC);
    const int64_t OW = out_extent(x->ne[0], KW, s0, p0, d0), OH = out_extent(x->ne[1], KH, s1, p1, d1);
    const int64_t K  = static_cast<int64_t>(KW) * KH * x->ne[2];
    const int mr     = gemm_f16w_tiles(isa).mr;
    const int64_t gathered_floats = (OW * OH * x->ne[3] + mr - 1) / mr * mr * K;
    // A kernel-bound convolution with a spatial kernel gathers its patches
    // once, in a node of their own, for all its channel blocks: gathered
    // per chunk, every channel block of a run of pixels gathers them again,
    // in runs as short as the image is wide (chunks of all the pixels of
    // the UNet's 1280-channel 3x3 at 16x16, batch 2, by 84 channels spent
    // half their time gathering). 1x1 kernels keep gathering per chunk:
    // their gathering is a plain copy, and the chunks over gathered patches
    // measured no faster for them.
    const bool gather_first = KW * KH > 1 &&
                              conv_chunks::kernel_blocks_shared(4.0 * static_cast<double>(K) * static_cast<double>(OC),
                                                                static_cast<double>(ggml_nbytes(x))) &&
                              4.0 * static_cast<double>(gathered_floats) <= kMaxGatheredBytes;
    int64_t extra = static_cast<int64_t>(isa);
    ggml_tensor* args[4] = {x, packed, nullptr, nullptr};
    int nargs            = 2;
    if (gather_first) {
        ggml_tensor* gx = ggml_custom_4d(ctx, GGML_TYPE_F32, gathered_floats, 1, 1, 1, &x, 1,
                                         ggml_compute_forward_conv_2d_gather_panels, GGML_N_TASKS_MAX,
                                         ggml_conv_fields_encode({KW, KH, s0, s1, p0, p1, d0, d1, extra}));
        args[nargs++]   = gx;
        extra |= kGatheredInput;
    }
    if (fused_bias) {
        args[nargs++] = *b;
    }
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, OW, OH, OC, x->ne[3], args, nargs,
                                    ggml_compute_forward_conv_2d_panels, GGML_N_TASKS_MAX,
                                    ggml_conv_fields_encode({KW, KH, s0, s1, p0, p1, d0, d1, extra}));
    if (fused_bias) {
        *b = nullptr;
    }
    return y;
}

}  // namespace

ggml_tensor* ggml_conv_2d_panels(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s0, int s1, int p0, int p1,
                                 int d0, int d1, ggml_tensor* b) {
    GGML_ASSERT(ggml_conv_2d_panels_supported(w, x, s0, s1, p0, p1, d0, d1));
    // Either path leaves a bias it cannot add as it writes in b.
    ggml_tensor* y = nullptr;
    int tile       = 0;
    if (ggml_conv_2d_winograd_applies(w, x, s0, s1, p0, p1, d0, d1, &tile)) {
        y = ggml_conv_2d_winograd(ctx, w, x, p0, p1, tile, &b);
    } else {
        const GemmF16wIsa isa = gemm_f16w_isa();
        const int KW = static_cast<int>(w->ne[0]), KH = static_cast<int>(w->ne[1]);
        const int64_t K = w->ne[0] * w->ne[1] * w->ne[2], OC = w->ne[3];
        // The kernel is packed on its first use and kept with the weight.
        ggml_tensor* packed = weight_pack_node(ctx, w, packed_kernel_floats(K, OC),
                                               ggml_compute_forward_conv_2d_pack_kernel, isa_userdata(isa));
        y = panels_node(ctx, packed, x, KW, KH, OC, s0, s1, p0, p1, d0, d1, isa, &b);
    }
    if (b != nullptr) {
        y = ggml_add_inplace(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, ggml_nelements(b), 1));
    }
    return y;
}

bool ggml_conv_2d_panels_bf16_supported(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1,
                                        int d0, int d1) {
    if (w->type != GGML_TYPE_BF16 || !gemm_bf16w_active() ||
        !ggml_conv_2d_panels_supported(w, x, s0, s1, p0, p1, d0, d1)) {
        return false;
    }
    return ggml_mul_mat_bf16_pairs_fit(w->ne[0] * w->ne[1] * w->ne[2], GEMM_BF16W_MR, w->ne[3]);
}

ggml_tensor* ggml_conv_2d_panels_bf16(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s0, int s1, int p0,
                                      int p1, int d0, int d1, ggml_tensor* b) {
    GGML_ASSERT(ggml_conv_2d_panels_bf16_supported(w, x, s0, s1, p0, p1, d0, d1));
    const int KW = static_cast<int>(w->ne[0]), KH = static_cast<int>(w->ne[1]);
    const int64_t OC = w->ne[3];
    // The kernel's pairs are packed on first use and kept with the weight.
    ggml_tensor* packed   = ggml_bf16_pairs_pack_rows(ctx, w, w->ne[0] * w->ne[1] * w->ne[2]);
    const bool fused_bias = conv_chunks::fusable_bias(b, OC);
    ggml_tensor* args[]   = {x, packed, b};
    ggml_tensor* y        = ggml_custom_4d(ctx, GGML_TYPE_F32, out_extent(x->ne[0], KW, s0, p0, d0),
                                           out_extent(x->ne[1], KH, s1, p1, d1), OC, x->ne[3], args, fused_bias ? 3 : 2,
                                           ggml_compute_forward_conv_2d_panels_bf16, GGML_N_TASKS_MAX,
                                           ggml_conv_fields_encode({KW, KH, s0, s1, p0, p1, d0, d1, 0}));
    if (b != nullptr && !fused_bias) {
        y = ggml_add_inplace(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, ggml_nelements(b), 1));
    }
    return y;
}

namespace {
std::atomic<int> g_bf16_panels_mode{1};
}  // namespace

int ggml_conv_2d_bf16_panels_mode() {
    return g_bf16_panels_mode.load(std::memory_order_relaxed);
}

void ggml_conv_2d_bf16_set_panels_mode(int mode) {
    g_bf16_panels_mode.store(std::clamp(mode, 0, 2), std::memory_order_relaxed);
}

bool ggml_conv_2d_bf16_panels_preferred(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1,
                                        int d0, int d1) {
    const int mode = ggml_conv_2d_bf16_panels_mode();
    if (mode == 0 || !ggml_conv_2d_panels_bf16_supported(w, x, s0, s1, p0, p1, d0, d1)) {
        return false;
    }
    if (mode == 2) {
        return true;
    }
    // Measured at 4 threads (bench_graph BM_Conv2dBf16, kernels kept packed,
    // one image, interleaved): the panels beat the dot over a patch matrix
    // on every 1x1 (1.1-1.3x: 320 channels at 64x64, 1280 -> 640 at 32x32,
    // 2560 -> 1280 at 16x16), on the stride-2 3x3 of 640 channels at 64x64
    // (1.07x) and on the 3x3 of 640 channels at 32x32 (1.3x, 1.15x ahead of
    // the F32 Winograd tiles), and the F32 panels on the autoencoder's 1x1
    // shortcuts and attention projections (1.5-1.7x). They lose where the
    // kernel outweighs the input several times (3x3 of 1280 channels at
    // 32x32, 16x16 and 8x8, kernel 6x, 22x and 90x the input's bytes: each
    // chunk reads the kernel again, where the dot gathers the patches once;
    // 1.2x, 1.1x and 1.9x slower), on a few output channels (the decoder's
    // 128 -> 3 output convolution, 1.1-1.4x slower: the tiles are 12
    // channels wide) and against the Winograd tiles on large images (the 3x3
    // of 128 to 512 channels from 64x64 to 512x512: 1.3-1.8x slower; those
    // tiles do a quarter of the products).
    const int64_t OW = out_extent(x->ne[0], static_cast<int>(w->ne[0]), s0, p0, d0);
    const int64_t OH = out_extent(x->ne[1], static_cast<int>(w->ne[1]), s1, p1, d1);
    const double kernel_bytes = 2.0 * static_cast<double>(ggml_nelements(w));
    if (w->ne[3] < 32 || kernel_bytes > 4.0 * static_cast<double>(ggml_nbytes(x))) {
        return false;
    }
    const int64_t limit = ggml_conv_2d_bf16_dot_pixel_limit();
    return !(limit >= 0 && OW * OH * x->ne[3] >= limit && ggml_conv_2d_winograd_applies(w, x, s0, s1, p0, p1, d0, d1));
}

// ------------------------------------------------------------------ transposed 1-D convolution
//
// A stride-s transposed convolution writes input sample i times tap k to
// output i s + k, so output q s + r collects the taps r, r + s, ... against
// inputs q, q - 1, ...: per phase r a plain convolution over the input with
// every s-th tap reversed. The s phases are s times the output channels of
// one convolution (channel oc s + r) with kernels of ceil(K / s) taps (the
// short phases lead with zeros) over the input padded by ceil(K / s) - 1 a
// side; a second pass interleaves the phases, crops the padding and adds the
// bias. The reversal and split happen while the kernel is packed, which the
// convolution does anyway.

namespace {

int64_t phase_taps(int64_t K, int s) {
    return (K + s - 1) / s;
}

// The cropping and stride of the interleaving travel in its userdata.
static_assert(sizeof(void*) >= 8, "the interleaving settings travel in the userdata pointer");

void* interleave_userdata(int s, int64_t p) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint64_t>(s) | static_cast<uint64_t>(p) << 32));
}

}  // namespace

bool ggml_conv_transpose_1d_panels_supported(const ggml_tensor* w, const ggml_tensor* x, int s, int p) {
    if (sizeof(uintptr_t) < 8 || w == nullptr || x == nullptr) {
        return false;
    }
    if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[3] != 1) {
        return false;
    }
    if ((w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_F32) || !ggml_is_contiguous(w) || w->ne[3] != 1 ||
        w->ne[2] != x->ne[1]) {
        return false;
    }
    if (s < 1 || s > 15 || p < 0 || w->ne[0] < 1 || w->ne[1] < 1 || x->ne[0] < 1 || x->ne[2] < 1) {
        return false;
    }
    const int64_t taps = phase_taps(w->ne[0], s);
    if (!ggml_conv_fields_fit(static_cast<int>(taps), 1, 1, 1, static_cast<int>(taps - 1), 0, 1, 1) ||
        ggml_conv_transpose_1d_length(x->ne[0], w->ne[0], s, p) < 1) {
        return false;
    }
    const double packed = 4.0 * static_cast<double>(taps * w->ne[2]) * static_cast<double>(s * w->ne[1]);
    return packed <= static_cast<double>(GGML_CONV_2D_PANELS_MAX_KERNEL_BYTES);
}

int64_t ggml_conv_transpose_1d_length(int64_t T, int64_t K, int s, int p) {
    return (T - 1) * s + K - 2 * static_cast<int64_t>(p);
}

ggml_tensor* ggml_conv_transpose_1d_panels(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s, int p,
                                           ggml_tensor* b) {
    GGML_ASSERT(ggml_conv_transpose_1d_panels_supported(w, x, s, p));
    const GemmF16wIsa isa = gemm_f16w_isa();
    const int64_t K = w->ne[0], OC = w->ne[1], IC = w->ne[2], T = x->ne[0], B = x->ne[2];
    const int taps  = static_cast<int>(phase_taps(K, s));
    ggml_tensor* wsrc[] = {w};
    ggml_tensor* packed =
        ggml_custom_4d(ctx, GGML_TYPE_F32, packed_kernel_floats(taps * IC, s * OC), 1, 1, 1, wsrc, 1,
                       ggml_compute_forward_conv_transpose_1d_pack_kernel, GGML_N_TASKS_MAX,
                       ggml_conv_fields_encode({taps, 1, s, 1, 0, 0, 1, 1, static_cast<int64_t>(isa)}));
    ggml_tensor* xin = ggml_reshape_4d(ctx, ggml_is_contiguous(x) ? x : ggml_cont(ctx, x), T, 1, IC, B);
    ggml_tensor* none = nullptr;
    ggml_tensor* phases = panels_node(ctx, packed, xin, taps, 1, s * OC, 1, 1, taps - 1, 0, 1, 1, isa, &none);
    const bool fused_bias = conv_chunks::fusable_bias(b, OC);
    ggml_tensor* args[] = {phases, b};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, ggml_conv_transpose_1d_length(T, K, s, p), OC, B, 1, args,
                                    fused_bias ? 2 : 1, ggml_compute_forward_conv_transpose_1d_interleave,
                                    GGML_N_TASKS_MAX, interleave_userdata(s, p));
    if (b != nullptr && !fused_bias) {
        y = ggml_add_inplace(ctx, y, ggml_reshape_4d(ctx, b, 1, ggml_nelements(b), 1, 1));
    }
    return y;
}

// Kernel [K, OC, IC] -> rows of the phase convolution: channel oc s + r,
// depth ic taps + m holds tap r + (taps - 1 - m) s (zero past the kernel).
void ggml_compute_forward_conv_transpose_1d_pack_kernel(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* w    = dst->src[0];
    const GgmlConvFields f  = ggml_conv_fields_decode(userdata);
    const int64_t K = w->ne[0], OC = w->ne[1], IC = w->ne[2];
    const int s = f.s0, taps = f.kw;
    const int64_t depth = IC * taps;
    auto pack_rows = [&](auto at) {
        pack_channel_groups(dst, ith, nth, static_cast<GemmF16wIsa>(f.extra), depth, s * OC,
                            [&](int64_t n, int gw, float* rows) {
                                for (int j = 0; j < gw; j++) {
                                    const int64_t oc = (n + j) / s;
                                    const int r      = static_cast<int>((n + j) % s);
                                    float* row       = rows + j * depth;
                                    for (int64_t ic = 0; ic < IC; ic++) {
                                        const int64_t seg = (ic * OC + oc) * K;
                                        for (int m = 0; m < taps; m++) {
                                            const int64_t k    = r + static_cast<int64_t>(taps - 1 - m) * s;
                                            row[ic * taps + m] = k < K ? at(seg + k) : 0.0f;
                                        }
                                    }
                                }
                                return static_cast<const float*>(rows);
                            });
    };
    if (w->type == GGML_TYPE_F16) {
        const auto* wh = static_cast<const ggml_fp16_t*>(w->data);
        pack_rows([wh](int64_t i) { return ggml_fp16_to_fp32(wh[i]); });
    } else {
        const auto* wf = static_cast<const float*>(w->data);
        pack_rows([wf](int64_t i) { return wf[i]; });
    }
}

// Phases [Q, 1, s OC, B] -> [L, OC, B]: output t of channel oc is phase
// (t + p) mod s of channel oc at (t + p) / s, plus the bias.
void ggml_compute_forward_conv_transpose_1d_interleave(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const uint64_t u        = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userdata));
    const int s             = static_cast<int>(u & 0xffffffffu);
    const int64_t p         = static_cast<int64_t>(u >> 32);
    const ggml_tensor* ph   = dst->src[0];
    const ggml_tensor* bias = dst->src[1];
    const int64_t L = dst->ne[0], OC = dst->ne[1], B = dst->ne[2];
    const int64_t rows = OC * B, per = (rows + nth - 1) / nth;
    const int64_t r0 = std::min(rows, per * ith), r1 = std::min(rows, r0 + per);
    const float* planes[16];
    for (int64_t row = r0; row < r1; row++) {
        const int64_t oc = row % OC, n = row / OC;
        for (int r = 0; r < s; r++) {
            planes[r] = reinterpret_cast<const float*>(static_cast<const char*>(ph->data) + n * ph->nb[3] +
                                                       (oc * s + r) * ph->nb[2]);
        }
        const float add = bias != nullptr ? static_cast<const float*>(bias->data)[oc] : 0.0f;
        float* out      = reinterpret_cast<float*>(static_cast<char*>(dst->data) + n * dst->nb[2] + oc * dst->nb[1]);
        int64_t q = p / s;
        int r     = static_cast<int>(p % s);
        for (int64_t t = 0; t < L; t++) {
            out[t] = planes[r][q] + add;
            if (++r == s) {
                r = 0;
                q++;
            }
        }
    }
}

// Kernel [KW, KH, IC, OC]: rows of K = IC*KH*KW per output channel.
void ggml_compute_forward_conv_2d_pack_kernel(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* w = dst->src[0];
    const int64_t K = w->ne[0] * w->ne[1] * w->ne[2], OC = w->ne[3];
    pack_channel_groups(dst, ith, nth, userdata_isa(userdata), K, OC, [&](int64_t n, int gw, float* rows) {
        // Half-precision kernels are widened exactly: the product stays F32.
        if (w->type == GGML_TYPE_F16) {
            for (int j = 0; j < gw; j++) {
                ggml_cpu_fp16_to_fp32(static_cast<const ggml_fp16_t*>(w->data) + (n + j) * K, rows + j * K, K);
            }
            return static_cast<const float*>(rows);
        }
        if (w->type == GGML_TYPE_BF16) {
            for (int j = 0; j < gw; j++) {
                ggml_cpu_bf16_to_fp32(static_cast<const ggml_bf16_t*>(w->data) + (n + j) * K, rows + j * K, K);
            }
            return static_cast<const float*>(rows);
        }
        return static_cast<const float*>(w->data) + n * K;
    });
}

namespace {

// The patches of a run of output pixels q0 .. q1 - 1, gathered into panels
// of mr pixels one depth block at a time. Pixels are numbered across the
// images (pixel q of image n is n P + q); a run of a panel never crosses an
// output row, so never an image.
class PanelGather {
public:
    PanelGather(const ggml_tensor* x, const GgmlConvFields& p, int64_t OW, int64_t OH, int mr)
        : x_(x), p_(p), IW_(x->ne[0]), IH_(x->ne[1]), IC_(x->ne[2]), OW_(OW), OH_(OH), mr_(mr) {}

    // The runs of pixels q0 .. q1 - 1 (q0 a multiple of mr apart from the
    // first pixel of the series).
    void prepare(int64_t q0, int64_t q1) {
        const GgmlConvFields& p = p_;
        const int mr            = mr_;
        np_                     = (q1 - q0 + mr - 1) / mr;
        last_used_              = static_cast<int>(q1 - q0 - (np_ - 1) * mr);
        conv_chunks::panel_runs(q0, q1, mr, OW_, segs_, seg_start_);
        seg_x_.resize(segs_.size());
        seg_oh_.resize(segs_.size());
        for (size_t s = 0; s < segs_.size(); s++) {
            const int64_t n = segs_[s].row / OH_;
            seg_x_[s]       = static_cast<const char*>(x_->data) + n * x_->nb[3];
            seg_oh_[s]      = segs_[s].row - n * OH_;
        }
        // The input columns each output row reads (the runs of one row
        // merged), for fetching ahead once per line.
        spans_.clear();
        for (size_t s = 0; s < segs_.size(); s++) {
            const conv_chunks::Run& sg = segs_[s];
            const int64_t c0           = std::max<int64_t>(0, sg.col * p.s0 - p.p0);
            const int64_t c1           = std::min<int64_t>(
                IW_ - 1, (sg.col + sg.len - 1) * p.s0 + static_cast<int64_t>(p.kw - 1) * p.d0 - p.p0);
            if (c1 < c0) {
                continue;
            }
            if (!spans_.empty() && spans_.back().row == sg.row) {
                spans_.back().c0 = std::min(spans_.back().c0, c0);
                spans_.back().c1 = std::max(spans_.back().c1, c1);
            } else {
                spans_.push_back({sg.row, c0, c1, seg_x_[s], seg_oh_[s]});
            }
        }
        // Per panel: the input column its first pixel reads at kernel
        // column 0 when every kernel column of it lies inside the input row
        // (one run of a whole panel, stride 1), else -1: such panels copy
        // whole rows without the run bookkeeping (most panels of a wide
        // image).
        whole_col_.assign(static_cast<size_t>(np_), -1);
        whole_oh_.assign(static_cast<size_t>(np_), 0);
        whole_x_.assign(static_cast<size_t>(np_), nullptr);
        if (p.s0 == 1) {
            for (int64_t pi = 0; pi < np_; pi++) {
                const int s0 = seg_start_[static_cast<size_t>(pi)];
                if (seg_start_[static_cast<size_t>(pi + 1)] != s0 + 1) continue;
                const conv_chunks::Run& sg = segs_[static_cast<size_t>(s0)];
                const int64_t c0 = sg.col - p.p0, c1 = c0 + mr - 1 + static_cast<int64_t>(p.kw - 1) * p.d0;
                if (sg.len == mr && c0 >= 0 && c1 < IW_) {
                    whole_col_[static_cast<size_t>(pi)] = c0;
                    whole_oh_[static_cast<size_t>(pi)]  = seg_oh_[static_cast<size_t>(s0)];
                    whole_x_[static_cast<size_t>(pi)]   = seg_x_[static_cast<size_t>(s0)];
                }
            }
        }
    }

    int64_t panels() const { return np_; }

    // Depths k0 .. k0 + kc - 1 of the prepared pixels: panel pi at
    // dst + pi kc mr, depth k of it at + k mr. Depth k = (ic * KH + ky) *
    // KW + kx. The gathering takes one input row (ic, ky) at a time and
    // writes all its kernel columns for each run of pixels: the row's
    // bounds and address are worked out once for KW depths, and the KW
    // reads of a stride-1 run overlap in the L1 cache.
    void gather(int64_t k0, int64_t kc, float* dst) const {
        const GgmlConvFields& p = p_;
        const ggml_tensor* x    = x_;
        const int64_t IW = IW_, IH = IH_, IC = IC_, np = np_;
        const int mr     = mr_;
        const int64_t KK = static_cast<int64_t>(p.kh) * p.kw;
        int64_t ic       = k0 / KK;
        int ky           = static_cast<int>(k0 % KK / p.kw);
        int kx           = static_cast<int>(k0 % p.kw);
        for (int64_t kk = 0; kk < kc;) {
            // Kernel columns of this row inside the depth block.
            const int nk     = static_cast<int>(std::min<int64_t>(p.kw - kx, kc - kk));
            const int64_t cb = ic * x->nb[2];
            const int64_t dy = static_cast<int64_t>(ky) * p.d1 - p.p1;
            if (kx == 0 && ic + 1 < IC) {
                // The same rows of the next channel, a channel's gathering
                // ahead: channel planes a power of two apart share cache
                // sets, so the rows come from the L3 cache or memory every
                // time, and their lines are not consecutive for the
                // hardware to fetch ahead.
                for (const RowSpan& rs : spans_) {
                    const int64_t iy = rs.oh * p.s1 + dy;
                    if (iy < 0 || iy >= IH) {
                        continue;
                    }
                    const char* row = rs.x + cb + x->nb[2] + iy * x->nb[1];
                    for (int64_t b = rs.c0 * 4; b <= rs.c1 * 4; b += 64) {
                        __builtin_prefetch(row + b);
                    }
                    __builtin_prefetch(row + rs.c1 * 4);
                }
            }
            for (int64_t pi = 0; pi < np; pi++) {
                float* o         = dst + pi * kc * mr + kk * mr;
                const int64_t wc = whole_col_[static_cast<size_t>(pi)];
                if (wc >= 0) {
                    const int64_t iy = whole_oh_[static_cast<size_t>(pi)] * p.s1 + dy;
                    if (iy < 0 || iy >= IH) {
                        std::memset(o, 0, sizeof(float) * static_cast<size_t>(nk * mr));
                        continue;
                    }
                    const float* src =
                        reinterpret_cast<const float*>(whole_x_[static_cast<size_t>(pi)] + cb + iy * x->nb[1]) + wc +
                        static_cast<int64_t>(kx) * p.d0;
                    for (int j = 0; j < nk; j++) {
                        copy_panel_row(o + j * mr, src + static_cast<int64_t>(j) * p.d0, mr);
                    }
                    continue;
                }
                for (int s = seg_start_[static_cast<size_t>(pi)]; s < seg_start_[static_cast<size_t>(pi + 1)]; s++) {
                    const conv_chunks::Run& sg = segs_[static_cast<size_t>(s)];
                    float* d                   = o + sg.r;
                    const int64_t iy           = seg_oh_[static_cast<size_t>(s)] * p.s1 + dy;
                    if (iy < 0 || iy >= IH) {
                        for (int j = 0; j < nk; j++) {
                            zero_run(d + j * mr, sg.len);
                        }
                        continue;
                    }
                    const float* row =
                        reinterpret_cast<const float*>(seg_x_[static_cast<size_t>(s)] + cb + iy * x->nb[1]);
                    // Input column of the run's first pixel at kernel column
                    // kx, and the step to the next column.
                    const int64_t ix0 = sg.col * p.s0 + static_cast<int64_t>(kx) * p.d0 - p.p0;
                    const int64_t ixl =
                        ix0 + static_cast<int64_t>(sg.len - 1) * p.s0 + static_cast<int64_t>(nk - 1) * p.d0;
                    if (p.s0 == 1 && ix0 >= 0 && ixl < IW) {
                        // Every column of every shift inside the row.
                        for (int j = 0; j < nk; j++) {
                            copy_run(d + j * mr, row + ix0 + static_cast<int64_t>(j) * p.d0, sg.len);
                        }
                        continue;
                    }
                    for (int j = 0; j < nk; j++) {
                        const int64_t ixj = ix0 + static_cast<int64_t>(j) * p.d0;
                        float* dj         = d + j * mr;
                        if (p.s0 == 1) {
                            // Lanes whose input column lies inside the row.
                            const int64_t lo = std::min<int64_t>(sg.len, std::max<int64_t>(0, -ixj));
                            const int64_t hi = std::max(lo, std::min<int64_t>(sg.len, IW - ixj));
                            zero_run(dj, static_cast<int>(lo));
                            copy_run(dj + lo, row + ixj + lo, static_cast<int>(hi - lo));
                            zero_run(dj + hi, static_cast<int>(sg.len - hi));
                        } else {
                            for (int l = 0; l < sg.len; l++) {
                                const int64_t ix = ixj + static_cast<int64_t>(l) * p.s0;
                                dj[l]            = (ix >= 0 && ix < IW) ? row[ix] : 0.0f;
                            }
                        }
                    }
                }
            }
            kk += nk;
            kx += nk;
            if (kx == p.kw) {
                kx = 0;
                if (++ky == p.kh) {
                    ky = 0;
                    ic++;
                }
            }
        }
        if (last_used_ < mr) {
            // Lanes past the last pixel: computed, never stored.
            for (int64_t kk = 0; kk < kc; kk++) {
                std::memset(dst + (np - 1) * kc * mr + kk * mr + last_used_, 0,
                            sizeof(float) * static_cast<size_t>(mr - last_used_));
            }
        }
    }

private:
    const ggml_tensor* x_;
    GgmlConvFields p_;
    int64_t IW_, IH_, IC_, OW_, OH_;
    int mr_;
    int64_t np_    = 0;
    int last_used_ = 0;
    std::vector<conv_chunks::Run> segs_;
    std::vector<int> seg_start_;
    std::vector<RowSpan> spans_;
    // Per run: its image's input and its output row within the image.
    std::vector<const char*> seg_x_;
    std::vector<int64_t> seg_oh_;
    std::vector<int64_t> whole_col_, whole_oh_;
    std::vector<const char*> whole_x_;
};

// A chunk's outputs (channel rows of ldc floats from channel oc0, pixels q0
// .. q1 - 1 numbered across the images) into each image's channel planes
// of P pixels, OC channels an image.
void store_chunk(const float* acc, int64_t ldc, int64_t q0, int64_t q1, int64_t oc0, int64_t oc1, int64_t P,
                 int64_t OC, float* out) {
    for (int64_t q = q0; q < q1;) {
        const int64_t n = q / P, qe = std::min(q1, (n + 1) * P);
        float* const on = out + n * OC * P + (q - n * P);
        for (int64_t oc = oc0; oc < oc1; oc++) {
            std::memcpy(on + oc * P, acc + (oc - oc0) * ldc + (q - q0), sizeof(float) * static_cast<size_t>(qe - q));
        }
        q = qe;
    }
}

}  // namespace

// All the patches of a kernel-bound convolution (panels_node), gathered once
// for every channel block to read: depth block b (from k0, kc deep) at
// k0 * PT * mr for PT panels over the pixels of all the images, panel pi of
// it at + pi * kc * mr. The threads take runs of eight panels by depth
// blocks.
void ggml_compute_forward_conv_2d_gather_panels(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x    = dst->src[0];
    const GgmlConvFields p  = ggml_conv_fields_decode(userdata);
    const GemmF16wTiles var = gemm_f16w_tiles(static_cast<GemmF16wIsa>(p.extra & kIsaMask));
    const int mr            = var.mr;
    const int64_t OW = out_extent(x->ne[0], p.kw, p.s0, p.p0, p.d0), OH = out_extent(x->ne[1], p.kh, p.s1, p.p1, p.d1);
    const int64_t items = OW * OH * x->ne[3], PT = (items + mr - 1) / mr;
    const int64_t K      = static_cast<int64_t>(p.kh) * p.kw * x->ne[2];
    const int64_t kc_max = block_depth(K, mr);
    const int64_t blocks = (K + kc_max - 1) / kc_max;
    constexpr int64_t kRun = 8;
    const int64_t runs     = (PT + kRun - 1) / kRun;
    const int64_t work = runs * blocks, per = (work + nth - 1) / nth;
    const int64_t w0 = std::min(work, per * ith), w1 = std::min(work, w0 + per);
    auto* out = static_cast<float*>(dst->data);
    PanelGather pg(x, p, OW, OH, mr);
    int64_t prepared = -1;
    for (int64_t wi = w0; wi < w1; wi++) {
        const int64_t r = wi / blocks, k0 = wi % blocks * kc_max, kc = std::min(kc_max, K - k0);
        if (r != prepared) {
            pg.prepare(r * kRun * mr, std::min(items, (r + 1) * kRun * mr));
            prepared = r;
        }
        pg.gather(k0, kc, out + k0 * PT * mr + r * kRun * kc * mr);
    }
}

void ggml_compute_forward_conv_2d_panels(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x      = dst->src[0];
    const ggml_tensor* packed = dst->src[1];
    const GgmlConvFields p    = ggml_conv_fields_decode(userdata);
    const GemmF16wTiles var   = gemm_f16w_tiles(static_cast<GemmF16wIsa>(p.extra & kIsaMask));
    const ggml_tensor* gathered = (p.extra & kGatheredInput) != 0 ? dst->src[2] : nullptr;
    const ggml_tensor* bias     = dst->src[gathered != nullptr ? 3 : 2];
    const int64_t OW = dst->ne[0], OH = dst->ne[1], OC = dst->ne[2], N = dst->ne[3];
    const int64_t P = OW * OH, KK = static_cast<int64_t>(p.kh) * p.kw, K = KK * x->ne[2];
    const int mr = var.mr, nr = var.nr;
    const int64_t kc_max     = block_depth(K, mr);
    const bool kernel_shared = conv_chunks::kernel_blocks_shared(4.0 * static_cast<double>(K) * static_cast<double>(OC),
                                                                 static_cast<double>(ggml_nbytes(x)));
    // Gathered patches are numbered across the images: the chunks run over
    // the whole series, the channels split among the threads. Otherwise a
    // chunk's pixels lie in one image.
    const Chunking c = gathered != nullptr ? chunking_kernel_bound(N * P, OC, mr, nr, nth)
                                           : chunking(N, P, OC, mr, nr, nth);
    const int64_t units = gathered != nullptr ? c.pchunks : N * c.pchunks;
    const int64_t PT    = (N * P + mr - 1) / mr;
    // Channel group by channel group where the kernel blocks come from
    // memory (below); not for 1x1 kernels, which measured slower so.
    const bool by_group = kernel_shared && KK > 1;

    // The gathered panels, then the chunk's outputs: channel rows of the
    // chunk's pixels side by side. Accumulating in place in the output would
    // step by a whole plane from channel to channel; planes of a power-of-two
    // size (the autoencoder's 64x64 to 512x512) put every channel's pixels in
    // the same cache sets, which then miss on every depth block.
    const int64_t ldc = c.pc * mr;
    const int64_t own = gathered != nullptr ? 0 : c.pc * kc_max * mr;
    // Panels and output rows start on cache lines: a panel row is a whole
    // line, and a vector load across two lines costs two.
    float* buf = scratch(static_cast<size_t>(own + ldc * c.occ + 16));
    buf        = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(buf) + 63) & ~uintptr_t(63));
    float* acc = buf + own;
    PanelGather pg(x, p, OW, OH, mr);
    std::vector<int> widths(static_cast<size_t>(c.occ / nr + 8));
    const float* wp = weight_pack_data(packed);
    auto* out       = static_cast<float*>(dst->data);

    // Each thread starts with its own chunk and then takes the next one not
    // yet taken, so a thread the system holds back does not stall the node.
    std::atomic<int64_t>* next = chunk_counter(packed);
    for (int64_t i = ith; i < c.chunks; i = nth + next->fetch_add(1, std::memory_order_relaxed)) {
        // A convolution of a large image runs for seconds: a cancel is taken
        // between chunks (the graph stops after this node).
        if (sd_graph_node_stop_items(ith, next, c.chunks)) {
            break;
        }
        const conv_chunks::Chunk ch = conv_chunks::chunk_at(conv_chunks::chunk_in_order(i, units, c.occhunks, kernel_shared),
                                                            c.pchunks, c.occhunks, c.pc * mr,
                                                            gathered != nullptr ? N * P : P, c.occ, OC, mr, nr,
                                                            widths.data());
        const int64_t oc0 = ch.oc0, oc1 = ch.oc1, q0 = ch.q0 + ch.n * P, q1 = ch.q1 + ch.n * P, np = ch.np;
        if (gathered == nullptr) {
            pg.prepare(q0, q1);
        }
        if (bias != nullptr) {
            // The chunk's outputs start at the bias and every depth block
            // adds to them while they are in the cache.
            const auto* bv = static_cast<const float*>(bias->data);
            for (int64_t oc = oc0; oc < oc1; oc++) {
                std::fill(acc + (oc - oc0) * ldc, acc + (oc - oc0) * ldc + np * mr, bv[oc]);
            }
        }
        for (int64_t k0 = 0; k0 < K; k0 += kc_max) {
            const int64_t kc = std::min(kc_max, K - k0);
            const float* panels;
            if (gathered != nullptr) {
                panels = static_cast<const float*>(gathered->data) + k0 * PT * mr + q0 / mr * kc * mr;
            } else {
                pg.gather(k0, kc, buf);
                panels = buf;
            }
            // Whole panels: the lanes past the last pixel are zero and land
            // in the chunk's own rows, never in the output.
            const float* wb      = wp + k0 * OC + oc0 * kc;
            const int accumulate = bias != nullptr || k0 > 0;
            if (!by_group) {
                var.tiles(panels, 0, np, np * mr, wb, 0, oc1 - oc0, widths.data(), kc, acc, ldc, accumulate);
                continue;
            }
            // Where the kernel outweighs the input its blocks come from
            // memory (the UNet's 1280-channel levels). Channel group by
            // channel group then: a group (kc x nr floats) stays in the L1
            // cache while every panel of the chunk passes it, and the next
            // group (after the last, the next depth block's first) is
            // fetched ahead a slice per panel, so the tiles do not wait for
            // it line by line. Every output is the same sum as panel by
            // panel: only the order of the tiles changes.
            const int64_t kc_next = std::min(kc_max, K - k0 - kc);
            int gi                = 0;
            for (int64_t g = 0; g < oc1 - oc0; gi++) {
                const int w = widths[static_cast<size_t>(gi)];
                const char* ahead;
                int64_t ahead_bytes;
                if (g + w < oc1 - oc0) {
                    ahead       = reinterpret_cast<const char*>(wb + (g + w) * kc);
                    ahead_bytes = static_cast<int64_t>(widths[static_cast<size_t>(gi + 1)]) * kc * 4;
                } else {
                    ahead       = reinterpret_cast<const char*>(wp + (k0 + kc) * OC + oc0 * kc_next);
                    ahead_bytes = static_cast<int64_t>(widths[0]) * kc_next * 4;
                }
                for (int64_t pi = 0; pi < np; pi++) {
                    for (int64_t b = ahead_bytes * pi / np / 64 * 64; b < ahead_bytes * (pi + 1) / np; b += 64) {
                        __builtin_prefetch(ahead + b);
                    }
                    var.tiles(panels, pi, pi + 1, np * mr, wb, g, g + w, widths.data() + gi, kc, acc, ldc, accumulate);
                }
                g += w;
            }
        }
        store_chunk(acc, ldc, q0, q1, oc0, oc1, P, OC, out);
    }
}

// Sources: the input, the kernel's packed pairs[, the bias]. Each chunk's
// patches are gathered in F32 one depth block at a time (the F32 panels'
// gathering), rounded and paired into the weight side's panels, and
// multiplied with the kernel's groups; the bias goes on as the last depth
// block is stored.
void ggml_compute_forward_conv_2d_panels_bf16(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x      = dst->src[0];
    const ggml_tensor* packed = dst->src[1];
    const ggml_tensor* bias   = dst->src[2];
    const GgmlConvFields p    = ggml_conv_fields_decode(userdata);
    const int64_t OW = dst->ne[0], OH = dst->ne[1], OC = dst->ne[2], N = dst->ne[3];
    const int64_t P = OW * OH, K = static_cast<int64_t>(p.kh) * p.kw * x->ne[2];
    constexpr int mr = GEMM_BF16W_MR, nr = GEMM_BF16W_NR;
    const int64_t K2 = (K + 1) / 2, kcp_max = gemm_bf16w_block_pairs(K2);
    const bool kernel_shared = conv_chunks::kernel_blocks_shared(2.0 * static_cast<double>(K) * static_cast<double>(OC),
                                                                 static_cast<double>(ggml_nbytes(x)));
    const Chunking c  = chunking(N, P, OC, mr, nr, nth);
    const int64_t ldc = c.pc * mr;
    // The F32 patches of a depth block, their pairs, the chunk's outputs
    // (channel rows of the chunk's pixels), each on whole cache lines.
    const int64_t fl = c.pc * 2 * kcp_max * mr, pl = c.pc * kcp_max * mr;
    float* buf       = scratch(static_cast<size_t>(fl + pl + ldc * c.occ + 16));
    buf              = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(buf) + 63) & ~uintptr_t(63));
    float* fbuf      = buf;
    auto* pbuf       = reinterpret_cast<uint32_t*>(buf + fl);
    float* acc       = buf + fl + pl;
    PanelGather pg(x, p, OW, OH, mr);
    std::vector<int> widths(static_cast<size_t>(c.occ / nr + 8));
    const auto* wp  = reinterpret_cast<const uint32_t*>(weight_pack_data(packed));
    auto* out       = static_cast<float*>(dst->data);
    const auto* bv  = bias != nullptr ? static_cast<const float*>(bias->data) : nullptr;
    std::atomic<int64_t>* next = chunk_counter(packed);
    for (int64_t i = ith; i < c.chunks; i = nth + next->fetch_add(1, std::memory_order_relaxed)) {
        if (sd_graph_node_stop_items(ith, next, c.chunks)) {
            break;
        }
        const conv_chunks::Chunk ch =
            conv_chunks::chunk_at(conv_chunks::chunk_in_order(i, N * c.pchunks, c.occhunks, kernel_shared), c.pchunks,
                                  c.occhunks, c.pc * mr, P, c.occ, OC, mr, nr, widths.data());
        const int64_t oc0 = ch.oc0, oc1 = ch.oc1, q0 = ch.q0 + ch.n * P, q1 = ch.q1 + ch.n * P, np = ch.np;
        pg.prepare(q0, q1);
        for (int64_t k0 = 0; k0 < K2; k0 += kcp_max) {
            const int64_t kcp = std::min(kcp_max, K2 - k0), kc = std::min(2 * kcp, K - 2 * k0);
            pg.gather(2 * k0, kc, fbuf);
            for (int64_t pi = 0; pi < np; pi++) {
                gemm_bf16w_pair_rows(fbuf + pi * kc * mr, kc, pbuf + pi * kcp * mr);
            }
            const bool last = k0 + kcp >= K2;
            gemm_bf16w_tiles(pbuf, 0, np, np * mr, wp + k0 * OC + oc0 * kcp, 0, oc1 - oc0, widths.data(), kcp, acc, ldc,
                             k0 > 0, last && bv != nullptr ? bv + oc0 : nullptr);
        }
        store_chunk(acc, ldc, q0, q1, oc0, oc1, P, OC, out);
    }
}
