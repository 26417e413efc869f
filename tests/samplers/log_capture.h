#pragma once
// Shared test helpers for the sampler tests: a log sink that records every
// line written through the engine's log callback while it is alive, and a
// one-dimensional float tensor builder.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"
#include "core/platform/util.h"

struct LogCapture {
    std::vector<std::pair<int, std::string>> lines;
    LogCapture() {
        sd_set_log_callback(
            [](sd_log_level_t level, const char* text, void* data) {
                static_cast<LogCapture*>(data)->lines.emplace_back(static_cast<int>(level), text);
            },
            this);
    }
    ~LogCapture() { sd_set_log_callback(nullptr, nullptr); }
    LogCapture(const LogCapture&)            = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Number of recorded lines containing `part`.
    int count(const std::string& part) const {
        int n = 0;
        for (const auto& l : lines)
            if (l.second.find(part) != std::string::npos) n++;
        return n;
    }
    // Whether a line containing `part` was recorded (at `level`, if given).
    bool has(const std::string& part, int level = -1) const {
        for (const auto& l : lines)
            if (l.second.find(part) != std::string::npos && (level < 0 || l.first == level)) return true;
        return false;
    }
};

// A one-dimensional tensor holding `v`.
inline sd::Tensor<float> tensor_1d(std::vector<float> v) {
    std::vector<int64_t> shape = {static_cast<int64_t>(v.size())};
    return sd::Tensor<float>(shape, std::move(v));
}
