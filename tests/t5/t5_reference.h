#pragma once
// The reference hidden states of a T5 case (tests/fixtures/t5/<case>.txt,
// from tools/ref/ref_t5.py and tools/ref/ref_float8.py): the token ids, the
// attention mask and one row of states per token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/source_paths.h"
#include "core/tensor/tensor.h"

namespace qd_test {

struct T5Reference {
    std::vector<int> ids;
    std::vector<float> mask;  // additive: 0 token, -inf padding; empty for none
    std::vector<std::vector<float>> states;
    double peak = 0;
};

inline T5Reference read_t5_reference(const std::string& name) {
    T5Reference r;
    std::ifstream in(std::string(QD_FIXTURES) + "/t5/" + name + ".txt");
    EXPECT_TRUE(in.good()) << name;
    std::string line;
    std::getline(in, line);
    std::istringstream ids(line);
    for (int v; ids >> v;) r.ids.push_back(v);
    std::getline(in, line);
    if (line != "-") {
        std::istringstream ms(line);
        for (int v; ms >> v;) r.mask.push_back(v > 0 ? 0.0f : -std::numeric_limits<float>::infinity());
    }
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<float> row;
        for (float v; ls >> v;) {
            row.push_back(v);
            r.peak = std::max(r.peak, static_cast<double>(std::fabs(v)));
        }
        r.states.push_back(row);
    }
    return r;
}

// Largest difference over the rows of real tokens (mask 0 or no mask).
inline double t5_max_diff(const sd::Tensor<float>& ours, const T5Reference& ref) {
    double m = 0;
    const size_t width = ref.states.empty() ? 0 : ref.states[0].size();
    if (static_cast<size_t>(ours.numel()) < ref.states.size() * width) {
        return 1e30;
    }
    for (size_t t = 0; t < ref.states.size(); t++) {
        if (!ref.mask.empty() && ref.mask[t] != 0.0f) continue;
        for (size_t c = 0; c < width; c++) {
            const double d = std::fabs(static_cast<double>(ours.data()[t * width + c]) - ref.states[t][c]);
            if (!std::isfinite(d)) return std::numeric_limits<double>::infinity();  // never lost in the maximum
            m = std::max(m, d);
        }
    }
    return m;
}

}  // namespace qd_test
