// Host tensor: construction, shape operations, element access, error
// messages, and broadcasting arithmetic.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>

#include "core/tensor/tensor.h"
#include "core/platform/util.h"
#include "core/tensor/tensor_test_util.h"

using sd::Tensor;
using Shape = std::vector<int64_t>;
using ::testing::HasSubstr;

namespace {

// Deterministic generator: 0, 1, 2, ... (or a fixed wrong count).
class CountingRNG : public RNG {
public:
    // A nonzero extra makes randn return that many values more than requested, to provoke the size
    // check.
    explicit CountingRNG(int extra = 0) : extra_(extra) {}
    void manual_seed(uint64_t) override {}
    std::vector<float> randn(uint32_t n) override {
        // Records the requested count, without extra_, so a test can see what the tensor code
        // asked for.
        last_n = n;
        std::vector<float> v(n + extra_);
        std::iota(v.begin(), v.end(), 0.0f);
        return v;
    }
    uint32_t last_n = 0;

private:
    int extra_;
};

}  // namespace

TEST(TensorConstruct, EmptyAndZeroExtents) {
    Tensor<float> a;
    // A default tensor has rank 0 and no elements; it is not a scalar holding one value.
    EXPECT_EQ(a.dim(), 0);
    EXPECT_EQ(a.numel(), 0);
    EXPECT_TRUE(a.empty());

    Tensor<float> b(Shape{}, std::vector<float>{});
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.dim(), 0);

    // One zero extent empties the tensor, but the rank and the other extents are kept.
    Tensor<float> c(Shape{2, 0, 3});
    EXPECT_EQ(c.numel(), 0);
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(c.dim(), 3);

    // An empty vector gives rank 1 with extent 0, unlike the rank 0 of a default tensor.
    EXPECT_EQ(Tensor<float>::from_vector({}).shape(), Shape{0});
    auto v = Tensor<int>::from_vector({4, 5, 6});
    EXPECT_EQ(v.shape(), Shape{3});
    EXPECT_EQ(v.values()[2], 6);
}

TEST(TensorConstruct, Messages) {
    // The empty shape stands for 0 elements, so even a single value is one too many.
    EXPECT_EQ(error_of([] { Tensor<float>(Shape{}, std::vector<float>{1.0f}); }),
              "Tensor data size does not match shape: data.size()=1, shape=[], numel=0");
    EXPECT_EQ(error_of([] { Tensor<float>(Shape{2, -1}); }), "Tensor shape must be non-negative, got shape=[2, -1]");
    EXPECT_EQ(error_of([] { Tensor<float>::full({-3}, 1.0f); }), "Tensor shape must be non-negative, got shape=[-3]");
    EXPECT_EQ(sd::tensor_shape_to_string({64, 64, 4, 1}), "[64, 64, 4, 1]");
    EXPECT_EQ(sd::tensor_shape_to_string({}), "[]");
}

TEST(TensorConstruct, ErrorChannelLogsAndNeverWritesStderr) {
    // Static because the callback below captures nothing, which it needs to convert to a plain
    // function pointer.
    static std::vector<std::pair<sd_log_level_t, std::string>> lines;
    // The list outlives one run of the test, so entries from a repeated run must go first.
    lines.clear();
    sd_set_log_callback([](sd_log_level_t level, const char* text, void*) { lines.emplace_back(level, text); },
                        nullptr);
    testing::internal::CaptureStderr();
    EXPECT_THROW(sd::tensor_throw_invalid_argument("boom"), std::invalid_argument);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Removed before the assertions: a failing ASSERT leaves the test at once and would keep the
    // callback installed for later tests.
    sd_set_log_callback(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, SD_LOG_LEVEL_ERROR);
    // Searches for the message instead of comparing the whole line, so other text around it does
    // not matter.
    EXPECT_NE(lines[0].second.find("sd::Tensor error: boom\n"), std::string::npos) << lines[0].second;
}

