// One forward pass of two decoder-only text encoders at their published
// widths, cut to a few layers, over 512 tokens on the CPU backend:
//   - the Qwen 2.5-VL 7B text stack (hidden 3584, 28 heads of 128, 4 key and
//     value heads, MLP 18944);
//   - the GPT-OSS 20B stack (hidden 2880, 64 heads of 64, 32 experts of
//     width 2880, 4 of them per token, sink logits and the 128-token window).
// Matrices are F16 (as the published half-precision files), norms and
// biases F32; values are random. The token table is cut to 4096 rows: its
// size does not change the work of a forward pass.
//
// QD_BENCH_THREADS sets the thread count (default 4); QD_BENCH_LLM_LAYERS
// the layer count (default 4). The peak resident size of the process
// (VmHWM) is reported: run one benchmark per process to read it per model.
// tools/bench/bench_torch_llm.py runs this next to transformers on the same
// configurations.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "common/resident_weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/te/llm.h"
#include "test_model/llm.h"

namespace {

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    int n         = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

void run_encoder(benchmark::State& state, const char* arch, int64_t hidden, int64_t mlp) {
    const int threads        = qd_bench::bench_threads();
    const std::string prefix = "text_encoders.llm";
    qd_test::LLMTestSpec spec;
    spec.arch   = arch;
    spec.hidden = hidden;
    spec.mlp    = mlp;
    spec.layers = env_int("QD_BENCH_LLM_LAYERS", 4);
    spec.vocab  = 4096;
    spec.f16    = true;
    OrderedMap<std::string, TensorStorage> dir;
    for (const auto& t : qd_test::llm_test_tensors(spec, prefix + ".")) {
        int64_t ne[5] = {1, 1, 1, 1, 1};
        for (size_t i = 0; i < t.torch_shape.size(); i++) ne[i] = t.torch_shape[t.torch_shape.size() - 1 - i];
        dir[t.name] = TensorStorage(t.name, t.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, ne,
                                    static_cast<int>(t.torch_shape.size()), 0);
    }
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<qd_test::ResidentWeights>();
    LLM::LLMArch which = LLM::QWEN2_5_VL;
    for (int a = 0; a < LLM::ARCH_COUNT; a++) {
        if (std::string(arch) == LLM::llm_arch_to_str[a]) which = static_cast<LLM::LLMArch>(a);
    }
    auto runner = std::make_unique<LLM::LLMRunner>(which, backend, dir, prefix, false, weights);
    if (!runner->load_error.empty() || runner->config.hidden_size != hidden) {
        state.SkipWithError("configuration not read from the declared weights");
        return;
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    runner->get_param_tensors(params, prefix);
    qd_bench::fill_random(params, 1);

    std::vector<int> ids(512);
    for (size_t i = 0; i < ids.size(); i++) ids[i] = static_cast<int>((i * 2654435761u) % 4096);
    sd::Tensor<int> input({512}, ids);
    sd::Tensor<float> out;
    qd_bench::timed_calls(state, [&]() {
        out = runner->compute(threads, input, {}, {}, {});
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != 512 * hidden || !std::isfinite(out.data()[0])) {
        state.SkipWithError("forward pass failed");
    }
    state.counters["threads"]      = threads;
    state.counters["layers"]       = static_cast<double>(spec.layers);
    state.counters["weights_MiB"]  = static_cast<double>(ggml_backend_buffer_get_size(buffer)) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = qd_bench::peak_rss_mib();
    runner.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}

void BM_LLMQwen25VL7B(benchmark::State& state) { run_encoder(state, "qwen2.5vl", 3584, 18944); }
void BM_LLMGptOss20B(benchmark::State& state) { run_encoder(state, "gpt_oss_20b", 2880, 2880); }

BENCHMARK(BM_LLMQwen25VL7B)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LLMGptOss20B)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
