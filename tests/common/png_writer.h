#pragma once
// Writes an engine image (interleaved bytes H, W, C) as a PNG file, so that
// the pictures of a generation test can be looked at after the run.
#include <cstdint>
#include <string>

#include "ruvidu-zodizodud.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace qd_test {

// Interleaved bytes of a w x h picture with c channels.
inline bool write_png(const std::string& path, int w, int h, int c, const uint8_t* data) {
    return data != nullptr && stbi_write_png(path.c_str(), w, h, c, data, w * c) != 0;
}

inline bool write_png(const sd_image_t& image, const std::string& path) {
    return write_png(path, static_cast<int>(image.width), static_cast<int>(image.height),
                     static_cast<int>(image.channel), image.data);
}

}  // namespace qd_test