TEST(TensorConstruct, FactoriesAndValueSemantics) {
    auto f = sd::full<float>({2, 3}, 2.5f);
    EXPECT_EQ(f.shape(), (Shape{2, 3}));
    for (float v : f.values()) EXPECT_EQ(v, 2.5f);
    auto z = Tensor<float>::zeros_like(f);
    EXPECT_EQ(z.shape(), f.shape());
    for (float v : z.values()) EXPECT_EQ(v, 0.0f);

    Tensor<float> copy = f;
    // Writing through the copy shows whether the two tensors have separate storage.
    copy.values()[0] = 9.0f;
    EXPECT_EQ(f.values()[0], 2.5f);  // no sharing

    Tensor<float> moved = std::move(copy);
    EXPECT_EQ(moved.values()[0], 9.0f);
    // A move must reset the shape as well as the data; otherwise the source would claim six
    // elements it no longer holds.
    EXPECT_EQ(copy.dim(), 0);  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_EQ(copy.numel(), 0);
    Tensor<float> assigned;
    assigned = std::move(moved);
    EXPECT_EQ(moved.dim(), 0);  // NOLINT
    EXPECT_EQ(assigned.shape(), (Shape{2, 3}));
}

TEST(TensorConstruct, Randn) {
    std::shared_ptr<RNG> none;
    // The shape is invalid too, so the expected message shows that the RNG is checked first.
    EXPECT_EQ(error_of([&] { Tensor<float>::randn({-1}, none); }), "Tensor randn requires a valid RNG");

    auto rng = std::make_shared<CountingRNG>();
    auto t = Tensor<float>::randn({3, 2}, rng);
    // 3 * 2 = 6 values are requested in one call, and they land in storage order, so the last
    // element is 5.
    EXPECT_EQ(rng->last_n, 6u);
    EXPECT_EQ(t.shape(), (Shape{3, 2}));
    EXPECT_EQ(t.values()[5], 5.0f);
    // This form takes the generator by reference, not as a shared pointer.
    auto like = sd::randn_like<float>(t, *rng);
    EXPECT_EQ(like.shape(), t.shape());

    auto empty = Tensor<float>::randn({}, rng);
    // The count drops from 6 to 0, which proves the generator is called even when nothing is
    // needed.
    EXPECT_EQ(rng->last_n, 0u);
    EXPECT_TRUE(empty.empty());

    // Returns 3 values for the 2 requested, which the constructor's size check must refuse.
    CountingRNG wrong(1);
    EXPECT_THAT(error_of([&] { Tensor<float>::randn({2}, wrong); }),
                HasSubstr("Tensor data size does not match shape: data.size()=3, shape=[2], numel=2"));
}

TEST(TensorShape, ReshapeSqueezeUnsqueeze) {
    auto t = iota({2, 3});
    // Only the shape changes; the values keep their storage order, so element 4 is still 4.
    t.reshape_({6});
    EXPECT_EQ(t.shape(), Shape{6});
    EXPECT_EQ(t.values()[4], 4.0f);
    auto u = iota({2, 3});
    EXPECT_EQ(error_of([&] { u.reshape_({4}); }),
              "Tensor reshape changes element count: from shape=[2, 3] (numel=6) to shape=[4] (numel=4)");
    EXPECT_EQ(u.shape(), (Shape{2, 3}));  // untouched on failure
    EXPECT_EQ(u.reshape({3, 2}).shape(), (Shape{3, 2}));

    Tensor<float> v(Shape{4, 5});
    // The rank itself is a valid position and appends an axis at the end; the next one, 3, is
    // refused below.
    v.unsqueeze_(2);
    EXPECT_EQ(v.shape(), (Shape{4, 5, 1}));
    Tensor<float> w(Shape{4, 5});
    EXPECT_EQ(error_of([&] { w.unsqueeze_(3); }), "Tensor unsqueeze dimension out of range: dim=3, shape=[4, 5]");
    EXPECT_EQ(w.unsqueeze(0).shape(), (Shape{1, 4, 5}));

    // The two failing calls must leave the shape alone, because the last squeeze works on the same
    // tensor.
    Tensor<float> s(Shape{4, 1});
    EXPECT_EQ(error_of([&] { s.squeeze_(0); }), "Tensor squeeze requires dimension size 1: dim=0, shape=[4, 1]");
    EXPECT_EQ(error_of([&] { s.squeeze_(2); }), "Tensor squeeze dimension out of range: dim=2, shape=[4, 1]");
    s.squeeze_(1);
    EXPECT_EQ(s.shape(), Shape{4});
}

