// The exported qd_sd_* layer against a scripted engine: argument checks and
// their order, the two locks, busy/cancel/progress state, the per-thread last
// error, and the PNG file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/platform.h"
#include "core/platform/util.h"
#include "fake_engine.h"
#include "quendar_sd.h"
#include "quendar_sd_internal.h"
#include "pipeline/request_limits.h"

#include "common/stb_image_reader.h"

namespace {

// The static is set once by the lambda on the first call, so all tests in one process share a
// single folder and each file name in it. That is why many tests remove or truncate a path before
// using it. A forked child inherits the same path.
std::string temp_dir() {
    static std::string dir = [] {
        // In the run's temporary folder (TMPDIR), which tools/test.sh keeps
        // inside the build.
        std::error_code ec;
        const std::string base = std::filesystem::temp_directory_path(ec).string();
        std::string tmpl = (ec || base.empty() ? std::string("/tmp") : base) + "/qd_api_test_XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
        // buffer. If it fails the tests fall back to /tmp itself.
        char* d = mkdtemp(&tmpl[0]);
        return d != nullptr ? std::string(d) : std::string("/tmp");
    }();
    return dir;
}

std::string temp_path(const std::string& name) {
    return temp_dir() + "/" + name;
}

// A file that can't be opened yields an empty vector rather than an error, so a missing PNG shows
// up in the callers as zero chunks or as content that differs.
std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Chunk types of a PNG file, in order; empty when the signature is wrong or
// a chunk runs past the end.
std::vector<std::string> png_chunks(const std::vector<unsigned char>& png) {
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::string> chunks;
    // The size test comes first, so memcmp is not run on a buffer shorter than the eight signature
    // bytes.
    if (png.size() < 8 || memcmp(png.data(), sig, 8) != 0) {
        return chunks;
    }
    size_t pos = 8;
    // A chunk carries 12 bytes besides its data: a 4-byte length, a 4-byte type and a 4-byte
    // checksum. A final IEND without data therefore fits when exactly 12 bytes remain.
    while (pos + 12 <= png.size()) {
        // The length is stored with its high byte first. Each byte is widened to uint32_t before
        // the shift, since shifting a promoted int of 0x80 or more by 24 would overflow. The
        // checksum is not verified here.
        uint32_t len = (uint32_t(png[pos]) << 24) | (uint32_t(png[pos + 1]) << 16) | (uint32_t(png[pos + 2]) << 8) |
                       uint32_t(png[pos + 3]);
        // The loop condition keeps this subtraction from wrapping, and comparing against the
        // remainder avoids adding an untested length to pos. In a 60-byte file with pos at 8, a
        // chunk may hold at most 60 - 8 - 12 = 40 data bytes.
        if (len > png.size() - pos - 12) {
            return {};
        }
        chunks.emplace_back(reinterpret_cast<const char*>(&png[pos + 4]), 4);
        // An IHDR chunk has 13 data bytes, so the first step moves pos from 8 to 8 + 12 + 13 = 33.
        pos += 12 + len;
    }
    // The loop can stop with 1 to 11 bytes left over. Such a tail counts as a broken file, so
    // remains of an older, longer file can't pass as a good PNG.
    if (pos != png.size()) {
        return {};
    }
    return chunks;
}

// Copies the calling thread's text into a string, so a later call in the same thread can't change
// a value that is being compared. A message left in another thread has to be read inside that
// thread.
std::string last_error() {
    return qd_sd_last_error();
}

// Gives each test an unloaded library and a reset fake engine. Both are process-wide state, as are
// the write hook and the unnamed-file switch, so anything a test leaves set would otherwise carry
// over into the next one.
class ExportedApi : public ::testing::Test {
protected:
    // The unload comes before fake_reset so that freeing a left-over context is not counted in the
    // free_calls a test checks, and does not run a during_free hook the reset has yet to clear
    // after the test has begun.
    void SetUp() override {
        qd_sd_unload();
        fake_reset();
        qd_api_detail::set_file_write_for_tests(nullptr);
        sd::platform::set_unnamed_temporaries_for_tests(true);
    }
    // This runs even when an ASSERT ended the test early, so a failing write hook is removed in
    // that case too. The switch needs restoring because loops over both write modes finish with it
    // set to false.
    void TearDown() override {
        qd_sd_unload();
        qd_api_detail::set_file_write_for_tests(nullptr);
        sd::platform::set_unnamed_temporaries_for_tests(true);
    }

    // An ASSERT returns only from the function it stands in. When the load fails the failure is
    // recorded, but the calling test carries on with its next line.
    void load_ok() { ASSERT_EQ(qd_sd_load("model.gguf", nullptr, nullptr, 2), 0) << last_error(); }

