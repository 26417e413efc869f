/*
 * Splits an axis into overlapping tiles, cuts tiles out of a tensor and merges processed ones back
 * with weights that add up to 1. tile_axis_layout fixes start, skip and ramp lengths; the caller
 * scales them to input or output units, fetches a tile with extract_tile_2d and hands the result
 * to sd_tensor_merge_2d. A ramp-out must be as long as the next tile's ramp-in, or the two weights
 * are not complementary. Blended merging adds to the output, which therefore has to start as
 * zeros.
 */
#include "core/tensor/tiling.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sd {

namespace {

// Spreads c tiles over a ring of n columns and measures each seam, the last one against n, where
// tile 0 starts again. With n = 10, tile = 4 and c = 3 the positions are 0, 3, 6 and the seams 1,
// 1, 0. Both vectors are overwritten by each call and are complete only after true.
bool circular_seams_ok(int n, int tile, int c, std::vector<int>* positions, std::vector<int>* seams) {
    positions->assign(static_cast<size_t>(c), 0);
    seams->assign(static_cast<size_t>(c), 0);
    for (int k = 0; k < c; ++k) {
        (*positions)[static_cast<size_t>(k)] = static_cast<int>(int64_t(k) * n / c);
    }
    for (int k = 0; k < c; ++k) {
        const int next = k + 1 < c ? (*positions)[static_cast<size_t>(k) + 1] : n;
        const int seam = (*positions)[static_cast<size_t>(k)] + tile - next;  // overlap with the next tile
        if (seam < 0) {
            return false;  // a gap: some columns would stay unwritten
        }
        (*seams)[static_cast<size_t>(k)] = seam;
    }
    // The ramp-in and ramp-out of one tile must not overlap, or the weights
    // of a column no longer sum to 1.
    for (int k = 0; k < c; ++k) {
        const int prev = (*seams)[static_cast<size_t>((k + c - 1) % c)];
        if (prev + (*seams)[static_cast<size_t>(k)] > tile) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool tile_axis_layout(int n, int tile_size, float overlap_factor, bool circular, TileAxisLayout* out) {
    if (n < 1 || tile_size < 1 || !(overlap_factor >= 0.0f) || !(overlap_factor < 1.0f)) {
        return false;
    }
    const int T = tile_size;
    const int o0 = static_cast<int>(static_cast<float>(T) * overlap_factor);
    const int s0 = T - o0;
    TileAxisLayout lay;
    lay.circular = circular;
    lay.tile = std::min(T, n);

    if (circular && n > T) {
        // Uniformly spread tiles around the ring: consecutive seams differ by
        // at most one column, every seam gets complementary ramps, and the
        // last tile meets the first one the same way.
        const int q = n / s0;
        const int half = (T + 1) / 2;
        // Keeps the step between tiles at half a tile or more, so that both seams of a tile fit
        // inside it. For n = 100, T = 32 and overlap 0.5, q, cmax and c0 are all 6.
        const int cmax = std::max(2, n / half);
        int c0 = (q >= 2 && (n + q - 1) / q <= T) ? q : (n + T - 1) / T;
        c0 = std::max(2, std::min(c0, cmax));
        std::vector<int> positions, seams;
        bool found = false;
        // Tries c0, c0 + 1, c0 - 1, c0 + 2 and so on. It has to stop at the first count that
        // works, since another call would overwrite the positions and seams used below.
        for (int delta = 0; delta <= n && !found; ++delta) {
            for (int sign = 0; sign < 2 && !found; ++sign) {
                if (delta == 0 && sign == 1) continue;
                const int c = sign == 0 ? c0 + delta : c0 - delta;
                if (c < 2 || c > n) continue;
                if (circular_seams_ok(n, T, c, &positions, &seams)) {
                    found = true;
                }
            }
        }
        if (!found) {
            return false;
        }
        const int c = static_cast<int>(positions.size());
        lay.count = c;
        lay.overlap_factor = static_cast<float>(T - n / c) / static_cast<float>(T);
        lay.position = positions;
        lay.skip.assign(static_cast<size_t>(c), 0);
        lay.left_overlap.resize(static_cast<size_t>(c));
        lay.right_overlap.resize(static_cast<size_t>(c));
        for (int k = 0; k < c; ++k) {
            // A tile ramps in over the seam its left neighbour ramps out over; tile 0 takes the
            // seam of the last tile.
            lay.left_overlap[static_cast<size_t>(k)] = seams[static_cast<size_t>((k + c - 1) % c)];
            lay.right_overlap[static_cast<size_t>(k)] = seams[static_cast<size_t>(k)];
            lay.blend = lay.blend || seams[static_cast<size_t>(k)] > 0;
        }
        *out = std::move(lay);
        return true;
    }

    if (circular) {
        // The tile covers the whole ring: one tile, nothing to blend.
        lay.count = 1;
        lay.overlap_factor = 0.0f;
        lay.position = {0};
        lay.skip = {0};
        lay.left_overlap = {0};
        lay.right_overlap = {0};
        *out = std::move(lay);
        return true;
    }

    // Tile count and overlap that spread the tiles evenly over the axis.
    int count;
    float f;
    const int q = (n - o0) / s0;
    const int overshoot = (s0 * (q + 1) + o0) % n;
    // Chooses between q and q + 1 tiles. For n = 11, T = 4 and overlap 0.25: o0 = 1, s0 = 3, q =
    // 3, overshoot = 13 % 11 = 2, and 2 <= 3 * (2 - 1), so count is 4.
    count = (overshoot != s0 && overshoot <= q * (T / 2 - o0)) ? q + 1 : q;
    if (count > 2) {
        f = static_cast<float>(T * count - n) / static_cast<float>(T * (count - 1));
    } else if (n > T) {
        count = 2;
        f = static_cast<float>(2 * T - n) / static_cast<float>(T);
    } else {
        count = 1;
        f = 0.0f;
    }
    int o = static_cast<int>(static_cast<float>(T) * f);
    if (o < 0) {
        o = 0;  // never leave gaps between tiles
    }
    // The stride s stays at least 1, so the loop below moves forward.
    if (o >= T) {
        o = T - 1;
    }
    const int s = T - o;
    lay.count = count;
    lay.overlap_factor = f;
    bool last = false;
    for (int x = 0; x < n && !last; x += s) {
        int skip = 0;
        // The last tile is moved back to end at n and skips the columns it moved. With n = 11 and
        // T = 4 as above, the starts are 0, 3, 6 and 9; 9 becomes 7 with skip 2, so this tile
        // writes only columns 9 and 10.
        if (x + lay.tile >= n) {
            const int moved = n - lay.tile;
            skip = x - moved;
            x = moved;
            last = true;
        }
        lay.position.push_back(x);
        lay.skip.push_back(skip);
        const int left = (x > 0 && o > 0) ? o : 0;
        const int right = (o > 0 && x < n - lay.tile) ? o : 0;
        lay.left_overlap.push_back(left);
        lay.right_overlap.push_back(right);
        lay.blend = lay.blend || left > 0 || right > 0;
    }
    *out = std::move(lay);
    return true;
}

int64_t sd_tensor_plane_size(const Tensor<float>& tensor) {
    GGML_ASSERT(tensor.dim() >= 2);
    return tensor.shape()[0] * tensor.shape()[1];
}

namespace {

inline float smootherstep(float t) {
    return t * t * t * (t * (6.0f * t - 15.0f) + 10.0f);
}

// a counts from the first written column, b is what remains of the tile, the current column
// included. In an overlap of 4, column 1 gives 1/4 for the new tile and 3/4 for the old one.
inline float ramp(int a, int b, int left, int right) {
    float r = 1.0f;
    if (left > 0) r = std::min(r, static_cast<float>(a) / static_cast<float>(left));
    if (right > 0) r = std::min(r, static_cast<float>(b) / static_cast<float>(right));
    return r;
}

}  // namespace

void sd_tensor_merge_2d(const Tensor<float>& tile, Tensor<float>* output, int x, int y, int skip_x, int skip_y, int left_x,
                        int right_x, int left_y, int right_y, bool blend) {
    const int64_t w = tile.shape()[0], h = tile.shape()[1];
    const int64_t W = output->shape()[0], H = output->shape()[1];
    const int64_t tile_plane = sd_tensor_plane_size(tile);
    const int64_t out_plane = sd_tensor_plane_size(*output);
    if (tile_plane == 0 || out_plane == 0 || skip_y >= h || skip_x >= w) {
        return;
    }
    const int64_t planes = std::min(tile.numel() / tile_plane, output->numel() / out_plane);
    std::vector<float> wx(static_cast<size_t>(w), 1.0f);
    std::vector<int64_t> cx(static_cast<size_t>(w));
    for (int64_t col = skip_x; col < w; ++col) {
        // The second modulo is for negative positions: with W = 10, -1 becomes 9.
        cx[static_cast<size_t>(col)] = ((x + col) % W + W) % W;
        if (blend) wx[static_cast<size_t>(col)] = smootherstep(ramp(static_cast<int>(col - skip_x), static_cast<int>(w - col), left_x, right_x));
    }
    const float* src = tile.data();
    float* dst = output->data();
    for (int64_t p = 0; p < planes; ++p) {
        for (int64_t row = skip_y; row < h; ++row) {
            const int64_t oy = ((y + row) % H + H) % H;
            const float* srow = src + p * tile_plane + row * w;
            float* drow = dst + p * out_plane + oy * W;
            if (!blend) {
                for (int64_t col = skip_x; col < w; ++col) drow[cx[static_cast<size_t>(col)]] = srow[col];
                continue;
            }
            const float wy = smootherstep(ramp(static_cast<int>(row - skip_y), static_cast<int>(h - row), left_y, right_y));
            for (int64_t col = skip_x; col < w; ++col) {
                float& o = drow[cx[static_cast<size_t>(col)]];
                // The weight is the product of both axes' weights, so it still sums to 1 where
                // four tiles meet at a corner.
                o = o + wx[static_cast<size_t>(col)] * (srow[col] * wy);
            }
        }
    }
}

namespace detail {

// Reads past the right or bottom edge continue at 0. x and y must not be negative, because a
// single modulo would leave them so.
Tensor<float> extract_tile_2d(const Tensor<float>& input, int x, int y, int width, int height) {
    std::vector<int64_t> shape = input.shape();
    const int64_t IW = shape[0], IH = shape[1];
    shape[0] = width;
    shape[1] = height;
    Tensor<float> tile(shape);
    const int64_t in_plane = IW * IH;
    const int64_t tile_plane = int64_t(width) * height;
    if (in_plane == 0 || tile_plane == 0) {
        return tile;
    }
    const int64_t planes = input.numel() / in_plane;
    const float* src = input.data();
    float* dst = tile.data();
    for (int64_t p = 0; p < planes; ++p) {
        for (int64_t r = 0; r < height; ++r) {
            const int64_t sy = (y + r) % IH;
            const float* srow = src + p * in_plane + sy * IW;
            float* drow = dst + p * tile_plane + r * width;
            int64_t c = 0;
            while (c < width) {
                const int64_t sx = (x + c) % IW;
                // Longest run before the input's edge: with IW = 10, x = 8 and width = 4, two
                // floats come from column 8 and two from column 0.
                const int64_t n = std::min<int64_t>(width - c, IW - sx);
                std::memcpy(drow + c, srow + sx, static_cast<size_t>(n) * sizeof(float));
                c += n;
            }
        }
    }
    return tile;
}

}  // namespace detail

}  // namespace sd
