// One T5-XXL-width encoder pass (width 4096, 64 heads, ff 10240, cut to 4
// blocks, 32128 rows) on 256 tokens, and one full ViT-H/14 vision tower pass
// on a 224x224 image, on random weights on the CPU backend.
//
// Argument: 1 declares every matrix F16 (as a half-precision checkpoint),
// 0 keeps everything F32. Threads from QD_BENCH_THREADS (default 4); the
// peak resident size (VmHWM) is reported per process.
// tools/bench/bench_torch_t5.py runs this next to the same networks in PyTorch.
#include <memory>

#include "bench_util.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/te/clip.h"
#include "model/te/t5.h"

namespace {

using namespace qd_bench;

// Used for the declared names, for building the runner and for listing its parameters; all three
// have to agree, or the declared types would not reach the runner's tensors.
const char* kT5Prefix = "text_encoders.t5xxl.transformer";

// The T5-XXL sizes as the weights declare them, cut to four blocks.
OrderedMap<std::string, TensorStorage> t5xxl_declaration(bool f16) {
    OrderedMap<std::string, TensorStorage> map;
    const ggml_type mt = f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // Extents are in ggml order, row length first, and those not given stay 1: {4096, 10240}
    // becomes 4096 x 10240 x 1 x 1 x 1 with rank 2. The array has five slots, so a longer list
    // would write past it.
    auto add = [&](const std::string& name, std::vector<int64_t> ne, ggml_type type) {
        int64_t e[5] = {1, 1, 1, 1, 1};
        for (size_t i = 0; i < ne.size(); i++) e[i] = ne[i];
        map[kT5Prefix + ("." + name)] = TensorStorage(kT5Prefix + ("." + name), type, e, static_cast<int>(ne.size()), 0);
    };
    add("shared.weight", {4096, 32128}, mt);
    for (int i = 0; i < 4; i++) {
        const std::string b = "encoder.block." + std::to_string(i) + ".layer.";
        for (const char* p : {"q", "k", "v", "o"}) add(b + "0.SelfAttention." + p + ".weight", {4096, 4096}, mt);
        // T5 keeps one table of relative position biases, in the first block, and the later blocks
        // reuse it: 32 distance buckets with one value for each of the 64 heads. It stays F32 in
        // both variants, as do the norms.
        if (i == 0) add(b + "0.SelfAttention.relative_attention_bias.weight", {64, 32}, GGML_TYPE_F32);
        add(b + "0.layer_norm.weight", {4096}, GGML_TYPE_F32);
        // The feed-forward part is gated: wi_0 and wi_1 both widen 4096 to 10240, and wo brings
        // their product back to 4096.
        add(b + "1.DenseReluDense.wi_0.weight", {4096, 10240}, mt);
        add(b + "1.DenseReluDense.wi_1.weight", {4096, 10240}, mt);
        add(b + "1.DenseReluDense.wo.weight", {10240, 4096}, mt);
        add(b + "1.layer_norm.weight", {4096}, GGML_TYPE_F32);
    }
    add("encoder.final_layer_norm.weight", {4096}, GGML_TYPE_F32);
    return map;
}

void BM_T5XXL4Blocks(benchmark::State& state) {
    const int threads = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();
    auto t5 = std::make_unique<T5Runner>(backend, t5xxl_declaration(state.range(0) == 1), kT5Prefix, false, weights);
    // Guards the comparison with PyTorch: a runner of other sizes would still run, but its time
    // would be that of another network.
    if (t5->num_layers != 4 || t5->num_heads != 64 || t5->ff_dim != 10240) {
        state.SkipWithError("not the T5-XXL sizes");
        return;
    }
    // Memory has to exist before fill_random, which writes through the backend into each tensor.
    // The buffer does not get the weights usage mark that alloc_weight_buffer sets.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(t5->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    t5->get_param_tensors(params, kT5Prefix);
    fill_random(params, 11);
    std::vector<int> ids(256);
    // Ids fall in 1..32000, inside the 32128 rows and never 0, the T5 padding id. 7919 shares no
    // factor with 32000, so the 256 ids all differ: i = 0 gives 14, i = 1 gives 7933, i = 5 wraps
    // round to 7609.
    for (int i = 0; i < 256; i++) ids[static_cast<size_t>(i)] = (i * 7919 + 13) % 32000 + 1;
    const sd::Tensor<int> input({256}, ids);
    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        out = t5->compute(threads, input, sd::Tensor<float>());
        benchmark::DoNotOptimize(out.data());
    });
    // One vector of 4096 values per token. The size is compared first, so an empty result is never
    // indexed; of the values, only the first is tested for being finite.
    if (out.numel() != 4096 * 256 || !std::isfinite(out.data()[0])) state.SkipWithError("T5 evaluation failed");
    report(state, buffer, threads);
    // The runner's tensors point into the buffer and the buffer belongs to the backend, hence this
    // order of release.
    t5.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}
// The F16 case runs first: the peak resident size never falls within a process, so the larger F32
// weights would otherwise show in its figure. Wall time is used because the work is spread over
// ggml's threads. The single iteration may hold several calls, as timed_calls sets.
BENCHMARK(BM_T5XXL4Blocks)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClipVisionViTH(benchmark::State& state) {
    const int threads = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();
    OrderedMap<std::string, TensorStorage> declared;
    // An F16 declaration needs the names and shapes of the tower, so a first one is built from an
    // empty declaration just to list them; its tensors get no memory here. Only parameters of rank
    // 2 or more are declared F16. For argument 0 the declaration stays empty and the tower keeps
    // its default types.
    if (state.range(0) == 1) {
        OrderedMap<std::string, TensorStorage> none;
        FrozenCLIPVisionEmbedder shape_only(backend, none, weights);
        std::map<std::string, ggml_tensor*> params;
        shape_only.get_param_tensors(params, shape_only.prefix);
        declared = f16_declaration(params);
    }
    auto tower = std::make_unique<FrozenCLIPVisionEmbedder>(backend, declared, weights);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(tower->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    tower->get_param_tensors(params, tower->prefix);
    fill_random(params, 12);
    const sd::Tensor<float> image = random_tensor({224, 224, 3, 1}, 13, 1.0f);
    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        out = tower->compute(threads, image, false, -1);
        benchmark::DoNotOptimize(out.data());
    });
    // A 224-pixel side cut into 14-pixel patches gives 16 x 16 = 256 tokens, plus the class token
    // 257, each 1280 wide.
    if (out.numel() != 1280 * 257 || !std::isfinite(out.data()[0])) state.SkipWithError("vision tower failed");
    report(state, buffer, threads);
    tower.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}
BENCHMARK(BM_ClipVisionViTH)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