TEST(TensorShape, Permute) {
    auto t = iota({2, 3});  // element (x, y) = x + 2y
    // Entry i names the source axis that becomes result axis i, so {1, 0} swaps the two and result
    // (y, x) holds source (x, y).
    auto p = t.permute({1, 0});
    ASSERT_EQ(p.shape(), (Shape{3, 2}));
    for (int64_t x = 0; x < 2; ++x)
        for (int64_t y = 0; y < 3; ++y) EXPECT_EQ(p.index({y, x}), t.index({x, y}));
    // A repeated axis has the right count but is no permutation; a missing axis gets its own
    // message below.
    EXPECT_EQ(error_of([&] { t.permute({0, 0}); }), "Tensor permute dimensions must be a valid permutation: tensor_shape=[2, 3]");
    EXPECT_EQ(error_of([&] { t.permute({0}); }),
              "Tensor permute requires one dimension index per axis: tensor_shape=[2, 3], dims_size=1");

    // Rank 4 against the offset formula.
    auto q = iota({2, 3, 4, 5});
    auto r = q.permute({2, 0, 3, 1});
    ASSERT_EQ(r.shape(), (Shape{4, 2, 5, 3}));
    // Result axes a, b, c, d are source axes 2, 0, 3, 1. Put back in source order, the coordinate
    // reads {b, d, a, c}.
    for (int64_t a = 0; a < 4; ++a)
        for (int64_t b = 0; b < 2; ++b)
            for (int64_t c = 0; c < 5; ++c)
                for (int64_t d = 0; d < 3; ++d) ASSERT_EQ(r.index({a, b, c, d}), q.index({b, d, a, c}));
}

TEST(TensorAccess, IndexAndOffsets) {
    auto t = iota({2, 3, 4, 5});
    // The first axis runs fastest. The value works out to 1 + 2 * (2 + 3 * 19) = 119, the last of
    // the 120 elements.
    EXPECT_EQ(t.index(1, 2, 3, 4), 1 + 2 * (2 + 3 * (3 + 4 * 4)));
    // index returns a reference. The second axis has stride 2, so the write lands at storage
    // position 2.
    t.index(0, 1, 0, 0) = -1.0f;
    EXPECT_EQ(t.values()[2], -1.0f);
    // The strides are 1, 2, 6 and 24, so the first and last coordinates add 1 and 24.
    EXPECT_EQ(t.offset_of({1, 0, 0, 1}), 1u + 24u);
    EXPECT_EQ(error_of([&] { t.index(2, 0, 0, 0); }), "Tensor index out of range: shape=[2, 3, 4, 5]");
    EXPECT_EQ(error_of([&] { t.index({0, 0, 0}); }), "Tensor index rank mismatch: coord_rank=3, shape=[2, 3, 4, 5]");
    Tensor<float> r3(Shape{2, 2, 2});
    EXPECT_EQ(error_of([&] { r3.index(0, 0, 0, 0); }), "Tensor index rank mismatch: coord_rank=4, shape=[2, 2, 2]");
    Tensor<float> r0;
    // The empty coordinate has offset 0 although the tensor holds no element there.
    EXPECT_EQ(r0.offset_of({}), 0u);
}

TEST(TensorHelpers, StridesUnravelSameShape) {
    // A stride is the product of the extents before it: 1, then 4, then 4 * 3 = 12.
    EXPECT_EQ(sd::tensor_compute_strides({4, 3, 2}), (Shape{1, 4, 12}));
    // 17 = 1 * 1 + 1 * 4 + 1 * 12, hence coordinate 1 on the three axes.
    EXPECT_EQ(sd::tensor_unravel_index(17, {4, 3, 2}), (Shape{1, 1, 1}));
    EXPECT_TRUE(sd::tensor_unravel_index(0, {}).empty());
    EXPECT_EQ(error_of([] { sd::tensor_unravel_index(0, {2, 0}); }), "Tensor unravel_index requires positive shape: shape=[2, 0]");
    // Without extents the count is 0, not the 1 an empty product would give.
    EXPECT_EQ(sd::tensor_numel({}), 0);
    EXPECT_EQ(sd::tensor_numel({3, 4}), 12);
    // Both shapes hold 2 elements, so comparing element counts alone would let them through.
    EXPECT_EQ(error_of([] { sd::tensor_check_same_shape({1, 2}, {2, 1}); }),
              "Tensor shapes must match: lhs_shape=[1, 2], rhs_shape=[2, 1]");
}

