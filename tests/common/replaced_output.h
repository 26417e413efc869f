#pragma once
// What every writer of a file is held to: it replaces its output as one
// step. A write that fails part way (a short or a failing write, a file-size
// limit, a full file system) or a process killed in the middle of it leaves
// the file that was at the path byte for byte, and nothing beside it; a write
// that succeeds replaces the content and leaves nothing beside it either.
// Each case runs through an unnamed file, through an unnamed file that
// cannot be given a name (its bytes then copied into a named temporary) and
// through the named temporary of systems without unnamed files.
//
// A writer takes part through a ReplacingWriter; its test calls
// expect_failed_writes_keep_the_old_file and, on a small tmpfs,
// expect_a_full_file_system_keeps_the_old_file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/platform/platform.h"

namespace qd_test {

// Writes at least this large are where the cases put their failure: every
// writer makes one such write, and its smaller writes (headers, names,
// counts) go through untouched, so that the failure always meets the same
// write and gives the same message.
constexpr size_t kBigWrite = 64 * 1024;

struct ReplacingWriter {
    std::string label;
    // Writes the writer's content to path (the same bytes every time, with
    // at least one single write of more than kBigWrite bytes); false with the
    // writer's message in `error`.
    std::function<bool(const std::string& path, std::string& error)> write;
    // The message of a failure of that big write, for the system's reason
    // (empty when it gave none).
    std::function<std::string(const std::string& path, const std::string& reason)> failure;
};

namespace replaced_output_detail {

inline std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A big write that stops half way, with no reason given.
inline size_t short_big_write(const void* data, size_t size, size_t count, std::FILE* file) {
    if (size * count < kBigWrite) return std::fwrite(data, size, count, file);
    const size_t done = std::fwrite(data, size, count / 2, file);
    errno = 0;
    return done;
}

// A big write that fails at once with an I/O error.
inline size_t failed_big_write(const void* data, size_t size, size_t count, std::FILE* file) {
    if (size * count < kBigWrite) return std::fwrite(data, size, count, file);
    errno = EIO;
    return 0;
}

// The pipe a child stopped in the middle of its big write reports on.
inline int g_stopped_fd = -1;

// Writes half of a big write, hands it to the system, tells the parent and
// waits there to be killed.
inline size_t stop_mid_write(const void* data, size_t size, size_t count, std::FILE* file) {
    if (size * count < kBigWrite) return std::fwrite(data, size, count, file);
    const size_t done = std::fwrite(data, size, count / 2, file);
    std::fflush(file);
    const char byte = 1;
    if (write(g_stopped_fd, &byte, 1) != 1) _exit(3);
    for (;;) pause();
    return done;
}

enum class Mode { unnamed, unlinkable, named };

inline const char* mode_name(Mode m) {
    return m == Mode::unnamed ? "unnamed file" : m == Mode::unlinkable ? "unnamed file copied to a named temporary"
                                                                       : "named temporary";
}

// Sets how the platform makes its new files for the life of the scope.
struct ModeScope {
    explicit ModeScope(Mode m) {
        sd::platform::set_unnamed_temporaries_for_tests(m != Mode::named);
        sd::platform::set_unnamed_links_for_tests(m != Mode::unlinkable);
    }
    ~ModeScope() {
        sd::platform::set_unnamed_temporaries_for_tests(true);
        sd::platform::set_unnamed_links_for_tests(true);
        sd::platform::set_output_write_for_tests(nullptr);
    }
};

// Runs the write in a forked child under a file-size limit, with SIGXFSZ
// ignored as a host that wants errors rather than a killed process does.
// False when the child's write failed, with its message in `error`.
inline bool write_under_size_limit(const ReplacingWriter& w, const std::string& path, long long limit,
                                   std::string& error) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "no pipe: " << std::strerror(errno);
        return true;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit l = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        setrlimit(RLIMIT_FSIZE, &l);
        std::string text;
        const bool ok = w.write(path, text);
        const ssize_t sent = write(fds[1], text.data(), text.size());
        _exit(sent == static_cast<ssize_t>(text.size()) ? (ok ? 1 : 0) : 2);
    }
    close(fds[1]);
    error.clear();
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) error.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << "the child ended with status " << status;
    return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

// Starts the write in a forked child and kills it with SIGKILL while its big
// write is half done. `mid_write` gets what the folder held at that moment.
inline void kill_mid_write(const ReplacingWriter& w, const std::string& path, const std::string& dir,
                           std::vector<std::string>& mid_write) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        g_stopped_fd = fds[1];
        sd::platform::set_output_write_for_tests(&stop_mid_write);
        std::string text;
        w.write(path, text);
        _exit(0);  // the big write never came
    }
    close(fds[1]);
    char byte = 0;
    const bool stopped = read(fds[0], &byte, 1) == 1;
    close(fds[0]);
    if (stopped) mid_write = entries(dir);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(stopped) << "the child ended (status " << status << ") before its big write";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// What a successful write gives, written into a folder of its own.
