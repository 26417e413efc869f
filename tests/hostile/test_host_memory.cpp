// The host under an exhausted address space and under a cancel of a long
// request, through the exported functions on the generated SD 1.x set:
// every limit ends in a success or in a refusal that says "insufficient
// memory", never in a signal, and the same context then works with the
// limit lifted, giving the bytes an unlimited process gives.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/sanitizers.h"
#include "quendar_sd.h"
#include "test_model/test_model.h"

namespace fs = std::filesystem;

namespace {

const int kThreads = 2;
const int kSteps   = 2;

std::vector<char> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void set_address_space_limit(rlim_t bytes) {
    struct rlimit lim;
    ::getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = bytes == RLIM_INFINITY ? lim.rlim_max : bytes;
    ::setrlimit(RLIMIT_AS, &lim);
}

// Where a limited child stopped. The child's exit code says whether what it
// saw was sound; the text it writes to the pipe says where it stopped.
enum ChildExit {
    kSound            = 0,
    kLoadNoMessage    = 10,  // a refused load without the memory message
    kRequestNoMessage = 11,  // a failed request without the memory message
    kNotUsableAfter   = 12,  // with the limit lifted the load or request failed
    kOtherBytes       = 13,  // with the limit lifted the image differs
};

[[noreturn]] void child(const std::string& model, rlim_t limit, const fs::path& out, const fs::path& reference,
                        int report_fd) {
    auto report = [&](const std::string& where, const std::string& text) {
        const std::string line = where + "\t" + text;
        (void)!::write(report_fd, line.data(), line.size());
    };
    auto is_memory_refusal = [](const std::string& text) {
        return text.find("insufficient memory") != std::string::npos;
    };
    auto same_as_reference = [&]() { return read_file(out) == read_file(reference); };

    set_address_space_limit(limit);
    if (qd_sd_load(model.c_str(), nullptr, nullptr, kThreads) != 0) {
        const std::string err = qd_sd_last_error();
        report("load", err);
        if (!is_memory_refusal(err)) ::_exit(kLoadNoMessage);
        set_address_space_limit(RLIM_INFINITY);
        if (qd_sd_load(model.c_str(), nullptr, nullptr, kThreads) != 0 ||
            qd_sd_generate("a lighthouse", "", out.c_str(), 64, 64, kSteps, 7) != 0) {
            ::_exit(kNotUsableAfter);
        }
        ::_exit(same_as_reference() ? kSound : kOtherBytes);
    }
    if (qd_sd_generate("a lighthouse", "", out.c_str(), 64, 64, kSteps, 7) == 0) {
        report("none", "");
        ::_exit(same_as_reference() ? kSound : kOtherBytes);
    }
    const std::string err = qd_sd_last_error();
    report("request", err);
    if (!is_memory_refusal(err)) ::_exit(kRequestNoMessage);
    // The same context, with the memory back: the request works and gives
    // the unlimited bytes.
    set_address_space_limit(RLIM_INFINITY);
    if (qd_sd_generate("a lighthouse", "", out.c_str(), 64, 64, kSteps, 7) != 0) ::_exit(kNotUsableAfter);
    ::_exit(same_as_reference() ? kSound : kOtherBytes);
}

struct ChildOutcome {
    bool exited  = false;
    int code     = -1;
    int signal   = 0;
    std::string where, message;
};

// A forked child running body with the write end of a pipe (body never
// returns: it ends the child); the parent keeps the read end. pid is -1
// when the pipe or the fork failed.
struct Started {
    pid_t pid = -1;
    int fd    = -1;
};
template <typename Body>
Started start_child(Body body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

ChildOutcome wait_child(pid_t pid, int fd) {
    ChildOutcome o;
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.exited = WIFEXITED(status);
    o.code   = o.exited ? WEXITSTATUS(status) : -1;
    o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const size_t tab = text.find('\t');
    o.where   = text.substr(0, tab);
    o.message = tab == std::string::npos ? "" : text.substr(tab + 1);
    return o;
}

// The stage a refused request names: the runner whose memory ran out.
std::string request_stage(const std::string& message) {
    for (const char* runner : {"clip", "unet", "vae"}) {
        if (message.find(std::string(runner) + ":") != std::string::npos) return runner;
    }
    return "other";
}

class HostMemory : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        model_ = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
        ASSERT_FALSE(model_.empty()) << error;
        dir_ = fs::temp_directory_path() / ("qd_host_memory_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        qd_sd_unload();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string model_;
    fs::path dir_;
};

}  // namespace

// Limits from a load that cannot get a runner's parameters to a request
// whose autoencoder cannot get its compute context. The children run a few
// at a time; the parent itself computes nothing, so it never forks compute
// threads.
TEST_F(HostMemory, AddressSpaceLimitsEndInARefusalOrASuccess) {
#if QD_ASAN
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#endif
    const fs::path reference = dir_ / "reference.png";
    {
        const Started c = start_child([&](int fd) {
            const bool ok = qd_sd_load(model_.c_str(), nullptr, nullptr, kThreads) == 0 &&
                            qd_sd_generate("a lighthouse", "", reference.c_str(), 64, 64, kSteps, 7) == 0;
            if (!ok) (void)!::write(fd, qd_sd_last_error(), std::strlen(qd_sd_last_error()));
            ::_exit(ok ? 0 : 1);
        });
        ASSERT_GE(c.pid, 0);
        const ChildOutcome o = wait_child(c.pid, c.fd);
        ASSERT_TRUE(o.exited && o.code == 0) << o.where << o.message;
    }

    // MiB; found by trying: about 128 stops the load, 192-600 the text
    // encoder, 896-1100 the UNet, 1200-1373 the autoencoder of this set.
    const int limits_mib[] = {96, 128, 192, 256, 448, 600, 896, 1024, 1100, 1280, 1340, 2200};
    const size_t n = std::size(limits_mib);
    std::vector<ChildOutcome> outcomes(n);
    const size_t at_once = 4;
    for (size_t start = 0; start < n; start += at_once) {
        std::vector<std::pair<pid_t, int>> running;
        for (size_t i = start; i < std::min(n, start + at_once); i++) {
            const Started c = start_child([&](int fd) {
                child(model_, static_cast<rlim_t>(limits_mib[i]) << 20, dir_ / ("out" + std::to_string(i) + ".png"),
                      reference, fd);
            });
            ASSERT_GE(c.pid, 0);
            running.emplace_back(c.pid, c.fd);
        }
        for (size_t k = 0; k < running.size(); k++) {
            outcomes[start + k] = wait_child(running[k].first, running[k].second);
        }
    }

    std::set<std::string> stages;
    for (size_t i = 0; i < n; i++) {
        const ChildOutcome& o = outcomes[i];
        SCOPED_TRACE(std::to_string(limits_mib[i]) + " MiB: " + o.where + " " + o.message);
        ASSERT_TRUE(o.exited) << "ended by signal " << o.signal;
        EXPECT_EQ(o.code, kSound);
        stages.insert(o.where == "request" ? request_stage(o.message) : o.where);
    }
    // The limits reach every stage: the load, the text encoder, the UNet and
    // the autoencoder, and a success.
    for (const char* stage : {"load", "clip", "unet", "vae", "none"}) {
        EXPECT_EQ(stages.count(stage), 1u) << "no limit stopped at " << stage;
    }
}

// A cancel while a long request runs fails it with the cancel's message;
// the next request gives the bytes of one made before.
TEST_F(HostMemory, CancelDuringALongRequest) {
    ASSERT_EQ(qd_sd_load(model_.c_str(), nullptr, nullptr, kThreads), 0) << qd_sd_last_error();
    const fs::path before = dir_ / "before.png";
    const fs::path after  = dir_ / "after.png";
    const fs::path big    = dir_ / "big.png";
    ASSERT_EQ(qd_sd_generate("a lighthouse", "", before.c_str(), 64, 64, kSteps, 7), 0) << qd_sd_last_error();

    std::atomic<bool> done{false};
    int rc = 0;
    std::string error;
    std::thread worker([&]() {
        rc    = qd_sd_generate("a lighthouse", "", big.c_str(), 1024, 1024, kSteps, 7);
        error = qd_sd_last_error();
        done  = true;
    });
    // Cancel as soon as the request is inside the engine (a cancel before
    // that is not taken, so it is repeated until the request is busy).
    while (!done && qd_sd_is_busy() == 0) std::this_thread::yield();
    qd_sd_cancel();
    worker.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, "generation cancelled");
    EXPECT_FALSE(fs::exists(big));

    ASSERT_EQ(qd_sd_generate("a lighthouse", "", after.c_str(), 64, 64, kSteps, 7), 0) << qd_sd_last_error();
    EXPECT_EQ(read_file(after), read_file(before));
}
