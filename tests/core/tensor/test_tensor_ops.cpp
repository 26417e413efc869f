// sd::ops: slicing, concatenation, chunking, clamping, interpolation and
// pooling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>

#include "common/source_paths.h"
#include "core/tensor/tensor_ops.h"
#include "core/tensor/tensor_test_util.h"

using sd::Tensor;
using Shape = std::vector<int64_t>;
using Mode = sd::ops::InterpolateMode;
namespace ops = sd::ops;

TEST(Slice, RangesAndBounds) {
    auto t = iota({4, 6, 2});
    // A negative start counts from the end of the dimension: -2 + 6 = 4, so the slice covers y = 4
    // and 5, which is why the loop compares against y + 4.
    auto s = ops::slice(t, 1, -2, 6);
    ASSERT_EQ(s.shape(), (Shape{4, 2, 2}));
    for (int64_t x = 0; x < 4; ++x)
        for (int64_t y = 0; y < 2; ++y)
            for (int64_t z = 0; z < 2; ++z) EXPECT_EQ(s.index({x, y, z}), t.index({x, y + 4, z}));

    // start == end is a valid request and keeps the rank with a zero extent, while start > end is
    // an error.
    auto e = ops::slice(t, 1, 3, 3);
    EXPECT_EQ(e.shape(), (Shape{4, 0, 2}));
    EXPECT_TRUE(e.empty());

    EXPECT_EQ(error_of([&] { ops::slice(t, 1, 4, 3); }),
              "Tensor slice bounds out of range: dim=1, start=4, end=3, input_shape=[4, 6, 2]");
    // The message reports the bound after the size was added: -7 + 6 = -1, still below zero and
    // therefore refused.
    EXPECT_EQ(error_of([&] { ops::slice(t, 1, -7, 2); }),
              "Tensor slice bounds out of range: dim=1, start=-1, end=2, input_shape=[4, 6, 2]");
    EXPECT_EQ(error_of([&] { ops::slice(t, 3, 0, 1); }),
              "Tensor slice dimension out of range: dim=3, rank=3, input_shape=[4, 6, 2]");
    // slicing the outermost dimension is one contiguous block
    auto outer = ops::slice(t, 2, 1, 2);
    // Dimension 0 varies fastest in storage, so one step along dimension 2 skips 4 * 6 = 24
    // elements and the slice is the second half of the data.
    EXPECT_EQ(outer.values(), std::vector<float>(t.values().begin() + 24, t.values().end()));
}

TEST(Slice, AssignAndFill) {
    Tensor<float> dst(Shape{4, 6, 2});
    // The source counts from 1, so no copied element can be mistaken for the zeros that dst starts
    // with.
    auto src = iota({4, 2, 2}, 1.0f);
    ops::slice_assign(&dst, 1, 1, 3, src);
    for (int64_t x = 0; x < 4; ++x)
        for (int64_t y = 0; y < 6; ++y)
            for (int64_t z = 0; z < 2; ++z) {
                const float expect = (y == 1 || y == 2) ? src.index({x, y - 1, z}) : 0.0f;
                EXPECT_EQ(dst.index({x, y, z}), expect);
            }
    // Snapshot taken after the valid assignment. The three refused calls that follow must leave
    // dst exactly as it is here, so the checks have to run before the first write. It also serves
    // as the reference for fill_slice below.
    auto before = dst.values();
    EXPECT_EQ(error_of([&] { ops::slice_assign(&dst, 1, 1, 3, iota({4, 3, 2})); }),
              "Tensor slice_assign requires matching source shape: dst_shape=[4, 6, 2], src_shape=[4, 3, 2], "
              "expected_src_shape=[4, 2, 2]");
    EXPECT_EQ(error_of([&] { ops::slice_assign(&dst, 1, 1, 3, iota({4, 2})); }),
              "Tensor slice_assign requires matching rank: dst_shape=[4, 6, 2], src_shape=[4, 2]");
    EXPECT_EQ(error_of([&] { ops::slice_assign<float>(nullptr, 1, 1, 3, src); }), "Tensor slice_assign requires non-null dst");
    EXPECT_EQ(dst.values(), before);

    // -1 becomes 3 in a dimension of size 4, so the range [3, 4) is the last x column.
    ops::fill_slice(&dst, 0, -1, 4, 7.0f);
    for (int64_t y = 0; y < 6; ++y)
        for (int64_t z = 0; z < 2; ++z) {
            EXPECT_EQ(dst.index({3, y, z}), 7.0f);
            // The neighbouring column must keep its old value. The flat offset is x + 4 * (y + 6 *
            // z) with x = 2, since dimension 0 is contiguous.
            EXPECT_EQ(dst.index({2, y, z}), before[static_cast<size_t>(2 + 4 * (y + 6 * z))]);
        }
}

