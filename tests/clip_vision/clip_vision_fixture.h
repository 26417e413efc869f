#pragma once
// The reference script's input image and its recorded outputs, shared by the
// vision-tower tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/source_paths.h"
#include "core/tensor/tensor.h"

namespace qd_test {

// x[c, y, x] = sin(0.05 x + 0.07 y + 1.3 c + b) for image b.
inline sd::Tensor<float> clip_vision_test_image(int batch) {
    std::vector<float> v;
    for (int b = 0; b < batch; b++)
        for (int c = 0; c < 3; c++)
            for (int y = 0; y < 224; y++)
                for (int x = 0; x < 224; x++)
                    v.push_back(static_cast<float>(std::sin(0.05 * x + 0.07 * y + 1.3 * c + b)));
    return sd::Tensor<float>({224, 224, 3, batch}, v);
}

struct ClipVisionReference {
    std::vector<int64_t> shape;
    std::vector<float> values;
    double peak = 0;
};

// A reference file: its shape line, then its values.
inline ClipVisionReference read_clip_vision_reference_file(const std::string& path) {
    ClipVisionReference r;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::string line;
    std::getline(in, line);
    std::istringstream ss(line);
    for (int64_t v; ss >> v;) r.shape.push_back(v);
    std::getline(in, line);
    std::istringstream vs(line);
    for (float v; vs >> v;) {
        r.values.push_back(v);
        r.peak = std::max(r.peak, static_cast<double>(std::fabs(v)));
    }
    return r;
}

// A fixture of tests/fixtures/clip_vision.
inline ClipVisionReference read_clip_vision_reference(const std::string& name) {
    return read_clip_vision_reference_file(std::string(QD_FIXTURES) + "/clip_vision/" + name + ".txt");
}

}  // namespace qd_test
