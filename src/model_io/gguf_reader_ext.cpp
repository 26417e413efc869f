/*
 * Parses a GGUF header by hand from a stream: magic, version and counts, then the key-value
 * entries, then the tensor infos, and last the start of the data section. load() drives this
 * order, and it cannot be changed, since each part begins where the one before ended. Nearly every
 * length is compared with remaining(), the bytes left in the file, before it leads to an
 * allocation, a seek or a loop. The alignment picked up by read_metadata decides where load()
 * places the data section, against which the tensor ranges are finally checked.
 */
#include "model_io/gguf_reader_ext.h"

#include <cinttypes>
#include <fstream>
#include <new>

#include "core/platform/platform.h"
#include "core/platform/util.h"
#include "model_io/model_io_util.h"

using namespace sd::model_io;

namespace {

// Builds the value from its last byte down to its first, so the result does not depend on the byte
// order of the host: 20 00 00 00 (hex) gives 32. A short read returns false and leaves value
// untouched.
template <typename T>
bool read_le(std::istream& in, T& value) {
    unsigned char buf[sizeof(T)];
    in.read((char*)buf, sizeof(T));
    if (!in) {
        return false;
    }
    uint64_t v = 0;
    for (int i = (int)sizeof(T) - 1; i >= 0; i--) {
        v = (v << 8) | buf[i];
    }
    value = (T)v;
    return true;
}

// Fixed byte width of a GGUF value type; 0 for strings and arrays.
uint64_t fixed_width(uint32_t type) {
    switch (type) {
        case 0:
        case 1:
        case 7:
            return 1;
        case 2:
        case 3:
            return 2;
        case 4:
        case 5:
        case 6:
            return 4;
        case 10:
        case 11:
        case 12:
            return 8;
        // Ids above 12 end up here as well, so a caller must refuse them first; a width of 0 alone
        // does not tell them from strings and arrays.
        default:
            return 0;
    }
}

}  // namespace

// A failed stream, or a position past the known size, counts as nothing left. That makes length
// checks fail and keeps the subtraction from wrapping.
uint64_t GGUFReader::remaining(std::istream& in) const {
    std::streamoff pos = in.tellg();
    if (!in || pos < 0 || (uint64_t)pos > file_size_) {
        return 0;
    }
    return file_size_ - (uint64_t)pos;
}

bool GGUFReader::skip_bytes(std::istream& in, uint64_t n) {
    // Tested before the seek, because seeking a file stream beyond its end need not fail by
    // itself. The bound also keeps n small enough for the signed stream offset.
    if (n > remaining(in)) {
        return false;
    }
    in.seekg((std::streamoff)n, std::ios::cur);
    return (bool)in;
}

