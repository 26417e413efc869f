// One call of the PhotoMaker version 2 ID encoder at its published size
// (ViT-L/14 tower with quick GELU, token projection 512 -> 2048 -> 4096,
// face resampler 2048 wide with 16 heads of 128 and depth 4, fusion 2048)
// on 2 ID images, their 2 face embeddings and a 77-token prompt with 4
// class tokens, random weights, on the CPU backend.
//
// First argument, the weight type: 1 declares the matrix weights F16, as a
// half-precision model file does; 0 builds everything in F32. Second
// argument unused (kept so the shared comparison script drives this like the
// others). Threads come from QD_BENCH_THREADS (default 4); the peak resident
// size (VmHWM) is a counter. tools/bench/bench_torch_photomaker.py runs this next
// to the PyTorch transcription.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "extensions/photomaker_extension.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

using namespace qd_bench;

void BM_PhotoMakerV2Encoder(benchmark::State& state) {
    const bool f16 = state.range(0) == 1;
    const int threads = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();
    OrderedMap<std::string, TensorStorage> declared;
    if (f16) {
        PhotoMakerIDEncoder shape_only(backend, declared, "pmid", VERSION_SDXL, PM_VERSION_2, 20.0f, weights);
        std::map<std::string, ggml_tensor*> params;
        shape_only.get_param_tensors(params, "pmid");
        declared = f16_declaration(params);
    }
    PhotoMakerIDEncoder runner(backend, declared, "pmid", VERSION_SDXL, PM_VERSION_2, 20.0f, weights);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(runner.params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, "pmid");
    fill_random(params, 1);

    const sd::Tensor<float> pixels = random_tensor({224, 224, 3, 2}, 2, 1.0f);
    const sd::Tensor<float> prompt = random_tensor({2048, 77, 1}, 3, 1.0f);
    const sd::Tensor<float> face = random_tensor({512, 2}, 4, 1.0f);
    std::vector<bool> mask(77, false);
    for (int k = 5; k < 9; k++) mask[k] = true;
    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        out = runner.compute(threads, pixels, prompt, face, mask);
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != 2048 * 77 || !std::isfinite(out.data()[5 * 2048])) {
        state.SkipWithError("PhotoMaker encoder failed");
    }
    report(state, buffer, threads);
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}
BENCHMARK(BM_PhotoMakerV2Encoder)->ArgsProduct({{1, 0}, {0}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
