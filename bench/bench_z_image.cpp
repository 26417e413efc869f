// One evaluation of the Z-Image transformer at its published width (30 heads
// of 128, text width 2560) cut to 4 layers with its 2 + 2 refiner blocks, on
// a 128 x 128 latent (4096 image tokens) with 128 text tokens, batch 1,
// random weights, on the CPU backend.
//
// First argument, the weight type: 1 declares the matrix weights F16, as a
// half-precision checkpoint does; 0 builds everything in F32. Second
// argument: 1 runs attention through the fused flash-attention operation
// (2 and 3: attention through ggml's own operations, flash off and on).
// The thread count comes from QD_BENCH_THREADS (default 4); the peak
// resident size (VmHWM) is reported as a counter.
// tools/bench/bench_torch_z_image.py runs this next to diffusers'
// ZImageTransformer2DModel of the same size.
#include "bench_dit.h"
#include "model/diffusion/z_image.h"
#include "test_model/z_image.h"

namespace {

using namespace qd_bench;

void BM_ZImage4Layers(benchmark::State& state) {
    DitEvaluation e;
    e.tensors = [&](bool f16) {
        qd_test::ZImageTestSpec spec;
        spec.hidden   = 3840;
        spec.heads    = 30;
        spec.kv_heads = 30;
        spec.layers   = 4;
        spec.refiners = 2;
        spec.cap_dim  = 2560;
        spec.ffn      = 10240;
        spec.f16      = f16;
        return qd_test::z_image_test_tensors(spec, std::string(e.prefix) + ".");
    };
    e.latent   = {bench_side(128), bench_side(128), 16, 1};
    e.context  = {2560, 128, 1};
    e.timestep = 500.0f;  // the runner's time runs 0 (noise) to 1000
    time_dit_evaluation<ZImage::ZImageRunner>(
        state, e,
        [&](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& declared,
            std::shared_ptr<ResidentWeights> w) {
            return std::make_unique<ZImage::ZImageRunner>(b, declared, e.prefix, VERSION_Z_IMAGE, w);
        },
        [](const ZImage::ZImageRunner& r) {
            return r.config.num_layers == 4 && r.config.hidden_size == 3840 && r.config.num_heads == 30;
        });
}
BENCHMARK(BM_ZImage4Layers)->ArgsProduct({{1, 0}, {0, 1, 2, 3}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
