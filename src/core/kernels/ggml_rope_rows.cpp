#include "core/kernels/ggml_rope_rows.h"

#include <algorithm>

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
    const int64_t d = x->ne[0], H = x->ne[1], L = x->ne[2], N = x->ne[3], half = d / 2;
    const int64_t rows = L * H * N;
    // Whole output rows per thread, in output order (sequential writes).
    const int64_t per = (rows + nth - 1) / nth;
    const int64_t r0 = std::min(rows, per * ith), r1 = std::min(rows, r0 + per);
    const auto* table = static_cast<const float*>(pe->data);
    for (int64_t r = r0; r < r1; r++) {
        const int64_t l = r % L, h = (r / L) % H, n = r / (L * H);
        const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + h * x->nb[1] +
                                                        l * x->nb[2] + n * x->nb[3]);
        const float* t = table + l * 2 * d;
        float* out     = static_cast<float*>(dst->data) + r * d;
        // Each output is a product pair summed after rounding both products,
        // as the broadcasting form computes it (the file is built without
        // contraction into fused multiply-adds).
        if (interleaved) {
            for (int64_t j = 0; j < half; j++) {
                const float x0 = in[2 * j], x1 = in[2 * j + 1];
                const float* c = t + 4 * j;
                out[2 * j]     = x0 * c[0] + x1 * c[1];
                out[2 * j + 1] = x0 * c[2] + x1 * c[3];
            }
        } else {
            for (int64_t j = 0; j < half; j++) {
                const float x0 = in[j], x1 = in[j + half];
                const float* c = t + 4 * j;
                out[j]        = x0 * c[0] + x1 * c[1];
                out[j + half] = x0 * c[2] + x1 * c[3];
            }
        }
    }
}
