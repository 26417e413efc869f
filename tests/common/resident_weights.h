#pragma once
// A weight manager for runners whose parameters the caller allocated and
// filled itself: every weight is always ready.
#include <vector>

#include "core/graph/runner_weight_manager.h"

namespace qd_test {

struct ResidentWeights : RunnerWeightManager {
    bool assign_compute_backend(const std::vector<ggml_tensor*>&, ggml_backend_t) override { return true; }
    bool prepare_params(const std::vector<ggml_tensor*>&) override { return true; }
    void release_compute_backend_params(const std::vector<ggml_tensor*>&) override {}
    void release_params_backend_params(const std::vector<ggml_tensor*>&) override {}
};

}  // namespace qd_test
