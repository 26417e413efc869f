// The Windows side of the platform layer. Paths are UTF-8 byte strings, as
// everywhere in the engine: an ASCII path goes to the ANSI functions as it
// is, and a path with other characters is converted to UTF-16 for the wide
// functions, so that it names the same file whatever the process's ANSI
// code page is. Bytes that are not valid UTF-8 are left to the ANSI
// functions, which read them in the code page.
#ifdef _WIN32

#include "core/platform/platform.h"
#include "core/platform/platform_detail.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace sd::platform {

namespace {

// The loop variable is unsigned so that bytes from 0x80 up compare as such; as a signed char they
// would be negative and pass for ASCII. An empty string counts as ASCII, so it takes the ANSI
// route.
bool is_ascii(const std::string& s) {
    for (unsigned char c : s) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

// The UTF-16 form of a UTF-8 path; false when the bytes are not UTF-8.
bool widen(const std::string& s, std::wstring& out) {
    // The conversion takes its length as an int, so a longer string would be cut or turn negative
    // in the cast below.
    if (s.size() > 0x7fffffff) {
        return false;
    }
    // The first call only measures. With an explicit length no terminator is counted, and an empty
    // string gives 0 and so false. For example "é.txt" is 6 bytes and yields n = 5.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), (int)s.size(), nullptr, 0);
    if (n <= 0) {
        return false;
    }
    out.assign((size_t)n, L'\0');
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), (int)s.size(), &out[0], n) == n;
}

DWORD attributes_of(const std::string& path) {
    std::wstring wide;
    if (!is_ascii(path) && widen(path, wide)) {
        return GetFileAttributesW(wide.c_str());
    }
    return GetFileAttributesA(path.c_str());
}

// Sharing for reading alone means the open fails while another handle has write access, and that
// later opens for writing or deleting are refused until this handle is closed.
HANDLE open_for_reading(const std::string& path) {
    std::wstring wide;
    if (!is_ascii(path) && widen(path, wide)) {
        return CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// The system's text for an error code, without the trailing line break.
std::string system_message(DWORD code) {
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
    // pointer argument, hence the odd cast; LocalFree must release it. IGNORE_INSERTS leaves
    // placeholders such as %1 alone, since no arguments are passed for them.
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&text, 0, nullptr);
    std::string s = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
    if (text != nullptr) {
        LocalFree(text);
    }
    // The final full stop and spaces go too, so that the text fits inside a longer message:
    // "Access is denied.\r\n" becomes "Access is denied".
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) {
        s.pop_back();
    }
    return s;
}

}  // namespace

std::filesystem::path native_path(const std::string& path) {
    std::wstring wide;
    if (!is_ascii(path) && widen(path, wide)) {
        return std::filesystem::path(wide);
    }
    return std::filesystem::path(path);
}

std::FILE* open_file(const std::string& path, const char* mode) {
    std::wstring wide, wide_mode;
    // _wfopen wants both arguments wide, so the mode is converted as well; if either conversion
    // fails, both go to fopen unchanged.
    if (!is_ascii(path) && widen(path, wide) && widen(mode, wide_mode)) {
        return _wfopen(wide.c_str(), wide_mode.c_str());
    }
    return std::fopen(path.c_str(), mode);
}

// Any failed query counts as missing, a refused one included, and whatever exists without being a
// directory counts as a file.
PathKind path_kind(const std::string& path) {
    if (path.empty()) {
        return PathKind::missing;
    }
    const DWORD attrs = attributes_of(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        return PathKind::missing;
    }
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::directory : PathKind::file;
}

std::unique_ptr<ReadOnlyFile> ReadOnlyFile::open(const std::string& path, std::string* error) {
    HANDLE h = open_for_reading(path);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) {
            *error = "failed to open '" + path + "': " + system_message(GetLastError());
        }
        return nullptr;
    }
    // Only files on a disk are read: a pipe or a console would block.
    BY_HANDLE_FILE_INFORMATION info;
    LARGE_INTEGER size;
    // The tests run left to right and stop at the first failure, so the information and size
    // queries are made for disk files alone. A query that fails is reported with the same "not a
    // regular file" text.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !GetFileSizeEx(h, &size) || size.QuadPart < 0) {
        CloseHandle(h);
        if (error) {
            *error = "'" + path + "' is not a regular file";
        }
        return nullptr;
    }
    // From here the object owns the handle and its destructor closes it. The size is the one seen
    // at opening; current_size asks the system again.
    std::unique_ptr<ReadOnlyFile> f(new ReadOnlyFile());
    f->path_ = path;
    f->size_ = (uint64_t)size.QuadPart;
    f->handle_ = h;
    return f;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (handle_ != nullptr) {
        CloseHandle((HANDLE)handle_);
    }
}