// ------------------------------------------------------------- broadcasting

// Reference by coordinates: out(c) = a(c masked) op b(c masked).
static Tensor<float> reference_broadcast(const Tensor<float>& a, const Tensor<float>& b, char op) {
    // The shape comes from the library itself, so the callers' tables have to state the expected
    // shape separately.
    Shape out_shape = sd::tensor_broadcast_shape(a.shape(), b.shape());
    Tensor<float> out(out_shape);
    for (int64_t o = 0; o < out.numel(); ++o) {
        auto c = sd::tensor_unravel_index(o, out_shape);
        // An operand may have fewer axes than the result. Its axis i lines up with result axis i,
        // counted from the front, so {4} fits {4, 3} along the extent 4.
        Shape ca(a.dim()), cb(b.dim());
        // An extent of 1 is read at coordinate 0 throughout, which repeats its value along that
        // axis.
        for (size_t i = 0; i < ca.size(); ++i) ca[i] = a.shape()[i] == 1 ? 0 : c[i];
        for (size_t i = 0; i < cb.size(); ++i) cb[i] = b.shape()[i] == 1 ? 0 : c[i];
        const float x = a.index(ca), y = b.index(cb);
        out.values()[static_cast<size_t>(o)] = op == '+' ? x + y : op == '-' ? x - y : op == '*' ? x * y : x / y;
    }
    return out;
}

TEST(Broadcast, ValueOperatorsMatchCoordinateReference) {
    struct Case {
        Shape a, b, expect;
    };
    // Covers lower rank on either side, extents of 1 on either side and in both at different axes,
    // and equal shapes.
    const Case cases[] = {
        {{4, 3}, {4, 1}, {4, 3}}, {{4, 3}, {4}, {4, 3}},       {{4}, {4, 3}, {4, 3}},
        {{1}, {5}, {5}},          {{3, 1, 2}, {1, 4, 1}, {3, 4, 2}}, {{5, 4, 3, 2}, {1, 1, 3, 1}, {5, 4, 3, 2}},
        {{5, 4, 3, 2}, {1}, {5, 4, 3, 2}}, {{2, 3}, {2, 3}, {2, 3}}, {{1, 4, 1, 2}, {3, 1, 5, 1}, {3, 4, 5, 2}},
    };
    for (const auto& c : cases) {
        auto a = iota(c.a, 1.0f);
        // Starts at 2 so that the division never meets a zero divisor.
        auto b = iota(c.b, 2.0f);
        for (char op : {'+', '-', '*', '/'}) {
            Tensor<float> r = op == '+' ? a + b : op == '-' ? a - b : op == '*' ? a * b : a / b;
            SCOPED_TRACE(sd::tensor_shape_to_string(c.a) + op + sd::tensor_shape_to_string(c.b));
            ASSERT_EQ(r.shape(), c.expect);
            auto ref = reference_broadcast(a, b, op);
            // Exact comparison is intended: both sides perform the same single float operation per
            // element.
            for (size_t i = 0; i < r.values().size(); ++i) ASSERT_EQ(r.values()[i], ref.values()[i]) << i;
        }
        EXPECT_EQ(a.shape(), c.a);  // value forms leave a named left operand alone
    }
}

TEST(Broadcast, IncompatibleShapes) {
    auto a = iota({4, 3});
    auto b = iota({3, 4});
    EXPECT_EQ(error_of([&] { auto r = a + b; }), "Tensor shapes are not broadcazirozi: lhs_shape=[4, 3], rhs_shape=[3, 4]");
    // The failed compound operation must refuse the shapes before it changes any element.
    auto before = a.values();
    EXPECT_THROW(a -= b, std::invalid_argument);
    EXPECT_EQ(a.values(), before);
}

