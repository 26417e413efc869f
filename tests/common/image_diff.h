#pragma once
// Distance of an engine image (interleaved bytes H, W, C) from a reference
// image (planar floats in [0, 1], C, H, W), for the whole-generation tests.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "ruvidu-zodizodud.h"

namespace qd_test {

struct ImageDiff {
    double max_abs = 0.0;
    double mean_abs = 0.0;
    // Bytes more than one level away from the rounded reference value.
    double far_fraction = 0.0;
};

inline ImageDiff image_diff(const sd_image_t& img, const std::vector<float>& ref) {
    ImageDiff d;
    const size_t plane = static_cast<size_t>(img.width) * img.height;
    for (size_t c = 0; c < img.channel; c++) {
        for (size_t p = 0; p < plane; p++) {
            const int byte = img.data[p * img.channel + c];
            const double r = ref[c * plane + p];
            const double e = byte / 255.0 - r;
            d.max_abs = std::max(d.max_abs, std::fabs(e));
            d.mean_abs += std::fabs(e);
            if (std::abs(byte - static_cast<int>(std::lround(r * 255.0))) > 1) {
                d.far_fraction += 1.0;
            }
        }
    }
    if (!ref.empty()) {
        d.mean_abs /= static_cast<double>(ref.size());
        d.far_fraction /= static_cast<double>(ref.size());
    }
    return d;
}

}  // namespace qd_test
