#include "core/kernels/ggml_snake_resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <vector>

namespace {

// The settings travel in the node's userdata pointer (eps in the low 32
// bits, the two ratios above it), so nothing outlives the graph.
static_assert(sizeof(void*) >= 8, "the settings travel in the userdata pointer");
constexpr int kMaxRatio = 0xffff;

void* pack(const SnakeResampleConfig& cfg) {
    uint32_t eps = 0;
    std::memcpy(&eps, &cfg.eps, sizeof(float));
    const uint64_t bits = uint64_t(eps) | uint64_t(cfg.up_ratio) << 32 | uint64_t(cfg.down_ratio) << 48;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(bits));
}

SnakeResampleConfig unpack(const void* userdata) {
    const uint64_t bits = reinterpret_cast<uintptr_t>(userdata);
    SnakeResampleConfig cfg;
    const uint32_t eps = static_cast<uint32_t>(bits);
    std::memcpy(&cfg.eps, &eps, sizeof(float));
    cfg.up_ratio   = static_cast<int>((bits >> 32) & kMaxRatio);
    cfg.down_ratio = static_cast<int>((bits >> 48) & kMaxRatio);
    return cfg;
}

bool is_f32_vector(const ggml_tensor* t, int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

// Replicate padding in front of the low-pass filter: the filter is centred
// on its output sample, an even one a half sample to the right.
int down_left_pad(int taps) { return taps % 2 == 0 ? taps / 2 - 1 : taps / 2; }

// sin(x)^2 for |x| <= 8192 without branches (the loop over a row
// vectorizes): x reduced by multiples of pi/4 in three exact parts, then the
// sine or cosine polynomial of the rest; the square needs no sign.
inline float sin_squared(float x) {
    const float ax = std::fabs(x);
    int j          = static_cast<int>(ax * 1.27323954473516f);
    j += j & 1;
    const float y = static_cast<float>(j);
    const float r = ((ax - y * 0.78515625f) - y * 2.4187564849853515625e-4f) - y * 3.77489497744594108e-8f;
    const float z = r * r;
    const float sn = ((-1.9515295891e-4f * z + 8.3321608736e-3f) * z - 1.6666654611e-1f) * z * r + r;
    const float cs = ((2.443315711809948e-5f * z - 1.388731625493765e-3f) * z + 4.166664568298827e-2f) * z * z -
                     0.5f * z + 1.0f;
    const float v = (j & 2) ? cs : sn;
    return v * v;
}

}  // namespace

int64_t ggml_snake_resample_length(int64_t T, int up_taps, int down_taps, const SnakeResampleConfig& cfg) {
    if (T < 1 || cfg.up_ratio < 1 || cfg.down_ratio < 1 || up_taps < cfg.up_ratio || down_taps < 1) {
        return 0;
    }
    // The up-sampled signal has up_ratio T samples; padded by down_taps - 1
    // in all, the strided low-pass leaves this many.
    return (cfg.up_ratio * T - 1) / cfg.down_ratio + 1;
}

bool ggml_snake_resample_supported(const ggml_tensor* x, const ggml_tensor* up_filter, const ggml_tensor* down_filter,
                                   const ggml_tensor* alpha, const ggml_tensor* beta, const SnakeResampleConfig& cfg) {
    if (x == nullptr || x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[3] != 1) {
        return false;
    }
    if (up_filter == nullptr || down_filter == nullptr) {
        return false;
    }
    const int64_t ku = ggml_nelements(up_filter), kd = ggml_nelements(down_filter);
    if (!is_f32_vector(up_filter, ku) || !is_f32_vector(down_filter, kd) || ku > (1 << 20) || kd > (1 << 20)) {
        return false;
    }
    if (!is_f32_vector(alpha, x->ne[1]) || !is_f32_vector(beta, x->ne[1])) {
        return false;
    }
    return cfg.up_ratio <= kMaxRatio && cfg.down_ratio <= kMaxRatio &&
           ggml_snake_resample_length(x->ne[0], static_cast<int>(ku), static_cast<int>(kd), cfg) > 0;
}

ggml_tensor* ggml_snake_resample(ggml_context* ctx, ggml_tensor* x, ggml_tensor* up_filter, ggml_tensor* down_filter,
                                 ggml_tensor* alpha, ggml_tensor* beta, const SnakeResampleConfig& cfg) {
    GGML_ASSERT(ggml_snake_resample_supported(x, up_filter, down_filter, alpha, beta, cfg));
    const int64_t L = ggml_snake_resample_length(x->ne[0], static_cast<int>(ggml_nelements(up_filter)),
                                                 static_cast<int>(ggml_nelements(down_filter)), cfg);
    ggml_tensor* args[] = {x, up_filter, down_filter, alpha, beta};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, L, x->ne[1], x->ne[2], 1, args, 5, ggml_compute_forward_snake_resample,
                          GGML_N_TASKS_MAX, pack(cfg));
}

