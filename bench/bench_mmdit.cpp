// One evaluation of the SD3-medium-size joint-attention transformer (24
// joint blocks, width 1536, 192 x 192 positional grid) on a 128 x 128
// latent (4096 image tokens) with 154 context tokens, batch 1, random
// weights, on the CPU backend.
//
// First argument, the weight type: 1 declares the matrix weights F16, as a
// half-precision checkpoint does; 0 builds everything in F32. Second
// argument: 1 runs attention through the fused flash-attention operation.
// The thread count comes from QD_BENCH_THREADS (default 4); the peak
// resident size (VmHWM) is reported as a counter. tools/bench/bench_torch_mmdit.py
// runs this next to the same network in PyTorch.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "bench_util.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/diffusion/mmdit.h"

namespace {

using namespace qd_bench;

const char* kPrefix = "model.diffusion_model";

void BM_MMDiTSD3Medium(benchmark::State& state) {
    const bool f16 = state.range(0) == 1;
    const int threads = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();

    OrderedMap<std::string, TensorStorage> declared;
    if (f16) {
        OrderedMap<std::string, TensorStorage> none;
        MMDiTRunner shape_only(backend, none, weights, kPrefix);
        std::map<std::string, ggml_tensor*> params;
        shape_only.get_param_tensors(params, kPrefix);
        declared = f16_declaration(params);
    }
    auto net = std::make_unique<MMDiTRunner>(backend, declared, weights, kPrefix);
    net->set_flash_attention_enabled(state.range(1) == 1);
    if (net->config.hidden_size != 1536 || net->config.num_layers != 24) {
        state.SkipWithError("not the SD3-medium configuration");
        return;
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(net->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    net->get_param_tensors(params, kPrefix);
    fill_random(params, 1);

    sd::Tensor<float> x = random_tensor({128, 128, 16, 1}, 2, 1.0f);
    sd::Tensor<float> ctx = random_tensor({4096, 154, 1}, 3, 1.0f);
    sd::Tensor<float> y = random_tensor({2048, 1}, 4, 1.0f);
    sd::Tensor<float> t({1}, {999.0f});
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;
    p.y = &y;
    p.extra = MMDiTDiffusionExtra{};

    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        out = net->compute(threads, p);
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != x.numel() || !std::isfinite(out.data()[0])) {
        state.SkipWithError("MMDiT evaluation failed");
    }
    report(state, buffer, threads);
    net.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}
BENCHMARK(BM_MMDiTSD3Medium)->ArgsProduct({{1, 0}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
