#pragma once
// What the PhotoMaker tests share: the engine's sizes of a test encoder, ID
// photos with a seeded pattern, and face-embedding files.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/fixture_model.h"
#include "extensions/photomaker_extension.h"
#include "ruvidu-zodizodud.h"
#include "test_model/photomaker.h"

namespace qd_test {

inline PhotoMakerSizes photomaker_sizes_of(const PhotoMakerTestSpec& s) {
    PhotoMakerSizes z;
    z.tower = clip_vision_test_sizes(s.tower);
    z.projection_2 = s.projection_2;
    z.id_embeddings_dim = s.id_dim;
    z.dim_head = s.dim_head;
    z.depth = s.depth;
    z.ff_mult = s.ff_mult;
    return z;
}

// An RGB photo of a seeded stripe pattern; the pattern's steps differ
// between the suites so their photos are not the same.
struct Photo {
    std::vector<uint8_t> bytes;
    sd_image_t image{};
    Photo(uint32_t w, uint32_t h, int seed, const uint32_t steps[4]) {
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                for (uint32_t c = 0; c < 3; c++)
                    bytes.push_back(static_cast<uint8_t>(
                        (x * steps[0] + y * steps[1] + c * steps[2] + static_cast<uint32_t>(seed) * steps[3]) % 256));
        image = {w, h, 3, bytes.data()};
    }
};

// The identity-embedding file format: n_dims, name length, type 0, extents
// (innermost first), name, float32 values (the fixture input named input).
inline bool write_face_file(const std::string& path, const std::string& input, int64_t dim, int64_t faces) {
    std::ofstream out(path, std::ios::binary);
    const std::string tensor = "id_embeds";
    const int32_t head[5] = {2, static_cast<int32_t>(tensor.size()), 0, static_cast<int32_t>(dim),
                             static_cast<int32_t>(faces)};
    out.write(reinterpret_cast<const char*>(head), sizeof(head));
    out.write(tensor.data(), static_cast<std::streamsize>(tensor.size()));
    const sd::Tensor<float> v = fixture_input(input, {dim, faces});
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.numel() * sizeof(float)));
    return static_cast<bool>(out);
}

// The largest difference of two images' bytes over their common length.
inline int most_different(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int most = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++) most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}

}  // namespace qd_test
