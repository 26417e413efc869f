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
// Each step comes in an AVX-512 form (zmm, 16 F32 / 64 int8 lanes) and an
// AVX2 form (ymm, 8 F32 / 32 int8 lanes; the signed int8 step there uses
// vpsignb, which AVX2 has). The ratio that matters is int8 MAC/s over F32
// MAC/s at the same width; a form the CPU lacks reports an error.
// The AVX-512 loops keep 12 independent accumulators (enough to cover the
// latency of either step on two vector ports), the AVX2 loops as many as
// fit its 16 registers without spills (see kAccF32Avx2); the result is
// kept live so nothing is optimised away.
// Run pinned to one core: taskset -c 0 build/bench_inner_step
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

// AVX2 accumulators: ten for the F32 step (FMA latency 4 on two ports
// wants at least eight in flight; ten leave room for the broadcast and the
// two weight vectors), eight for the integer steps (their chains are
// one-cycle adds, and with ten GCC spills accumulators to the stack).
constexpr int kAccF32Avx2 = 10;
constexpr int kAccIntAvx2 = 8;

bool has_avx2() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

__attribute__((target("avx2,fma"), noinline)) float f32_steps_avx2(long iters, const float* w, const float* x) {
    __m256 acc[kAccF32Avx2];
    for (auto& a : acc) a = _mm256_setzero_ps();
    __m256 w0 = _mm256_loadu_ps(w), w1 = _mm256_loadu_ps(w + 8);
    for (long it = 0; it < iters; it++) {
        const float* xs = x + (it & 63);
#pragma GCC unroll 10
        for (int j = 0; j < kAccF32Avx2 / 2; j++) {
            const __m256 b = _mm256_broadcast_ss(xs + j);
            acc[2 * j]     = _mm256_fmadd_ps(w0, b, acc[2 * j]);
            acc[2 * j + 1] = _mm256_fmadd_ps(w1, b, acc[2 * j + 1]);
        }
        asm volatile("" : "+x"(w0), "+x"(w1));
    }
    __m256 s = acc[0];
    for (int i = 1; i < kAccF32Avx2; i++) s = _mm256_add_ps(s, acc[i]);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h        = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h        = _mm_add_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
}

__attribute__((target("avx2"))) inline int hsum_epi32(__m256i s) {
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    h         = _mm_add_epi32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(1, 0, 3, 2)));
    h         = _mm_add_epi32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(h);
}

// The signed form transfers the weight's signs to the activation bytes
// (vpsignb; the weight operand is then its absolute value, packed once).
template <bool kSigned>
__attribute__((target("avx2"), noinline)) int int8_steps_avx2(long iters, const int8_t* w, const int32_t* x,
                                                               const int8_t* signs) {
    __m256i acc[kAccIntAvx2];
    for (auto& a : acc) a = _mm256_setzero_si256();
    __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32));
    const __m256i ones = _mm256_set1_epi16(1);
    for (long it = 0; it < iters; it++) {
        const int32_t* xs = x + (it & 63);
        const int8_t* ss  = signs + 32 * (it & 63);
#pragma GCC unroll 8
        for (int j = 0; j < kAccIntAvx2 / 2; j++) {
            const __m256i b = _mm256_set1_epi32(xs[j]);
            __m256i b0 = b, b1 = b;
            if (kSigned) {
                b0 = _mm256_sign_epi8(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ss + 32 * j)));
                b1 = _mm256_sign_epi8(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ss + 32 * (j + 1))));
            }
            acc[2 * j]     = _mm256_add_epi32(acc[2 * j], _mm256_madd_epi16(_mm256_maddubs_epi16(w0, b0), ones));
            acc[2 * j + 1] = _mm256_add_epi32(acc[2 * j + 1], _mm256_madd_epi16(_mm256_maddubs_epi16(w1, b1), ones));
        }
        asm volatile("" : "+x"(w0), "+x"(w1));
    }
    __m256i s = acc[0];
    for (int i = 1; i < kAccIntAvx2; i++) s = _mm256_add_epi32(s, acc[i]);
    return hsum_epi32(s);
}

__attribute__((target("avx2"), noinline)) int int16_steps_avx2(long iters, const int16_t* w, const int32_t* x) {
    __m256i acc[kAccIntAvx2];
    for (auto& a : acc) a = _mm256_setzero_si256();
    __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16));
    for (long it = 0; it < iters; it++) {
        const int32_t* xs = x + (it & 63);
#pragma GCC unroll 8
        for (int j = 0; j < kAccIntAvx2 / 2; j++) {
            const __m256i b = _mm256_set1_epi32(xs[j]);
            acc[2 * j]      = _mm256_add_epi32(acc[2 * j], _mm256_madd_epi16(w0, b));
            acc[2 * j + 1]  = _mm256_add_epi32(acc[2 * j + 1], _mm256_madd_epi16(w1, b));
        }
        asm volatile("" : "+x"(w0), "+x"(w1));
    }
    __m256i s = acc[0];
    for (int i = 1; i < kAccIntAvx2; i++) s = _mm256_add_epi32(s, acc[i]);
    return hsum_epi32(s);
}

