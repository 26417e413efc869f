// One ControlNet-guided step of the SD 1.5-size networks (ControlNet and
// UNet, model_channels 320, 64x64 latent, batch 2, 512x512 control image,
// 77x768 context) and one evaluation of the SVD-size video UNet (4 frames,
// 32x32 latent, 8 input channels, 1024-wide context, 768-wide vector
// condition), on random weights, on the CPU backend.
//
// Argument: 1 declares every weight of rank 2 or more F16, as a
// half-precision checkpoint does; 0 builds everything in F32. Threads come
// from QD_BENCH_THREADS (default 4); the peak resident size (VmHWM) is a
// counter, so run one benchmark per process. tools/bench/bench_torch_control.py
// runs this next to the same networks in PyTorch.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "bench_util.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/diffusion/unet/control.h"
#include "model/diffusion/unet/unet.h"

namespace {

using namespace qd_bench;

const char* kUNetPrefix = "model.diffusion_model";

// The F16 declaration of a network, from an F32 build of the same shapes.
template <typename Build>
OrderedMap<std::string, TensorStorage> declared_for(bool f16, Build build) {
    if (!f16) return {};
    std::map<std::string, ggml_tensor*> params;
    auto shape_only = build(OrderedMap<std::string, TensorStorage>{});
    shape_only->get_param_tensors(params, shape_only->get_desc() == "unet" ? kUNetPrefix : "");
    return f16_declaration(params);
}

void BM_ControlNetStepSD15(benchmark::State& state) {
    const bool f16 = state.range(0) == 1;
    const int threads = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();
    auto make_unet = [&](const OrderedMap<std::string, TensorStorage>& m) {
        return std::make_unique<UNetModelRunner>(backend, m, kUNetPrefix, VERSION_SD1, weights);
    };
    auto make_control = [&](const OrderedMap<std::string, TensorStorage>& m) {
        return std::make_unique<ControlNet>(backend, backend, m, VERSION_SD1, "", weights);
    };
    auto unet = make_unet(declared_for(f16, make_unet));
    auto control = make_control(declared_for(f16, make_control));
    ggml_backend_buffer_t ubuf = ggml_backend_alloc_ctx_tensors(unet->params_ctx, backend);
    ggml_backend_buffer_t cbuf = ggml_backend_alloc_ctx_tensors(control->params_ctx, backend);
    std::map<std::string, ggml_tensor*> uparams, cparams;
    unet->get_param_tensors(uparams, kUNetPrefix);
    control->get_param_tensors(cparams, "");
    fill_random(uparams, 1);
    fill_random(cparams, 6);

    sd::Tensor<float> x = random_tensor({64, 64, 4, 2}, 2, 1.0f);
    sd::Tensor<float> hint = random_tensor({512, 512, 3, 1}, 7, 0.5f);
    sd::Tensor<float> ctx = random_tensor({768, 77, 2}, 3, 1.0f);
    sd::Tensor<float> t({2}, {999.0f, 999.0f});
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;

    // One step of a run: the control image is encoded on the first call,
    // as the first step of a run does.
    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        control->clear_control_state();
        auto controls = control->compute(threads, x, hint, t, ctx, {});
        if (!controls) return;
        UNetDiffusionExtra extra;
        extra.controls = &*controls;
        extra.control_strength = 0.9f;
        p.extra = extra;
        out = unet->compute(threads, p);
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != x.numel() || !std::isfinite(out.data()[0])) {
        state.SkipWithError("ControlNet step failed");
    }
    report(state, ubuf, threads);
    state.counters["weights_MiB"] += static_cast<double>(ggml_backend_buffer_get_size(cbuf)) / (1024.0 * 1024.0);
    control.reset();
    unet.reset();
    ggml_backend_buffer_free(cbuf);
    ggml_backend_buffer_free(ubuf);
    ggml_backend_free(backend);
}
BENCHMARK(BM_ControlNetStepSD15)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SVDUNet(benchmark::State& state) {
    const bool f16 = state.range(0) == 1;
    const int threads = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();
    auto make_unet = [&](const OrderedMap<std::string, TensorStorage>& m) {
        return std::make_unique<UNetModelRunner>(backend, m, kUNetPrefix, VERSION_SVD, weights);
    };
    auto unet = make_unet(declared_for(f16, make_unet));
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(unet->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    unet->get_param_tensors(params, kUNetPrefix);
    fill_random(params, 8);

    const int64_t side = state.range(1);
    const int64_t frames = state.range(2);
    sd::Tensor<float> x = random_tensor({side, side, 8, frames}, 9, 1.0f);
    sd::Tensor<float> ctx = random_tensor({1024, 1, 1}, 10, 1.0f);
    sd::Tensor<float> y = random_tensor({768, 1}, 11, 1.0f);
    sd::Tensor<float> t({frames}, std::vector<float>(frames, 700.0f));
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;
    p.y = &y;
    UNetDiffusionExtra extra;
    extra.num_video_frames = static_cast<int>(frames);
    p.extra = extra;

    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        out = unet->compute(threads, p);
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != side * side * 4 * frames || !std::isfinite(out.data()[0])) {
        state.SkipWithError("SVD UNet evaluation failed");
    }
    report(state, buffer, threads);
    unet.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}
// Arguments: F16 weights, latent side, frames. The published size is 32x32
// with 4 frames; the 16x16 rows keep the network and cut the activations
// for a loaded machine.
BENCHMARK(BM_SVDUNet)
    ->Args({1, 32, 4})
    ->Args({0, 32, 4})
    ->Args({1, 16, 4})
    ->Args({0, 16, 4})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