    // A generate callback that returns `count` images of the given shape.
    static void return_images(int count, uint32_t w, uint32_t h, uint32_t c) {
        // The lambda captures by value because the fake keeps it after this function has returned.
        // The image array it hands out passes to the exported layer, which has to release it
        // through the engine; tests follow that with free_images_calls.
        fake().generate = [=](sd_ctx_t*, const sd_img_gen_params_t*, sd_image_t** images, int* n) {
            *images = fake_make_images(count, w, h, c);
            *n = count;
            return true;
        };
    }
};

// ---------------------------------------------------------------- load

TEST(ExportedApiFreshProcessDeathTest, FirstFailingLoadReportsTheEngineCause) {
    // The child re-runs this test alone, so no earlier load in this process
    // can have installed the log callback: the first load must do it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fake is scripted inside the statement because only the child runs it. The child folds
    // its three checks into the exit code, as failed expectations there would not reach the
    // parent. The test avoids the fixture, and googletest runs suites whose names end in DeathTest
    // ahead of the others.
    EXPECT_EXIT(
        {
            fake().load_succeeds = false;
            fake().load_log_line = "model file not recognised";
            int rc = qd_sd_load("model.gguf", nullptr, nullptr, 1);
            const std::string err = qd_sd_last_error();
            bool ok = rc == -1 && err.find("model file not recognised") != std::string::npos && qd_sd_is_loaded() == 0;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Null and empty paths are treated alike. The other arguments are usable, so the path is the only
// ground for refusal, and new_calls staying at 0 shows that the check precedes the engine.
TEST_F(ExportedApi, LoadRequiresModelPath) {
    // The cast gives both list elements the type const char*. With a bare nullptr the braced list
    // would have no single element type to deduce.
    for (const char* path : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(qd_sd_load(path, "vae", "cpu", 1), -1);
        EXPECT_EQ(last_error(), "model_path is required");
    }
    EXPECT_EQ(fake().new_calls, 0);
    EXPECT_EQ(qd_sd_is_loaded(), 0);
}

// Empty strings for the VAE and the backend must reach the engine as null, just like null itself.
// A thread count of zero or below selects the number of physical cores, so -4 and 0 give the same
// result.
TEST_F(ExportedApi, LoadSettings) {
    const struct {
        const char* vae;
        const char* backend;
        int n_threads;
        bool vae_null;
        bool backend_null;
        int expected_threads;
    } cases[] = {
        {nullptr, nullptr, 3, true, true, 3},
        {"", "", 0, true, true, sd_get_num_physical_cores()},
        {"v.safetensors", "cuda0", -4, false, false, sd_get_num_physical_cores()},
        {"v.safetensors", nullptr, 1, false, true, 1},
        // More threads than the machine has are clamped to its logical CPUs.
        {nullptr, nullptr, 10000, true, true, sd::limits::max_threads()},
        {nullptr, nullptr, INT_MAX, true, true, sd::limits::max_threads()},
    };
    for (const auto& c : cases) {
        // Each row loads afresh, which works only because the row before it ended with an unload;
        // a second load on top of a live context is refused. An ASSERT here stops the table at the
        // first row that fails to load.
        ASSERT_EQ(qd_sd_load("m.gguf", c.vae, c.backend, c.n_threads), 0);
        EXPECT_EQ(fake().last_model_path, "m.gguf");
        EXPECT_EQ(fake().last_vae_null, c.vae_null);
        // Whether the engine was given null is recorded in a separate flag, and the path is
        // compared only for rows that expect one to be passed.
        if (!c.vae_null) {
            EXPECT_EQ(fake().last_vae_path, c.vae);
        }
        EXPECT_EQ(fake().last_backend_null, c.backend_null);
        if (!c.backend_null) {
            EXPECT_EQ(fake().last_backend, c.backend);
        }
        EXPECT_EQ(fake().last_ctx_params.n_threads, c.expected_threads);
        EXPECT_TRUE(fake().last_ctx_params.use_mmap);
        // Everything else keeps its default.
        EXPECT_EQ(fake().last_ctx_params.wtype, SD_TYPE_COUNT);
        EXPECT_EQ(fake().last_ctx_params.rng_type, CUDA_RNG);
        EXPECT_EQ(fake().last_ctx_params.clip_l_path, nullptr);
        EXPECT_EQ(qd_sd_is_loaded(), 1);
        EXPECT_EQ(qd_sd_unload(), 0);
        EXPECT_EQ(qd_sd_is_loaded(), 0);
    }
    // Six rows must give six frees, one for each context created.
    EXPECT_EQ(fake().free_calls, static_cast<int>(std::size(cases)));
}

// new_calls staying at 1 shows that the refusal comes before the engine is asked for a second
// context. The generation at the end proves that the first context is still usable, not merely
// reported as loaded.
TEST_F(ExportedApi, LoadWhileLoadedKeepsTheContext) {
    load_ok();
    EXPECT_EQ(qd_sd_load("other.gguf", nullptr, nullptr, 1), -1);
    EXPECT_EQ(last_error(), "Zirozi Diffusion context is already loaded");
    EXPECT_EQ(fake().new_calls, 1);
    EXPECT_EQ(fake().free_calls, 0);
    EXPECT_EQ(qd_sd_is_loaded(), 1);
    return_images(1, 4, 4, 3);
    EXPECT_EQ(qd_sd_generate("p", nullptr, temp_path("after_reload.png").c_str(), 4, 4, 2, 1), 0) << last_error();
}

TEST_F(ExportedApi, FailedLoadAfterASuccessReportsTheEngineLine) {
    load_ok();  // installs the log callback
    qd_sd_unload();
    fake().load_succeeds = false;
    fake().load_log_line = "no model family recognised";
    EXPECT_EQ(qd_sd_load("bad.gguf", nullptr, nullptr, 1), -1);
    std::string err = last_error();
    // An engine line keeps its trailing newline while the fixed text has none, so the last
    // character tells the two sources apart.
    EXPECT_NE(err, "new_sd_ctx failed");
    // Calling back() on an empty string is undefined, so this must be an ASSERT that ends the
    // test.
    ASSERT_GE(err.size(), 1u);
    EXPECT_EQ(err.back(), '\n');
    EXPECT_NE(err.find("no model family recognised"), std::string::npos) << err;
    EXPECT_EQ(qd_sd_is_loaded(), 0);

    // Without a log line the fixed text stands.
    fake().load_log_line.clear();
    // load_succeeds is still false, so this load fails in the same way but silently. Getting the
    // fixed text also shows that the line captured by the previous load was not reused.
    EXPECT_EQ(qd_sd_load("bad.gguf", nullptr, nullptr, 1), -1);
    EXPECT_EQ(last_error(), "new_sd_ctx failed");
}

// Unloading is idempotent: with no context it still returns 0, and the engine's free function is
// not called.
TEST_F(ExportedApi, UnloadWithNothingLoaded) {
    EXPECT_EQ(qd_sd_unload(), 0);
    EXPECT_EQ(qd_sd_unload(), 0);
    EXPECT_EQ(fake().free_calls, 0);
    EXPECT_EQ(qd_sd_is_loaded(), 0);
}

// ---------------------------------------------------------------- generate checks

TEST_F(ExportedApi, GenerateArgumentChecksInOrder) {
    // A context is loaded so that a refusal can only come from the arguments and not from a
    // missing context.
    load_ok();
    const std::string out = temp_path("checks.png");
    const struct {
        const char* prompt;
        const char* output;
        int width, height, steps;
        const char* expected;
    } cases[] = {
        {nullptr, nullptr, 0, 0, 0, "prompt is required"},
        {"", out.c_str(), 0, 64, 1, "prompt is required"},
        {"p", nullptr, 0, 64, 0, "output_png is required"},
        {"p", "", 64, 64, 1, "output_png is required"},
        {"p", out.c_str(), 0, 64, 0, "width and height must be positive"},
        {"p", out.c_str(), 64, -1, 1, "width and height must be positive"},
        {"p", out.c_str(), 64, 64, 0, "sample_steps must be positive"},
        {"p", out.c_str(), 64, 64, -3, "sample_steps must be positive"},
    };
    // Several rows break more than one rule, and the message shows which check ran first. The
    // first row is wrong throughout yet reports the prompt; a width of 0 together with 0 steps
    // reports the size. The order is prompt, output path, size, steps.
    for (const auto& c : cases) {
        EXPECT_EQ(qd_sd_generate(c.prompt, "neg", c.output, c.width, c.height, c.steps, 1), -1);
        EXPECT_EQ(last_error(), c.expected);
    }
    EXPECT_EQ(fake().generate_calls, 0);
}

TEST_F(ExportedApi, RequestsOutsideTheCapsAreRefusedBeforeAnyWork) {
    load_ok();
    // The fake returns a 2x2 image whatever size is requested, so the accepted 16384x16384 row
    // needs no large buffer.
    return_images(1, 2, 2, 3);
    const std::string out = temp_path("caps.png");
    // One text is a single byte over the limit and the other exactly on it, which tests both sides
    // of the boundary. The expected messages spell out 32769, 32768, 16385 and 1001, so changing a
    // limit means changing these literals as well.
    const std::string long_text(sd::limits::kMaxPromptBytes + 1, 'a');
    const std::string longest(sd::limits::kMaxPromptBytes, 'a');
    const struct {
        const char* label;
        const char* prompt;
        const char* negative;
        int width, height, steps;
        const char* expected;  // a fragment of the refusal; null: accepted
    } cases[] = {
        {"widest", "p", "", 2147483647, 64, 4, "width and height must be between 1 and 16384"},
        {"tallest", "p", "", 64, sd::limits::kMaxImageSide + 1, 4, "(got 64x16385)"},
        {"largest accepted", "p", "", sd::limits::kMaxImageSide, sd::limits::kMaxImageSide, 4, nullptr},
        {"most steps", "p", "", 64, 64, 2147483647, "sample_steps must be between 1 and 1000"},
        {"one step too many", "p", "", 64, 64, sd::limits::kMaxSampleSteps + 1, "(got 1001)"},
        {"most steps accepted", "p", "", 64, 64, sd::limits::kMaxSampleSteps, nullptr},
        {"long prompt", long_text.c_str(), "", 64, 64, 4, "prompt is 32769 bytes, over the limit of 32768 bytes"},
        {"long negative", "p", long_text.c_str(), 64, 64, 4, "negative prompt is 32769 bytes"},
        {"longest accepted", longest.c_str(), longest.c_str(), 64, 64, 4, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const int calls_before = fake().generate_calls;
        // Accepted rows leave a PNG at this path. Removing it first means that the access check
        // below shows whether the refused request itself created a file.
        std::remove(out.c_str());
        const int rc = qd_sd_generate(c.prompt, c.negative, out.c_str(), c.width, c.height, c.steps, 1);
        if (c.expected == nullptr) {
            EXPECT_EQ(rc, 0) << last_error();
            EXPECT_EQ(fake().generate_calls, calls_before + 1);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(last_error().find(c.expected), std::string::npos) << last_error();
            EXPECT_EQ(fake().generate_calls, calls_before);
            EXPECT_NE(access(out.c_str(), F_OK), 0);
        }
    }
}

TEST_F(ExportedApi, GenerateWithoutContext) {
    // All the arguments are valid here, so the missing context is the one thing left to refuse.
    // The message differs from the one for a generation that is already running.
    EXPECT_EQ(qd_sd_generate("p", nullptr, temp_path("x.png").c_str(), 8, 8, 1, 1), -1);
    EXPECT_EQ(last_error(), "Zirozi Diffusion context is not loaded");
    // The generation lock was released: a load goes through.
    load_ok();
}

// A null negative prompt must arrive as an empty string. The seeds include a value of 2 to the
// power 40 and a large negative one, so a cut to 32 bits or a special treatment of negative
// numbers would show.
TEST_F(ExportedApi, GenerateBuildsTheRequest) {
    load_ok();
    return_images(1, 2, 2, 3);
    const struct {
        const char* negative;
        const char* expected_negative;
        int64_t seed;
    } cases[] = {{nullptr, "", -1}, {"blurry", "blurry", int64_t(1) << 40}, {"", "", -123456789012345}};
    for (const auto& c : cases) {
        ASSERT_EQ(qd_sd_generate("a red fox", c.negative, temp_path("req.png").c_str(), 320, 192, 7, c.seed), 0);
        const sd_img_gen_params_t& p = fake().last_img_params;
        EXPECT_EQ(fake().last_prompt, "a red fox");
        EXPECT_EQ(fake().last_negative_prompt, c.expected_negative);
        EXPECT_EQ(p.width, 320);
        EXPECT_EQ(p.height, 192);
        EXPECT_EQ(p.sample_params.sample_steps, 7);
        EXPECT_EQ(p.sample_params.sample_method, DPMPP2M_SAMPLE_METHOD);
        // The scheduler is obtained from the engine for a given sampling method. The fake records
        // which method that was, so a lookup made before the method was set would be noticed here.
        EXPECT_EQ(fake().scheduler_asked_for, DPMPP2M_SAMPLE_METHOD);
        EXPECT_EQ(p.sample_params.scheduler, KARRAS_SCHEDULER);
        EXPECT_EQ(p.seed, c.seed);
        // These fields are not part of the exported call and must describe a plain request: one
        // image, no LoRA, no starting image, no second high-resolution pass and no tiled decoding.
        EXPECT_EQ(p.batch_count, 1);
        EXPECT_EQ(p.lora_count, 0u);
        EXPECT_EQ(p.init_image.data, nullptr);
        EXPECT_FALSE(p.hires.enabled);
        EXPECT_FALSE(p.vae_tiling.enabled);
        EXPECT_FLOAT_EQ(p.sample_params.guidance.txt_cfg, 7.0f);
    }
}

// ---------------------------------------------------------------- PNG output

TEST_F(ExportedApi, WritesRgbAndRgbaPngsThatDecodeBack) {
    // The engine hands back two images although one was requested. Only the first is written,
    // which the comparison with fake_pixel(0, i) shows, and both must be released. With 17 pixels
    // of 3 bytes a row is 51 bytes, so any padding of rows to 4 bytes would shift the pixels.
    load_ok();
    const struct {
        uint32_t channels;
        uint32_t width, height;
    } cases[] = {{3, 17, 9}, {4, 5, 13}, {3, 1, 1}};
    for (const auto& c : cases) {
        return_images(2, c.width, c.height, c.channels);
        const std::string path = temp_path("img" + std::to_string(c.channels) + ".png");
        int frees_before = fake().free_images_calls;
        ASSERT_EQ(qd_sd_generate("p", nullptr, path.c_str(), int(c.width), int(c.height), 3, 42), 0)
            << last_error();
        // One free call covers the whole array, so the count rises by one per request however many
        // images came back.
        EXPECT_EQ(fake().free_images_calls, frees_before + 1);

        std::vector<unsigned char> file = read_file(path);
        EXPECT_EQ(png_chunks(file), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        // The colour type is byte 25: 8 signature bytes, 8 for the chunk's length and type, 4 each
        // for width and height, and 1 for the bit depth come before it. The file must hold at
        // least 26 bytes for that read.
        ASSERT_GE(file.size(), 26u);
        EXPECT_EQ(file[25], c.channels == 4 ? 6 : 2);  // IHDR colour type: RGBA or RGB

        int w = 0, h = 0, n = 0;
        // The last argument 0 asks for the file's own channel count. Any other value would convert
        // the pixels, and the comparison with the engine's bytes would no longer be about the
        // file.
        unsigned char* pixels = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &n, 0);
        ASSERT_NE(pixels, nullptr);
        EXPECT_EQ(w, int(c.width));
        EXPECT_EQ(h, int(c.height));
        EXPECT_EQ(n, int(c.channels));
        size_t bytes = size_t(c.width) * c.height * c.channels;
        // Mismatches are counted and checked once, so a wrong image gives one failure instead of
        // one for each byte.
        size_t mismatches = 0;
        for (size_t i = 0; i < bytes; i++) {
            mismatches += pixels[i] != fake_pixel(0, i);
        }
        EXPECT_EQ(mismatches, 0u);
        stbi_image_free(pixels);
    }
    // Three rows with two images each make 6, so the second image of each request was released as
    // well.
    EXPECT_EQ(fake().freed_image_count, 6);
}

TEST_F(ExportedApi, OddChannelCountsNeverReadPastThePixels) {
    load_ok();
    // Grey and grey-alpha images are written with their own channel count.
    for (uint32_t channels : {1u, 2u}) {
        return_images(1, 6, 5, channels);
        const std::string path = temp_path("grey" + std::to_string(channels) + ".png");
        ASSERT_EQ(qd_sd_generate("p", nullptr, path.c_str(), 6, 5, 1, 1), 0) << last_error();
        std::vector<unsigned char> file = read_file(path);
        int w = 0, h = 0, n = 0;
        unsigned char* pixels = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &n, 0);
        ASSERT_NE(pixels, nullptr);
        EXPECT_EQ(n, int(channels));
        // The 6x5 image holds 30 bytes with one channel and 60 with two. Reading it as RGB would
        // need 90 bytes and run past both buffers.
        for (size_t i = 0; i < size_t(6 * 5 * channels); i++) {
            EXPECT_EQ(pixels[i], fake_pixel(0, i)) << i;
        }
        stbi_image_free(pixels);
    }
    // No channels, or no pixel buffer: nothing can be encoded.
    const struct {
        uint32_t channels;
        bool null_data;
    } bad[] = {{0, false}, {3, true}};
    for (const auto& b : bad) {
        fake().generate = [&](sd_ctx_t*, const sd_img_gen_params_t*, sd_image_t** images, int* n) {
            *images = fake_make_images(1, 4, 4, b.channels);
            // The pointer is cleared after the free, so releasing the image array later doesn't
            // free the same pixels again.
            if (b.null_data) {
                free((*images)[0].data);
                (*images)[0].data = nullptr;
            }
            *n = 1;
            return true;
        };
        int frees_before = fake().free_images_calls;
        EXPECT_EQ(qd_sd_generate("p", nullptr, temp_path("bad.png").c_str(), 4, 4, 1, 1), -1);
        // This message has no path and no system reason, unlike the errors from opening or writing
        // the file. It belongs to an image that could not be encoded at all.
        EXPECT_EQ(last_error(), "failed to write output PNG");
        // The images are released on this failure path too, including the one whose pixel pointer
        // is null.
        EXPECT_EQ(fake().free_images_calls, frees_before + 1);
    }
}

TEST_F(ExportedApi, EngineExceptionsDoNotCrossTheSurface) {
    // The exception's own text becomes the error message. Clearing the hook and loading again then
    // shows that the failed load left neither a lock held nor a half-made context behind.
    fake().during_load = [] { throw std::runtime_error("loader ran out of memory"); };
    EXPECT_EQ(qd_sd_load("m.gguf", nullptr, nullptr, 1), -1);
    EXPECT_EQ(last_error(), "loader ran out of memory");
    EXPECT_EQ(qd_sd_is_loaded(), 0);
    fake().during_load = nullptr;
    load_ok();

    fake().generate = [](sd_ctx_t*, const sd_img_gen_params_t*, sd_image_t**, int*) -> bool {
        throw std::bad_alloc();
    };
    EXPECT_EQ(qd_sd_generate("p", nullptr, temp_path("throw.png").c_str(), 2, 2, 1, 1), -1);
    // The text of bad_alloc differs between standard libraries, so it is taken from a fresh object
    // instead of being written out.
    EXPECT_EQ(last_error(), std::bad_alloc().what());
    // The busy flag has to be cleared while the exception unwinds as well. The generation that
    // follows shows that the lock was released too.
    EXPECT_EQ(qd_sd_is_busy(), 0);
    return_images(1, 2, 2, 3);
    EXPECT_EQ(qd_sd_generate("p", nullptr, temp_path("after_throw.png").c_str(), 2, 2, 1, 1), 0) << last_error();
}

TEST_F(ExportedApi, ExistingFileIsReplaced) {
    load_ok();
    const std::string path = temp_path("replace.png");
    {
        // The old file is far longer than a 3x3 PNG. If the new bytes were written over its start
        // without replacing the file, the tail of x characters would make png_chunks return
        // nothing instead of three chunks.
        std::ofstream out(path, std::ios::binary);
        out << std::string(100000, 'x');
    }
    return_images(1, 3, 3, 3);
    ASSERT_EQ(qd_sd_generate("p", nullptr, path.c_str(), 3, 3, 1, 1), 0);
    EXPECT_EQ(png_chunks(read_file(path)).size(), 3u);
}

TEST_F(ExportedApi, UnwritablePathsFailBeforeGenerating) {
    load_ok();
    const struct {
        std::string path;
        int system_error;
    } cases[] = {{temp_path("no/such/dir/out.png"), ENOENT}, {temp_dir(), EISDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        return_images(2, 4, 4, 3);
        const int calls_before = fake().generate_calls;
        EXPECT_EQ(qd_sd_generate("p", nullptr, c.path.c_str(), 4, 4, 1, 1), -1);
        // The system's reason follows the path after a colon. It is built with strerror from the
        // expected errno, so the test holds for whatever wording the C library uses.
        EXPECT_EQ(last_error(), "failed to write output PNG '" + c.path + "': " + strerror(c.system_error));
        EXPECT_EQ(fake().generate_calls, calls_before);
    }
    // The check leaves no file behind, and an existing file keeps its bytes
    // until the image replaces them.
    const std::string fresh = temp_path("fresh_check.png");
    std::remove(fresh.c_str());
    // The look at the folder happens inside the engine call, after the path check and before any
    // image exists. Returning false then ends the request without a write, so the second access
    // check covers the failure path.
    fake().generate = [&](sd_ctx_t*, const sd_img_gen_params_t*, sd_image_t**, int*) {
        EXPECT_NE(access(fresh.c_str(), F_OK), 0);
        return false;
    };
    EXPECT_EQ(qd_sd_generate("p", nullptr, fresh.c_str(), 4, 4, 1, 1), -1);
    EXPECT_NE(access(fresh.c_str(), F_OK), 0);
}

// Writes ten items fewer than requested and reports the true count, as a real short write does: a
// request for 500 writes and returns 490. The guard matters because count is unsigned, and 8 - 10
// would wrap to a huge number.
size_t short_write(const void* data, size_t size, size_t count, FILE* file) {
    return fwrite(data, size, count > 10 ? count - 10 : 0, file);
}

// Writes nothing and sets no errno, so the tests expect the message to end after the path without
// a system reason.
size_t failed_write(const void*, size_t, size_t, FILE*) {
    return 0;
}

TEST_F(ExportedApi, ShortOrFailedWritesAreReported) {
    load_ok();
    for (qd_api_detail::FileWriteFn fn : {&short_write, &failed_write}) {
        qd_api_detail::set_file_write_for_tests(fn);
        return_images(1, 8, 8, 4);
        const std::string path = temp_path("short.png");
        EXPECT_EQ(qd_sd_generate("p", nullptr, path.c_str(), 8, 8, 1, 1), -1);
        EXPECT_EQ(last_error(), "failed to write output PNG '" + path + "'");
    }
    qd_api_detail::set_file_write_for_tests(nullptr);
}

// Paths that are not regular files are refused before any work, without
// blocking: a FIFO nobody reads would hold an open for writing (and the
// generation lock) for ever, one with a reader would take the image.
TEST_F(ExportedApi, OutputPathsThatAreNotFilesAreRefusedAtOnce) {
    load_ok();
    const std::string fifo = temp_path("out_fifo.png");
    const std::string read_fifo = temp_path("out_read_fifo.png");
    for (const std::string& f : {fifo, read_fifo}) {
        // Removing the old name first lets mkfifo succeed, as it fails when the path already
        // exists.
        std::remove(f.c_str());
        ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
    }
    // O_NONBLOCK lets a reader open the FIFO before there is a writer. This FIFO now has a reader,
    // so opening it for writing would succeed; the other has none. Both cases must be refused by
    // the kind of file and not by a failed open.
    const int reader = open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string link = temp_path("out_link_to_fifo.png");
    std::remove(link.c_str());
    // The link leads to the FIFO without a reader, so the check has to judge the target and not
    // the link itself.
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {fifo, "not a regular file"},
        {read_fifo, "not a regular file"},
        {link, "not a regular file"},
        {"/dev/full", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {temp_dir(), strerror(EISDIR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        return_images(1, 4, 4, 3);
        const int calls_before = fake().generate_calls;
        EXPECT_EQ(qd_sd_generate("p", nullptr, c.path.c_str(), 4, 4, 1, 1), -1);
        EXPECT_EQ(last_error(), "failed to write output PNG '" + c.path + "': " + c.reason);
        EXPECT_EQ(fake().generate_calls, calls_before);
    }
    char byte;
    // With no writer and no data, read returns 0, or -1 if some writer still had the FIFO open. A
    // result of 1 would mean that bytes of the image arrived.
    EXPECT_LE(read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
    close(reader);
}

// The names in a folder, so that a test can see no temporary was left.
std::vector<std::string> folder_entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to make them comparable with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// A write that fails part way (a short write, a failed one, a file-size
// limit) leaves the file that was at the path as it was, and no cut PNG or
// temporary beside it: through an unnamed file and through the named
// temporary of systems without one.
TEST_F(ExportedApi, FailedWritesKeepTheOldFile) {
    load_ok();
    const std::string dir = temp_path("keep_old");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/out.png";
    const std::string old_content = "the image of an earlier request";
    const struct {
        const char* label;
        qd_api_detail::FileWriteFn write;  // null: the real write
        long long size_limit;              // RLIMIT_FSIZE in a forked child; 0: none
        std::string reason;
    } cases[] = {
        {"short write", &short_write, 0, ""},
        {"failed write", &failed_write, 0, ""},
        {"file-size limit", nullptr, 200, strerror(EFBIG)},
    };
    // The two modes and three ways to fail make six rounds. The old content is written again in
    // each, so damage done in one round can't hide or cause a failure in another.
    for (const bool unnamed : {true, false})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + (unnamed ? ", unnamed file" : ", named temporary"));
        sd::platform::set_unnamed_temporaries_for_tests(unnamed);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << old_content;
        }
        // Noise does not compress: the PNG is far larger than the limit.
        return_images(1, 64, 64, 3);
        qd_api_detail::set_file_write_for_tests(c.write);
        std::string error;
        int rc;
        // A file-size limit applies to the whole process, and an unprivileged process can't raise
        // its hard limit again. The request therefore runs in a child, and the limit goes away
        // with it.
        if (c.size_limit > 0) {
            int pipe_fds[2];
            ASSERT_EQ(pipe(pipe_fds), 0);
            const pid_t pid = fork();
            if (pid == 0) {
                signal(SIGXFSZ, SIG_IGN);  // the host's choice: errors, not a killed process
                rlimit limit = {static_cast<rlim_t>(c.size_limit), static_cast<rlim_t>(c.size_limit)};
                setrlimit(RLIMIT_FSIZE, &limit);
                const int child_rc = qd_sd_generate("p", nullptr, path.c_str(), 64, 64, 1, 1);
                const std::string text = qd_sd_last_error();
                // The last error lives in the child's memory, so the parent can only see it
                // through the pipe. The short text fits the pipe's buffer, which lets the child
                // exit without waiting for a reader.
                ssize_t ignored = write(pipe_fds[1], text.data(), text.size());
                (void)ignored;
                // _exit skips the exit handlers and the stdio buffers inherited from the parent,
                // which would otherwise be run or flushed a second time. Code 0 stands for the
                // expected result of -1, and the parent maps it back.
                _exit(child_rc == -1 ? 0 : 1);
            }
            // The parent must close its own copy of the writing end, or the read loop would not
            // see the end of the data when the child exits.
            close(pipe_fds[1]);
            char buf[512];
            ssize_t n;
            while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) error.append(buf, static_cast<size_t>(n));
            close(pipe_fds[0]);
            int status = 0;
            waitpid(pid, &status, 0);
            // If SIGXFSZ were not ignored, going over the limit would kill the child; this check
            // reports that case with the signal's number.
            ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
            rc = WEXITSTATUS(status) == 0 ? -1 : 0;
        } else {
            rc = qd_sd_generate("p", nullptr, path.c_str(), 64, 64, 1, 1);
            error = last_error();
        }
        qd_api_detail::set_file_write_for_tests(nullptr);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(error, "failed to write output PNG '" + path + "'" + (c.reason.empty() ? "" : ": " + c.reason));
        const std::vector<unsigned char> kept = read_file(path);
        EXPECT_EQ(std::string(kept.begin(), kept.end()), old_content);
        EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"out.png"});
    }
    // A write that succeeds replaces the content and leaves nothing else.
    return_images(1, 8, 8, 3);
    // The loop ended with unnamed files switched off, so this successful write goes through the
    // named temporary. The folder listing then shows that the temporary was renamed or removed.
    ASSERT_EQ(qd_sd_generate("p", nullptr, path.c_str(), 8, 8, 1, 1), 0) << last_error();
    EXPECT_EQ(png_chunks(read_file(path)).size(), 3u);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"out.png"});
}

