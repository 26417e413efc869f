// The LTX video autoencoder's decoder at its published widths (stages of
// 1024, 512, 256 and 128 channels, 5 residual blocks each, three space-time
// upsamplers) on random weights, on the CPU backend:
// - BM_LTXVideoDecode: one whole decode of an 8 x 8 latent of 3 frames
//   (17 frames of 256 x 256 out). Arguments: kernels F16 (1) or F32 (0), then
//   flash attention, which this network does not use (the argument layout of
//   the one-network comparisons).
// The thread count comes from QD_BENCH_THREADS (default 4); the peak
// resident size (VmHWM) is reported as a counter: run one case per process.
// tools/bench/bench_torch_ltx_vae.py runs it next to the diffusers class.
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
#include "model/vae/ltx_video_vae.h"
#include "test_model/ltx_video_vae.h"

namespace {

using namespace qd_bench;

void BM_LTXVideoDecode(benchmark::State& state) {
    const std::string prefix = "first_stage_model";
    const int threads        = bench_threads();
    ggml_backend_t backend   = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();
    qd_test::LtxVideoVaeSizes sizes;
    sizes.decoder_widths = {1024, 512, 256, 128};
    sizes.decoder_layers = 5;
    auto tensors         = qd_test::ltx_video_vae_test_tensors(prefix + ".", false, false, sizes);
    for (auto& t : tensors) t.f16 = state.range(0) == 1 && t.torch_shape.size() >= 2;
    auto vae = std::make_unique<LTXVideoVAE>(backend, qd_test::directory_of(tensors), prefix, true, VERSION_LTXAV,
                                             weights);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(vae->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    vae->get_param_tensors(params);
    fill_random(params, 7);
    // Statistics of a unit spread: the latent passes unchanged.
    std::vector<float> ones(128, 1.0f), zeros(128, 0.0f);
    ggml_backend_tensor_set(params[prefix + ".per_channel_statistics.std-of-means"], ones.data(), 0, 128 * 4);
    ggml_backend_tensor_set(params[prefix + ".per_channel_statistics.mean-of-means"], zeros.data(), 0, 128 * 4);
    const int64_t h = 8, w = 8;
    sd::Tensor<float> z = random_tensor({w, h, 3, 128, 1}, 8, 1.0f);
    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        out = vae->_compute(threads, z, true);
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != 32 * w * 32 * h * 17 * 3 || !std::isfinite(out.data()[0])) {
        state.SkipWithError("LTX video decode failed");
    }
    report(state, buffer, threads);
    vae.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}

BENCHMARK(BM_LTXVideoDecode)->Args({1, 0})->Args({0, 0})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
