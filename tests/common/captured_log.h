#pragma once
// The engine's log lines kept in memory while a test installs capture_log as
// the log callback, for counting the messages a request gave; and the exact
// reading of a reference output file.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/util.h"

namespace qd_test {

namespace captured_log_detail {
inline std::mutex& mutex() {
    static std::mutex m;
    return m;
}
inline std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
}
}  // namespace captured_log_detail

inline void capture_log(sd_log_level_t, const char* text, void*) {
    std::lock_guard<std::mutex> lock(captured_log_detail::mutex());
    captured_log_detail::lines().emplace_back(text != nullptr ? text : "");
}

// Lines containing part since the last clear.
inline size_t log_count(const std::string& part) {
    std::lock_guard<std::mutex> lock(captured_log_detail::mutex());
    size_t n = 0;
    for (const auto& line : captured_log_detail::lines()) {
        if (line.find(part) != std::string::npos) n++;
    }
    return n;
}

inline void clear_log() {
    std::lock_guard<std::mutex> lock(captured_log_detail::mutex());
    captured_log_detail::lines().clear();
}

inline std::string log_text() {
    std::lock_guard<std::mutex> lock(captured_log_detail::mutex());
    std::string all;
    for (const auto& l : captured_log_detail::lines()) all += l;
    return all;
}

// Exactly count little-endian floats from path; a shorter or longer file is a
// test failure (and gives an empty list).
inline std::vector<float> read_floats(const std::string& path, size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> v(count);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(float)));
    if (!in || in.peek() != std::char_traits<char>::eof()) {
        ADD_FAILURE() << "cannot read exactly " << count << " floats from " << path;
        return {};
    }
    return v;
}

}  // namespace qd_test
