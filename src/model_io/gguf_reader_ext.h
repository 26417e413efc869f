#pragma once
// A tolerant GGUF reader for files that ggml's own reader refuses. It reads
// the tensor directory only, always with the 64-bit counts and lengths of
// GGUF versions 2 and 3, and checks every size and offset against the file.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

struct GGUFTensorInfo {
    std::string name;
    int32_t type = 0;
    std::vector<int64_t> shape;  // innermost first, at most four entries
    uint64_t offset = 0;         // relative to the data section
};

class GGUFReader {
public:
    // Bounds against damaged headers.
    static constexpr uint64_t MAX_KEY_LENGTH = 4096;
    static constexpr uint64_t MAX_NAME_LENGTH = 65536;
    static constexpr uint32_t MAX_DIMS = 16;
    static constexpr int MAX_ARRAY_DEPTH = 8;

    std::vector<GGUFTensorInfo> tensors;
    size_t data_offset = 0;
    size_t alignment = 32;
    // "general.architecture" when the file stores it as a string.
    std::string architecture;

    bool load(const std::string& path);
    // Reads one key-value entry: applies "general.alignment", keeps
    // "general.architecture", skips any other.
    bool read_metadata(std::istream& in);

private:
    uint64_t file_size_ = 0;
    bool skip_value(std::istream& in, uint32_t type, int depth);
    bool skip_bytes(std::istream& in, uint64_t n);
    uint64_t remaining(std::istream& in) const;
};
