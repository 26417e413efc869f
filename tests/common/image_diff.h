#pragma once
// Distance of an engine image (interleaved bytes H, W, C) from a reference
// image (planar floats in [0, 1], C, H, W), for the whole-generation tests.
#include <algorithm>
#include <cmath>
#include <cstdint>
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

// An RGB picture (bytes H, W, C) whose pixels depend on seed and salt: a
// reference image for requests that only need different or equal pictures.
inline std::vector<uint8_t> seeded_picture(uint32_t w, uint32_t h, uint32_t seed, uint32_t salt) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    uint32_t x = seed * 2654435761u + salt;
    for (uint8_t& b : px) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return px;
}

// The bytes (H, W, C) of the single image a request gives; empty when the
// call fails or gives other than one image. What the call returned is freed.
inline std::vector<uint8_t> single_image_bytes(sd_ctx_t* ctx, const sd_img_gen_params_t& p) {
    sd_image_t* images = nullptr;
    int count          = 0;
    std::vector<uint8_t> out;
    if (generate_image(ctx, &p, &images, &count) && count == 1 && images != nullptr && images[0].data != nullptr) {
        out.assign(images[0].data,
                   images[0].data + static_cast<size_t>(images[0].width) * images[0].height * images[0].channel);
    }
    if (images != nullptr) free_sd_images(images, count);
    return out;
}

}  // namespace qd_test
