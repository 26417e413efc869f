#pragma once
// Log sink for the loader tests: records the text of every warning or error
// written through the engine's log callback. Install it with
// sd_set_log_callback(WarnSink::cb, &sink).
#include <cstddef>
#include <string>
#include <vector>

#include "core/platform/util.h"

struct WarnSink {
    std::vector<std::string> lines;
    static void cb(sd_log_level_t level, const char* text, void* data) {
        if (level >= SD_LOG_LEVEL_WARN) static_cast<WarnSink*>(data)->lines.emplace_back(text);
    }
    bool has(const std::string& part) const {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    size_t count(const std::string& part) const {
        size_t n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};
