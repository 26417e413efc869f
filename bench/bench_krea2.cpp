// One evaluation of the Krea2 transformer at its published width (6144, 48
// query heads over 12 key/value heads of 128; text fusion over 12 layers of
// 2560) cut to 4 blocks, on a 128 x 128 latent (4096 image tokens) with 128
// text tokens, batch 1, random weights, on the CPU backend.
//
// First argument, the weight type: 1 declares the matrix weights F16, as a
// half-precision checkpoint does; 0 builds everything in F32. Second
// argument: 1 runs attention through the fused flash-attention operation.
// The thread count comes from QD_BENCH_THREADS (default 4); the peak
// resident size (VmHWM) is reported as a counter.
// tools/bench/bench_torch_krea2.py runs this next to diffusers'
// Krea2Transformer2DModel of the same size.
#include "bench_dit.h"
#include "model/diffusion/krea2.h"
#include "test_model/krea2.h"

namespace {

using namespace qd_bench;

void BM_Krea24Blocks(benchmark::State& state) {
    DitEvaluation e;
    e.tensors = [&](bool f16) {
        qd_test::Krea2TestSpec spec;
        spec.features      = 6144;
        spec.heads         = 48;
        spec.kv_heads      = 12;
        spec.layers        = 4;
        spec.text_dim      = 2560;
        spec.text_layers   = 12;
        spec.text_heads    = 20;
        spec.text_kv_heads = 20;
        spec.f16           = f16;
        return qd_test::krea2_test_tensors(spec, std::string(e.prefix) + ".");
    };
    e.latent   = {128, 128, 16, 1};
    e.context  = {2560 * 12, 128, 1};  // 12 stacked text-encoder layers per token
    e.timestep = 0.5f;                  // the flow sigma
    time_dit_evaluation<Krea2::Krea2Runner>(
        state, e,
        [&](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& declared,
            std::shared_ptr<ResidentWeights> w) {
            return std::make_unique<Krea2::Krea2Runner>(b, declared, e.prefix, w);
        },
        [](const Krea2::Krea2Runner& r) {
            return r.config.layers == 4 && r.config.features == 6144 && r.config.heads == 48 &&
                   r.config.kv_heads == 12;
        });
}
BENCHMARK(BM_Krea24Blocks)->ArgsProduct({{1, 0}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
