// One projection of the IP-Adapter perceiver resampler at the size of the
// published SDXL "plus" adapters (width 1280, 20 heads of 64, depth 4, 16
// queries, 5120-wide feed-forward, 2048-wide tokens) on the hidden states
// of a ViT-H/14 tower (257 tokens of 1280), batch 1, random weights, on the
// CPU backend.
//
// First argument, the weight type: 1 declares the matrix weights F16, as a
// half-precision adapter file does; 0 builds everything in F32. Second
// argument unused (the projection always takes the plain attention path;
// kept so the shared comparison script can drive this like the others).
// Threads come from QD_BENCH_THREADS (default 4); the peak resident size
// (VmHWM) is a counter. tools/bench/bench_torch_ip_adapter.py runs this next to
// diffusers' IPAdapterPlusImageProjection.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "bench_util.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/adapter/ip_adapter.h"

namespace {

using namespace qd_bench;

// The size-bearing names of the adapter's projection (the runner reads the
// sizes and the depth from them).
OrderedMap<std::string, TensorStorage> markers() {
    OrderedMap<std::string, TensorStorage> map;
    auto mark = [&](const std::string& name, std::vector<int64_t> ne) {
        const std::string full = "ip_adapter.image_proj." + name;
        int64_t d[5] = {1, 1, 1, 1, 1};
        for (size_t i = 0; i < ne.size(); i++) d[i] = ne[i];
        map[full] = TensorStorage(full, GGML_TYPE_F32, d, static_cast<int>(ne.size()), 0);
    };
    mark("latents", {1280, 16, 1});
    mark("proj_in.weight", {1280, 1280});
    mark("proj_out.weight", {1280, 2048});
    mark("layers.0.1.1.weight", {1280, 5120});
    for (int i = 0; i < 4; i++) mark("layers." + std::to_string(i) + ".0.to_q.weight", {1280, 1280});
    return map;
}

void BM_IPAdapterResampler(benchmark::State& state) {
    const bool f16 = state.range(0) == 1;
    const int threads = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();
    OrderedMap<std::string, TensorStorage> declared = markers();
    if (f16) {
        IPAdapter::IPAdapterRunner shape_only(backend, declared, "ip_adapter", weights);
        std::map<std::string, ggml_tensor*> params;
        shape_only.get_param_tensors(params, shape_only.prefix);
        for (const auto& e : f16_declaration(params)) {
            declared[e.first] = e.second;
        }
    }
    IPAdapter::IPAdapterRunner runner(backend, declared, "ip_adapter", weights);
    if (!runner.valid() || !runner.use_resampler || runner.resampler->heads != 20 || runner.resampler->depth != 4) {
        state.SkipWithError("not the published resampler configuration");
        ggml_backend_free(backend);
        return;
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(runner.params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, runner.prefix);
    fill_random(params, 1);

    const sd::Tensor<float> x = random_tensor({1280, 257, 1}, 2, 1.0f);
    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        out = runner.compute(threads, x);
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != 2048 * 16 || !std::isfinite(out.data()[0])) {
        state.SkipWithError("IP-Adapter projection failed");
    }
    report(state, buffer, threads);
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}
BENCHMARK(BM_IPAdapterResampler)->ArgsProduct({{1, 0}, {0}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
