#include "core/ggml_group_norm_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Group count (low 31 bits), the SiLU flag (bit 31) and epsilon (its F32
// bits, high 32 bits) in the node's userdata.
constexpr uint32_t kSiluBit = 0x80000000u;

void* encode(int groups, float eps, bool silu) {
    uint32_t e;
    std::memcpy(&e, &eps, sizeof(e));
    const uint32_t low = static_cast<uint32_t>(groups) | (silu ? kSiluBit : 0u);
    return reinterpret_cast<void*>(static_cast<uintptr_t>((static_cast<uint64_t>(e) << 32) | low));
}

void decode(void* userdata, int* groups, float* eps, bool* silu) {
    const uint64_t u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userdata));
    *groups          = static_cast<int>(u & 0x7fffffffu);
    *silu            = (u & kSiluBit) != 0;
    const uint32_t e = static_cast<uint32_t>(u >> 32);
    std::memcpy(eps, &e, sizeof(*eps));
}

// Sixteen F32 lanes (four SSE registers on the generic build).
typedef float lanes16 __attribute__((vector_size(64), aligned(4), may_alias));
typedef int32_t ilanes16 __attribute__((vector_size(64), aligned(4), may_alias));
constexpr int64_t kLanes = 16;

// exp(t) for t in [-87.3, 88.3] (the caller clamps): t = n ln2 + r with r in
// +-ln2/2 (ln2 in two parts), a degree-6 polynomial for exp(r) and 2^n from
// the exponent bits; about 2 ulp.
lanes16 exp_lanes(lanes16 t) {
    const lanes16 round = (lanes16){} + 12582912.0f;  // 1.5 * 2^23: rounds to an integer
    const lanes16 n     = (t * 1.44269504088896341f + round) - round;
    const lanes16 r     = (t - n * 0.693359375f) - n * -2.12194440e-4f;
    lanes16 p           = (lanes16){} + 1.9875691500e-4f;
    p                   = p * r + 1.3981999507e-3f;
    p                   = p * r + 8.3334519073e-3f;
    p                   = p * r + 4.1665795894e-2f;
    p                   = p * r + 1.6666665459e-1f;
    p                   = p * r + 5.0000001201e-1f;
    const lanes16 e     = p * r * r + r + 1.0f;
    const ilanes16 bits = (__builtin_convertvector(n, ilanes16) + 127) << 23;
    lanes16 scale;
    std::memcpy(&scale, &bits, sizeof(scale));
    return e * scale;
}

// x * sigmoid(x) = x / (1 + exp(-x)); exp's argument clamped to where it
// stays finite and normal (the result is then x or -0 to F32 precision).
lanes16 silu_lanes(lanes16 x) {
    lanes16 t = -x;
    t         = t < -87.3f ? (lanes16){} - 87.3f : t;
    t         = t > 88.3f ? (lanes16){} + 88.3f : t;
    return x / (exp_lanes(t) + 1.0f);
}

float silu_scalar(float x) {
    lanes16 v = (lanes16){} + x;
    return silu_lanes(v)[0];
}

bool is_channel_vector(const ggml_tensor* t, int64_t C) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == C;
}

}  // namespace

bool ggml_group_norm_affine_supported(const ggml_tensor* x, int groups, const ggml_tensor* w, const ggml_tensor* b) {
    if (sizeof(uintptr_t) < 8 || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) {
        return false;
    }
    const int64_t C = x->ne[2];
    return groups > 0 && C >= groups && is_channel_vector(w, C) && is_channel_vector(b, C);
}

ggml_tensor* ggml_group_norm_affine(ggml_context* ctx, ggml_tensor* x, int groups, float eps, ggml_tensor* w,
                                    ggml_tensor* b, bool silu) {
    GGML_ASSERT(ggml_group_norm_affine_supported(x, groups, w, b));
    ggml_tensor* args[] = {x, w, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3,
                          ggml_compute_forward_group_norm_affine, GGML_N_TASKS_MAX, encode(groups, eps, silu));
}

void ggml_compute_forward_group_norm_affine(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    const auto* w        = static_cast<const float*>(dst->src[1]->data);
    const auto* b        = static_cast<const float*>(dst->src[2]->data);
    int groups           = 0;
    float eps            = 0.0f;
    bool silu            = false;
    decode(userdata, &groups, &eps, &silu);
    const int64_t plane = x->ne[0] * x->ne[1], C = x->ne[2], N = x->ne[3];
    const int64_t per   = (C + groups - 1) / groups;
    // (image, group) pairs dealt round robin.
    for (int64_t task = ith; task < N * groups; task += nth) {
        const int64_t n = task / groups, g = task % groups;
        const int64_t c0 = g * per, c1 = std::min<int64_t>(C, c0 + per);
        if (c0 >= c1) {
            continue;
        }
        const float* xs = static_cast<const float*>(x->data) + (n * C + c0) * plane;
        float* ys       = static_cast<float*>(dst->data) + (n * C + c0) * plane;
        const int64_t count = plane * (c1 - c0);
        // Sums per row of the width, in double, as ggml's group norm takes
        // them.
        const int64_t W = x->ne[0], rows = count / W;
        double sum = 0.0;
        for (int64_t r = 0; r < rows; r++) {
            double sumr = 0.0;
            for (int64_t i = 0; i < W; i++) {
                sumr += static_cast<double>(xs[r * W + i]);
            }
            sum += sumr;
        }
        const float mean = static_cast<float>(sum / static_cast<double>(count));
        double sum2      = 0.0;
        for (int64_t r = 0; r < rows; r++) {
            double sumr = 0.0;
            for (int64_t i = 0; i < W; i++) {
                const float v = xs[r * W + i] - mean;
                sumr += static_cast<double>(v * v);
            }
            sum2 += sumr;
        }
        const float variance = static_cast<float>(sum2 / static_cast<double>(count));
        const float scale    = 1.0f / sqrtf(variance + eps);
        for (int64_t c = c0; c < c1; c++) {
            const float wc = w[c], bc = b[c];
            const float* xr = xs + (c - c0) * plane;
            float* yr       = ys + (c - c0) * plane;
            if (silu) {
                // The same scale and shift, then SiLU while the values are
                // in registers: no pass of its own over the output.
                int64_t i = 0;
                for (; i + kLanes <= plane; i += kLanes) {
                    const lanes16 v = (*reinterpret_cast<const lanes16*>(xr + i) - mean) * scale;
                    const lanes16 t = v * wc;
                    *reinterpret_cast<lanes16*>(yr + i) = silu_lanes(t + bc);
                }
                for (; i < plane; i++) {
                    const float v = (xr[i] - mean) * scale;
                    const float t = v * wc;
                    yr[i]         = silu_scalar(t + bc);
                }
                continue;
            }
            for (int64_t i = 0; i < plane; i++) {
                const float v = (xr[i] - mean) * scale;
                const float t = v * wc;
                yr[i]         = t + bc;
            }
        }
    }
}
