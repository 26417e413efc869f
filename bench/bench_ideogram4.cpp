// One evaluation of the Ideogram 4 transformer at its published width (18
// heads of 256, feed-forward 12288, text of 13 stacked layers of 4096) cut to
// 4 layers, on a 64 x 64 latent of 128 folded channels (4096 image tokens)
// with 128 text tokens, batch 1, random weights, on the CPU backend.
//
// First argument, the weight type: 1 declares the matrix weights F16, as a
// half-precision checkpoint does; 0 builds everything in F32. Second
// argument: 1 runs attention through the fused flash-attention operation.
// The thread count comes from QD_BENCH_THREADS (default 4); the peak
// resident size (VmHWM) is reported as a counter.
// tools/bench/bench_torch_ideogram4.py runs this next to diffusers'
// Ideogram4Transformer2DModel of the same size.
#include "bench_dit.h"
#include "model/diffusion/ideogram4/ideogram4.h"
#include "test_model/ideogram4.h"

namespace {

using namespace qd_bench;

void BM_Ideogram4_4Layers(benchmark::State& state) {
    DitEvaluation e;
    e.tensors = [&](bool f16) {
        qd_test::Ideogram4TestSpec spec;
        spec.emb          = 4608;
        spec.heads        = 18;
        spec.layers       = 4;
        spec.intermediate = 12288;
        spec.adaln        = 512;
        spec.text_unit    = 4096;
        spec.f16          = f16;
        return qd_test::ideogram4_test_tensors(spec, std::string(e.prefix) + ".");
    };
    e.latent   = {64, 64, 128, 1};
    e.context  = {53248, 128, 1};
    e.timestep = 500.0f;  // the runner's time runs 0 (noise) to 1000
    time_dit_evaluation<Ideogram4::Ideogram4Runner>(
        state, e,
        [&](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& declared,
            std::shared_ptr<ResidentWeights> w) {
            // The published sizes are the defaults; the layer count is read.
            return std::make_unique<Ideogram4::Ideogram4Runner>(b, declared, e.prefix, w);
        },
        [](const Ideogram4::Ideogram4Runner& r) {
            return r.config.num_layers == 4 && r.config.emb_dim == 4608 && r.config.num_heads == 18;
        });
}
BENCHMARK(BM_Ideogram4_4Layers)->ArgsProduct({{1, 0}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
