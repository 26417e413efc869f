#pragma once

// Reference encodings written by the conditioning reference scripts: a "prompt <text>" line opens an entry, a
// "pooled v..." line gives the pooled vector and every other line "<key> <row> v..." one stored context row.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qd_test {

struct ExpectedEncoding {
    std::string prompt;
    std::vector<float> pooled;
    std::vector<std::pair<int64_t, std::vector<float>>> rows;
};

inline std::vector<ExpectedEncoding> read_expected_encodings(const std::string& path) {
    std::ifstream in(path);
    std::vector<ExpectedEncoding> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("prompt ", 0) == 0 || line == "prompt") {
            out.push_back({line.size() > 7 ? line.substr(7) : "", {}, {}});
            continue;
        }
        if (out.empty()) continue;
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "pooled") {
            for (float x; ls >> x;) out.back().pooled.push_back(x);
        } else {
            int64_t row;
            ls >> row;
            std::vector<float> v;
            for (float x; ls >> x;) v.push_back(x);
            out.back().rows.push_back({row, v});
        }
    }
    return out;
}

}  // namespace qd_test
