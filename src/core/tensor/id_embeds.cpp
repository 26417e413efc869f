/*
 * Loads a float tensor by walking a binary file front to back: fixed header, extents, name,
 * elements. A running offset counts the bytes already consumed, and every length taken from the
 * file is compared with what is left before it drives an allocation, a seek or a read. Failures
 * leave by exception, so a caller gets either a completely filled tensor or none.
 */
#include "core/tensor/id_embeds.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace sd {

namespace {

// Builds the value from single bytes, so neither the host's byte order nor the alignment of p
// matters. The bytes 01 02 00 00 give 1 + 2 * 256 = 513.
int32_t le_i32(const unsigned char* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

}  // namespace

template <>
Tensor<float> load_tensor_from_file_as_tensor<float>(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        throw std::runtime_error("failed to open tensor file: " + path);
    }
    file.seekg(0, std::ios::end);
    const std::streamoff file_size = file.tellg();
    file.seekg(0, std::ios::beg);
    // tellg reports failure as -1, which has to be caught before the cast to uint64_t would turn
    // it into a huge size.
    if (file_size < 0 || !file) {
        throw std::runtime_error("failed to open tensor file: " + path);
    }
    const uint64_t size = static_cast<uint64_t>(file_size);

    unsigned char header[12];
    if (size < sizeof(header) || !file.read(reinterpret_cast<char*>(header), sizeof(header))) {
        throw std::runtime_error("incomplete tensor file header: " + path);
    }
    const int32_t n_dims = le_i32(header);
    const int32_t name_len = le_i32(header + 4);
    const int32_t type = le_i32(header + 8);
    if (type != 0) {
        throw std::invalid_argument("tensor file type does not match requested sd::Tensor type");
    }
    if (n_dims < 0) {
        throw std::length_error("tensor file has a negative dimension count: " + path);
    }
    const std::string incomplete = "incomplete tensor file data: " + path;
    uint64_t offset = sizeof(header);
    // Extents must fit in the file before the shape is allocated.
    if (uint64_t(n_dims) * 4 > size - offset) {
        throw std::runtime_error(incomplete);
    }
    std::vector<unsigned char> raw(static_cast<size_t>(n_dims) * 4);
    if (n_dims > 0 && !file.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()))) {
        throw std::runtime_error(incomplete);
    }
    offset += raw.size();
    std::vector<int64_t> shape(static_cast<size_t>(n_dims), 1);
    for (int32_t i = 0; i < n_dims; ++i) {
        shape[static_cast<size_t>(i)] = le_i32(raw.data() + 4 * i);
    }
    // Negative extents must be refused here, because the size check below casts each extent to
    // uint64_t.
    tensor_check_shape(shape);

    if (name_len < 0 || uint64_t(name_len) > size - offset) {
        throw std::runtime_error(incomplete);
    }
    file.seekg(name_len, std::ios::cur);
    offset += static_cast<uint64_t>(name_len);

    // Element count and byte count, refusing overflow and anything beyond
    // the end of the file.
    const uint64_t remaining = size - offset;
    uint64_t count = n_dims == 0 ? 0 : 1;
    for (int64_t e : shape) {
        if (e == 0) {
            count = 0;
            break;
        }
        // Dividing instead of multiplying keeps the test itself from wrapping. With 40 bytes left,
        // 10 floats fit: extents 3 and 4 pass 1 > 10 / 3, then fail on 3 > 10 / 4.
        if (count > remaining / 4 / static_cast<uint64_t>(e)) {
            throw std::runtime_error(incomplete);
        }
        count *= static_cast<uint64_t>(e);
    }
    if (count > remaining / 4) {
        throw std::runtime_error(incomplete);
    }
    Tensor<float> tensor(shape);
    if (count > 0) {
        std::vector<unsigned char> bytes(static_cast<size_t>(count) * 4);
        if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
            throw std::runtime_error(incomplete);
        }
        float* d = tensor.data();
        for (uint64_t i = 0; i < count; ++i) {
            // The integer carries the float's bit pattern, and memcpy moves it across without a
            // numeric conversion.
            const uint32_t u = static_cast<uint32_t>(le_i32(bytes.data() + 4 * i));
            std::memcpy(d + i, &u, 4);
        }
    }
    return tensor;
}

}  // namespace sd
