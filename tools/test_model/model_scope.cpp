// The test-model cache: where sets live (a scope per test program under
// ctest), writing each once, sharing finished sets between scopes by hard
// links, and removing a scope once its program's tests are over.
#include "test_model/model_scope.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "test_model/test_model.h"

namespace qd_test {

namespace {

// The directory every scope lives in, and its lock.
std::filesystem::path cache_root() {
    const char* env = std::getenv("QD_TEST_MODEL_DIR");
    return env != nullptr && *env != '\0' ? std::string(env) : std::string(QD_TEST_MODEL_CACHE);
}

std::string model_scope() {
    const char* env = std::getenv("QD_TEST_MODEL_SCOPE");
    return env != nullptr ? std::string(env) : std::string();
}

// A scope name becomes one directory below the root, never a path.
bool usable_scope(const std::string& scope) {
    return !scope.empty() && scope != "." && scope != ".." && scope.find('/') == std::string::npos;
}

std::filesystem::path scope_dir(const std::filesystem::path& root, const std::string& scope) {
    return usable_scope(scope) ? root / "scopes" / scope : root;
}

// Holds the root's lock for its lifetime: one writer or remover at a time.
class CacheLock {
public:
    explicit CacheLock(const std::filesystem::path& root) {
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        fd_ = ::open((root / ".lock").string().c_str(), O_CREAT | O_RDWR, 0644);
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_EX);
        }
    }
    ~CacheLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

private:
    int fd_ = -1;
};

// Names of the finished sets in a directory: only these may be shared, not
// what a test wrote there itself (a truncated copy, an output image).
const char* const kFinishedList = ".finished";

bool listed_finished(const std::filesystem::path& dir, const std::string& name) {
    std::ifstream in(dir / kFinishedList);
    std::string line;
    while (std::getline(in, line)) {
        if (line == name) {
            return true;
        }
    }
    return false;
}

// Another scope's (or the root's) finished copy of the set, if one exists.
std::filesystem::path finished_copy(const std::filesystem::path& root, const std::filesystem::path& own,
                                    const std::string& name) {
    std::vector<std::filesystem::path> dirs = {root};
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root / "scopes", ec), end; !ec && it != end; it.increment(ec)) {
        dirs.push_back(it->path());
    }
    for (const auto& d : dirs) {
        if (d != own && listed_finished(d, name) && std::filesystem::exists(d / name, ec)) {
            return d / name;
        }
    }
    return {};
}

bool keeping_models() {
    const char* keep = std::getenv("QD_KEEP_TEST_MODELS");
    return keep != nullptr && *keep != '\0' && std::string(keep) != "0";
}

// The tests of a scope's program that have finished in this run, one name a
// line (each test is a process of its own under ctest).
const char* const kFinishedTests = ".finished_tests";

}  // namespace

std::string test_model_cache_dir() {
    return scope_dir(cache_root(), model_scope()).string();
}

std::string ensure_cached_model(const std::string& name,
                                const std::function<bool(const std::string& path, std::string* error)>& write,
                                std::string* error) {
    const std::filesystem::path root = cache_root();
    const std::filesystem::path dir  = scope_dir(root, model_scope());
    const std::filesystem::path path = dir / name;
    // One writer at a time: test processes started side by side wait for the
    // first one instead of each writing the same few hundred megabytes.
    const CacheLock lock(root);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (std::filesystem::exists(path, ec)) {
        return path.string();
    }
    // Made aside and renamed, so a reader never sees a partial set.
    const std::filesystem::path tmp = path.string() + ".tmp." + std::to_string(::getpid());
    std::filesystem::remove_all(tmp, ec);
    // A finished copy in another scope is the same bytes: hard links share
    // them, and the disk holds them until the last scope using them is
    // released.
    bool made = false;
    const std::filesystem::path copy = finished_copy(root, dir, name);
    if (!copy.empty()) {
        std::filesystem::copy(copy, tmp,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::create_hard_links,
                              ec);
        made = !ec;
        if (!made) {
            std::filesystem::remove_all(tmp, ec);
        }
    }
    if (!made && !write(tmp.string(), error)) {
        std::filesystem::remove_all(tmp, ec);
        return {};
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        if (error) *error = "cannot move " + tmp.string() + " into place: " + ec.message();
        std::filesystem::remove_all(tmp, ec);
        return {};
    }
    std::ofstream(dir / kFinishedList, std::ios::app) << name << '\n';
    return path.string();
}

bool release_test_model_scope(const std::string& scope, std::string* error) {
    if (!usable_scope(scope)) {
        if (error) *error = "not a scope name: '" + scope + "'";
        return false;
    }
    if (keeping_models()) {
        return true;
    }
    const std::filesystem::path root = cache_root();
    const CacheLock lock(root);
    std::error_code ec;
    std::filesystem::remove_all(scope_dir(root, scope), ec);
    if (ec) {
        if (error) *error = "cannot remove " + scope_dir(root, scope).string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool reset_test_model_scope(const std::string& scope, std::string* error) {
    if (!usable_scope(scope)) {
        if (error) *error = "not a scope name: '" + scope + "'";
        return false;
    }
    const std::filesystem::path root = cache_root();
    const CacheLock lock(root);
    std::error_code ec;
    std::filesystem::remove(scope_dir(root, scope) / kFinishedTests, ec);
    if (ec) {
        if (error) *error = "cannot reset " + scope_dir(root, scope).string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool finish_scope_tests(const std::string& scope, const std::vector<std::string>& ran,
                        const std::vector<std::string>& all, bool* released, std::string* error) {
    if (released) *released = false;
    if (!usable_scope(scope)) {
        if (error) *error = "not a scope name: '" + scope + "'";
        return false;
    }
    const std::filesystem::path root = cache_root();
    const std::filesystem::path dir  = scope_dir(root, scope);
    const CacheLock lock(root);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::set<std::string> finished(ran.begin(), ran.end());
    {
        std::ifstream in(dir / kFinishedTests);
        std::string line;
        while (std::getline(in, line)) {
            finished.insert(line);
        }
    }
    {
        std::ofstream out(dir / kFinishedTests, std::ios::app);
        for (const std::string& name : ran) {
            out << name << '\n';
        }
        if (!out) {
            if (error) *error = "cannot record finished tests in " + dir.string();
            return false;
        }
    }
    for (const std::string& name : all) {
        if (finished.count(name) == 0) {
            return true;
        }
    }
    // Every test of the program is over: none reads the scope any more.
    if (keeping_models()) {
        return true;
    }
    std::filesystem::remove_all(dir, ec);
    if (ec) {
        if (error) *error = "cannot remove " + dir.string() + ": " + ec.message();
        return false;
    }
    if (released) *released = true;
    return true;
}

}  // namespace qd_test
