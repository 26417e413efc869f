// LingBot Video at its published width on random weights, on the CPU
// backend: one transformer evaluation at width 2048 (16 heads of 128), text
// width 2560, dense feed-forward 6144, cut to 2 blocks (a dense one, then a
// mixture of 128 experts of width 768 with the shared expert), on a
// 5 x 30 x 52 latent (1950 video tokens) with 256 text tokens. Arguments:
// weights F16 (1) or F32 (0), flash attention (1). The thread count comes
// from QD_BENCH_THREADS (default 4).
// tools/bench/bench_torch_lingbot_video.py runs this next to the PyTorch
// transcription of the same network.
#include "bench_dit.h"
#include "model/diffusion/lingbot_video.h"
#include "test_model/lingbot_video.h"

namespace {

using namespace qd_bench;

void BM_LingBotVideo2Blocks(benchmark::State& state) {
    DitEvaluation e;
    e.tensors = [&](bool f16) {
        qd_test::LingBotVideoTestSpec s;
        s.hidden        = 2048;
        s.head_dim      = 128;
        s.depth         = 2;
        s.text_dim      = 2560;
        s.ffn_dim       = 6144;
        s.sparse_blocks = {1};
        s.experts       = 128;
        s.expert_width  = 768;
        s.f16           = f16;
        return qd_test::lingbot_video_test_tensors(s, std::string(e.prefix) + ".");
    };
    e.latent   = {52, 30, 5, 16};
    e.context  = {2560, 256, 1};
    e.timestep = 999.0f;  // 1000 sigma, as the sampler hands it
    time_dit_evaluation<LingBotVideo::LingBotVideoRunner>(
        state, e,
        [&](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& declared,
            std::shared_ptr<ResidentWeights> w) {
            return std::make_unique<LingBotVideo::LingBotVideoRunner>(b, declared, e.prefix, w);
        },
        [](const LingBotVideo::LingBotVideoRunner& r) {
            return r.config.hidden_size == 2048 && r.config.heads == 16 && r.config.depth == 2 &&
                   r.config.num_experts == 128 && r.config.moe_intermediate_size == 768;
        });
}

BENCHMARK(BM_LingBotVideo2Blocks)->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
