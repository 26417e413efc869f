#pragma once
// sd::Tensor: the engine's n-dimensional host array, the value that crosses
// every component boundary (latents, noise, conditions, images, masks, token
// ids). Plain contiguous storage, no views, no sharing. Axes are in ggml
// order: dimension 0 is innermost.
//
// Misuse goes through sd::tensor_throw_invalid_argument, which logs one
// error line and throws std::invalid_argument.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/tensor/rng.h"

namespace sd {

// ------------------------------------------------------------ shape helpers

[[noreturn]] void tensor_throw_invalid_argument(const std::string& message);

std::string tensor_shape_to_string(const std::vector<int64_t>& shape);

// Throws the non-negative-shape message when an extent is negative.
void tensor_check_shape(const std::vector<int64_t>& shape);

// 0 for an empty shape, else the product of the extents.
int64_t tensor_numel(const std::vector<int64_t>& shape);

std::vector<int64_t> tensor_compute_strides(const std::vector<int64_t>& shape);

std::vector<int64_t> tensor_unravel_index(int64_t flat, const std::vector<int64_t>& shape);

void tensor_check_same_shape(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

// Broadcast shape of two shapes aligned at dimension 0; throws when the
// shapes are not compatible.
std::vector<int64_t> tensor_broadcast_shape(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

// Calls fn(o, l, r) for every flat output index o in ascending order with the
// matching element offsets of the two operands (extent-1 dimensions and
// missing dimensions stay at index 0). Walks with an odometer instead of one
// division per dimension, and hands dimension 0 over as a run.
template <typename Fn>
void tensor_for_each_broadcast_offset(const std::vector<int64_t>& out_shape,
                                      const std::vector<int64_t>& lhs_shape,
                                      const std::vector<int64_t>& lhs_strides,
                                      const std::vector<int64_t>& rhs_shape,
                                      const std::vector<int64_t>& rhs_strides,
                                      Fn&& fn);

template <typename T>
class Tensor;

// Shared empty tensor for optional inputs passed on by reference.
template <typename T>
const Tensor<T>& tensor_or_empty(const Tensor<T>* t);

// ------------------------------------------------------------------ Tensor

template <typename T>
class Tensor {
    static_assert(std::is_same<T, float>::value || std::is_same<T, int>::value ||
                      std::is_same<T, unsigned char>::value,
                  "sd::Tensor holds float, int or unsigned char");

public:
    using value_type = T;

    Tensor() = default;
    explicit Tensor(std::vector<int64_t> shape);
    Tensor(std::vector<int64_t> shape, std::vector<T> data);

    Tensor(const Tensor&) = default;
    Tensor& operator=(const Tensor&) = default;
    Tensor(Tensor&& other) noexcept;
    Tensor& operator=(Tensor&& other) noexcept;
    ~Tensor() = default;

    // factories
    static Tensor zeros(const std::vector<int64_t>& shape) { return Tensor(shape); }
    static Tensor ones(const std::vector<int64_t>& shape) { return full(shape, T(1)); }
    static Tensor full(const std::vector<int64_t>& shape, T value);
    static Tensor zeros_like(const Tensor& other) { return Tensor(other.shape_); }
    static Tensor ones_like(const Tensor& other) { return full(other.shape_, T(1)); }
    static Tensor full_like(const Tensor& other, T value) { return full(other.shape_, value); }
    static Tensor from_vector(std::vector<T> values);
    // Normal noise from the generator; an empty pointer throws.
    static Tensor randn(const std::vector<int64_t>& shape, const std::shared_ptr<RNG>& rng);
    static Tensor randn(const std::vector<int64_t>& shape, RNG& rng);
    static Tensor randn_like(const Tensor& other, const std::shared_ptr<RNG>& rng) { return randn(other.shape_, rng); }
    static Tensor randn_like(const Tensor& other, RNG& rng) { return randn(other.shape_, rng); }

    // accessors
    int64_t dim() const { return static_cast<int64_t>(shape_.size()); }
    int64_t numel() const { return static_cast<int64_t>(data_.size()); }
    bool empty() const { return data_.empty(); }
    const std::vector<int64_t>& shape() const { return shape_; }
    std::vector<T>& values() { return data_; }
    const std::vector<T>& values() const { return data_; }
    T* data() { return data_.data(); }
    const T* data() const { return data_.data(); }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

    // element access (checked)
    T& index(int c0, int c1, int64_t c2, int c3);
    const T& index(int c0, int c1, int64_t c2, int c3) const;
    const T& index(const std::vector<int64_t>& coords) const;
    T& index(const std::vector<int64_t>& coords);
    uint64_t offset_of(const std::vector<int64_t>& coords) const;

    // shape operations
    Tensor& reshape_(const std::vector<int64_t>& shape);
    Tensor reshape(const std::vector<int64_t>& shape) const;
    Tensor& squeeze_(size_t dim);
    Tensor squeeze(size_t dim) const;
    Tensor& unsqueeze_(size_t dim);
    Tensor unsqueeze(size_t dim) const;
    Tensor permute(const std::vector<uint64_t>& dims) const;

    // Elements where the broadcast mask is non-zero become value.
    Tensor& masked_fill_(const Tensor<unsigned char>& mask, T value);

    // Element-wise conversion to another element type (static_cast).
    template <typename U>
    Tensor<U> to() const {
        std::vector<U> out(data_.begin(), data_.end());
        return Tensor<U>(shape_, std::move(out));
    }

private:
    template <typename U>
    friend class Tensor;

    std::vector<T> data_;
    std::vector<int64_t> shape_;
};

// free factories
template <typename T>
Tensor<T> zeros(const std::vector<int64_t>& shape) { return Tensor<T>::zeros(shape); }
template <typename T>
Tensor<T> ones(const std::vector<int64_t>& shape) { return Tensor<T>::ones(shape); }
template <typename T>
Tensor<T> full(const std::vector<int64_t>& shape, T value) { return Tensor<T>::full(shape, value); }
template <typename T>
Tensor<T> zeros_like(const Tensor<T>& other) { return Tensor<T>::zeros_like(other); }
template <typename T>
Tensor<T> randn(const std::vector<int64_t>& shape, const std::shared_ptr<RNG>& rng) { return Tensor<T>::randn(shape, rng); }
template <typename T>
Tensor<T> randn(const std::vector<int64_t>& shape, RNG& rng) { return Tensor<T>::randn(shape, rng); }
template <typename T>
Tensor<T> randn_like(const Tensor<T>& other, const std::shared_ptr<RNG>& rng) { return Tensor<T>::randn_like(other, rng); }
template <typename T>
Tensor<T> randn_like(const Tensor<T>& other, RNG& rng) { return Tensor<T>::randn_like(other, rng); }

// ------------------------------------------------- broadcasting arithmetic
// Equal shapes: one pass over contiguous storage. Value forms reuse the
// left operand's storage (pass a temporary to avoid a copy). Different
// shapes: broadcast, dimensions of extent 1 repeat; shorter shapes are
// extended at their outer end.

template <typename T> Tensor<T> operator+(Tensor<T> lhs, const Tensor<T>& rhs);
template <typename T> Tensor<T> operator-(Tensor<T> lhs, const Tensor<T>& rhs);
template <typename T> Tensor<T> operator*(Tensor<T> lhs, const Tensor<T>& rhs);
template <typename T> Tensor<T> operator/(Tensor<T> lhs, const Tensor<T>& rhs);

template <typename T> Tensor<T>& operator+=(Tensor<T>& lhs, const Tensor<T>& rhs);
template <typename T> Tensor<T>& operator-=(Tensor<T>& lhs, const Tensor<T>& rhs);
template <typename T> Tensor<T>& operator*=(Tensor<T>& lhs, const Tensor<T>& rhs);
template <typename T> Tensor<T>& operator/=(Tensor<T>& lhs, const Tensor<T>& rhs);

// scalar forms (the scalar is the tensor's element type, never deduced)
template <typename T> Tensor<T>& operator+=(Tensor<T>& t, typename Tensor<T>::value_type s);
template <typename T> Tensor<T>& operator-=(Tensor<T>& t, typename Tensor<T>::value_type s);
template <typename T> Tensor<T>& operator*=(Tensor<T>& t, typename Tensor<T>::value_type s);
template <typename T> Tensor<T>& operator/=(Tensor<T>& t, typename Tensor<T>::value_type s);
template <typename T> Tensor<T> operator+(Tensor<T> t, typename Tensor<T>::value_type s);
template <typename T> Tensor<T> operator-(Tensor<T> t, typename Tensor<T>::value_type s);
template <typename T> Tensor<T> operator*(Tensor<T> t, typename Tensor<T>::value_type s);
template <typename T> Tensor<T> operator/(Tensor<T> t, typename Tensor<T>::value_type s);
template <typename T> Tensor<T> operator+(typename Tensor<T>::value_type s, Tensor<T> t);
template <typename T> Tensor<T> operator*(typename Tensor<T>::value_type s, Tensor<T> t);
// s - t: element i is s minus element i of t.
template <typename T> Tensor<T> operator-(typename Tensor<T>::value_type s, Tensor<T> t);
// unary minus
template <typename T> Tensor<T> operator-(Tensor<T> t);

}  // namespace sd

#include "core/tensor/tensor_impl.h"
