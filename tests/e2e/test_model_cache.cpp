// The test-model cache: sets written once per scope, finished sets of other
// scopes shared by hard links instead of written again, scopes removed on
// release or when their program's last test is over (unless kept), and what
// may not be shared or released.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test_model/model_scope.h"
#include "test_model/test_model.h"

namespace fs = std::filesystem;

namespace {

// Sets $name to value for the object's lifetime (unsets it when value is null).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            ::setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

// A cache root of the test's own, below the process's temporary directory.
class ModelCache : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qd-model-cache-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        dir_env_ = std::make_unique<ScopedEnv>("QD_TEST_MODEL_DIR", root_.c_str());
        keep_env_ = std::make_unique<ScopedEnv>("QD_KEEP_TEST_MODELS", nullptr);
    }
    void TearDown() override {
        keep_env_.reset();
        dir_env_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Ensures name in scope (nullptr: no scope) with a writer that makes a
    // file, or a folder of two files when folder; counts the writer's calls.
    std::string ensure(const char* scope, const std::string& name, bool folder = false) {
        const ScopedEnv env("QD_TEST_MODEL_SCOPE", scope);
        std::string error;
        const std::string path = qd_test::ensure_cached_model(
            name,
            [&](const std::string& p, std::string*) {
                writes_++;
                if (!folder) {
                    std::ofstream(p) << "weights of " << name;
                    return true;
                }
                fs::create_directories(fs::path(p) / "unet");
                std::ofstream(fs::path(p) / "unet" / "model.safetensors") << "unet of " << name;
                std::ofstream(fs::path(p) / "model_index.json") << "{}";
                return true;
            },
            &error);
        EXPECT_FALSE(path.empty()) << error;
        return path;
    }

    static ino_t inode_of(const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    fs::path root_;
    std::unique_ptr<ScopedEnv> dir_env_, keep_env_;
    int writes_ = 0;
};

TEST_F(ModelCache, TheCacheDirectoryFollowsTheScope) {
    const struct {
        const char* scope;
        fs::path want;
    } cases[] = {
        {nullptr, root_},
        {"", root_},
        {"test_flux_generate", root_ / "scopes" / "test_flux_generate"},
        // Not a single directory name: the root, never a path elsewhere.
        {"..", root_},
        {"a/b", root_},
    };
    for (const auto& c : cases) {
        const ScopedEnv env("QD_TEST_MODEL_SCOPE", c.scope);
        EXPECT_EQ(fs::path(qd_test::test_model_cache_dir()), c.want) << (c.scope ? c.scope : "(unset)");
    }
}

TEST_F(ModelCache, WritesASetOncePerScopeAndLinksItIntoOthers) {
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        const std::string name = folder ? "set-folder" : "set.safetensors";
        // The file whose inode tells a link from a copy.
        const auto data = [folder](const std::string& set) {
            return folder ? fs::path(set) / "unet" / "model.safetensors" : fs::path(set);
        };
        writes_ = 0;
        const std::string a = ensure("prog_a", name, folder);
        EXPECT_EQ(fs::path(a), root_ / "scopes" / "prog_a" / name);
        EXPECT_EQ(ensure("prog_a", name, folder), a);
        EXPECT_EQ(writes_, 1);
        // Another program's scope shares the bytes instead of writing them.
        const std::string b = ensure("prog_b", name, folder);
        EXPECT_EQ(fs::path(b), root_ / "scopes" / "prog_b" / name);
        EXPECT_EQ(writes_, 1);
        EXPECT_EQ(inode_of(data(a)), inode_of(data(b)));
        EXPECT_NE(inode_of(data(a)), 0u);
        // A run by hand (no scope) shares them too.
        const std::string c = ensure(nullptr, name, folder);
        EXPECT_EQ(fs::path(c), root_ / name);
        EXPECT_EQ(inode_of(data(c)), inode_of(data(a)));
        EXPECT_EQ(writes_, 1);
        if (folder) {
            EXPECT_TRUE(fs::exists(fs::path(b) / "model_index.json"));
        }
    }
}

TEST_F(ModelCache, ReleaseRemovesOneScopeAndLinkedCopiesKeepTheirBytes) {
    const std::string a = ensure("prog_a", "set.gguf");
    const std::string b = ensure("prog_b", "set.gguf");
    // What a test wrote beside its sets goes with the scope too.
    std::ofstream(root_ / "scopes" / "prog_a" / "image.png") << "png";
    std::string error;
    ASSERT_TRUE(qd_test::release_test_model_scope("prog_a", &error)) << error;
    EXPECT_FALSE(fs::exists(root_ / "scopes" / "prog_a"));
    std::ifstream in(b);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "weights of set.gguf");
    // A later program writes the set again only when no scope holds it.
    EXPECT_EQ(writes_, 1);
    ensure("prog_c", "set.gguf");
    EXPECT_EQ(writes_, 1);
    ASSERT_TRUE(qd_test::release_test_model_scope("prog_b", &error)) << error;
    ASSERT_TRUE(qd_test::release_test_model_scope("prog_c", &error)) << error;
    ensure("prog_d", "set.gguf");
    EXPECT_EQ(writes_, 2);
    // Releasing a scope that holds nothing is not an error.
    EXPECT_TRUE(qd_test::release_test_model_scope("never_used", &error)) << error;
}