TEST(Concat, JoinsAlongDimension) {
    auto a = iota({2, 3});
    auto b = iota({2, 5}, 100.0f);
    // Only the joined dimension may differ, and its extents add up: 3 + 5 = 8. Values from 100
    // upwards in b show which side an element came from.
    auto c = ops::concat(a, b, 1);
    ASSERT_EQ(c.shape(), (Shape{2, 8}));
    for (int64_t x = 0; x < 2; ++x)
        for (int64_t y = 0; y < 8; ++y) EXPECT_EQ(c.index({x, y}), y < 3 ? a.index({x, y}) : b.index({x, y - 3}));
    // Joining along the fastest dimension interleaves the two inputs in memory, so it cannot be
    // done as two block copies as for the last dimension.
    auto d = ops::concat(iota({2, 3}), iota({1, 3}, 50.0f), 0);
    ASSERT_EQ(d.shape(), (Shape{3, 3}));
    // x = 2 is the only column of the second input, so this is its element {0, 1}: 50 + 1 = 51.
    EXPECT_EQ(d.index({2, 1}), 51.0f);
    // This one still comes from the first input, at flat offset 1 + 2 * 2 = 5.
    EXPECT_EQ(d.index({1, 2}), 5.0f);
    EXPECT_EQ(error_of([&] { ops::concat(a, b, 0); }),
              "Tensor concat requires matching non-concat dimensions: dim=0, lhs_shape=[2, 3], rhs_shape=[2, 5]");
    EXPECT_EQ(error_of([&] { ops::concat(a, iota({2}), 0); }),
              "Tensor concat requires same rank: lhs_dim=2, rhs_dim=1, lhs_shape=[2, 3], rhs_shape=[2]");
    EXPECT_EQ(error_of([&] { ops::concat(a, b, 2); }), "Tensor concat dimension out of range: dim=2, rank=2, lhs_shape=[2, 3]");
}

TEST(Chunk, EqualPieces) {
    auto t = iota({8, 8, 6, 1});
    // The piece count comes before the dimension. Dimension 2 has size 6, so the pieces cover [0,
    // 3) and [3, 6), and the trailing dimension of 1 is kept.
    auto pieces = ops::chunk(t, 2, 2);
    ASSERT_EQ(pieces.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(pieces[static_cast<size_t>(k)].shape(), (Shape{8, 8, 3, 1}));
        EXPECT_EQ(pieces[static_cast<size_t>(k)].values(), ops::slice(t, 2, 3 * k, 3 * k + 3).values());
    }
    EXPECT_EQ(error_of([&] { ops::chunk(iota({8, 8, 5, 1}), 2, 2); }),
              "Tensor chunk requires the dimension size to be divisible by chunks: dim=2, dim_size=5, chunks=2, "
              "tensor_shape=[8, 8, 5, 1]");
    // A zero extent divides evenly by 2, yet the result is an empty list and not two empty
    // tensors.
    EXPECT_TRUE(ops::chunk(Tensor<float>(Shape{8, 0}), 2, 1).empty());
    EXPECT_EQ(error_of([&] { ops::chunk(t, 2, 4); }),
              "Tensor chunk dimension out of range: dim=4, rank=4, tensor_shape=[8, 8, 6, 1]");
    // Zero pieces must be refused before any divisibility test, as the remainder by zero is
    // undefined.
    EXPECT_THROW(ops::chunk(t, 0, 2), std::invalid_argument);
}

