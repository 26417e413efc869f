// The norms' rows, the transposing copy and the F16-weight product's
// packing in each instruction-set form, on one thread, at the SD 1.5 UNet's
// and KL decoder's sizes: the first argument is the form (0 baseline, 1
// AVX2, 2 AVX-512), so one run gives each form's time beside the others
// (--benchmark_enable_random_interleaving=true interleaves them).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/kernels/cpu_isa.h"
#include "core/kernels/isa/isa_kernels.h"
#include "ggml.h"

namespace {

std::vector<float> uniform(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// The form of argument 0, or null (with the benchmark skipped) where the CPU
// (or QD_CPU_ISA) does not run it.
template <typename Fn>
Fn pick(benchmark::State& state, Fn generic, Fn avx2, Fn avx512) {
    const int64_t form = state.range(0);
#if defined(QD_GEMM_X86) || defined(__x86_64__)
    if (form == 1 && qd_cpu_avx2()) return avx2;
    if (form == 2 && qd_cpu_avx512()) return avx512;
#else
    (void)avx2;
    (void)avx512;
#endif
    if (form == 0) return generic;
    state.SkipWithError("form not run by this CPU");
    return nullptr;
}

#if defined(QD_GEMM_X86) || defined(__x86_64__)
#define QD_PICK(state, name) pick(state, name##_generic, name##_avx2, name##_avx512)
#else
#define QD_PICK(state, name) pick(state, name##_generic, decltype(&name##_generic){}, decltype(&name##_generic){})
#endif

// One (image, group) of the group norm: {W, H, channels of the group} of
// the UNet at 512 x 512 (32 groups) and of the decoder's widest level.
const int64_t kGroupShapes[][3] = {{64, 64, 10}, {32, 32, 20}, {16, 16, 40}, {8, 8, 40}, {512, 512, 4}};

void BM_GroupNormGroup(benchmark::State& state) {
    const auto fn = QD_PICK(state, qd_group_norm_group);
    if (fn == nullptr) return;
    const int64_t* s = kGroupShapes[state.range(1)];
    const int64_t plane = s[0] * s[1], count = plane * s[2];
    const auto x = uniform(static_cast<size_t>(count), 1);
    const std::vector<float> w(static_cast<size_t>(s[2]), 1.1f), b(static_cast<size_t>(s[2]), 0.1f);
    std::vector<float> y(x.size());
    for (auto _ : state) {
        fn(x.data(), y.data(), s[0], count, plane, w.data(), b.data(), nullptr, 1e-5f);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetBytesProcessed(state.iterations() * count * 8);
}

// 256 rows of the UNet's transformer widths.
void BM_LayerNormRows(benchmark::State& state) {
    const auto fn = QD_PICK(state, qd_layer_norm_rows);
    if (fn == nullptr) return;
    const int64_t n = state.range(1), rows = 256;
    const auto x = uniform(static_cast<size_t>(n * rows), 2);
    const auto w = uniform(static_cast<size_t>(n), 3), b = uniform(static_cast<size_t>(n), 4);
    std::vector<float> y(x.size());
    std::vector<const float*> xs;
    std::vector<float*> ys;
    for (int64_t r = 0; r < rows; r++) {
        xs.push_back(x.data() + r * n);
        ys.push_back(y.data() + r * n);
    }
    for (auto _ : state) {
        for (int64_t r = 0; r < rows; r += 8) fn(xs.data() + r, ys.data() + r, 8, n, 1e-5f, w.data(), b.data());
        benchmark::DoNotOptimize(y.data());
    }
    state.SetBytesProcessed(state.iterations() * n * rows * 8);
}

// All blocks of 128 positions of 4096 positions by C channels.
void BM_ChannelRmsNorm(benchmark::State& state) {
    const auto fn = QD_PICK(state, qd_channel_rms_block);
    if (fn == nullptr) return;
    const int64_t P = 4096, C = state.range(1);
    const auto x = uniform(static_cast<size_t>(P * C), 5), g = uniform(static_cast<size_t>(C), 6);
    std::vector<float> y(x.size());
    for (auto _ : state) {
        for (int64_t p0 = 0; p0 < P; p0 += 128) fn(x.data() + p0, y.data() + p0, P, C, 128, g.data(), 1e-6f);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetBytesProcessed(state.iterations() * P * C * 8);
}

// A plane of A x B turned over in the copy's strips of 64 source columns:
// the UNet's 64 x 64 x 320 to tokens and back, a deep level's 16 x 16 x
// 1280 to tokens.
const int64_t kTransposeShapes[][2] = {{4096, 320}, {320, 4096}, {256, 1280}};

void BM_TransposeBlock(benchmark::State& state) {
    const auto fn = QD_PICK(state, qd_transpose_block);
    if (fn == nullptr) return;
    const int64_t A = kTransposeShapes[state.range(1)][0], B = kTransposeShapes[state.range(1)][1];
    const auto s = uniform(static_cast<size_t>(A * B), 7);
    std::vector<float> d(s.size());
    for (auto _ : state) {
        for (int64_t a0 = 0; a0 < A; a0 += 64) fn(s.data(), A, d.data(), B, a0, std::min(A, a0 + 64), 0, B);
        benchmark::DoNotOptimize(d.data());
    }
    state.SetBytesProcessed(state.iterations() * A * B * 8);
}

// 4096 activation rows of depth 320 packed in groups of w rows (the
// product's depth block of 160): w 6 is the baseline's and the AVX2
// variant's group, 12 the AVX-512 variant's.
void BM_PackGroups(benchmark::State& state) {
    const auto fn = QD_PICK(state, qd_gemm_f16w_pack_group);
    if (fn == nullptr) return;
    const int w = static_cast<int>(state.range(1));
    const int64_t K = 320, N = 4096 / w * w, kc = 160;
    const auto x = uniform(static_cast<size_t>(N * K), 8);
    std::vector<float> o(static_cast<size_t>(N * K));
    for (auto _ : state) {
        for (int64_t k0 = 0; k0 < K; k0 += kc) {
            for (int64_t n = 0; n < N; n += w) fn(x.data() + n * K + k0, K, w, kc, o.data() + k0 * N + n * kc);
        }
        benchmark::DoNotOptimize(o.data());
    }
    state.SetBytesProcessed(state.iterations() * N * K * 8);
}

#if defined(QD_GEMM_X86) || defined(__x86_64__)
// Panels read straight from F16 weight rows (1280 rows of depth 1280, in
// depth blocks of 160): the AVX2 variant's panels of 16 rows, the AVX-512
// variant's of 32 (form 2; the time per weight is what compares).
void BM_F16Panels(benchmark::State& state) {
    const int64_t form = state.range(0);
    if ((form == 1 && !qd_cpu_avx2()) || (form == 2 && !qd_cpu_avx512()) || form == 0) {
        state.SkipWithError("form not run by this CPU or without a panel reader");
        return;
    }
    const auto fn = form == 1 ? qd_gemm_f16w_rows_panel_avx2 : qd_gemm_f16w_rows_panel_avx512;
    const int mr = form == 1 ? 16 : 32;
    const int64_t M = 1280, K = 1280, kc = 160;
    const auto f = uniform(static_cast<size_t>(M * K), 9);
    std::vector<ggml_fp16_t> rows(f.size());
    for (size_t i = 0; i < f.size(); i++) rows[i] = ggml_fp32_to_fp16(f[i]);
    std::vector<float> panel(static_cast<size_t>(mr * kc));
    for (auto _ : state) {
        for (int64_t p = 0; p < M; p += mr) {
            for (int64_t k0 = 0; k0 < K; k0 += kc) {
                fn(0, reinterpret_cast<const char*>(rows.data() + p * K), 2 * K, k0, mr, kc, panel.data());
                benchmark::DoNotOptimize(panel.data());
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * M * K * 6);
}
BENCHMARK(BM_F16Panels)->ArgsProduct({{1, 2}})->Unit(benchmark::kMicrosecond);
#endif

BENCHMARK(BM_GroupNormGroup)->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayerNormRows)->ArgsProduct({{0, 1, 2}, {320, 640, 1280}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelRmsNorm)->ArgsProduct({{0, 1, 2}, {96, 384}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransposeBlock)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackGroups)->ArgsProduct({{0, 1, 2}, {6, 12}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
