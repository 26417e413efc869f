// A new user's program, end to end through the exported functions only:
// load the generated SD 1.x set, generate PNGs, check sizes, determinism,
// progress and cancellation from another thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "quendar_sd.h"
#include "test_model/test_model.h"

namespace fs = std::filesystem;

namespace {

const int kThreads = 2;

std::vector<unsigned char> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Width and height from the IHDR chunk of a PNG; false when it is no PNG.
bool png_size(const std::vector<unsigned char>& png, uint32_t& w, uint32_t& h) {
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (png.size() < 33 || !std::equal(sig, sig + 8, png.begin()) ||
        std::string(png.begin() + 12, png.begin() + 16) != "IHDR") {
        return false;
    }
    w = be32(&png[16]);
    h = be32(&png[20]);
    return true;
}

// A copy of a diffusers folder whose text encoder is saved as transformers 5
// saves a CLIPTextModel: the same tensors without their "text_model." scope.
// The header keeps its length (padded with spaces), so the data stays put.
fs::path copy_with_bare_text_encoder(const std::string& folder, const fs::path& to) {
    fs::remove_all(to);
    fs::copy(folder, to, fs::copy_options::recursive);
    std::fstream f(to / "text_encoder" / "model.safetensors", std::ios::in | std::ios::out | std::ios::binary);
    uint64_t n = 0;
    f.read(reinterpret_cast<char*>(&n), 8);
    std::string header(static_cast<size_t>(n), ' ');
    f.read(&header[0], static_cast<std::streamsize>(n));
    const std::string scope = "\"text_model.";
    std::string bare;
    for (size_t at = 0;;) {
        const size_t hit = header.find(scope, at);
        bare.append(header, at, hit == std::string::npos ? std::string::npos : hit - at);
        if (hit == std::string::npos) break;
        bare += '"';
        at = hit + scope.size();
    }
    bare.resize(header.size(), ' ');
    f.seekp(8);
    f.write(bare.data(), static_cast<std::streamsize>(bare.size()));
    return f.good() && bare != header ? to : fs::path();
}

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("qd_e2e_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        std::string error;
        st_path_ = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
        if (!st_path_.empty()) {
            gguf_path_ = qd_test::ensure_test_model(qd_test::TestModelFormat::GGUF, &error);
        }
        if (!gguf_path_.empty()) {
            diffusers_path_ = qd_test::ensure_test_model(qd_test::TestModelFormat::Diffusers, &error);
        }
        ok_ = !st_path_.empty() && !gguf_path_.empty() && !diffusers_path_.empty();
        error_ = error;
    }
    static void TearDownTestSuite() {
        qd_sd_unload();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void SetUp() override {
        ASSERT_TRUE(ok_) << error_;
        if (qd_sd_is_loaded() != 1) {
            ASSERT_EQ(qd_sd_load(st_path_.c_str(), nullptr, nullptr, kThreads), 0) << qd_sd_last_error();
        }
    }

    // Generates into dir_/name; 0 on success.
    int generate(const std::string& name, int w, int h, int steps, int64_t seed) {
        const std::string out = (dir_ / name).string();
        return qd_sd_generate("a red apple on a wooden table", "blurry", out.c_str(), w, h, steps, seed);
    }

    static fs::path dir_;
    static std::string st_path_, gguf_path_, diffusers_path_, error_;
    static bool ok_;
};

fs::path EndToEnd::dir_;
std::string EndToEnd::st_path_, EndToEnd::gguf_path_, EndToEnd::diffusers_path_, EndToEnd::error_;
bool EndToEnd::ok_ = false;

TEST_F(EndToEnd, LoadsEveryFileLayout) {
    for (const std::string& path : {gguf_path_, diffusers_path_, st_path_}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(qd_sd_unload(), 0);
        EXPECT_EQ(qd_sd_is_loaded(), 0);
        ASSERT_EQ(qd_sd_load(path.c_str(), nullptr, nullptr, kThreads), 0) << qd_sd_last_error();
        EXPECT_EQ(qd_sd_is_loaded(), 1);
    }
}

TEST_F(EndToEnd, RefusesAFileThatHoldsNoModel) {
    const fs::path junk = dir_ / "junk.safetensors";
    std::ofstream(junk) << "not a model";
    ASSERT_EQ(qd_sd_unload(), 0);
    EXPECT_EQ(qd_sd_load(junk.string().c_str(), nullptr, nullptr, kThreads), -1);
    EXPECT_NE(std::string(qd_sd_last_error()), "");
    EXPECT_EQ(qd_sd_is_loaded(), 0);
}

TEST_F(EndToEnd, WritesPngsOfTheRequestedSizes) {
    struct Case {
        int w, h;
    };
    for (const Case c : {Case{64, 64}, Case{128, 96}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::string name = "size_" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".png";
        const int rc = generate(name, c.w, c.h, 2, 7);
        ASSERT_EQ(rc, 0) << qd_sd_last_error();
        // SD 1.x sizes are aligned up to a multiple of 64 (8 latent cells of
        // 8 pixels), so 128x96 comes out as 128x128.
        const auto aligned = [](int v) { return static_cast<uint32_t>((v + 63) / 64 * 64); };
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(png_size(read_file(dir_ / name), w, h));
        EXPECT_EQ(w, aligned(c.w));
        EXPECT_EQ(h, aligned(c.h));
    }
}

TEST_F(EndToEnd, SameSeedSameBytesOtherSeedOtherImage) {
    int rc = generate("seed_a1.png", 64, 64, 2, 1234);
    ASSERT_EQ(rc, 0) << qd_sd_last_error();
    rc = generate("seed_a2.png", 64, 64, 2, 1234);
    ASSERT_EQ(rc, 0) << qd_sd_last_error();
    rc = generate("seed_b.png", 64, 64, 2, 1235);
    ASSERT_EQ(rc, 0) << qd_sd_last_error();
    const auto a1 = read_file(dir_ / "seed_a1.png");
    const auto a2 = read_file(dir_ / "seed_a2.png");
    const auto b = read_file(dir_ / "seed_b.png");
    ASSERT_FALSE(a1.empty());
    EXPECT_EQ(a1, a2);
    EXPECT_NE(a1, b);
}

TEST_F(EndToEnd, EveryFileLayoutOfTheSameWeightsGivesTheSameImage) {
    struct Case {
        const std::string* path;
        const char* out;
    };
    const fs::path bare = copy_with_bare_text_encoder(diffusers_path_, dir_ / "bare_text_encoder");
    ASSERT_FALSE(bare.empty());
    const std::string bare_path = bare.string();
    for (const Case c : {Case{&gguf_path_, "from_gguf.png"}, Case{&diffusers_path_, "from_diffusers.png"},
                         Case{&bare_path, "from_bare_diffusers.png"}, Case{&st_path_, "from_safetensors.png"}}) {
        SCOPED_TRACE(*c.path);
        ASSERT_EQ(qd_sd_unload(), 0);
        ASSERT_EQ(qd_sd_load(c.path->c_str(), nullptr, nullptr, kThreads), 0) << qd_sd_last_error();
        const int rc = generate(c.out, 64, 64, 2, 77);
        ASSERT_EQ(rc, 0) << qd_sd_last_error();
    }
    const auto single_file = read_file(dir_ / "from_safetensors.png");
    ASSERT_FALSE(single_file.empty());
    EXPECT_EQ(read_file(dir_ / "from_gguf.png"), single_file);
    EXPECT_EQ(read_file(dir_ / "from_diffusers.png"), single_file);
    EXPECT_EQ(read_file(dir_ / "from_bare_diffusers.png"), single_file);
}

// A separate VAE file replaces the checkpoint's own autoencoder: the same
// weights give the same image, other weights another one.
TEST_F(EndToEnd, SeparateVaeFileIsUsed) {
    const fs::path same_vae = dir_ / "vae_same.safetensors";
    const fs::path other_vae = dir_ / "vae_other.safetensors";
    std::string error;
    ASSERT_TRUE(qd_test::write_test_vae(same_vae.string(), "", qd_test::test_model_fixtures_dir(), &error)) << error;
    ASSERT_TRUE(qd_test::write_test_vae(other_vae.string(), "other.", qd_test::test_model_fixtures_dir(), &error))
        << error;
    struct Case {
        const fs::path* vae;
        const char* out;
    };
    const Case cases[] = {{nullptr, "vae_none.png"}, {&same_vae, "vae_same.png"}, {&other_vae, "vae_other.png"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        ASSERT_EQ(qd_sd_unload(), 0);
        const std::string vae = c.vae != nullptr ? c.vae->string() : std::string();
        ASSERT_EQ(qd_sd_load(st_path_.c_str(), c.vae != nullptr ? vae.c_str() : nullptr, nullptr, kThreads), 0)
            << qd_sd_last_error();
        const int rc = generate(c.out, 64, 64, 2, 31);
        ASSERT_EQ(rc, 0) << qd_sd_last_error();
    }
    const auto own = read_file(dir_ / "vae_none.png");
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(read_file(dir_ / "vae_same.png"), own);
    EXPECT_NE(read_file(dir_ / "vae_other.png"), own);
}

// A file the loaded set reads, named as the output by any name (itself, a
// hard link, a symbolic link; the model, its VAE, a file of its folder), is
// refused before the work, naming the file, which stays as it was.
TEST_F(EndToEnd, RefusesToWriteOverTheFilesItReads) {
    const fs::path vae = dir_ / "vae_for_outputs.safetensors";
    std::string error;
    ASSERT_TRUE(qd_test::write_test_vae(vae.string(), "", qd_test::test_model_fixtures_dir(), &error)) << error;
    const std::string folder_file = (fs::path(diffusers_path_) / "vae" / "diffusion_pytorch_model.safetensors").string();
    // Beside the model, so that the hard link is on its file system.
    const std::string model_hard = st_path_ + ".hard.png";
    const std::string model_soft = (dir_ / "model_soft.png").string();
    const std::string vae_hard = (dir_ / "vae_hard.png").string();
    fs::remove(model_hard);
    fs::remove(model_soft);
    fs::remove(vae_hard);
    fs::create_hard_link(st_path_, model_hard);
    fs::create_symlink(st_path_, model_soft);
    fs::create_hard_link(vae, vae_hard);
    struct Case {
        std::string model, vae;  // what is loaded
        std::string out;
        std::string named;       // the input the refusal names
    };
    const Case cases[] = {
        {st_path_, vae.string(), st_path_, st_path_},
        {st_path_, vae.string(), model_hard, st_path_},
        {st_path_, vae.string(), model_soft, st_path_},
        {st_path_, vae.string(), vae.string(), vae.string()},
        {st_path_, vae.string(), vae_hard, vae.string()},
        {diffusers_path_, "", folder_file, folder_file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        ASSERT_EQ(qd_sd_unload(), 0);
        ASSERT_EQ(qd_sd_load(c.model.c_str(), c.vae.empty() ? nullptr : c.vae.c_str(), nullptr, kThreads), 0)
            << qd_sd_last_error();
        struct stat before, after;
        ASSERT_EQ(stat(c.named.c_str(), &before), 0);
        EXPECT_EQ(qd_sd_generate("a red apple", "", c.out.c_str(), 64, 64, 1, 1), -1);
        EXPECT_EQ(std::string(qd_sd_last_error()), "failed to write output PNG '" + c.out + "': it is '" + c.named +
                                                        "', a file the loaded model reads");
        ASSERT_EQ(stat(c.named.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(model_soft)));
    }
    // The same names are outputs like any other once nothing reads them.
    ASSERT_EQ(qd_sd_unload(), 0);
    ASSERT_EQ(qd_sd_load(st_path_.c_str(), nullptr, nullptr, kThreads), 0) << qd_sd_last_error();
    EXPECT_EQ(qd_sd_generate("a red apple", "", vae_hard.c_str(), 64, 64, 1, 1), 0) << qd_sd_last_error();
    uint32_t w = 0, h = 0;
    EXPECT_TRUE(png_size(read_file(vae_hard), w, h) && w == 64 && h == 64);
    fs::remove(model_hard);
}

TEST_F(EndToEnd, ReportsProgressForEveryStep) {
    const int steps = 4;
    // Weights read on first use report their own loading progress through
    // the same counters; one request first makes them resident.
    const int warm = generate("warm.png", 64, 64, 1, 3);
    ASSERT_EQ(warm, 0) << qd_sd_last_error();
    std::atomic<bool> done{false};
    std::vector<int> seen;
    std::thread watcher([&] {
        int last = -1;
        while (!done.load()) {
            // Busy first: the request resets the counter before it turns busy,
            // so a step read after seeing busy belongs to this request and not
            // to the warm-up one before it.
            if (qd_sd_is_busy() != 1) {
                continue;
            }
            const int s = qd_sd_progress_step();
            if (s != last) {
                seen.push_back(s);
                last = s;
            }
        }
    });
    const int rc = generate("progress.png", 64, 64, steps, 99);
    done.store(true);
    watcher.join();
    ASSERT_EQ(rc, 0) << qd_sd_last_error();
    EXPECT_EQ(qd_sd_progress_total(), steps);
    EXPECT_EQ(qd_sd_progress_step(), steps);
    EXPECT_FLOAT_EQ(qd_sd_progress_fraction(), 1.0f);
    EXPECT_EQ(qd_sd_is_busy(), 0);
    // What another thread saw while it ran never went backwards or past the end.
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_GE(seen[i], 0);
        EXPECT_LE(seen[i], steps);
        if (i > 0) {
            EXPECT_GT(seen[i], seen[i - 1]);
        }
    }
}

TEST_F(EndToEnd, CancelFromAnotherThreadStopsWithinOneStep) {
    const int steps = 12;
    // Loading progress of weights read on first use shares the counters;
    // one request first makes them resident.
    const int warm = generate("warm_cancel.png", 64, 64, 1, 3);
    ASSERT_EQ(warm, 0) << qd_sd_last_error();
    std::atomic<bool> done{false};
    std::atomic<int> step_at_cancel{-1};
    std::thread canceller([&] {
        while (!done.load()) {
            const int s = qd_sd_progress_step();
            if (qd_sd_is_busy() == 1 && qd_sd_progress_total() == steps && s >= 1) {
                step_at_cancel.store(s);
                qd_sd_cancel();
                return;
            }
        }
    });
    const fs::path out = dir_ / "cancelled.png";
    int rc = generate("cancelled.png", 64, 64, steps, 5);
    done.store(true);
    canceller.join();
    ASSERT_GE(step_at_cancel.load(), 1) << "the generation finished before a step was reported";
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_LE(qd_sd_progress_step(), step_at_cancel.load() + 1);
    EXPECT_EQ(qd_sd_is_busy(), 0);
    // The context stays usable.
    rc = generate("after_cancel.png", 64, 64, 2, 5);
    EXPECT_EQ(rc, 0) << qd_sd_last_error();
}

}  // namespace
