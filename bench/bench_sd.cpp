// One evaluation of the SD 1.5-size UNet (model_channels 320, 64x64 latent,
// batch 2, 77x768 context) and one KL decode of a 64x64 latent (decoder ch
// 128, 512x512 output), on random weights, on the CPU backend.
//
// First argument, the weight type: 1 declares every conv and linear weight
// F16 to the network builders, as a half-precision checkpoint does (norms and
// biases stay F32, as the layers keep them); 0 builds everything in F32.
// Second argument: 1 runs attention through the fused flash-attention
// operation (the runner's flash-attention switch), 0 through plain matrix
// products and softmax. The thread count comes from QD_BENCH_THREADS (default 4). The peak
// resident size of the process (VmHWM) is reported as a counter: run one
// benchmark per process (--benchmark_filter) to read it per network.
// tools/bench_torch_sd.py runs this next to the same networks in PyTorch.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/diffusion/unet.h"
#include "model/vae/auto_encoder_kl.h"

namespace {

using namespace qd_bench;

const char* kUNetPrefix = "model.diffusion_model";
const char* kVaePrefix = "first_stage_model";

void BM_UNetSD15(benchmark::State& state) {
    const bool f16 = state.range(0) == 1;
    const int threads = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();

    OrderedMap<std::string, TensorStorage> declared;
    if (f16) {
        OrderedMap<std::string, TensorStorage> none;
        UNetModelRunner shape_only(backend, none, kUNetPrefix, VERSION_SD1, weights);
        std::map<std::string, ggml_tensor*> params;
        shape_only.get_param_tensors(params, kUNetPrefix);
        declared = f16_declaration(params);
    }
    auto unet = std::make_unique<UNetModelRunner>(backend, declared, kUNetPrefix, VERSION_SD1, weights);
    unet->set_flash_attention_enabled(state.range(1) == 1);
    if (unet->unet_config.model_channels != 320 || unet->unet_config.context_dim != 768) {
        state.SkipWithError("not the SD 1.5 configuration");
        return;
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(unet->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    unet->get_param_tensors(params, kUNetPrefix);
    fill_random(params, 1);

    sd::Tensor<float> x = random_tensor({64, 64, 4, 2}, 2, 1.0f);
    sd::Tensor<float> ctx = random_tensor({768, 77, 2}, 3, 1.0f);
    sd::Tensor<float> t({2}, {999.0f, 999.0f});
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;
    p.extra = UNetDiffusionExtra{};

    // No warm-up call: at this size one evaluation takes long enough that
    // the graph build and compute-buffer allocation of the first call (which
    // the first sampling step pays) are a small part of it.
    sd::Tensor<float> out;
    for (auto _ : state) {
        out = unet->compute(threads, p);
        benchmark::DoNotOptimize(out.data());
    }
    if (out.numel() != x.numel() || !std::isfinite(out.data()[0])) {
        state.SkipWithError("UNet evaluation failed");
    }
    report(state, buffer, threads);
    unet.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}
BENCHMARK(BM_UNetSD15)->ArgsProduct({{1, 0}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KLDecodeSD(benchmark::State& state) {
    const bool f16 = state.range(0) == 1;
    const int threads = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();

    OrderedMap<std::string, TensorStorage> declared;
    if (f16) {
        OrderedMap<std::string, TensorStorage> none;
        AutoEncoderKL shape_only(backend, none, kVaePrefix, true, false, VERSION_SD1, weights);
        std::map<std::string, ggml_tensor*> params;
        shape_only.get_param_tensors(params);
        declared = f16_declaration(params);
    }
    auto vae = std::make_unique<AutoEncoderKL>(backend, declared, kVaePrefix, true, false, VERSION_SD1, weights);
    vae->set_flash_attention_enabled(state.range(1) == 1);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(vae->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    vae->get_param_tensors(params);
    fill_random(params, 4);

    sd::Tensor<float> z = random_tensor({64, 64, 4, 1}, 5, 1.0f);
    sd_tiling_params_t no_tiling{};
    no_tiling.enabled = false;
    // decode() frees its compute buffer after every call, as the pipeline
    // does: every call, the first included, allocates it again.
    sd::Tensor<float> img;
    for (auto _ : state) {
        img = vae->decode(threads, z, no_tiling, false, false, false, true);
        benchmark::DoNotOptimize(img.data());
    }
    if (img.numel() != 512 * 512 * 3) {
        state.SkipWithError("KL decode failed");
    }
    report(state, buffer, threads);
    vae.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}
BENCHMARK(BM_KLDecodeSD)->ArgsProduct({{1, 0}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
