#pragma once
// What the audio autoencoder tests share: a one-thread CPU backend, the
// engine's log lines, temporary files, weight listings of the reference
// scripts and the error measure against a reference.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "ggml-cpu.h"

namespace qd_audio_test {

inline ggml_backend_t cpu() {
    static ggml_backend_t backend = [] {
        ggml_backend_t b = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(b, 1);
        return b;
    }();
    return backend;
}

// The engine's info, warning and error lines while it lives.
struct LogLines {
    qd_test::InfoLog log;
    std::string seen;
    bool contains(const std::string& part) {
        seen += qd_test::InfoLog::take();
        return seen.find(part) != std::string::npos;
    }
};

// Weights are read when a graph first needs them: a test's file stays until
// the test ends.
struct RemoveAtExit {
    std::string path;
    ~RemoveAtExit() { std::remove(path.c_str()); }
};

inline std::string shape_text(const std::vector<int64_t>& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) out += (i ? "," : "") + std::to_string(s[i]);
    return out;
}

// (name, shape) of every weight a reference script listed, sorted.
inline std::vector<std::pair<std::string, std::string>> read_listing(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string name, shape;
        ls >> name >> shape;
        out.emplace_back(name, shape);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The same for a test-model writer's tensors.
template <typename Tensors>
std::vector<std::pair<std::string, std::string>> listing_of(const Tensors& tensors) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& t : tensors) out.emplace_back(t.name, shape_text(t.torch_shape));
    std::sort(out.begin(), out.end());
    return out;
}

// Largest difference relative to the reference's largest magnitude.
inline double relative_error(const sd::Tensor<float>& got, const std::vector<float>& ref) {
    if (static_cast<size_t>(got.numel()) != ref.size() || ref.empty()) return 1e30;
    return qd_test::max_abs_diff(got, ref) / qd_test::max_abs(ref);
}

}  // namespace qd_audio_test
