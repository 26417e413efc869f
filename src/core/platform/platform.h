#pragma once
// The few operating-system services the engine needs, behind one small
// interface: file attribute tests and read-only memory mapping. One source
// file per system (platform_posix.cpp, platform_windows.cpp); each compiles
// to nothing on the other. Paths are UTF-8 byte strings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace sd::platform {

enum class PathKind { missing, file, directory };

// What the path names, following symbolic links; missing when it cannot be
// queried (no such path, no access).
PathKind path_kind(const std::string& path);

// The path that streams and std::filesystem should be given for a path
// string. On Windows a UTF-8 path with non-ASCII characters becomes UTF-16,
// so that it names the same file whatever the ANSI code page is; ASCII
// paths, bytes that are not UTF-8 and every path elsewhere are kept as they
// are.
std::filesystem::path native_path(const std::string& path);

// fopen for a path string, converted as native_path does.
std::FILE* open_file(const std::string& path, const char* mode);

// A read-only mapping of a whole file. Created by MappedFile::open, which
// returns null (and sets *error when given) on failure.
class MappedFile {
public:
    // copy_on_write maps the file privately and writable: writes change
    // private copies of the pages, never the file.
    static std::unique_ptr<MappedFile> open(const std::string& path, std::string* error = nullptr,
                                            bool copy_on_write = false);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }

    // A pointer to [offset, offset + length) inside the mapping, or null when
    // that range does not lie inside the file.
    const uint8_t* range(uint64_t offset, uint64_t length) const {
        return offset <= size_ && length <= size_ - offset ? data_ + offset : nullptr;
    }

private:
    MappedFile() = default;
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace sd::platform