// Every regular file and link under a folder with what it holds (a link:
// where it points), so that a test sees what a request changed.
std::map<std::string, std::string> folder_state(const std::string& dir) {
    std::map<std::string, std::string> state;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string rel = e.path().lexically_relative(dir).string();
        // Links are tested first because is_regular_file follows them; in the other order a link
        // to a file would be recorded as a file. Folders are not recorded, so an empty one left
        // behind would not show.
        if (e.is_symlink()) {
            state[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
        } else if (e.is_regular_file()) {
            const std::vector<unsigned char> bytes = read_file(e.path().string());
            state[rel] = std::string(bytes.begin(), bytes.end());
        }
    }
    return state;
}

void put_file(const std::string& path, const std::string& content) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // content is in the file before the caller goes on.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The output paths a user may give, each written both ways (an unnamed file
// linked into place, and the named temporary of systems without one): names
// up to the file system's 255 bytes, symbolic links that dangle, chain or
// lead into a missing folder, and files the loaded model reads under any
// name. A written case changes only the file it names; a refused one
// changes nothing and never reaches the engine.
TEST_F(ExportedApi, OutputPathCases) {
    load_ok();
    const std::string d = temp_path("out_cases");
    // Builds a name of exactly the given length: 255 gives 251 letters and the 4 bytes of the
    // extension. A 250-byte name leaves 5 bytes for any suffix of a temporary beside it, and a
    // 255-byte name leaves none.
    auto name_of = [](size_t bytes) { return std::string(bytes - 4, 'n') + ".png"; };
    const std::string model = d + "/model.safetensors";
    const std::string reads_model = "it is '" + model + "', a file the loaded model reads";
    namespace fs = std::filesystem;
    struct Case {
        std::string label;
        // The layout is a function and not fixed data because the folder is wiped at the start of
        // each round, so links and old files have to be made again for both write modes.
        std::function<std::string()> make;  // lays out d; returns the output path
        std::string written;                // the file (under d) that gets the PNG; empty: refused
        std::string reason;                 // for a refusal
        std::vector<std::string> links;     // entries that must stay symbolic links
    };
    const std::string folder_file = d + "/set/vae/w.safetensors";
    const std::vector<Case> cases = {
        {"plain new file", [&] { return d + "/out.png"; }, "out.png", "", {}},
        {"200-byte name", [&] { return d + "/" + name_of(200); }, name_of(200), "", {}},
        {"236-byte name", [&] { return d + "/" + name_of(236); }, name_of(236), "", {}},
        {"250-byte name", [&] { return d + "/" + name_of(250); }, name_of(250), "", {}},
        {"255-byte name", [&] { return d + "/" + name_of(255); }, name_of(255), "", {}},
        {"255-byte name of an existing file",
         [&] {
             // Replacing a file whose name already uses the full length tests the case where a
             // temporary can't simply be named after the output plus a suffix.
             put_file(d + "/" + name_of(255), "old");
             return d + "/" + name_of(255);
         },
         name_of(255), "", {}},
        {"dangling link, absolute",
         [&] {
             fs::create_symlink(d + "/sub/new.png", d + "/out.png");
             return d + "/out.png";
         },
         "sub/new.png", "", {"out.png"}},
        {"dangling link, relative",
         [&] {
             // A relative target counts from the folder that holds the link, not from the
             // process's working directory. The PNG must land in the sub folder of d.
             fs::create_symlink("sub/new.png", d + "/out.png");
             return d + "/out.png";
         },
         "sub/new.png", "", {"out.png"}},
        {"chain of links ending at a new file",
         [&] {
             // out.png leads to mid.png, which leads to sub/new.png. Only the last name gets the
             // image; both links must survive, so following a single step would not be enough.
             fs::create_symlink("mid.png", d + "/out.png");
             fs::create_symlink("sub/new.png", d + "/mid.png");
             return d + "/out.png";
         },
         "sub/new.png", "", {"out.png", "mid.png"}},
        {"link to an existing file",
         [&] {
             put_file(d + "/sub/old.png", "old");
             fs::create_symlink("sub/old.png", d + "/out.png");
             return d + "/out.png";
         },
         "sub/old.png", "", {"out.png"}},
        {"link to a new 255-byte name",
         [&] {
             fs::create_symlink("sub/" + name_of(255), d + "/out.png");
             return d + "/out.png";
         },
         "sub/" + name_of(255), "", {"out.png"}},
        {"link into a missing folder",
         [&] {
             // The link's target is relative, yet the message gives the missing folder as a full
             // path, next to the path the caller passed. The folder is not created on the caller's
             // behalf.
             fs::create_symlink("gone/new.png", d + "/out.png");
             return d + "/out.png";
         },
         "", "'" + d + "/out.png' is a symbolic link into the missing folder '" + d + "/gone'", {"out.png"}},
        {"chain into a missing folder",
         [&] {
             fs::create_symlink("mid.png", d + "/out.png");
             fs::create_symlink(d + "/gone/new.png", d + "/mid.png");
             return d + "/out.png";
         },
         "", "'" + d + "/out.png' is a symbolic link into the missing folder '" + d + "/gone'", {"out.png", "mid.png"}},
        {"links in a loop",
         [&] {
             // The two links point at each other, so there is no final file to resolve. The
             // system's own text for too many levels of links is the expected reason.
             fs::create_symlink("b.png", d + "/a.png");
             fs::create_symlink("a.png", d + "/b.png");
             return d + "/a.png";
         },
         "", strerror(ELOOP), {"a.png", "b.png"}},
        {"the model file", [&] { return model; }, "", reads_model, {}},
        {"the model file through a hard link",
         [&] {
             // A hard link is the same file under a second name, so comparing paths would miss it.
             // The refusal still gives the name under which the model was registered, which tells
             // the caller what would be overwritten.
             fs::create_hard_link(model, d + "/out.png");
             return d + "/out.png";
         },
         "", reads_model, {}},
        {"the model file through a symbolic link",
         [&] {
             fs::create_symlink("model.safetensors", d + "/out.png");
             return d + "/out.png";
         },
         "", reads_model, {"out.png"}},
        {"the model file through a chain of links",
         [&] {
             fs::create_symlink("mid.png", d + "/out.png");
             fs::create_symlink(model, d + "/mid.png");
             return d + "/out.png";
         },
         "", reads_model, {"out.png", "mid.png"}},
        {"a file of a model folder", [&] { return folder_file; }, "",
         "it is '" + folder_file + "', a file the loaded model reads", {}},
    };
    for (const bool unnamed : {true, false}) {
        sd::platform::set_unnamed_temporaries_for_tests(unnamed);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label + (unnamed ? ", unnamed file" : ", named temporary"));
            // Everything is rebuilt for each case, since an accepted case changes files and each
            // layout adds its own links.
            fs::remove_all(d);
            fs::create_directories(d + "/sub");
            fs::create_directories(d + "/set/vae");
            put_file(model, "the weights");
            put_file(folder_file, "the folder's weights");
            // What a loaded context holds: its model file and its folder.
            sd::platform::InputFiles inputs;
            inputs.add(model.c_str());
            // Adding a folder covers files below it at any depth tried here: w.safetensors lies
            // one folder further down, in vae.
            inputs.add((d + "/set").c_str());
            const std::string out = c.make();
            // The state is taken after the layout and before the request. A refused case must
            // match it unchanged, and a written case may differ in one entry only.
            std::map<std::string, std::string> expected = folder_state(d);
            return_images(1, 6, 5, 3);
            const int calls_before = fake().generate_calls;
            const int rc = qd_sd_generate("p", nullptr, out.c_str(), 6, 5, 1, 1);
            if (c.written.empty()) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(last_error(), "failed to write output PNG '" + out + "': " + c.reason);
                EXPECT_EQ(fake().generate_calls, calls_before);
            } else {
                EXPECT_EQ(rc, 0) << last_error();
                struct stat st;
                // lstat does not follow links, so a symbolic link left at the final name would not
                // be accepted as the written file.
                EXPECT_TRUE(lstat((d + "/" + c.written).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                    << c.written << " is no regular file";
                const std::vector<unsigned char> png = read_file(d + "/" + c.written);
                EXPECT_EQ(png_chunks(png).size(), 3u);
                // The expected bytes are taken from the file itself, because the chunk check above
                // has already judged the PNG. The comparison below is then about the rest of the
                // folder.
                expected[c.written] = std::string(png.begin(), png.end());
            }
            EXPECT_EQ(folder_state(d), expected) << "only the named file may change, and nothing be left beside it";
            for (const std::string& l : c.links) {
                EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d + "/" + l))) << l;
            }
        }
    }
    fs::remove_all(d);
}

