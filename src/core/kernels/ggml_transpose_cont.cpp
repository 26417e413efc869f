#include "core/kernels/ggml_transpose_cont.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/kernels/cpu_isa.h"
#include "core/kernels/ggml_checked.h"
#include "core/kernels/graph_backend.h"
#include "core/kernels/isa/isa_kernels.h"

namespace {

using BlockFn = void (*)(const float*, int64_t, float*, int64_t, int64_t, int64_t, int64_t, int64_t);

// The widest form the CPU runs.
BlockFn block_form() {
#if defined(QD_GEMM_X86)
    if (qd_cpu_avx512()) return qd_transpose_block_avx512;
    if (qd_cpu_avx2()) return qd_transpose_block_avx2;
#endif
    return qd_transpose_block_generic;
}

// Source columns per work item: the destination rows of one strip (64 x
// B floats) and the source lines it reads (B lines of 256 bytes) stay in
// the L2 cache.
constexpr int64_t kStrip = 64;

}  // namespace

bool ggml_transpose_cont_supported(const ggml_tensor* x) {
    return x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && x->ne[0] > 0 && x->ne[1] > 0;
}

ggml_tensor* ggml_transpose_cont(ggml_context* ctx, ggml_tensor* x) {
    GGML_ASSERT(ggml_transpose_cont_supported(x));
    ggml_tensor* args[] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[1], x->ne[0], x->ne[2], x->ne[3], args, 1,
                          ggml_compute_forward_transpose_cont, GGML_N_TASKS_MAX, nullptr);
}

void ggml_compute_forward_transpose_cont(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t A = x->ne[0], B = x->ne[1], planes = x->ne[2] * x->ne[3];
    const int64_t strips = (A + kStrip - 1) / kStrip;
    // Few source columns (channel rows turned back into planes: a few
    // hundred columns, a long way down) would leave most threads without a
    // strip: the rows are then split too, into blocks of a multiple of four.
    int64_t bsize = B;
    if (planes * strips < 8 * nth) {
        const int64_t parts = std::min((B + 63) / 64, (8 * nth + planes * strips - 1) / (planes * strips));
        bsize               = ((B + parts - 1) / parts + 3) / 4 * 4;
    }
    const int64_t bblocks = (B + bsize - 1) / bsize;
    const BlockFn block   = block_form();
    // src(a, b) = s[b * A + a] -> dst(b, a) = d[a * B + b], per plane; work
    // items are (plane, strip of source columns, block of source rows),
    // dealt round robin.
    for (int64_t item = ith; item < planes * strips * bblocks; item += nth) {
        const int64_t bb = item % bblocks, rest = item / bblocks;
        const int64_t plane = rest / strips, a0 = (rest % strips) * kStrip, a1 = std::min(A, a0 + kStrip);
        const int64_t b0 = bb * bsize, b1 = std::min(B, b0 + bsize);
        const float* s = static_cast<const float*>(x->data) + plane * A * B;
        float* d       = static_cast<float*>(dst->data) + plane * A * B;
        block(s, A, d, B, a0, a1, b0, b1);
    }
}

ggml_tensor* ggml_ext_planes_to_tokens(ggml_context* ctx, ggml_tensor* x) {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    if (ggml_ext_context_on_cpu(ctx) && ggml_transpose_cont_supported(x)) {
        return ggml_transpose_cont(ctx, ggml_reshape_3d(ctx, x, W * H, C, N));
    }
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));
    return ggml_reshape_3d(ctx, x, C, W * H, N);
}

ggml_tensor* ggml_ext_tokens_to_planes(ggml_context* ctx, ggml_tensor* a, int64_t W, int64_t H) {
    const int64_t C = a->ne[0], N = a->ne[2];
    if (ggml_ext_context_on_cpu(ctx) && ggml_transpose_cont_supported(a)) {
        return ggml_reshape_4d(ctx, ggml_transpose_cont(ctx, a), W, H, C, N);
    }
    a = ggml_cont(ctx, ggml_permute(ctx, a, 1, 0, 2, 3));
    return ggml_reshape_4d(ctx, a, W, H, C, N);
}

bool ggml_concat_rows_supported(const ggml_tensor* a, const ggml_tensor* b, int dim) {
    if (dim < 1 || dim > 3 || a->type != b->type || ggml_blck_size(a->type) != 1 ||
        a->nb[0] != ggml_type_size(a->type) || b->nb[0] != ggml_type_size(b->type)) {
        return false;
    }
    for (int i = 0; i < 4; i++) {
        if (i != dim && a->ne[i] != b->ne[i]) {
            return false;
        }
    }
    return true;
}