TEST(Broadcast, CompoundKeepsLeftShape) {
    auto a = iota({4, 3, 2});
    auto row = iota({4, 1, 2}, 100.0f);
    // Taken before the subtraction, because a is overwritten in place.
    auto expect = reference_broadcast(a, row, '-');
    a -= row;
    EXPECT_EQ(a.shape(), (Shape{4, 3, 2}));
    EXPECT_EQ(a.values(), expect.values());

    // A right operand that would enlarge the left one is refused.
    auto small = iota({4, 1});
    auto big = iota({4, 3});
    EXPECT_THROW(small += big, std::invalid_argument);
    EXPECT_EQ(small.shape(), (Shape{4, 1}));

    Tensor<float> e1, e2;
    EXPECT_TRUE((e1 + e2).empty());
    // extent 0 meeting extent 1: empty result, nothing read
    Tensor<float> z(Shape{0, 3});
    // Extent 0 wins over extent 1, giving shape {0, 3} and no elements.
    EXPECT_EQ((z + iota({1, 3})).numel(), 0);
}

TEST(Broadcast, ScalarForms) {
    auto t = Tensor<float>::from_vector({0.0f, 1.0f, -2.0f});
    auto d = t;
    // Float division by zero follows IEEE rules: 0 / 0 is NaN, 1 / 0 is plus infinity and -2 / 0
    // minus infinity.
    d /= 0.0f;
    EXPECT_TRUE(std::isnan(d.values()[0]));
    EXPECT_TRUE(std::isinf(d.values()[1]) && d.values()[1] > 0);
    EXPECT_TRUE(std::isinf(d.values()[2]) && d.values()[2] < 0);
    auto m = 3.0f - t;
    // With the scalar on the left the order matters: 3 - (-2) = 5, not -5.
    EXPECT_EQ(m.values(), (std::vector<float>{3.0f, 2.0f, 5.0f}));
    auto p = t * 2.0f + 1.0f;
    EXPECT_EQ(p.values(), (std::vector<float>{1.0f, 3.0f, -3.0f}));
    // The three steps compute (t + 1) * 2 - 1 = 2t + 1, the same function as above, so the same
    // values are expected: -2 gives -3.
    t += 1.0f;
    t *= 2.0f;
    t -= 1.0f;
    EXPECT_EQ(t.values(), (std::vector<float>{1.0f, 3.0f, -3.0f}));
    auto neg = -t;
    EXPECT_EQ(neg.values(), (std::vector<float>{-1.0f, -3.0f, 3.0f}));
    // a division is a true division, not a multiplication by a reciprocal
    auto q = Tensor<float>::from_vector({1.0f});
    q /= 3.0f;
    EXPECT_EQ(q.values()[0], 1.0f / 3.0f);
}

TEST(Broadcast, WalkVisitsOffsetsInOrder) {
    Shape out{3, 2}, l{3, 1}, r{1, 2};
    std::vector<std::tuple<int64_t, int64_t, int64_t>> seen;
    // The callback gets the result offset and the two operand offsets. Result offset 4 is
    // coordinate (1, 1): the left side has only one row and reads 1, the right side only one
    // column and reads 1.
    sd::tensor_for_each_broadcast_offset(out, l, sd::tensor_compute_strides(l), r, sd::tensor_compute_strides(r),
                                         [&](int64_t o, int64_t a, int64_t b) { seen.emplace_back(o, a, b); });
    std::vector<std::tuple<int64_t, int64_t, int64_t>> expect = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0},
                                                                  {3, 0, 1}, {4, 1, 1}, {5, 2, 1}};
    EXPECT_EQ(seen, expect);
    int calls = 0;
    sd::tensor_for_each_broadcast_offset({}, {}, {}, {}, {}, [&](int64_t, int64_t, int64_t) { ++calls; });
    // A rank 0 shape has no elements, so the callback must not run even once.
    EXPECT_EQ(calls, 0);
}

TEST(MaskedFill, BroadcastMask) {
    auto t = iota({3, 2});
    Tensor<unsigned char> mask({3, 1}, {1, 0, 1});
    // A nonzero mask byte means the element is replaced. The one mask row applies to both rows of
    // t, so only 1 and 4 in the middle column survive.
    t.masked_fill_(mask, -5.0f);
    EXPECT_EQ(t.values(), (std::vector<float>{-5, 1, -5, -5, 4, -5}));
    // Extent 2 would match the second axis of t, but axes line up from the front, where it meets
    // extent 3 and is refused.
    Tensor<unsigned char> bad({2});
    EXPECT_EQ(error_of([&] { t.masked_fill_(bad, 0.0f); }), "Tensor shapes are not broadcazirozi: lhs_shape=[3, 2], rhs_shape=[2]");
}
