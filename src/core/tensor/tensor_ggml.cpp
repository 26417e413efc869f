/*
 * Reads the extents and the raw bytes of a ggml tensor into host memory, whether or not a backend
 * buffer holds them.
 */
#include "core/tensor/tensor_ggml.h"

#include <cstring>

#include "ggml-backend.h"

namespace sd {

std::vector<int64_t> shape_from_ggml(const ggml_tensor* t) {
    const int n = ggml_n_dims(t);
    std::vector<int64_t> shape;
    shape.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        shape.push_back(t->ne[i]);
    }
    return shape;
}

namespace detail {

void copy_ggml_bytes(const ggml_tensor* t, void* dst) {
    const size_t nbytes = ggml_nbytes(t);
    if (t->buffer != nullptr) {
        // Backend memory may not be addressable by the host, so the backend performs the copy.
        ggml_backend_tensor_get(t, dst, 0, nbytes);
    } else {
        GGML_ASSERT(t->data != nullptr);
        std::memcpy(dst, t->data, nbytes);
    }
}

}  // namespace detail

}  // namespace sd
