// Throughput of host-tensor broadcasting and resampling on a 4 x 1024 x 1024
// tensor ([1024, 1024, 4, 1] in ggml order).
#include <benchmark/benchmark.h>

#include <numeric>

#include "core/tensor/tensor_ops.h"
#include "core/tensor/tiling.h"

using sd::Tensor;
using Shape = std::vector<int64_t>;

namespace {

const Shape kShape = {1024, 1024, 4, 1};

// A repeating ramp from 0 to just above 1 in steps of 0.001, so the contents vary between
// neighbours yet are the same in every run.
Tensor<float> filled(const Shape& shape) {
    Tensor<float> t(shape);
    float v = 0.0f;
    for (float& e : t.values()) {
        e = v;
        v = v > 1.0f ? 0.0f : v + 0.001f;
    }
    return t;
}

// Call it after the timing loop, when state.iterations() holds the final count. The rates count
// one tensor, not both operands: 1024 * 1024 * 4 elements are 16 MiB per iteration.
void set_bytes(benchmark::State& state, int64_t elements_per_iter) {
    state.SetItemsProcessed(state.iterations() * elements_per_iter);
    state.SetBytesProcessed(state.iterations() * elements_per_iter * static_cast<int64_t>(sizeof(float)));
}

// rhs shapes: same shape, scalar [1], per-channel [1, 1, 4, 1], per-column [1024, 1, 1, 1], per-row [1, 1024, 1, 1]
const Shape kRhs[] = {kShape, {1}, {1, 1, 4, 1}, {1024, 1, 1, 1}, {1, 1024, 1, 1}};

// The argument indexes kRhs, and DenseRange(0, 4) includes both ends; a shape added there needs a
// wider range here and in BM_BroadcastMulCompound.
void BM_BroadcastAddValue(benchmark::State& state) {
    const Tensor<float> a = filled(kShape);
    const Tensor<float> b = filled(kRhs[state.range(0)]);
    for (auto _ : state) {
        Tensor<float> r = a + b;  // copies a, then adds in its storage
        benchmark::DoNotOptimize(r.data());
    }
    set_bytes(state, a.numel());
}
BENCHMARK(BM_BroadcastAddValue)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_BroadcastMulCompound(benchmark::State& state) {
    Tensor<float> a = filled(kShape);
    // a is multiplied in place and never reset, so the factor sits one float step above 1: even a
    // thousand iterations raise the values by only about 0.01 %, far from overflow.
    const Tensor<float> b = Tensor<float>::full(kRhs[state.range(0)], 1.0000001f);
    for (auto _ : state) {
        a *= b;
        benchmark::DoNotOptimize(a.data());
    }
    set_bytes(state, a.numel());
}
BENCHMARK(BM_BroadcastMulCompound)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_BroadcastEnlarging(benchmark::State& state) {
    // [1024, 1, 4, 1] + [1, 1024, 1, 1] -> [1024, 1024, 4, 1]
    const Tensor<float> a = filled({1024, 1, 4, 1});
    // Neither operand has the shape of the result, so the sum needs storage of its own: 4096 and
    // 1024 elements grow to 4194304.
    const Tensor<float> b = filled({1, 1024, 1, 1});
    for (auto _ : state) {
        Tensor<float> r = a + b;
        benchmark::DoNotOptimize(r.data());
    }
    set_bytes(state, 1024 * 1024 * 4);
}
BENCHMARK(BM_BroadcastEnlarging)->Unit(benchmark::kMillisecond);

// Arguments are the mode's enum value, the output side and whether to antialias; renumbering the
// enum would silently change what is timed.
void BM_Interpolate(benchmark::State& state) {
    const auto mode = static_cast<sd::ops::InterpolateMode>(state.range(0));
    const int64_t out = state.range(1);
    const bool aa = state.range(2) != 0;
    const Tensor<float> a = filled(kShape);
    for (auto _ : state) {
        Tensor<float> r = sd::ops::interpolate(a, {out, out, 4, 1}, mode, false, aa);
        benchmark::DoNotOptimize(r.data());
    }
    // Counted by output size, so that enlarging to 2048 and shrinking to 512 compare per element
    // produced, although both read the same input.
    set_bytes(state, out * out * 4);
}
// mode 6 = bicubic, 7 = Lanczos3, 5 = bilinear, 0 = nearest
BENCHMARK(BM_Interpolate)
    ->Args({6, 2048, 0})
    ->Args({6, 512, 0})
    ->Args({6, 512, 1})
    ->Args({7, 2048, 0})
    ->Args({7, 512, 1})
    ->Args({5, 2048, 0})
    ->Args({0, 2048, 0})
    ->Unit(benchmark::kMillisecond);

// The channel axis changes place, so elements really move in memory; axis 3 has extent 1 and stays
// last.
void BM_Permute(benchmark::State& state) {
    const Tensor<float> a = filled(kShape);
    for (auto _ : state) {
        Tensor<float> r = a.permute({2, 0, 1, 3});
        benchmark::DoNotOptimize(r.data());
    }
    set_bytes(state, a.numel());
}
BENCHMARK(BM_Permute)->Unit(benchmark::kMillisecond);

void BM_TilesIdentity(benchmark::State& state) {
    const Tensor<float> a = filled({128, 128, 4, 1});
    for (auto _ : state) {
        // The sizes depend on each other through the factor 8: 128 * 8 = 1024 for the whole, 32 *
        // 8 = 256 for a tile.
        Tensor<float> r = sd::process_tiles_2d(a, 1024, 1024, 8, 32, 32, 0.5f, false, false,
                                               [](const Tensor<float>& t) {
                                                   // Takes the place of a network. Its resampling is
                                                   // part of the measured time, together with the
                                                   // cutting and joining of tiles.
                                                   return sd::ops::interpolate(t, {256, 256, 4, 1});
                                               },
                                               true);
        benchmark::DoNotOptimize(r.data());
    }
    // Counts the joined output once, however much the tiles overlap.
    set_bytes(state, 1024 * 1024 * 4);
}
BENCHMARK(BM_TilesIdentity)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
