// Throughput of the generators and of one sampling loop on a latent-sized
// tensor with a trivial denoiser.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "runtime/brownian.h"
#include "runtime/rng_impl.h"
#include "runtime/samplers.h"

namespace {

// The generator is seeded once, outside the timed loop, so successive iterations continue one
// random stream, and seeding is not part of the time.
template <typename G>
void BM_randn(benchmark::State& state) {
    G g;
    g.manual_seed(42);
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        auto v = g.randn(n);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK_TEMPLATE(BM_randn, STDDefaultRNG)->Arg(4 * 128 * 128);
BENCHMARK_TEMPLATE(BM_randn, MT19937RNG)->Arg(4 * 128 * 128);
BENCHMARK_TEMPLATE(BM_randn, PhiloxRNG)->Arg(4 * 128 * 128);

void BM_brownian_w(benchmark::State& state) {
    const std::vector<int64_t> shape = {64, 64, 4, 1};
    for (auto _ : state) {
        // Built anew in each iteration, so the time covers constructing the tree plus one query at
        // 3.3, inside its 0.03 to 14.6 range.
        BrownianTreeNoiseSampler tree(0.03, 14.6, shape, 1234);
        auto w = tree.w(3.3);
        benchmark::DoNotOptimize(w.data());
    }
}
BENCHMARK(BM_brownian_w);

void BM_dpmpp_2m_20_steps(benchmark::State& state) {
    const std::vector<int64_t> shape = {128, 128, 4, 1};
    std::vector<float> sig;
    // Geometric schedule: 14.6 at i = 0 down to 14.6 * 0.002 = 0.0292 at i = 19, each sigma about
    // 0.72 of the one before. The float divisor keeps i / 19 from truncating to 0.
    for (int i = 0; i < 20; i++) sig.push_back(14.6f * std::pow(0.002f, i / 19.0f));
    // The closing zero makes 21 sigmas, the bounds of 20 steps.
    sig.push_back(0.0f);
    // Returning the input as the denoised result leaves the sampler's own tensor arithmetic and
    // copies as what is timed.
    denoise_cb_t cb = [](const sd::Tensor<float>& x, float, int) {
        sd::guidance::GuiderOutput o;
        o.denoised = x;
        return o;
    };
    sd::Tensor<float> x0(shape, std::vector<float>(128 * 128 * 4, 0.5f));
    for (auto _ : state) {
        auto out = sample_dpmpp_2m(cb, x0, sig);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_dpmpp_2m_20_steps);

}  // namespace
BENCHMARK_MAIN();
