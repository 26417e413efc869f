#pragma once
// The few operating-system services the engine needs, behind one small
// interface: file attribute tests, read-only memory mapping and the
// replacement of output files. One source file per system
// (platform_posix.cpp, platform_windows.cpp); each compiles to nothing on
// the other. Paths are UTF-8 byte strings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <istream>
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

// A regular file opened once for reading. The open never blocks (a FIFO
// with no writer would hold it forever) and what was opened is checked
// through the descriptor, so a path swapped for a pipe or a device between
// a check and the open cannot be read. Reads are positional and may come
// from several threads at once.
class ReadOnlyFile {
public:
    // Null on failure, with "failed to open '<path>': <system reason>" or
    // "'<path>' is not a regular file" in *error.
    static std::unique_ptr<ReadOnlyFile> open(const std::string& path, std::string* error = nullptr);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    const std::string& path() const { return path_; }
    // The size when the file was opened.
    uint64_t size() const { return size_; }
    // The size now, through the open descriptor (a file cut shorter since it
    // was opened answers its new size); false when it cannot be queried.
    bool current_size(uint64_t& size) const;
    // Reads up to `length` bytes at `offset`; the count read (smaller only at
    // the end of the file), or -1 on a read error with the reason in *error.
    int64_t read_at(void* dst, uint64_t length, uint64_t offset, std::string* error = nullptr) const;
    // Reads exactly `length` bytes at `offset`. A short read names the file
    // and, when the file is now shorter than when it was opened, both sizes.
    bool read_exact(void* dst, uint64_t length, uint64_t offset, std::string* error = nullptr) const;

private:
    friend class MappedFile;
    ReadOnlyFile() = default;
    std::string path_;
    uint64_t size_ = 0;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// The text for a file that is shorter now than when it was opened.
std::string shrank_text(const std::string& path, uint64_t was, uint64_t now);

// A std::istream over a ReadOnlyFile, for readers written against streams:
// buffered, seekable, reading through the one descriptor. A stream whose
// file did not open is failed from the start and carries the reason.
class FileInputStream : public std::istream {
public:
    explicit FileInputStream(const std::string& path);
    ~FileInputStream() override;
    const std::string& open_error() const { return open_error_; }
    const ReadOnlyFile* file() const;

private:
    class Buffer;
    std::unique_ptr<Buffer> buffer_;
    std::string open_error_;
};

// The replacement of an output file as one step, for a writer that
// produces its output piece by piece (a model file of many GB is never held
// in memory whole): the bytes go to a new file in the destination's folder,
// which `commit` flushes to the disk and puts in place of the destination;
// until then, and whenever it is destroyed without a successful commit, an
// existing destination keeps its content and nothing is left beside it.
// Where the system has unnamed files (Linux, O_TMPFILE) the new file has no
// name until it is complete, so that even a process killed mid-write leaves
// nothing behind; elsewhere it is a hidden temporary (a short name, whatever
// the destination's length) removed on every failure. A destination that is
// a symbolic link (or a chain of them) keeps the link and has the file it
// names written, created when missing; a link into a folder that does not
// exist is refused. A destination that is a file a loaded engine context
// reads (see InputFiles) is refused, the file untouched. Failures come with
// the system's reason, or an empty text when there is none.
using WriteFn = size_t (*)(const void* data, size_t size, size_t count, std::FILE* file);

class ReplacementFile {
public:
    // Checks the destination and creates the new, empty file beside it; null
    // with the reason. `write` is the function the bytes are written with
    // (null: fwrite, or what a test set with set_output_write_for_tests).
    static std::unique_ptr<ReplacementFile> open(const std::string& path, std::string& reason,
                                                 WriteFn write = nullptr);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Writes at the current position, which then moves past the bytes.
    bool write(const void* data, size_t length, std::string& reason);
    // Writes at an offset from the start; the bytes of a gap read as zeros.
    bool write_at(uint64_t offset, const void* data, size_t length, std::string& reason);
    // Flushes the file to the disk and puts it in place of the destination.
    // After a failed write nothing is put in place (the first failure's
    // reason is given again). Once called, successful or not, the file is
    // closed and further calls fail.
    bool commit(std::string& reason);

private:
    ReplacementFile() = default;
    bool broken(std::string& reason);
    void discard();
    bool copy_to_named_temporary(std::string& reason);

    std::FILE* file_ = nullptr;
    std::string dest_;
    std::string temp_;  // the named temporary; empty for an unnamed file
    int mode_ = -1;
    WriteFn write_ = nullptr;
    std::string failure_;  // the reason of the first failed write
    bool failed_ = false;
};

// The whole of `data` as the new content of path, through a ReplacementFile.
bool replace_file(const std::string& path, const void* data, size_t length, WriteFn write, std::string& reason);

// Whether an output file could be written at path, found without changing
// anything there and without blocking: an existing entry must be a regular
// file this process may write (a FIFO, a device or a directory is refused),
// that no loaded context reads, and a new file must be creatable beside it.
// False with the reason.
bool output_file_writable(const std::string& path, std::string& reason);

// For tests: false makes every replacement use its named temporary as on
// systems without unnamed files; true (the default) restores the usual way.
void set_unnamed_temporaries_for_tests(bool use);

// For tests: false makes a complete unnamed file one that cannot be given a
// name (as on a system without /proc and without the privilege to link a
// descriptor), so that its bytes are copied into a named temporary; true
// (the default) restores the usual way.
void set_unnamed_links_for_tests(bool link);

// For tests: the function a ReplacementFile opened without one of its own
// writes with (a short or failing write, a write that stops the process);
// null restores fwrite.
void set_output_write_for_tests(WriteFn write);

// The files an engine context reads, held for its life, so that no writer
// of this process replaces one of them with its output: the context keeps
// reading its old mapping and the loss would show only at the next load.
// Files are known by device and file number with links resolved, so a hard
// link or a symbolic link to a model file is the model file.
class InputFiles {
public:
    InputFiles() = default;
    ~InputFiles();
    InputFiles(const InputFiles&) = delete;
    InputFiles& operator=(const InputFiles&) = delete;
    // Adds the file path names or, for a folder, every regular file under
    // it; a null or empty path and one that names nothing are skipped.
    void add(const char* path);
};

// The file of a live InputFiles that path names too, as it was named when
// added; empty when none.
std::string input_file_at(const std::string& path);

// Why path may not be written as an output: the reason naming the input
// file it would replace, or empty when it is no such file.
std::string input_file_refusal(const std::string& path);

// A read-only mapping of a whole file. Created by MappedFile::open, which
// returns null (and sets *error when given) on failure.
class MappedFile {
public:
    // copy_on_write maps the file privately and writable: writes change
    // private copies of the pages, never the file.
    static std::unique_ptr<MappedFile> open(const std::string& path, std::string* error = nullptr,
                                            bool copy_on_write = false);
    // The mapping of an open file, at the size it had when it was opened.
    static std::unique_ptr<MappedFile> map(const ReadOnlyFile& file, std::string* error = nullptr,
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
