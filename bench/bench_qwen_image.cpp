// One evaluation of the Qwen Image transformer at its published width (24
// heads of 128, text width 3584) cut to 4 blocks, on a 128 x 128 latent
// (4096 image tokens) with 256 text tokens, batch 1, random weights, on the
// CPU backend.
//
// First argument, the weight type: 1 declares the matrix weights F16, as a
// half-precision checkpoint does; 0 builds everything in F32; 3, 4 and 5
// request Q8_0, Q4_0 and Q4_K for the matrices the loader converts (the
// rest stays F16), as a quantised GGUF file holds them. Second
// argument: 1 runs attention through the fused flash-attention operation.
// The thread count comes from QD_BENCH_THREADS (default 4); the peak
// resident size (VmHWM) is reported as a counter.
// tools/bench/bench_torch_qwen_image.py runs this next to diffusers'
// QwenImageTransformer2DModel of the same size.
#include "bench_dit.h"
#include "bench_weight_types.h"
#include "model/diffusion/qwen_image/qwen_image.h"
#include "test_model/qwen_image.h"

namespace {

using namespace qd_bench;

void BM_QwenImage4Blocks(benchmark::State& state) {
    DitEvaluation e;
    e.tensors = [&](bool f16) {
        qd_test::QwenImageTestSpec spec;
        spec.blocks = 4;
        spec.f16    = f16;
        return qd_test::qwen_image_test_tensors(spec, std::string(e.prefix) + ".");
    };
    e.latent   = {bench_side(128), bench_side(128), 16, 1};
    e.context  = {3584, 256, 1};
    e.timestep = 999.0f;
    e.declare  = [](OrderedMap<std::string, TensorStorage>& declared, int64_t arg) {
        request_weight_type(declared, case_weight_type(arg));
    };
    time_dit_evaluation<Qwen::QwenImageRunner>(
        state, e,
        [&](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& declared,
            std::shared_ptr<ResidentWeights> w) {
            return std::make_unique<Qwen::QwenImageRunner>(b, declared, e.prefix, VERSION_QWEN_IMAGE, w);
        },
        [](const Qwen::QwenImageRunner& r) { return r.config.num_layers == 4 && r.config.inner_dim() == 3072; });
}
BENCHMARK(BM_QwenImage4Blocks)->ArgsProduct({{1, 0, 3, 4, 5}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
