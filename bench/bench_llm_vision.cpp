// The Qwen 2.5-VL vision tower at its published size (32 blocks, width
// 1280, 16 heads, MLP 3420, merged width 3584, windows of 112 pixels, full
// attention in blocks 7, 15, 23, 31) encoding one 448 x 448 image (1024
// patches, 256 merged tokens) on the CPU backend. Matrices F16 (first
// argument 1), BF16 (2: on the BF16 dot where the CPU has it, attention
// too) or F32 (0); the second argument 1 runs attention through the fused
// flash-attention operation. Values are random.
//
// QD_BENCH_THREADS sets the thread count. The peak resident size of the
// process (VmHWM) is reported. tools/bench/bench_torch_llm_vision.py runs this
// next to transformers on the same network.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "bench_util.h"
#include "common/resident_weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/te/llm.h"
#include "test_model/llm.h"
#include "test_model/llm_vision.h"

namespace {

void BM_Qwen25VLVision448(benchmark::State& state) {
    const int threads        = qd_bench::bench_threads();
    const std::string prefix = "text_encoders.llm";
    qd_test::LLMTestSpec text;
    text.arch   = "qwen2.5vl";
    text.layers = 1;
    text.vocab  = 16;
    text.hidden = 3584;
    text.mlp    = 16;
    qd_test::LLMVisionTestSpec v;
    v.arch       = "qwen2.5vl";
    v.layers     = 32;
    v.hidden     = 1280;
    v.mlp        = 3420;
    v.out_hidden = 3584;
    v.f16        = state.range(0) != 0;
    const ggml_type half = state.range(0) == 2 ? GGML_TYPE_BF16 : GGML_TYPE_F16;
    OrderedMap<std::string, TensorStorage> dir;
    auto add = [&](const std::vector<qd_test::TestModelTensor>& tensors) {
        for (const auto& t : tensors) {
            int64_t ne[5] = {1, 1, 1, 1, 1};
            for (size_t i = 0; i < t.torch_shape.size(); i++) ne[i] = t.torch_shape[t.torch_shape.size() - 1 - i];
            dir[t.name] = TensorStorage(t.name, t.f16 ? half : GGML_TYPE_F32, ne,
                                        static_cast<int>(t.torch_shape.size()), 0);
        }
    };
    add(qd_test::llm_test_tensors(text, prefix + "."));
    add(qd_test::llm_vision_test_tensors(v, prefix + ".", prefix + "."));
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<qd_test::ResidentWeights>();
    auto runner  = std::make_unique<LLM::LLMRunner>(LLM::QWEN2_5_VL, backend, dir, prefix, true, weights);
    if (!runner->enable_vision || runner->config.vision.hidden_size != 1280 || runner->config.vision.num_layers != 32) {
        state.SkipWithError("vision tower not read from the declared weights");
        return;
    }
    runner->set_flash_attention_enabled(state.range(1) == 1);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    runner->get_param_tensors(params, prefix);
    qd_bench::fill_random(params, 1);

    sd::Tensor<float> image({448, 448, 3, 1});
    for (int64_t i = 0; i < image.numel(); i++) image.data()[i] = std::sin(0.001f * static_cast<float>(i));
    sd::Tensor<float> out;
    qd_bench::timed_calls(state, [&]() {
        out = runner->encode_image(threads, image);
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != 3584 * 256 || !std::isfinite(out.data()[0])) {
        state.SkipWithError("vision tower run failed");
    }
    state.counters["threads"]      = threads;
    state.counters["weights_MiB"]  = static_cast<double>(ggml_backend_buffer_get_size(buffer)) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = qd_bench::peak_rss_mib();
    runner.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}

BENCHMARK(BM_Qwen25VLVision448)
    ->ArgsProduct({{1, 0, 2}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
