/*
 * Rotates rows of floats by a table of 2 x 2 matrices as custom ggml nodes, either directly or
 * after an RMS norm and a gain. Each builder asserts its support check, lists the operands as the
 * node's sources and packs its settings into the userdata pointer itself, so there is no settings
 * object to keep alive. When the graph runs, the callback reads the sources back by index, decodes
 * the settings and works on the output rows that ith and nth assign to it. Those ranges do not
 * overlap, so threads need no locking.
 */
#include "core/kernels/ggml_rope_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Sizes the stack buffer z in the norm callback (4 KiB of floats per thread); the support check
// refuses wider rows, so the buffer cannot overrun.
constexpr int64_t kMaxNormRopeWidth = 1024;

// Only the element stride is fixed: the callback walks a row as a plain float array but reaches
// rows through nb[1] to nb[3], so permuted views pass. The width must be even because elements
// rotate in pairs.
bool rows_of_f32(const ggml_tensor* x) {
    return x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[0] > 0 && x->ne[0] % 2 == 0;
}

// The rotation of one row z (d floats) by the token's table t into out.
inline void rotate_row(const float* z, const float* t, float* out, int64_t d, bool interleaved) {
    const int64_t half = d / 2;
    if (interleaved) {
        for (int64_t j = 0; j < half; j++) {
            const float x0 = z[2 * j], x1 = z[2 * j + 1];
            // Four table floats per pair. With d = 8 and split halves, j = 1 rotates z[1] and z[5]
            // by t[4] to t[7].
            const float* c = t + 4 * j;
            out[2 * j]     = x0 * c[0] + x1 * c[1];
            out[2 * j + 1] = x0 * c[2] + x1 * c[3];
        }
    } else {
        for (int64_t j = 0; j < half; j++) {
            const float x0 = z[j], x1 = z[j + half];
            const float* c = t + 4 * j;
            out[j]        = x0 * c[0] + x1 * c[1];
            out[j + half] = x0 * c[2] + x1 * c[3];
        }
    }
}

// eps's bits and the layout in the userdata pointer (64 bits wide where
// the operation is offered).
void* encode_norm_rope(float eps, bool interleaved) {
    uint32_t e;
    std::memcpy(&e, &eps, sizeof(e));
    // Two shifts by 16 because one shift by 32 would be undefined where uintptr_t has 32 bits, and
    // this must still compile there. The flag lands in bit 32.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(e) | (static_cast<uintptr_t>(interleaved) << 16 << 16));
}

void decode_norm_rope(void* userdata, float& eps, bool& interleaved) {
    const uintptr_t u = reinterpret_cast<uintptr_t>(userdata);
    const uint32_t e  = static_cast<uint32_t>(u & 0xffffffffu);
    std::memcpy(&eps, &e, sizeof(eps));
    interleaved = ((u >> 16 >> 16) & 1) != 0;
}

}  // namespace

// pe must be contiguous because the callback indexes it as one flat array. For d = 64 and 10
// tokens it has to be [2, 2, 32, 10].
bool ggml_rope_rows_supported(const ggml_tensor* x, const ggml_tensor* pe) {
    if (x->type != GGML_TYPE_F32 || pe->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) ||
        !ggml_is_contiguous(pe)) {
        return false;
    }
    const int64_t d = x->ne[0];
    return d > 0 && d % 2 == 0 && pe->ne[0] == 2 && pe->ne[1] == 2 && pe->ne[2] == d / 2 && pe->ne[3] == x->ne[2];
}

ggml_tensor* ggml_rope_rows(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe, bool interleaved) {
    GGML_ASSERT(ggml_rope_rows_supported(x, pe));
    ggml_tensor* args[] = {x, pe};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[2], x->ne[1] * x->ne[3], 1, args, 2,
                          ggml_compute_forward_rope_rows, GGML_N_TASKS_MAX,
                          reinterpret_cast<void*>(static_cast<intptr_t>(interleaved ? 1 : 0)));
}

void ggml_compute_forward_rope_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x  = dst->src[0];
    const ggml_tensor* pe = dst->src[1];
    const bool interleaved = reinterpret_cast<intptr_t>(userdata) != 0;
    const int64_t d = x->ne[0], H = x->ne[1], L = x->ne[2], N = x->ne[3];
    const int64_t rows = L * H * N;
    // Whole output rows per thread, in output order (sequential writes).
    const int64_t per = (rows + nth - 1) / nth;
    // Clamping both ends leaves late threads an empty range: 5 rows on 4 threads give per = 2, and
    // thread 3 gets 5 to 5.
    const int64_t r0 = std::min(rows, per * ith), r1 = std::min(rows, r0 + per);
    const auto* table = static_cast<const float*>(pe->data);
    for (int64_t r = r0; r < r1; r++) {
        // Tokens vary fastest, then heads, then the batch. With L = 10 and H = 8, row 95 is token
        // 5 of head 1 in batch 1.
        const int64_t l = r % L, h = (r / L) % H, n = r / (L * H);
        const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + h * x->nb[1] +
                                                        l * x->nb[2] + n * x->nb[3]);
        // One token's matrices take 2 * 2 * d / 2 = 2d floats.
        const float* t = table + l * 2 * d;
        float* out     = static_cast<float*>(dst->data) + r * d;
        // Each output is a product pair summed after rounding both products,
        // as the broadcasting form computes it (the file is built without
        // contraction into fused multiply-adds).
        rotate_row(in, t, out, d, interleaved);
    }
}

