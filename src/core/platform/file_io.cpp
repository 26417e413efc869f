// File services of the platform layer that read and write the same on every
// system: exact positional reads, a stream over an open file, the files
// loaded contexts read, and the replacement of an output file through a new
// file beside it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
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

// ---------------------------------------------------------------- input files

namespace {

struct InputEntry {
    const InputFiles* owner;
    uint64_t device;
    uint64_t index;
    std::string path;
};

// Kept for the life of the process: a context freed while statics are torn
// down still finds them.
std::mutex& inputs_mutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

std::vector<InputEntry>& inputs() {
    static std::vector<InputEntry>* v = new std::vector<InputEntry>();
    return *v;
}

// Folders are walked only this far: a model folder holds a few dozen files.
constexpr size_t kMaxFolderEntries = 100000;

}  // namespace

InputFiles::~InputFiles() {
    std::lock_guard<std::mutex> lock(inputs_mutex());
    std::vector<InputEntry>& v = inputs();
    v.erase(std::remove_if(v.begin(), v.end(), [this](const InputEntry& e) { return e.owner == this; }), v.end());
}

void InputFiles::add(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    std::vector<std::string> files;
    if (path_kind(path) == PathKind::directory) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::recursive_directory_iterator it(native_path(path), fs::directory_options::skip_permission_denied, ec);
        size_t seen = 0;
        for (; !ec && it != fs::recursive_directory_iterator() && seen < kMaxFolderEntries; it.increment(ec), seen++) {
            std::error_code kind_ec;
            if (it->is_regular_file(kind_ec)) {
                files.push_back(it->path().u8string());
            }
        }
    } else {
        files.push_back(path);
    }
    std::vector<InputEntry> found;
    for (const std::string& f : files) {
        InputEntry e{this, 0, 0, f};
        if (detail::file_identity(f, e.device, e.index)) {
            found.push_back(std::move(e));
        }
    }
    // A file named again (the same LoRA in every request) is kept once.
    std::lock_guard<std::mutex> lock(inputs_mutex());
    std::vector<InputEntry>& v = inputs();
    for (InputEntry& e : found) {
        const bool known = std::any_of(v.begin(), v.end(), [&](const InputEntry& k) {
            return k.owner == this && k.device == e.device && k.index == e.index;
        });
        if (!known) {
            v.push_back(std::move(e));
        }
    }
}

std::string input_file_at(const std::string& path) {
    uint64_t device = 0, index = 0;
    if (path.empty() || !detail::file_identity(path, device, index)) {
        return std::string();
    }
    std::lock_guard<std::mutex> lock(inputs_mutex());
    for (const InputEntry& e : inputs()) {
        if (e.device == device && e.index == index) {
            return e.path;
        }
    }
    return std::string();
}

std::string input_file_refusal(const std::string& path) {
    const std::string input = input_file_at(path);
    return input.empty() ? std::string() : "it is '" + input + "', a file the loaded model reads";
}

// ---------------------------------------------------------------- output

namespace {

std::atomic<bool> g_unnamed_temporaries{true};
std::atomic<bool> g_unnamed_links{true};

// Links are followed this many times before the chain counts as a loop, as
// the system does.
constexpr int kMaxLinkHops = 40;

// The entry a write replaces: a symbolic link, or a chain of them, is
// followed to the name it ends at, so that the links stay and the file they
// name gets the new content (created there when missing). A link into a
// folder that does not exist is refused, naming the folder.
bool resolve_destination(const std::string& path, std::string& dest, std::string& reason) {
    namespace fs = std::filesystem;
    fs::path p = native_path(path);
    bool linked = false;
    for (int hops = 0;; hops++) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) {
            break;
        }
        if (hops == kMaxLinkHops) {
            reason = std::strerror(ELOOP);
            return false;
        }
        const fs::path target = fs::read_symlink(p, ec);
        if (ec) {
            reason = ec.message();
            return false;
        }
        // A relative target counts from the folder that holds the link.
        p = target.is_absolute() ? target : p.parent_path() / target;
        linked = true;
    }
    if (!linked) {
        dest = path;
        return true;
    }
    dest = p.u8string();
    const fs::path folder = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    std::error_code ec;
    const fs::file_status st = fs::status(folder, ec);
    if (!fs::exists(st)) {
        // A folder that cannot be looked at is not called missing.
        reason = ec && ec != std::errc::no_such_file_or_directory
                     ? ec.message()
                     : "'" + path + "' is a symbolic link into the missing folder '" + folder.u8string() + "'";
        return false;
    }
    if (!fs::is_directory(st)) {
        reason = std::strerror(ENOTDIR);
        return false;
    }
    return true;
}

