// MiniMax H3 at its published widths on random weights, on the CPU backend:
// - BM_MiniMaxH3Eval: one transformer evaluation at width 5376 (56 heads of
//   128, FFN 14336, time embedding 2688, text width 5120, 2 refiner blocks),
//   cut to the given number of blocks (4 as published for the comparison; 1
//   for machines without the memory), on a 5 x 16 x 16 latent (320 video
//   tokens) with 28 audio frames (56 tokens) and 128 text tokens.
//   Arguments: weights F16 (1) or F32 (0), flash attention (1), blocks.
// - BM_MiniMaxH3VaeDecodeWindow: one video-decoder window (7 latent frames)
//   of a cells x cells tile at the published decoder widths (2048, 32 heads,
//   36 blocks unless cut by the third argument). Arguments: weights F16 (1) or
//   F32 (0), cells, blocks.
// The thread count comes from QD_BENCH_THREADS (default 4); the peak
// resident size (VmHWM) is reported as a counter: run one case per process.
// tools/bench/bench_torch_minimax_h3.py runs these next to the diffusers classes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "bench_dit.h"
#include "bench_util.h"
#include "common/memory_model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/diffusion/minimax_h3/minimax_h3.h"
#include "model/vae/minimax_h3_video_vae.h"
#include "test_model/minimax_h3.h"

namespace {

using namespace qd_bench;

void BM_MiniMaxH3Eval(benchmark::State& state) {
    const int blocks = (int)state.range(2);
    DitEvaluation e;
    e.tensors = [&](bool f16) {
        qd_test::MiniMaxH3TestSpec s;
        s.hidden         = 5376;
        s.heads          = 56;
        s.head_dim       = 128;
        s.ffn            = 14336;
        s.rope_freqs     = 16;
        s.text_dim       = 5120;
        s.time_freq_dim  = 256;
        s.time_hidden    = 5376;
        s.time_embed_dim = 2688;
        s.refiner_blocks = 2;
        s.blocks.clear();
        for (int i = 0; i < blocks; i++) s.blocks.push_back(i);
        s.f16 = f16;
        return qd_test::minimax_h3_test_tensors(s, std::string(e.prefix) + ".");
    };
    // 16 x 16 x 5 video latent of 24 channels, then 28 x 2 x 32 audio values
    // packed in 2 more channel slabs.
    e.latent   = {16, 16, 5, 24 + 2};
    e.context  = {5120, 128, 1};
    e.timestep = 700.0f;
    MiniMaxH3DiffusionExtra extra;
    extra.audio_frames = 28;
    extra.video_shift  = 12.f;
    extra.audio_shift  = 3.f;
    e.extra            = extra;
    time_dit_evaluation<MiniMaxH3::MiniMaxH3Runner>(
        state, e,
        [&](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& declared,
            std::shared_ptr<ResidentWeights> w) {
            return std::make_unique<MiniMaxH3::MiniMaxH3Runner>(b, declared, e.prefix, w);
        },
        [&](const MiniMaxH3::MiniMaxH3Runner& r) {
            return r.config.hidden == 5376 && r.config.heads == 56 && r.config.layers == blocks;
        });
}

void BM_MiniMaxH3VaeDecodeWindow(benchmark::State& state) {
    const char* prefix     = "first_stage_model";
    const int threads      = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();
    minimax_h3_vae_sizes_testing::Sizes sizes;
    sizes.decoder_blocks = state.range(2);
    minimax_h3_vae_sizes_testing::set_sizes(sizes);
    OrderedMap<std::string, TensorStorage> declared;
    {
        OrderedMap<std::string, TensorStorage> none;
        MiniMaxH3VAE::MiniMaxH3VideoVAERunner shape_only(backend, none, prefix, weights);
        std::map<std::string, ggml_tensor*> params;
        shape_only.get_param_tensors(params);
        declared = kernel_declaration(params, state.range(0) == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32);
    }
    auto vae = std::make_unique<MiniMaxH3VAE::MiniMaxH3VideoVAERunner>(backend, declared, prefix, weights);
    minimax_h3_vae_sizes_testing::reset();
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(vae->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    vae->get_param_tensors(params);
    fill_random(params, 7);
    const int64_t n     = state.range(1);
    sd::Tensor<float> z = random_tensor({n, n, 7, 24, 1}, 8, 1.0f);
    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        out = vae->_compute(threads, z, true);
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != 16 * n * 16 * n * 28 * 3 || !std::isfinite(out.data()[0])) {
        state.SkipWithError("MiniMax H3 decode failed");
    }
    report(state, buffer, threads);
    vae.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}

BENCHMARK(BM_MiniMaxH3Eval)->Args({1, 0, 4})->Args({1, 1, 4})->Args({1, 0, 1})->Args({1, 1, 1})->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MiniMaxH3VaeDecodeWindow)->Args({1, 16, 36})->Args({1, 16, 4})->Args({1, 4, 36})->Args({1, 4, 4})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
