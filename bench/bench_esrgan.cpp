// One ESRGAN x4 pass at its published size (23 blocks, 64 features) over a
// 256x256 tile, and one tiny-autoencoder decode of a 128x128 latent (a
// 1024x1024 image), on the CPU backend with random weights (kernels in F16,
// as the convolution layer keeps them). The thread
// count comes from QD_BENCH_THREADS (default 4); the peak resident size of the
// process (VmHWM) is a counter, so run one benchmark per process to read it
// per network. tools/bench/bench_torch_upscale.py runs this next to spandrel's
// RRDBNet and diffusers' AutoencoderTiny.
#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "bench_util.h"
#include "common/log_capture.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/upscaler/esrgan.h"
#include "model/vae/tae.h"

namespace {

using namespace qd_bench;

ggml_backend_buffer_t alloc_and_fill(ggml_context* params_ctx, const std::map<std::string, ggml_tensor*>& params,
                                     ggml_backend_t backend, uint64_t seed) {
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(params_ctx, backend);
    fill_random(params, seed);
    return buffer;
}

void BM_EsrganX4Tile256(benchmark::State& state) {
    sd_set_log_callback(qd_test::print_engine_log, nullptr);
    const int threads      = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    OrderedMap<std::string, TensorStorage> names;
    auto declare = [&](const std::string& n) {
        TensorStorage ts;
        ts.name  = n;
        names[n] = ts;
    };
    declare("conv_first.weight");
    for (int i = 0; i < 23; i++) declare("body." + std::to_string(i) + ".rdb1.conv1.weight");
    declare("conv_up1.weight");
    declare("conv_up2.weight");
    // The runner keeps a weak reference to its weight manager.
    auto weights = std::make_shared<ResidentWeights>();
    auto esrgan  = std::make_unique<ESRGAN>(backend, names, weights);
    if (!esrgan->network || esrgan->config.scale != 4 || esrgan->config.num_block != 23) {
        state.SkipWithError("not the x4 23-block network");
        return;
    }
    std::map<std::string, ggml_tensor*> params;
    esrgan->network->get_param_tensors(params);
    ggml_backend_buffer_t buffer = alloc_and_fill(esrgan->params_ctx, params, backend, 1);
    sd::Tensor<float> x          = random_tensor({bench_side(256), bench_side(256), 3, 1}, 3, 1.0f);
    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        out = esrgan->compute(threads, x);
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != 16 * x.numel() || !std::isfinite(out.data()[0])) state.SkipWithError("ESRGAN pass failed");
    report(state, buffer, threads);
    esrgan.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}
BENCHMARK(BM_EsrganX4Tile256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TaesdDecode128(benchmark::State& state) {
    sd_set_log_callback(qd_test::print_engine_log, nullptr);
    const int threads      = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    OrderedMap<std::string, TensorStorage> none;
    auto weights = std::make_shared<ResidentWeights>();
    auto tae     = std::make_unique<TinyImageAutoEncoder>(backend, none, true, VERSION_SD1, weights);
    std::map<std::string, ggml_tensor*> params;
    tae->get_param_tensors(params);
    ggml_backend_buffer_t buffer = alloc_and_fill(tae->params_ctx, params, backend, 2);
    sd::Tensor<float> z          = random_tensor({bench_side(128), bench_side(128), 4, 1}, 4, 1.0f);
    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        out = tae->_compute(threads, z, true);
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != 64 * z.numel() / 4 * 3 || !std::isfinite(out.data()[0])) state.SkipWithError("TAESD decode failed");
    report(state, buffer, threads);
    tae.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}
BENCHMARK(BM_TaesdDecode128)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