// A 64-bit FNV-1a hash of a name, in hex.
std::string name_hash(const std::string& name) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) {
        h = (h ^ c) * 1099511628211ull;
    }
    static const char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; i--, h >>= 4) {
        out[static_cast<size_t>(i)] = digits[h & 15];
    }
    return out;
}

// Destination names longer than this are known by their hash in the name
// of a temporary, which must fit the file system's limit on one name
// (255 bytes on nearly all) whatever the destination's length.
constexpr size_t kMaxNameInTemporary = 64;

// A fresh name beside `dest` that no other writer (thread or process) uses.
std::string temporary_beside(const std::string& dest) {
    static std::atomic<unsigned long> counter{0};
    const size_t slash = dest.find_last_of("/\\");
    const std::string dir = slash == std::string::npos ? std::string() : dest.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? dest : dest.substr(slash + 1);
    const std::string stem = base.size() <= kMaxNameInTemporary ? base : name_hash(base);
    const auto tick = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
    return dir + "." + stem + "." + std::to_string(detail::process_id()) + "." +
           std::to_string(counter.fetch_add(1)) + "." + std::to_string(tick % 1000000) + ".tmp";
}

// The folder that holds dest ("" for the current one).
std::string folder_of(const std::string& dest) {
    const size_t slash = dest.find_last_of("/\\");
    if (slash == std::string::npos) {
        return std::string();
    }
    return slash == 0 ? dest.substr(0, 1) : dest.substr(0, slash);
}

// Creates the named temporary for dest, retrying a few names when one is
// taken.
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

// A new unnamed file in dest's folder; null where there are none (the
// caller then uses a named temporary, which also gives the reason when the
// folder takes no new file at all).
std::FILE* create_unnamed(const std::string& dest, int mode) {
    return g_unnamed_temporaries.load() ? detail::create_unnamed_in(folder_of(dest), mode) : nullptr;
}

// The complete unnamed file put in place of dest: 0 when done, -1 when it
// cannot be linked at all, an errno value when the link or the rename
// failed otherwise (reason set in both cases).
int link_into_place(std::FILE* f, const std::string& dest, std::string& reason) {
    if (!g_unnamed_links.load()) {
        reason = std::strerror(EPERM);
        return -1;
    }
    for (int attempt = 0; attempt < 8; attempt++) {
        const int rc = detail::link_unnamed_over(f, temporary_beside(dest), dest, reason);
        if (rc != EEXIST) {
            return rc;
        }
    }
    reason = std::strerror(EEXIST);
    return EEXIST;
}

// The destination of path checked as an output: where links lead, not a
// file a loaded context reads, and an entry that can be replaced. `mode`
// gets the permissions to keep (-1 for a new file).
bool prepare_output(const std::string& path, std::string& dest, int& mode, std::string& reason) {
    if (!resolve_destination(path, dest, reason)) {
        return false;
    }
    reason = input_file_refusal(dest);
    if (!reason.empty()) {
        return false;
    }
    bool exists = false;
    return detail::inspect_output(dest, exists, mode, reason);
}

}  // namespace

void set_unnamed_temporaries_for_tests(bool use) { g_unnamed_temporaries.store(use); }

void set_unnamed_links_for_tests(bool link) { g_unnamed_links.store(link); }

bool output_file_writable(const std::string& path, std::string& reason) {
    // The file is written beside the destination: that folder must take a
    // new file. An unnamed probe goes when closed; a named one is removed.
    std::string dest;
    int mode = -1;
    if (!prepare_output(path, dest, mode, reason)) {
        return false;
    }
    if (std::FILE* unnamed = create_unnamed(dest, mode)) {
        std::fclose(unnamed);
        return true;
    }
    std::string temp;
    std::FILE* f = create_temporary(dest, mode, temp, reason);
    if (f == nullptr) {
        return false;
    }
    std::fclose(f);
    detail::remove_created(temp);
    return true;
}

namespace {

std::atomic<WriteFn> g_output_write{nullptr};

// The reason for a failed stream call: the system's text, or empty when it
// set none.
std::string errno_text(int e) { return e != 0 ? std::strerror(e) : std::string(); }

}  // namespace

void set_output_write_for_tests(WriteFn write) { g_output_write.store(write); }