// On failure the caller's size is left as it was.
bool ReadOnlyFile::current_size(uint64_t& size) const {
    LARGE_INTEGER s;
    if (!GetFileSizeEx((HANDLE)handle_, &s) || s.QuadPart < 0) {
        return false;
    }
    size = (uint64_t)s.QuadPart;
    return true;
}

// Reads in pieces until length bytes have arrived or the file ends, and returns the count, which
// is short at the end of the file. An error returns -1 even when earlier pieces were already
// copied to dst.
int64_t ReadOnlyFile::read_at(void* dst, uint64_t length, uint64_t offset, std::string* error) const {
    uint8_t* out = static_cast<uint8_t*>(dst);
    uint64_t done = 0;
    while (done < length) {
        // ReadFile takes a 32-bit count, so a piece is at most 1 GiB: a request for 2.5 GiB is
        // read as 1, 1 and 0.5 GiB.
        const DWORD chunk = (DWORD)std::min<uint64_t>(length - done, uint64_t(1) << 30);
        // The handle was opened without FILE_FLAG_OVERLAPPED, so the call still waits for its
        // data; the structure just supplies the offset, and no earlier file position matters.
        // Offset 0x100000010 is split into Offset 0x10 and OffsetHigh 1.
        OVERLAPPED at = {};
        at.Offset = (DWORD)((offset + done) & 0xffffffffu);
        at.OffsetHigh = (DWORD)((offset + done) >> 32);
        DWORD got = 0;
        if (!ReadFile((HANDLE)handle_, out + done, chunk, &got, &at)) {
            const DWORD e = GetLastError();
            // With an explicit offset, a read starting at the end of the file fails with this code
            // instead of succeeding with 0 bytes. It is an end, not an error.
            if (e == ERROR_HANDLE_EOF) {
                break;
            }
            if (error) {
                *error = system_message(e);
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return (int64_t)done;
}

// The file object is closed on return; the view stays valid without it.
std::unique_ptr<MappedFile> MappedFile::open(const std::string& path, std::string* error, bool copy_on_write) {
    std::unique_ptr<ReadOnlyFile> file = ReadOnlyFile::open(path, error);
    return file ? map(*file, error, copy_on_write) : nullptr;
}

std::unique_ptr<MappedFile> MappedFile::map(const ReadOnlyFile& file, std::string* error, bool copy_on_write) {
    // Reads the last error when it is called, so no other system call may come between the failure
    // and this.
    auto fail = [&]() -> std::unique_ptr<MappedFile> {
        if (error) {
            *error = "failed to map '" + file.path() + "': " + system_message(GetLastError());
        }
        return nullptr;
    };
    std::unique_ptr<MappedFile> mf(new MappedFile());
    mf->size_ = file.size();
    // An empty file cannot be mapped: it is an empty mapping with no data.
    if (mf->size_ > 0) {
        // Sizes of 0, 0 make the mapping as large as the file. PAGE_WRITECOPY needs no write
        // access to the file, because changed pages become private copies and never reach it.
        HANDLE mapping = CreateFileMappingA((HANDLE)file.handle_, nullptr,
                                            copy_on_write ? PAGE_WRITECOPY : PAGE_READONLY, 0, 0, nullptr);
        if (mapping == nullptr) {
            return fail();
        }
        void* view = MapViewOfFile(mapping, copy_on_write ? FILE_MAP_COPY : FILE_MAP_READ, 0, 0, (SIZE_T)mf->size_);
        // CloseHandle may overwrite the last error, so it is saved here and put back before fail()
        // reads it.
        const DWORD e = GetLastError();
        // The view keeps the mapping open by itself.
        CloseHandle(mapping);
        if (view == nullptr) {
            SetLastError(e);
            return fail();
        }
        mf->data_ = static_cast<const uint8_t*>(view);
    }
    return mf;
}

namespace detail {

std::string last_error_text() { return system_message(GetLastError()); }

// Permission bits have no counterpart here, so mode stays -1, and exists turns true only after
// every check has passed.
bool inspect_output(const std::string& path, bool& exists, int& mode, std::string& reason) {
    exists = false;
    mode = -1;
    const DWORD attrs = attributes_of(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        // Only a missing name in an existing folder counts as a new file; a missing folder gives a
        // different code and is refused with its text.
        if (e == ERROR_FILE_NOT_FOUND) {
            return true;
        }
        reason = system_message(e);
        return false;
    }
    // Tested before the open because CreateFile without backup semantics refuses a directory with
    // a less telling error.
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        reason = std::strerror(EISDIR);
        return false;
    }
    std::wstring wide;
    // OPEN_EXISTING neither creates nor truncates, so the probe leaves the content alone, while
    // asking for write access exposes a read-only file now. It also fails while a ReadOnlyFile on
    // the same path is open, since that handle does not share writing.
    HANDLE h = !is_ascii(path) && widen(path, wide)
                   ? CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                   : CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        reason = system_message(GetLastError());
        return false;
    }
    const bool regular = GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    if (!regular) {
        reason = "not a regular file";
        return false;
    }
    exists = true;
    return true;
}

// CREATE_NEW tests and creates in one step, so an existing file is never opened. Share mode 0
// keeps other opens out until the stream is closed. The permission argument is not used.
std::FILE* create_new_file(const std::string& path, int, std::string& reason) {
    std::wstring wide;
    const DWORD access = GENERIC_READ | GENERIC_WRITE;
    HANDLE h = !is_ascii(path) && widen(path, wide)
                   ? CreateFileW(wide.c_str(), access, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)
                   : CreateFileA(path.c_str(), access, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        reason = system_message(e);
        // The C runtime does not see this failure, so errno is set by hand: EEXIST tells a taken
        // name from any other failure.
        errno = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? EEXIST : EIO;
        return nullptr;
    }
    // On success the descriptor owns the handle, so later failures call _close and not CloseHandle
    // as well. In both failure paths closing comes before removal, because a file open with share
    // mode 0 cannot be deleted.
    const int fd = _open_osfhandle((intptr_t)h, _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        remove_created(path);
        reason = std::strerror(errno);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "w+b");
    if (f == nullptr) {
        reason = std::strerror(errno);
        _close(fd);
        remove_created(path);
    }
    return f;
}

bool seek_to(std::FILE* file, uint64_t offset) {
    // _fseeki64 takes a signed offset; 2^63 would become negative in the cast.
    if (offset > (uint64_t)INT64_MAX) {
        errno = EFBIG;
        return false;
    }
    return _fseeki64(file, (__int64)offset, SEEK_SET) == 0;
}

bool flush_to_disk(std::FILE* file, std::string& reason) {
    // Cleared first so that an old errno is not reported as the reason; if neither call sets one,
    // the reason is empty. The stream's buffer must be flushed before _commit, which knows only
    // what has reached the system.
    errno = 0;
    if (std::fflush(file) != 0 || _commit(_fileno(file)) != 0) {
        reason = errno != 0 ? std::strerror(errno) : "";
        return false;
    }
    return true;
}

bool rename_over(const std::string& from, const std::string& to, std::string& reason) {
    std::wstring wfrom, wto;
    // One call takes both names in the same form, so a single non-ASCII name sends both through
    // UTF-16. If either is not valid UTF-8, both go to the ANSI function.
    const bool wide = (!is_ascii(from) || !is_ascii(to)) && widen(from, wfrom) && widen(to, wto);
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
    // WRITE_THROUGH makes the call wait until the move is on the disk.
    const BOOL ok = wide ? MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                         : MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
        reason = system_message(GetLastError());
        return false;
    }
    return true;
}

// Picks the ANSI or wide function by the same test as create_new_file, so that both mean the same
// file.
void remove_created(const std::string& path) {
    std::wstring wide;
    if (!is_ascii(path) && widen(path, wide)) {
        DeleteFileW(wide.c_str());
    } else {
        DeleteFileA(path.c_str());
    }
}

void sync_directory_of(const std::string&) {}

bool file_identity(const std::string& path, uint64_t& device, uint64_t& index) {
    if (path.empty()) {
        return false;
    }
    std::wstring wide;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Access 0 asks for metadata alone, so the query does not need read permission on the content.
    // BACKUP_SEMANTICS is what lets a directory be opened, so folders have an identity too.
    HANDLE h = !is_ascii(path) && widen(path, wide)
                   ? CreateFileW(wide.c_str(), 0, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                   : CreateFileA(path.c_str(), 0, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) {
        return false;
    }
    device = static_cast<uint64_t>(info.dwVolumeSerialNumber);
    // The two halves form one 64-bit number: high 1 and low 2 give 0x100000002. It is unique only
    // within a volume, so it must be compared together with device.
    index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | static_cast<uint64_t>(info.nFileIndexLow);
    return true;
}

// Windows has no unnamed files: the named temporary is used.
std::FILE* create_unnamed_in(const std::string&, int) {
    errno = ENOSYS;
    return nullptr;
}

// The answer is -1 in every case, which sends the caller to a named temporary; neither the stream
// nor the paths are touched.
int link_unnamed_over(std::FILE*, const std::string&, const std::string&, std::string& reason) {
    reason = std::strerror(ENOSYS);
    return -1;
}

unsigned long process_id() { return (unsigned long)GetCurrentProcessId(); }

}  // namespace detail

MappedFile::~MappedFile() {
    // An empty file has no view, so there is nothing to unmap.
    if (data_ != nullptr) {
        UnmapViewOfFile(data_);
    }
}

}  // namespace sd::platform

#endif  // _WIN32
