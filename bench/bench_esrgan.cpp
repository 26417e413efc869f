// One ESRGAN x4 pass at its published size (23 blocks, 64 features) over a
// 256x256 tile, and one tiny-autoencoder decode of a 128x128 latent (a
// 1024x1024 image), on the CPU backend with the shared fixture values as
// weights (kernels in F16, as the convolution layer keeps them). The thread
// count comes from QD_BENCH_THREADS (default 4); the peak resident size of the
// process (VmHWM) is a counter, so run one benchmark per process to read it
// per network. tools/bench_torch_upscale.py runs this next to spandrel's
// RRDBNet and diffusers' AutoencoderTiny.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/fixture_weights.h"
#include "common/resident_weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/upscaler/esrgan.h"
#include "model/vae/tae.h"

namespace {

int bench_threads() {
    const char* v = std::getenv("QD_BENCH_THREADS");
    const int n   = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 4;
}

double peak_rss_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return -1.0;
}

// Every parameter gets the fixture values of its name (PyTorch shape order).
ggml_backend_buffer_t fill(ggml_context* params_ctx, const std::map<std::string, ggml_tensor*>& params,
                           ggml_backend_t backend) {
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(params_ctx, backend);
    std::vector<ggml_fp16_t> half;
    for (const auto& p : params) {
        ggml_tensor* t = p.second;
        std::vector<int64_t> shape;
        for (int i = ggml_n_dims(t); i-- > 0;) shape.push_back(t->ne[i]);
        std::vector<float> v = qd_test::fixture_tensor(p.first, shape);
        if (t->type == GGML_TYPE_F16) {
            half.resize(v.size());
            ggml_fp32_to_fp16_row(v.data(), half.data(), static_cast<int64_t>(v.size()));
            ggml_backend_tensor_set(t, half.data(), 0, ggml_nbytes(t));
        } else {
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
    }
    return buffer;
}

sd::Tensor<float> image_input(std::vector<int64_t> shape, const std::string& name) {
    sd::Tensor<float> t(std::move(shape));
    const uint32_t seed = qd_test::fnv1a32(name);
    for (int64_t i = 0; i < t.numel(); i++) {
        t.data()[i] = 0.5f + 0.5f * qd_test::fixture_uniform_pm1(seed, static_cast<uint32_t>(i));
    }
    return t;
}

void report(benchmark::State& state, ggml_backend_buffer_t weights, int threads) {
    state.counters["threads"]      = threads;
    state.counters["weights_MiB"]  = static_cast<double>(ggml_backend_buffer_get_size(weights)) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_EsrganX4Tile256(benchmark::State& state) {
    const int threads      = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    OrderedMap<std::string, TensorStorage> names;
    auto declare = [&](const std::string& n) {
        TensorStorage ts;
        ts.name  = n;
        names[n] = ts;
    };
    declare("conv_first.weight");
    for (int i = 0; i < 23; i++) declare("body." + std::to_string(i) + ".rdb1.conv1.weight");
    declare("conv_up1.weight");
    declare("conv_up2.weight");
    auto esrgan = std::make_unique<ESRGAN>(backend, names, std::make_shared<qd_test::ResidentWeights>());
    if (!esrgan->network || esrgan->config.scale != 4 || esrgan->config.num_block != 23) {
        state.SkipWithError("not the x4 23-block network");
        return;
    }
    std::map<std::string, ggml_tensor*> params;
    esrgan->network->get_param_tensors(params);
    ggml_backend_buffer_t buffer = fill(esrgan->params_ctx, params, backend);
    sd::Tensor<float> x          = image_input({256, 256, 3, 1}, "bench.esrgan");
    sd::Tensor<float> out;
    for (auto _ : state) {
        out = esrgan->compute(threads, x);
        benchmark::DoNotOptimize(out.data());
    }
    if (out.numel() != 1024 * 1024 * 3 || !std::isfinite(out.data()[0])) state.SkipWithError("ESRGAN pass failed");
    report(state, buffer, threads);
    esrgan.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}
BENCHMARK(BM_EsrganX4Tile256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TaesdDecode128(benchmark::State& state) {
    const int threads      = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    OrderedMap<std::string, TensorStorage> none;
    auto tae = std::make_unique<TinyImageAutoEncoder>(backend, none, true, VERSION_SD1,
                                                      std::make_shared<qd_test::ResidentWeights>());
    std::map<std::string, ggml_tensor*> params;
    tae->get_param_tensors(params);
    ggml_backend_buffer_t buffer = fill(tae->params_ctx, params, backend);
    sd::Tensor<float> z          = image_input({128, 128, 4, 1}, "bench.taesd");
    sd::Tensor<float> out;
    for (auto _ : state) {
        out = tae->_compute(threads, z, true);
        benchmark::DoNotOptimize(out.data());
    }
    if (out.numel() != 1024 * 1024 * 3 || !std::isfinite(out.data()[0])) state.SkipWithError("TAESD decode failed");
    report(state, buffer, threads);
    tae.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
}
BENCHMARK(BM_TaesdDecode128)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
