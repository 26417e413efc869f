#include "core/kernels/ggml_conv.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/kernels/gemm/gemm_bf16w.h"
#include "core/kernels/ggml_checked.h"
#include "ggml-cpu.h"

namespace {

constexpr int kFieldBits[8] = {5, 5, 4, 4, 5, 5, 4, 4};

bool fits(int v, int lo, int bits) {
    return v >= lo && v < (1 << bits);
}

int64_t out_extent(int64_t in, int k, int s, int p, int d) {
    return ggml_conv_out_extent(in, k, s, p, d);
}

}  // namespace

int64_t ggml_conv_out_extent(int64_t in, int k, int s, int p, int d) {
    return (in + 2 * p - static_cast<int64_t>(d) * (k - 1) - 1) / s + 1;
}

bool ggml_conv_fields_fit(int kw, int kh, int s0, int s1, int p0, int p1, int d0, int d1) {
    return fits(kw, 1, kFieldBits[0]) && fits(kh, 1, kFieldBits[1]) && fits(s0, 1, kFieldBits[2]) &&
           fits(s1, 1, kFieldBits[3]) && fits(p0, 0, kFieldBits[4]) && fits(p1, 0, kFieldBits[5]) &&
           fits(d0, 1, kFieldBits[6]) && fits(d1, 1, kFieldBits[7]);
}

void* ggml_conv_fields_encode(const GgmlConvFields& f) {
    const int v[8] = {f.kw, f.kh, f.s0, f.s1, f.p0, f.p1, f.d0, f.d1};
    uint64_t u     = 0;
    int shift      = 0;
    for (int i = 0; i < 8; i++) {
        u |= static_cast<uint64_t>(v[i]) << shift;
        shift += kFieldBits[i];
    }
    u |= static_cast<uint64_t>(f.extra) << shift;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(u));
}

GgmlConvFields ggml_conv_fields_decode(void* userdata) {
    const uint64_t u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userdata));
    int v[8];
    int shift = 0;
    for (int i = 0; i < 8; i++) {
        v[i] = static_cast<int>((u >> shift) & ((1u << kFieldBits[i]) - 1));
        shift += kFieldBits[i];
    }
    const int64_t extra = static_cast<int64_t>((u >> shift) & ((uint64_t(1) << GGML_CONV_FIELDS_EXTRA_BITS) - 1));
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], extra};
}

bool ggml_conv_2d_operands_fit(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1, int d0,
                               int d1) {
    if (sizeof(uintptr_t) < 8) {
        return false;
    }
    if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float)) {
        return false;
    }
    if (w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_BF16 && w->type != GGML_TYPE_F32) {
        return false;
    }
    if (!ggml_is_contiguous(w) || w->ne[2] != x->ne[2]) {
        return false;
    }
    const int kw = static_cast<int>(std::min<int64_t>(w->ne[0], 1 << 10));
    const int kh = static_cast<int>(std::min<int64_t>(w->ne[1], 1 << 10));
    if (!ggml_conv_fields_fit(kw, kh, s0, s1, p0, p1, d0, d1)) {
        return false;
    }
    return out_extent(x->ne[0], kw, s0, p0, d0) > 0 && out_extent(x->ne[1], kh, s1, p1, d1) > 0;
}

bool ggml_im2col_rows_supported(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1, int d0,
                                int d1) {
    // The first output row of a band travels in the node's extra field.
    return ggml_conv_2d_operands_fit(w, x, s0, s1, p0, p1, d0, d1) &&
           x->ne[1] < (int64_t(1) << GGML_CONV_FIELDS_EXTRA_BITS);
}

