/*
 * Runs a 2D convolution as one matrix product. ggml_conv_2d_rows first asks the support check and
 * falls back to ggml_conv_2d when it refuses. Otherwise a custom node gathers the input patch of
 * every output position into one F16 row, ggml_mul_mat multiplies those rows with the flattened
 * kernels, and a reshape restores the image layout. The node's parameters are packed into its
 * userdata pointer when the graph is built and unpacked by each thread when it runs.
 */
#include "core/ggml_conv.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ggml-cpu.h"

namespace {

// Kernel extents, strides, padding and dilation travel in the node's
// userdata pointer, one byte each (ggml keeps no other per-node parameters
// for a custom operation).
struct Im2colParams {
    int kw, kh, s0, s1, p0, p1, d0, d1;
};

bool byte_range(int v, int lo) {
    return v >= lo && v <= 255;
}

// The first field lands in the lowest byte: kw = 3, kh = 3, s0 = 1 give 0x010303 in the low three
// bytes. Values must be within 0..255, since a larger or negative one would spill into its
// neighbours' bytes. The pointer is only a carrier for the number and must not be dereferenced.
void* encode(const Im2colParams& p) {
    const int v[8] = {p.kw, p.kh, p.s0, p.s1, p.p0, p.p1, p.d0, p.d1};
    uint64_t u = 0;
    for (int i = 0; i < 8; i++) {
        u |= static_cast<uint64_t>(v[i]) << (8 * i);
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(u));
}

Im2colParams decode(void* userdata) {
    const uint64_t u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userdata));
    int v[8];
    for (int i = 0; i < 8; i++) {
        v[i] = static_cast<int>((u >> (8 * i)) & 0xff);
    }
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

// Dilation stretches the kernel to d * (k - 1) + 1 inputs. For in = 64, k = 3, p = 1, d = 1 the
// numerator is 63, giving 64 outputs at s = 1 and 32 at s = 2.
int64_t out_extent(int64_t in, int k, int s, int p, int d) {
    return (in + 2 * p - static_cast<int64_t>(d) * (k - 1) - 1) / s + 1;
}

}  // namespace

bool ggml_im2col_rows_supported(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1, int d0,
                                int d1) {
    if (sizeof(uintptr_t) < 8) {
        return false;
    }
    // Only the elements within a row must be adjacent, because the gather indexes a row as a float
    // array; the outer dimensions are walked by their byte strides.
    if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float)) {
        return false;
    }
    if (w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_F32) {
        return false;
    }
    if (!ggml_is_contiguous(w) || w->ne[2] != x->ne[2]) {
        return false;
    }
    // Capped before narrowing to int, so a huge extent cannot wrap into the valid range; 256 then
    // fails the byte check.
    const int kw = static_cast<int>(std::min<int64_t>(w->ne[0], 256));
    const int kh = static_cast<int>(std::min<int64_t>(w->ne[1], 256));
    if (!byte_range(kw, 1) || !byte_range(kh, 1) || !byte_range(s0, 1) || !byte_range(s1, 1) ||
        !byte_range(p0, 0) || !byte_range(p1, 0) || !byte_range(d0, 1) || !byte_range(d1, 1)) {
        return false;
    }
    return out_extent(x->ne[0], kw, s0, p0, d0) > 0 && out_extent(x->ne[1], kh, s1, p1, d1) > 0;
}

ggml_tensor* ggml_im2col_rows(ggml_context* ctx, ggml_tensor* x, int KW, int KH, int s0, int s1, int p0, int p1,
                              int d0, int d1) {
    const int64_t OW = out_extent(x->ne[0], KW, s0, p0, d0);
    const int64_t OH = out_extent(x->ne[1], KH, s1, p1, d1);
    ggml_tensor* args[] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F16, x->ne[2] * KH * KW, OW, OH, x->ne[3], args, 1,
                          ggml_compute_forward_im2col_rows, GGML_N_TASKS_MAX,
                          encode({KW, KH, s0, s1, p0, p1, d0, d1}));
}

