// File services of the platform layer that read and write the same on every
// system: exact positional reads, a stream over an open file, and the
// replacement of an output file through a temporary beside it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <streambuf>
#include <system_error>
#include <vector>

#include "core/platform/platform.h"
#include "core/platform/platform_detail.h"

namespace sd::platform {

std::string shrank_text(const std::string& path, uint64_t was, uint64_t now) {
    return "'" + path + "' shrank from " + std::to_string(was) + " to " + std::to_string(now) +
           " bytes since it was opened";
}

bool ReadOnlyFile::read_exact(void* dst, uint64_t length, uint64_t offset, std::string* error) const {
    std::string why;
    const int64_t got = read_at(dst, length, offset, &why);
    if (got >= 0 && static_cast<uint64_t>(got) == length) {
        return true;
    }
    if (error == nullptr) {
        return false;
    }
    uint64_t now = 0;
    if (got < 0) {
        *error = "failed to read '" + path_ + "': " + why;
    } else if (current_size(now) && now < size_) {
        *error = shrank_text(path_, size_, now);
    } else {
        *error = "unexpected end of '" + path_ + "'";
    }
    return false;
}

// ---------------------------------------------------------------- stream

class FileInputStream::Buffer : public std::streambuf {
public:
    explicit Buffer(std::unique_ptr<ReadOnlyFile> file) : file_(std::move(file)), data_(64 * 1024) {}
    const ReadOnlyFile* file() const { return file_.get(); }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        start_ = position();
        const int64_t got = file_ ? file_->read_at(data_.data(), data_.size(), start_) : -1;
        if (got <= 0) {
            setg(data_.data(), data_.data(), data_.data());
            return traits_type::eof();
        }
        setg(data_.data(), data_.data(), data_.data() + got);
        return traits_type::to_int_type(*gptr());
    }

    // Large reads go straight into the caller's memory.
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        std::streamsize done = 0;
        const std::streamsize buffered = egptr() - gptr();
        if (buffered > 0) {
            done = std::min(buffered, n);
            std::memcpy(s, gptr(), static_cast<size_t>(done));
            gbump(static_cast<int>(done));
        }
        if (done < n && n - done >= static_cast<std::streamsize>(data_.size()) && file_) {
            const uint64_t at = position();
            const int64_t got = file_->read_at(s + done, static_cast<uint64_t>(n - done), at);
            if (got > 0) {
                done += got;
                start_ = at + static_cast<uint64_t>(got);
                setg(data_.data(), data_.data(), data_.data());
            }
            return done;
        }
        if (done < n) {
            done += std::streambuf::xsgetn(s + done, n - done);
        }
        return done;
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        int64_t base = 0;
        if (dir == std::ios_base::cur) {
            base = static_cast<int64_t>(position());
        } else if (dir == std::ios_base::end) {
            uint64_t now = 0;
            if (!file_ || !file_->current_size(now)) {
                return pos_type(off_type(-1));
            }
            base = static_cast<int64_t>(now);
        }
        return seek_to(base + off);
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode) override { return seek_to(static_cast<off_type>(pos)); }

private:
    uint64_t position() const { return start_ + static_cast<uint64_t>(gptr() - eback()); }

    pos_type seek_to(int64_t target) {
        if (target < 0 || !file_) {
            return pos_type(off_type(-1));
        }
        start_ = static_cast<uint64_t>(target);
        setg(data_.data(), data_.data(), data_.data());
        return pos_type(off_type(target));
    }

    std::unique_ptr<ReadOnlyFile> file_;
    std::vector<char> data_;
    uint64_t start_ = 0;  // file offset of eback()
};

FileInputStream::FileInputStream(const std::string& path) : std::istream(nullptr) {
    std::unique_ptr<ReadOnlyFile> file = ReadOnlyFile::open(path, &open_error_);
    const bool opened = file != nullptr;
    buffer_.reset(new Buffer(std::move(file)));
    rdbuf(buffer_.get());
    if (!opened) {
        setstate(std::ios_base::failbit);
    }
}