TEST(Clamp, BoundsAndSpecialValues) {
    const float inf = std::numeric_limits<float>::infinity();
    auto t = Tensor<float>::from_vector({-inf, 0.5f, inf, std::nanf("")});
    auto c = ops::clamp(t, 0.0f, 1.0f);
    EXPECT_EQ(c.values()[0], 0.0f);
    EXPECT_EQ(c.values()[1], 0.5f);
    EXPECT_EQ(c.values()[2], 1.0f);
    // NaN has to come out as NaN and not as one of the bounds. It needs isnan because NaN does not
    // equal itself.
    EXPECT_TRUE(std::isnan(c.values()[3]));
    EXPECT_EQ(error_of([&] { ops::clamp(t, 1.0f, 0.0f); }), "Tensor clamp requires min_value <= max_value");
}

TEST(TensorOrEmpty, SharedEmpty) {
    const Tensor<float>& a = sd::tensor_or_empty<float>(nullptr);
    const Tensor<float>& b = sd::tensor_or_empty<float>(nullptr);
    EXPECT_TRUE(a.empty());
    // Comparing addresses shows that both null calls refer to the same object, so callers can hold
    // the reference without owning a temporary.
    EXPECT_EQ(&a, &b);
    Tensor<float> t(Shape{2});
    // A non-null argument is returned by reference, without a copy.
    EXPECT_EQ(&sd::tensor_or_empty(&t), &t);
}

// ---------------------------------------------------------- interpolation

TEST(Interpolate, NearestAndPooling) {
    auto small = Tensor<float>({2, 2, 1, 1}, {1, 2, 3, 4});
    for (Mode m : {Mode::Nearest, Mode::NearestExact}) {
        // With a whole factor of 2, both nearest variants pick input x / 2, so outputs 0 and 1
        // read input 0, and outputs 2 and 3 read input 1.
        auto up = ops::interpolate(small, {4, 4, 1, 1}, m);
        for (int64_t y = 0; y < 4; ++y)
            for (int64_t x = 0; x < 4; ++x) EXPECT_EQ(up.index({x, y, 0, 0}), small.index({x / 2, y / 2, 0, 0}));
    }
    // Holds 0 to 15 with x fastest, so the first 2x2 block is {0, 1, 4, 5}: mean 2.5, maximum 5,
    // minimum 0. Those are the first entries expected in the cases below.
    auto big = iota({4, 4, 1, 1});
    struct Case {
        Mode mode;
        std::vector<float> expect;
    };
    const Case cases[] = {
        {Mode::Area, {2.5f, 4.5f, 10.5f, 12.5f}},
        {Mode::Max, {5, 7, 13, 15}},
        {Mode::Min, {0, 2, 8, 10}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ops::interpolate(big, {2, 2, 1, 1}, c.mode).values(), c.expect);
    }
    // Area on [3] to [2]: outputs cover {0,1} and {1,2}.
    auto a = ops::interpolate(Tensor<float>::from_vector({1, 2, 4}), {2}, Mode::Area);
    // The middle sample counts fully in both windows: (1 + 2) / 2 = 1.5 and (2 + 4) / 2 = 3.
    EXPECT_EQ(a.values(), (std::vector<float>{1.5f, 3.0f}));
    // Max ignores NaN.
    auto withnan = ops::interpolate(Tensor<float>::from_vector({std::nanf(""), 2}), {1}, Mode::Max);
    EXPECT_EQ(withnan.values()[0], 2.0f);
    // Pooling modes without a shrinking dimension act as Nearest.
    EXPECT_EQ(ops::interpolate(small, {4, 4, 1, 1}, Mode::Area).values(), ops::interpolate(small, {4, 4, 1, 1}).values());
}

