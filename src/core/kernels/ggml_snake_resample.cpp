#include "core/kernels/ggml_snake_resample.h"

#include "core/kernels/snake_sine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/kernels/cpu_isa.h"
#include "core/kernels/isa/isa_kernels.h"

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

// sin(x)^2 for |x| <= snake_sine::kFastRange without branches (the loop
// over a row vectorizes).
inline float sin_squared(float x) {
    using namespace snake_sine;
    const double ax = std::fabs(static_cast<double>(x));
    int64_t j       = static_cast<int64_t>(ax * kFourOverPi);
    j += j & 1;
    const double y = static_cast<double>(j);
    const auto r   = static_cast<float>((ax - y * kPi4High) - y * kPi4Low);
    const float z  = r * r;
    const float sn = ((kSin1 * z + kSin2) * z + kSin3) * z * r + r;
    const float cs = ((kCos1 * z + kCos2) * z + kCos3) * z * z - 0.5f * z + 1.0f;
    const float v  = (j & 2) ? cs : sn;
    return v * v;
}

// out[o] = sum over k of f[k] * at[k][o], o < n, blocks of outputs summed
// over all taps (the inner loop over a block vectorizes).
void fir_portable(const float* const* at, const float* f, int taps, float* out, int64_t n) {
    constexpr int64_t kBlock = 32;
    float acc[kBlock];
    for (int64_t o = 0; o < n; o += kBlock) {
        const int64_t m = std::min(kBlock, n - o);
        std::fill(acc, acc + kBlock, 0.f);
        for (int k = 0; k < taps; k++) {
            const float fk = f[k];
            const float* p = at[k] + o;
            for (int64_t j = 0; j < m; j++) acc[j] += fk * p[j];
        }
        std::copy(acc, acc + m, out + o);
    }
}

// v + sin(v a)^2 / den where |v a| <= snake_sine::kFastRange; past it v
// (right wherever the addend is below half of v's last place, which the
// caller checks) and NaN for a NaN or infinite argument.
void activate_portable(float* v, int64_t n, float a, float den) {
    for (int64_t i = 0; i < n; i++) {
        const float t  = v[i] * a;
        const bool in  = std::fabs(t) <= snake_sine::kFastRange;
        const float sq = sin_squared(in ? t : 0.f);
        v[i] = in ? v[i] + sq / den : (std::fabs(t) < INFINITY ? v[i] : NAN);
    }
}

struct RowKernels {
    void (*fir)(const float* const*, const float*, int, float*, int64_t);
    void (*activate)(float*, int64_t, float, float);
};

std::atomic<bool> g_force_portable{false};

bool cpu_has_avx2_fma() {
#if defined(QD_GEMM_X86)
    return qd_cpu_avx2();
#else
    return false;
#endif
}

