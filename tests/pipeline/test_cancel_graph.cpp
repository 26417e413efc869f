// A cancel issued from another thread while one long graph runs (a
// 1024x1024 UNet step or a 512x512 decode of the generated SD 1.x set): cancelling
// everything stops that graph and fails the request, finishing the current
// latents lets the running image end, and the context gives the same image
// afterwards as a fresh one.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/image_diff.h"
#include "core/platform/util.h"
#include "ruvidu-zodizodud.h"
#include "test_model/test_model.h"

namespace {

// Every engine line, of every level, with a trigger: when a line holding
// `trigger` is logged (on the generating thread), another thread stores the
// cancel mode, so the cancel comes from outside the computation.
class CancelAtLine {
public:
    CancelAtLine() { sd_set_log_callback(&CancelAtLine::collect, this); }
    ~CancelAtLine() {
        disarm();
        sd_set_log_callback(nullptr, nullptr);
    }

    void arm(sd_ctx_t* ctx, const std::string& trigger, int mode) {
        disarm();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            trigger_ = trigger;
            fired_   = false;
            stop_    = false;
        }
        canceller_ = std::thread([this, ctx, mode]() {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this]() { return fired_ || stop_; });
            if (fired_) {
                sd_cancel_generation(ctx, mode);
                cancelled_ = true;
            }
        });
    }
    void disarm() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            trigger_.clear();
        }
        cv_.notify_all();
        if (canceller_.joinable()) canceller_.join();
    }
    bool cancelled() const { return cancelled_; }
    std::string take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string s;
        s.swap(text_);
        cancelled_ = false;
        return s;
    }

private:
    static void collect(sd_log_level_t, const char* line, void* data) {
        auto* self = static_cast<CancelAtLine*>(data);
        if (line == nullptr) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->text_ += line;
        if (!self->trigger_.empty() && !self->fired_ && std::string(line).find(self->trigger_) != std::string::npos) {
            self->fired_ = true;
            self->cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread canceller_;
    std::string trigger_;
    std::string text_;
    bool fired_     = false;
    bool stop_      = false;
    bool cancelled_ = false;
};

class CancelGraph : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        model_ = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
        ASSERT_FALSE(model_.empty()) << error;
    }
    sd_ctx_t* open() {
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path = model_.c_str();
        cp.n_threads  = 2;
        return new_sd_ctx(&cp);
    }
    static sd_img_gen_params_t request(int size, int batch) {
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt                     = "a lighthouse on a cliff";
        p.width                      = size;
        p.height                     = size;
        p.seed                       = 42;
        p.batch_count                = batch;
        p.sample_params.sample_steps = 1;
        return p;
    }

    std::string model_;
};

// All the image bytes a request gives, one vector per image.
std::vector<std::vector<uint8_t>> all_images(sd_ctx_t* ctx, const sd_img_gen_params_t& p, bool* ok) {
    sd_image_t* images = nullptr;
    int count          = 0;
    *ok                = generate_image(ctx, &p, &images, &count);
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; images != nullptr && i < count; i++) {
        const sd_image_t& im = images[i];
        out.emplace_back(im.data, im.data + static_cast<size_t>(im.width) * im.height * im.channel);
    }
    if (images != nullptr) free_sd_images(images, count);
    return out;
}

}  // namespace

TEST_F(CancelGraph, CancellingEverythingStopsTheRunningGraph) {
    CancelAtLine log;
    sd_ctx_t* fresh = open();
    ASSERT_NE(fresh, nullptr) << log.take();
    const sd_img_gen_params_t small = request(64, 1);
    const std::vector<uint8_t> reference = qd_test::single_image_bytes(fresh, small);
    ASSERT_FALSE(reference.empty()) << log.take();
    free_sd_ctx(fresh);

    struct Case {
        const char* label;
        const char* runner;  // whose graph is running when the cancel comes
        const char* stage;   // the pipeline's line for the stage that stops
        int size;            // large enough that the graph runs for long
    };
    // A new context per case: each runner reserves its compute buffer on
    // its first graph, and the cancel comes right after that, while the
    // graph starts.
    const Case cases[] = {
        {"during a UNet step", "unet", "Diffusion model sampling failed", 1024},
        {"during the lone decode", "vae", "cancelling latent decodings", 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sd_ctx_t* ctx = open();
        ASSERT_NE(ctx, nullptr) << log.take();
        log.take();
        log.arm(ctx, std::string(c.runner) + " compute buffer size", SD_CANCEL_ALL);
        bool ok = true;
        const auto images = all_images(ctx, request(c.size, 1), &ok);
        log.disarm();
        const bool cancelled = log.cancelled();
        const std::string text = log.take();
        ASSERT_TRUE(cancelled) << text;
        EXPECT_FALSE(ok) << "a cancelled request reported success";
        EXPECT_TRUE(images.empty());
        EXPECT_NE(text.find(std::string(c.runner) + " compute cancelled"), std::string::npos) << text;
        EXPECT_NE(text.find(c.stage), std::string::npos) << text;
        // The stopped graph leaves the context as a fresh one would be.
        EXPECT_EQ(qd_test::single_image_bytes(ctx, small), reference) << log.take();
        free_sd_ctx(ctx);
    }
}

// Finishing the current latents keeps the running graph going: the first
// image of a batch of two ends as it would alone, the second never starts.
TEST_F(CancelGraph, FinishingCurrentLatentsLetsTheGraphRun) {
    CancelAtLine log;
    sd_ctx_t* ctx = open();
    ASSERT_NE(ctx, nullptr) << log.take();
    bool ok = false;
    const auto alone = all_images(ctx, request(256, 1), &ok);
    ASSERT_TRUE(ok) << log.take();
    ASSERT_EQ(alone.size(), 1u);
    log.take();

    log.arm(ctx, "generating image: 1/2", SD_CANCEL_NEW_LATENTS);
    const auto batch = all_images(ctx, request(256, 2), &ok);
    log.disarm();
    const bool cancelled = log.cancelled();
    const std::string text = log.take();
    ASSERT_TRUE(cancelled) << text;
    EXPECT_TRUE(ok) << text;
    ASSERT_EQ(batch.size(), 1u) << text;
    EXPECT_EQ(batch[0], alone[0]);
    EXPECT_EQ(text.find("compute cancelled"), std::string::npos) << text;
    free_sd_ctx(ctx);
}
