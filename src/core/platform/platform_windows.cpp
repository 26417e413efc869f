// The Windows side of the platform layer. Paths are UTF-8 byte strings, as
// everywhere in the engine: an ASCII path goes to the ANSI functions as it
// is, and a path with other characters is converted to UTF-16 for the wide
// functions, so that it names the same file whatever the process's ANSI
// code page is. Bytes that are not valid UTF-8 are left to the ANSI
// functions, which read them in the code page.
#ifdef _WIN32

#include "core/platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace sd::platform {

namespace {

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
    if (s.size() > 0x7fffffff) {
        return false;
    }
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
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&text, 0, nullptr);
    std::string s = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
    if (text != nullptr) {
        LocalFree(text);
    }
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
    if (!is_ascii(path) && widen(path, wide) && widen(mode, wide_mode)) {
        return _wfopen(wide.c_str(), wide_mode.c_str());
    }
    return std::fopen(path.c_str(), mode);
}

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

std::unique_ptr<MappedFile> MappedFile::open(const std::string& path, std::string* error, bool copy_on_write) {
    auto fail = [&](const char* what) -> std::unique_ptr<MappedFile> {
        if (error) {
            *error = std::string(what) + " '" + path + "': " + system_message(GetLastError());
        }
        return nullptr;
    };
    HANDLE file = open_for_reading(path);
    if (file == INVALID_HANDLE_VALUE) {
        return fail("failed to open");
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) {
        const DWORD e = GetLastError();
        CloseHandle(file);
        SetLastError(e);
        return fail("failed to query the size of");
    }
    std::unique_ptr<MappedFile> mf(new MappedFile());
    mf->size_ = (uint64_t)size.QuadPart;
    // An empty file cannot be mapped: it is an empty mapping with no data.
    if (mf->size_ > 0) {
        HANDLE mapping =
            CreateFileMappingA(file, nullptr, copy_on_write ? PAGE_WRITECOPY : PAGE_READONLY, 0, 0, nullptr);
        if (mapping == nullptr) {
            const DWORD e = GetLastError();
            CloseHandle(file);
            SetLastError(e);
            return fail("failed to map");
        }
        void* view = MapViewOfFile(mapping, copy_on_write ? FILE_MAP_COPY : FILE_MAP_READ, 0, 0, 0);
        const DWORD e = GetLastError();
        // The view keeps the mapping and the file open by itself.
        CloseHandle(mapping);
        CloseHandle(file);
        if (view == nullptr) {
            SetLastError(e);
            return fail("failed to map");
        }
        mf->data_ = static_cast<const uint8_t*>(view);
    } else {
        CloseHandle(file);
    }
    return mf;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        UnmapViewOfFile(data_);
    }
}

}  // namespace sd::platform

#endif  // _WIN32
