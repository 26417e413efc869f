// The Wan 2.1 video autoencoder at its published widths (base 96, 16 latent
// channels), on random weights, on the CPU backend: a decode of 5 latent
// frames of 32x32 (17 frames of 256x256) and an encode of those 17 frames,
// each the whole clip in one graph.
//
// Argument: 1 declares every kernel F16, as a half-precision checkpoint
// does (norms and biases stay F32); 0 declares them F32; 2 declares them
// BF16 (on a CPU with the BF16 dot the kernels stay BF16 and the causal
// convolutions run on the dot; elsewhere they load as F16). The thread count
// comes from QD_BENCH_THREADS (default 4). The peak resident size of the
// process (VmHWM) is reported as a counter: run one benchmark per process
// (--benchmark_filter) to read it per direction.
// tools/bench/bench_torch_wan_vae.py runs this next to diffusers' AutoencoderKLWan.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "bench_util.h"
#include "common/resident_weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/vae/wan_vae.h"

namespace {

using namespace qd_bench;

const char* kPrefix = "first_stage_model";

void run_wan(benchmark::State& state, bool decode) {
    const int threads = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<qd_test::ResidentWeights>();

    OrderedMap<std::string, TensorStorage> declared;
    {
        OrderedMap<std::string, TensorStorage> none;
        WAN::WanVAERunner shape_only(backend, none, kPrefix, VERSION_WAN2, weights);
        std::map<std::string, ggml_tensor*> params;
        shape_only.get_param_tensors(params);
        const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16};
        declared = kernel_declaration(params, types[state.range(0)]);
    }
    auto vae = std::make_unique<WAN::WanVAERunner>(backend, declared, kPrefix, VERSION_WAN2, weights);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(vae->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    vae->get_param_tensors(params);
    fill_random(params, 7);

    sd::Tensor<float> input = decode ? random_tensor({32, 32, 5, 16, 1}, 8, 1.0f)
                                     : random_tensor({256, 256, 17, 3, 1}, 9, 1.0f);
    const int64_t want = decode ? int64_t(256) * 256 * 17 * 3 : int64_t(32) * 32 * 5 * 16;
    // One call per process: the compute buffer is allocated inside it, as
    // every call of the pipeline does.
    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        out = vae->_compute(threads, input, decode);
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != want || !std::isfinite(out.data()[0])) {
        state.SkipWithError(decode ? "Wan decode failed" : "Wan encode failed");
    }
    report(state, buffer, threads);
    vae.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}

void BM_WanDecode(benchmark::State& state) { run_wan(state, true); }
void BM_WanEncode(benchmark::State& state) { run_wan(state, false); }

BENCHMARK(BM_WanDecode)->Arg(1)->Arg(0)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WanEncode)->Arg(1)->Arg(0)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