ggml_tensor* ggml_im2col_rows(ggml_context* ctx, ggml_tensor* x, int KW, int KH, int s0, int s1, int p0, int p1,
                              int d0, int d1, int64_t oh0, int64_t rows, ggml_type type) {
    GGML_ASSERT(type == GGML_TYPE_F16 || type == GGML_TYPE_BF16);
    const int64_t OW = out_extent(x->ne[0], KW, s0, p0, d0);
    const int64_t OH = out_extent(x->ne[1], KH, s1, p1, d1);
    if (rows < 0) {
        rows = OH - oh0;
    }
    GGML_ASSERT(oh0 >= 0 && rows > 0 && oh0 + rows <= OH);
    ggml_tensor* args[] = {x};
    return ggml_custom_4d(ctx, type, x->ne[2] * KH * KW, OW, rows, x->ne[3], args, 1,
                          ggml_compute_forward_im2col_rows, GGML_N_TASKS_MAX,
                          ggml_conv_fields_encode({KW, KH, s0, s1, p0, p1, d0, d1, oh0}));
}

ggml_tensor* ggml_conv_2d_rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s0, int s1, int p0, int p1,
                               int d0, int d1, size_t band_bytes, ggml_tensor** bias) {
    if (!ggml_im2col_rows_supported(w, x, s0, s1, p0, p1, d0, d1)) {
        // ggml's CPU product takes no BF16 kernel against its patches: such
        // a kernel gets the F16 form every other path is loaded with.
        if (w->type == GGML_TYPE_BF16) {
            w = ggml_cast(ctx, w, GGML_TYPE_F16);
        }
        return ggml_conv_2d(ctx, w, x, s0, s1, p0, p1, d0, d1);
    }
    const int KW = static_cast<int>(w->ne[0]), KH = static_cast<int>(w->ne[1]);
    const int64_t K = x->ne[2] * KH * KW, OC = w->ne[3], N = x->ne[3];
    const int64_t OW = out_extent(x->ne[0], KW, s0, p0, d0);
    const int64_t OH = out_extent(x->ne[1], KH, s1, p1, d1);
    // A BF16 kernel takes BF16 patches, as ggml_conv_2d makes them for it,
    // and their product on the BF16 dot where the CPU has it (else ggml's
    // BF16 product).
    const bool bf16          = w->type == GGML_TYPE_BF16;
    const ggml_type patch_t  = bf16 ? GGML_TYPE_BF16 : GGML_TYPE_F16;
    ggml_tensor* wk          = ggml_reshape_2d(ctx, w, K, OC);
    // On the dot the product writes the channels' planes of each image in
    // turn where a batch's images start on whole panels of its patches
    // (else a permutation follows), and adds the bias as it writes them.
    ggml_tensor* b = bias != nullptr ? *bias : nullptr;
    const bool dot = bf16 && ggml_mul_mat_bf16_pairs_fit(K, OW * OH * N, OC);
    const bool planes = dot && (N == 1 || ggml_mul_mat_bf16_pairs_images_fit(OW * OH * N, N));
    const bool fuse_bias = planes && ggml_mul_mat_bf16_pairs_bias_fits(b, OC);
    if (fuse_bias) {
        *bias = nullptr;
    }
    auto product = [&](ggml_tensor* im, int64_t pixels, int64_t images) {
        ggml_tensor* im2 = ggml_reshape_2d(ctx, im, K, pixels);
        if (dot) {
            // The kernel unreshaped: its pack is kept with the weight.
            return ggml_mul_mat_bf16_pairs(ctx, im2, w, K, fuse_bias ? b : nullptr, images);
        }
        return ggml_mul_mat(ctx, im2, wk);  // [pixels, OC]
    };
    const size_t row_bytes = static_cast<size_t>(K * OW) * ggml_type_size(patch_t);
    const size_t all_bytes = row_bytes * static_cast<size_t>(OH * N);
    if (N == 1 && band_bytes > 0 && all_bytes > band_bytes && OH > 1) {
        // Bands of output rows: each band's patches live only until its
        // product is written into the output, so the patch buffer stays at
        // the band's size instead of the whole image's. At most 32 bands
        // keep the node count of a large image bounded.
        int64_t rows = std::max<int64_t>(1, static_cast<int64_t>(band_bytes / row_bytes));
        rows         = std::max(rows, (OH + 31) / 32);
        // The output starts as the first band padded to the full height (a
        // node, not a leaf: the graph allocator keeps leaves for the whole
        // graph), and the other bands are written into it in place.
        ggml_tensor* y = nullptr;
        for (int64_t oh0 = 0; oh0 < OH; oh0 += rows) {
            const int64_t r  = std::min(rows, OH - oh0);
            ggml_tensor* im  = ggml_im2col_rows(ctx, x, KW, KH, s0, s1, p0, p1, d0, d1, oh0, r, patch_t);
            ggml_tensor* out = product(im, OW * r, 1);  // [OW*r, OC]
            if (y == nullptr) {
                y = ggml_pad(ctx, ggml_reshape_3d(ctx, out, OW, r, OC), 0, static_cast<int>(OH - r), 0, 0);
            } else {
                y = ggml_set_2d_inplace(ctx, y, out, y->nb[2], static_cast<size_t>(oh0) * y->nb[1]);
            }
        }
        return y;
    }
    ggml_tensor* im = ggml_im2col_rows(ctx, x, KW, KH, s0, s1, p0, p1, d0, d1, 0, -1, patch_t);
    ggml_tensor* r  = product(im, OW * OH * N, planes ? N : 1);
    if (N == 1 || planes) {
        // The product's rows are already the output channels' planes.
        return ggml_reshape_4d(ctx, r, OW, OH, OC, N);
    }
    r = ggml_reshape_4d(ctx, r, OW, OH, N, OC);
    return ggml_cont(ctx, ggml_permute(ctx, r, 0, 1, 3, 2));
}

