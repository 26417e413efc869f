#include "core/kernels/ggml_gelu_precise.h"

#include "core/kernels/vec_exp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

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

// b / (1 + exp(-k a)); -k a is clamped to 87, where the result is 0 to F32
// precision already (and the exp stays in its range).
template <int kMilli>
inline gelu_vec sigmoid_gate4(gelu_vec a, gelu_vec b) {
    gelu_vec m = a * (-static_cast<float>(kMilli) / 1000.0f);
    m          = m > 87.0f ? 87.0f : m;
    m          = m < -87.0f ? -87.0f : m;
    return b / (exp8(m) + 1.0f);
}

// This thread's part of op(a, b) over n elements, four lanes at a time, in
// blocks of 16 floats per thread boundary (no two threads write one cache
// line); the tail goes through the same lanes, so every element gets the
// same result wherever the threads' ranges end.
template <typename Op>
void lanes_part(const float* a, const float* b, float* out, int64_t n, int ith, int nth, Op op) {
    const int64_t blocks = (n + 15) / 16, per = (blocks + nth - 1) / nth;
    const int64_t i0 = std::min(n, per * ith * 16), i1 = std::min(n, per * (ith + 1) * 16);
    int64_t i = i0;
    for (; i + 4 <= i1; i += 4) {
        gelu_vec va, vb;
        __builtin_memcpy(&va, a + i, sizeof(va));
        __builtin_memcpy(&vb, b + i, sizeof(vb));
        va = op(va, vb);
        __builtin_memcpy(out + i, &va, sizeof(va));
    }
    if (i < i1) {
        float ba[4] = {}, bb[4] = {};
        std::copy(a + i, a + i1, ba);
        std::copy(b + i, b + i1, bb);
        gelu_vec va, vb;
        __builtin_memcpy(&va, ba, sizeof(va));
        __builtin_memcpy(&vb, bb, sizeof(vb));
        va = op(va, vb);
        __builtin_memcpy(ba, &va, sizeof(va));
        std::copy(ba, ba + (i1 - i), out + i);
    }
}

}  // namespace

bool ggml_gelu_precise_rows_supported(const ggml_tensor* x) {
    return x->type == GGML_TYPE_F32 && ggml_is_contiguous(x);
}

ggml_tensor* ggml_gelu_precise_rows(ggml_context* ctx, ggml_tensor* x) {
    GGML_ASSERT(ggml_gelu_precise_rows_supported(x));
    ggml_tensor* args[] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 1,
                          ggml_compute_forward_gelu_precise_rows, GGML_N_TASKS_MAX, nullptr);
}

bool ggml_sigmoid_rows_supported(const ggml_tensor* a, const ggml_tensor* b) {
    return a->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32 && ggml_is_contiguous(a) && ggml_is_contiguous(b) &&
           ggml_are_same_shape(a, b);
}

ggml_tensor* ggml_gelu_quick_rows(ggml_context* ctx, ggml_tensor* x) {
    GGML_ASSERT(ggml_sigmoid_rows_supported(x, x));
    ggml_tensor* args[] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 1,
                          ggml_compute_forward_gelu_quick_rows, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* ggml_sigmoid_gate_rows(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    GGML_ASSERT(ggml_sigmoid_rows_supported(a, b));
    ggml_tensor* args[] = {a, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[0], a->ne[1], a->ne[2], a->ne[3], args, 2,
                          ggml_compute_forward_sigmoid_gate_rows, GGML_N_TASKS_MAX, nullptr);
}

void ggml_compute_forward_gelu_precise_rows(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const auto* in = static_cast<const float*>(dst->src[0]->data);
    lanes_part(in, in, static_cast<float*>(dst->data), ggml_nelements(dst), ith, nth,
               [](gelu_vec v, gelu_vec) { return gelu8(v); });
}

void ggml_compute_forward_gelu_quick_rows(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const auto* in = static_cast<const float*>(dst->src[0]->data);
    lanes_part(in, in, static_cast<float*>(dst->data), ggml_nelements(dst), ith, nth, sigmoid_gate4<1702>);
}

void ggml_compute_forward_sigmoid_gate_rows(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    lanes_part(static_cast<const float*>(dst->src[0]->data), static_cast<const float*>(dst->src[1]->data),
               static_cast<float*>(dst->data), ggml_nelements(dst), ith, nth, sigmoid_gate4<1000>);
}
