// Model files that change, vanish from reach or turn into pipes while the
// loader works on them, and loading threads the system will not start: each
// ends in a clean failure that names the file (or in a load with fewer
// threads), never in a dead or hung process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error_log.h"
#include "common/st_writer.h"
#include "gguf.h"
#include "loading/loader_thread_testing.h"
#include "loading/model_loader.h"
#include "loading/warn_sink.h"

namespace {

namespace fs = std::filesystem;
using qd_test::ErrorLog;

constexpr int kTensors = 8;
constexpr int64_t kElements = 16384;  // 64 KiB of F32 per tensor

float value_at(int tensor, int64_t k) { return static_cast<float>(tensor * 1000 + k % 997); }

fs::path scratch_dir() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    const fs::path dir = fs::path(testing::TempDir()) /
                         ("qd_changing_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
    return dir;
}

// Whether a user that is neither the owner nor in the group may pass
// through every folder down to dir.
bool others_can_reach(const fs::path& dir) {
    std::error_code ec;
    fs::path p = fs::absolute(dir, ec);
    if (ec) return false;
    for (;;) {
        struct stat st {};
        if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        if (p == p.root_path()) return true;
        p = p.parent_path();
    }
}

// The scratch folder of a test whose child drops to an unprivileged user:
// that user must reach the files. The run's temporary folder may lie in a
// checkout no one else can enter (a 0700 home or mktemp folder), so then the
// folder is made in the system's /tmp instead and removed when the test
// ends. Empty, with the reason, when no folder the user can reach exists.
class ReachableScratch {
public:
    ReachableScratch() {
        path_ = scratch_dir();
        if (getuid() != 0 || others_can_reach(path_)) return;
        fs::remove_all(path_);
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        const fs::path system_tmp = "/tmp";
        if (!others_can_reach(system_tmp)) {
            reason_ = "neither the run's temporary folder nor /tmp can be reached by an unprivileged user";
            path_.clear();
            return;
        }
        path_ = system_tmp / ("qd_changing_" + std::to_string(getpid()) + "_" + info->name());
        fs::remove_all(path_);
        fs::create_directories(path_);
        fs::permissions(path_, fs::perms::all, fs::perm_options::replace);
        own_ = true;
    }
    ~ReachableScratch() {
        std::error_code ec;
        if (own_) fs::remove_all(path_, ec);
    }
    ReachableScratch(const ReachableScratch&) = delete;
    ReachableScratch& operator=(const ReachableScratch&) = delete;
    const fs::path& path() const { return path_; }
    const std::string& reason() const { return reason_; }

private:
    fs::path path_;
    std::string reason_;
    bool own_ = false;
};

std::string tensor_name(int i) { return "blocks." + std::to_string(i) + ".weight"; }

void write_safetensors_file(const fs::path& path) {
    std::vector<qd_test::StTensor> tensors;
    for (int i = 0; i < kTensors; i++) {
        std::vector<float> v(kElements);
        for (int64_t k = 0; k < kElements; k++) v[static_cast<size_t>(k)] = value_at(i, k);
        tensors.push_back({tensor_name(i), "F32", {kElements}, qd_test::as_bytes(v)});
    }
    qd_test::write_safetensors(path.string(), tensors);
}

void write_gguf_file(const fs::path& path) {
    ggml_init_params ip = {kTensors * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);
    gguf_context* g = gguf_init_empty();
    std::vector<std::vector<float>> data(kTensors, std::vector<float>(kElements));
    for (int i = 0; i < kTensors; i++) {
        for (int64_t k = 0; k < kElements; k++) data[i][static_cast<size_t>(k)] = value_at(i, k);
        ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kElements);
        ggml_set_name(t, tensor_name(i).c_str());
        t->data = data[i].data();
        gguf_add_tensor(g, t);
    }
    EXPECT_TRUE(gguf_write_to_file(g, path.c_str(), false));
    gguf_free(g);
    ggml_free(ctx);
}

