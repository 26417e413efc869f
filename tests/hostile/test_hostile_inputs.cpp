// The library as an attacker or a careless caller meets it, through the
// exported functions only, on the generated SD 1.x set: every refusal names
// its cause, nothing hangs, and no failure is reported as success.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quendar_sd.h"
#include "common/st_writer.h"
#include "test_model/test_model.h"

namespace fs = std::filesystem;

namespace {

const int kThreads = 2;

void write_file(const fs::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A safetensors file holding one F32 tensor of one element under `name`.
void write_one_key_file(const fs::path& path, const std::string& name) {
    qd_test::write_safetensors(path.string(), {{name, "F32", {1}, qd_test::as_bytes(std::vector<float>{0.0f})}});
}

class Hostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("qd_hostile_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        model_ = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error_);
    }
    static void TearDownTestSuite() {
        qd_sd_unload();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        ASSERT_FALSE(model_.empty()) << error_;
        qd_sd_unload();
    }

    static fs::path dir_;
    static std::string model_, error_;
};

fs::path Hostile::dir_;
std::string Hostile::model_, Hostile::error_;

// Runs first in the suite (and the process): before the fix the first
// failing load of a process lost its reason.
TEST_F(Hostile, LoadFailuresNameTheirCause) {
    const fs::path fifo = dir_ / "model_fifo.safetensors";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path flux = dir_ / "flux_key.safetensors";
    write_one_key_file(flux, "model.diffusion_model.double_blocks.0.img_attn.qkv.weight");
    const fs::path random_bytes = dir_ / "random.safetensors";
    std::vector<unsigned char> noise(4096);
    for (size_t i = 0; i < noise.size(); i++) {
        noise[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    }
    write_file(random_bytes, noise);
    const fs::path unet_only = dir_ / "unet_only.safetensors";
    write_one_key_file(unet_only, "model.diffusion_model.input_blocks.0.0.weight");

    struct Case {
        const char* label;
        std::string model;
        std::string vae;
        const char* backend;
        std::vector<std::string> fragments;  // each must appear in the error
    };
    const Case cases[] = {
        {"missing model", "/nonexistent.safetensors", "", nullptr, {"/nonexistent.safetensors", "not found"}},
        {"unknown backend", model_, "", "garbage", {"garbage"}},
        {"one Flux key", flux.string(), "", nullptr, {"img_attn.norm.key_norm.scale", "not in model metadata"}},
        {"a FIFO", fifo.string(), "", nullptr, {"is not a regular file"}},
        {"missing VAE", model_, "/nonexistent.safetensors", nullptr, {"/nonexistent.safetensors"}},
        {"random bytes as VAE", model_, random_bytes.string(), nullptr, {random_bytes.string()}},
        {"a UNet file as VAE", model_, unet_only.string(), nullptr, {"holds no VAE decoder tensors"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(qd_sd_load(c.model.c_str(), c.vae.empty() ? nullptr : c.vae.c_str(), c.backend, kThreads), -1);
        const std::string err = qd_sd_last_error();
        for (const std::string& f : c.fragments) {
            EXPECT_NE(err.find(f), std::string::npos) << "missing '" << f << "' in: " << err;
        }
        EXPECT_EQ(qd_sd_is_loaded(), 0);
    }
}

// The weights are mapped when they are first used and read from the
// mapping afterwards; a file cut shorter after the load fails the next
// request with a message instead of killing the process.
TEST_F(Hostile, ModelFileShrinkingAfterTheLoad) {
    const struct {
        const char* label;
        bool request_before;  // weights already in use when the file shrinks
    } cases[] = {{"before the first request", false}, {"after a request", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qd_sd_unload();
        const fs::path copy = dir_ / "shrinking.safetensors";
        fs::copy_file(model_, copy, fs::copy_options::overwrite_existing);
        ASSERT_EQ(qd_sd_load(copy.c_str(), nullptr, nullptr, kThreads), 0) << qd_sd_last_error();
        if (c.request_before) {
            const fs::path first = dir_ / "before_shrink.png";
            const int rc = qd_sd_generate("a cat", "", first.c_str(), 64, 64, 1, 1);
            ASSERT_EQ(rc, 0) << qd_sd_last_error();
        }
        fs::resize_file(copy, fs::file_size(copy) / 2);
        const fs::path out = dir_ / "shrunk.png";
        const int rc = qd_sd_generate("a cat", "", out.c_str(), 64, 64, 1, 1);
        const std::string err = qd_sd_last_error();
        EXPECT_EQ(rc, -1);
        EXPECT_NE(err.find("shrank"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(out));
        qd_sd_unload();
        fs::remove(copy);
    }
}

// Prompts that drive the weights to extremes never give a blank image
// reported as a success: either a real image or a failure with a message.
TEST_F(Hostile, ExtremePromptWeights) {
    ASSERT_EQ(qd_sd_load(model_.c_str(), nullptr, nullptr, kThreads), 0) << qd_sd_last_error();
    const std::string opens(1000, '(');
    const std::string closes(1000, ')');
    const std::string prompts[] = {opens + "cat", opens + "cat" + closes, "(cat:1e30)", "[" + opens + "cat"};
    int index = 0;
    for (const std::string& prompt : prompts) {
        SCOPED_TRACE(prompt.substr(prompt.size() > 12 ? prompt.size() - 12 : 0));
        const fs::path out = dir_ / ("weights_" + std::to_string(index++) + ".png");
        const int rc = qd_sd_generate(prompt.c_str(), "", out.c_str(), 64, 64, 1, 3);
        const std::string err = qd_sd_last_error();
        if (rc != 0) {
            EXPECT_FALSE(err.empty());
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        EXPECT_EQ(err, "");
        // A decoded NaN image is one colour (black): its compressed pixel
        // data is a few bytes. A real 64x64 picture is far larger.
        EXPECT_GT(fs::file_size(out), 600u);
    }
}

// A host whose SIGTERM handler calls qd_sd_cancel and returns, signalled
// over and over on the thread that loads and then generates: the load
// finishes (the cancels during it change nothing), the request after it
// runs, and a signal during a request cancels it. Handlers installed with
// and without SA_RESTART: an interrupted read must not fail the load.
volatile sig_atomic_t g_handled = 0;
void cancel_on_signal(int) {
    qd_sd_cancel();
    g_handled = g_handled + 1;
}

TEST_F(Hostile, HostCancellingInItsSignalHandlerNeverHangs) {
    for (int flags : {SA_RESTART, 0}) {
        SCOPED_TRACE(flags == SA_RESTART ? "SA_RESTART" : "no SA_RESTART");
        const fs::path out = dir_ / ("signalled_" + std::to_string(flags) + ".png");
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(120);  // a hung child ends by SIGALRM instead of holding the test
            struct sigaction sa {};
            sa.sa_handler = cancel_on_signal;
            sa.sa_flags = flags;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGTERM, &sa, nullptr);
            const pthread_t self = pthread_self();
            std::atomic<bool> stop{false};
            std::thread signaller([&] {
                while (!stop.load()) {
                    pthread_kill(self, SIGTERM);
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
            const int loaded = qd_sd_load(model_.c_str(), nullptr, nullptr, kThreads);
            stop.store(true);
            signaller.join();
            if (loaded != 0) _exit(2);
            if (g_handled == 0) _exit(3);
            if (qd_sd_generate("a cat", "", out.c_str(), 64, 64, 2, 1) != 0) _exit(4);
            // A signal during the request cancels it.
            stop.store(false);
            std::thread again([&] {
                while (!stop.load()) {
                    if (qd_sd_is_busy() == 1) pthread_kill(self, SIGTERM);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            const int rc = qd_sd_generate("a cat", "", out.c_str(), 64, 64, 200, 2);
            const std::string err = qd_sd_last_error();
            stop.store(true);
            again.join();
            qd_sd_unload();
            _exit(rc == -1 && err == "generation cancelled" ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "the host hung";
        ASSERT_TRUE(WIFEXITED(status)) << "the host died of signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the load failed, 3: no signal landed during it, 4: the request "
                                             "after the load failed, 5: the request was not cancelled";
    }
}

}  // namespace