// Once the context that read a file is gone, the file is an output like
// any other; a file named again by a later request is still known.
TEST_F(ExportedApi, InputFilesAreHeldForTheirContextsLife) {
    load_ok();
    const std::string d = temp_path("held_inputs");
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    const std::string model = d + "/model.gguf";
    put_file(model, "weights");
    return_images(1, 4, 4, 3);
    {
        sd::platform::InputFiles inputs;
        // The same file is added twice by one holder and once by another that goes away first. The
        // file must stay protected after that, so one holder's end may not wipe out what another
        // still registers.
        inputs.add(model.c_str());
        inputs.add(model.c_str());
        {
            sd::platform::InputFiles other;
            other.add(model.c_str());
        }
        EXPECT_EQ(qd_sd_generate("p", nullptr, model.c_str(), 4, 4, 1, 1), -1);
        EXPECT_EQ(last_error(), "failed to write output PNG '" + model + "': it is '" + model +
                                    "', a file the loaded model reads");
    }
    // With the last holder destroyed the same path is accepted, and the model's bytes are replaced
    // by a PNG.
    EXPECT_EQ(qd_sd_generate("p", nullptr, model.c_str(), 4, 4, 1, 1), 0) << last_error();
    EXPECT_EQ(png_chunks(read_file(model)).size(), 3u);
    std::filesystem::remove_all(d);
}

