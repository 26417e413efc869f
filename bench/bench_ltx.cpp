// The LTX audio-video transformer at its published widths on random weights,
// on the CPU backend: one evaluation with a video stream 4096 wide (32 heads
// of 128) and an audio stream 2048 wide (32 heads of 64), text contexts of
// 4096 + 2048 features side by side (1024 tokens, already through the
// connectors), cut to 4 blocks, on a 22 x 15 x 4 latent (1320 video tokens:
// 25 frames of 704 x 480) with the 27 audio latent frames of one second at
// 24 fps packed behind it. Arguments: weights F16 (1) or F32 (0), flash
// attention (1). The thread count comes from QD_BENCH_THREADS (default 4);
// the peak resident size (VmHWM) is reported: run one case per process.
// tools/bench/bench_torch_ltx.py runs it next to diffusers' class.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_dit.h"
#include "bench_util.h"
#include "model/diffusion/ltxav/ltxav.h"
#include "test_model/ltxav.h"

namespace {

using namespace qd_bench;

void BM_LTXAVEval(benchmark::State& state) {
    DitEvaluation e;
    e.tensors = [&](bool f16) {
        qd_test::LTXAVTestSpec s;
        s.video_width = 4096;
        s.audio_width = 2048;
        s.heads       = 32;
        s.layers      = 4;
        s.gated       = false;
        s.f16         = f16;
        return qd_test::ltxav_test_tensors(s, std::string(e.prefix) + ".");
    };
    const int64_t W = 22, H = 15, T = 4, frames = 27;
    const int64_t planes = (frames * 128 + W * H * T - 1) / (W * H * T);
    e.latent   = {W, H, T, 128 + planes};
    e.context  = {4096 + 2048, 1024, 1};
    e.timestep = 0.5f;
    LTXAVDiffusionExtra extra;
    extra.audio_length = (int)frames;
    extra.frame_rate   = 24.f;
    e.extra            = extra;
    time_dit_evaluation<LTXV::LTXAVRunner>(
        state, e,
        [&](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& declared,
            std::shared_ptr<ResidentWeights> w) {
            return std::make_unique<LTXV::LTXAVRunner>(b, declared, e.prefix, w);
        },
        [](const LTXV::LTXAVRunner& r) {
            return r.config.hidden_size == 4096 && r.config.num_attention_heads == 32 &&
                   r.config.audio_hidden_size == 2048 && r.config.audio_num_attention_heads == 32 &&
                   r.config.num_layers == 4;
        });
}

BENCHMARK(BM_LTXAVEval)->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
