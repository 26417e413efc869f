/*
 * Gives the graph tests a shared log record, tensor filling from host floats and a reader of
 * fixture files. A static object in the unnamed namespace installs the engine log callback before
 * main starts; from then on, lines of warning level and above go to stderr and into one
 * process-wide vector. Nothing here empties that vector, so a test takes a count before a call and
 * compares it with the count after. Filling and reading report bad input by throwing
 * std::runtime_error.
 */
#include "common/source_paths.h"
#include "core/graph/graph_test_util.h"

#include "ruvidu-zodizodud.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace graph_test {

// The vector is a function-local static, built on first use, so it exists even if a line is logged
// while other static objects are still being constructed. Access takes no lock.
std::vector<std::string>& captured_logs() {
    static std::vector<std::string> logs;
    return logs;
}

// Counts lines, not occurrences: a line holding the text twice adds one.
size_t count_logs_containing(const std::string& part) {
    size_t n = 0;
    for (const auto& l : captured_logs()) {
        if (l.find(part) != std::string::npos) n++;
    }
    return n;
}

void set_tensor_f32(ggml_tensor* t, const std::vector<float>& values) {
    size_t n = (size_t)ggml_nelements(t);
    // The count is in elements, not bytes, and must match exactly; a short vector would otherwise
    // be read past its end below.
    if (values.size() != n) {
        throw std::runtime_error(std::string("value count mismatch for ") + t->name);
    }
    switch (t->type) {
        case GGML_TYPE_F32:
            ggml_backend_tensor_set(t, values.data(), 0, n * sizeof(float));
            break;
        case GGML_TYPE_F16: {
            std::vector<ggml_fp16_t> h(n);
            ggml_fp32_to_fp16_row(values.data(), h.data(), (int64_t)n);
            ggml_backend_tensor_set(t, h.data(), 0, n * sizeof(ggml_fp16_t));
            break;
        }
        case GGML_TYPE_I8: {
            std::vector<int8_t> q(n);
            for (size_t i = 0; i < n; i++) {
                // The cast drops the fraction, so 2.7 is stored as 2. Callers that want the
                // nearest integer round first and keep values within -128 to 127.
                q[i] = (int8_t)values[i];
            }
            ggml_backend_tensor_set(t, q.data(), 0, n);
            break;
        }
        case GGML_TYPE_I32: {
            std::vector<int32_t> q(n);
            for (size_t i = 0; i < n; i++) {
                q[i] = (int32_t)values[i];
            }
            ggml_backend_tensor_set(t, q.data(), 0, n * sizeof(int32_t));
            break;
        }
        default:
            throw std::runtime_error("unsupported tensor type in test");
    }
}

// File layout (little endian): repeated records of
//   u32 name length, name bytes, u32 rank, i64 extents (ggml order), f32 data.
std::map<std::string, FixtureArray> read_fixture(const std::string& name) {
    std::string path = std::string(QD_FIXTURES) + "/graph/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open fixture " + path);
    }
    std::map<std::string, FixtureArray> out;
    while (true) {
        uint32_t len = 0;
        // Failing to read a name length is how the end of the file is recognized. Failures later
        // in a record leave the stream failed and are caught by the one check after the data.
        if (!in.read(reinterpret_cast<char*>(&len), 4)) {
            break;
        }
        if (len > 4096) {
            throw std::runtime_error("bad fixture name length");
        }
        std::string key(len, '\0');
        in.read(&key[0], len);
        uint32_t rank = 0;
        in.read(reinterpret_cast<char*>(&rank), 4);
        if (rank > 8) {
            throw std::runtime_error("bad fixture rank");
        }
        FixtureArray arr;
        arr.shape.resize(rank);
        // Starting at 1 means that a record of rank 0 still carries one float.
        uint64_t n = 1;
        for (uint32_t i = 0; i < rank; i++) {
            in.read(reinterpret_cast<char*>(&arr.shape[i]), 8);
            if (arr.shape[i] < 0 || arr.shape[i] > (1 << 24)) {
                throw std::runtime_error("bad fixture extent");
            }
            n *= (uint64_t)arr.shape[i];
        }
        if (n > (1u << 24)) {
            throw std::runtime_error("fixture array too large");
        }
        arr.data.resize(n);
        in.read(reinterpret_cast<char*>(arr.data.data()), (std::streamsize)(n * 4));
        if (!in) {
            throw std::runtime_error("truncated fixture " + path);
        }
        // A repeated name replaces the earlier array.
        out[key] = std::move(arr);
    }
    return out;
}

}  // namespace graph_test

namespace {
// Engine log lines of warning level and above go to stderr, so a failing
// test shows why the runner refused a graph.
void test_log(sd_log_level_t level, const char* text, void*) {
    if (level >= SD_LOG_LEVEL_WARN) {
        fprintf(stderr, "%s", text);
        graph_test::captured_logs().push_back(text);
    }
}
struct LogInstaller {
    LogInstaller() {
        sd_set_log_callback(test_log, nullptr);
        // Death tests abort through ggml; skip its debugger backtrace.
        setenv("GGML_NO_BACKTRACE", "1", 1);
    }
} g_log_installer;
}  // namespace
