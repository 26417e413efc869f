// The POSIX side of the platform layer.
#ifndef _WIN32

#include "core/platform/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sd::platform {

std::filesystem::path native_path(const std::string& path) { return std::filesystem::path(path); }

std::FILE* open_file(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

PathKind path_kind(const std::string& path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return PathKind::missing;
    }
    return S_ISDIR(st.st_mode) ? PathKind::directory : PathKind::file;
}

std::unique_ptr<MappedFile> MappedFile::open(const std::string& path, std::string* error, bool copy_on_write) {
    auto fail = [&](const char* what) -> std::unique_ptr<MappedFile> {
        if (error) {
            *error = std::string(what) + " '" + path + "': " + std::strerror(errno);
        }
        return nullptr;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail("failed to open");
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return fail("failed to query the size of");
    }
    std::unique_ptr<MappedFile> mf(new MappedFile());
    mf->size_ = static_cast<uint64_t>(st.st_size);
    if (mf->size_ > 0) {
        void* p = copy_on_write ? ::mmap(nullptr, mf->size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0)
                                : ::mmap(nullptr, mf->size_, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            int e = errno;
            ::close(fd);
            errno = e;
            return fail("failed to map");
        }
        mf->data_ = static_cast<const uint8_t*>(p);
    }
    ::close(fd);
    return mf;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        ::munmap(const_cast<uint8_t*>(data_), size_);
    }
}

}  // namespace sd::platform

#endif  // !_WIN32
