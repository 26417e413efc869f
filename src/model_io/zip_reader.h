#pragma once
// A small read-only zip archive reader: the central directory (with the
// ZIP64 extensions for archives and entries past 4 GiB) and entry data that
// is stored or deflate-compressed. The archive is opened once and read
// through that descriptor, never mapped: a file cut shorter while it is read
// gives a failed read that names it, not a dead process. Every offset and
// size the archive states is checked against the file before it is used.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/platform.h"

namespace sd::model_io {

struct ZipEntry {
    std::string name;  // raw bytes of the stored name
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t size = 0;
    uint64_t header_offset = 0;  // of the entry's local header
};

class ZipReader {
public:
    static constexpr uint16_t STORED = 0;
    static constexpr uint16_t DEFLATED = 8;

    // Null (and *error set when given) when the file cannot be opened or is
    // not a well-formed zip archive.
    static std::unique_ptr<ZipReader> open(const std::string& path, std::string* error = nullptr);

    // Entries in central-directory order; the position is the entry index.
    const std::vector<ZipEntry>& entries() const { return entries_; }

    // Index of the first entry with exactly this name, or -1.
    int64_t find(const std::string& name) const;

    // Copies bytes [offset, offset + n) of the uncompressed entry into dst.
    // Stored entries are copied directly; deflated ones are inflated from
    // their start, keeping nothing before `offset`. A read that covers the
    // whole entry also checks its CRC-32.
    bool read(size_t index, uint64_t offset, void* dst, uint64_t n, std::string* error = nullptr) const;

    const std::string& path() const { return path_; }

private:
    ZipReader() = default;
    bool parse(std::string* error);
    // Start of the entry's data inside the file, after its local header.
    bool data_start(const ZipEntry& e, uint64_t& start, std::string* error) const;
    // Exactly n bytes at offset of the file into out.
    bool bytes_at(uint64_t offset, uint64_t n, std::vector<uint8_t>& out, std::string* error) const;

    std::string path_;
    std::unique_ptr<sd::platform::ReadOnlyFile> file_;
    std::vector<ZipEntry> entries_;
};

}  // namespace sd::model_io
