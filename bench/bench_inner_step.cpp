// Multiply-accumulates per second of the innermost step of a product on one
// core, for the choice between F32 panels and int8 arithmetic for 8-bit
// quantised weights on CPUs without dot-product instructions:
// - F32: one 16-lane FMA per 16 products (the panel product's step);
// - int8: vpmaddubsw (u8 x s8 pairs to s16) + vpmaddwd with ones (to s32) +
//   vpaddd per 64 products, the unsigned operand already non-negative;
// - int16: vpmaddwd + vpaddd per 32 products of values widened beforehand;
// - int8 signed: the same plus the per-byte sign transfer that a signed x
//   signed product (Q8_0 weights x Q8_0 activations) needs before
//   vpmaddubsw (AVX-512 has no vpsignb: a masked subtraction from zero).
// The loops keep 12 independent accumulators (enough to cover the latency
// of either step on two vector ports); the result is kept live so nothing
// is optimised away. Run pinned to one core: taskset -c 0 build/bench_inner_step
#include <benchmark/benchmark.h>

#include <cstdint>

#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

namespace {

constexpr int kAcc   = 12;
constexpr long kIter = 1 << 16;

bool has_avx512bw() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

__attribute__((target("avx512f"), noinline)) float f32_steps(long iters, const float* w, const float* x) {
    __m512 acc[kAcc];
    for (auto& a : acc) a = _mm512_setzero_ps();
    __m512 w0 = _mm512_loadu_ps(w), w1 = _mm512_loadu_ps(w + 16);
    for (long it = 0; it < iters; it++) {
#pragma GCC unroll 12
        for (int j = 0; j < kAcc / 2; j++) {
            const __m512 b = _mm512_set1_ps(x[(it + j) & 63]);
            acc[2 * j]     = _mm512_fmadd_ps(w0, b, acc[2 * j]);
            acc[2 * j + 1] = _mm512_fmadd_ps(w1, b, acc[2 * j + 1]);
        }
        asm volatile("" : "+v"(w0), "+v"(w1));
    }
    __m512 s = acc[0];
    for (int i = 1; i < kAcc; i++) s = _mm512_add_ps(s, acc[i]);
    return _mm512_reduce_add_ps(s);
}

template <bool kSigned>
__attribute__((target("avx512f,avx512bw"), noinline)) int int8_steps(long iters, const int8_t* w, const int32_t* x,
                                                                      const uint64_t* signs) {
    __m512i acc[kAcc];
    for (auto& a : acc) a = _mm512_setzero_si512();
    __m512i w0 = _mm512_loadu_si512(w), w1 = _mm512_loadu_si512(w + 64);
    const __m512i ones = _mm512_set1_epi16(1), zero = _mm512_setzero_si512();
    for (long it = 0; it < iters; it++) {
#pragma GCC unroll 12
        for (int j = 0; j < kAcc / 2; j++) {
            const __m512i b = _mm512_set1_epi32(x[(it + j) & 63]);
            __m512i b0 = b, b1 = b;
            if (kSigned) {
                b0 = _mm512_mask_sub_epi8(b, signs[(it + j) & 63], zero, b);
                b1 = _mm512_mask_sub_epi8(b, signs[(it + j + 1) & 63], zero, b);
            }
            acc[2 * j]     = _mm512_add_epi32(acc[2 * j], _mm512_madd_epi16(_mm512_maddubs_epi16(w0, b0), ones));
            acc[2 * j + 1] = _mm512_add_epi32(acc[2 * j + 1], _mm512_madd_epi16(_mm512_maddubs_epi16(w1, b1), ones));
        }
        asm volatile("" : "+v"(w0), "+v"(w1));
    }
    __m512i s = acc[0];
    for (int i = 1; i < kAcc; i++) s = _mm512_add_epi32(s, acc[i]);
    return _mm512_reduce_add_epi32(s);
}

// Products of int8 values widened to int16 beforehand (weights when packed,
// activations when quantised): vpmaddwd (s16 pairs to s32) + vpaddd per 32
// products, no sign transfer and no saturation.
__attribute__((target("avx512f,avx512bw"), noinline)) int int16_steps(long iters, const int16_t* w,
                                                                      const int32_t* x) {
    __m512i acc[kAcc];
    for (auto& a : acc) a = _mm512_setzero_si512();
    __m512i w0 = _mm512_loadu_si512(w), w1 = _mm512_loadu_si512(w + 32);
    for (long it = 0; it < iters; it++) {
#pragma GCC unroll 12
        for (int j = 0; j < kAcc / 2; j++) {
            const __m512i b = _mm512_set1_epi32(x[(it + j) & 63]);
            acc[2 * j]      = _mm512_add_epi32(acc[2 * j], _mm512_madd_epi16(w0, b));
            acc[2 * j + 1]  = _mm512_add_epi32(acc[2 * j + 1], _mm512_madd_epi16(w1, b));
        }
        asm volatile("" : "+v"(w0), "+v"(w1));
    }
    __m512i s = acc[0];
    for (int i = 1; i < kAcc; i++) s = _mm512_add_epi32(s, acc[i]);
    return _mm512_reduce_add_epi32(s);
}

struct Operands {
    alignas(64) float w[32];
    alignas(64) float x[64];
    alignas(64) int8_t wq[128];
    alignas(64) int16_t ww[64];
    alignas(64) int32_t xq[64];
    uint64_t signs[64];
    Operands() {
        for (int i = 0; i < 32; i++) w[i] = 0.001f * static_cast<float>(i);
        for (int i = 0; i < 64; i++) {
            x[i]     = 0.5f;
            xq[i]    = 0x01010101 * (i % 7);
            signs[i] = (i & 1) ? 0x5555555555555555ull : 0x0f0f0f0f0f0f0f0full;
        }
        for (int i = 0; i < 128; i++) wq[i] = static_cast<int8_t>(i % 100);
        for (int i = 0; i < 64; i++) ww[i] = static_cast<int16_t>(i % 100 - 50);
    }
};

// Times `steps` (kIter iterations of one step each call) when the CPU has
// the instructions, reporting multiply-accumulates per second.
template <typename Steps>
void run_steps(benchmark::State& state, bool needs_bw, double macs_per_iter, Steps steps) {
    if (!__builtin_cpu_supports("avx512f") || (needs_bw && !has_avx512bw())) {
        state.SkipWithError("the CPU lacks the step's instructions");
        return;
    }
    Operands o;
    for (auto _ : state) benchmark::DoNotOptimize(steps(o));
    state.counters["GMAC/s"] =
        benchmark::Counter(macs_per_iter * kIter * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_InnerStepF32Fma(benchmark::State& state) {
    run_steps(state, false, kAcc * 16.0, [](const Operands& o) { return f32_steps(kIter, o.w, o.x); });
}

void BM_InnerStepInt16(benchmark::State& state) {
    run_steps(state, true, kAcc * 32.0, [](const Operands& o) { return int16_steps(kIter, o.ww, o.xq); });
}

void BM_InnerStepInt8(benchmark::State& state) {
    run_steps(state, true, kAcc * 64.0,
              [](const Operands& o) { return int8_steps<false>(kIter, o.wq, o.xq, o.signs); });
}

void BM_InnerStepInt8Signed(benchmark::State& state) {
    run_steps(state, true, kAcc * 64.0,
              [](const Operands& o) { return int8_steps<true>(kIter, o.wq, o.xq, o.signs); });
}

}  // namespace

BENCHMARK(BM_InnerStepF32Fma);
BENCHMARK(BM_InnerStepInt16);
BENCHMARK(BM_InnerStepInt8);
BENCHMARK(BM_InnerStepInt8Signed);
#pragma GCC diagnostic pop
#endif

BENCHMARK_MAIN();