// The folder a write goes to, for the write hooks below.
std::string g_write_folder;

// Writes half the bytes, then looks at the folder: with an unnamed file
// nothing but the old output is there; then fails the write.
std::vector<std::string> g_seen_mid_write;
// The flush pushes the bytes out of the stdio buffer, so the folder is listed while real data is
// in the file. Returning about half the count, say 500 of 1000, makes the caller treat the write
// as failed. g_write_folder must be set beforehand.
size_t half_write_then_look(const void* data, size_t size, size_t count, FILE* file) {
    const size_t done = fwrite(data, size, count / 2, file);
    fflush(file);
    g_seen_mid_write = folder_entries(g_write_folder);
    return done;
}

// Writes half the bytes and ends the process with a signal whose default
// action is to end it, as a SIGTERM from outside mid-write would.
size_t half_write_then_die(const void* data, size_t size, size_t count, FILE* file) {
    // A process killed by a signal loses what is still in stdio buffers, so the bytes are flushed
    // first. The default action is restored because an inherited handler could let the process
    // live on.
    fwrite(data, size, count / 2, file);
    fflush(file);
    signal(SIGTERM, SIG_DFL);
    raise(SIGTERM);
    return 0;
}

// A write interrupted midway: while it runs the folder holds only the old
// output (the new bytes have no name yet), and a process ended by a signal
// in the middle leaves the old file intact and nothing beside it.
TEST_F(ExportedApi, AnInterruptedWriteLeavesNothingBesideTheOutput) {
    load_ok();
    const std::string dir = temp_path("interrupted");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    g_write_folder = dir;
    const std::string path = dir + "/out.png";
    const std::string old_content = "the image of an earlier request";
    put_file(path, old_content);
    const std::vector<std::string> only_out = {"out.png"};

    return_images(1, 32, 32, 3);
    // SetUp left unnamed files switched on, and the expectation about the listing rests on that: a
    // named temporary would appear beside out.png during the write.
    qd_api_detail::set_file_write_for_tests(&half_write_then_look);
    EXPECT_EQ(qd_sd_generate("p", nullptr, path.c_str(), 32, 32, 1, 1), -1);
    qd_api_detail::set_file_write_for_tests(nullptr);
    EXPECT_EQ(g_seen_mid_write, only_out) << "the bytes being written had a name";
    EXPECT_EQ(folder_entries(dir), only_out);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The hook is set only in the child, since the parent needs the real write function again.
        // Reaching _exit(0) would mean that the hook did not end the process, and the parent's
        // check for SIGTERM would then fail.
        qd_api_detail::set_file_write_for_tests(&half_write_then_die);
        qd_sd_generate("p", nullptr, path.c_str(), 32, 32, 1, 1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    const std::vector<unsigned char> kept = read_file(path);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), old_content);
    EXPECT_EQ(folder_entries(dir), only_out);
    std::filesystem::remove_all(dir);
}

