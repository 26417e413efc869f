// How long a cancel takes to end a request whose UNet step or decode is one
// long graph, on the generated SD 1.x test set (CPU backend):
//   BM_CancelDuringStep/<size>    time from sd_cancel_generation (issued from
//                                 another thread 2 s into the first UNet
//                                 graph) until generate_image returns;
//   BM_CancelDuringDecode/<size>  the same, 2 s into the autoencoder's
//                                 decode graph;
//   BM_WholeStep/<size>           one whole request of one step, uncancelled:
//                                 what a cancel waited for while it could not
//                                 reach a running graph.
// The thread count comes from QD_BENCH_THREADS (default 4).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/platform/util.h"
#include "ruvidu-zodizodud.h"
#include "test_model/test_model.h"

namespace {

using Clock = std::chrono::steady_clock;

int bench_threads() {
    const char* v = std::getenv("QD_BENCH_THREADS");
    const int n   = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 4;
}

// Signals when a runner has reserved its compute buffer: its first graph
// starts right after.
struct GraphStart {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    std::string line_of_start;  // "<runner> compute buffer size"
    static void log(sd_log_level_t level, const char* line, void* data) {
        auto* self = static_cast<GraphStart*>(data);
        if (line == nullptr) return;
        if (level >= SD_LOG_LEVEL_WARN) std::fputs(line, stderr);
        if (std::string(line).find(self->line_of_start) != std::string::npos) {
            std::lock_guard<std::mutex> lock(self->m);
            self->started = true;
            self->cv.notify_all();
        }
    }
};

sd_ctx_t* open_context(benchmark::State& state) {
    std::string error;
    const std::string model = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
    if (model.empty()) {
        state.SkipWithError(error.c_str());
        return nullptr;
    }
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = model.c_str();
    cp.n_threads  = bench_threads();
    sd_ctx_t* ctx = new_sd_ctx(&cp);
    if (ctx == nullptr) state.SkipWithError("the test set did not load");
    return ctx;
}

sd_img_gen_params_t one_step(int size) {
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt                     = "a lighthouse on a cliff";
    p.width                      = size;
    p.height                     = size;
    p.seed                       = 42;
    p.sample_params.sample_steps = 1;
    return p;
}

void cancel_during(benchmark::State& state, const char* runner) {
    const int size = static_cast<int>(state.range(0));
    GraphStart start;
    start.line_of_start = std::string(runner) + " compute buffer size";
    sd_set_log_callback(&GraphStart::log, &start);
    for (auto _ : state) {
        // A new context per run: the runner reserves its buffer (and says
        // so) on its first graph.
        sd_ctx_t* ctx = open_context(state);
        if (ctx == nullptr) break;
        start.started = false;
        const sd_img_gen_params_t p = one_step(size);
        Clock::time_point returned;
        bool ok = true;
        std::thread request([&]() {
            sd_image_t* images = nullptr;
            int count          = 0;
            ok                 = generate_image(ctx, &p, &images, &count);
            returned           = Clock::now();
            if (images != nullptr) free_sd_images(images, count);
        });
        {
            std::unique_lock<std::mutex> lock(start.m);
            start.cv.wait(lock, [&]() { return start.started; });
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const Clock::time_point cancelled = Clock::now();
        sd_cancel_generation(ctx, SD_CANCEL_ALL);
        request.join();
        // 1 when the request reported success in spite of the cancel (a
        // cancel that came too late, or one the graph never saw).
        state.counters["succeeded"] = ok ? 1 : 0;
        state.SetIterationTime(std::chrono::duration<double>(returned - cancelled).count());
        free_sd_ctx(ctx);
    }
    sd_set_log_callback(nullptr, nullptr);
}

void BM_CancelDuringStep(benchmark::State& state) {
    cancel_during(state, "unet");
}

void BM_CancelDuringDecode(benchmark::State& state) {
    cancel_during(state, "vae");
}

void BM_WholeStep(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    sd_ctx_t* ctx  = open_context(state);
    if (ctx == nullptr) return;
    const sd_img_gen_params_t p = one_step(size);
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        sd_image_t* images         = nullptr;
        int count                  = 0;
        if (!generate_image(ctx, &p, &images, &count)) state.SkipWithError("the request failed");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (images != nullptr) free_sd_images(images, count);
    }
    free_sd_ctx(ctx);
}

}  // namespace

BENCHMARK(BM_CancelDuringStep)->Arg(1024)->Arg(2048)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelDuringDecode)->Arg(2048)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeStep)->Arg(1024)->Arg(2048)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