namespace {

// The BF16 dot takes convolutions with fewer output pixels (of all images)
// than this; larger ones keep the F32 Winograd tiles and panels over the
// widened kernel. Measured at 4 threads (bench_graph BM_Conv2dBf16, one
// image, BF16 dot against the widened kernel, medians of interleaved runs on
// a shared machine, so ranges): 3x3 of 1280 channels 1.3-1.8x faster on the
// dot at 16x16, 1.1x and more at 8x8, 1.3x at 32x32; 640 channels at 32x32
// (1024 pixels) about even; every 3x3 at 64x64 and above 0.4-0.5x (Winograd
// does a quarter of the products, the dot's patch gathering and packing
// cost about as much as its product). 1x1 convolutions follow the same
// limit: 0.8-1.6x at 16x16 (2560 -> 1280), 0.6-0.7x at 64x64, where the
// gathering's transposition of the channel planes outweighs the product's
// gain. The whole SD 1.5 UNet (batch 2, so its 32x32 level has 2048
// pixels) ran 4% faster with this limit than with 4096 (its 32x32 level on
// the dot) and 14% faster than with 8193 (64x64 too; bench_sd
// BM_UNetSD15/2/1/3 at 3 threads, medians of four interleaved rounds): its
// 16x16 and 8x8 levels take the dot, the 32x32 and 64x64 levels and the
// autoencoder the F32 paths.
constexpr int64_t kBf16DotMaxPixels = 2048;
std::atomic<int64_t> g_bf16_dot_pixels{kBf16DotMaxPixels};

}  // namespace

int64_t ggml_conv_2d_bf16_dot_pixel_limit() {
    return g_bf16_dot_pixels.load(std::memory_order_relaxed);
}

void ggml_conv_2d_bf16_set_dot_pixel_limit(int64_t pixels) {
    g_bf16_dot_pixels.store(pixels < 0 ? -1 : pixels, std::memory_order_relaxed);
}

