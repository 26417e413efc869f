#pragma once
// Weight residency as seen by a runner: before a graph runs, the runner asks
// the manager to make the weights the graph reads usable on its compute
// backend, and hands them back when it is done with them.
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

class RunnerWeightManager {
public:
    virtual ~RunnerWeightManager() = default;

    // Records the compute backend of every listed registered weight.
    virtual bool assign_compute_backend(const std::vector<ggml_tensor*>& tensors, ggml_backend_t compute_backend) = 0;
    // Makes every listed weight's data valid for the next graph; true for an
    // empty list.
    virtual bool prepare_params(const std::vector<ggml_tensor*>& tensors) = 0;
    // Ends the in-use count on the compute backend of the listed weights.
    virtual void release_compute_backend_params(const std::vector<ggml_tensor*>& tensors) = 0;
    // Frees the params-backend storage of listed weights not kept resident.
    virtual void release_params_backend_params(const std::vector<ggml_tensor*>& tensors) = 0;
    // The listed weights are about to be destroyed with their runner: the
    // manager must drop every reference to them, whatever their state, and
    // may outlive the runner.
    virtual void forget_params(const std::vector<ggml_tensor*>& tensors) { (void)tensors; }
};