inline std::string written_content(const ReplacingWriter& w, const std::string& scratch) {
    const std::string dir = scratch + "/fresh";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string error;
    EXPECT_TRUE(w.write(dir + "/out", error)) << error;
    const std::string content = read_all(dir + "/out");
    EXPECT_GT(content.size(), kBigWrite) << "the writer's content makes no big write";
    std::filesystem::remove_all(dir);
    return content;
}

constexpr Mode kModes[] = {Mode::unnamed, Mode::unlinkable, Mode::named};

}  // namespace replaced_output_detail

// Short and failing writes, a file-size limit and a kill mid-write keep the
// old file; a successful write replaces it. `scratch` is a folder the cases
// may fill and empty.
inline void expect_failed_writes_keep_the_old_file(const ReplacingWriter& w, const std::string& scratch) {
    namespace fs = std::filesystem;
    using namespace replaced_output_detail;
    const std::string new_content = written_content(w, scratch);
    const std::string old_content = "what an earlier run wrote";
    const std::string dir = scratch + "/replaced";
    const std::string path = dir + "/out";
    const std::vector<std::string> only_out = {"out"};
    auto reset = [&] {
        fs::remove_all(dir);
        fs::create_directories(dir);
        put_file(path, old_content);
    };
    for (const Mode mode : kModes) {
        SCOPED_TRACE(mode_name(mode));
        ModeScope scope(mode);
        const struct {
            const char* label;
            sd::platform::WriteFn write;
            std::string reason;
        } hooks[] = {{"short write", &short_big_write, ""}, {"failed write", &failed_big_write, std::strerror(EIO)}};
        for (const auto& h : hooks) {
            SCOPED_TRACE(h.label);
            reset();
            sd::platform::set_output_write_for_tests(h.write);
            std::string error;
            EXPECT_FALSE(w.write(path, error));
            sd::platform::set_output_write_for_tests(nullptr);
            EXPECT_EQ(error, w.failure(path, h.reason));
            EXPECT_EQ(read_all(path), old_content);
            EXPECT_EQ(entries(dir), only_out);
        }
        {
            SCOPED_TRACE("file-size limit");
            reset();
            std::string error;
            EXPECT_FALSE(write_under_size_limit(w, path, 32 * 1024, error));
            EXPECT_EQ(error, w.failure(path, std::strerror(EFBIG)));
            EXPECT_EQ(read_all(path), old_content);
            EXPECT_EQ(entries(dir), only_out);
        }
        // A named temporary cannot outlive a SIGKILL's victim unseen; the
        // bytes of an unnamed file have no name while they are written.
        if (mode != Mode::named) {
            SCOPED_TRACE("killed mid-write");
            reset();
            std::vector<std::string> mid_write;
            kill_mid_write(w, path, dir, mid_write);
            EXPECT_EQ(mid_write, only_out) << "the bytes being written had a name";
            EXPECT_EQ(read_all(path), old_content);
            EXPECT_EQ(entries(dir), only_out);
        }
        {
            SCOPED_TRACE("success");
            reset();
            std::string error;
            EXPECT_TRUE(w.write(path, error)) << error;
            EXPECT_TRUE(read_all(path) == new_content) << "the new content is not in place";
            EXPECT_EQ(entries(dir), only_out);
        }
    }
    fs::remove_all(dir);
}

// A tmpfs of 512 KiB mounted on a folder for the life of the object (as
// root; `error` says why not otherwise).
class SmallTmpfs {
public:
    explicit SmallTmpfs(const std::string& dir) : dir_(dir) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=512k") == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallTmpfs() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        std::filesystem::remove_all(dir_);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string error_;
};

// A file system that fills up during the big write keeps the old file and
// nothing beside it; once there is room the write succeeds. `fs` is empty.
inline void expect_a_full_file_system_keeps_the_old_file(const ReplacingWriter& w, const SmallTmpfs& fs,
                                                         const std::string& scratch) {
    using namespace replaced_output_detail;
    const std::string new_content = written_content(w, scratch);
    const std::string old_content = "what an earlier run wrote";
    const std::string path = fs.dir() + "/out";
    const std::string filler = fs.dir() + "/filler";
    for (const Mode mode : kModes) {
        SCOPED_TRACE(mode_name(mode));
        ModeScope scope(mode);
        put_file(path, old_content);
        {
            // Full, then 16 KiB given back: the small writes still fit, the
            // big one does not.
            const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            const std::vector<char> block(4096, 'f');
            off_t size = 0;
            ssize_t n;
            while ((n = write(fd, block.data(), block.size())) > 0) size += n;
            ASSERT_EQ(ftruncate(fd, std::max<off_t>(0, size - 16 * 1024)), 0);
            close(fd);
        }
        std::string error;
        EXPECT_FALSE(w.write(path, error));
        EXPECT_EQ(error, w.failure(path, std::strerror(ENOSPC)));
        EXPECT_EQ(read_all(path), old_content);
        EXPECT_EQ(entries(fs.dir()), (std::vector<std::string>{"filler", "out"}));
        std::remove(filler.c_str());
        EXPECT_TRUE(w.write(path, error)) << error;
        EXPECT_TRUE(read_all(path) == new_content) << "the new content is not in place";
        EXPECT_EQ(entries(fs.dir()), std::vector<std::string>{"out"});
    }
}

}  // namespace qd_test
