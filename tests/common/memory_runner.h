#pragma once
// A diffusion runner over an in-memory test set on its own two-thread CPU
// backend: built by the given factory from the set's tensor directory, its
// parameters allocated and filled with the set's fixture values.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/memory_model.h"
#include "common/resident_weights.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"

namespace qd_test {

template <typename Runner>
struct MemoryRunner {
    using Factory = std::function<std::unique_ptr<Runner>(ggml_backend_t, const OrderedMap<std::string, TensorStorage>&,
                                                          std::shared_ptr<ResidentWeights>)>;
    ggml_backend_t backend = nullptr;
    std::unique_ptr<Runner> runner;
    ggml_backend_buffer_t buffer = nullptr;
    std::shared_ptr<ResidentWeights> weights = std::make_shared<ResidentWeights>();

    MemoryRunner(const std::vector<TestModelTensor>& tensors, const std::string& prefix, const Factory& make) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        runner = make(backend, directory_of(tensors), weights);
        EXPECT_TRUE(runner->ok()) << runner->config.error;
        if (!runner->ok()) return;
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, prefix);
        EXPECT_EQ(params.size(), tensors.size());
        fill_from_set(params, tensors);
    }
    // A runner made as most are: from the backend, the directory, the prefix
    // and the weight manager.
    MemoryRunner(const std::vector<TestModelTensor>& tensors, const std::string& prefix)
        : MemoryRunner(tensors, prefix,
                       [prefix](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
                                std::shared_ptr<ResidentWeights> w) {
                           return std::make_unique<Runner>(b, dir, prefix, w);
                       }) {}
    ~MemoryRunner() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

}  // namespace qd_test