bool ggml_conv_2d_bf16_dot_preferred(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1,
                                     int d0, int d1) {
    if (w->type != GGML_TYPE_BF16 || !gemm_bf16w_active() || !ggml_im2col_rows_supported(w, x, s0, s1, p0, p1, d0, d1)) {
        return false;
    }
    const int64_t pixels = out_extent(x->ne[0], static_cast<int>(w->ne[0]), s0, p0, d0) *
                           out_extent(x->ne[1], static_cast<int>(w->ne[1]), s1, p1, d1) * x->ne[3];
    const int64_t limit = ggml_conv_2d_bf16_dot_pixel_limit();
    return limit < 0 || pixels < limit;
}

void ggml_compute_forward_im2col_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    // The first output row of the node travels as the extra field.
    const GgmlConvFields p = ggml_conv_fields_decode(userdata);
    const int64_t IW = x->ne[0], IH = x->ne[1], IC = x->ne[2];
    // OH: the rows of this node, from output row p.extra on.
    const int64_t K = dst->ne[0], OW = dst->ne[1], OH = dst->ne[2], N = dst->ne[3];
    const int64_t KK = static_cast<int64_t>(p.kh) * p.kw;

    // Whole output rows per thread: no two threads write the same patch row.
    const int64_t rows = OH * N;
    const int64_t per  = (rows + nth - 1) / nth;
    const int64_t r0   = std::min<int64_t>(rows, per * ith);
    const int64_t r1   = std::min<int64_t>(rows, r0 + per);

    // A block of B patch rows is gathered in F32 (each input row segment
    // read once per kernel tap, one cache line for B = 16), then converted
    // row by row.
    constexpr int64_t B = 16;
    thread_local std::vector<float> buf;
    if (static_cast<int64_t>(buf.size()) < B * K) {
        buf.resize(static_cast<size_t>(B * K));
    }
    float* const g   = buf.data();
    const bool bf16  = dst->type == GGML_TYPE_BF16;
    auto* const o16  = static_cast<ggml_fp16_t*>(dst->data);
    auto* const ob16 = static_cast<ggml_bf16_t*>(dst->data);

    for (int64_t r = r0; r < r1; r++) {
        const int64_t n  = r / OH;
        const int64_t oh = r % OH + p.extra;
        for (int64_t ow0 = 0; ow0 < OW; ow0 += B) {
            const int64_t nb = std::min(B, OW - ow0);
            for (int64_t ic = 0; ic < IC; ic++) {
                const char* plane = static_cast<const char*>(x->data) + ic * x->nb[2] + n * x->nb[3];
                for (int ky = 0; ky < p.kh; ky++) {
                    const int64_t iy  = oh * p.s1 + static_cast<int64_t>(ky) * p.d1 - p.p1;
                    float* const col  = g + ic * KK + static_cast<int64_t>(ky) * p.kw;
                    if (iy < 0 || iy >= IH) {
                        for (int64_t j = 0; j < nb; j++) {
                            std::memset(col + j * K, 0, sizeof(float) * static_cast<size_t>(p.kw));
                        }
                        continue;
                    }
                    const float* row = reinterpret_cast<const float*>(plane + iy * x->nb[1]);
                    for (int kx = 0; kx < p.kw; kx++) {
                        const int64_t off = static_cast<int64_t>(kx) * p.d0 - p.p0;
                        for (int64_t j = 0; j < nb; j++) {
                            const int64_t ix = (ow0 + j) * p.s0 + off;
                            col[j * K + kx]  = (ix >= 0 && ix < IW) ? row[ix] : 0.0f;
                        }
                    }
                }
            }
            const int64_t at = ((n * OH + oh - p.extra) * OW + ow0) * K;
            if (bf16) {
                // ggml's rounding (to nearest even, NaNs kept quiet), in
                // vectors where the CPU has AVX-512: the rows are contiguous,
                // so the block converts as one run.
                gemm_bf16w_round_row(g, ob16 + at, nb * K);
            } else {
                for (int64_t j = 0; j < nb; j++) {
                    ggml_cpu_fp32_to_fp16(g + j * K, o16 + at + j * K, K);
                }
            }
        }
    }
}
