#pragma once
// Helpers shared by the benchmarks that time whole networks next to
// PyTorch: thread count, peak resident size, random weights and inputs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_op_profile.h"
#include "common/resident_weights.h"
#include "core/kernels/conv_winograd.h"
#include "core/platform/weights_epoch.h"
#include "core/tensor/ordered_map.h"
#include "core/tensor/tensor.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "core/tensor/tensor_storage.h"

namespace qd_bench {

// Weights are allocated and filled here: always ready.
using qd_test::ResidentWeights;

inline int bench_threads() {
    const char* v = std::getenv("QD_BENCH_THREADS");
    int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 4;
}

// QD_BENCH_WINOGRAD=0, 2 or 4 sets the Winograd tile of the 3x3
// convolutions (0: the direct panels only), for comparing the paths with
// one binary; unset, the library's default holds. Applied once, before the
// benchmarks run.
inline bool apply_winograd_setting() {
    const char* v = std::getenv("QD_BENCH_WINOGRAD");
    return v == nullptr || ggml_conv_2d_winograd_set_tile(std::atoi(v));
}
inline const bool kWinogradSettingApplied = apply_winograd_setting();

// Timed calls per measurement, from QD_BENCH_CALLS (default 1).
inline int bench_calls() {
    const char* v = std::getenv("QD_BENCH_CALLS");
    const int n = v != nullptr ? std::atoi(v) : 1;
    return n > 0 ? n : 1;
}

// Whether one untimed warm call precedes the timed ones: with more than one
// timed call, or when QD_BENCH_WARMUP=1 asks for it with one.
inline bool bench_warm_up() {
    const char* v = std::getenv("QD_BENCH_WARMUP");
    return bench_calls() > 1 || (v != nullptr && std::atoi(v) == 1);
}

// Runs call() for each iteration of state. With a warm-up (bench_warm_up),
// one untimed warm call (graph build and compute-buffer allocation) and the
// QD_BENCH_CALLS - 1 measured calls come first, outside Google Benchmark's
// timing, and the counter "median_s" gives the median of those and the
// timed call: the figure a sampling loop's later steps see. Without one the
// single cold call is timed. With QD_BENCH_OP_PROFILE=1 the operation
// profile of the measured calls is printed (bench_op_profile.h).
template <typename F>
void timed_calls(benchmark::State& state, F call) {
    using clock = std::chrono::steady_clock;
    const int n = bench_calls();
    const bool warm = bench_warm_up();
    for (auto _ : state) {
        std::vector<double> t;
        if (warm) {
            state.PauseTiming();
            call();
            op_profile_start();
            for (int i = 0; i < n - 1; i++) {
                const auto start = clock::now();
                call();
                t.push_back(std::chrono::duration<double>(clock::now() - start).count());
            }
            state.ResumeTiming();
        } else {
            op_profile_start();
        }
        const auto start = clock::now();
        call();
        t.push_back(std::chrono::duration<double>(clock::now() - start).count());
        state.PauseTiming();
        op_profile_stop();
        state.ResumeTiming();
        std::sort(t.begin(), t.end());
        state.counters["median_s"] = t[t.size() / 2];
        state.counters["calls"] = n;
    }
}

// With QD_BENCH_OUTPUT=<path>, the network's output of the last call is
// written there as raw F32 values (tools/bench/bench_bf16_error.py compares
// a BF16-weight run with an F32 one on the same random weights).
inline void write_bench_output(const sd::Tensor<float>& out) {
    const char* path = std::getenv("QD_BENCH_OUTPUT");
    if (path == nullptr || *path == '\0') return;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.numel() * sizeof(float)));
}

// One CPU buffer for the weights of ctx, marked as the weight manager marks
// its buffers, so that packed forms of these weights are kept with them as
// a loaded model's are (QD_WEIGHT_PACK_CACHE_MIB=0: packed per call).
inline ggml_backend_buffer_t alloc_weight_buffer(ggml_context* ctx, ggml_backend_t backend) {
    ggml_backend_buffer_t b = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (b != nullptr) ggml_backend_buffer_set_usage(b, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return b;
}

// Frees a weight buffer, its kept packs first.
inline void free_weight_buffer(ggml_backend_buffer_t b) {
    weights_released(ggml_backend_buffer_get_base(b), ggml_backend_buffer_get_size(b));
    ggml_backend_buffer_free(b);
}

// A spatial extent of a network's input: the full one, or a quarter of it
// with QD_BENCH_QUICK=1 (the cut-down shapes of tools/bench/bench_all.py --quick;
// the PyTorch side cuts its inputs the same way).
inline int64_t bench_side(int64_t full) {
    const char* v = std::getenv("QD_BENCH_QUICK");
    return v != nullptr && std::atoi(v) == 1 ? full / 4 : full;
}

inline double peak_rss_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atof(line.c_str() + 6) / 1024.0;  // kB
        }
    }
    return -1.0;
}

struct SplitMix {
    uint64_t s;
    explicit SplitMix(uint64_t seed) : s(seed) {}
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [-1, 1).
    float uniform() { return static_cast<float>(static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0); }
};

