#pragma once
// Tiny decoder-only encoders for the tests: the tensor directory of a test
// set and its weights allocated on the CPU, filled with the shared fixture
// values (as F16 where the set says so).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/fixture_weights.h"
#include "common/source_paths.h"
#include "core/platform/util.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/te/llm.h"
#include "test_model/llm.h"

namespace qd_test {

// The CPU backend the tests run on, two threads, alive for the process.
inline ggml_backend_t cpu() {
    static ggml_backend_t backend = [] {
        ggml_backend_t b = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(b, 2);
        return b;
    }();
    return backend;
}

// Adds the directory records of test-set tensors (F16 where they say so).
inline void add_tensor_records(OrderedMap<std::string, TensorStorage>& dir,
                               const std::vector<TestModelTensor>& tensors) {
    for (const auto& t : tensors) {
        TensorStorage ts;
        ts.name   = t.name;
        ts.type   = t.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        ts.n_dims = static_cast<int32_t>(t.torch_shape.size());
        for (size_t i = 0; i < t.torch_shape.size(); i++) ts.ne[i] = t.torch_shape[t.torch_shape.size() - 1 - i];
        dir[t.name] = ts;
    }
}

inline OrderedMap<std::string, TensorStorage> llm_tensor_dir(const LLMTestSpec& spec, const std::string& prefix) {
    OrderedMap<std::string, TensorStorage> dir;
    add_tensor_records(dir, llm_test_tensors(spec, prefix));
    return dir;
}

// Allocates the runner's parameters on backend and fills each with the
// fixture values of its name (as F16 or BF16 where the runner holds them
// so), the q and k projections times qk_scale; the caller frees the
// returned buffer.
template <typename Runner>
ggml_backend_buffer_t fill_llm_params(Runner& runner, ggml_backend_t backend, const std::string& prefix,
                                      float qk_scale = 1.0f) {
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(runner.params_ctx, backend);
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, prefix);
    for (auto& p : params) {
        ggml_tensor* t = p.second;
        std::vector<int64_t> torch_shape;
        for (int d = ggml_n_dims(t) - 1; d >= 0; d--) torch_shape.push_back(t->ne[d]);
        std::vector<float> v = fixture_tensor(p.first, torch_shape);
        if (ends_with(p.first, "self_attn.q_proj.weight") || ends_with(p.first, "self_attn.k_proj.weight")) {
            for (float& x : v) x *= qk_scale;
        }
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
            ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        } else if (t->type == GGML_TYPE_BF16) {
            std::vector<ggml_bf16_t> h(v.size());
            ggml_fp32_to_bf16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
            ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_bf16_t));
        } else {
            EXPECT_EQ(t->type, GGML_TYPE_F32) << p.first;
            ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        }
    }
    return buffer;
}

// States written by tools/ref/ref_llm.py for one case
// (tests/fixtures/llm/<name>.txt).
struct LLMReference {
    std::string arch;
    int64_t tokens = 0, layers = 0;
    std::vector<int64_t> rows;
    std::map<std::string, std::vector<float>> states;  // rows x hidden each
    double peak = 0;
};

inline LLMReference read_llm_reference(const std::string& name) {
    LLMReference r;
    std::ifstream in(std::string(QD_FIXTURES) + "/llm/" + name + ".txt");
    std::string line;
    std::getline(in, line);
    std::istringstream(line) >> r.arch >> r.tokens >> r.layers;
    std::getline(in, line);
    std::istringstream rs(line);
    for (int64_t v; rs >> v;) r.rows.push_back(v);
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        std::vector<float>& v = r.states[key];
        for (float x; ls >> x;) {
            v.push_back(x);
            r.peak = std::max(r.peak, static_cast<double>(std::fabs(x)));
        }
    }
    return r;
}

// The token ids of a case: token i is (i * 7919 + 13) % 1000 + 1.
inline sd::Tensor<int> llm_case_ids(int64_t n) {
    std::vector<int> ids;
    for (int64_t i = 0; i < n; i++) ids.push_back(static_cast<int>((i * 7919 + 13) % 1000 + 1));
    return sd::Tensor<int>({n}, ids);
}

// Largest difference between the stored rows of the result (blocks of hidden
// features in order) and the reference states named by keys.
inline double llm_block_diff(const sd::Tensor<float>& out, const LLMReference& ref,
                             const std::vector<std::string>& keys, int64_t hidden) {
    const int64_t features = hidden * static_cast<int64_t>(keys.size());
    if (out.dim() != 2 || out.shape()[0] != features || out.shape()[1] != ref.tokens) {
        return 1e30;
    }
    double m = 0;
    for (size_t b = 0; b < keys.size(); b++) {
        const std::vector<float>& s = ref.states.at(keys[b]);
        for (size_t r = 0; r < ref.rows.size(); r++) {
            for (int64_t c = 0; c < hidden; c++) {
                const double got  = out.data()[ref.rows[r] * features + static_cast<int64_t>(b) * hidden + c];
                const double want = s[r * static_cast<size_t>(hidden) + static_cast<size_t>(c)];
                if (!std::isfinite(got - want)) return std::numeric_limits<double>::infinity();
                m = std::max(m, std::fabs(got - want));
            }
        }
    }
    return m;
}

}  // namespace qd_test