// A file system that fills up while the PNG is written: the old file stays
// and nothing is left beside it; once there is room the image is written.
TEST_F(ExportedApi, AFullFileSystemKeepsTheOldFile) {
    load_ok();
    const std::string dir = temp_path("full_fs");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0) {
        // errno is saved at once because remove_all may change it before the skip message is
        // built. Mounting usually needs privileges, so a refusal skips the test and does not fail
        // it.
        const int e = errno;
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(e) << "): the full file system is not tried";
    }
    // The destructor also cleans up when an ASSERT leaves the test early. The unmount must come
    // before the removal, as a mount point can't be deleted, and MNT_DETACH lets it succeed even
    // if a file in it is still open. dir is declared earlier and so outlives this object.
    struct Unmount {
        const std::string& dir;
        ~Unmount() {
            umount2(dir.c_str(), MNT_DETACH);
            std::filesystem::remove_all(dir);
        }
    } unmount{dir};
    const std::string path = dir + "/out.png";
    const std::string old_content = "the image of an earlier request";
    // The old output has to be written before the filler takes the remaining space.
    put_file(path, old_content);
    {
        // Noise does not compress: a 128x128 PNG needs about 48 KiB.
        const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::vector<char> block(4096, 'f');
        // The loop ends at the first write that fails or falls short. With 4096-byte blocks, a 256
        // KiB file system takes fewer than 64 of them beside the old file.
        while (write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
        }
        close(fd);
    }
    const std::vector<std::string> before = {"filler", "out.png"};
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed file" : "named temporary");
        sd::platform::set_unnamed_temporaries_for_tests(unnamed);
        return_images(1, 128, 128, 3);
        // The pixels alone are 128 * 128 * 3 = 49152 bytes, so the write can't fit in what the
        // filler left over, in either mode.
        EXPECT_EQ(qd_sd_generate("p", nullptr, path.c_str(), 128, 128, 1, 1), -1);
        EXPECT_EQ(last_error(), "failed to write output PNG '" + path + "': " + strerror(ENOSPC));
        const std::vector<unsigned char> kept = read_file(path);
        EXPECT_EQ(std::string(kept.begin(), kept.end()), old_content);
        EXPECT_EQ(folder_entries(dir), before);
    }
    // Deleting the filler frees enough room for the old and the new file side by side, which a
    // replacement needs for a moment.
    std::remove((dir + "/filler").c_str());
    return_images(1, 128, 128, 3);
    EXPECT_EQ(qd_sd_generate("p", nullptr, path.c_str(), 128, 128, 1, 1), 0) << last_error();
    EXPECT_EQ(png_chunks(read_file(path)).size(), 3u);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"out.png"});
}

// The permissions of a replaced file stay, and a link to a file keeps
// pointing at it while the file gets the new image.
TEST_F(ExportedApi, ReplacedFilesKeepTheirModeAndLinks) {
    load_ok();
    const std::string target = temp_path("linked_target.png");
    const std::string link = temp_path("link.png");
    // symlink fails if the name exists, so a link from an earlier run in the same folder is
    // removed first.
    std::remove(link.c_str());
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << "old";
    }
    // The mode is set explicitly because that of a newly created file depends on the umask. 0640
    // differs from the usual 0644 and from the 0600 common for temporaries, so a mode that was not
    // carried over would be noticed.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    return_images(1, 8, 8, 4);
    ASSERT_EQ(qd_sd_generate("p", nullptr, link.c_str(), 8, 8, 1, 1), 0) << last_error();
    struct stat lst, st;
    // lstat looks at the link itself, and stat below looks at the file it leads to. Together they
    // show that the image went into the target and did not take the link's place.
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The mask drops the file-type bits and keeps the permission bits along with setuid, setgid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(png_chunks(read_file(target)).size(), 3u);
}

// ---------------------------------------------------------------- engine failures

TEST_F(ExportedApi, EngineFailureTexts) {
    load_ok();
    const std::string out = temp_path("fail.png");
    struct Case {
        const char* label;
        bool result;
        int images;
        const char* log_line;  // logged at error level, then "consequence" after it
        const char* info_line;
        const char* expected;  // null: the first logged error line
    };
    const Case cases[] = {
        {"false, silent", false, 0, nullptr, nullptr, "generate_image failed"},
        {"true, no image", true, 0, nullptr, nullptr, "generate_image failed"},
        {"false with images", false, 2, nullptr, nullptr, "generate_image failed"},
        {"false, logged", false, 0, "sampling failed", nullptr, nullptr},
        {"false, informational lines only", false, 0, nullptr, "sampling using euler method",
         "generate_image failed"},
        {"false, cause then info", false, 0, "out of memory in the encoder", "generate_image completed", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int frees_before = fake().free_images_calls;
        // With no images the lambda leaves both output arguments untouched, so the exported
        // layer's own starting values must already mean that there are none.
        fake().generate = [&](sd_ctx_t*, const sd_img_gen_params_t*, sd_image_t** images, int* n) {
            if (c.images > 0) {
                *images = fake_make_images(c.images, 2, 2, 3);
                *n = c.images;
            }
            if (c.log_line != nullptr) {
                // Two error lines are logged to show that the first is kept: it names the cause,
                // while later ones tend to be its consequences. An info line, before or after, is
                // not taken as a cause.
                LOG_ERROR("%s", c.log_line);
                LOG_ERROR("%s", "consequence");
            }
            if (c.info_line != nullptr) {
                LOG_INFO("%s", c.info_line);
            }
            return c.result;
        };
        EXPECT_EQ(qd_sd_generate("p", nullptr, out.c_str(), 2, 2, 1, 1), -1);
        if (c.expected != nullptr) {
            EXPECT_EQ(last_error(), c.expected);
        } else {
            EXPECT_NE(last_error().find(c.log_line), std::string::npos) << last_error();
            EXPECT_EQ(last_error().find("consequence"), std::string::npos) << last_error();
            EXPECT_EQ(last_error().back(), '\n');
        }
        // Images that came with a false result still have to be released, and with no images there
        // must be no free call.
        EXPECT_EQ(fake().free_images_calls, frees_before + (c.images > 0 ? 1 : 0));
        EXPECT_EQ(qd_sd_is_busy(), 0);
    }
}

TEST_F(ExportedApi, SuccessRecordsNoError) {
    load_ok();
    EXPECT_EQ(last_error(), "");
    fake().generate = [](sd_ctx_t*, const sd_img_gen_params_t*, sd_image_t** images, int* n) {
        LOG_INFO("generate_image completed in %.2fs", 1.5);
        LOG_WARN("%s", "a passing warning");
        *images = fake_make_images(1, 2, 2, 3);
        *n = 1;
        return true;
    };
    // The empty prompt is refused, which leaves a message in this thread. The successful request
    // after it has to clear that message, and the warning logged on the way must not take its
    // place.
    qd_sd_generate("", nullptr, nullptr, 0, 0, 0, 0);  // leaves an error behind
    ASSERT_EQ(qd_sd_generate("p", nullptr, temp_path("ok.png").c_str(), 2, 2, 1, 1), 0);
    EXPECT_EQ(last_error(), "");
}

// ---------------------------------------------------------------- busy and progress

TEST_F(ExportedApi, BusyAndProgressDuringARequest) {
    load_ok();
    struct Seen {
        int busy, step, total;
        float fraction;
    };
    std::vector<Seen> seen;
    fake().generate = [&](sd_ctx_t*, const sd_img_gen_params_t*, sd_image_t** images, int* n) {
        // The getters are called while the engine is running and the generation lock is held, so
        // they must answer without waiting for it.
        seen.push_back({qd_sd_is_busy(), qd_sd_progress_step(), qd_sd_progress_total(), qd_sd_progress_fraction()});
        sd_progress_callback_t cb = sd_get_progress_callback();
        // The report's total equals the 12 steps requested below, so it is taken as a sampling
        // report; 3 of 12 gives the fraction 0.25.
        cb(3, 12, 0.1f, sd_get_progress_callback_data());
        seen.push_back({qd_sd_is_busy(), qd_sd_progress_step(), qd_sd_progress_total(), qd_sd_progress_fraction()});
        *images = fake_make_images(1, 2, 2, 3);
        *n = 1;
        return true;
    };
    ASSERT_EQ(qd_sd_generate("p", nullptr, temp_path("busy.png").c_str(), 2, 2, 12, 1), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].busy, 1);
    EXPECT_EQ(seen[0].step, 0);
    EXPECT_EQ(seen[0].total, 12);
    EXPECT_EQ(seen[0].fraction, 0.0f);
    EXPECT_EQ(seen[1].step, 3);
    EXPECT_FLOAT_EQ(seen[1].fraction, 0.25f);
    EXPECT_EQ(qd_sd_is_busy(), 0);
    // A written image ends the counters at steps/steps; they keep that
    // after the request and across unload.
    qd_sd_unload();
    // The last report said 3 of 12, so a step count of 12 can only come from the exported layer
    // completing the counters after the file was written.
    EXPECT_EQ(qd_sd_progress_step(), 12);
    EXPECT_EQ(qd_sd_progress_total(), 12);
}

