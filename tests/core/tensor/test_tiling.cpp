// 2-D tiled processing: axis layouts, identity reproduction, weight sums,
// circular wrap-around, failing tiles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "core/tensor/tensor_ops.h"
#include "core/tensor/tiling.h"

using sd::Tensor;
using Shape = std::vector<int64_t>;

namespace {

// 37 and 101 share no factor, so any 101 consecutive elements are all different and a tile read
// from the wrong place shows up. Values repeat after that, which matters to tests that look tiles
// up by value.
Tensor<float> ramp_tensor(const Shape& shape) {
    Tensor<float> t(shape);
    for (size_t i = 0; i < t.values().size(); ++i) t.values()[i] = static_cast<float>((i * 37) % 101) / 7.0f;
    return t;
}

// Nearest upscale of dimensions 0 and 1 by s (a per-pixel function, so tiles
// commute with it).
Tensor<float> upscale(const Tensor<float>& t, int s) {
    Shape out = t.shape();
    out[0] *= s;
    out[1] *= s;
    return sd::ops::interpolate(t, out, sd::ops::InterpolateMode::Nearest);
}

// The extents should be multiples of s, as the integer division drops any remainder. One sample is
// kept from each s x s block.
Tensor<float> downscale(const Tensor<float>& t, int s) {
    Shape out = t.shape();
    out[0] /= s;
    out[1] /= s;
    return sd::ops::interpolate(t, out, sd::ops::InterpolateMode::Nearest);
}

}  // namespace