// A model in one of the layouts the loader reads; `data_file` is the file
// that holds the tensors (inside the folder for a diffusers folder).
struct Model {
    fs::path open_path;
    fs::path data_file;
    std::string prefix;  // what the loader puts in front of the tensor names
};

enum class Layout { safetensors, gguf, diffusers_folder };

const char* layout_name(Layout l) {
    return l == Layout::safetensors ? "safetensors" : l == Layout::gguf ? "gguf" : "diffusers folder";
}

Model make_model(const fs::path& dir, Layout layout) {
    Model m;
    fs::create_directories(dir);
    switch (layout) {
        case Layout::safetensors:
            m.open_path = m.data_file = dir / "model.safetensors";
            write_safetensors_file(m.data_file);
            break;
        case Layout::gguf:
            m.open_path = m.data_file = dir / "model.gguf";
            write_gguf_file(m.data_file);
            break;
        case Layout::diffusers_folder:
            m.open_path = dir / "folder";
            m.data_file = m.open_path / "unet" / "diffusion_pytorch_model.safetensors";
            fs::create_directories(m.data_file.parent_path());
            write_safetensors_file(m.data_file);
            m.prefix = "unet.";
            break;
    }
    return m;
}

// Host destinations for every tensor of a model.
struct Destinations {
    ggml_context* ctx = nullptr;
    std::map<std::string, ggml_tensor*> by_name;

    explicit Destinations(const std::string& prefix) {
        ggml_init_params ip = {kTensors * (ggml_tensor_overhead() + kElements * sizeof(float) + 64), nullptr, false};
        ctx = ggml_init(ip);
        for (int i = 0; i < kTensors; i++) {
            ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kElements);
            std::memset(t->data, 0, ggml_nbytes(t));
            by_name[prefix + tensor_name(i)] = t;
        }
    }
    ~Destinations() { ggml_free(ctx); }

    ggml_tensor* find(const std::string& name) const {
        auto it = by_name.find(name);
        return it == by_name.end() ? nullptr : it->second;
    }

    // True when every tensor holds the values written to the file.
    bool hold_the_file(const std::string& prefix) const {
        for (int i = 0; i < kTensors; i++) {
            const float* d = static_cast<const float*>(find(prefix + tensor_name(i))->data);
            for (int64_t k = 0; k < kElements; k++) {
                if (d[k] != value_at(i, k)) return false;
            }
        }
        return true;
    }
};

// ---------------------------------------------------------------- a file cut while its weights are copied

TEST(ChangingFiles, FileCutWhileItsWeightsAreCopiedFailsNamingTheFile) {
    const fs::path dir = scratch_dir();
    for (Layout layout : {Layout::safetensors, Layout::gguf, Layout::diffusers_folder}) {
        for (bool use_mmap : {true, false}) {
            SCOPED_TRACE(std::string(layout_name(layout)) + (use_mmap ? ", mapped" : ", not mapped"));
            const Model m = make_model(dir / (std::string(layout_name(layout)) + (use_mmap ? "_m" : "_r")), layout);
            ModelLoader loader;
            loader.set_n_threads(2);
            ASSERT_TRUE(loader.init_from_file(m.open_path.string()));
            // The file is mapped (or opened) before the first copy; it loses
            // its second half once the copies have begun.
            loader.process_model_files(use_mmap, false);
            const uint64_t whole = fs::file_size(m.data_file);
            const uint64_t cut = whole / 2;
            Destinations dst(m.prefix);
            std::once_flag cut_once;
            ErrorLog log;
            const bool ok = loader.load_tensors(
                [&](const TensorStorage& r, ggml_tensor** out) {
                    std::call_once(cut_once, [&] { fs::resize_file(m.data_file, cut); });
                    *out = dst.find(r.name);
                    return true;
                },
                use_mmap, nullptr, false);
            EXPECT_FALSE(ok);
            const std::string expected = "'" + m.data_file.string() + "' shrank from " + std::to_string(whole) +
                                         " to " + std::to_string(cut) + " bytes";
            EXPECT_TRUE(log.has(expected)) << "expected '" << expected << "' in: " << log.text();
        }
    }
}

