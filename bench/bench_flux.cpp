// One evaluation of the Flux transformer at its published width (3072,
// 24 heads of 128, guidance embedder, pooled vector 768, text width 4096)
// cut to 2 double-stream and 4 single-stream blocks, on a 128 x 128 latent
// (4096 image tokens) with 512 text tokens, batch 1, random weights, on the
// CPU backend.
//
// First argument, the weight type: 1 declares the matrix weights F16, as a
// half-precision checkpoint does; 0 builds everything in F32; 2 is F16 with
// the linears on ggml's F16 product instead of our F32 one; 3, 4 and 5
// request Q8_0, Q4_0 and Q4_K for the matrices the loader converts (the
// rest stays F16), as a quantised GGUF file holds them; 6 requests BF16 for
// them (on the CPU's BF16 dot where it has one) and 7 the same with the dot
// switched off (the F32 product over the widened weight). Second
// argument: 1 runs attention through the fused flash-attention operation;
// 2 keeps our tiled attention on its F32 kernel where 0 takes its BF16 form
// (BF16 weights on a CPU with the BF16 dot).
// The thread count comes from QD_BENCH_THREADS (default 4); the peak
// resident size (VmHWM) is reported as a counter. tools/bench/bench_torch_flux.py
// runs this next to the same network in PyTorch.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "bench_util.h"
#include "bench_weight_types.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/diffusion/flux/flux.h"

namespace {

using namespace qd_bench;

const char* kPrefix = "model.diffusion_model";
const int kDouble = 2, kSingle = 4;

// The cut network's parameters, matrices in the given type. The sizes come
// from a build configured by a few marker names (the depths, the guidance
// embedder, the text width and the head-norm width are read from names).
OrderedMap<std::string, TensorStorage> cut_declaration(ggml_backend_t backend,
                                                       std::shared_ptr<RunnerWeightManager> weights, ggml_type type) {
    OrderedMap<std::string, TensorStorage> markers;
    auto mark = [&](const std::string& name, std::vector<int64_t> ne) {
        const std::string full = std::string(kPrefix) + "." + name;
        int64_t d[5] = {1, 1, 1, 1, 1};
        for (size_t i = 0; i < ne.size(); i++) d[i] = ne[i];
        markers[full] = TensorStorage(full, GGML_TYPE_F32, d, static_cast<int>(ne.size()), 0);
    };
    mark("txt_in.weight", {4096, 3072});
    mark("guidance_in.in_layer.weight", {256, 3072});
    mark("double_blocks.0.txt_attn.norm.key_norm.scale", {128});
    mark("double_blocks." + std::to_string(kDouble - 1) + ".img_mod.lin.weight", {3072, 18432});
    mark("single_blocks." + std::to_string(kSingle - 1) + ".linear1.weight", {3072, 21504});
    for (int i = 0; i < kDouble - 1; i++) mark("double_blocks." + std::to_string(i) + ".img_mod.lin.weight", {3072, 18432});
    for (int i = 0; i < kSingle - 1; i++) mark("single_blocks." + std::to_string(i) + ".linear1.weight", {3072, 21504});
    Flux::FluxRunner shape_only(backend, markers, kPrefix, VERSION_FLUX, weights);
    std::map<std::string, ggml_tensor*> params;
    shape_only.get_param_tensors(params, kPrefix);
    OrderedMap<std::string, TensorStorage> map;
    for (const auto& p : params) {
        ggml_tensor* t = p.second;
        int64_t ne[5] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3], 1};
        map[p.first] = TensorStorage(p.first, ggml_n_dims(t) >= 2 ? type : GGML_TYPE_F32, ne, ggml_n_dims(t), 0);
    }
    return map;
}

void BM_FluxCut(benchmark::State& state) {
    const bool f16 = state.range(0) >= 1;
    const int threads = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();

    auto declared = cut_declaration(backend, weights, f16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
    request_weight_type(declared, case_weight_type(state.range(0)));
    auto net = std::make_unique<Flux::FluxRunner>(backend, declared, kPrefix, VERSION_FLUX, weights);
    net->set_flash_attention_enabled(state.range(1) == 1);
    attention_tiled_set_bf16_enabled(state.range(1) != 2);
    net->mul_mat_f16w_enabled = state.range(0) != 2;
    bf16_dot_case(state.range(0));
    if (!net->ok() || net->config.hidden_size != 3072 || net->config.num_heads != 24 ||
        net->config.depth != kDouble || net->config.depth_single_blocks != kSingle) {
        state.SkipWithError("not the cut Flux configuration");
        return;
    }
    ggml_backend_buffer_t buffer = alloc_weight_buffer(net->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    net->get_param_tensors(params, kPrefix);
    fill_random(params, 1);

    sd::Tensor<float> x = random_tensor({bench_side(128), bench_side(128), 16, 1}, 2, 1.0f);
    sd::Tensor<float> ctx = random_tensor({4096, 512, 1}, 3, 1.0f);
    sd::Tensor<float> y = random_tensor({768, 1}, 4, 1.0f);
    sd::Tensor<float> t({1}, {1.0f});
    sd::Tensor<float> g({1}, {3.5f});
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;
    p.y = &y;
    FluxDiffusionExtra extra;
    extra.guidance = &g;
    p.extra = extra;

    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        out = net->compute(threads, p);
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != x.numel() || !std::isfinite(out.data()[0])) {
        state.SkipWithError("Flux evaluation failed");
    }
    write_bench_output(out);
    report(state, buffer, threads);
    net.reset();
    free_weight_buffer(buffer);
    ggml_backend_free(backend);
}
BENCHMARK(BM_FluxCut)->ArgsProduct({{1, 0, 2, 3, 4, 5, 6, 7}, {0, 1}})->Args({6, 2})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