void ggml_compute_forward_snake_resample(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const SnakeResampleConfig cfg = unpack(userdata);
    const ggml_tensor* x          = dst->src[0];
    const auto* fu                = static_cast<const float*>(dst->src[1]->data);
    const auto* fd                = static_cast<const float*>(dst->src[2]->data);
    const auto* alpha             = static_cast<const float*>(dst->src[3]->data);
    const auto* beta              = static_cast<const float*>(dst->src[4]->data);
    const int64_t ku = ggml_nelements(dst->src[1]), kd = ggml_nelements(dst->src[2]);
    const int64_t T = x->ne[0], C = x->ne[1], B = x->ne[2];
    const int64_t s = cfg.up_ratio, r = cfg.down_ratio;
    const int64_t L = dst->ne[0];
    // The up-sampling pads the input by p samples a side, runs the transposed
    // convolution and keeps s T samples from cut on.
    const int64_t p    = ku / s - 1;
    const int64_t cut  = p * s + (ku - s) / 2;
    const int64_t U    = s * T;
    const int64_t padded = T + 2 * p;
    const int64_t left = down_left_pad(static_cast<int>(kd));

    // Work units: rows, each cut into chunks of output so that a few rows of
    // long signal still keep every thread busy.
    const int64_t rows      = C * B;
    const int64_t by_length = std::max<int64_t>(1, L / 256);
    const int64_t by_thread = std::max<int64_t>(1, (4 * nth + rows - 1) / rows);
    const int64_t chunks    = std::min(by_length, by_thread);
    const int64_t per_chunk = (L + chunks - 1) / chunks;
    const int64_t units     = rows * chunks;
    const int64_t per       = (units + nth - 1) / nth;
    const int64_t u0 = std::min(units, per * ith), u1 = std::min(units, per * (ith + 1));

    thread_local std::vector<float> h, hu, xp;
    for (int64_t u = u0; u < u1; u++) {
        const int64_t row = u / chunks, chunk = u % chunks;
        const int64_t o0 = chunk * per_chunk, o1 = std::min(L, o0 + per_chunk);
        if (o0 >= o1) {
            continue;
        }
        const int64_t c = row % C, b = row / C;
        const auto* xr  = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + b * x->nb[2] + c * x->nb[1]);
        float* out      = reinterpret_cast<float*>(static_cast<char*>(dst->data) + b * dst->nb[2] + c * dst->nb[1]);
        const float a   = std::exp(alpha[c]);
        const float den = std::exp(beta[c]) + cfg.eps;
        // The activated up-sampled samples this chunk's filter windows read,
        // in the replicate-padded frame of the low-pass.
        const int64_t i0 = o0 * r, i1 = (o1 - 1) * r + kd;
        const int64_t t0 = std::min(U - 1, std::max<int64_t>(0, i0 - left));
        const int64_t t1 = std::min(U - 1, std::max<int64_t>(0, i1 - 1 - left)) + 1;
        // The replicate-padded input, then the up-sampled samples t0..t1 by
        // phase: sample t + cut takes taps ph, ph + s, ... of the filter
        // against inputs q, q - 1, ... (q and ph stepped, not divided).
        xp.resize(static_cast<size_t>(padded));
        for (int64_t j = 0; j < padded; j++) xp[static_cast<size_t>(j)] = xr[std::min(T - 1, std::max<int64_t>(0, j - p))];
        hu.resize(static_cast<size_t>(t1 - t0));
        int64_t q = (t0 + cut) / s, ph = (t0 + cut) - q * s;
        for (int64_t t = t0; t < t1; t++) {
            int64_t j = q, k = ph;
            if (j > padded - 1) {
                k += s * (j - (padded - 1));
                j = padded - 1;
            }
            float acc = 0.f;
            for (; j >= 0 && k < ku; j--, k += s) acc += xp[static_cast<size_t>(j)] * fu[k];
            hu[static_cast<size_t>(t - t0)] = acc * static_cast<float>(s);
            if (++ph == s) {
                ph = 0;
                q++;
            }
        }
        float* hv       = hu.data();
        const int64_t n = t1 - t0;
        bool small      = true;
        for (int64_t i = 0; i < n; i++) small &= std::fabs(hv[i] * a) <= 8192.f;
        if (small) {
            for (int64_t i = 0; i < n; i++) hv[i] = hv[i] + sin_squared(hv[i] * a) / den;
        } else {
            for (int64_t i = 0; i < n; i++) {
                const float sn = std::sin(hv[i] * a);
                hv[i]          = hv[i] + sn * sn / den;
            }
        }
        // In the replicate-padded frame of the low-pass.
        h.resize(static_cast<size_t>(i1 - i0));
        for (int64_t i = i0; i < i1; i++) {
            h[static_cast<size_t>(i - i0)] = hv[std::min(U - 1, std::max<int64_t>(0, i - left)) - t0];
        }
        for (int64_t o = o0; o < o1; o++) {
            const float* w = h.data() + (o * r - i0);
            float acc      = 0.f;
            for (int64_t k = 0; k < kd; k++) acc += w[k] * fd[k];
            out[o] = acc;
        }
    }
}
