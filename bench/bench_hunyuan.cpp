// HunyuanVideo at its published widths on random weights, on the CPU backend:
// - BM_HunyuanVideoEval: one transformer evaluation at width 2048 (16 heads
//   of 128), text width 3584, patch 1, 65 input / 32 output channels, cut to
//   4 double-stream blocks, on a 5 x 15 x 26 latent (1950 tokens) with 256
//   text tokens. Arguments: weights F16 (1) or F32 (0), flash attention (1).
// - BM_HunyuanVideoDecode: one autoencoder decode of a 5-frame latent (17
//   frames) at the published widths. Arguments: kernels F16 (1) or F32 (0),
//   then the latent height and width (30 x 52: 480 x 832 pixels; 8 x 8 and
//   4 x 4 for machines without the memory or time for that), then the latent
//   tile size of the engine's spatial tiling with a quarter of overlap (0:
//   the whole latent at once; 16: tiles of 256 x 256 pixels, what a decode
//   of 480 x 832 frames needs to stay within a few GB).
// The thread count comes from QD_BENCH_THREADS (default 4); the peak
// resident size (VmHWM) is reported as a counter: run one case per process.
// tools/bench/bench_torch_hunyuan.py runs these next to the diffusers classes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_dit.h"
#include "bench_util.h"
#include "common/memory_model.h"
#include "core/tensor/tiling.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/diffusion/hunyuan_video.h"
#include "model/vae/hunyuan_video_vae.h"
#include "test_model/hunyuan_video.h"

namespace {

using namespace qd_bench;

void BM_HunyuanVideoEval(benchmark::State& state) {
    DitEvaluation e;
    e.tensors = [&](bool f16) {
        qd_test::HunyuanVideoTestSpec s;
        s.hidden        = 2048;
        s.heads         = 16;
        s.double_blocks = 4;
        s.in_channels   = 65;
        s.out_channels  = 32;
        s.context_dim   = 3584;
        s.patch[1] = s.patch[2] = 1;
        s.vision_in_dim = 1152;
        s.byt5          = true;
        s.cond_type     = true;
        s.f16           = f16;
        return qd_test::hunyuan_video_test_tensors(s, std::string(e.prefix) + ".");
    };
    e.latent   = {26, 15, 5, 32};
    e.context  = {3584, 256, 1};
    e.timestep = 999.0f;  // the 0..1000 scale of the flow time
    e.extra    = HunyuanVideoDiffusionExtra{};
    time_dit_evaluation<Hunyuan::HunyuanVideoRunner>(
        state, e,
        [&](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& declared,
            std::shared_ptr<ResidentWeights> w) {
            return std::make_unique<Hunyuan::HunyuanVideoRunner>(b, declared, e.prefix, VERSION_HUNYUAN_VIDEO, w);
        },
        [](const Hunyuan::HunyuanVideoRunner& r) {
            return r.config.hidden_size == 2048 && r.config.num_heads == 16 && r.config.depth == 4;
        });
}

// The causal convolutions hold their kernels as [kw, kh, kt, in * out], so
// fill_random takes kw * kh * kt for the fan-in and the values come out
// sqrt(in) too large: activations then grow from layer to layer until F16
// kernels overflow. Each such kernel is brought back to 1 / sqrt(fan-in),
// reading the output channels from its bias.
void rescale_merged_kernels(const std::map<std::string, ggml_tensor*>& params) {
    for (const auto& p : params) {
        ggml_tensor* t = p.second;
        const std::string& name = p.first;
        if (ggml_n_dims(t) != 4 || name.size() < 6 || name.compare(name.size() - 6, 6, "weight") != 0) continue;
        auto bias = params.find(name.substr(0, name.size() - 6) + "bias");
        if (bias == params.end() || t->ne[3] % bias->second->ne[0] != 0) continue;
        const float f = 1.0f / std::sqrt((float)(t->ne[3] / bias->second->ne[0]));
        const int64_t n = ggml_nelements(t);
        std::vector<float> v((size_t)n);
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h((size_t)n);
            ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
            ggml_fp16_to_fp32_row(h.data(), v.data(), n);
            for (float& x : v) x *= f;
            ggml_fp32_to_fp16_row(v.data(), h.data(), n);
            ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        } else {
            ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
            for (float& x : v) x *= f;
            ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        }
    }
}

void BM_HunyuanVideoDecode(benchmark::State& state) {
    const char* prefix     = "first_stage_model";
    const int threads      = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();
    OrderedMap<std::string, TensorStorage> declared;
    {
        OrderedMap<std::string, TensorStorage> none;
        Hunyuan::HunyuanVideoVAERunner shape_only(backend, none, prefix, true, VERSION_HUNYUAN_VIDEO, weights);
        std::map<std::string, ggml_tensor*> params;
        shape_only.get_param_tensors(params);
        declared = kernel_declaration(params, state.range(0) == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32);
    }
    auto vae = std::make_unique<Hunyuan::HunyuanVideoVAERunner>(backend, declared, prefix, true,
                                                                VERSION_HUNYUAN_VIDEO, weights);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(vae->params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    vae->get_param_tensors(params);
    fill_random(params, 7);
    rescale_merged_kernels(params);
    const int64_t h = state.range(1), w = state.range(2);
    const int tile  = (int)state.range(3);
    sd::Tensor<float> z = random_tensor({w, h, 5, 32, 1}, 8, 1.0f);
    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        if (tile > 0) {
            // The engine's tiling with each tile's time appended to the file
            // QD_BENCH_PROGRESS names (if any): a long decode then leaves a
            // measured trace even when it is stopped before the end.
            const char* trace = std::getenv("QD_BENCH_PROGRESS");
            int done          = 0;
            out = sd::process_tiles_2d(
                z, (int)w * 16, (int)h * 16, 16, tile, tile, 0.25f, false, false,
                [&](const sd::Tensor<float>& part) {
                    const int64_t t0      = ggml_time_ms();
                    sd::Tensor<float> r   = vae->_compute(threads, part, true);
                    if (trace != nullptr) {
                        if (FILE* f = std::fopen(trace, "a")) {
                            std::fprintf(f, "tile %d: %.2f s, peak %.0f MiB\n", ++done,
                                         (ggml_time_ms() - t0) / 1000.0, peak_rss_mib());
                            std::fclose(f);
                        }
                    }
                    return r;
                },
                true);
        } else {
            out = vae->_compute(threads, z, true);
        }
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != 16 * w * 16 * h * 17 * 3) {
        state.SkipWithError("HunyuanVideo decode failed");
    } else if (!std::isfinite(out.data()[0])) {
        state.SkipWithError("HunyuanVideo decode gave non-finite frames");
    }
    report(state, buffer, threads);
    vae.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}

BENCHMARK(BM_HunyuanVideoEval)->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HunyuanVideoDecode)->Args({1, 30, 52, 16})->Args({1, 30, 52, 0})->Args({0, 30, 52, 0})->Args({1, 8, 13, 0})
    ->Args({1, 8, 8, 0})->Args({0, 8, 8, 0})->Args({1, 4, 4, 0})->Args({0, 4, 4, 0})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
