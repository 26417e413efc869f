#pragma once
// Small helpers shared by the model file readers and writers: overflow-safe
// arithmetic and type validation. Everything a file says is untrusted.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "ggml.h"
#include "core/tensor/tensor_storage.h"

namespace sd::model_io {

inline bool checked_add(uint64_t a, uint64_t b, uint64_t& out) {
    if (a > std::numeric_limits<uint64_t>::max() - b) {
        return false;
    }
    out = a + b;
    return true;
}

inline bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
        return false;
    }
    out = a * b;
    return true;
}

// True when the path names a regular file (after following links). Pipes,
// sockets and devices are never opened as model files: a read from a FIFO
// with no writer blocks forever.
inline bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::u8path(path), ec) && !ec;
}

// The current size of the file at path; false when it cannot be queried.
inline bool current_file_size(const std::string& path, uint64_t& size) {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(std::filesystem::u8path(path), ec);
    if (ec) {
        return false;
    }
    size = static_cast<uint64_t>(n);
    return true;
}

// A failure text followed by the system's reason, when it gave one.
inline std::string with_reason(const std::string& text, const std::string& reason) {
    return reason.empty() ? text : text + ": " + reason;
}

// True when [offset, offset + length) lies inside a buffer of `size` bytes.
inline bool range_inside(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

// A ggml type id that names a real type with a usable block layout (ids of
// removed types and ids past the end are refused).
inline bool is_valid_ggml_type(int64_t type) {
    if (type < 0 || type >= GGML_TYPE_COUNT) {
        return false;
    }
    const ggml_type_traits* traits = ggml_get_type_traits((ggml_type)type);
    return traits != nullptr && traits->blck_size > 0 && traits->type_size > 0;
}

// Byte size of `n_dims` extents of `type`: the element count times the type
// size over the block size. Fails on a negative extent, a product beyond
// 2^63 - 1 or an element count that is not a whole number of blocks.
inline bool tensor_byte_size(ggml_type type, const int64_t* ne, int n_dims, uint64_t& nbytes) {
    if (!is_valid_ggml_type(type)) {
        return false;
    }
    uint64_t count = 1;
    for (int i = 0; i < n_dims; i++) {
        if (ne[i] < 0) {
            return false;
        }
        if (!checked_mul(count, (uint64_t)ne[i], count) || count > (uint64_t)INT64_MAX) {
            return false;
        }
    }
    const uint64_t blck = (uint64_t)ggml_blck_size(type);
    const int64_t ne0 = n_dims > 0 ? ne[0] : 1;
    if (ne0 % (int64_t)blck != 0) {
        return false;
    }
    uint64_t bytes = 0;
    if (!checked_mul(count / blck, (uint64_t)ggml_type_size(type), bytes) || bytes > (uint64_t)INT64_MAX) {
        return false;
    }
    nbytes = bytes;
    return true;
}

// Stores `text` in *error when the caller asked for a reason.
inline void set_error(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
}

// Stored byte count of a PyTorch checkpoint record: halved for float8
// sources, doubled for 8-byte sources. False when it does not fit in 63 bits.
inline bool stored_byte_count(const TensorStorage& ts, uint64_t& n) {
    uint64_t bytes = 0;
    if (!tensor_byte_size(ts.type, ts.ne, 5, bytes)) {
        return false;
    }
    if (ts.is_f8_e4m3 || ts.is_f8_e5m2) {
        bytes /= 2;
    } else if (ts.is_f64 || ts.is_i64) {
        if (bytes > (uint64_t)INT64_MAX / 2) {
            return false;
        }
        bytes *= 2;
    }
    n = bytes;
    return true;
}

}  // namespace sd::model_io
