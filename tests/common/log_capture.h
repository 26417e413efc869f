#pragma once
// Prints the engine's warnings and errors to stderr, so a failing test shows
// why the engine refused.
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "core/platform/util.h"

namespace qd_test {

inline void print_engine_log(sd_log_level_t level, const char* text, void*) {
    if (level >= SD_LOG_LEVEL_WARN) {
        std::fprintf(stderr, "[engine] %s", text);
    }
}

struct EngineLogToStderr {
    EngineLogToStderr() { sd_set_log_callback(print_engine_log, nullptr); }
};

// Collects the engine's info, warning and error lines while it lives (the
// messages a test expects from a whole request); back to stderr afterwards.
class InfoLog {
public:
    InfoLog() {
        take();
        sd_set_log_callback(&InfoLog::collect, nullptr);
    }
    ~InfoLog() {
        sd_set_log_callback(print_engine_log, nullptr);
        on_line(nullptr);
    }
    InfoLog(const InfoLog&) = delete;
    InfoLog& operator=(const InfoLog&) = delete;

    // Called with every collected line as it arrives (a test may cancel the
    // request at a given line); cleared with the log.
    static void on_line(std::function<void(const std::string&)> hook) {
        std::lock_guard<std::mutex> lock(mutex());
        line_hook() = std::move(hook);
    }

    // The lines since the last call.
    static std::string take() {
        std::lock_guard<std::mutex> lock(mutex());
        std::string s;
        s.swap(text());
        return s;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::string& text() {
        static std::string s;
        return s;
    }
    static std::function<void(const std::string&)>& line_hook() {
        static std::function<void(const std::string&)> f;
        return f;
    }
    static void collect(sd_log_level_t level, const char* line, void*) {
        if (level >= SD_LOG_LEVEL_INFO && line != nullptr) {
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard<std::mutex> lock(mutex());
                text() += line;
                hook = line_hook();
            }
            if (hook) hook(line);
        }
    }
};

}  // namespace qd_test
