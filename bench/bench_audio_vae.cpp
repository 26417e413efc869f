// The audio autoencoders on the CPU backend at their published widths,
// random weights:
//  BM_LtxAudioDecode: one LTX audio decode (decoder, 1536-wide vocoder and
//    the 512-wide bandwidth extension) of 8 latent frames: 29 mel frames,
//    4640 samples at 16 kHz, 13920 at 48 kHz, stereo;
//  BM_MiniMaxH3AudioDecode: one MiniMax H3 audio decode of 10 latent frames
//    per channel (stereo, 8000 samples at 32 kHz each).
// The thread count comes from QD_BENCH_THREADS (default 4); the peak resident
// size (VmHWM) is reported. tools/bench/bench_torch_audio_vae.py runs each next to
// the diffusers classes on the same threads.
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
#include "model/vae/ltx_audio_vae.h"
#include "model/vae/minimax_h3_audio_vae.h"
#include "test_model/audio_vae.h"

namespace {

using namespace qd_bench;

void BM_LtxAudioDecode(benchmark::State& state) {
    const int threads      = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();
    qd_test::LtxAudioVaeSizes sizes;  // published widths
    sizes.base_channels = 128;
    sizes.vocoder_width = 1536;
    sizes.bwe           = true;
    sizes.bwe_width     = 512;
    const auto declared = qd_test::directory_of(qd_test::ltx_audio_vae_test_tensors(sizes));
    {
        auto net = LTXV::LTXAudioVAERunner::create(backend, declared, "", weights);
        if (!net) {
            state.SkipWithError("weights refused");
        } else {
            sd::Tensor<float> z = random_tensor({16, 8, 8, 1}, 2, 1.0f);
            run_network_bench(state, *net, backend, threads, [&] { return net->decode(threads, z); },
                      int64_t(29) * 160 * 3 * 2);
        }
    }
    ggml_backend_free(backend);
}
BENCHMARK(BM_LtxAudioDecode)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MiniMaxH3AudioDecode(benchmark::State& state) {
    const int threads      = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();
    const auto declared = qd_test::directory_of(qd_test::minimax_h3_audio_vae_test_tensors({}));
    {
        MiniMaxH3::AudioVAERunner net(backend, declared, "", weights);
        sd::Tensor<float> z = random_tensor({10, 2, 32, 1}, 2, 1.0f);
        run_network_bench(state, net, backend, threads, [&] { return net.decode(threads, z); }, int64_t(8000) * 2);
    }
    ggml_backend_free(backend);
}
BENCHMARK(BM_MiniMaxH3AudioDecode)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