FileInputStream::~FileInputStream() = default;

const ReadOnlyFile* FileInputStream::file() const { return buffer_->file(); }

// ---------------------------------------------------------------- output

namespace {

// The entry a write replaces: a symbolic link is followed to its target, so
// that the link stays and the file it names gets the new content.
bool resolve_destination(const std::string& path, std::string& dest, std::string& reason) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path p = native_path(path);
    if (!fs::is_symlink(fs::symlink_status(p, ec))) {
        dest = path;
        return true;
    }
    const fs::path target = fs::weakly_canonical(p, ec);
    if (ec) {
        reason = ec.message();
        return false;
    }
    dest = target.u8string();
    return true;
}

// A fresh name beside `dest` that no other writer (thread or process) uses.
std::string temporary_beside(const std::string& dest) {
    static std::atomic<unsigned long> counter{0};
    const size_t slash = dest.find_last_of("/\\");
    const std::string dir = slash == std::string::npos ? std::string() : dest.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? dest : dest.substr(slash + 1);
    const auto tick = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
    return dir + "." + base + "." + std::to_string(detail::process_id()) + "." +
           std::to_string(counter.fetch_add(1)) + "." + std::to_string(tick % 1000000) + ".tmp";
}

// Creates the temporary for dest, retrying a few names when one is taken.
std::FILE* create_temporary(const std::string& dest, int mode, std::string& temp, std::string& reason) {
    for (int attempt = 0; attempt < 8; attempt++) {
        temp = temporary_beside(dest);
        std::FILE* f = detail::create_new_file(temp, mode, reason);
        if (f != nullptr) {
            return f;
        }
        if (errno != EEXIST) {
            return nullptr;
        }
    }
    return nullptr;
}

// The destination of path checked as an output and a new temporary file
// beside it (null, with the reason, when either fails).
std::FILE* open_temporary_for(const std::string& path, std::string& dest, std::string& temp, std::string& reason) {
    if (!resolve_destination(path, dest, reason)) {
        return nullptr;
    }
    bool exists = false;
    int mode = -1;
    if (!detail::inspect_output(dest, exists, mode, reason)) {
        return nullptr;
    }
    return create_temporary(dest, mode, temp, reason);
}

}  // namespace

bool output_file_writable(const std::string& path, std::string& reason) {
    // The file is written beside the destination: that directory must take
    // a new file. The probe is removed at once.
    std::string dest, temp;
    std::FILE* f = open_temporary_for(path, dest, temp, reason);
    if (f == nullptr) {
        return false;
    }
    std::fclose(f);
    detail::remove_created(temp);
    return true;
}

bool replace_file(const std::string& path, const void* data, size_t length, WriteFn write, std::string& reason) {
    reason.clear();
    std::string dest, temp;
    std::FILE* f = open_temporary_for(path, dest, temp, reason);
    if (f == nullptr) {
        return false;
    }
    errno = 0;
    const size_t written = write(data, 1, length, f);
    const int write_errno = errno;
    bool ok = written == length;
    if (!ok) {
        reason = write_errno != 0 ? std::strerror(write_errno) : "";
    }
    // The data reaches the disk before the name: a crash leaves the old
    // file or the whole new one, never an empty or cut one.
    if (ok && !detail::flush_to_disk(f, reason)) {
        ok = false;
    }
    errno = 0;
    if (std::fclose(f) != 0 && ok) {
        reason = errno != 0 ? std::strerror(errno) : "";
        ok = false;
    }
    if (ok && !detail::rename_over(temp, dest, reason)) {
        ok = false;
    }
    if (!ok) {
        detail::remove_created(temp);
        return false;
    }
    detail::sync_directory_of(dest);
    return true;
}

}  // namespace sd::platform
