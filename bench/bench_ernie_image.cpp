// One evaluation of the Ernie Image transformer at its published width (4096,
// 32 heads of 128, feed-forward 12288, text width 3072) cut to 4 layers, on a
// 64 x 64 latent of 128 channels (4096 image tokens, patch 1) with 128 text
// tokens, batch 1, random weights, on the CPU backend.
//
// First argument, the weight type: 1 declares the matrix weights F16, as a
// half-precision checkpoint does; 0 builds everything in F32. Second
// argument: 1 runs attention through the fused flash-attention operation.
// The thread count comes from QD_BENCH_THREADS (default 4); the peak
// resident size (VmHWM) is reported as a counter.
// tools/bench/bench_torch_ernie_image.py runs this next to diffusers'
// ErnieImageTransformer2DModel of the same size.
#include "bench_dit.h"
#include "model/diffusion/ernie_image.h"
#include "test_model/ernie_image.h"

namespace {

using namespace qd_bench;

void BM_ErnieImage4Layers(benchmark::State& state) {
    DitEvaluation e;
    e.tensors = [&](bool f16) {
        qd_test::ErnieImageTestSpec spec;
        spec.hidden   = 4096;
        spec.heads    = 32;
        spec.layers   = 4;
        spec.ffn      = 12288;
        spec.text_dim = 3072;
        spec.f16      = f16;
        return qd_test::ernie_image_test_tensors(spec, std::string(e.prefix) + ".");
    };
    e.latent   = {64, 64, 128, 1};
    e.context  = {3072, 128, 1};
    e.timestep = 500.0f;  // 1000 sigma, as the pipeline hands it
    time_dit_evaluation<ErnieImage::ErnieImageRunner>(
        state, e,
        [&](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& declared,
            std::shared_ptr<ResidentWeights> w) {
            return std::make_unique<ErnieImage::ErnieImageRunner>(b, declared, e.prefix, w);
        },
        [](const ErnieImage::ErnieImageRunner& r) {
            return r.config.num_layers == 4 && r.config.hidden_size == 4096 && r.config.num_heads == 32;
        });
}
BENCHMARK(BM_ErnieImage4Layers)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
