#pragma once
// Collects the engine's error lines while it lives (the engine's warnings and
// errors go back to stderr afterwards), and a CPU backend shared by a test
// process.
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/platform/util.h"
#include "ggml-cpu.h"

namespace qd_test {

class ErrorLog {
public:
    ErrorLog() {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
        sd_set_log_callback(&ErrorLog::collect, nullptr);
    }
    ~ErrorLog() { sd_set_log_callback(print_engine_log, nullptr); }
    ErrorLog(const ErrorLog&)            = delete;
    ErrorLog& operator=(const ErrorLog&) = delete;

    // True when an error line contains part.
    bool has(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex());
        return std::any_of(lines().begin(), lines().end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    // Every error line so far, for failure messages.
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex());
        std::string out;
        for (const auto& l : lines()) out += l;
        return out;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static void collect(sd_log_level_t level, const char* text, void*) {
        std::lock_guard<std::mutex> lock(mutex());
        if (level >= SD_LOG_LEVEL_ERROR && text != nullptr) lines().push_back(text);
    }
};

// Inputs a call must refuse: how to spoil sound ones, and a part of the
// error line the refusal must log.
template <typename Inputs>
struct SpoiledInput {
    const char* what;
    std::function<void(Inputs&)> spoil;
    const char* message_part;
};

// Each case spoils fresh inputs made from args; run (given the inputs) must
// come back empty and log the case's message.
template <typename Inputs, typename Run, typename... Args>
void expect_spoiled_inputs_fail(const std::vector<SpoiledInput<Inputs>>& cases, const Run& run,
                                const Args&... args) {
    for (const SpoiledInput<Inputs>& c : cases) {
        ErrorLog log;
        Inputs in(args...);
        c.spoil(in);
        EXPECT_TRUE(run(in).empty()) << c.what;
        EXPECT_TRUE(log.has(c.message_part)) << c.what << ": " << log.text();
    }
}

// One CPU backend with two threads for the whole test process.
inline ggml_backend_t shared_cpu_backend() {
    static ggml_backend_t backend = [] {
        ggml_backend_t b = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(b, 2);
        return b;
    }();
    return backend;
}

}  // namespace qd_test