TEST_F(ExportedApi, ProgressCountsSamplingStepsOnly) {
    load_ok();
    // Reports in the order an engine makes them on a first request: weight
    // loading (its own totals), then the sampling steps of a 3-step request.
    const struct {
        int step, total;
        // A report counts only if its total matches the request's 3 steps and its step moves the
        // counter forward within range. So 196/196 is ignored, 0/3 after 1/3 leaves 1, 2/3 moves
        // to 2, 7/3 and -1/3 leave 2, and 3/3 ends at 3.
        int seen_step;  // what the counters show after the report
    } reports[] = {{0, 3, 0},     {196, 196, 0}, {686, 686, 0}, {1, 3, 1}, {140, 140, 1},
                   {0, 3, 1},     {2, 3, 2},     {7, 3, 2},     {-1, 3, 2}, {3, 3, 3}};
    std::vector<std::pair<int, int>> seen;
    fake().generate = [&](sd_ctx_t*, const sd_img_gen_params_t*, sd_image_t** images, int* n) {
        for (const auto& r : reports) {
            sd_get_progress_callback()(r.step, r.total, 0.0f, nullptr);
            seen.emplace_back(qd_sd_progress_step(), qd_sd_progress_total());
        }
        *images = fake_make_images(1, 2, 2, 3);
        *n = 1;
        return true;
    };
    ASSERT_EQ(qd_sd_generate("p", nullptr, temp_path("progress.png").c_str(), 2, 2, 3, 1), 0) << last_error();
    ASSERT_EQ(seen.size(), std::size(reports));
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].first, reports[i].seen_step) << i;
        EXPECT_EQ(seen[i].second, 3) << i;
    }
    EXPECT_FLOAT_EQ(qd_sd_progress_fraction(), 1.0f);
    // Outside a request (a load reading weights) nothing moves the counters.
    sd_get_progress_callback()(5, 9, 0.0f, nullptr);
    // The report of 5 out of 9 came after the request had ended, so the values of the finished
    // request must stand.
    EXPECT_EQ(qd_sd_progress_step(), 3);
    EXPECT_EQ(qd_sd_progress_total(), 3);
}

// ---------------------------------------------------------------- concurrency

TEST_F(ExportedApi, SecondGenerateIsRefusedAtOnce) {
    load_ok();
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    fake().generate = [&](sd_ctx_t*, const sd_img_gen_params_t*, sd_image_t** images, int* n) {
        // The handshake makes the timing certain: the promise tells the main thread that the
        // engine call has begun, and the wait keeps the request running until the checks are done.
        inside.set_value();
        released.wait();
        *images = fake_make_images(1, 2, 2, 3);
        *n = 1;
        return true;
    };
    // 99 is not a result the tests expect from the call, so it would reveal a thread that did not
    // store one. The variable is read only after the join, which makes it safe to share without a
    // lock.
    int first_rc = 99;
    std::thread first([&] { first_rc = qd_sd_generate("p", nullptr, temp_path("first.png").c_str(), 2, 2, 1, 1); });
    inside.get_future().wait();

    EXPECT_EQ(qd_sd_generate("q", nullptr, temp_path("second.png").c_str(), 2, 2, 1, 1), -1);
    EXPECT_EQ(last_error(), "another generation is already running");
    EXPECT_EQ(qd_sd_is_busy(), 1);
    EXPECT_EQ(qd_sd_is_loaded(), 1);  // the state lock is not held during the request

    // The release must come before the join, as the first request waits for it and would otherwise
    // not finish.
    release.set_value();
    first.join();
    EXPECT_EQ(first_rc, 0);
    EXPECT_EQ(fake().generate_calls, 1);
}

TEST_F(ExportedApi, GenerateDuringALoadIsRefusedAndQueriesDoNotWait) {
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The load is held open inside the engine in the same way, so the checks below run while the
    // library is in the middle of loading.
    fake().during_load = [&] {
        inside.set_value();
        released.wait();
    };
    int load_rc = 99;
    std::thread loader([&] { load_rc = qd_sd_load("m.gguf", nullptr, nullptr, 1); });
    inside.get_future().wait();

    EXPECT_EQ(qd_sd_generate("p", nullptr, temp_path("during_load.png").c_str(), 2, 2, 1, 1), -1);
    // A load blocks generations just as a running one does, and the caller gets the same text. The
    // busy flag nevertheless stays 0, because it describes requests and not loads.
    EXPECT_EQ(last_error(), "another generation is already running");
    EXPECT_EQ(qd_sd_is_busy(), 0);
    (void)qd_sd_progress_fraction();
    (void)qd_sd_progress_step();

    release.set_value();
    loader.join();
    EXPECT_EQ(load_rc, 0);
    EXPECT_EQ(qd_sd_is_loaded(), 1);
}

TEST_F(ExportedApi, CancelWhileIdleChangesNothing) {
    // An idle cancel returns 0 without reaching the engine. It must not be remembered either, or
    // the generation at the end of this test would be stopped before it began.
    EXPECT_EQ(qd_sd_cancel(), 0);  // nothing loaded
    load_ok();
    EXPECT_EQ(qd_sd_cancel(), 0);  // loaded, idle
    EXPECT_EQ(fake().cancel_calls.load(), 0);
    return_images(1, 2, 2, 3);
    EXPECT_EQ(qd_sd_generate("p", nullptr, temp_path("after_cancel.png").c_str(), 2, 2, 1, 1), 0) << last_error();
}

// The engine resets its cancel state when a request starts. A cancel the
// exported layer accepted before that reset must still stop the request: the
// request's next log line or progress report stores it again.
struct CancelRun {
    int rc;
    // Counts the sampling steps that ran before the engine noticed the cancel.
    int steps_run;
    std::string error;
};

// Runs one 20-step request and cancels it between its start and the engine's reset. The stored
// lambda refers to this function's locals and its promise can be set only once, so a caller must
// install another generate function before its next request.
CancelRun run_cancel_before_reset(bool log_before_sampling) {
    std::promise<void> busy;
    std::promise<void> cancelled;
    std::shared_future<void> cancel_done = cancelled.get_future().share();
    CancelRun run{99, 0, ""};
    fake().generate = [&](sd_ctx_t* ctx, const sd_img_gen_params_t* p, sd_image_t** images, int* n) {
        busy.set_value();
        cancel_done.wait();
        ctx->cancel_mode.store(SD_CANCEL_RESET);  // the engine's reset at the start of a request
        if (log_before_sampling) {
            LOG_INFO("%s", "preparing conditions");
        }
        sd_progress_callback_t cb = sd_get_progress_callback();
        for (int step = 1; step <= p->sample_params.sample_steps; step++) {
            // The poll comes before each step, as the engine stops between steps. Without a log
            // line the reset hides the cancel, step 1 runs, its report stores the cancel again and
            // the poll before step 2 stops, so steps_run is 1. With a log line the first poll
            // stops and it is 0.
            if (ctx->cancel_mode.load() == SD_CANCEL_ALL) {
                return false;  // stopped without logging
            }
            run.steps_run++;
            cb(step, p->sample_params.sample_steps, 0.0f, nullptr);
        }
        *images = fake_make_images(1, 2, 2, 3);
        *n = 1;
        return true;
    };
    std::thread worker([&] {
        run.rc = qd_sd_generate("p", nullptr, temp_path("cancelled.png").c_str(), 2, 2, 20, 1);
        // The error is copied inside the worker because the text belongs to the thread that made
        // the request; the main thread would read its own.
        run.error = qd_sd_last_error();
    });
    busy.get_future().wait();
    EXPECT_EQ(qd_sd_is_busy(), 1);
    EXPECT_EQ(qd_sd_cancel(), 0);
    // The engine was told at once, so the cancel did arrive before the reset wiped it out.
    EXPECT_EQ(fake().last_cancel_mode.load(), SD_CANCEL_ALL);
    cancelled.set_value();
    worker.join();
    return run;
}

