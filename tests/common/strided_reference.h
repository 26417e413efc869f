#pragma once
// Reference predictions stored as text: the ggml shape line, a line with
// the text-token count and a stride k, then every k-th value of the
// prediction in ggml order (large outputs keep a spread sample instead of
// every value).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/source_paths.h"
#include "core/tensor/tensor.h"

namespace qd_test {

struct StridedReference {
    std::vector<int64_t> shape;
    int64_t context_len = 0;
    int64_t stride      = 1;
    std::vector<float> values;
    double peak = 0;
};

inline StridedReference read_strided_reference(const std::string& path) {
    StridedReference r;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::string line;
    std::getline(in, line);
    std::istringstream ss(line);
    for (int64_t v; ss >> v;) r.shape.push_back(v);
    in >> r.context_len >> r.stride;
    for (float v; in >> v;) {
        r.values.push_back(v);
        r.peak = std::max(r.peak, static_cast<double>(std::fabs(v)));
    }
    return r;
}

// Largest difference between the sampled values and the same positions of
// out; a huge value when out is too short.
inline double strided_diff(const sd::Tensor<float>& out, const StridedReference& ref) {
    double m = 0;
    for (size_t i = 0; i < ref.values.size(); i++) {
        const size_t at = i * static_cast<size_t>(ref.stride);
        if (at >= static_cast<size_t>(out.numel())) return 1e30;
        const double d = std::fabs(static_cast<double>(out.data()[at]) - ref.values[i]);
        if (!std::isfinite(d)) return std::numeric_limits<double>::infinity();  // never lost in the maximum
        m = std::max(m, d);
    }
    return m;
}

// Runs one case against the reference file at path: predict gets the
// reference (its shape and text-token count) and returns the prediction,
// which must have the reference's shape and lie within tolerance times the
// reference's largest magnitude at every sampled position.
inline void expect_matches_reference(const std::string& path, double tolerance, const std::string& what,
                                     const std::function<sd::Tensor<float>(const StridedReference&)>& predict) {
    const StridedReference ref = read_strided_reference(path);
    ASSERT_EQ(ref.shape.size(), 4u) << path;
    const sd::Tensor<float> out = predict(ref);
    ASSERT_EQ(out.shape(), ref.shape) << what;
    EXPECT_LE(strided_diff(out, ref), tolerance * ref.peak) << what;
}

// One case of a runner's reference table: flash attention as the case says,
// the prediction against the fixture <folder>/<fixture>.txt; detail is added
// to the case's name in failure messages.
template <typename Runner>
void expect_runner_matches(Runner& runner, const std::string& folder, const std::string& fixture, bool flash,
                           double tolerance, const std::function<sd::Tensor<float>(const StridedReference&)>& predict,
                           const std::string& detail = "") {
    runner.set_flash_attention_enabled(flash);
    expect_matches_reference(std::string(QD_FIXTURES) + "/" + folder + "/" + fixture + ".txt", tolerance,
                             fixture + detail + (flash ? " flash" : ""), predict);
}

}  // namespace qd_test