TEST_F(ModelCache, KeepingTheModelsMakesReleaseLeaveTheScope) {
    const struct {
        const char* keep;
        bool kept;
    } cases[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}};
    for (const auto& c : cases) {
        ensure("prog_a", "set.safetensors");
        const ScopedEnv env("QD_KEEP_TEST_MODELS", c.keep);
        std::string error;
        EXPECT_TRUE(qd_test::release_test_model_scope("prog_a", &error)) << error;
        EXPECT_EQ(fs::exists(root_ / "scopes" / "prog_a" / "set.safetensors"), c.kept) << "keep=" << c.keep;
    }
}

TEST_F(ModelCache, TheScopeGoesWhenItsProgramsLastTestIsOver) {
    const std::vector<std::string> all = {"Suite.A", "Suite.B", "Other.C"};
    // Each step: a process's tests, whether the run begins anew before it,
    // and whether the scope is gone after it.
    struct Step {
        std::vector<std::string> ran;
        bool reset_before;
        bool released;
    };
    const struct {
        const char* what;
        const char* keep;
        std::vector<Step> steps;
    } cases[] = {
        {"one test per process, in any order", nullptr,
         {{{"Suite.B"}, false, false}, {{"Other.C"}, false, false}, {{"Suite.A"}, false, true}}},
        {"a test that ends twice counts once", nullptr,
         {{{"Suite.A"}, false, false}, {{"Suite.A"}, false, false}, {{"Suite.B", "Other.C"}, false, true}}},
        {"a new run forgets the last one's finished tests", nullptr,
         {{{"Suite.A", "Suite.B"}, false, false}, {{"Other.C"}, true, false}, {{"Suite.A", "Suite.B"}, false, true}}},
        {"a process that runs no test releases nothing early", nullptr,
         {{{}, false, false}, {{"Suite.A", "Suite.B", "Other.C"}, false, true}}},
        {"kept models stay", "1", {{{"Suite.A", "Suite.B", "Other.C"}, false, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedEnv keep("QD_KEEP_TEST_MODELS", c.keep);
        std::string error;
        ASSERT_TRUE(qd_test::release_test_model_scope("prog_a", &error)) << error;
        fs::remove_all(root_ / "scopes" / "prog_a");
        ensure("prog_a", "set.safetensors");
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step& step = c.steps[i];
            if (step.reset_before) {
                ASSERT_TRUE(qd_test::reset_test_model_scope("prog_a", &error)) << error;
                EXPECT_TRUE(fs::exists(root_ / "scopes" / "prog_a" / "set.safetensors")) << "step " << i;
            }
            bool released = !step.released;
            ASSERT_TRUE(qd_test::finish_scope_tests("prog_a", step.ran, all, &released, &error)) << error;
            EXPECT_EQ(released, step.released) << "step " << i;
            EXPECT_EQ(fs::exists(root_ / "scopes" / "prog_a"), !step.released) << "step " << i;
        }
    }
}

TEST_F(ModelCache, WhatIsNotAScopeNameIsRefused) {
    ensure(nullptr, "set.safetensors");
    for (const char* scope : {"", ".", "..", "a/b", "/"}) {
        std::string error;
        EXPECT_FALSE(qd_test::release_test_model_scope(scope, &error)) << "'" << scope << "'";
        EXPECT_NE(error.find("not a scope name"), std::string::npos) << error;
        error.clear();
        EXPECT_FALSE(qd_test::reset_test_model_scope(scope, &error)) << "'" << scope << "'";
        EXPECT_NE(error.find("not a scope name"), std::string::npos) << error;
        error.clear();
        bool released = true;
        EXPECT_FALSE(qd_test::finish_scope_tests(scope, {"Suite.A"}, {"Suite.A"}, &released, &error)) << scope;
        EXPECT_FALSE(released);
        EXPECT_NE(error.find("not a scope name"), std::string::npos) << error;
    }
    // The root and its sets are untouched.
    EXPECT_TRUE(fs::exists(root_ / "set.safetensors"));
}

TEST_F(ModelCache, OnlyFinishedSetsAreShared) {
    // A file a test wrote itself under a set's name (a truncated copy, a
    // half-written folder) is not a finished set: the other scope writes its own.
    fs::create_directories(root_ / "scopes" / "prog_a");
    std::ofstream(root_ / "scopes" / "prog_a" / "set.safetensors") << "trunc";
    const std::string b = ensure("prog_b", "set.safetensors");
    EXPECT_EQ(writes_, 1);
    EXPECT_NE(inode_of(b), inode_of(root_ / "scopes" / "prog_a" / "set.safetensors"));
    std::ifstream in(b);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "weights of set.safetensors");
}

TEST_F(ModelCache, AFailedWriteLeavesNothingBehind) {
    const ScopedEnv env("QD_TEST_MODEL_SCOPE", "prog_a");
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        "set.safetensors",
        [](const std::string& p, std::string* err) {
            std::ofstream(p) << "half";
            *err = "disk full";
            return false;
        },
        &error);
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(error, "disk full");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root_ / "scopes" / "prog_a")) {
        left.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
    // Nor is it shared later: the next scope writes it.
    ensure("prog_b", "set.safetensors");
    EXPECT_EQ(writes_, 1);
}

}  // namespace