ggml_tensor* ggml_concat_rows(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int dim) {
    GGML_ASSERT(ggml_concat_rows_supported(a, b, dim));
    int64_t ne[4] = {a->ne[0], a->ne[1], a->ne[2], a->ne[3]};
    ne[dim] += b->ne[dim];
    ggml_tensor* args[] = {a, b};
    return ggml_custom_4d(ctx, a->type, ne[0], ne[1], ne[2], ne[3], args, 2, ggml_compute_forward_concat_rows,
                          GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<intptr_t>(dim)));
}

void ggml_compute_forward_concat_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* a = dst->src[0];
    const ggml_tensor* b = dst->src[1];
    const int dim        = static_cast<int>(reinterpret_cast<intptr_t>(userdata));
    const int64_t r1 = dst->ne[1], r2 = dst->ne[2], rows = ggml_nrows(dst);
    const size_t row = static_cast<size_t>(dst->ne[0]) * ggml_type_size(dst->type);
    // Each thread copies one contiguous run of whole output rows.
    const int64_t first = rows * ith / nth, last = rows * (ith + 1) / nth;
    for (int64_t r = first; r < last; r++) {
        int64_t i[4]         = {0, r % r1, (r / r1) % r2, r / (r1 * r2)};
        const ggml_tensor* s = a;
        if (i[dim] >= a->ne[dim]) {
            s = b;
            i[dim] -= a->ne[dim];
        }
        std::memcpy(static_cast<char*>(dst->data) + static_cast<size_t>(r) * row,
                    static_cast<const char*>(s->data) + i[1] * s->nb[1] + i[2] * s->nb[2] + i[3] * s->nb[3], row);
    }
}

ggml_tensor* ggml_ext_concat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int dim) {
    if (ggml_ext_context_on_cpu(ctx) && ggml_concat_rows_supported(a, b, dim)) {
        return ggml_concat_rows(ctx, a, b, dim);
    }
    return ggml_concat(ctx, a, b, dim);
}

bool ggml_upscale_nearest2_supported(const ggml_tensor* x) {
    return x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && x->ne[0] > 0 && x->ne[1] > 0;
}

ggml_tensor* ggml_upscale_nearest2(ggml_context* ctx, ggml_tensor* x) {
    GGML_ASSERT(ggml_upscale_nearest2_supported(x));
    ggml_tensor* args[] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, 2 * x->ne[0], 2 * x->ne[1], x->ne[2], x->ne[3], args, 1,
                          ggml_compute_forward_upscale_nearest2, GGML_N_TASKS_MAX, nullptr);
}

void ggml_compute_forward_upscale_nearest2(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t W = x->ne[0], rows = ggml_nrows(x);
    const float* s = static_cast<const float*>(x->data);
    float* d       = static_cast<float*>(dst->data);
    // Each thread doubles one contiguous run of input rows: input row r
    // becomes output rows 2r and 2r + 1 (the planes' rows follow each other
    // in both tensors), both written in the one pass over it.
    const int64_t first = rows * ith / nth, last = rows * (ith + 1) / nth;
    for (int64_t r = first; r < last; r++) {
        const float* in = s + r * W;
        float* out      = d + 2 * r * 2 * W;
        int64_t i       = 0;
#if defined(__SSE2__)
        for (; i + 4 <= W; i += 4) {
            const __m128 v  = _mm_loadu_ps(in + i);
            const __m128 lo = _mm_unpacklo_ps(v, v), hi = _mm_unpackhi_ps(v, v);
            _mm_storeu_ps(out + 2 * i, lo);
            _mm_storeu_ps(out + 2 * i + 4, hi);
            _mm_storeu_ps(out + 2 * W + 2 * i, lo);
            _mm_storeu_ps(out + 2 * W + 2 * i + 4, hi);
        }
#endif
        for (; i < W; i++) {
            out[2 * i] = out[2 * i + 1] = out[2 * W + 2 * i] = out[2 * W + 2 * i + 1] = in[i];
        }
    }
}

ggml_tensor* ggml_ext_upscale_nearest2(ggml_context* ctx, ggml_tensor* x) {
    if (ggml_ext_context_on_cpu(ctx) && ggml_upscale_nearest2_supported(x)) {
        return ggml_upscale_nearest2(ctx, x);
    }
    return ggml_upscale(ctx, x, 2, GGML_SCALE_MODE_NEAREST);
}
