// One evaluation of the Anima transformer at its published size (2048 wide,
// 16 heads of 128, 28 blocks; the LLM adapter of width 1024 with 6 blocks)
// on a 64 x 64 latent (1024 image tokens) with 512 T5 ids over 512
// language-model states (the 512-token context), batch 1, random weights,
// on the CPU backend.
//
// First argument, the weight type: 1 declares the matrix weights F16, as a
// half-precision checkpoint does; 0 builds everything in F32. Second
// argument: 1 runs attention through the fused flash-attention operation
// (2 and 3: attention through ggml's own operations, flash off and on).
// QD_BENCH_ANIMA_BLOCKS cuts the block count (default 28) where the machine
// cannot hold both sides at full depth; tools/bench/bench_torch_anima.py passes
// the same cut to PyTorch. The thread count comes from QD_BENCH_THREADS
// (default 4); the peak
// resident size (VmHWM) is reported as a counter.
// tools/bench/bench_torch_anima.py runs this next to diffusers'
// CosmosTransformer3DModel and AnimaTextConditioner of the same size.
#include <cstdlib>

#include "bench_dit.h"
#include "model/diffusion/anima/anima.h"
#include "test_model/anima.h"

namespace {

using namespace qd_bench;

int64_t bench_blocks() {
    const char* v = std::getenv("QD_BENCH_ANIMA_BLOCKS");
    const long n  = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
    return n > 0 && n <= 28 ? n : 28;
}

void BM_Anima(benchmark::State& state) {
    static sd::Tensor<int> ids;
    std::vector<int> v;
    for (int i = 0; i < 512; i++) v.push_back((i * 7919 + 13) % 32128);
    ids = sd::Tensor<int>({512}, v);
    DitEvaluation e;
    e.tensors = [&](bool f16) {
        qd_test::AnimaTestSpec spec;
        spec.hidden         = 2048;
        spec.heads          = 16;
        spec.head_dim       = 128;
        spec.layers         = bench_blocks();
        spec.context        = 1024;
        spec.adapter_heads  = 16;
        spec.adapter_vocab  = 32128;
        spec.adapter_blocks = 6;
        spec.f16            = f16;
        return qd_test::anima_test_tensors(spec, std::string(e.prefix) + ".net.");
    };
    e.latent   = {64, 64, 16, 1};
    e.context  = {1024, 512, 1};
    e.timestep = 0.5f;
    AnimaDiffusionExtra extra;
    extra.t5_ids = &ids;
    e.extra      = extra;
    time_dit_evaluation<Anima::AnimaRunner>(
        state, e,
        [&](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& declared,
            std::shared_ptr<ResidentWeights> w) {
            return std::make_unique<Anima::AnimaRunner>(b, declared, e.prefix, w);
        },
        [](const Anima::AnimaRunner& r) { return r.config.num_layers == bench_blocks() && r.config.hidden_size == 2048; });
}
BENCHMARK(BM_Anima)->ArgsProduct({{1, 0}, {0, 1, 2, 3}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
