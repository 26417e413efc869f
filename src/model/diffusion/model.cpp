#include "model/diffusion/model.h"

DiffusionModelRunner::DiffusionModelRunner(ggml_backend_t backend, const std::string& prefix,
                                           std::shared_ptr<RunnerWeightManager> weight_manager)
    : GGMLRunner(backend, std::move(weight_manager)), prefix(prefix) {}

bool parse_block_number(const std::string& text, int& out) {
    const std::string digits = text.substr(0, text.find('.'));
    if (digits.empty() || digits.size() > 9) {
        return false;
    }
    int v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}
