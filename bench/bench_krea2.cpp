// One evaluation of the Krea2 transformer at its published width (6144, 48
// query heads over 12 key/value heads of 128; text fusion over 12 layers of
// 2560) cut to 4 blocks, on a 128 x 128 latent (4096 image tokens) with 128
// text tokens, batch 1, random weights, on the CPU backend.
//
// First argument, the weight type: 1 declares the matrix weights F16, as a
// half-precision checkpoint does; 0 builds everything in F32. Second
// argument: 1 runs attention through the fused flash-attention operation.
// The thread count comes from QD_BENCH_THREADS (default 4); the peak
// resident size (VmHWM) is reported as a counter.
// tools/bench_torch_krea2.py runs this next to diffusers'
// Krea2Transformer2DModel of the same size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "bench_util.h"
#include "common/memory_model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/diffusion/krea2.h"
#include "test_model/krea2.h"

namespace {

using namespace qd_bench;

const char* kPrefix = "model.diffusion_model";

void BM_Krea24Blocks(benchmark::State& state) {
    const bool f16    = state.range(0) == 1;
    const int threads = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();

    qd_test::Krea2TestSpec spec;
    spec.features      = 6144;
    spec.heads         = 48;
    spec.kv_heads      = 12;
    spec.layers        = 4;
    spec.text_dim      = 2560;
    spec.text_layers   = 12;
    spec.text_heads    = 20;
    spec.text_kv_heads = 20;
    spec.f16           = f16;
    const auto declared = qd_test::directory_of(qd_test::krea2_test_tensors(spec, std::string(kPrefix) + "."));
    auto net = std::make_unique<Krea2::Krea2Runner>(backend, declared, kPrefix, weights);
    if (!net->ok() || net->config.layers != 4 || net->config.features != 6144 || net->config.heads != 48 ||
        net->config.kv_heads != 12) {
        state.SkipWithError("not the published width cut to 4 blocks");
        return;
    }
    net->set_flash_attention_enabled(state.range(1) == 1);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(net->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    net->get_param_tensors(params, kPrefix);
    fill_random(params, 1);

    sd::Tensor<float> x   = random_tensor({128, 128, 16, 1}, 2, 1.0f);
    sd::Tensor<float> ctx = random_tensor({2560 * 12, 128, 1}, 3, 1.0f);
    sd::Tensor<float> t({1}, {0.5f});
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &ctx;

    sd::Tensor<float> out;
    for (auto _ : state) {
        out = net->compute(threads, p);
        benchmark::DoNotOptimize(out.data());
    }
    if (out.numel() != x.numel() || !std::isfinite(out.data()[0])) {
        state.SkipWithError("Krea2 evaluation failed");
    }
    report(state, buffer, threads);
    net.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}
BENCHMARK(BM_Krea24Blocks)->ArgsProduct({{1, 0}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
