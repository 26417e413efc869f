#pragma once
// Test harness: a CPU runner whose parameters live in one CPU buffer filled
// from host vectors, a recording weight manager, and readers of the small
// reference fixtures written by tools/ref/ref_graph.py.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/kernels/weight_pack_cache.h"
#include "core/graph/ggml_extend.h"
#include "core/kernels/ggml_int8.h"
#include "ggml-cpu.h"

namespace graph_test {

class RecordingWeightManager : public RunnerWeightManager {
public:
    std::vector<std::vector<ggml_tensor*>> prepare_calls;
    std::vector<std::vector<ggml_tensor*>> release_compute_calls;
    std::vector<std::vector<ggml_tensor*>> release_params_calls;
    bool prepare_result = true;

    bool assign_compute_backend(const std::vector<ggml_tensor*>&, ggml_backend_t) override { return true; }
    bool prepare_params(const std::vector<ggml_tensor*>& tensors) override {
        prepare_calls.push_back(tensors);
        return prepare_result;
    }
    void release_compute_backend_params(const std::vector<ggml_tensor*>& tensors) override {
        release_compute_calls.push_back(tensors);
    }
    void release_params_backend_params(const std::vector<ggml_tensor*>& tensors) override {
        release_params_calls.push_back(tensors);
    }
};

inline ggml_backend_t cpu_backend() {
    static ggml_backend_t backend = ggml_backend_cpu_init();
    return backend;
}

// A runner for tests: the caller creates parameters in params_ctx (directly
// or through a block tree), then calls alloc_params() and fills them.
class TestRunner : public GGMLRunner {
public:
    ggml_backend_buffer_t params_buffer = nullptr;
    std::string desc                    = "test";

    explicit TestRunner(std::shared_ptr<RunnerWeightManager> wm = nullptr) : GGMLRunner(cpu_backend(), wm) {}
    ~TestRunner() override {
        if (params_buffer != nullptr) {
            // The packs kept of these weights go with them.
            weight_pack_cache_release(ggml_backend_buffer_get_base(params_buffer),
                                      ggml_backend_buffer_get_size(params_buffer));
            ggml_backend_buffer_free(params_buffer);
        }
    }
    std::string get_desc() override { return desc; }

    void alloc_params() {
        params_buffer = ggml_backend_alloc_ctx_tensors(params_ctx, runtime_backend);
        if (params_buffer != nullptr) {
            ggml_backend_buffer_set_usage(params_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
    }

    // Builds a graph from build(ctx) and computes it.
    std::optional<sd::Tensor<float>> run(const std::function<ggml_tensor*(GGMLRunnerContext*)>& build,
                                         int n_threads = 2, size_t graph_size = 8192) {
        return compute<float>(
            [&]() {
                ggml_cgraph* gf       = new_graph_custom(graph_size);
                GGMLRunnerContext ctx = get_context();
                ggml_tensor* out      = build(&ctx);
                ggml_build_forward_expand(gf, out);
                return gf;
            },
            n_threads);
    }
};

inline std::vector<float> random_vector(size_t n, uint32_t seed, float lo = -1.f, float hi = 1.f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = dist(gen);
    }
    return v;
}

// Warning and error log lines seen so far (the test binary installs a log
// callback that records them).
std::vector<std::string>& captured_logs();
size_t count_logs_containing(const std::string& part);

// Number of graph nodes whose ggml op (or our custom kind) is kind.
inline int count_nodes(ggml_cgraph* gf, int kind);

// Writes host floats into a parameter tensor of type F32, F16 or I8/I32.
void set_tensor_f32(ggml_tensor* t, const std::vector<float>& values);

// Named arrays of a fixture file: name -> (shape in ggml order, data).
struct FixtureArray {
    std::vector<int64_t> shape;
    std::vector<float> data;
};
std::map<std::string, FixtureArray> read_fixture(const std::string& name);

inline float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    float m = 0.f;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        float d = std::fabs(a[i] - b[i]);
        if (!(d <= m)) {
            m = d;
        }
    }
    return m;
}

inline int count_nodes(ggml_cgraph* gf, int kind) {
    int n = 0;
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        if (ggml_ext_op_kind(ggml_graph_node(gf, i)) == kind) n++;
    }
    return n;
}

// Double-precision attention for comparisons.
// q [H*D, Lq, N], k/v [Hkv*D, Lk, N] in ggml order; mask [Lk, rows] with
// rows 1 (one row for every query) or Lq.
inline std::vector<float> reference_attention(const std::vector<float>& q, const std::vector<float>& k,
                                       const std::vector<float>& v, const std::vector<float>* mask,
                                       int64_t mask_rows, int64_t H, int64_t Hkv, int64_t D, int64_t Lq, int64_t Lk,
                                       int64_t N) {
    std::vector<float> out(static_cast<size_t>(H * D * Lq * N));
    const double scale = 1.0 / std::sqrt(static_cast<double>(D));
    std::vector<double> s(static_cast<size_t>(Lk));
    for (int64_t n = 0; n < N; n++) {
        for (int64_t h = 0; h < H; h++) {
            const int64_t hk = h / (H / Hkv);
            for (int64_t i = 0; i < Lq; i++) {
                const float* qi = &q[static_cast<size_t>((n * Lq + i) * H * D + h * D)];
                double mx = -std::numeric_limits<double>::infinity();
                for (int64_t j = 0; j < Lk; j++) {
                    const float* kj = &k[static_cast<size_t>((n * Lk + j) * Hkv * D + hk * D)];
                    double dot = 0;
                    for (int64_t d = 0; d < D; d++) dot += static_cast<double>(qi[d]) * kj[d];
                    s[j] = dot * scale;
                    if (mask != nullptr) s[j] += (*mask)[static_cast<size_t>((mask_rows == 1 ? 0 : i) * Lk + j)];
                    mx = std::max(mx, s[j]);
                }
                double sum = 0;
                for (int64_t j = 0; j < Lk; j++) {
                    s[j] = std::exp(s[j] - mx);
                    sum += s[j];
                }
                for (int64_t d = 0; d < D; d++) {
                    double acc = 0;
                    for (int64_t j = 0; j < Lk; j++) {
                        acc += s[j] * v[static_cast<size_t>((n * Lk + j) * Hkv * D + hk * D + d)];
                    }
                    out[static_cast<size_t>((n * Lq + i) * H * D + h * D + d)] = static_cast<float>(acc / sum);
                }
            }
        }
    }
    return out;
}

// Builds a graph of block code in a scratch context with the runner's
// built-in tensors, for tests that inspect nodes without computing.
struct GraphProbe {
    ggml_context* ctx = nullptr;
    ggml_cgraph* gf   = nullptr;
    GGMLRunnerContext rctx;
    explicit GraphProbe(ggml_backend_t backend = nullptr) {
        ggml_init_params p{ggml_tensor_overhead() * 4096 + ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(p);
        ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1), GGML_RUNNER_ONE_TENSOR_NAME);
        ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), GGML_RUNNER_ZERO_INT_TENSOR_NAME);
        gf            = ggml_new_graph(ctx);
        rctx.ggml_ctx = ctx;
        rctx.backend  = backend;
    }
    ~GraphProbe() { ggml_free(ctx); }
    ggml_cgraph* expand(ggml_tensor* t) {
        ggml_build_forward_expand(gf, t);
        return gf;
    }
};

}  // namespace graph_test
