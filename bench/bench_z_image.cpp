// One evaluation of the Z-Image transformer at its published width (30 heads
// of 128, text width 2560) cut to 4 layers with its 2 + 2 refiner blocks, on
// a 128 x 128 latent (4096 image tokens) with 128 text tokens, batch 1,
// random weights, on the CPU backend.
//
// First argument, the weight type: 1 declares the matrix weights F16, as a
// half-precision checkpoint does; 0 builds everything in F32. Second
// argument: 1 runs attention through the fused flash-attention operation.
// The thread count comes from QD_BENCH_THREADS (default 4); the peak
// resident size (VmHWM) is reported as a counter.
// tools/bench_torch_z_image.py runs this next to diffusers'
// ZImageTransformer2DModel of the same size.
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
#include "model/diffusion/z_image.h"
#include "test_model/z_image.h"

namespace {

using namespace qd_bench;

const char* kPrefix = "model.diffusion_model";

void BM_ZImage4Layers(benchmark::State& state) {
    const bool f16    = state.range(0) == 1;
    const int threads = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();

    qd_test::ZImageTestSpec spec;
    spec.hidden   = 3840;
    spec.heads    = 30;
    spec.kv_heads = 30;
    spec.layers   = 4;
    spec.refiners = 2;
    spec.cap_dim  = 2560;
    spec.ffn      = 10240;
    spec.f16      = f16;
    const auto declared = qd_test::directory_of(qd_test::z_image_test_tensors(spec, std::string(kPrefix) + "."));
    auto net = std::make_unique<ZImage::ZImageRunner>(backend, declared, kPrefix, VERSION_Z_IMAGE, weights);
    if (!net->ok() || net->config.num_layers != 4 || net->config.hidden_size != 3840 ||
        net->config.num_heads != 30) {
        state.SkipWithError("not the published width cut to 4 layers");
        return;
    }
    net->set_flash_attention_enabled(state.range(1) == 1);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(net->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    net->get_param_tensors(params, kPrefix);
    fill_random(params, 1);

    sd::Tensor<float> x   = random_tensor({128, 128, 16, 1}, 2, 1.0f);
    sd::Tensor<float> ctx = random_tensor({2560, 128, 1}, 3, 1.0f);
    sd::Tensor<float> t({1}, {500.0f});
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
        state.SkipWithError("Z-Image evaluation failed");
    }
    report(state, buffer, threads);
    net.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}
BENCHMARK(BM_ZImage4Layers)->ArgsProduct({{1, 0}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
