/*
 * Builds a layer normalisation node for ggml's graph and runs it on the CPU threads. The builder
 * asserts the support check, then stores the sources and epsilon in a custom node. When the graph
 * runs, each thread works out its own rows from its index, gathers their pointers in small batches
 * and passes them to the row kernel chosen for the CPU. Threads share only the sources they read,
 * as their output rows are disjoint.
 */
#include "core/kernels/ggml_layer_norm_rows.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/kernels/cpu_isa.h"
#include "core/kernels/isa/isa_kernels.h"

namespace {

using RowsFn = void (*)(const float* const*, float* const*, int, int64_t, float, const float*, const float*);

// The widest form the CPU runs (all give the same bits).
RowsFn rows_form() {
#if defined(QD_GEMM_X86)
    if (qd_cpu_avx512()) return qd_layer_norm_rows_avx512;
    if (qd_cpu_avx2()) return qd_layer_norm_rows_avx2;
#endif
    return qd_layer_norm_rows_generic;
}

bool is_row_vector(const ggml_tensor* t, int64_t n) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

void* encode_eps(float eps) {
    uint32_t e;
    std::memcpy(&e, &eps, sizeof(e));
    return reinterpret_cast<void*>(static_cast<uintptr_t>(e));
}

float decode_eps(void* userdata) {
    const uint32_t e = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
    float eps;
    std::memcpy(&eps, &e, sizeof(eps));
    return eps;
}

}  // namespace

bool ggml_layer_norm_affine_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
    if (sizeof(uintptr_t) < 4 || x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[0] <= 0) {
        return false;
    }
    return w != nullptr && is_row_vector(w, x->ne[0]) && (b == nullptr || is_row_vector(b, x->ne[0]));
}

ggml_tensor* ggml_layer_norm_affine(ggml_context* ctx, ggml_tensor* x, float eps, ggml_tensor* w, ggml_tensor* b) {
    GGML_ASSERT(ggml_layer_norm_affine_supported(x, w, b));
    // The bias comes last so that a count of 2 drops it, leaving src[2] null for the kernel to
    // test.
    ggml_tensor* args[] = {x, w, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, b != nullptr ? 3 : 2,
                          ggml_compute_forward_layer_norm_affine, GGML_N_TASKS_MAX, encode_eps(eps));
}

void ggml_compute_forward_layer_norm_affine(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    const auto* w        = static_cast<const float*>(dst->src[1]->data);
    const auto* b        = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const float eps      = decode_eps(userdata);
    const int64_t n = x->ne[0], r1 = x->ne[1], r2 = x->ne[2], rows = ggml_nrows(x);
    // Each thread takes one contiguous run of rows (sequential reads).
    const int64_t first = rows * ith / nth, last = rows * (ith + 1) / nth;
    const RowsFn form = rows_form();
    // Rows handed over a few at a time (the wider forms run two side by
    // side).
    constexpr int kBatch = 8;
    const float* xs[kBatch];
    float* ys[kBatch];
    int have = 0;
    for (int64_t r = first; r < last; r++) {
        // Splits the flat row number into indices for the strides: with ne1 = 4 and ne2 = 3, row
        // 17 gives i1 = 1, i2 = 1, i3 = 1.
        const int64_t i1 = r % r1, i2 = (r / r1) % r2, i3 = r / (r1 * r2);
        xs[have]         = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] +
                                                          i2 * x->nb[2] + i3 * x->nb[3]);
        ys[have++]       = static_cast<float*>(dst->data) + r * n;
        // The second test flushes a short final batch: 19 rows go out as 8, 8 and 3.
        if (have == kBatch || r + 1 == last) {
            form(xs, ys, have, n, eps, w, b);
            have = 0;
        }
    }
}