TEST(Interpolate, Checks) {
    auto t = iota({2, 2, 3});
    // 8 matches no enumerator and can only get here through a cast. The mode must be checked at
    // run time, and the message carries the raw number.
    EXPECT_EQ(error_of([&] { ops::interpolate(t, {4, 4, 3}, static_cast<Mode>(8)); }), "Unsupported interpolate mode: mode=8");
    EXPECT_EQ(error_of([&] { ops::interpolate(t, {4, 4, 3}, Mode::Nearest, false, true); }),
              "Tensor interpolate antialias requires a 2D filter mode: mode=0");
    // Input and output shapes are equal on purpose: align_corners is refused even where the call
    // would otherwise be a plain copy, so that check has to come before the equal-shape shortcut.
    EXPECT_EQ(error_of([&] { ops::interpolate(t, {2, 2, 3}, Mode::Nearest, true); }),
              "align_corners is not supported for tensor interpolate: input_shape=[2, 2, 3], output_shape=[2, 2, 3]");
    EXPECT_EQ(error_of([&] { ops::interpolate(t, {4, 4}, Mode::Nearest); }),
              "Tensor interpolate requires matching rank: input_dim=3, output_dim=2, input_shape=[2, 2, 3], output_shape=[4, 4]");
    EXPECT_EQ(error_of([&] { ops::interpolate(t, {4, 0, 3}, Mode::Nearest); }),
              "Tensor interpolate output shape must be positive: input_shape=[2, 2, 3], output_shape=[4, 0, 3]");
    // Zero extents are refused only when the shapes differ; the equal-shape case further down
    // accepts them.
    EXPECT_EQ(error_of([&] { ops::interpolate(Tensor<float>(Shape{0, 2}), {1, 2}, Mode::Nearest); }),
              "Tensor interpolate input shape must be positive: input_shape=[0, 2], output_shape=[1, 2]");
    // The 2D filters work on x and y alone, so a change from 3 to 1 in dimension 2 is an error and
    // is not pooled or dropped.
    EXPECT_EQ(error_of([&] { ops::interpolate(t, {4, 4, 1}, Mode::Bilinear); }),
              "2D filter interpolate only supports resizing dimensions 0 and 1: input_shape=[2, 2, 3], output_shape=[4, 4, 1]");
    EXPECT_EQ(error_of([&] { ops::interpolate(iota({3}), {5}, Mode::Bicubic); }),
              "2D filter interpolate requires rank >= 2: input_shape=[3], output_shape=[5]");
    // Area is a valid interpolate mode but has no filter kernel, so asking for its contributor
    // list fails.
    EXPECT_EQ(error_of([&] { ops::make_interpolate_contributors(3, 2, Mode::Area, false); }),
              "Unsupported 2D filter interpolate mode: mode=4");
    // equal shapes: a copy, even with zero extents
    Tensor<float> z(Shape{0, 3});
    EXPECT_EQ(ops::interpolate(z, {0, 3}, Mode::Bicubic).shape(), (Shape{0, 3}));
    // Equality is exact here: with unchanged shapes no filter runs, so no rounding can creep in.
    EXPECT_EQ(ops::interpolate(t, {2, 2, 3}, Mode::Lanczos3).values(), t.values());
}

