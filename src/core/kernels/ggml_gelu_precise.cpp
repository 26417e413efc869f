#include "core/kernels/ggml_gelu_precise.h"

#include "core/kernels/vec_exp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

bool ggml_gelu_precise_rows_supported(const ggml_tensor* x) {
    return x->type == GGML_TYPE_F32 && ggml_is_contiguous(x);
}

ggml_tensor* ggml_gelu_precise_rows(ggml_context* ctx, ggml_tensor* x) {
    GGML_ASSERT(ggml_gelu_precise_rows_supported(x));
    ggml_tensor* args[] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 1,
                          ggml_compute_forward_gelu_precise_rows, GGML_N_TASKS_MAX, nullptr);
}

namespace {

using gelu_vec = qd_vec::f4;
using qd_vec::exp8;

// GELU of four values: 0.5 (1 + tanh(u)) is 1 / (1 + exp(-2u)), computed
// in that form (no tanh call per element); u is clamped where the result
// is 0 or 1 to F32 precision already.
inline gelu_vec gelu8(gelu_vec v) {
    const gelu_vec inner = (v * v * 0.044715f + 1.0f) * v;
    gelu_vec m2u         = inner * (-2.0f * 0.7978845608028654f);
    m2u                  = m2u > 87.0f ? 87.0f : m2u;
    m2u                  = m2u < -87.0f ? -87.0f : m2u;
    return v / (exp8(m2u) + 1.0f);
}

}  // namespace

void ggml_compute_forward_gelu_precise_rows(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* x = dst->src[0];
    const int64_t n      = ggml_nelements(x);
    // Blocks of 16 floats per thread boundary: no two threads write one
    // cache line.
    const int64_t blocks = (n + 15) / 16, per = (blocks + nth - 1) / nth;
    const int64_t i0 = std::min(n, per * ith * 16), i1 = std::min(n, per * (ith + 1) * 16);
    const auto* in = static_cast<const float*>(x->data);
    auto* out      = static_cast<float*>(dst->data);
    int64_t i      = i0;
    for (; i + 4 <= i1; i += 4) {
        gelu_vec v;
        __builtin_memcpy(&v, in + i, sizeof(v));
        v = gelu8(v);
        __builtin_memcpy(out + i, &v, sizeof(v));
    }
    if (i < i1) {
        // The tail through the same lanes: every element gets the same
        // result wherever the threads' ranges end.
        float buf[4] = {};
        std::copy(in + i, in + i1, buf);
        gelu_vec v;
        __builtin_memcpy(&v, buf, sizeof(v));
        v = gelu8(v);
        __builtin_memcpy(buf, &v, sizeof(v));
        std::copy(buf, buf + (i1 - i), out + i);
    }
}
