/*
 * These templates cut, overwrite, fill, join and split tensors by viewing a shape as three numbers
 * around one axis: the product of the extents below it, its own extent, and the product of those
 * above. Each operation checks its arguments first, then takes the two products from split_at and
 * walks the outer blocks, in each of which the affected elements form one contiguous run. Slicing,
 * slice assignment and filling share resolve_slice_bounds, so negative bounds mean the same in all
 * three. slice, concat and chunk build new tensors, while slice_assign and fill_slice write into
 * the tensor they are pointed at.
 */
#pragma once
// Structural operations, interpolation and pooling on host tensors. Every
// dimension is named in ggml order (dimension 0 innermost); misuse throws
// through sd::tensor_throw_invalid_argument.

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"

namespace sd {
namespace ops {

namespace detail {

// Inner block size I (extents below dim) and outer count O (extents above).
inline void split_at(const std::vector<int64_t>& shape, size_t dim, int64_t& inner, int64_t& outer) {
    // Both products start at 1, so the innermost axis gets inner = 1 and the outermost gets outer
    // = 1. For shape [4, 3, 2] and dim 1, inner is 4 and outer is 2. The extent at dim enters
    // neither product, so callers may pass the shape before or after changing that extent.
    inner = 1;
    outer = 1;
    for (size_t i = 0; i < dim; ++i) inner *= shape[i];
    for (size_t i = dim + 1; i < shape.size(); ++i) outer *= shape[i];
}

// Elements are moved as raw bytes, so T must be trivially copyable. A count of zero does nothing,
// which callers rely on when one operand is empty along the axis.
template <typename T>
inline void copy_run(T* dst, const T* src, int64_t n) {
    if (n == 1) {
        *dst = *src;
    } else if (n > 0) {
        std::memmove(dst, src, static_cast<size_t>(n) * sizeof(T));
    }
}

}  // namespace detail

// Normalises [start, end) along dim: negative bounds count from the end once;
// the result must satisfy 0 <= start <= end <= extent.
template <typename T>
std::pair<int64_t, int64_t> resolve_slice_bounds(const Tensor<T>& t, size_t dim, int64_t start, int64_t end) {
    const auto& shape = t.shape();
    if (dim >= shape.size()) {
        tensor_throw_invalid_argument("Tensor slice dimension out of range: dim=" + std::to_string(dim) + ", rank=" +
                                      std::to_string(shape.size()) + ", input_shape=" + tensor_shape_to_string(shape));
    }
    const int64_t e = shape[dim];
    // With extent 10, [-3, -1) becomes [7, 9), while -12 becomes -2 and is refused below. An end
    // of 0 stays 0, so "up to the end" has to be given as the extent itself.
    if (start < 0) start += e;
    if (end < 0) end += e;
    // These three tests also imply start <= extent and end >= 0. Equal bounds pass and describe an
    // empty range.
    if (start < 0 || start > end || end > e) {
        tensor_throw_invalid_argument("Tensor slice bounds out of range: dim=" + std::to_string(dim) + ", start=" +
                                      std::to_string(start) + ", end=" + std::to_string(end) +
                                      ", input_shape=" + tensor_shape_to_string(shape));
    }
    return {start, end};
}

// Copies the range into a new tensor of the same rank. Shape [4, 3, 2] cut to [1, 3) on dim 1
// gives len 2, inner 4 and outer 2: eight elements go from offset 4 to 0, then eight from 16 to 8.
template <typename T>
Tensor<T> slice(const Tensor<T>& t, size_t dim, int64_t start, int64_t end) {
    auto b = resolve_slice_bounds(t, dim, start, end);
    std::vector<int64_t> shape = t.shape();
    // Taken before shape[dim] is overwritten: the source still advances by the full extent per
    // outer block, the result only by len.
    const int64_t e = shape[dim];
    const int64_t len = b.second - b.first;
    shape[dim] = len;
    Tensor<T> out(shape);
    int64_t inner, outer;
    detail::split_at(shape, dim, inner, outer);
    const T* src = t.data();
    T* dst = out.data();
    for (int64_t o = 0; o < outer && len > 0; ++o) {
        detail::copy_run(dst + o * len * inner, src + (o * e + b.first) * inner, len * inner);
    }
    return out;
}

// The mirror of slice: the source is packed and the destination is strided. Nothing is broadcast,
// so src must have exactly the shape that slice would return for the same bounds.
template <typename T>
void slice_assign(Tensor<T>* dst, size_t dim, int64_t start, int64_t end, const Tensor<T>& src) {
    if (dst == nullptr) {
        tensor_throw_invalid_argument("Tensor slice_assign requires non-null dst");
    }
    auto b = resolve_slice_bounds(*dst, dim, start, end);
    if (src.dim() != dst->dim()) {
        tensor_throw_invalid_argument("Tensor slice_assign requires matching rank: dst_shape=" +
                                      tensor_shape_to_string(dst->shape()) + ", src_shape=" + tensor_shape_to_string(src.shape()));
    }
    // Starts as the destination shape; only the extent along dim is replaced, by the length of the
    // range.
    std::vector<int64_t> expected = dst->shape();
    const int64_t e = expected[dim];
    const int64_t len = b.second - b.first;
    expected[dim] = len;
    if (src.shape() != expected) {
        tensor_throw_invalid_argument("Tensor slice_assign requires matching source shape: dst_shape=" +
                                      tensor_shape_to_string(dst->shape()) + ", src_shape=" + tensor_shape_to_string(src.shape()) +
                                      ", expected_src_shape=" + tensor_shape_to_string(expected));
    }
    if (src.empty()) {
        return;
    }
    int64_t inner, outer;
    detail::split_at(expected, dim, inner, outer);
    T* d = dst->data();
    const T* s = src.data();
    for (int64_t o = 0; o < outer; ++o) {
        detail::copy_run(d + (o * e + b.first) * inner, s + o * len * inner, len * inner);
    }
}

// The type of value is not used to deduce T, which comes from dst alone; a plain 0 can therefore
// fill a float tensor.
template <typename T>
void fill_slice(Tensor<T>* dst, size_t dim, int64_t start, int64_t end, typename Tensor<T>::value_type value) {
    auto b = resolve_slice_bounds(*dst, dim, start, end);
    const int64_t e = dst->shape()[dim];
    const int64_t len = b.second - b.first;
    int64_t inner, outer;
    detail::split_at(dst->shape(), dim, inner, outer);
    T* d = dst->data();
    // Each outer block holds one run of len * inner elements, ending where index b.second would
    // begin.
    for (int64_t o = 0; o < outer && len > 0 && inner > 0; ++o) {
        std::fill(d + (o * e + b.first) * inner, d + (o * e + b.second) * inner, value);
    }
}

// Alternates one run of lhs and one of rhs per outer block. Joining [2, 3] and [1, 3] on dim 0
// gives ln 2, rn 1 and three rounds, for a result of [3, 3]. On the outermost axis there is a
// single round: all of lhs, then all of rhs.
template <typename T>
Tensor<T> concat(const Tensor<T>& lhs, const Tensor<T>& rhs, size_t dim) {
    const auto& ls = lhs.shape();
    const auto& rs = rhs.shape();
    if (ls.size() != rs.size()) {
        tensor_throw_invalid_argument("Tensor concat requires same rank: lhs_dim=" + std::to_string(ls.size()) +
                                      ", rhs_dim=" + std::to_string(rs.size()) + ", lhs_shape=" + tensor_shape_to_string(ls) +
                                      ", rhs_shape=" + tensor_shape_to_string(rs));
    }
    if (dim >= ls.size()) {
        tensor_throw_invalid_argument("Tensor concat dimension out of range: dim=" + std::to_string(dim) + ", rank=" +
                                      std::to_string(ls.size()) + ", lhs_shape=" + tensor_shape_to_string(ls));
    }
    for (size_t i = 0; i < ls.size(); ++i) {
        if (i != dim && ls[i] != rs[i]) {
            tensor_throw_invalid_argument("Tensor concat requires matching non-concat dimensions: dim=" + std::to_string(dim) +
                                          ", lhs_shape=" + tensor_shape_to_string(ls) + ", rhs_shape=" + tensor_shape_to_string(rs));
        }
    }
    std::vector<int64_t> shape = ls;
    shape[dim] = ls[dim] + rs[dim];
    Tensor<T> out(shape);
    int64_t inner, outer;
    detail::split_at(shape, dim, inner, outer);
    // Run lengths in elements; their sum is the distance between outer blocks in the result.
    const int64_t ln = ls[dim] * inner;
    const int64_t rn = rs[dim] * inner;
    T* d = out.data();
    for (int64_t o = 0; o < outer; ++o) {
        detail::copy_run(d + o * (ln + rn), lhs.data() + o * ln, ln);
        detail::copy_run(d + o * (ln + rn) + ln, rhs.data() + o * rn, rn);
    }
    return out;
}

// Splits into equal pieces, returned in order along dim, each with its own copy of the data. An
// extent of 6 in 3 chunks gives s = 2 and starts 0, 2 and 4.
template <typename T>
std::vector<Tensor<T>> chunk(const Tensor<T>& t, int64_t chunks, size_t dim) {
    const auto& shape = t.shape();
    if (dim >= shape.size()) {
        tensor_throw_invalid_argument("Tensor chunk dimension out of range: dim=" + std::to_string(dim) + ", rank=" +
                                      std::to_string(shape.size()) + ", tensor_shape=" + tensor_shape_to_string(shape));
    }
    const int64_t e = shape[dim];
    // A non-positive count is outside the contract; refuse it with the
    // divisibility message rather than dividing by zero.
    if (chunks <= 0 || e % chunks != 0) {
        tensor_throw_invalid_argument("Tensor chunk requires the dimension size to be divisible by chunks: dim=" +
                                      std::to_string(dim) + ", dim_size=" + std::to_string(e) + ", chunks=" +
                                      std::to_string(chunks) + ", tensor_shape=" + tensor_shape_to_string(shape));
    }
    const int64_t s = e / chunks;
    std::vector<Tensor<T>> out;
    // An axis of extent 0 passes the divisibility test but yields an empty vector, not a list of
    // empty tensors.
    out.reserve(static_cast<size_t>(e > 0 ? chunks : 0));
    std::vector<int64_t> piece_shape = shape;
    piece_shape[dim] = s;
    int64_t inner, outer;
    detail::split_at(shape, dim, inner, outer);
    // For extent 0 the step s is 0 too; the loop still ends because start < e fails at once.
    for (int64_t start = 0; start < e; start += s) {
        Tensor<T> p(piece_shape);
        for (int64_t o = 0; o < outer; ++o) {
            detail::copy_run(p.data() + o * s * inner, t.data() + (o * e + start) * inner, s * inner);
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Every element raised to min_value, then lowered to max_value; NaN stays.
Tensor<float> clamp(const Tensor<float>& t, float min_value, float max_value);

// ------------------------------------------------ interpolation and pooling

enum class InterpolateMode {
    Nearest = 0,
    NearestExact = 1,
    Max = 2,
    Min = 3,
    Area = 4,
    Bilinear = 5,
    Bicubic = 6,
    Lanczos3 = 7,
};

struct InterpolateContributor {
    int64_t index;
    double weight;
};

// Called with just a tensor and a shape, this selects Nearest with align_corners and antialias
// both off.
Tensor<float> interpolate(const Tensor<float>& input, const std::vector<int64_t>& output_shape,
                          InterpolateMode mode = InterpolateMode::Nearest, bool align_corners = false,
                          bool antialias = false);

Tensor<float> interpolate_2d_filter(const Tensor<float>& input, const std::vector<int64_t>& output_shape,
                                    InterpolateMode mode, bool antialias);

std::vector<std::vector<InterpolateContributor>> make_interpolate_contributors(int64_t in_size, int64_t out_size,
                                                                               InterpolateMode mode, bool antialias);

Tensor<float> max_pool_2d(const Tensor<float>& input, const std::vector<int64_t>& kernel_size,
                          const std::vector<int64_t>& stride, const std::vector<int64_t>& padding);

}  // namespace ops
}  // namespace sd