TEST(TileLayout, DocumentedNonCircularLayouts) {
    struct Case {
        int n, tile;
        float target;
        int count;
        float factor;
        std::vector<int> positions;
        std::vector<int> skips;
    };
    // The factors follow (count * tile - n) / ((count - 1) * tile): for 64 it is (96 - 64) / 64 =
    // 0.5, for 40 it is (64 - 40) / 32 = 0.75. That makes the factor the overlap really reached,
    // which may exceed the target. An axis no longer than the tile gets a single tile and factor
    // 0.
    const Case cases[] = {
        {64, 32, 0.5f, 3, 0.5f, {0, 16, 32}, {0, 0, 0}},
        {40, 32, 0.5f, 2, 0.75f, {0, 8}, {0, 0}},
        {20, 32, 0.5f, 1, 0.0f, {0}, {0}},
        // 4 tiles, overlap int(32 * 28 / 96) = 9, stride 23; the last tile
        // moves back from 69 to 68 and skips the one column already covered
        {100, 32, 0.0f, 4, float(128 - 100) / float(96), {0, 23, 46, 68}, {0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        sd::TileAxisLayout lay;
        ASSERT_TRUE(sd::tile_axis_layout(c.n, c.tile, c.target, false, &lay));
        EXPECT_EQ(lay.count, c.count);
        EXPECT_FLOAT_EQ(lay.overlap_factor, c.factor);
        EXPECT_EQ(lay.position, c.positions);
        EXPECT_EQ(lay.skip, c.skips);
    }
    sd::TileAxisLayout lay;
    EXPECT_FALSE(sd::tile_axis_layout(64, 0, 0.5f, false, &lay));
    // An overlap of 1 would leave no step between neighbouring tiles, so it is refused along with
    // a zero tile and a zero axis. The function reports this by returning false.
    EXPECT_FALSE(sd::tile_axis_layout(64, 32, 1.0f, false, &lay));
    EXPECT_FALSE(sd::tile_axis_layout(0, 32, 0.5f, true, &lay));
}

TEST(TileLayout, CircularLayouts) {
    sd::TileAxisLayout lay;
    // The step is 32 * 0.5 = 16, so a ring of 128 takes 128 / 16 = 8 tiles. The last starts at 112
    // and runs 16 past the end, overlapping the first tile across the seam.
    ASSERT_TRUE(sd::tile_axis_layout(128, 32, 0.5f, true, &lay));
    EXPECT_EQ(lay.count, 8);
    EXPECT_FLOAT_EQ(lay.overlap_factor, 0.5f);
    EXPECT_EQ(lay.position, (std::vector<int>{0, 16, 32, 48, 64, 80, 96, 112}));
    // Awkward layouts (a naive ring layout would leave gaps or uneven
    // seams) get seams on every side that fit inside the tile.
    for (int n : {40, 70, 100, 128, 33, 65}) {
        for (float f : {0.0f, 0.25f, 0.5f}) {
            SCOPED_TRACE(std::to_string(n) + " " + std::to_string(f));
            ASSERT_TRUE(sd::tile_axis_layout(n, 32, f, true, &lay));
            EXPECT_EQ(static_cast<int>(lay.position.size()), lay.count);
            for (int k = 0; k < lay.count; ++k) {
                EXPECT_GE(lay.right_overlap[static_cast<size_t>(k)], 0);
                // A seam belongs to two tiles, so the right overlap of one must equal the left
                // overlap of the next. The modulo pairs the last tile with the first to close the
                // ring.
                EXPECT_EQ(lay.left_overlap[static_cast<size_t>((k + 1) % lay.count)], lay.right_overlap[static_cast<size_t>(k)]);
                // If the two overlaps of a tile added up to more than its 32 columns, its fade-in
                // and fade-out would run into each other.
                EXPECT_LE(lay.left_overlap[static_cast<size_t>(k)] + lay.right_overlap[static_cast<size_t>(k)], 32);
            }
        }
    }
}

// Identity and scaled per-pixel tile functions reproduce the whole-image
// result exactly in copy mode and within rounding where tiles blend; the
// blend weights of each output pixel sum to 1.
TEST(ProcessTiles, ReproducesPerPixelFunction) {
    // w and h are the sizes on the small side. With decode set the input is small and the output
    // is scale times larger; otherwise the input is the large one and the tile function shrinks
    // it.
    struct Case {
        int w, h, scale, tile;
        float overlap;
        bool cx, cy;
        bool decode;
    };
    const Case cases[] = {
        {64, 64, 8, 32, 0.5f, false, false, true},   {40, 24, 2, 32, 0.5f, false, false, true},
        {20, 12, 4, 32, 0.5f, false, false, true},   {128, 16, 1, 32, 0.5f, true, false, true},
        {40, 70, 2, 32, 0.25f, true, true, true},    {100, 36, 1, 32, 0.0f, false, true, true},
        {64, 48, 2, 16, 0.25f, false, false, false}, {64, 64, 1, 32, 0.0f, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " s" + std::to_string(c.scale));
        const int in_w = c.decode ? c.w : c.w * c.scale;
        const int in_h = c.decode ? c.h : c.h * c.scale;
        const int out_w = c.decode ? c.w * c.scale : c.w;
        const int out_h = c.decode ? c.h * c.scale : c.h;
        auto input = ramp_tensor({in_w, in_h, 3, 1});
        int calls = 0;
        // Upscaling or downscaling by nearest needs no neighbouring pixels, so running it per tile
        // must give the same pixels as running it on the whole image.
        auto fn = [&](const Tensor<float>& tile) {
            ++calls;
            return c.decode ? upscale(tile, c.scale) : downscale(tile, c.scale);
        };
        auto out = sd::process_tiles_2d(input, out_w, out_h, c.scale, c.tile, c.tile, c.overlap, c.cx, c.cy, fn, true);
        auto expect = c.decode ? upscale(input, c.scale) : downscale(input, c.scale);
        ASSERT_EQ(out.shape(), expect.shape());
        // Where tiles overlap, a pixel is a weighted sum of equal values, so only rounding
        // separates it from the whole-image result.
        for (size_t i = 0; i < out.values().size(); ++i) ASSERT_NEAR(out.values()[i], expect.values()[i], 2e-5) << i;

        // weights: a tile function returning ones sums the blend weights.
        auto ones = sd::process_tiles_2d(
            input, out_w, out_h, c.scale, c.tile, c.tile, c.overlap, c.cx, c.cy,
            [&](const Tensor<float>& tile) {
                // The returned tile must have the exact output tile size, so the ones are shaped
                // by the same scaling as the real function.
                Shape s = tile.shape();
                s[0] = c.decode ? s[0] * c.scale : s[0] / c.scale;
                s[1] = c.decode ? s[1] * c.scale : s[1] / c.scale;
                return Tensor<float>::full(s, 1.0f);
            },
            true);
        // A pixel no tile covers would come out as 0 here, and a seam whose two ramps do not
        // complement each other would differ from 1.
        for (float v : ones.values()) ASSERT_NEAR(v, 1.0f, 1e-5);
        // Only fn counts its calls, not the lambda that returns ones, so this shows that the first
        // pass went through the tile function.
        EXPECT_GT(calls, 0);
    }
}

TEST(ProcessTiles, SmallLatentIsPlainCopyAndIdentityIsExact) {
    auto input = ramp_tensor({24, 20, 4, 1});
    int calls = 0;
    // 24 x 20 fits inside one 32 x 32 tile, so there is one call, nothing is blended and the
    // values can be compared exactly.
    auto out = sd::process_tiles_2d(input, 24, 20, 1, 32, 32, 0.5f, false, false,
                                    [&](const Tensor<float>& t) {
                                        ++calls;
                                        return t;
                                    },
                                    true);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out.values(), input.values());

    // Identity with blending: exact up to float rounding of the weights.
    auto big = ramp_tensor({64, 64, 4, 1});
    auto id = sd::process_tiles_2d(big, 64, 64, 1, 32, 32, 0.5f, false, false, [](const Tensor<float>& t) { return t; }, true);
    for (size_t i = 0; i < id.values().size(); ++i) ASSERT_NEAR(id.values()[i], big.values()[i], 1e-5);
}

TEST(ProcessTiles, TileOrderAndInputTiles) {
    // 64x64 latent, tile 32, overlap 0.5: 9 tiles at x, y in {0, 16, 32}.
    auto input = ramp_tensor({64, 64, 1, 1});
    // Origins found by value are unambiguous here: no two of the nine candidates lie a multiple of
    // 101 elements apart, so their ramp values differ. One step right moves 16 elements, one step
    // down 16 * 64 = 1024, which leaves 14 modulo 101. The second comparison, at {31, 31},
    // confirms that the far corner comes from the same place.
    std::vector<std::pair<int, int>> origins;
    sd::process_tiles_2d(input, 512, 512, 8, 32, 32, 0.5f, false, false,
                         [&](const Tensor<float>& t) {
                             // locate the tile by its first element
                             for (int y = 0; y <= 32; y += 16)
                                 for (int x = 0; x <= 32; x += 16)
                                     if (t.index({0, 0, 0, 0}) == input.index({x, y, 0, 0}) &&
                                         t.index({31, 31, 0, 0}) == input.index({x + 31, y + 31, 0, 0}))
                                         origins.emplace_back(x, y);
                             // The scale is 8, so each 32 x 32 tile has to come back as 256 x 256.
                             return upscale(t, 8);
                         },
                         true);
    std::vector<std::pair<int, int>> expect;
    for (int y : {0, 16, 32})
        for (int x : {0, 16, 32}) expect.emplace_back(x, y);
    // Comparing the whole list fixes the order as row by row with x fastest, and also that each
    // tile is requested exactly once.
    EXPECT_EQ(origins, expect);
}

TEST(ProcessTiles, FailingTileGivesEmpty) {
    auto input = ramp_tensor({64, 64, 1, 1});
    int calls = 0;
    auto out = sd::process_tiles_2d(input, 64, 64, 1, 32, 32, 0.5f, false, false,
                                    [&](const Tensor<float>& t) {
                                        // The second of the nine tiles returns an empty tensor,
                                        // which signals failure. The call count staying at 2 shows
                                        // that processing stops there, and the result is empty
                                        // rather than partly filled.
                                        return ++calls == 2 ? Tensor<float>() : t;
                                    },
                                    true);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(calls, 2);
}

TEST(ProcessTiles, BadArgumentsRefusedWithoutAbort) {
    auto input = ramp_tensor({64, 64, 1, 1});
    auto id = [](const Tensor<float>& t) { return t; };
    // A zero tile width, an overlap above 1 on circular axes and a zero output width all give an
    // empty result. Callers have to test for empty, as nothing is thrown and the process goes on.
    EXPECT_TRUE(sd::process_tiles_2d(input, 64, 64, 1, 0, 32, 0.5f, false, false, id, true).empty());
    EXPECT_TRUE(sd::process_tiles_2d(input, 64, 64, 1, 32, 32, 1.5f, true, true, id, true).empty());
    EXPECT_TRUE(sd::process_tiles_2d(input, 0, 64, 1, 32, 32, 0.5f, false, false, id, true).empty());
}

TEST(ProcessTilesDeathTest, ContractViolationsAbort) {
    auto input = ramp_tensor({64, 64, 1, 1});
    // The scale is 1, so a 32 x 32 tile is expected back, but the function returns 64 x 64. Unlike
    // a bad argument, this aborts. The expected text is a regular expression, hence the escaped
    // brackets.
    EXPECT_DEATH(sd::process_tiles_2d(input, 64, 64, 1, 32, 32, 0.5f, false, false,
                                      [](const Tensor<float>& t) { return upscale(t, 2); }, true),
                 "output_tile.shape\\(\\)\\[0\\] == output_tile_size_x");
    // Three dimensions are not enough even though the missing fourth would only be 1; callers must
    // pass it explicitly.
    auto rank3 = ramp_tensor({64, 64, 1});
    EXPECT_DEATH(sd::process_tiles_2d(rank3, 64, 64, 1, 32, 32, 0.5f, false, false,
                                      [](const Tensor<float>& t) { return t; }, true),
                 "input.dim\\(\\) >= 4");
}
