#include "core/kernels/ggml_layer_norm_rows.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Sixteen F32 lanes as four 16-byte vectors, the width every baseline
// target has (SSE2, NEON): a single 64-byte GCC vector on a narrower target
// is kept in memory, and the accumulators went through the stack on every
// step. Lane i is element i % 4 of vector i / 4, so the sums are the same.
typedef float lanes4 __attribute__((vector_size(16), aligned(1), may_alias));
constexpr int64_t kLanes = 16;
constexpr int kVecs      = 4;

struct lanes16 {
    lanes4 v[kVecs];
};

inline lanes16 splat16(float x) {
    lanes16 r;
#pragma GCC unroll 4
    for (int k = 0; k < kVecs; k++) r.v[k] = (lanes4){} + x;
    return r;
}

inline lanes16 load16(const float* p) {
    lanes16 r;
#pragma GCC unroll 4
    for (int k = 0; k < kVecs; k++) r.v[k] = *reinterpret_cast<const lanes4*>(p + 4 * k);
    return r;
}

float lane_sum(const lanes16& a) {
    float s = 0.0f;
    for (int i = 0; i < kLanes; i++) s += a.v[i / 4][i % 4];
    return s;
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

// One row: mean, then the variance around it (both over the row while it
// is in the L1 cache), then the scaled and shifted output.
void norm_row(const float* x, float* y, int64_t n, float eps, const float* w, const float* b) {
    lanes16 acc = splat16(0.0f);
    int64_t i   = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const lanes16 v = load16(x + i);
#pragma GCC unroll 4
        for (int k = 0; k < kVecs; k++) acc.v[k] += v.v[k];
    }
    float sum = lane_sum(acc);
    for (; i < n; i++) sum += x[i];
    const float mean = sum / static_cast<float>(n);

    const lanes4 m = (lanes4){} + mean;
    acc            = splat16(0.0f);
    i              = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const lanes16 v = load16(x + i);
#pragma GCC unroll 4
        for (int k = 0; k < kVecs; k++) {
            const lanes4 d = v.v[k] - m;
            acc.v[k] += d * d;
        }
    }
    float sum2 = lane_sum(acc);
    for (; i < n; i++) sum2 += (x[i] - mean) * (x[i] - mean);
    const float scale = 1.0f / sqrtf(sum2 / static_cast<float>(n) + eps);

    const lanes4 sc = (lanes4){} + scale;
    i               = 0;
    if (b != nullptr) {
        for (; i + kLanes <= n; i += kLanes) {
#pragma GCC unroll 4
            for (int k = 0; k < kVecs; k++) {
                const int64_t at = i + 4 * k;
                const lanes4 v   = (*reinterpret_cast<const lanes4*>(x + at) - m) * sc;
                *reinterpret_cast<lanes4*>(y + at) =
                    v * *reinterpret_cast<const lanes4*>(w + at) + *reinterpret_cast<const lanes4*>(b + at);
            }
        }
        for (; i < n; i++) y[i] = (x[i] - mean) * scale * w[i] + b[i];
    } else {
        for (; i + kLanes <= n; i += kLanes) {
#pragma GCC unroll 4
            for (int k = 0; k < kVecs; k++) {
                const int64_t at = i + 4 * k;
                const lanes4 v   = (*reinterpret_cast<const lanes4*>(x + at) - m) * sc;
                *reinterpret_cast<lanes4*>(y + at) = v * *reinterpret_cast<const lanes4*>(w + at);
            }
        }
        for (; i < n; i++) y[i] = (x[i] - mean) * scale * w[i];
    }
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
    for (int64_t r = first; r < last; r++) {
        const int64_t i1 = r % r1, i2 = (r / r1) % r2, i3 = r / (r1 * r2);
        const auto* xr = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] +
                                                         i2 * x->nb[2] + i3 * x->nb[3]);
        norm_row(xr, static_cast<float*>(dst->data) + r * n, n, eps, w, b);
    }
}
