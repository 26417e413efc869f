// The POSIX side of the platform layer.
#ifndef _WIN32

#include "core/platform/platform.h"
#include "core/platform/platform_detail.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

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

std::unique_ptr<ReadOnlyFile> ReadOnlyFile::open(const std::string& path, std::string* error) {
    // O_NONBLOCK: an open of a FIFO without a writer (or of some devices)
    // would otherwise wait for ever. What was opened is then checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (error) {
            *error = "failed to open '" + path + "': " + std::strerror(errno);
        }
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        if (error) {
            *error = "failed to open '" + path + "': " + std::strerror(e);
        }
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (error) {
            *error = "'" + path + "' is not a regular file";
        }
        return nullptr;
    }
    // A regular file reads the same either way; later reads wait as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    std::unique_ptr<ReadOnlyFile> f(new ReadOnlyFile());
    f->path_ = path;
    f->size_ = static_cast<uint64_t>(st.st_size);
    f->fd_ = fd;
    return f;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool ReadOnlyFile::current_size(uint64_t& size) const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

int64_t ReadOnlyFile::read_at(void* dst, uint64_t length, uint64_t offset, std::string* error) const {
    uint8_t* out = static_cast<uint8_t*>(dst);
    uint64_t done = 0;
    while (done < length) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - done, uint64_t(1) << 30));
        const ssize_t got = ::pread(fd_, out + done, chunk, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (error) {
                *error = std::strerror(errno);
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<uint64_t>(got);
    }
    return static_cast<int64_t>(done);
}

std::unique_ptr<MappedFile> MappedFile::open(const std::string& path, std::string* error, bool copy_on_write) {
    std::unique_ptr<ReadOnlyFile> file = ReadOnlyFile::open(path, error);
    return file ? map(*file, error, copy_on_write) : nullptr;
}

std::unique_ptr<MappedFile> MappedFile::map(const ReadOnlyFile& file, std::string* error, bool copy_on_write) {
    std::unique_ptr<MappedFile> mf(new MappedFile());
    mf->size_ = file.size();
    if (mf->size_ > 0) {
        void* p = copy_on_write ? ::mmap(nullptr, mf->size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, file.fd_, 0)
                                : ::mmap(nullptr, mf->size_, PROT_READ, MAP_SHARED, file.fd_, 0);
        if (p == MAP_FAILED) {
            if (error) {
                *error = "failed to map '" + file.path() + "': " + std::strerror(errno);
            }
            return nullptr;
        }
        mf->data_ = static_cast<const uint8_t*>(p);
    }
    return mf;
}

namespace detail {

std::string last_error_text() { return std::strerror(errno); }

bool inspect_output(const std::string& path, bool& exists, int& mode, std::string& reason) {
    exists = false;
    mode = -1;
    // Opened for writing, without O_TRUNC and without blocking: a FIFO with
    // no reader fails at once (ENXIO), one with a reader opens and is
    // refused below; nothing of an existing file changes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return true;  // a new file; whether its folder takes it is tried next
        }
        struct stat st;
        reason = errno == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) ? "not a regular file"
                                                                                            : std::strerror(errno);
        return false;
    }
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) {
        reason = "not a regular file";
        return false;
    }
    exists = true;
    mode = static_cast<int>(st.st_mode & 07777);
    return true;
}

namespace {

// A stream over a new file's descriptor, with the permissions of the file it
// replaces (mode < 0: a new file's); on failure the descriptor is closed and
// errno kept.
std::FILE* stream_for_new_file(int fd, int mode) {
    if (mode >= 0) {
        ::fchmod(fd, static_cast<mode_t>(mode));
    }
    std::FILE* f = ::fdopen(fd, "w+b");
    if (f == nullptr) {
        const int e = errno;
        ::close(fd);
        errno = e;
    }
    return f;
}

}  // namespace

std::FILE* create_new_file(const std::string& path, int mode, std::string& reason) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    std::FILE* f = stream_for_new_file(fd, mode);
    if (f == nullptr) {
        const int e = errno;
        reason = std::strerror(e);
        ::unlink(path.c_str());
        errno = e;
    }
    return f;
}

bool seek_to(std::FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EFBIG;
        return false;
    }
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool flush_to_disk(std::FILE* file, std::string& reason) {
    errno = 0;
    if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) {
        reason = errno != 0 ? std::strerror(errno) : "";
        return false;
    }
    return true;
}

bool rename_over(const std::string& from, const std::string& to, std::string& reason) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

void remove_created(const std::string& path) { ::unlink(path.c_str()); }

void sync_directory_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool file_identity(const std::string& path, uint64_t& device, uint64_t& index) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return false;
    }
    device = static_cast<uint64_t>(st.st_dev);
    index = static_cast<uint64_t>(st.st_ino);
    return true;
}

std::FILE* create_unnamed_in(const std::string& folder, int mode) {
#ifdef O_TMPFILE
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    return fd < 0 ? nullptr : stream_for_new_file(fd, mode);
#else
    (void)folder;
    (void)mode;
    errno = EOPNOTSUPP;
    return nullptr;
#endif
}

int link_unnamed_over(std::FILE* file, const std::string& temp, const std::string& dest, std::string& reason) {
    // Every signal that can be caught waits until the name is in place: one
    // taken between the link and the rename would leave the temporary name.
    // Faults raised by this thread itself cannot wait and are left alone.
    sigset_t held, old;
    sigfillset(&held);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) {
        sigdelset(&held, s);
    }
    pthread_sigmask(SIG_BLOCK, &held, &old);
    const int fd = ::fileno(file);
    const std::string by_proc = "/proc/self/fd/" + std::to_string(fd);
    int rc = ::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW);
    int err = rc == 0 ? 0 : errno;
#ifdef AT_EMPTY_PATH
    // Without /proc the descriptor itself can be linked (a privilege some
    // systems require for it).
    if (rc != 0 && err != EEXIST) {
        rc = ::linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH);
        if (rc == 0 || errno == EEXIST) {
            err = rc == 0 ? 0 : EEXIST;
        }
    }
#endif
    int result = err == 0 || err == EEXIST ? err : -1;
    if (err == 0 && ::rename(temp.c_str(), dest.c_str()) != 0) {
        err = errno;
        ::unlink(temp.c_str());
        result = err == EEXIST || err <= 0 ? EIO : err;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) {
        reason = std::strerror(err);
    }
    return result;
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

}  // namespace detail

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        ::munmap(const_cast<uint8_t*>(data_), size_);
    }
}

}  // namespace sd::platform

#endif  // !_WIN32
