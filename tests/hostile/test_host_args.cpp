// The example host's argument parsing and its early refusals: numbers that
// do not fit, or fall outside the library's request limits, are refused with
// usage (exit 2) instead of being wrapped, saturated or loaded for, an output
// that cannot take the PNG is refused before the load (exit 1), a failing
// load names its cause (exit 1), and the size written is reported. Then
// what it does when its output streams go away and when it is interrupted:
// the image, or the old file, is never lost.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/shell_command.h"
#include "test_model/test_model.h"

namespace {

using HostRun = qd_test::ShellRun;

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

HostRun run_host(const std::vector<std::string>& args) {
    std::string cmd = quoted(QD_GENERATE_PATH);
    for (const std::string& a : args) {
        cmd += " " + quoted(a);
    }
    return qd_test::run_shell(cmd);
}

// Numbers outside the request limits (sizes 1 to 16384, steps 1 to 1000,
// prompts up to 32768 bytes) are refused here too, before the load, rather
// than by the library after it.
TEST(HostArguments, OutOfRangeNumbersPrintUsage) {
    // A model path that does not exist: any argument that got past parsing
    // would reach the load and exit 1 instead.
    const std::string model = "/nonexistent.safetensors";
    const struct {
        const char* flag;
        std::string value;
    } cases[] = {
        {"--width", "4294967360"},  {"--width", "0"},         {"--width", "-64"},
        {"--height", "2147483648"}, {"--steps", "4294967297"}, {"--steps", "0"},
        {"--seed", "99999999999999999999"}, {"--seed", "-99999999999999999999"}, {"--seed", "12abc"},
        {"--threads", "4294967296"}, {"--threads", "-1"},      {"--width", ""},
        {"--steps", "1001"},        {"--steps", "1000000"},    {"--width", "16385"},
        {"--height", "16385"},      {"--width", "2147483647"}, {"--prompt", std::string(32769, 'a')},
        {"--negative", std::string(32769, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.flag) + " " + c.value.substr(0, 24));
        const HostRun r = run_host({"--model", model, c.flag, c.value});
        EXPECT_EQ(r.exit_code, 2) << r.output;
        EXPECT_NE(r.output.find("bad argument " + std::string(c.flag)), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("usage:"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("loading '"), std::string::npos) << r.output;
    }
}

TEST(HostArguments, InRangeNumbersReachTheLoad) {
    const struct {
        const char* flag;
        std::string value;
    } cases[] = {{"--width", "16384"},      {"--height", "16384"},  {"--seed", "-9223372036854775808"},
                 {"--seed", "9223372036854775807"}, {"--threads", "0"}, {"--steps", "1"},
                 {"--steps", "1000"},       {"--prompt", std::string(32768, 'a')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.flag) + " " + c.value.substr(0, 24));
        const HostRun r = run_host({"--model", "/nonexistent.safetensors", c.flag, c.value});
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_EQ(r.output.find("usage:"), std::string::npos) << r.output;
        // The first load of the process reports its real cause.
        EXPECT_NE(r.output.find("not found"), std::string::npos) << r.output;
    }
}

// Sizes are rounded up to the model's multiple; the host says what it
// wrote. Runs the generated SD 1.x set for one step.
TEST(HostArguments, HostReportsTheSizeItWrote) {
    std::string error;
    const std::string model = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
    ASSERT_FALSE(model.empty()) << error;
    char dir_template[] = "/tmp/qd_host_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string out = std::string(dir_template) + "/rounded.png";
    const HostRun r = run_host({"--model", model, "--out", out, "--width", "100", "--height", "36", "--steps", "1",
                                "--threads", "2"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("wrote " + out + " (128x64)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("100x36 was rounded up to 128x64"), std::string::npos) << r.output;
    std::remove(out.c_str());
    rmdir(dir_template);
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> folder_entries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        closedir(d);
    }
    return names;
}

// A folder for one run of the host: `work` holds only the output, the
// streams' files lie beside it.
class HostScratch {
public:
    HostScratch() {
        char name[] = "/tmp/qd_host_run_XXXXXX";
        if (mkdtemp(name) != nullptr) {
            root_ = name;
            mkdir(work().c_str(), 0755);
        }
    }
    ~HostScratch() {
        for (const std::string& dir : {work(), root_}) {
            for (const std::string& n : folder_entries(dir)) {
                unlink((dir + "/" + n).c_str());
            }
        }
        rmdir(work().c_str());
        rmdir(root_.c_str());
    }
    bool ok() const { return !root_.empty(); }
    std::string work() const { return root_ + "/work"; }
    std::string out() const { return work() + "/out.png"; }
    std::string stderr_path() const { return root_ + "/stderr"; }

private:
    std::string root_;
};

// Starts the host with `args`; `in_child` arranges the child's standard
// streams (only calls that are safe after fork). The interrupt and hang-up
// signals get their default action, whatever the test runner's are.
pid_t start_host(const std::vector<std::string>& args, const std::function<void()>& in_child) {
    std::vector<std::string> all = {QD_GENERATE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        in_child();
        setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits until the file holds `text` (true) or the child ended (false; the
// child is then reaped).
bool await_text(pid_t pid, const std::string& path, const std::string& text) {
    while (file_text(path).find(text) == std::string::npos) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool is_png(const std::string& bytes) {
    return bytes.size() > 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

// An --out that cannot take the PNG (no regular file, a folder that is
// missing or is a file) is refused before the load, saying what it is, with
// the exit status of a failed write; nothing is made there. /dev/stdout is
// refused when standard output is a pipe and taken when it is a file.
TEST(HostArguments, OutputThatIsNoRegularFileIsRefusedBeforeTheLoad) {
    HostScratch scratch;
    ASSERT_TRUE(scratch.ok());
    const std::string fifo = scratch.work() + "/fifo", file = scratch.work() + "/file";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    { std::ofstream(file) << "a file"; }
    const struct {
        const char* name;
        std::string out;
        bool stdout_pipe;    // standard output a pipe, else a file
        std::string reason;  // empty: the output is taken and the load is tried
    } cases[] = {
        {"a directory", scratch.work(), false, "it is a directory, not a regular file"},
        {"a FIFO", fifo, false, "it is a pipe or FIFO, not a regular file"},
        {"the null device", "/dev/null", false, "it is a character device, not a regular file"},
        {"standard output, a pipe", "/dev/stdout", true, "it is a pipe or FIFO, not a regular file"},
        {"a missing folder", scratch.work() + "/nosuch/out.png", false,
         "the folder '" + scratch.work() + "/nosuch' does not exist"},
        {"a folder that is a file", file + "/out.png", false, "Not a directory"},
        {"standard output, a file", "/dev/stdout", false, ""},
        {"a new file", scratch.work() + "/new.png", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err_path = scratch.stderr_path(), out_path = scratch.stderr_path() + ".out";
        int pipe_fds[2] = {-1, -1};
        if (c.stdout_pipe) {
            ASSERT_EQ(pipe(pipe_fds), 0);
        }
        const bool to_pipe = c.stdout_pipe;
        const pid_t pid = start_host({"--model", "/nonexistent.safetensors", "--out", c.out}, [&] {
            dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            dup2(to_pipe ? pipe_fds[1] : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            if (to_pipe) {
                close(pipe_fds[0]);
                close(pipe_fds[1]);
            }
        });
        ASSERT_GT(pid, 0);
        if (to_pipe) {
            close(pipe_fds[1]);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (to_pipe) {
            close(pipe_fds[0]);
        }
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
        const std::string err = file_text(err_path);
        if (!c.reason.empty()) {
            EXPECT_EQ(err, "failed to write output PNG '" + c.out + "': " + c.reason + "\n");
        } else {
            EXPECT_NE(err.find("loading '/nonexistent.safetensors' failed"), std::string::npos) << err;
        }
        std::vector<std::string> left = folder_entries(scratch.work());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"fifo", "file"}));
    }
}

// Standard output (and error) closed, or a pipe whose reader has gone, as
// in `qd_generate ... | head -c1`: the image is written, the exit status
// says so, and nothing else is left in the folder.
TEST(HostStreams, GoneReadersDoNotCostTheImage) {
    std::string error;
    const std::string model = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
    ASSERT_FALSE(model.empty()) << error;
    enum class Wiring { files, dead_stdout_pipe, closed_stdout, closed_both, one_byte_reader };
    const struct {
        const char* name;
        Wiring wiring;
        const char* stderr_text;  // part of standard error when it goes to a file; null: not checked
    } cases[] = {
        {"both streams to files", Wiring::files, "progress "},
        {"standard output a pipe nobody reads", Wiring::dead_stdout_pipe, "the result line could not be printed"},
        {"standard output closed", Wiring::closed_stdout, "progress "},
        {"both streams closed", Wiring::closed_both, nullptr},
        {"both streams to a reader of one byte", Wiring::one_byte_reader, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostScratch scratch;
        ASSERT_TRUE(scratch.ok());
        const std::string err_path = scratch.stderr_path(), out_path = scratch.stderr_path() + ".out";
        int pipe_fds[2] = {-1, -1};
        if (c.wiring == Wiring::dead_stdout_pipe || c.wiring == Wiring::one_byte_reader) {
            ASSERT_EQ(pipe(pipe_fds), 0);
        }
        const Wiring wiring = c.wiring;
        const pid_t pid = start_host(
            {"--model", model, "--out", scratch.out(), "--steps", "2", "--threads", "2"}, [&] {
                const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                switch (wiring) {
                    case Wiring::files:
                        dup2(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
                        dup2(err, 2);
                        break;
                    case Wiring::dead_stdout_pipe:
                        dup2(pipe_fds[1], 1);
                        dup2(err, 2);
                        break;
                    case Wiring::closed_stdout:
                        dup2(err, 2);
                        close(1);
                        break;
                    case Wiring::closed_both:
                        close(1);
                        close(2);
                        break;
                    case Wiring::one_byte_reader:
                        dup2(pipe_fds[1], 1);
                        dup2(pipe_fds[1], 2);
                        break;
                }
                if (pipe_fds[0] >= 0) {
                    close(pipe_fds[0]);
                    close(pipe_fds[1]);
                }
                if (err > 2) {
                    close(err);
                }
            });
        ASSERT_GT(pid, 0);
        if (pipe_fds[0] >= 0) {
            close(pipe_fds[1]);
            if (c.wiring == Wiring::one_byte_reader) {
                char first = 0;
                EXPECT_EQ(read(pipe_fds[0], &first, 1), 1);
            }
            close(pipe_fds[0]);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << file_text(err_path);
        EXPECT_TRUE(is_png(file_text(scratch.out())));
        EXPECT_EQ(folder_entries(scratch.work()), std::vector<std::string>{"out.png"});
        if (c.stderr_text != nullptr) {
            EXPECT_NE(file_text(err_path).find(c.stderr_text), std::string::npos) << file_text(err_path);
        }
        if (c.wiring == Wiring::files) {
            // Standard output holds the result line alone.
            EXPECT_EQ(file_text(out_path), "wrote " + scratch.out() + " (64x64)\n");
        }
    }
}

// SIGINT, SIGTERM or SIGHUP (the terminal closed) while the model loads or
// while it samples: the host ends by that signal, the old file is kept as it
// was and nothing is left beside it. While sampling the signal is a cancel,
// so the host says why it stopped.
TEST(HostSignals, InterruptKeepsTheOldFileAndEndsByTheSignal) {
    std::string error;
    const std::string model = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
    ASSERT_FALSE(model.empty()) << error;
    const struct {
        int sig;
        const char* await;  // the standard-error text after which the signal is sent
        bool sampling;
    } cases[] = {
        {SIGTERM, "progress 1/", true},
        {SIGINT, "progress 1/", true},
        {SIGHUP, "progress 1/", true},
        {SIGTERM, "quendar-ruvidu-zodizodud ", false},
        {SIGINT, "quendar-ruvidu-zodizodud ", false},
        {SIGHUP, "quendar-ruvidu-zodizodud ", false},
    };
    const std::string old_bytes = "the file that was there before";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + " after '" + c.await + "'");
        HostScratch scratch;
        ASSERT_TRUE(scratch.ok());
        {
            std::ofstream(scratch.out(), std::ios::binary) << old_bytes;
        }
        const std::string err_path = scratch.stderr_path();
        // The most steps a request may take: the cancel has all but the
        // first of them to arrive in.
        const pid_t pid = start_host(
            {"--model", model, "--out", scratch.out(), "--steps", "1000", "--threads", "2"}, [&] {
                const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int null_out = open("/dev/null", O_WRONLY);
                dup2(null_out, 1);
                dup2(err, 2);
            });
        ASSERT_GT(pid, 0);
        const bool seen = await_text(pid, err_path, c.await);
        ASSERT_TRUE(seen) << file_text(err_path);
        ASSERT_EQ(kill(pid, c.sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << "\n"
                                         << file_text(err_path);
        EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, c.sig);
        EXPECT_EQ(file_text(scratch.out()), old_bytes);
        EXPECT_EQ(folder_entries(scratch.work()), std::vector<std::string>{"out.png"});
        if (c.sampling) {
            EXPECT_NE(file_text(err_path).find("stopped by signal " + std::to_string(c.sig) + "; " + scratch.out() +
                                               " was not written"),
                      std::string::npos)
                << file_text(err_path);
        }
    }
}

}  // namespace
