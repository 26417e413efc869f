// Writes zip archives of stored (uncompressed) entries, as the PyTorch
// checkpoint format holds them; enough for test files, with no dependency
// beyond zlib's CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qd_test {

struct ZipEntry {
    std::string name;
    const void* data = nullptr;
    size_t size      = 0;
};

// Entries above 4 GiB or archives of more than 65535 entries are refused
// (no ZIP64 records are written).
bool write_stored_zip(const std::string& path, const std::vector<ZipEntry>& entries, std::string* error);

// A PyTorch zip checkpoint as torch.save lays it out: the state-dict pickle,
// storage i under data/i, and the format version.
bool write_torch_archive(const std::string& path, const std::vector<uint8_t>& pickle,
                         const std::vector<std::vector<uint8_t>>& storages, std::string* error);

}  // namespace qd_test
