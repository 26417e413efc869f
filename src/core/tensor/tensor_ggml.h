#pragma once
// Host copies of ggml tensors. The host shape keeps ggml's extents up to
// ggml_n_dims, so trailing extents of 1 are dropped ([64, 64, 4, 1] comes
// back as [64, 64, 4]).

#include <cstdint>
#include <vector>

#include "core/tensor/tensor.h"
#include "ggml.h"

namespace sd {

// ggml element type that matches a host element type.
template <typename T>
struct GgmlTypeOf;
template <>
struct GgmlTypeOf<float> {
    static constexpr ggml_type value = GGML_TYPE_F32;
};
template <>
struct GgmlTypeOf<int> {
    static constexpr ggml_type value = GGML_TYPE_I32;
};
template <>
struct GgmlTypeOf<unsigned char> {
    static constexpr ggml_type value = GGML_TYPE_I8;
};

// First ggml_n_dims(t) extents of t; t must not be null.
std::vector<int64_t> shape_from_ggml(const ggml_tensor* t);

namespace detail {
// Copies ggml_nbytes(t) bytes of t (host data or any backend buffer).
void copy_ggml_bytes(const ggml_tensor* t, void* dst);
}

// New host tensor with t's host shape and a copy of its data; an empty
// tensor for a null t. A mismatching element type aborts: callers always
// pass results of the matching type.
template <typename T>
Tensor<T> make_sd_tensor_from_ggml(const ggml_tensor* t) {
    if (t == nullptr) {
        return {};
    }
    GGML_ASSERT(ggml_is_contiguous(t));
    if (t->type != GgmlTypeOf<T>::value) {
        GGML_ABORT("ggml tensor type does not match sd::Tensor type");
    }
    Tensor<T> out(shape_from_ggml(t));
    if (out.numel() > 0) {
        GGML_ASSERT(ggml_nbytes(t) == static_cast<size_t>(out.numel()) * sizeof(T));
        detail::copy_ggml_bytes(t, out.data());
    }
    return out;
}

}  // namespace sd