TEST(Interpolate, Contributors) {
    // The centre of output i is (i + 0.5) * in / out - 0.5. For output 0 that is 0.5 * 0.5 - 0.5 =
    // -0.25, between samples -1 and 0 with weights 0.25 and 0.75. Sample -1 is clamped to 0, and
    // the two entries stay separate instead of being merged, so code that walks a list must accept
    // repeated indices.
    auto bl = ops::make_interpolate_contributors(2, 4, Mode::Bilinear, false);
    ASSERT_EQ(bl.size(), 4u);
    ASSERT_EQ(bl[0].size(), 2u);
    EXPECT_EQ(bl[0][0].index, 0);
    EXPECT_DOUBLE_EQ(bl[0][0].weight, 0.25);
    EXPECT_EQ(bl[0][1].index, 0);
    EXPECT_DOUBLE_EQ(bl[0][1].weight, 0.75);

    // The size pairs cover shrinking (17 to 3) and growing (5 to 40). In each case the weights
    // must sum to 1 and the border indices must be clamped into [0, in), as callers index the
    // input with them directly.
    for (int64_t in : {5, 17}) {
        for (int64_t out : {3, 11, 40}) {
            for (bool aa : {false, true}) {
                auto lz = ops::make_interpolate_contributors(in, out, Mode::Lanczos3, aa);
                for (const auto& e : lz) {
                    double s = 0;
                    for (const auto& k : e) {
                        s += k.weight;
                        EXPECT_GE(k.index, 0);
                        EXPECT_LT(k.index, in);
                    }
                    EXPECT_NEAR(s, 1.0, 1e-12);
                }
            }
        }
    }
    // Bicubic without antialias is not renormalised: an inner entry's
    // weights are the four Keys weights at offsets 1.25, 0.25, 0.75, 1.75.
    auto bc = ops::make_interpolate_contributors(8, 16, Mode::Bicubic, false);
    // Output 8 has its centre at 8.5 * 0.5 - 0.5 = 3.75, far enough from both borders that none of
    // its four samples, 2 to 5, is clamped.
    const auto& e = bc[8];  // centre 3.75
    ASSERT_EQ(e.size(), 4u);
    // The cubic kernel with a = -0.75, one polynomial up to distance 1 and another from 1 to 2.
    // Both give 0 at x = 1, so the pieces join there.
    auto keys = [](double x) {
        return x <= 1 ? (1.25 * x - 2.25) * x * x + 1 : ((-0.75 * x + 3.75) * x - 6) * x + 3;
    };
    // Distances from 3.75 to samples 2, 3, 4 and 5, in the order of the entries.
    const double xs[] = {1.75, 0.75, 0.25, 1.25};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(e[i].index, static_cast<int64_t>(2 + i));
        EXPECT_DOUBLE_EQ(e[i].weight, keys(xs[i]));
    }
    // Zero outputs give an empty list, not an error.
    EXPECT_TRUE(ops::make_interpolate_contributors(4, 0, Mode::Bilinear, false).empty());
}