std::unique_ptr<ReplacementFile> ReplacementFile::open(const std::string& path, std::string& reason, WriteFn write) {
    reason.clear();
    std::unique_ptr<ReplacementFile> f(new ReplacementFile());
    if (!prepare_output(path, f->dest_, f->mode_, reason)) {
        return nullptr;
    }
    const WriteFn preset = g_output_write.load();
    f->write_ = write != nullptr ? write : preset != nullptr ? preset : &std::fwrite;
    f->file_ = create_unnamed(f->dest_, f->mode_);
    if (f->file_ == nullptr) {
        f->file_ = create_temporary(f->dest_, f->mode_, f->temp_, reason);
        if (f->file_ == nullptr) {
            return nullptr;
        }
        reason.clear();
    }
    return f;
}

ReplacementFile::~ReplacementFile() { discard(); }

void ReplacementFile::discard() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    // An unnamed file goes with its descriptor; a named one is removed.
    if (!temp_.empty()) {
        detail::remove_created(temp_);
        temp_.clear();
    }
}

bool ReplacementFile::broken(std::string& reason) {
    if (file_ == nullptr) {
        reason = "the replacement of '" + dest_ + "' is closed";
        return true;
    }
    if (failed_) {
        reason = failure_;
        return true;
    }
    return false;
}

bool ReplacementFile::write(const void* data, size_t length, std::string& reason) {
    if (broken(reason)) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    errno = 0;
    const size_t written = write_(data, 1, length, file_);
    if (written != length) {
        failure_ = errno_text(errno);
        failed_ = true;
        reason = failure_;
        return false;
    }
    return true;
}

bool ReplacementFile::write_at(uint64_t offset, const void* data, size_t length, std::string& reason) {
    if (broken(reason)) {
        return false;
    }
    // A seek hands the stream's buffered bytes to the system first: a full
    // disk may show here.
    errno = 0;
    if (!detail::seek_to(file_, offset)) {
        failure_ = errno_text(errno);
        failed_ = true;
        reason = failure_;
        return false;
    }
    return write(data, length, reason);
}

// The bytes of the complete unnamed file copied into a named temporary
// beside the destination, which then stands in for it: for a system that
// has unnamed files but cannot give this one a name (no /proc, no privilege
// to link a descriptor, a file system that refuses the link). For that
// moment the folder holds the bytes twice.
bool ReplacementFile::copy_to_named_temporary(std::string& reason) {
    std::string temp;
    std::FILE* named = create_temporary(dest_, mode_, temp, reason);
    if (named == nullptr) {
        return false;
    }
    reason.clear();
    bool ok = detail::seek_to(file_, 0);
    int error = ok ? 0 : errno;
    std::vector<char> chunk(1 << 20);
    while (ok) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file_);
        if (got == 0) {
            ok = std::ferror(file_) == 0;
            error = ok ? 0 : EIO;
            break;
        }
        errno = 0;
        if (write_(chunk.data(), 1, got, named) != got) {
            ok = false;
            error = errno;
        }
    }
    if (!ok) {
        reason = errno_text(error);
        std::fclose(named);
        detail::remove_created(temp);
        return false;
    }
    std::fclose(file_);
    file_ = named;
    temp_ = temp;
    return detail::flush_to_disk(file_, reason);
}

bool ReplacementFile::commit(std::string& reason) {
    reason.clear();
    // However this ends, the file is closed and a named temporary that did
    // not reach its place is removed.
    struct Close {
        ReplacementFile& f;
        ~Close() { f.discard(); }
    } close{*this};
    if (broken(reason)) {
        return false;
    }
    // The data reaches the disk before the name: a crash leaves the old
    // file or the whole new one, never an empty or cut one.
    if (!detail::flush_to_disk(file_, reason)) {
        return false;
    }
    if (temp_.empty()) {
        const int rc = link_into_place(file_, dest_, reason);
        if (rc > 0) {
            return false;
        }
        if (rc == 0) {
            // Flushed and then in place: the close changes nothing that
            // could still fail the write.
            detail::sync_directory_of(dest_);
            return true;
        }
        if (!copy_to_named_temporary(reason)) {
            return false;
        }
    }
    errno = 0;
    std::FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) {
        reason = errno_text(errno);
        return false;
    }
    if (!detail::rename_over(temp_, dest_, reason)) {
        return false;
    }
    temp_.clear();
    detail::sync_directory_of(dest_);
    return true;
}

bool replace_file(const std::string& path, const void* data, size_t length, WriteFn write, std::string& reason) {
    std::unique_ptr<ReplacementFile> f = ReplacementFile::open(path, reason, write);
    return f != nullptr && f->write(data, length, reason) && f->commit(reason);
}

}  // namespace sd::platform
