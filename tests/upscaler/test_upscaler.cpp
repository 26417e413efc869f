// The image upscaler: loading through its own backends and weight manager,
// whole and tiled upscaling, the C functions' handling of handles, outputs,
// hostile images and an exhausted address space.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/fixture_model.h"
#include "common/error_log.h"
#include "common/sanitizers.h"
#include "core/platform/util.h"
#include "loading/model_manager.h"
#include "test_model/tae.h"
#include "pipeline/upscaler.h"

namespace {

using qd_test::ErrorLog;

// What free_sd_images(image, 1) does for the one record upscale hands out.
void release(sd_image_t* image) {
    std::free(image->data);
    std::free(image);
}

std::string model(int scale, std::vector<qd_test::TestModelTensor> tensors, const std::string& tag) {
    std::string error;
    std::string path = qd_test::ensure_cached_model(
        "upscaler_" + tag + "_x" + std::to_string(scale) + ".safetensors",
        [&](const std::string& p, std::string* e) {
            return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, tensors, e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

std::string x2_model() { return model(2, qd_test::esrgan_tensors(2, 1, qd_test::EsrganLayout::RRDBNet), "b1"); }

struct Image {
    std::vector<uint8_t> pixels;
    sd_image_t image;
    Image(uint32_t w, uint32_t h, uint32_t c = 3) : pixels(static_cast<size_t>(w) * h * c) {
        for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>((i * 37 + i / 7) & 0xff);
        image = {w, h, c, pixels.data()};
    }
};

TEST(Upscaler, HandleFunctions) {
    EXPECT_EQ(get_upscale_factor(nullptr), 1);
    free_upscaler_ctx(nullptr);
    sd_image_t* out = reinterpret_cast<sd_image_t*>(0x1);
    int count       = 7;
    Image img(8, 8);
    EXPECT_EQ(upscale(nullptr, img.image, 2, &out, &count), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(new_upscaler_ctx(nullptr, false, 1, 0, nullptr, nullptr), nullptr);

    upscaler_ctx_t* ctx = new_upscaler_ctx(x2_model().c_str(), false, 2, 0, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(get_upscale_factor(ctx), 2);

    // The model's factor wins over the one asked for.
    Image big(30, 20);
    ASSERT_EQ(upscale(ctx, big.image, 4, &out, &count), 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(out->width, 60u);
    EXPECT_EQ(out->height, 40u);
    EXPECT_EQ(out->channel, 3u);
    release(out);

    // Without output the result is released; without a count the image
    // still arrives.
    EXPECT_EQ(upscale(ctx, big.image, 2, nullptr, &count), 1);
    EXPECT_EQ(count, 1);
    out = nullptr;
    EXPECT_EQ(upscale(ctx, big.image, 2, &out, nullptr), 1);
    ASSERT_NE(out, nullptr);
    release(out);

    // Hostile images are refused with a message, not computed.
    struct {
        const char* label;
        sd_image_t image;
        const char* message;
    } bad[] = {
        {"no data", {8, 8, 3, nullptr}, "pixel data"},
        {"zero width", {0, 8, 3, big.pixels.data()}, "non-zero size"},
        {"zero height", {8, 0, 3, big.pixels.data()}, "non-zero size"},
        {"one channel", {8, 8, 1, big.pixels.data()}, "3-channel"},
        {"four channels", {8, 8, 4, big.pixels.data()}, "3-channel"},
        {"beyond 32 bits", {70000, 70000, 3, big.pixels.data()}, "too large"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.label);
        ErrorLog log;
        out   = reinterpret_cast<sd_image_t*>(0x1);
        count = 5;
        EXPECT_EQ(upscale(ctx, b.image, 2, &out, &count), 0);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(log.has(b.message));
    }
    free_upscaler_ctx(ctx);
}

TEST(Upscaler, TilingAgreesWithOneGraph) {
    UpscalerGGML whole(2, false, 0, "", "");
    ASSERT_TRUE(whole.load_from_file(x2_model(), 2));
    EXPECT_EQ(whole.registered_mode, 1);
    UpscalerGGML tiled(2, false, 16, "", "");
    ASSERT_TRUE(tiled.load_from_file(x2_model(), 2));
    sd::Tensor<float> x = qd_test::fixture_input("upscaler.image", {40, 28, 3, 1});
    for (int64_t i = 0; i < x.numel(); i++) x.data()[i] = x.data()[i] * 0.5f + 0.5f;
    sd::Tensor<float> a = whole.upscale_tensor(x);
    sd::Tensor<float> b = tiled.upscale_tensor(x);
    ASSERT_EQ(a.shape(), (std::vector<int64_t>{80, 56, 3, 1}));
    ASSERT_EQ(b.shape(), a.shape());
    double peak = 0, diff = 0;
    for (int64_t i = 0; i < a.numel(); i++) {
        peak = std::max(peak, static_cast<double>(std::fabs(a.data()[i])));
        diff = std::max(diff, static_cast<double>(std::fabs(a.data()[i] - b.data()[i])));
    }
    // Tiles see zero padding at their own borders: the blend keeps the
    // seams small but not exact.
    EXPECT_LT(diff, 0.1 * peak);
    EXPECT_GT(diff, 0.0);
    // A tile size at least the image's runs one graph: the same values.
    UpscalerGGML one(2, false, 64, "", "");
    ASSERT_TRUE(one.load_from_file(x2_model(), 2));
    sd::Tensor<float> c = one.upscale_tensor(x);
    ASSERT_EQ(c.shape(), a.shape());
    EXPECT_TRUE(std::equal(a.data(), a.data() + a.numel(), c.data()));
}

TEST(Upscaler, LoadFailures) {
    // A file lacking tensors of the layout its names announce.
    std::vector<qd_test::TestModelTensor> t = qd_test::esrgan_tensors(2, 1, qd_test::EsrganLayout::RRDBNet);
    t.erase(std::remove_if(t.begin(), t.end(),
                           [](const qd_test::TestModelTensor& x) { return x.name.find("conv_hr") == 0; }),
            t.end());
    {
        ErrorLog log;
        EXPECT_EQ(new_upscaler_ctx(model(2, t, "no_hr").c_str(), false, 1, 0, nullptr, nullptr), nullptr);
        EXPECT_TRUE(log.has("conv_hr"));
    }
    // Block numbers with a gap are refused before anything is built.
    std::vector<qd_test::TestModelTensor> gap = qd_test::esrgan_tensors(2, 1, qd_test::EsrganLayout::RRDBNet);
    for (auto& x : gap) {
        if (x.name.rfind("body.0.", 0) == 0) x.name = "body.99999999." + x.name.substr(7);
    }
    {
        ErrorLog log;
        EXPECT_EQ(new_upscaler_ctx(model(2, gap, "gap").c_str(), false, 1, 0, nullptr, nullptr), nullptr);
        EXPECT_TRUE(log.has("without gaps"));
        EXPECT_TRUE(log.has("init esrgan model from metadata failed"));
    }
    {
        ErrorLog log;
        EXPECT_EQ(new_upscaler_ctx("/nonexistent/upscaler.safetensors", false, 1, 0, nullptr, nullptr), nullptr);
        EXPECT_TRUE(log.has("init model loader from file failed"));
    }
    {
        ErrorLog log;
        EXPECT_EQ(new_upscaler_ctx(x2_model().c_str(), false, 1, 0, "upscaler=nosuchdevice", nullptr), nullptr);
        EXPECT_TRUE(log.has("upscaler backend config failed"));
    }
}

TEST(Upscaler, DiskPlacementRegistersModeZero) {
    UpscalerGGML disk(2, false, 0, "", "upscaler=disk");
    ASSERT_TRUE(disk.load_from_file(x2_model(), 2));
    EXPECT_EQ(disk.registered_mode, 0);
    Image img(10, 6);
    sd_image_t out = disk.upscale(img.image, 0);
    ASSERT_NE(out.data, nullptr);
    EXPECT_EQ(out.width, 20u);
    EXPECT_EQ(out.height, 12u);
    std::free(out.data);
}

// Address space the process holds now, from /proc/self/statm (pages).
long long address_space_bytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0;
    statm >> pages;
    return pages * static_cast<long long>(::sysconf(_SC_PAGESIZE));
}

// What a process under a limit saw, as its exit code (not 1, which a
// failed assertion of the test run gives).
enum UpscaleOutcome {
    kUpscaled        = 0,   // both worked, with the unlimited pixels
    kLoadRefused     = 20,  // the load failed saying "insufficient memory"
    kUpscaleRefused  = 21,  // the upscale failed saying "insufficient memory"
    kNoMemoryMessage = 22,  // a failure that does not name the memory
    kOtherPixels     = 23,  // a success with other pixels
    kNotUsableAfter  = 24,  // with the limit lifted the same context failed
    kEscaped         = 25,  // an exception crossed the C functions
};

// Loads the x2 model and upscales `img` with `headroom` bytes of address
// space more than the process holds (no limit with RLIM_INFINITY); the
// pixels are written to `pixels_file`, or compared with what it holds.
void upscale_under_limit(const std::string& path, const Image& img, rlim_t headroom, const std::string& pixels_file,
                         bool write_pixels) {
    std::string log;
    sd_set_log_callback(
        [](sd_log_level_t level, const char* text, void* data) {
            if (level >= SD_LOG_LEVEL_ERROR && text != nullptr) *static_cast<std::string*>(data) += text;
        },
        &log);
    std::vector<uint8_t> expected;
    if (!write_pixels) {
        std::ifstream in(pixels_file, std::ios::binary);
        expected.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto said_memory = [&]() { return log.find("insufficient memory") != std::string::npos; };
    auto pixels_of   = [](const sd_image_t* out) {
        return std::vector<uint8_t>(out->data, out->data + static_cast<size_t>(out->width) * out->height * 3);
    };
    struct rlimit lim;
    ::getrlimit(RLIMIT_AS, &lim);
    const rlim_t unlimited = lim.rlim_cur;
    if (headroom != RLIM_INFINITY) {
        lim.rlim_cur = static_cast<rlim_t>(address_space_bytes()) + headroom;
        ::setrlimit(RLIMIT_AS, &lim);
    }
    try {
        upscaler_ctx_t* ctx = new_upscaler_ctx(path.c_str(), false, 1, 0, nullptr, nullptr);
        if (ctx == nullptr) {
            ::_exit(said_memory() ? kLoadRefused : kNoMemoryMessage);
        }
        sd_image_t* out = nullptr;
        int count       = 0;
        if (upscale(ctx, img.image, 2, &out, &count) == 1) {
            if (write_pixels) {
                const std::vector<uint8_t> got = pixels_of(out);
                std::ofstream(pixels_file, std::ios::binary).write(reinterpret_cast<const char*>(got.data()),
                                                                   static_cast<std::streamsize>(got.size()));
                ::_exit(kUpscaled);
            }
            ::_exit(pixels_of(out) == expected ? kUpscaled : kOtherPixels);
        }
        if (!said_memory()) ::_exit(kNoMemoryMessage);
        // The same context with the memory back gives the unlimited pixels.
        lim.rlim_cur = unlimited;
        ::setrlimit(RLIMIT_AS, &lim);
        if (upscale(ctx, img.image, 2, &out, &count) != 1) ::_exit(kNotUsableAfter);
        ::_exit(pixels_of(out) == expected ? kUpscaleRefused : kOtherPixels);
    } catch (...) {
        ::_exit(kEscaped);
    }
}

// Under address-space limits from just above what a new process holds to
// ample, loading the upscaler and upscaling an image either work and give
// the unlimited pixels or fail saying "insufficient memory"; the process
// goes on. Each limit runs in a new process (what earlier tests of this
// one freed would hold what the limit is meant to refuse).
TEST(Upscaler, AddressSpaceLimitsEndInARefusalOrTheSamePixels) {
#if QD_ASAN
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path   = x2_model();
    const Image img(96, 64);
    // The processes the limits run in start this test anew: they take the
    // file name from the environment the first run set.
    const std::string own = ::testing::TempDir() + "upscaler_limits_" + std::to_string(::getpid()) + ".rgb";
    ::setenv("QD_UPSCALER_LIMITS_PIXELS", own.c_str(), 0);
    const std::string pixels = std::getenv("QD_UPSCALER_LIMITS_PIXELS");
    EXPECT_EXIT(upscale_under_limit(path, img, RLIM_INFINITY, pixels, true), ::testing::ExitedWithCode(kUpscaled),
                "");

    // MiB of address space above what the process holds.
    const int headroom_mib[] = {1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 1024};
    std::set<int> outcomes;
    std::string seen;  // headroom:outcome, for a failure message
    for (int mib : headroom_mib) {
        SCOPED_TRACE(std::to_string(mib) + " MiB of headroom");
        int code     = -1;
        auto outcome = [&code](int status) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -100 - (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            return code == kUpscaled || code == kLoadRefused || code == kUpscaleRefused;
        };
        EXPECT_EXIT(upscale_under_limit(path, img, static_cast<rlim_t>(mib) << 20, pixels, false), outcome, "");
        outcomes.insert(code);
        seen += " " + std::to_string(mib) + ":" + std::to_string(code);
    }
    std::remove(pixels.c_str());
    // The limits reach the load, the upscale and a success.
    for (int stage : {kLoadRefused, kUpscaleRefused, kUpscaled}) {
        EXPECT_EQ(outcomes.count(stage), 1u) << "no limit ended in outcome " << stage << ";" << seen;
    }
}
}  // namespace