bool ggml_rms_norm_rope_rows_supported(const ggml_tensor* a, const ggml_tensor* wa, const ggml_tensor* b,
                                       const ggml_tensor* wb, const ggml_tensor* pe) {
    auto gain = [](const ggml_tensor* w, int64_t d) {
        return w != nullptr && w->type == GGML_TYPE_F32 && ggml_is_contiguous(w) && ggml_nelements(w) == d;
    };
    if (sizeof(uintptr_t) < 8 || !rows_of_f32(a) || !gain(wa, a->ne[0]) || a->ne[0] > kMaxNormRopeWidth ||
        pe->type != GGML_TYPE_F32 || !ggml_is_contiguous(pe)) {
        return false;
    }
    int64_t L = a->ne[2];
    if (b != nullptr) {
        // b may differ from a only in its token count, and it needs its own gain: a null wb fails
        // here.
        if (!rows_of_f32(b) || !gain(wb, a->ne[0]) || b->ne[0] != a->ne[0] || b->ne[1] != a->ne[1] ||
            b->ne[3] != a->ne[3]) {
            return false;
        }
        L += b->ne[2];
    }
    const int64_t d = a->ne[0];
    return pe->ne[0] == 2 && pe->ne[1] == 2 && pe->ne[2] == d / 2 && pe->ne[3] == L;
}

ggml_tensor* ggml_rms_norm_rope_rows(ggml_context* ctx, ggml_tensor* a, ggml_tensor* wa, ggml_tensor* b,
                                     ggml_tensor* wb, float eps, ggml_tensor* pe, bool interleaved) {
    GGML_ASSERT(ggml_rms_norm_rope_rows_supported(a, wa, b, wb, pe));
    // The optional pair comes last, so passing three operands drops it and pe stays at index 2
    // either way.
    ggml_tensor* args[] = {a, wa, pe, b, wb};
    const int64_t L     = a->ne[2] + (b != nullptr ? b->ne[2] : 0);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[0], L, a->ne[1] * a->ne[3], 1, args, b != nullptr ? 5 : 3,
                          ggml_compute_forward_rms_norm_rope_rows, GGML_N_TASKS_MAX,
                          encode_norm_rope(eps, interleaved));
}

void ggml_compute_forward_rms_norm_rope_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* a  = dst->src[0];
    const ggml_tensor* pe = dst->src[2];
    const ggml_tensor* b  = dst->src[3];
    const float* wa       = static_cast<const float*>(dst->src[1]->data);
    const float* wb       = b != nullptr ? static_cast<const float*>(dst->src[4]->data) : nullptr;
    float eps;
    bool interleaved;
    decode_norm_rope(userdata, eps, interleaved);
    const int64_t d = a->ne[0], H = a->ne[1], La = a->ne[2];
    const int64_t L = dst->ne[1], rows = L * H * a->ne[3];
    // Whole output rows per thread, in output order (sequential writes).
    const int64_t per = (rows + nth - 1) / nth;
    const int64_t r0 = std::min(rows, per * ith), r1 = std::min(rows, r0 + per);
    const auto* table = static_cast<const float*>(pe->data);
    // Rows in groups whose sums of squares run side by side: each row's sum
    // is its own chain of double additions in element order (as ggml's RMS
    // norm takes it), and independent chains hide the additions' latency.
    constexpr int kGroup = 8;
    float z[kMaxNormRopeWidth];
    for (int64_t g0 = r0; g0 < r1; g0 += kGroup) {
        const int n = static_cast<int>(std::min<int64_t>(kGroup, r1 - g0));
        const float* in[kGroup];
        const float* w[kGroup];
        for (int q = 0; q < n; q++) {
            const int64_t r = g0 + q, l = r % L, h = (r / L) % H, i3 = r / (L * H);
            // With La = 6, token 7 is row 1 of b.
            const bool first     = l < La;
            const ggml_tensor* s = first ? a : b;
            const int64_t ls     = first ? l : l - La;
            in[q] = reinterpret_cast<const float*>(static_cast<const char*>(s->data) + h * s->nb[1] + ls * s->nb[2] +
                                                   i3 * s->nb[3]);
            w[q]  = first ? wa : wb;
        }
        double sum[kGroup] = {};
        for (int64_t i = 0; i < d; i++) {
            for (int q = 0; q < n; q++) {
                // The square is rounded to float before it is widened; squaring in double would
                // change the low bits of the result.
                const float sq = in[q][i] * in[q][i];
                sum[q] += static_cast<double>(sq);
            }
        }
        for (int q = 0; q < n; q++) {
            const int64_t r  = g0 + q;
            const float mean = static_cast<float>(sum[q] / static_cast<double>(d));
            // A row 3, 4, 0, 0 with eps 0 has mean 6.25 and scale 0.4. A positive eps keeps an
            // all-zero row from dividing by zero.
            const float sc   = 1.0f / sqrtf(mean + eps);
            for (int64_t i = 0; i < d; i++) {
                // Scale and gain stay two separate float products, since merging them into one
                // factor would round differently.
                const float y = in[q][i] * sc;
                z[i]          = y * w[q][i];
            }
            // The table index is the token's place in the joined sequence, not its index within b,
            // so b's positions continue after a's.
            rotate_row(z, table + (r % L) * 2 * d, static_cast<float*>(dst->data) + r * d, d, interleaved);
        }
    }
}
