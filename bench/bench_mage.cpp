// Mage Flow on the CPU backend, random weights, batch 1:
//  BM_MageVAEDecode64: one decode of the Mage autoencoder (published size)
//    of a 64 x 64 latent, a 1024 x 1024 image;
//  BM_MageFlow2Blocks: one evaluation of the transformer at its published
//    width (24 heads of 128, text width 2560) cut to 2 blocks, on a 64 x 64
//    latent (4096 image tokens, no patching) with 256 text tokens.
// First argument, the weight type: 1 declares the matrices F16, 0 F32
// (convolution kernels are F16 either way). Second argument: 1 runs
// attention through the fused flash-attention operation. The thread count
// comes from QD_BENCH_THREADS (default 4); the peak resident size (VmHWM) is
// reported as a counter. tools/bench/bench_torch_mage.py runs each next to the
// PyTorch transcriptions on the same threads.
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
#include "model/diffusion/mage_flow/mage_flow.h"
#include "model/diffusion/mage_flow/mage_flow_sizes_testing.h"
#include "model/vae/mage_vae.h"
#include "test_model/mage_vae.h"
#include "test_model/qwen_image.h"

namespace {

using namespace qd_bench;

void BM_MageVAEDecode64(benchmark::State& state) {
    const int threads      = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights       = std::make_shared<ResidentWeights>();
    const auto declared = qd_test::directory_of(qd_test::mage_vae_test_tensors("first_stage_model.", state.range(0) == 1));
    {
        MageVAE::MageVAERunner net(backend, declared, "first_stage_model", weights);
        net.set_flash_attention_enabled(state.range(1) == 1);
        sd::Tensor<float> z = random_tensor({64, 64, 128, 1}, 2, 1.0f);
        run_network_bench(state, net, backend, threads, [&] { return net._compute(threads, z, true); },
                  int64_t(1024) * 1024 * 3);
    }
    ggml_backend_free(backend);
}
BENCHMARK(BM_MageVAEDecode64)->ArgsProduct({{1, 0}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The transformer's parameter map under its prefix, for run_network_bench.
struct FlowNet {
    MageFlow::MageFlowRunner& r;
    ggml_context* params_ctx;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& t) { r.get_param_tensors(t, "model.diffusion_model"); }
};

void BM_MageFlow2Blocks(benchmark::State& state) {
    const int threads      = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();
    qd_test::QwenImageTestSpec spec;
    spec.blocks       = 2;
    spec.in_channels  = 128;
    spec.out_channels = 128;
    spec.patch_size   = 1;
    spec.joint_dim    = 2560;
    spec.f16          = state.range(0) == 1;
    // Production sizes except the block count, which the record holds.
    MageFlow::MageFlowSizes sizes;
    sizes.num_layers = 2;
    mage_flow_sizes_testing::set_sizes(sizes);
    const auto declared = qd_test::directory_of(qd_test::qwen_image_test_tensors(spec, "model.diffusion_model."));
    {
        MageFlow::MageFlowRunner runner(backend, declared, "model.diffusion_model", weights);
        mage_flow_sizes_testing::reset();
        runner.set_flash_attention_enabled(state.range(1) == 1);
        sd::Tensor<float> x   = random_tensor({64, 64, 128, 1}, 2, 1.0f);
        sd::Tensor<float> ctx = random_tensor({2560, 256, 1}, 3, 1.0f);
        sd::Tensor<float> t({1}, {999.0f});
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &t;
        p.context   = &ctx;
        FlowNet net{runner, runner.params_ctx};
        run_network_bench(state, net, backend, threads, [&] { return runner.compute(threads, p); }, x.numel());
    }
    ggml_backend_free(backend);
}
BENCHMARK(BM_MageFlow2Blocks)->ArgsProduct({{1, 0}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
