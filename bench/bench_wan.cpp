// One evaluation of the WAN 2.1 text-to-video 1.3B transformer (30 blocks,
// width 1536, 12 heads, FFN 8960) on a 5 x 30 x 52 latent (1950 patch
// tokens) with 512 text tokens, batch 1, random weights, on the CPU
// backend.
//
// First argument, the weight type: 1 declares the matrix weights F16, as a
// half-precision checkpoint does; 0 builds everything in F32. Second
// argument: 1 runs attention through the fused flash-attention operation.
// The thread count comes from QD_BENCH_THREADS (default 4); the peak
// resident size (VmHWM) is reported as a counter. tools/bench/bench_torch_wan.py
// runs this next to WanTransformer3DModel in PyTorch.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "bench_util.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/diffusion/wan/wan.h"

namespace {

using namespace qd_bench;

const std::string kPrefix = "model.diffusion_model";

void BM_Wan21T2V13B(benchmark::State& state) {
    const bool f16    = state.range(0) == 1;
    const int threads = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();

    // The block names alone select the 30-block text-to-video row; the full
    // parameter list then declares every matrix in the wanted type.
    OrderedMap<std::string, TensorStorage> names;
    for (int i = 0; i < 30; i++) {
        const std::string n = kPrefix + ".blocks." + std::to_string(i) + ".ffn.0.weight";
        int64_t ne[5]       = {1, 1, 1, 1, 1};
        names[n]            = TensorStorage(n, GGML_TYPE_F32, ne, 1, 0);
    }
    WAN::WanRunner shape_only(backend, names, kPrefix, VERSION_WAN2, weights);
    std::map<std::string, ggml_tensor*> shapes;
    shape_only.get_param_tensors(shapes, kPrefix);
    const auto declared = kernel_declaration(shapes, f16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
    auto net = std::make_unique<WAN::WanRunner>(backend, declared, kPrefix, VERSION_WAN2, weights);
    net->set_flash_attention_enabled(state.range(1) == 1);
    if (!net->ok() || net->get_desc() != "Wan2.1-T2V-1.3B" || net->config.dim != 1536) {
        state.SkipWithError("not the Wan2.1-T2V-1.3B configuration");
        return;
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(net->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    net->get_param_tensors(params, kPrefix);
    fill_random(params, 1);

    sd::Tensor<float> x   = random_tensor({52, 30, 5, 16}, 2, 1.0f);
    sd::Tensor<float> ctx = random_tensor({4096, 512, 1}, 3, 1.0f);
    sd::Tensor<float> t({1}, {999.0f});
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &ctx;
    p.extra     = WanDiffusionExtra{};

    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        out = net->compute(threads, p);
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != x.numel() || !std::isfinite(out.data()[0])) {
        state.SkipWithError("WAN evaluation failed");
    }
    report(state, buffer, threads);
    net.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}
BENCHMARK(BM_Wan21T2V13B)->ArgsProduct({{1, 0}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