struct Operands {
    alignas(64) float w[32];
    alignas(64) float x[64 + kAccF32Avx2];
    alignas(64) int8_t wq[128];
    alignas(64) int16_t ww[64];
    alignas(64) int32_t xq[64 + kAccIntAvx2];
    uint64_t signs[64];
    alignas(64) int8_t sign_bytes[(64 + kAccIntAvx2) * 32];  // AVX2 form: -1 / 1 per byte
    Operands() {
        for (int i = 0; i < 32; i++) w[i] = 0.001f * static_cast<float>(i);
        for (int i = 0; i < 64 + kAccF32Avx2; i++) x[i] = 0.5f;
        for (int i = 0; i < 64 + kAccIntAvx2; i++) xq[i] = 0x01010101 * (i % 7);
        for (int i = 0; i < 64; i++) {
            signs[i] = (i & 1) ? 0x5555555555555555ull : 0x0f0f0f0f0f0f0f0full;
        }
        for (int i = 0; i < (64 + kAccIntAvx2) * 32; i++) sign_bytes[i] = ((signs[i / 32 % 64] >> (i % 32)) & 1) ? -1 : 1;
        for (int i = 0; i < 128; i++) wq[i] = static_cast<int8_t>(i % 100);
        for (int i = 0; i < 64; i++) ww[i] = static_cast<int16_t>(i % 100 - 50);
    }
};

// Times `steps` (kIter iterations of one step each call) when the CPU has
// the instructions (`has`), reporting multiply-accumulates per second.
template <typename Has, typename Steps>
void run_steps(benchmark::State& state, Has has, double macs_per_iter, Steps steps) {
    if (!has()) {
        state.SkipWithError("the CPU lacks the step's instructions");
        return;
    }
    Operands o;
    for (auto _ : state) benchmark::DoNotOptimize(steps(o));
    state.counters["GMAC/s"] =
        benchmark::Counter(macs_per_iter * kIter * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

bool has_avx512f() {
    return __builtin_cpu_supports("avx512f");
}

void BM_InnerStepF32Fma(benchmark::State& state) {
    run_steps(state, has_avx512f, kAcc * 16.0, [](const Operands& o) { return f32_steps(kIter, o.w, o.x); });
}

void BM_InnerStepInt16(benchmark::State& state) {
    run_steps(state, has_avx512bw, kAcc * 32.0, [](const Operands& o) { return int16_steps(kIter, o.ww, o.xq); });
}

void BM_InnerStepInt8(benchmark::State& state) {
    run_steps(state, has_avx512bw, kAcc * 64.0,
              [](const Operands& o) { return int8_steps<false>(kIter, o.wq, o.xq, o.signs); });
}

void BM_InnerStepInt8Signed(benchmark::State& state) {
    run_steps(state, has_avx512bw, kAcc * 64.0,
              [](const Operands& o) { return int8_steps<true>(kIter, o.wq, o.xq, o.signs); });
}

void BM_InnerStepF32FmaAvx2(benchmark::State& state) {
    run_steps(state, has_avx2, kAccF32Avx2 * 8.0,
              [](const Operands& o) { return f32_steps_avx2(kIter, o.w, o.x); });
}

void BM_InnerStepInt16Avx2(benchmark::State& state) {
    run_steps(state, has_avx2, kAccIntAvx2 * 16.0, [](const Operands& o) { return int16_steps_avx2(kIter, o.ww, o.xq); });
}

void BM_InnerStepInt8Avx2(benchmark::State& state) {
    run_steps(state, has_avx2, kAccIntAvx2 * 32.0,
              [](const Operands& o) { return int8_steps_avx2<false>(kIter, o.wq, o.xq, o.sign_bytes); });
}

void BM_InnerStepInt8SignedAvx2(benchmark::State& state) {
    run_steps(state, has_avx2, kAccIntAvx2 * 32.0,
              [](const Operands& o) { return int8_steps_avx2<true>(kIter, o.wq, o.xq, o.sign_bytes); });
}

}  // namespace

BENCHMARK(BM_InnerStepF32Fma);
BENCHMARK(BM_InnerStepInt16);
BENCHMARK(BM_InnerStepInt8);
BENCHMARK(BM_InnerStepInt8Signed);
BENCHMARK(BM_InnerStepF32FmaAvx2);
BENCHMARK(BM_InnerStepInt16Avx2);
BENCHMARK(BM_InnerStepInt8Avx2);
BENCHMARK(BM_InnerStepInt8SignedAvx2);
#pragma GCC diagnostic pop
#endif

BENCHMARK_MAIN();
