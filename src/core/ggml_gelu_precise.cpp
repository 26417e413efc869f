/*
 * Applies the tanh form of GELU to a dense F32 tensor through a custom node, whose threads each
 * handle their own range of the flat element array.
 */
#include "core/ggml_gelu_precise.h"

#include <algorithm>
#include <cmath>

bool ggml_gelu_precise_rows_supported(const ggml_tensor* x) {
    return x->type == GGML_TYPE_F32 && ggml_is_contiguous(x);
}

ggml_tensor* ggml_gelu_precise_rows(ggml_context* ctx, ggml_tensor* x) {
    GGML_ASSERT(ggml_gelu_precise_rows_supported(x));
    ggml_tensor* args[] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 1,
                          ggml_compute_forward_gelu_precise_rows, GGML_N_TASKS_MAX, nullptr);
}

void ggml_compute_forward_gelu_precise_rows(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* x = dst->src[0];
    const int64_t n      = ggml_nelements(x);
    // Blocks of 16 floats per thread boundary: no two threads write one
    // cache line.
    const int64_t blocks = (n + 15) / 16, per = (blocks + nth - 1) / nth;
    // For n = 100 and 4 threads, per is 2 blocks, so the ranges are 0..32, 32..64, 64..96 and
    // 96..100. The clamp to n leaves surplus threads an empty range.
    const int64_t i0 = std::min(n, per * ith * 16), i1 = std::min(n, per * (ith + 1) * 16);
    const auto* in = static_cast<const float*>(x->data);
    auto* out      = static_cast<float*>(dst->data);
    const float c  = 0.7978845608028654f;
    for (int64_t i = i0; i < i1; i++) {
        const float v = in[i];
        // Forms v + 0.044715 v^3; for v = 1 the result is about 0.841.
        float inner   = v * v * 0.044715f + 1.0f;
        inner         = inner * v;
        const float t = std::tanh(inner * c) * 0.5f + 0.5f;
        out[i]        = t * v;
    }
}