// Uniform in +-1/sqrt(fan_in) for matrices and kernels (keeps activations in
// range through the depth of the network), 1 for norm scales, 0 for biases.
inline void fill_random(const std::map<std::string, ggml_tensor*>& params, uint64_t seed) {
    SplitMix rng(seed);
    // Filled in slices so that the host copy does not add a second set of
    // weights to the peak resident size.
    const int64_t slice = int64_t(1) << 22;
    std::vector<float> f32;
    std::vector<ggml_fp16_t> f16;
    for (const auto& p : params) {
        ggml_tensor* t = p.second;
        const int64_t n = ggml_nelements(t);
        const bool matrix = ggml_n_dims(t) >= 2;
        const float a = matrix ? 1.0f / std::sqrt(static_cast<float>(n / t->ne[ggml_n_dims(t) - 1])) : 0.0f;
        const bool bias = p.first.size() >= 4 && p.first.compare(p.first.size() - 4, 4, "bias") == 0;
        if (t->type != GGML_TYPE_F16 && t->type != GGML_TYPE_F32 && !ggml_is_quantized(t->type) &&
            t->type != GGML_TYPE_BF16) {
            std::abort();  // no other type is declared here
        }
        // Quantized weights take whole rows, and a repacking buffer takes a
        // tensor in one write: those are filled whole.
        const bool whole = (t->type != GGML_TYPE_F16 && t->type != GGML_TYPE_F32) ||
                           (t->buffer != nullptr && std::string(ggml_backend_buffer_name(t->buffer)) != "CPU");
        for (int64_t begin = 0; begin < n; begin += whole ? n : slice) {
            const int64_t count = whole ? n : std::min(slice, n - begin);
            f32.resize(static_cast<size_t>(count));
            for (auto& v : f32) v = matrix ? a * rng.uniform() : (bias ? 0.0f : 1.0f);
            if (t->type != GGML_TYPE_F16 && t->type != GGML_TYPE_F32) {
                std::vector<uint8_t> q(ggml_row_size(t->type, t->ne[0]) * static_cast<size_t>(n / t->ne[0]));
                ggml_quantize_chunk(t->type, f32.data(), q.data(), 0, n / t->ne[0], t->ne[0], nullptr);
                ggml_backend_tensor_set(t, q.data(), 0, q.size());
            } else if (t->type == GGML_TYPE_F16) {
                f16.resize(f32.size());
                ggml_fp32_to_fp16_row(f32.data(), f16.data(), count);
                ggml_backend_tensor_set(t, f16.data(), static_cast<size_t>(begin) * sizeof(ggml_fp16_t),
                                        static_cast<size_t>(count) * sizeof(ggml_fp16_t));
            } else {
                ggml_backend_tensor_set(t, f32.data(), static_cast<size_t>(begin) * sizeof(float),
                                        static_cast<size_t>(count) * sizeof(float));
            }
        }
    }
}

// The declaration a checkpoint makes whose parameters of rank 2 or more
// (kernels and matrices) are of the given type; the F16 one is that of a
// half-precision checkpoint. Shapes come from a build of the same network.
inline OrderedMap<std::string, TensorStorage> kernel_declaration(const std::map<std::string, ggml_tensor*>& params,
                                                                  ggml_type type) {
    OrderedMap<std::string, TensorStorage> map;
    for (const auto& p : params) {
        ggml_tensor* t = p.second;
        if (ggml_n_dims(t) < 2) continue;
        int64_t ne[5] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3], 1};
        map[p.first] = TensorStorage(p.first, type, ne, ggml_n_dims(t), 0);
    }
    return map;
}

inline OrderedMap<std::string, TensorStorage> f16_declaration(const std::map<std::string, ggml_tensor*>& params) {
    return kernel_declaration(params, GGML_TYPE_F16);
}

inline sd::Tensor<float> random_tensor(std::vector<int64_t> shape, uint64_t seed, float scale) {
    sd::Tensor<float> t(std::move(shape));
    SplitMix rng(seed);
    for (float& v : t.values()) v = scale * rng.uniform();
    return t;
}

inline void report(benchmark::State& state, const std::vector<ggml_backend_buffer_t>& weights, int threads) {
    size_t bytes = 0;
    for (auto b : weights) bytes += ggml_backend_buffer_get_size(b);
    state.counters["threads"] = threads;
    state.counters["weights_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

inline void report(benchmark::State& state, ggml_backend_buffer_t weights, int threads) {
    report(state, std::vector<ggml_backend_buffer_t>{weights}, threads);
}

// Allocates the parameters of net (a runner, or anything with params_ctx
// and get_param_tensors(map)) on backend, fills them with random values,
// times call() and reports; an output of another size or not finite marks
// the run failed.
template <typename Net, typename Call>
void run_network_bench(benchmark::State& state, Net& net, ggml_backend_t backend, int threads, Call call,
                       int64_t expected) {
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(net.params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    net.get_param_tensors(params);
    fill_random(params, 1);
    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        out = call();
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != expected || !std::isfinite(out.data()[0])) state.SkipWithError("evaluation failed");
    report(state, buffer, threads);
    ggml_backend_buffer_free(buffer);
}


}  // namespace qd_bench
