#include "core/kernels/ggml_gelu_precise.h"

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

typedef float gelu_vec __attribute__((vector_size(16)));
typedef int32_t gelu_ivec __attribute__((vector_size(16)));

// exp(x) for |x| <= 87 in four lanes: 2^n times a degree-7 polynomial of
// the rest (n = x / ln 2 rounded; ln 2 split in two parts so the rest is
// exact), within two ulp of the correctly rounded value.
inline gelu_vec exp8(gelu_vec x) {
    const gelu_vec t  = x * 1.44269504088896341f + 0.5f;
    gelu_vec n        = __builtin_convertvector(__builtin_convertvector(t, gelu_ivec), gelu_vec);
    n                 = n - __builtin_convertvector((n > t) & 1, gelu_vec);  // floor
    const gelu_vec r  = x - n * 0.693359375f + n * 2.12194440e-4f;
    gelu_vec p        = r * 1.9875691500e-4f + 1.3981999507e-3f;
    p                 = p * r + 8.3334519073e-3f;
    p                 = p * r + 4.1665795894e-2f;
    p                 = p * r + 1.6666665459e-1f;
    p                 = p * r + 5.0000001201e-1f;
    p                 = p * r * r + r + 1.0f;
    const gelu_ivec e = (__builtin_convertvector(n, gelu_ivec) + 127) << 23;
    gelu_vec scale;
    __builtin_memcpy(&scale, &e, sizeof(scale));
    return p * scale;
}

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