TEST_F(ExportedApi, CancelBeforeTheEngineResetIsNotLost) {
    load_ok();
    CancelRun silent = run_cancel_before_reset(false);
    EXPECT_EQ(silent.rc, -1);
    EXPECT_EQ(silent.steps_run, 1);  // stopped at the first poll after a report
    EXPECT_EQ(silent.error, "generation cancelled");

    CancelRun logged = run_cancel_before_reset(true);
    EXPECT_EQ(logged.rc, -1);
    EXPECT_EQ(logged.steps_run, 0);
    EXPECT_EQ(logged.error, "generation cancelled");

    // The next request is not affected by the earlier cancel.
    fake().generate = [](sd_ctx_t* ctx, const sd_img_gen_params_t*, sd_image_t** images, int* n) {
        // This request resets the mode as well and then makes a valid report. If the exported
        // layer still held the old cancel, that report would store it again and the lambda would
        // return false.
        ctx->cancel_mode.store(SD_CANCEL_RESET);
        sd_get_progress_callback()(1, 1, 0.0f, nullptr);
        if (ctx->cancel_mode.load() != SD_CANCEL_RESET) {
            return false;
        }
        *images = fake_make_images(1, 2, 2, 3);
        *n = 1;
        return true;
    };
    EXPECT_EQ(qd_sd_generate("p", nullptr, temp_path("next.png").c_str(), 2, 2, 1, 1), 0) << last_error();
}

TEST_F(ExportedApi, CancelledRequestReportsTheCancelNotTheEngineLine) {
    load_ok();
    std::promise<void> busy;
    std::promise<void> cancelled;
    std::shared_future<void> cancel_done = cancelled.get_future().share();
    fake().generate = [&](sd_ctx_t* ctx, const sd_img_gen_params_t*, sd_image_t**, int*) {
        busy.set_value();
        cancel_done.wait();
        // The error line is logged only once the cancel has been seen. It would normally become
        // the request's message, so the fixed text in the result shows that a cancel takes
        // precedence over a logged cause.
        if (ctx->cancel_mode.load() == SD_CANCEL_ALL) {
            LOG_ERROR("%s", "sampling for image 1/1 failed after 0.10s");
        }
        return false;
    };
    std::string error;
    std::thread worker([&] {
        qd_sd_generate("p", nullptr, temp_path("c2.png").c_str(), 2, 2, 5, 1);
        error = qd_sd_last_error();
    });
    busy.get_future().wait();
    qd_sd_cancel();
    cancelled.set_value();
    worker.join();
    EXPECT_EQ(error, "generation cancelled");
}

// A host's SIGTERM handler that calls qd_sd_cancel and returns, as the
// header allows. The signal lands on the thread inside the library's call
// (loading, generating, unloading), so the handler runs while that call
// holds its locks.
volatile sig_atomic_t g_signals_handled = 0;
// The handler does no more than cancel and count. Expectations or output in it could deadlock or
// corrupt state if the signal interrupted the same library code.
void cancel_on_signal(int) {
    qd_sd_cancel();
    g_signals_handled = g_signals_handled + 1;
}

TEST_F(ExportedApi, CancelInASignalHandlerNeverWaitsForTheInterruptedCall) {
    // In a child: a cancel that waited for the interrupted call would hang
    // it for good, which the parent sees as the child's alarm.
    const pid_t pid = fork();
    if (pid == 0) {
        // SIGALRM keeps its default action, which ends the process, so a hung child dies after 20
        // seconds instead of blocking the whole run.
        alarm(20);
        struct sigaction sa {};
        sa.sa_handler = cancel_on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        // raise returns only after the handler has run in this thread. The cancel is therefore
        // made from within the load itself, with no dependence on timing.
        fake().during_load = [] { raise(SIGTERM); };
        if (qd_sd_load("m.gguf", nullptr, nullptr, 1) != 0) _exit(2);
        // The cancel during the load did nothing: the next request runs.
        return_images(1, 2, 2, 3);
        if (qd_sd_generate("p", nullptr, temp_path("after_signal.png").c_str(), 2, 2, 1, 1) != 0) _exit(3);
        // During a generation the handler's cancel stops it.
        fake().generate = [](sd_ctx_t* ctx, const sd_img_gen_params_t*, sd_image_t** images, int* n) {
            raise(SIGTERM);
            // The handler has already returned at this point, so the cancel must be visible in the
            // context without any further log line or report.
            if (ctx->cancel_mode.load() == SD_CANCEL_ALL) return false;
            *images = fake_make_images(1, 2, 2, 3);
            *n = 1;
            return true;
        };
        if (qd_sd_generate("p", nullptr, temp_path("signalled.png").c_str(), 2, 2, 1, 1) != -1) _exit(4);
        if (last_error() != "generation cancelled") _exit(5);
        fake().during_free = [] { raise(SIGTERM); };
        qd_sd_unload();
        // The three signals are the ones raised in the load, in the second generation and in the
        // unload. The count also catches a during_free hook that was not called.
        _exit(g_signals_handled == 3 && qd_sd_is_loaded() == 0 ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The alarm is checked first, so a blocked cancel gets its own message instead of the general
    // one about a signal.
    ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "a cancel in the handler blocked";
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: load failed, 3: the request after the load failed, 4: not "
                                         "cancelled, 5: wrong reason, 6: a signal was not handled";
}

// ---------------------------------------------------------------- last error per thread

TEST_F(ExportedApi, LastErrorIsPerThread) {
    // The main thread's error is set first, so that the other thread would see it if the text were
    // shared. The final check tests the reverse: the other thread's failed load must not overwrite
    // it.
    EXPECT_EQ(qd_sd_generate(nullptr, nullptr, nullptr, 0, 0, 0, 0), -1);
    ASSERT_EQ(last_error(), "prompt is required");
    std::string other_before, other_after;
    std::thread other([&] {
        other_before = qd_sd_last_error();
        qd_sd_load(nullptr, nullptr, nullptr, 0);
        other_after = qd_sd_last_error();
    });
    other.join();
    EXPECT_EQ(other_before, "");
    EXPECT_EQ(other_after, "model_path is required");
    EXPECT_EQ(last_error(), "prompt is required");
}

TEST_F(ExportedApi, EngineLinesReachOnlyTheFailingCaller) {
    load_ok();  // installs the log callback
    // This leaves a known message in the main thread, so a stray engine line that replaced it
    // would be noticed.
    EXPECT_EQ(qd_sd_generate(nullptr, nullptr, nullptr, 0, 0, 0, 0), -1);
    // Outside a load or generate, engine lines change no thread's error.
    std::thread worker([] { LOG_ERROR("%s", "worker line"); });
    worker.join();
    LOG_ERROR("%s", "caller line");
    EXPECT_EQ(last_error(), "prompt is required");
    // During a request, the first error line, from whichever thread the
    // engine logged it, is the caller's cause.
    fake().generate = [](sd_ctx_t*, const sd_img_gen_params_t*, sd_image_t**, int*) {
        // The line comes from a thread that made no exported call, so a record kept by the logging
        // thread would miss it. Joining before the second LOG_ERROR fixes which of the two lines
        // is first.
        std::thread loader_worker([] { LOG_ERROR("%s", "read tensor data failed: 'm.gguf'"); });
        loader_worker.join();
        LOG_ERROR("%s", "failed to load the weights");
        return false;
    };
    EXPECT_EQ(qd_sd_generate("p", nullptr, temp_path("worker.png").c_str(), 2, 2, 1, 1), -1);
    EXPECT_NE(last_error().find("read tensor data failed: 'm.gguf'\n"), std::string::npos) << last_error();
}

TEST_F(ExportedApi, VersionAndSystemInfo) {
    // The texts are compared by content, so the exported functions may return the engine's pointer
    // or a copy.
    EXPECT_STREQ(qd_sd_version(), sd_version());
    EXPECT_GT(strlen(qd_sd_version()), 0u);
    EXPECT_STREQ(qd_sd_system_info(), sd_get_system_info());
}

}  // namespace