bool GGUFReader::skip_value(std::istream& in, uint32_t type, int depth) {
    // An unknown id has no known width. Skipping 0 bytes for it would leave the stream inside the
    // value, and what follows would be read as the next key.
    if (type > 12) {
        LOG_ERROR("Unknown metadata type=%u", type);
        return false;
    }
    if (type == 8) {
        uint64_t len = 0;
        return read_le(in, len) && skip_bytes(in, len);
    }
    if (type == 9) {
        // Nested arrays recurse with depth + 1 from 0 at the top, so this bounds the stack that a
        // file can make the reader use: eight levels are read, a ninth is refused.
        if (depth >= MAX_ARRAY_DEPTH) {
            LOG_ERROR("metadata arrays nested too deeply");
            return false;
        }
        uint32_t elem_type = 0;
        uint64_t count = 0;
        if (!read_le(in, elem_type) || !read_le(in, count)) {
            return false;
        }
        if (elem_type > 12) {
            LOG_ERROR("Unknown metadata type=%u", elem_type);
            return false;
        }
        const uint64_t width = fixed_width(elem_type);
        if (width > 0) {
            uint64_t total = 0;
            // Elements of fixed width are skipped in one step. The product must be checked: a
            // count of 2^62 with a width of 8 would wrap to 0, and the skip would succeed without
            // moving.
            return checked_mul(count, width, total) && skip_bytes(in, total);
        }
        // Every string or nested array takes at least 8 bytes: a count larger
        // than that allows cannot be genuine, and must not drive a long loop.
        if (count > remaining(in) / 8) {
            return false;
        }
        // Strings and inner arrays carry their own lengths, so they can only be passed one at a
        // time.
        for (uint64_t i = 0; i < count; i++) {
            if (!skip_value(in, elem_type, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    return skip_bytes(in, fixed_width(type));
}

// Expects the stream at the start of an entry and leaves it just after the value. Entries follow
// each other without separators, so a value not consumed in full would spoil all that come after
// it.
bool GGUFReader::read_metadata(std::istream& in) {
    if (file_size_ == 0) {
        // Called on a stream that load() did not open: take its size once.
        std::streamoff pos = in.tellg();
        in.seekg(0, std::ios::end);
        std::streamoff end = in.tellg();
        in.seekg(pos, std::ios::beg);
        if (!in || pos < 0 || end < 0) {
            return false;
        }
        file_size_ = (uint64_t)end;
    }
    uint64_t key_len = 0;
    // The length is bounded by the limit and by the bytes left before the string is allocated from
    // it.
    if (!read_le(in, key_len) || key_len > MAX_KEY_LENGTH || key_len > remaining(in)) {
        return false;
    }
    std::string key(key_len, '\0');
    if (key_len > 0) {
        in.read(&key[0], (std::streamsize)key_len);
    }
    uint32_t type = 0;
    if (!in || !read_le(in, type)) {
        return false;
    }
    // The alignment is taken only when it is stored as a uint32, as the
    // format defines it; any other declared type is skipped like any value.
    if (key == "general.alignment" && type == 4) {
        uint32_t value = 0;
        if (!read_le(in, value)) {
            return false;
        }
        // A power of two shares no bit with the number below it: 64 & 63 is 0, while 48 & 47 is 32
        // and is refused. Zero needs its own test, as it would pass the bit test and later be a
        // divisor in load(). A refused value leaves the alignment as it was, and reading goes on.
        if (value != 0 && (value & (value - 1)) == 0) {
            alignment = value;
            LOG_DEBUG("Found alignment: %zu", alignment);
        } else {
            LOG_ERROR("Invalid alignment value %u, fallback to default %zu", value, alignment);
        }
        return (bool)in;
    }
    if (key == "general.alignment") {
        LOG_WARN("ignoring general.alignment of metadata type %u", type);
    }
    if (key == "general.architecture" && type == 8) {  // a string: 64-bit length, then the bytes
        uint64_t len = 0;
        if (!read_le(in, len) || len > MAX_NAME_LENGTH || len > remaining(in)) {
            return false;
        }
        architecture.assign(len, '\0');
        if (len > 0) {
            in.read(&architecture[0], (std::streamsize)len);
        }
        return (bool)in;
    }
    if (!skip_value(in, type, 0)) {
        return false;
    }
    return (bool)in;
}

bool GGUFReader::load(const std::string& path) {
    try {
        sd::platform::FileInputStream in(path);
        if (!in) {
            LOG_ERROR("%s", in.open_error().c_str());
            return false;
        }
        in.seekg(0, std::ios::end);
        std::streamoff end = in.tellg();
        in.seekg(0, std::ios::beg);
        if (!in || end < 0) {
            LOG_ERROR("failed to open '%s'", path.c_str());
            return false;
        }
        // Must be set before the first call of remaining(), which measures against it.
        file_size_ = (uint64_t)end;

        char magic[4];
        in.read(magic, 4);
        if (!in || magic[0] != 'G' || magic[1] != 'G' || magic[2] != 'U' || magic[3] != 'F') {
            LOG_ERROR("not a valid GGUF file");
            return false;
        }
        uint32_t version = 0;
        uint64_t tensor_count = 0, kv_count = 0;
        // The version is only logged; both counts are read as 64-bit numbers whatever it says.
        if (!read_le(in, version) || !read_le(in, tensor_count) || !read_le(in, kv_count)) {
            return false;
        }
        LOG_DEBUG("GGUF v%u, tensor_count=%llu, metadata_kv_count=%llu", version, (unsigned long long)tensor_count,
                  (unsigned long long)kv_count);

        // Each key-value entry takes at least 12 bytes, each tensor info at
        // least 24: counts beyond what the file can hold are refused before
        // any loop or allocation depends on them.
        if (kv_count > remaining(in) / 12) {
            LOG_ERROR("read meta data failed");
            return false;
        }
        for (uint64_t i = 0; i < kv_count; i++) {
            if (!read_metadata(in)) {
                LOG_ERROR("read meta data failed");
                return false;
            }
        }

        tensors.clear();
        // 24 bytes are the name length (8), dimension count (4), type (4) and offset (8) of an
        // info with an empty name and no extents. With 2400 bytes left, at most 100 tensors are
        // accepted, which also bounds the reserve below.
        if (tensor_count > remaining(in) / 24) {
            LOG_ERROR("%s", "read tensor name length failed");
            return false;
        }
        // Empties the list on failure, so that a caller never sees part of a directory.
        auto fail = [&](const char* message) {
            LOG_ERROR("%s", message);
            tensors.clear();
            return false;
        };
        tensors.reserve((size_t)tensor_count);
        for (uint64_t t = 0; t < tensor_count; t++) {
            GGUFTensorInfo info;
            uint64_t name_len = 0;
            if (!read_le(in, name_len) || name_len > MAX_NAME_LENGTH) {
                return fail("read tensor name length failed");
            }
            if (name_len > remaining(in)) {
                return fail("read tensor name failed");
            }
            info.name.assign(name_len, '\0');
            if (name_len > 0) {
                in.read(&info.name[0], (std::streamsize)name_len);
            }
            if (!in) {
                return fail("read tensor name failed");
            }
            uint32_t n_dims = 0;
            if (!read_le(in, n_dims) || n_dims > MAX_DIMS) {
                return fail("read tensor dims failed");
            }
            std::vector<int64_t> shape(n_dims);
            for (uint32_t d = 0; d < n_dims; d++) {
                if (!read_le(in, shape[d])) {
                    return fail("read tensor shape failed");
                }
                // The extent is stored as 64 bits, and one with the top bit set arrives here as a
                // negative number.
                if (shape[d] < 0) {
                    return fail("invalid tensor shape");
                }
            }
            uint32_t type = 0;
            if (!read_le(in, type)) {
                return fail("read tensor type failed");
            }
            if (!is_valid_ggml_type((int64_t)type)) {
                return fail("invalid tensor type");
            }
            info.type = (int32_t)type;
            if (!read_le(in, info.offset)) {
                return fail("read tensor offset failed");
            }
            // Extents from the fourth on are multiplied into one, as ggml tensors have four: {2,
            // 3, 4, 5, 6} becomes {2, 3, 4, 30}. The element count stays the same, and so does the
            // first extent, on which the block size check depends. The limit keeps the product
            // valid as a signed extent.
            if (shape.size() > 4) {
                uint64_t folded = (uint64_t)shape[3];
                for (size_t d = 4; d < shape.size(); d++) {
                    if (!checked_mul(folded, (uint64_t)shape[d], folded) || folded > (uint64_t)INT64_MAX) {
                        return fail("invalid tensor shape");
                    }
                }
                shape[3] = (int64_t)folded;
                shape.resize(4);
            }
            info.shape = std::move(shape);
            tensors.push_back(std::move(info));
        }

        std::streamoff pos = in.tellg();
        if (!in || pos < 0) {
            tensors.clear();
            return false;
        }
        uint64_t p = (uint64_t)pos;
        uint64_t aligned = 0;
        // Rounds the end of the directory up to the alignment: at position 1000 with alignment 32,
        // 1031 less its remainder 7 gives 1024. A position already aligned stays as it is. This
        // has to wait until all metadata is read, since an entry may change the alignment.
        if (!checked_add(p, alignment - 1, aligned)) {
            tensors.clear();
            return false;
        }
        aligned -= aligned % alignment;
        data_offset = (size_t)aligned;

        // Every tensor's bytes must lie inside the file.
        for (const GGUFTensorInfo& info : tensors) {
            // Missing extents count as 1, so a tensor without any extents is a single element.
            int64_t ne[4] = {1, 1, 1, 1};
            for (size_t d = 0; d < info.shape.size(); d++) {
                ne[d] = info.shape[d];
            }
            uint64_t nbytes = 0, start = 0;
            // The order matters: nbytes and start hold usable values only once the first two calls
            // have succeeded, and range_inside relies on both.
            if (!tensor_byte_size((ggml_type)info.type, ne, 4, nbytes) ||
                !checked_add(data_offset, info.offset, start) || !range_inside(start, nbytes, file_size_)) {
                LOG_ERROR("tensor '%s' lies outside the file", info.name.c_str());
                tensors.clear();
                return false;
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        LOG_ERROR("out of memory while reading '%s'", path.c_str());
        tensors.clear();
        return false;
    }
}
