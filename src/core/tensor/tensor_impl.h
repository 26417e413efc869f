/*
 * Implements a tensor as a shape plus a flat buffer, which the constructors force to agree in
 * element count. Broadcasting takes one path: make_broadcast_layout reduces two shapes to extents
 * and strides, broadcast_for_each_run walks them as runs, and a callback does the element work.
 * The tensor-tensor operators funnel into binary and compound, which skip that path when both
 * shapes are equal. Shape arguments are checked before storage is written, so a throw leaves the
 * tensor as it was. The value forms of reshape, squeeze and unsqueeze copy and then call the
 * in-place form.
 */
#pragma once
// Template definitions of sd::Tensor; included from core/tensor.h only.

#include <cstring>

namespace sd {

namespace detail {

// Collapsed broadcast layout: output extents with the matching element
// strides of both operands (0 where an operand repeats). Dimensions of output
// extent 1 are dropped and neighbouring dimensions that stay contiguous for
// both operands are merged, so same-layout and scalar cases become one run.
struct BroadcastLayout {
    std::vector<int64_t> extent;
    // Elements the lhs offset moves when this output index steps by one; 0 reads the same lhs
    // elements again.
    std::vector<int64_t> lstride;
    std::vector<int64_t> rstride;
    // Output element count. Zero means no runs at all, while a positive total with no extents left
    // means a single element.
    int64_t total = 0;
};

BroadcastLayout make_broadcast_layout(const std::vector<int64_t>& out_shape,
                                      const std::vector<int64_t>& lhs_shape,
                                      const std::vector<int64_t>& lhs_strides,
                                      const std::vector<int64_t>& rhs_shape,
                                      const std::vector<int64_t>& rhs_strides);

// Calls run(o, l, r, n, ls, rs) for every innermost run: n consecutive output
// elements starting at flat index o, operand offsets l and r advancing by ls
// and rs per element.
template <typename Run>
void broadcast_for_each_run(const BroadcastLayout& lay, Run&& run) {
    // Tested before the rank, since an output without elements must not reach the single-element
    // run below.
    if (lay.total <= 0) {
        return;
    }
    const size_t nd = lay.extent.size();
    // Dropping extents of 1 can leave no dimension, for example for [1, 1] with [1]; one run
    // covers the single element.
    if (nd == 0) {
        run(int64_t(0), int64_t(0), int64_t(0), int64_t(1), int64_t(0), int64_t(0));
        return;
    }
    const int64_t n0 = lay.extent[0];
    const int64_t ls0 = lay.lstride[0];
    const int64_t rs0 = lay.rstride[0];
    if (nd == 1) {
        run(int64_t(0), int64_t(0), int64_t(0), n0, ls0, rs0);
        return;
    }
    // Odometer over the outer dimensions; slot 0 stays unused because the run covers dimension 0.
    // With extent {3, 2}, lstride {1, 3} and rstride {1, 0} the runs start at (o, l, r) = (0, 0,
    // 0) and (3, 3, 0), so the right operand repeats for the second row.
    std::vector<int64_t> ctr(nd, 0);
    int64_t l = 0, r = 0, o = 0;
    while (true) {
        run(o, l, r, n0, ls0, rs0);
        o += n0;
        size_t d = 1;
        for (; d < nd; ++d) {
            ++ctr[d];
            l += lay.lstride[d];
            r += lay.rstride[d];
            if (ctr[d] < lay.extent[d]) {
                break;
            }
            // Carry: the index stepped extent[d] times, so taking back that many strides returns
            // both offsets to the start of dimension d before the next one advances.
            l -= lay.lstride[d] * lay.extent[d];
            r -= lay.rstride[d] * lay.extent[d];
            ctr[d] = 0;
        }
        if (d == nd) {
            return;
        }
    }
}

// Throws the broadcast message unless rhs can be broadcast into lhs's own
// shape (rhs never enlarges lhs in the compound forms).
void check_broadcast_into(const std::vector<int64_t>& lhs, const std::vector<int64_t>& rhs);

// Splits off the common stride pairs so that their loops use plain consecutive indices or one
// repeated scalar, which compilers can vectorise. Other pairs take the last loop, including the 0,
// 0 pair of a single-element run.
template <typename T, typename Op>
inline void apply_run(T* out, const T* a, const T* b, int64_t n, int64_t as, int64_t bs, Op op) {
    if (as == 1 && bs == 1) {
        for (int64_t k = 0; k < n; ++k) out[k] = op(a[k], b[k]);
    } else if (as == 1 && bs == 0) {
        const T bv = *b;
        for (int64_t k = 0; k < n; ++k) out[k] = op(a[k], bv);
    } else if (as == 0 && bs == 1) {
        const T av = *a;
        for (int64_t k = 0; k < n; ++k) out[k] = op(av, b[k]);
    } else {
        for (int64_t k = 0; k < n; ++k) out[k] = op(a[k * as], b[k * bs]);
    }
}

// out (shape out_shape) = lhs op rhs, broadcasting; out may alias lhs when
// out_shape equals lhs's shape.
template <typename T, typename Op>
void broadcast_binary(T* out, const std::vector<int64_t>& out_shape,
                      const T* lhs, const std::vector<int64_t>& lhs_shape,
                      const T* rhs, const std::vector<int64_t>& rhs_shape, Op op) {
    // When out aliases lhs, both have the same shape, so the lhs offset equals the output offset
    // and each element is read before it is overwritten.
    BroadcastLayout lay = make_broadcast_layout(out_shape, lhs_shape, tensor_compute_strides(lhs_shape),
                                                rhs_shape, tensor_compute_strides(rhs_shape));
    broadcast_for_each_run(lay, [&](int64_t o, int64_t l, int64_t r, int64_t n, int64_t ls, int64_t rs) {
        apply_run(out + o, lhs + l, rhs + r, n, ls, rs, op);
    });
}

// Works in lhs's own storage and never changes its shape. Equal shapes take a single flat loop;
// otherwise both checks run before the first write, so a rejected rhs leaves lhs intact.
template <typename T, typename Op>
Tensor<T>& compound(Tensor<T>& lhs, const Tensor<T>& rhs, Op op) {
    if (lhs.shape() == rhs.shape()) {
        T* a = lhs.data();
        const T* b = rhs.data();
        const int64_t n = lhs.numel();
        for (int64_t i = 0; i < n; ++i) a[i] = op(a[i], b[i]);
        return lhs;
    }
    // Called only for its throw on incompatible shapes; the result is dropped. The next check then
    // rejects a compatible rhs that would enlarge lhs, such as [4, 3] into [4, 1].
    tensor_broadcast_shape(lhs.shape(), rhs.shape());
    check_broadcast_into(lhs.shape(), rhs.shape());
    broadcast_binary(lhs.data(), lhs.shape(), lhs.data(), lhs.shape(), rhs.data(), rhs.shape(), op);
    return lhs;
}

// lhs is held by value, so its buffer is free to take the result whenever the broadcast shape
// equals its own: [4, 3] + [4] computes in place, while [4] + [4, 3] needs a new [4, 3] tensor.
template <typename T, typename Op>
Tensor<T> binary(Tensor<T> lhs, const Tensor<T>& rhs, Op op) {
    if (lhs.shape() == rhs.shape()) {
        compound(lhs, rhs, op);
        return lhs;
    }
    std::vector<int64_t> out_shape = tensor_broadcast_shape(lhs.shape(), rhs.shape());
    if (out_shape == lhs.shape()) {
        // The result has the left operand's layout: compute in its storage.
        broadcast_binary(lhs.data(), out_shape, lhs.data(), lhs.shape(), rhs.data(), rhs.shape(), op);
        return lhs;
    }
    Tensor<T> out(out_shape);
    broadcast_binary(out.data(), out_shape, lhs.data(), lhs.shape(), rhs.data(), rhs.shape(), op);
    return out;
}

// Unsigned char operands are promoted to int and the result is narrowed back, so it wraps modulo
// 256: 200 + 100 gives 44.
struct OpAdd { template <typename T> T operator()(T a, T b) const { return a + b; } };
struct OpSub { template <typename T> T operator()(T a, T b) const { return a - b; } };
struct OpMul { template <typename T> T operator()(T a, T b) const { return a * b; } };
// Division of integer elements truncates toward zero and needs a non-zero divisor; 7 / 2 gives 3.
struct OpDiv { template <typename T> T operator()(T a, T b) const { return a / b; } };

}  // namespace detail

template <typename Fn>
void tensor_for_each_broadcast_offset(const std::vector<int64_t>& out_shape,
                                      const std::vector<int64_t>& lhs_shape,
                                      const std::vector<int64_t>& lhs_strides,
                                      const std::vector<int64_t>& rhs_shape,
                                      const std::vector<int64_t>& rhs_strides,
                                      Fn&& fn) {
    detail::BroadcastLayout lay = detail::make_broadcast_layout(out_shape, lhs_shape, lhs_strides, rhs_shape, rhs_strides);
    detail::broadcast_for_each_run(lay, [&](int64_t o, int64_t l, int64_t r, int64_t n, int64_t ls, int64_t rs) {
        for (int64_t k = 0; k < n; ++k) {
            fn(o + k, l + k * ls, r + k * rs);
        }
    });
}

// ------------------------------------------------------------ construction

template <typename T>
Tensor<T>::Tensor(std::vector<int64_t> shape) {
    // Checked before counting, because two negative extents would multiply to a plausible positive
    // count: [-2, -3] gives 6.
    tensor_check_shape(shape);
    const int64_t n = tensor_numel(shape);
    data_.assign(static_cast<size_t>(n), T(0));
    shape_ = std::move(shape);
}

template <typename T>
Tensor<T>::Tensor(std::vector<int64_t> shape, std::vector<T> data) {
    tensor_check_shape(shape);
    const int64_t n = tensor_numel(shape);
    // Ties the buffer to the shape, on which the unchecked loops elsewhere rely. It runs before
    // the moves because the message still reads both arguments.
    if (static_cast<int64_t>(data.size()) != n) {
        tensor_throw_invalid_argument("Tensor data size does not match shape: data.size()=" + std::to_string(data.size()) +
                                      ", shape=" + tensor_shape_to_string(shape) + ", numel=" + std::to_string(n));
    }
    data_ = std::move(data);
    shape_ = std::move(shape);
}

template <typename T>
Tensor<T>::Tensor(Tensor&& other) noexcept : data_(std::move(other.data_)), shape_(std::move(other.shape_)) {
    // Clearing both leaves the source as a consistent empty tensor, with no shape that outlives
    // its data.
    other.data_.clear();
    other.shape_.clear();
}

template <typename T>
Tensor<T>& Tensor<T>::operator=(Tensor&& other) noexcept {
    // Without this test a self-move would end in the clear calls and lose the contents.
    if (this != &other) {
        data_ = std::move(other.data_);
        shape_ = std::move(other.shape_);
        other.data_.clear();
        other.shape_.clear();
    }
    return *this;
}

template <typename T>
Tensor<T> Tensor<T>::full(const std::vector<int64_t>& shape, T value) {
    tensor_check_shape(shape);
    std::vector<T> v(static_cast<size_t>(tensor_numel(shape)), value);
    return Tensor(shape, std::move(v));
}

template <typename T>
Tensor<T> Tensor<T>::from_vector(std::vector<T> values) {
    // The size has to be read before values is moved from. An empty vector gives shape [0], not an
    // empty shape.
    std::vector<int64_t> shape{static_cast<int64_t>(values.size())};
    return Tensor(std::move(shape), std::move(values));
}

template <typename T>
Tensor<T> Tensor<T>::randn(const std::vector<int64_t>& shape, const std::shared_ptr<RNG>& rng) {
    if (!rng) {
        tensor_throw_invalid_argument("Tensor randn requires a valid RNG");
    }
    return randn(shape, *rng);
}

template <typename T>
Tensor<T> Tensor<T>::randn(const std::vector<int64_t>& shape, RNG& rng) {
    tensor_check_shape(shape);
    const int64_t n = tensor_numel(shape);
    // The generator interface counts in 32 bits; refuse what it cannot draw
    // rather than silently drawing a truncated count.
    if (n > static_cast<int64_t>(UINT32_MAX)) {
        tensor_throw_invalid_argument("Tensor randn requires fewer than 2^32 elements: shape=" + tensor_shape_to_string(shape));
    }
    // Values are drawn as float whatever the element type, then moved for float or converted by
    // truncation otherwise, so 1.7 becomes 1 in an int tensor. The constructor throws if the
    // generator returns a count other than n.
    std::vector<float> v = rng.randn(static_cast<uint32_t>(n));
    if constexpr (std::is_same<T, float>::value) {
        return Tensor(shape, std::move(v));
    } else {
        return Tensor(shape, std::vector<T>(v.begin(), v.end()));
    }
}

// ---------------------------------------------------------- element access

template <typename T>
uint64_t Tensor<T>::offset_of(const std::vector<int64_t>& coords) const {
    if (coords.size() != shape_.size()) {
        tensor_throw_invalid_argument("Tensor index rank mismatch: coord_rank=" + std::to_string(coords.size()) +
                                      ", shape=" + tensor_shape_to_string(shape_));
    }
    // Horner's scheme from the outermost dimension inward, with each coordinate checked before
    // use. For shape [4, 3, 2] and coords {1, 2, 1}: 1, then 1 * 3 + 2 = 5, then 5 * 4 + 1 = 21.
    uint64_t off = 0;
    for (size_t i = shape_.size(); i-- > 0;) {
        if (coords[i] < 0 || coords[i] >= shape_[i]) {
            tensor_throw_invalid_argument("Tensor index out of range: shape=" + tensor_shape_to_string(shape_));
        }
        off = off * static_cast<uint64_t>(shape_[i]) + static_cast<uint64_t>(coords[i]);
    }
    return off;
}

template <typename T>
const T& Tensor<T>::index(const std::vector<int64_t>& coords) const {
    // at() still matters after the coordinate checks: empty coords on a rank-0 tensor give offset
    // 0 with no element there, and values() lets callers resize the buffer apart from the shape.
    return data_.at(static_cast<size_t>(offset_of(coords)));
}

template <typename T>
T& Tensor<T>::index(const std::vector<int64_t>& coords) {
    return data_.at(static_cast<size_t>(offset_of(coords)));
}

template <typename T>
T& Tensor<T>::index(int c0, int c1, int64_t c2, int c3) {
    // The cast to const selects the const overload, which holds the checks; casting the const away
    // again is valid because this object is not const.
    return const_cast<T&>(static_cast<const Tensor&>(*this).index(c0, c1, c2, c3));
}

template <typename T>
const T& Tensor<T>::index(int c0, int c1, int64_t c2, int c3) const {
    if (shape_.size() != 4) {
        tensor_throw_invalid_argument("Tensor index rank mismatch: coord_rank=4, shape=" + tensor_shape_to_string(shape_));
    }
    const int64_t c[4] = {c0, c1, c2, c3};
    for (int i = 0; i < 4; ++i) {
        if (c[i] < 0 || c[i] >= shape_[i]) {
            tensor_throw_invalid_argument("Tensor index out of range: shape=" + tensor_shape_to_string(shape_));
        }
    }
    // For shape [4, 3, 2, 5] and (1, 2, 1, 3): 1 + 4 * (2 + 3 * (1 + 2 * 3)) = 93.
    const int64_t off = c[0] + shape_[0] * (c[1] + shape_[1] * (c[2] + shape_[2] * c[3]));
    return data_.at(static_cast<size_t>(off));
}

// -------------------------------------------------------- shape operations

template <typename T>
Tensor<T>& Tensor<T>::reshape_(const std::vector<int64_t>& shape) {
    // Only the shape changes; elements keep their flat order, so [4, 6] to [8, 3] regroups the
    // same 24 values. No extent is inferred: -1 throws like other negatives.
    tensor_check_shape(shape);
    const int64_t n = tensor_numel(shape);
    if (n != numel()) {
        tensor_throw_invalid_argument("Tensor reshape changes element count: from shape=" + tensor_shape_to_string(shape_) +
                                      " (numel=" + std::to_string(numel()) + ") to shape=" + tensor_shape_to_string(shape) +
                                      " (numel=" + std::to_string(n) + ")");
    }
    shape_ = shape;
    return *this;
}

template <typename T>
Tensor<T> Tensor<T>::reshape(const std::vector<int64_t>& shape) const {
    Tensor out(*this);
    out.reshape_(shape);
    return out;
}

template <typename T>
Tensor<T>& Tensor<T>::squeeze_(size_t dim) {
    if (dim >= shape_.size()) {
        tensor_throw_invalid_argument("Tensor squeeze dimension out of range: dim=" + std::to_string(dim) +
                                      ", shape=" + tensor_shape_to_string(shape_));
    }
    if (shape_[dim] != 1) {
        tensor_throw_invalid_argument("Tensor squeeze requires dimension size 1: dim=" + std::to_string(dim) +
                                      ", shape=" + tensor_shape_to_string(shape_));
    }
    shape_.erase(shape_.begin() + static_cast<std::ptrdiff_t>(dim));
    return *this;
}

template <typename T>
Tensor<T> Tensor<T>::squeeze(size_t dim) const {
    Tensor out(*this);
    out.squeeze_(dim);
    return out;
}

template <typename T>
Tensor<T>& Tensor<T>::unsqueeze_(size_t dim) {
    // dim equal to the rank is allowed and adds an outermost axis: [4, 3] becomes [4, 3, 1] for
    // dim 2 and [1, 4, 3] for dim 0.
    if (dim > shape_.size()) {
        tensor_throw_invalid_argument("Tensor unsqueeze dimension out of range: dim=" + std::to_string(dim) +
                                      ", shape=" + tensor_shape_to_string(shape_));
    }
    shape_.insert(shape_.begin() + static_cast<std::ptrdiff_t>(dim), int64_t(1));
    return *this;
}

template <typename T>
Tensor<T> Tensor<T>::unsqueeze(size_t dim) const {
    Tensor out(*this);
    out.unsqueeze_(dim);
    return out;
}

template <typename T>
Tensor<T> Tensor<T>::permute(const std::vector<uint64_t>& dims) const {
    const size_t nd = shape_.size();
    if (dims.size() != nd) {
        tensor_throw_invalid_argument("Tensor permute requires one dimension index per axis: tensor_shape=" +
                                      tensor_shape_to_string(shape_) + ", dims_size=" + std::to_string(dims.size()));
    }
    std::vector<bool> seen(nd, false);
    for (uint64_t d : dims) {
        if (d >= nd || seen[d]) {
            tensor_throw_invalid_argument("Tensor permute dimensions must be a valid permutation: tensor_shape=" +
                                          tensor_shape_to_string(shape_));
        }
        seen[d] = true;
    }
    std::vector<int64_t> out_shape(nd);
    for (size_t i = 0; i < nd; ++i) out_shape[i] = shape_[dims[i]];
    Tensor out(out_shape);
    if (out.empty()) {
        return out;
    }
    // Output walked in order; the source offset follows through the source
    // stride of each permuted axis.
    const std::vector<int64_t> src_strides = tensor_compute_strides(shape_);
    // Output axis i is source axis dims[i]. For [4, 3] with dims {1, 0} the source strides {1, 4}
    // become step {4, 1}, so outputs 0, 1, 2, 3 read source elements 0, 4, 8, 1.
    std::vector<int64_t> step(nd);
    for (size_t i = 0; i < nd; ++i) step[i] = src_strides[dims[i]];
    std::vector<int64_t> ctr(nd, 0);
    const int64_t n = out.numel();
    const T* src = data_.data();
    T* dst = out.data_.data();
    int64_t s = 0;
    for (int64_t o = 0; o < n; ++o) {
        dst[o] = src[s];
        for (size_t d = 0; d < nd; ++d) {
            ++ctr[d];
            s += step[d];
            if (ctr[d] < out_shape[d]) break;
            // Dimension d wrapped: undo its whole travel, then let the next dimension take one
            // step.
            s -= step[d] * out_shape[d];
            ctr[d] = 0;
        }
    }
    return out;
}

template <typename T>
Tensor<T>& Tensor<T>::masked_fill_(const Tensor<unsigned char>& mask, T value) {
    // Both checks come before the first write; the mask may repeat across the tensor but not
    // enlarge it.
    tensor_broadcast_shape(shape_, mask.shape());
    detail::check_broadcast_into(shape_, mask.shape());
    const unsigned char* m = mask.data();
    T* d = data_.data();
    // The tensor serves as both output and left operand, so the callback ignores the left offset
    // and stride and fills at o.
    detail::BroadcastLayout lay = detail::make_broadcast_layout(shape_, shape_, tensor_compute_strides(shape_), mask.shape(),
                                                                tensor_compute_strides(mask.shape()));
    detail::broadcast_for_each_run(lay, [&](int64_t o, int64_t, int64_t r, int64_t n, int64_t, int64_t rs) {
        for (int64_t k = 0; k < n; ++k) {
            if (m[r + k * rs] != 0) d[o + k] = value;
        }
    });
    return *this;
}

template <typename T>
const Tensor<T>& tensor_or_empty(const Tensor<T>* t) {
    // One instance per element type, created on first use and kept until the program ends. A
    // non-null t is returned as is and must outlive the reference.
    static const Tensor<T> empty_tensor;
    return t ? *t : empty_tensor;
}

// ------------------------------------------------------------- arithmetic

template <typename T> Tensor<T> operator+(Tensor<T> lhs, const Tensor<T>& rhs) { return detail::binary(std::move(lhs), rhs, detail::OpAdd{}); }
template <typename T> Tensor<T> operator-(Tensor<T> lhs, const Tensor<T>& rhs) { return detail::binary(std::move(lhs), rhs, detail::OpSub{}); }
template <typename T> Tensor<T> operator*(Tensor<T> lhs, const Tensor<T>& rhs) { return detail::binary(std::move(lhs), rhs, detail::OpMul{}); }
template <typename T> Tensor<T> operator/(Tensor<T> lhs, const Tensor<T>& rhs) { return detail::binary(std::move(lhs), rhs, detail::OpDiv{}); }

template <typename T> Tensor<T>& operator+=(Tensor<T>& lhs, const Tensor<T>& rhs) { return detail::compound(lhs, rhs, detail::OpAdd{}); }
template <typename T> Tensor<T>& operator-=(Tensor<T>& lhs, const Tensor<T>& rhs) { return detail::compound(lhs, rhs, detail::OpSub{}); }
template <typename T> Tensor<T>& operator*=(Tensor<T>& lhs, const Tensor<T>& rhs) { return detail::compound(lhs, rhs, detail::OpMul{}); }
template <typename T> Tensor<T>& operator/=(Tensor<T>& lhs, const Tensor<T>& rhs) { return detail::compound(lhs, rhs, detail::OpDiv{}); }

template <typename T>
Tensor<T>& operator+=(Tensor<T>& t, typename Tensor<T>::value_type s) {
    for (T& e : t.values()) e += s;
    return t;
}
template <typename T>
Tensor<T>& operator-=(Tensor<T>& t, typename Tensor<T>::value_type s) {
    for (T& e : t.values()) e -= s;
    return t;
}
template <typename T>
Tensor<T>& operator*=(Tensor<T>& t, typename Tensor<T>::value_type s) {
    for (T& e : t.values()) e *= s;
    return t;
}
template <typename T>
Tensor<T>& operator/=(Tensor<T>& t, typename Tensor<T>::value_type s) {
    for (T& e : t.values()) e /= s;
    return t;
}
// The scalar is converted to the element type first, so adding 0.5 to an int tensor adds 0.
template <typename T> Tensor<T> operator+(Tensor<T> t, typename Tensor<T>::value_type s) { t += s; return t; }
template <typename T> Tensor<T> operator-(Tensor<T> t, typename Tensor<T>::value_type s) { t -= s; return t; }
template <typename T> Tensor<T> operator*(Tensor<T> t, typename Tensor<T>::value_type s) { t *= s; return t; }
template <typename T> Tensor<T> operator/(Tensor<T> t, typename Tensor<T>::value_type s) { t /= s; return t; }
template <typename T> Tensor<T> operator+(typename Tensor<T>::value_type s, Tensor<T> t) { t += s; return t; }
template <typename T> Tensor<T> operator*(typename Tensor<T>::value_type s, Tensor<T> t) { t *= s; return t; }
template <typename T>
Tensor<T> operator-(typename Tensor<T>::value_type s, Tensor<T> t) {
    // Not expressible through -=, since the scalar is the left operand.
    for (T& e : t.values()) e = s - e;
    return t;
}
template <typename T>
Tensor<T> operator-(Tensor<T> t) {
    // For unsigned char this wraps: 1 becomes 255.
    for (T& e : t.values()) e = -e;
    return t;
}

}  // namespace sd