// ---------------------------------------------------------------- threads that cannot start

TEST(ChangingFiles, ThreadsThatCannotStartLeaveTheWorkToTheOthers) {
    const fs::path dir = scratch_dir();
    const Model m = make_model(dir, Layout::safetensors);
    const struct {
        int start_limit;  // threads that start
        int threads;      // threads asked for
        bool warned;      // a start failed and was logged
    } cases[] = {{0, 4, true}, {1, 4, true}, {3, 4, true}, {4, 4, false}};
    for (const auto& c : cases) {
        for (bool use_mmap : {true, false}) {
            SCOPED_TRACE("limit " + std::to_string(c.start_limit) + (use_mmap ? ", mapped" : ", not mapped"));
            loader_thread_testing::set_thread_limit(c.start_limit);
            WarnSink sink;
            sd_set_log_callback(WarnSink::cb, &sink);
            ModelLoader loader;
            loader.set_n_threads(c.threads);
            ASSERT_TRUE(loader.init_from_file(m.open_path.string()));
            Destinations dst(m.prefix);
            std::mutex seen_lock;
            std::set<std::thread::id> seen;
            const bool ok = loader.load_tensors(
                [&](const TensorStorage& r, ggml_tensor** out) {
                    {
                        std::lock_guard<std::mutex> lock(seen_lock);
                        seen.insert(std::this_thread::get_id());
                    }
                    *out = dst.find(r.name);
                    return true;
                },
                use_mmap, nullptr, false);
            sd_set_log_callback(nullptr, nullptr);
            loader_thread_testing::reset();
            EXPECT_TRUE(ok);
            EXPECT_TRUE(dst.hold_the_file(m.prefix));
            EXPECT_EQ(sink.has("could not start loading thread " + std::to_string(c.start_limit + 1) + " of 4"),
                      c.warned);
            EXPECT_LE(seen.size(), static_cast<size_t>(std::max(1, c.start_limit)));
            if (c.start_limit == 0) {
                EXPECT_TRUE(seen.count(std::this_thread::get_id())) << "the calling thread loads when none starts";
            }
        }
    }
}

// Runs `child` in a forked process (as an unprivileged user when this one is
// root and `drop_root` is set) and answers its exit status; 77 means the
// child could not take the user it needed.
int run_in_child(bool drop_root, const std::function<int()>& child) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);  // a child that hangs fails the test instead of holding it
        if (drop_root && getuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
                _exit(77);
            }
        }
        _exit(child());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

