#pragma once
// Shared helpers for the host tensor tests.
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"

// Message of the std::invalid_argument thrown by `f`, or "<no exception>".
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no exception>";
}

// Tensor of `shape` filled with start, start + 1, ... in storage order.
inline sd::Tensor<float> iota(const std::vector<int64_t>& shape, float start = 0.0f) {
    sd::Tensor<float> t(shape);
    std::iota(t.values().begin(), t.values().end(), start);
    return t;
}
