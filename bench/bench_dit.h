#pragma once
// One evaluation of a diffusion transformer built from a declared tensor set
// with random weights on the CPU backend, timed by Google Benchmark: the
// common body of the published-width network benches. The case's first
// argument declares the matrices F16 (1) or F32 (0) (or, where the bench
// gives DitEvaluation::declare, other types), the second switches
// flash attention on (1 and 3; with 2 and 3 attention runs through ggml's
// own operations instead of the tiled attention operation); the thread
// count comes from QD_BENCH_THREADS.
#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "common/memory_model.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/diffusion/model.h"

namespace qd_bench {

struct DitEvaluation {
    // The declared tensors for the weight type asked (true: F16 matrices).
    std::function<std::vector<qd_test::TestModelTensor>(bool f16)> tensors;
    std::vector<int64_t> latent;   // ggml shape of x
    std::vector<int64_t> context;  // ggml shape of the text condition
    float timestep = 0.5f;
    const char* prefix = "model.diffusion_model";
    // The family alternative of the call (ids, masks ...), when it has one.
    DiffusionExtra extra;
    // Reference latents handed with the call (none: not set).
    std::vector<sd::Tensor<float>> ref_latents;
    // Changes the declaration for the case's first argument beyond F16/F32
    // (quantised weight types: bench_weight_types.h); none: arguments above
    // 1 declare F16.
    std::function<void(OrderedMap<std::string, TensorStorage>&, int64_t)> declare;
};

// make builds the runner from the backend, the declaration and the weight
// manager; fits says whether it has the sizes the bench promises.
template <typename Runner>
void time_dit_evaluation(
    benchmark::State& state, const DitEvaluation& e,
    const std::function<std::unique_ptr<Runner>(ggml_backend_t, const OrderedMap<std::string, TensorStorage>&,
                                                std::shared_ptr<ResidentWeights>)>& make,
    const std::function<bool(const Runner&)>& fits) {
    const int threads      = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();
    OrderedMap<std::string, TensorStorage> declared = qd_test::directory_of(e.tensors(state.range(0) != 0));
    if (e.declare) e.declare(declared, state.range(0));
    std::unique_ptr<Runner> net = make(backend, declared, weights);
    if (!net->ok() || !fits(*net)) {
        state.SkipWithError("not the sizes this bench promises");
        net.reset();
        ggml_backend_free(backend);
        return;
    }
    net->set_flash_attention_enabled(state.range(1) % 2 == 1);
    attention_tiled_set_enabled(state.range(1) < 2);
    ggml_backend_buffer_t buffer = alloc_weight_buffer(net->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    net->get_param_tensors(params, e.prefix);
    fill_random(params, 1);

    sd::Tensor<float> x   = random_tensor(e.latent, 2, 1.0f);
    sd::Tensor<float> ctx = random_tensor(e.context, 3, 1.0f);
    sd::Tensor<float> t({1}, {e.timestep});
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &ctx;
    p.extra     = e.extra;
    if (!e.ref_latents.empty()) p.ref_latents = &e.ref_latents;

    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        out = net->compute(threads, p);
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != x.numel() || !std::isfinite(out.data()[0])) {
        state.SkipWithError("the evaluation failed");
    }
    report(state, buffer, threads);
    net.reset();
    free_weight_buffer(buffer);
    ggml_backend_free(backend);
}

}  // namespace qd_bench
