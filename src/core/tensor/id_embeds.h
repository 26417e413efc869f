#pragma once
// Reader of the small tensor file that holds identity embeddings:
// little-endian int32 n_dims, name_len, type (0 = float32), n_dims int32
// extents (innermost first), name_len name bytes, then the float32 elements.
// Every field is checked against the file size before anything is
// allocated or read.

#include <string>

#include "core/tensor/tensor.h"

namespace sd {

// Throws std::runtime_error ("failed to open tensor file: ",
// "incomplete tensor file header: ", "incomplete tensor file data: " + path),
// std::invalid_argument for a type other than float or a negative extent,
// std::length_error for a negative dimension count.
template <typename T>
Tensor<T> load_tensor_from_file_as_tensor(const std::string& path);

template <>
Tensor<float> load_tensor_from_file_as_tensor<float>(const std::string& path);

}  // namespace sd
