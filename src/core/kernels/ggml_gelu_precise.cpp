#include "core/kernels/ggml_gelu_precise.h"

#include "core/kernels/cpu_isa.h"
#include "core/kernels/isa/isa_kernels.h"
#include "core/kernels/vec_exp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

using gelu_vec = qd_vec::f4;
using qd_vec::exp8;

using GeluRowsFn = void (*)(const float*, float*, int64_t);

// The widest GELU form the CPU runs (all give the same bits): the
// exponential and the division per element make the pass compute-bound in
// four lanes.
GeluRowsFn gelu_form() {
#if defined(QD_GEMM_X86)
    if (qd_cpu_avx512()) return qd_gelu_rows_avx512;
    if (qd_cpu_avx2()) return qd_gelu_rows_avx2;
#endif
    return qd_gelu_rows_generic;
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
    // Blocks of 16 floats per thread boundary (no two threads write one
    // cache line); every element's value is its own, wherever a range ends.
    const int64_t n = ggml_nelements(dst), blocks = (n + 15) / 16, per = (blocks + nth - 1) / nth;
    const int64_t i0 = std::min(n, per * ith * 16), i1 = std::min(n, per * (ith + 1) * 16);
    if (i0 < i1) {
        gelu_form()(static_cast<const float*>(dst->src[0]->data) + i0, static_cast<float*>(dst->data) + i0, i1 - i0);
    }
}

bool ggml_concat_gelu_precise_rows_supported(const ggml_tensor* a, const ggml_tensor* x) {
    return a->type == GGML_TYPE_F32 && x->type == GGML_TYPE_F32 && a->nb[0] == sizeof(float) &&
           x->nb[0] == sizeof(float) && a->ne[0] > 0 && x->ne[0] > 0 && a->ne[1] == x->ne[1] &&
           a->ne[2] == x->ne[2] && a->ne[3] == x->ne[3];
}

ggml_tensor* ggml_concat_gelu_precise_rows(ggml_context* ctx, ggml_tensor* a, ggml_tensor* x) {
    GGML_ASSERT(ggml_concat_gelu_precise_rows_supported(a, x));
    ggml_tensor* args[] = {a, x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[0] + x->ne[0], a->ne[1], a->ne[2], a->ne[3], args, 2,
                          ggml_compute_forward_concat_gelu_precise_rows, GGML_N_TASKS_MAX, nullptr);
}

void ggml_compute_forward_concat_gelu_precise_rows(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* a = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const int64_t na = a->ne[0], nx = x->ne[0], r1 = a->ne[1], r2 = a->ne[2], rows = ggml_nrows(dst);
    // Each thread takes one contiguous run of whole rows.
    const int64_t first = rows * ith / nth, last = rows * (ith + 1) / nth;
    const GeluRowsFn form = gelu_form();
    for (int64_t r = first; r < last; r++) {
        const int64_t i1 = r % r1, i2 = (r / r1) % r2, i3 = r / (r1 * r2);
        const char* ar = static_cast<const char*>(a->data) + i1 * a->nb[1] + i2 * a->nb[2] + i3 * a->nb[3];
        const char* xr = static_cast<const char*>(x->data) + i1 * x->nb[1] + i2 * x->nb[2] + i3 * x->nb[3];
        float* out     = static_cast<float*>(dst->data) + r * (na + nx);
        std::memcpy(out, ar, static_cast<size_t>(na) * sizeof(float));
        form(reinterpret_cast<const float*>(xr), out + na, nx);
    }
}

void ggml_compute_forward_gelu_quick_rows(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const auto* in = static_cast<const float*>(dst->src[0]->data);
    lanes_part(in, in, static_cast<float*>(dst->data), ggml_nelements(dst), ith, nth, sigmoid_gate4<1702>);
}

void ggml_compute_forward_sigmoid_gate_rows(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    lanes_part(static_cast<const float*>(dst->src[0]->data), static_cast<const float*>(dst->src[1]->data),
               static_cast<float*>(dst->data), ggml_nelements(dst), ith, nth, sigmoid_gate4<1000>);
}
