#pragma once
// Prints the engine's warnings and errors to stderr, so a failing test shows
// why the engine refused.
#include <cstdio>

#include "core/util.h"

namespace qd_test {

inline void print_engine_log(sd_log_level_t level, const char* text, void*) {
    if (level >= SD_LOG_LEVEL_WARN) {
        std::fprintf(stderr, "[engine] %s", text);
    }
}

struct EngineLogToStderr {
    EngineLogToStderr() { sd_set_log_callback(print_engine_log, nullptr); }
};

}  // namespace qd_test
