#pragma once
// Predictions written by the reference scripts (tools/ref/ref_*.py "write"): a
// line with the ggml shape, then the values in ggml order, one a line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qd_test {

// peak is the largest magnitude: tolerances are relative to it.
struct ReferencePrediction {
    std::vector<int64_t> shape;
    std::vector<float> values;
    double peak = 0;
};

inline ReferencePrediction read_reference_prediction(const std::string& path) {
    ReferencePrediction r;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::string line;
    std::getline(in, line);
    std::istringstream ss(line);
    for (int64_t v; ss >> v;) r.shape.push_back(v);
    for (float v; in >> v;) {
        r.values.push_back(v);
        r.peak = std::max(r.peak, static_cast<double>(std::fabs(v)));
    }
    return r;
}

}  // namespace qd_test
