#include "model/diffusion/model.h"

DiffusionModelRunner::DiffusionModelRunner(ggml_backend_t backend, const std::string& prefix,
                                           std::shared_ptr<RunnerWeightManager> weight_manager)
    : GGMLRunner(backend, std::move(weight_manager)), prefix(prefix) {}