ggml_tensor* ggml_conv_2d_rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s0, int s1, int p0, int p1,
                               int d0, int d1) {
    if (!ggml_im2col_rows_supported(w, x, s0, s1, p0, p1, d0, d1)) {
        return ggml_conv_2d(ctx, w, x, s0, s1, p0, p1, d0, d1);
    }
    ggml_tensor* im = ggml_im2col_rows(ctx, x, static_cast<int>(w->ne[0]), static_cast<int>(w->ne[1]), s0, s1, p0,
                                       p1, d0, d1);
    const int64_t K = im->ne[0], OW = im->ne[1], OH = im->ne[2], N = im->ne[3], OC = w->ne[3];
    // With the patches as first operand the result is {OW * OH * N, OC}, one row per output
    // channel.
    ggml_tensor* r = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, im, K, OW * OH * N), ggml_reshape_2d(ctx, w, K, OC));
    if (N == 1) {
        // The product's rows are already the output channels' planes.
        return ggml_reshape_4d(ctx, r, OW, OH, OC, 1);
    }
    // For several images the channel axis is outermost, so the last two axes are swapped;
    // ggml_cont then writes the permuted view out densely.
    r = ggml_reshape_4d(ctx, r, OW, OH, N, OC);
    return ggml_cont(ctx, ggml_permute(ctx, r, 0, 1, 3, 2));
}

void ggml_compute_forward_im2col_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    const Im2colParams p = decode(userdata);
    const int64_t IW = x->ne[0], IH = x->ne[1], IC = x->ne[2];
    const int64_t K = dst->ne[0], OW = dst->ne[1], OH = dst->ne[2], N = dst->ne[3];
    const int64_t KK = static_cast<int64_t>(p.kh) * p.kw;

    // Whole output rows per thread: no two threads write the same patch row.
    const int64_t rows = OH * N;
    // Rounded up, so late threads may get fewer rows or none: 10 rows on 4 threads split 3, 3, 3,
    // 1.
    const int64_t per  = (rows + nth - 1) / nth;
    const int64_t r0   = std::min<int64_t>(rows, per * ith);
    const int64_t r1   = std::min<int64_t>(rows, r0 + per);

    // A block of B patch rows is gathered in F32 (each input row segment
    // read once per kernel tap, one cache line for B = 16), then converted
    // row by row.
    constexpr int64_t B = 16;
    // Kept between calls and only ever grown. Old contents do no harm, as each patch row in use is
    // fully written, padding included, before its conversion.
    thread_local std::vector<float> buf;
    if (static_cast<int64_t>(buf.size()) < B * K) {
        buf.resize(static_cast<size_t>(B * K));
    }
    float* const g       = buf.data();
    ggml_fp16_t* const o = static_cast<ggml_fp16_t*>(dst->data);

    for (int64_t r = r0; r < r1; r++) {
        const int64_t n  = r / OH;
        const int64_t oh = r % OH;
        for (int64_t ow0 = 0; ow0 < OW; ow0 += B) {
            const int64_t nb = std::min(B, OW - ow0);
            for (int64_t ic = 0; ic < IC; ic++) {
                const char* plane = static_cast<const char*>(x->data) + ic * x->nb[2] + n * x->nb[3];
                for (int ky = 0; ky < p.kh; ky++) {
                    const int64_t iy  = oh * p.s1 + static_cast<int64_t>(ky) * p.d1 - p.p1;
                    // Taps are ordered kx fastest, then ky, then channel, matching the flattened
                    // contiguous kernel; changing this order would pair weights with the wrong
                    // inputs.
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
            ggml_fp16_t* out = o + ((n * OH + oh) * OW + ow0) * K;
            for (int64_t j = 0; j < nb; j++) {
                ggml_cpu_fp32_to_fp16(g + j * K, out + j * K, K);
            }
        }
    }
}