// The real limit: a user allowed one process cannot start any thread (the
// limit does not bind root, so the child takes another user first).
TEST(ChangingFiles, PerUserProcessLimitLoadsOnTheCallingThread) {
    const ReachableScratch scratch;
    if (scratch.path().empty()) GTEST_SKIP() << scratch.reason();
    const fs::path& dir = scratch.path();
    const Model m = make_model(dir, Layout::safetensors);
    fs::permissions(m.data_file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    const int status = run_in_child(true, [&] {
        rlimit one = {1, 1};
        if (setrlimit(RLIMIT_NPROC, &one) != 0) return 77;
        // Confirm the limit really stops threads in this child.
        bool thread_refused = false;
        try {
            std::thread t([] {});
            t.join();
        } catch (const std::system_error&) {
            thread_refused = true;
        }
        if (!thread_refused) return 77;
        WarnSink sink;
        sd_set_log_callback(WarnSink::cb, &sink);
        ModelLoader loader;
        loader.set_n_threads(4);
        if (!loader.init_from_file(m.open_path.string())) return 2;
        Destinations dst(m.prefix);
        auto cb = [&](const TensorStorage& r, ggml_tensor** out) {
            *out = dst.find(r.name);
            return true;
        };
        if (!loader.load_tensors(cb, true, nullptr, false)) return 3;
        if (!dst.hold_the_file(m.prefix)) return 4;
        return sink.has("could not start loading thread 1 of 4") ? 0 : 5;
    });
    if (status == 77) {
        GTEST_SKIP() << "no user whose process limit binds";
    }
    EXPECT_EQ(status, 0) << "2: not opened, 3: load failed, 4: wrong data, 5: no warning, >128: killed by a signal";
}

// ---------------------------------------------------------------- files this process may not read

TEST(ChangingFiles, UnreadableFilesAreReportedWithTheSystemsReason) {
    const ReachableScratch scratch;
    if (scratch.path().empty()) GTEST_SKIP() << scratch.reason();
    const fs::path& dir = scratch.path();
    for (Layout layout : {Layout::safetensors, Layout::gguf, Layout::diffusers_folder}) {
        SCOPED_TRACE(layout_name(layout));
        const fs::path sub = dir / layout_name(layout);
        const Model m = make_model(sub, layout);
        fs::permissions(sub, fs::perms::all, fs::perm_options::replace);
        if (layout == Layout::diffusers_folder) {
            fs::permissions(m.open_path, fs::perms::all, fs::perm_options::replace);
            fs::permissions(m.data_file.parent_path(), fs::perms::all, fs::perm_options::replace);
        }
        fs::permissions(m.data_file, fs::perms::none, fs::perm_options::replace);
        // As root every file is readable: the check runs as another user.
        const int status = run_in_child(true, [&] {
            if (access(m.data_file.c_str(), R_OK) == 0) return 77;
            ErrorLog log;
            ModelLoader loader;
            if (loader.init_from_file(m.open_path.string())) return 2;
            const std::string expected = "failed to open '" + m.data_file.string() + "': " + std::strerror(EACCES);
            if (!log.has(expected)) return 3;
            return log.has("unknown format") || log.has("not in model") ? 4 : 0;
        });
        if (status == 77) {
            GTEST_SKIP() << "no user for whom a mode-000 file is unreadable";
        }
        EXPECT_EQ(status, 0) << "2: loaded, 3: reason missing, 4: reported as a format problem";
    }
}

// ---------------------------------------------------------------- a path swapped between a file and a FIFO

TEST(ChangingFiles, PathSwappedBetweenAFileAndAFifoNeverBlocksTheOpen) {
    const fs::path dir = scratch_dir();
    const Model m = make_model(dir, Layout::gguf);
    const fs::path path = dir / "swapped.gguf";
    const fs::path regular = dir / "regular.gguf";
    fs::copy_file(m.data_file, regular);
    const int status = run_in_child(false, [&] {
        std::atomic<bool> stop{false};
        fs::copy_file(regular, path, fs::copy_options::overwrite_existing);
        std::thread swapper([&] {
            for (int i = 0; !stop; i++) {
                const fs::path next = dir / ("next" + std::to_string(i % 2));
                std::error_code ec;
                fs::remove(next, ec);
                if (i % 2 == 0) {
                    fs::create_hard_link(regular, next, ec);
                } else if (mkfifo(next.c_str(), 0600) != 0) {
                    continue;
                }
                fs::rename(next, path, ec);
            }
        });
        // Loads go on until both kinds of meeting were seen many times (the
        // swapper may be slow to get going on a busy machine), within a bound.
        int loaded = 0, refused = 0, other = 0;
        for (int i = 0; i < 20000 && (loaded < 20 || refused < 20); i++) {
            ErrorLog log;
            ModelLoader loader;
            if (loader.init_from_file(path.string())) {
                loaded++;
            } else if (log.has("is not a regular file")) {
                refused++;
            } else {
                other++;
            }
        }
        stop = true;
        swapper.join();
        // Loads that met the file whole were complete; the rest refused
        // the FIFO (or a file half seen) with a message, none blocked.
        return loaded >= 20 && refused >= 20 ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << "2: the swap was never seen; 142: the open blocked (the child's alarm fired)";
}

}  // namespace