RowKernels row_kernels() {
#if defined(QD_GEMM_X86)
    if (qd_cpu_avx512() && !g_force_portable.load(std::memory_order_relaxed)) {
        return {qd_snake_fir_avx512, qd_snake_activate_avx512};
    }
    if (cpu_has_avx2_fma() && !g_force_portable.load(std::memory_order_relaxed)) {
        return {qd_snake_fir_avx2, qd_snake_activate_avx2};
    }
#endif
    return {fir_portable, activate_portable};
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

bool ggml_snake_resample_vectorized() {
    return cpu_has_avx2_fma() && !g_force_portable.load(std::memory_order_relaxed);
}

void ggml_snake_resample_force_portable(bool portable) {
    g_force_portable.store(portable, std::memory_order_relaxed);
}

void ggml_compute_forward_snake_resample(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const SnakeResampleConfig cfg = unpack(userdata);
    const RowKernels kern         = row_kernels();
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
    // Up-sampled sample q s + ph (q counted in the padded input) takes taps
    // ph, ph + s, ... against inputs q, q - 1, ...: per phase a correlation
    // of M taps (reversed, scaled by s, zero past the filter) with the input
    // led by M - 1 zeros.
    const int64_t M = (ku + s - 1) / s;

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
    if (u0 >= u1) {
        return;
    }

    thread_local std::vector<float> up_taps, xz, phases, hu, down;
    thread_local std::vector<const float*> at;
    thread_local std::vector<std::pair<int64_t, float>> large;
    up_taps.assign(static_cast<size_t>(s * M), 0.f);
    for (int64_t ph = 0; ph < s; ph++) {
        for (int64_t k = 0; k < M; k++) {
            const int64_t tap = ph + (M - 1 - k) * s;
            up_taps[static_cast<size_t>(ph * M + k)] = tap < ku ? fu[tap] * static_cast<float>(s) : 0.f;
        }
    }
    at.resize(static_cast<size_t>(std::max(M, kd)));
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
        // Padded-input positions qa..qb cover the up-sampled samples t0..t1;
        // xz holds the replicate-padded input from qa - (M - 1) on, zero
        // outside it.
        const int64_t qa = (t0 + cut) / s, qb = (t1 - 1 + cut) / s, nq = qb - qa + 1;
        xz.resize(static_cast<size_t>(nq + M - 1));
        for (int64_t j = 0; j < nq + M - 1; j++) {
            const int64_t jp = qa - (M - 1) + j;
            xz[static_cast<size_t>(j)] =
                jp >= 0 && jp < padded ? xr[std::min(T - 1, std::max<int64_t>(0, jp - p))] : 0.f;
        }
        phases.resize(static_cast<size_t>(s * nq));
        for (int64_t k = 0; k < M; k++) at[static_cast<size_t>(k)] = xz.data() + k;
        for (int64_t ph = 0; ph < s; ph++) {
            kern.fir(at.data(), up_taps.data() + ph * M, static_cast<int>(M), phases.data() + ph * nq, nq);
        }
        const int64_t n = t1 - t0;
        hu.resize(static_cast<size_t>(n));
        {
            int64_t q = qa, ph = (t0 + cut) - qa * s;
            for (int64_t t = 0; t < n; t++) {
                hu[static_cast<size_t>(t)] = phases[static_cast<size_t>(ph * nq + q - qa)];
                if (++ph == s) {
                    ph = 0;
                    q++;
                }
            }
        }
        // Past the fast sine's range a finite argument leaves v unchanged
        // when sin^2 / den (at most 1 / den) is below half of v's last place
        // (the sum rounds back to v); the others take the library's sine,
        // each on its own, while the row keeps the vector pass.
        float* hv = hu.data();
        large.clear();
        bool small = true;
        for (int64_t i = 0; i < n; i++) small &= std::fabs(hv[i] * a) <= snake_sine::kFastRange;
        if (!small) {
            const float addend = 1.01f / den;
            for (int64_t i = 0; i < n; i++) {
                const float t = std::fabs(hv[i] * a);
                if (t > snake_sine::kFastRange && t < INFINITY && !(std::fabs(hv[i]) * 0x1p-25f > addend)) {
                    large.push_back({i, hv[i]});
                }
            }
        }
        kern.activate(hv, n, a, den);
        for (const auto& e : large) {
            const float sn = std::sin(e.second * a);
            hv[e.first]    = e.second + sn * sn / den;
        }
        // The replicate-padded frame of the low-pass from i0, split by phase
        // of the down ratio: output o reads phase k mod r at o - o0 + k / r.
        const int64_t span = i1 - i0, per_phase = (span + r - 1) / r;
        down.resize(static_cast<size_t>(r * per_phase));
        for (int64_t ph = 0; ph < r; ph++) {
            float* d = down.data() + ph * per_phase;
            for (int64_t m = 0, i = ph; i < span; m++, i += r) {
                d[m] = hv[std::min(U - 1, std::max<int64_t>(0, i0 + i - left)) - t0];
            }
        }
        for (int64_t k = 0; k < kd; k++) at[static_cast<size_t>(k)] = down.data() + (k % r) * per_phase + k / r;
        kern.fir(at.data(), fd, static_cast<int>(kd), out + o0, o1 - o0);
    }
}