TEST(Interpolate, FilterModesMatchTorchReference) {
    std::ifstream f(std::string(QD_FIXTURES) + "/tensor/interp_ref.json");
    ASSERT_TRUE(f.is_open());
    nlohmann::json j = nlohmann::json::parse(f);
    // Counts the values actually compared. Modes without a counterpart and border outputs are
    // skipped, so without the final check on this counter the test could pass having compared
    // nothing.
    int checked = 0;
    for (const auto& c : j["cases"]) {
        const std::string mode = c["mode"];
        Mode m;
        if (mode == "bilinear") m = Mode::Bilinear;
        else if (mode == "bicubic") m = Mode::Bicubic;
        else if (mode == "nearest") m = Mode::Nearest;
        else if (mode == "nearest-exact") m = Mode::NearestExact;
        else if (mode == "area") m = Mode::Area;
        else continue;
        const bool aa = c["antialias"].get<bool>();
        // PyTorch's antialiased bicubic uses a = -0.5; ours keeps -0.75.
        if (aa && m == Mode::Bicubic) continue;
        Tensor<float> in(c["in_shape"].get<Shape>(), c["input"].get<std::vector<float>>());
        const Shape out_shape = c["out_shape"].get<Shape>();
        auto out = ops::interpolate(in, out_shape, m, false, aa);
        auto expect = c["output"].get<std::vector<float>>();
        // Names the fixture case in any failure reported from here to the end of the iteration.
        SCOPED_TRACE(c["name"].get<std::string>());
        ASSERT_EQ(out.values().size(), expect.size());
        // Antialiased windows that reach past the border differ by design
        // (PyTorch cuts the window, we repeat the border sample); compare the
        // outputs whose windows lie inside.
        auto inside = [&](int64_t i, int64_t in_size, int64_t out_size) {
            // Without antialiasing no window is widened, so every output is compared, borders
            // included.
            if (!aa) return true;
            const double scale = double(in_size) / double(out_size);
            // The bilinear kernel has radius 1, widened by the scale when shrinking and never
            // below 1 when growing. For 8 to 4 the scale is 2: output 0 has centre 0.5 and reaches
            // down to sample -1, so it is skipped, while output 1 has centre 2.5, uses samples 1
            // to 4 and is compared.
            const double support = std::max(scale, 1.0);
            const double center = (i + 0.5) * scale - 0.5;
            return std::ceil(center - support) >= 0 && std::floor(center + support) <= in_size - 1;
        };
        for (size_t i = 0; i < expect.size(); ++i) {
            auto co = sd::tensor_unravel_index(static_cast<int64_t>(i), out_shape);
            // An output is compared only if its window fits on both filtered axes; one axis
            // crossing the border is enough to change the value.
            if (!inside(co[0], in.shape()[0], out_shape[0]) || !inside(co[1], in.shape()[1], out_shape[1])) continue;
            EXPECT_NEAR(out.values()[i], expect[i], 2e-6) << i;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

// The separable evaluation equals the direct double sum over the
// contributor lists of both axes.
TEST(Interpolate, FilterEqualsDirectSum) {
    Tensor<float> t(Shape{11, 9, 2, 1});
    // A sine plus a step that repeats every 7 elements gives data without symmetry between x and
    // y, so swapped axes or a shifted index change the result.
    for (size_t i = 0; i < t.values().size(); ++i) t.values()[i] = std::sin(0.37f * static_cast<float>(i)) + 0.1f * static_cast<float>(i % 7);
    struct Case {
        Mode mode;
        bool aa;
        int64_t ow, oh;
    };
    // Three of the cases grow one axis while shrinking the other (11 to 23 with 9 to 4, for
    // example), so lists built with the wrong axis sizes do not go unnoticed. The others shrink
    // both or grow both.
    const Case cases[] = {{Mode::Lanczos3, false, 23, 4}, {Mode::Lanczos3, true, 5, 17}, {Mode::Bicubic, true, 6, 6},
                          {Mode::Bicubic, false, 30, 20}, {Mode::Bilinear, true, 3, 12}};
    for (const auto& c : cases) {
        auto r = ops::interpolate(t, {c.ow, c.oh, 2, 1}, c.mode, false, c.aa);
        auto cx = ops::make_interpolate_contributors(11, c.ow, c.mode, c.aa);
        auto cy = ops::make_interpolate_contributors(9, c.oh, c.mode, c.aa);
        for (int64_t p = 0; p < 2; ++p)
            for (int64_t y = 0; y < c.oh; ++y)
                for (int64_t x = 0; x < c.ow; ++x) {
                    // The reference sums in double and rounds to float once at the end. A clamped
                    // sample that appears twice in a list is simply added twice, which is what
                    // repeating the border means.
                    double acc = 0;
                    for (const auto& ky : cy[static_cast<size_t>(y)])
                        for (const auto& kx : cx[static_cast<size_t>(x)])
                            acc += static_cast<double>(t.index({kx.index, ky.index, p, 0})) * kx.weight * ky.weight;
                    ASSERT_NEAR(r.index({x, y, p, 0}), static_cast<float>(acc), 1e-6) << static_cast<int>(c.mode);
                }
    }
    // Lanczos3 weights before normalisation: sinc(x) sinc(x / 3) at the
    // offsets of a 2x upscale (centre 3.25 for output 7 of in 8 -> out 16).
    auto lz = ops::make_interpolate_contributors(8, 16, Mode::Lanczos3, false);
    // Sample offsets run from 2.25 on the left to 2.75 on the right, all within the kernel radius
    // of 3, which gives the six samples 1 to 6.
    const auto& e = lz[7];
    const double pi = 3.141592653589793;
    // Has no special case for v = 0, where it would divide by zero. That is fine for these
    // offsets, whose smallest is 0.25.
    auto sinc = [&](double v) { return std::sin(pi * v) / (pi * v); };
    double raw[6], sum = 0;
    for (int k = 0; k < 6; ++k) {
        const double x = std::fabs(3.25 - (1 + k));
        raw[k] = sinc(x) * sinc(x / 3);
        sum += raw[k];
    }
    ASSERT_EQ(e.size(), 6u);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(e[static_cast<size_t>(k)].index, 1 + k);
        // Each expected weight is divided by the sum of all six, since the raw Lanczos values do
        // not add up to exactly 1.
        EXPECT_NEAR(e[static_cast<size_t>(k)].weight, raw[k] / sum, 1e-15);
    }
}

TEST(Interpolate, FilterPreservesConstantsAndPlanes) {
    // A constant image stays constant with normalised filters; planes do not
    // mix.
    Tensor<float> t(Shape{9, 7, 3, 2});
    // The 3 * 2 = 6 planes of 9 * 7 = 63 elements each hold their own number, so any leak from a
    // neighbouring plane would move a value away from p.
    for (int64_t p = 0; p < 6; ++p)
        for (int64_t i = 0; i < 63; ++i) t.values()[static_cast<size_t>(p * 63 + i)] = static_cast<float>(p);
    for (Mode m : {Mode::Lanczos3, Mode::Bilinear, Mode::Bicubic}) {
        for (bool aa : {false, true}) {
            if (m == Mode::Bicubic && !aa) continue;  // not renormalised at borders
            // x shrinks from 9 to 4 while y grows from 7 to 15, giving 4 * 15 = 60 elements per
            // output plane.
            auto r = ops::interpolate(t, {4, 15, 3, 2}, m, false, aa);
            for (int64_t p = 0; p < 6; ++p)
                for (int64_t i = 0; i < 60; ++i) ASSERT_NEAR(r.values()[static_cast<size_t>(p * 60 + i)], p, 1e-5);
        }
    }
}

TEST(MaxPool, ShapesAndChecks) {
    auto t = iota({4, 4, 1, 1});
    // The pairs are kernel, stride and padding, each in x, y order.
    auto p = ops::max_pool_2d(t, {2, 2}, {2, 2}, {0, 0});
    EXPECT_EQ(p.shape(), (Shape{2, 2, 1, 1}));
    EXPECT_EQ(p.values(), (std::vector<float>{5, 7, 13, 15}));
    // The kernel is larger than the input. The output size fits (2 - 3) / 2 + 1 = 1 with division
    // that truncates towards zero; rounding down would give 0. The single window takes the maximum
    // of the samples that exist.
    auto q = ops::max_pool_2d(iota({2, 2}), {3, 3}, {2, 2}, {0, 0});
    EXPECT_EQ(q.shape(), (Shape{1, 1}));
    EXPECT_EQ(q.values()[0], 3.0f);
    // The inputs are negative so that padding counted as zeros would win: the first window covers
    // the padding, -4 and -2, and must give -2, not 0.
    auto padded = ops::max_pool_2d(Tensor<float>({2, 1}, {-4, -2}), {3, 1}, {1, 1}, {1, 0});
    EXPECT_EQ(padded.values(), (std::vector<float>{-2, -2}));  // padding adds nothing

    // Here (1 - 3) / 2 + 1 = 0 in x and (3 - 1) / 1 + 1 = 3 in y, hence 0x3.
    EXPECT_EQ(error_of([&] { ops::max_pool_2d(iota({1, 3}), {3, 1}, {2, 1}, {0, 0}); }),
              "max_pool_2d results in invalid output dimensions: 0x3");
    EXPECT_EQ(error_of([&] { ops::max_pool_2d(iota({4}), {2, 2}, {2, 2}, {0, 0}); }),
              "Tensor max_pool_2d requires input_dim >= 2: input_dim=1, input_shape=[4]");
    EXPECT_EQ(error_of([&] { ops::max_pool_2d(t, {2}, {2, 2}, {0, 0}); }),
              "Tensor max_pool_2d requires kernel_size, stride, and padding to have length 2");
    // Both the kernel and the stride contain a zero. The stride is the one reported, which fixes
    // the order of the two checks.
    EXPECT_EQ(error_of([&] { ops::max_pool_2d(t, {2, 0}, {0, 2}, {0, 0}); }),
              "Tensor max_pool_2d stride must be positive: stride=[0, 2]");
    EXPECT_EQ(error_of([&] { ops::max_pool_2d(t, {0, 2}, {2, 2}, {0, 0}); }),
              "Tensor max_pool_2d kernel_size must be positive: kernel_size=[0, 2]");
    EXPECT_EQ(error_of([&] { ops::max_pool_2d(t, {2, 2}, {2, 2}, {0, -1}); }),
              "Tensor max_pool_2d padding must be non-negative: padding=[0, -1]");
}
