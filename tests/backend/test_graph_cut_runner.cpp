// Graph cut and layer split through the runner base's placement hooks.
#include <gtest/gtest.h>

#include <cmath>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/graph_cut_runner.h"
#include "fake_registry.h"
#include "log_capture.h"
#include "toy_runner.h"

namespace {

namespace gc = sd::ggml_graph_cut;
using toy::RecordingManager;
using toy::ToyRunner;
using toy::max_diff;
// The literal is unsigned long long because shifting a plain int by 30 and then multiplying by 12
// would overflow 32 bits.
constexpr uint64_t GiB = 1ull << 30;

// Each test gets two fake 12 GiB devices and a reference result computed without placement hooks.
// The hooks are global to the runner base, so the fixture sets them before each test and clears
// them afterwards.
class RunnerPlacement : public ::testing::Test {
protected:
    void SetUp() override {
        fake::RegistrySpec s;
        s.name    = "FakeGPU";
        s.devices = {fake::dev("FakeGPU0", 12 * GiB), fake::dev("FakeGPU1", 12 * GiB)};
        reg       = std::make_unique<fake::Registry>(s);
        gpu0      = ggml_backend_dev_init(reg->device(0), nullptr);
        gpu1      = ggml_backend_dev_init(reg->device(1), nullptr);
        // Hooks are cleared before the reference run and installed only after it. The other order
        // would send the reference through the code under test, and the comparisons would prove
        // little.
        ggml_runner_set_placement_hooks(GGMLRunnerPlacementHooks());
        LogCapture log0;
        // The shared pointer has to stay in a local variable for as long as the runner is used.
        // Passing a temporary would leave the weak reference empty by the time run() needs it.
        auto wm = std::make_shared<RecordingManager>();  // the runner only keeps a weak reference
        ToyRunner plain(gpu0, wm, 4);
        auto r = plain.run();
        std::string lines;
        for (const auto& l : log0.lines) {
            lines += l.second;
        }
        ASSERT_TRUE(r.has_value()) << lines;
        reference = *r;
        sd::install_graph_cut_runner_hooks();
    }
    void TearDown() override {
        ggml_runner_set_placement_hooks(GGMLRunnerPlacementHooks());
        // Backends are freed before the registry is reset, since they were created from devices
        // that the registry owns.
        ggml_backend_free(gpu0);
        ggml_backend_free(gpu1);
        reg.reset();
    }
    std::unique_ptr<fake::Registry> reg;
    ggml_backend_t gpu0 = nullptr;
    ggml_backend_t gpu1 = nullptr;
    sd::Tensor<float> reference;
};

TEST_F(RunnerPlacement, SegmentedComputeEqualsWholeGraph) {
    auto wm = std::make_shared<RecordingManager>();
    ToyRunner runner(gpu0, wm, 4);
    // One byte is less than a segment needs, so each stays separate: prelude, four blocks and
    // final make six.
    runner.set_max_graph_vram_bytes(1);  // nothing merges: six segments
    LogCapture log;
    for (int call = 0; call < 2; ++call) {
        auto r = runner.run();
        ASSERT_TRUE(r.has_value());
        EXPECT_LE(max_diff(*r, reference), 1e-6f);
    }
    // Two runs log one plan build but execute the final segment twice, so the plan is kept between
    // calls while the work is repeated. The 12 prepare calls are 6 segments times 2 runs.
    EXPECT_EQ(log.count("toy build cached graph cut plan done"), 1u);
    EXPECT_EQ(log.count("toy graph cut executing segment 6/6: ggml_runner.final"), 2u);
    EXPECT_EQ(wm->prepare_calls, 12u) << "each segment prepares its own weights";
    EXPECT_EQ(runner.cache_ctx, nullptr) << "the segment cache lives within one call";

    // Changing the budget on the same runner must lead to a new merge instead of reuse of the
    // six-segment layout. With a single segment left, the segment executor is skipped, so its log
    // line does not appear.
    runner.set_max_graph_vram_bytes(GiB);  // everything merges into one segment: whole graph
    log.clear();
    auto r = runner.run();
    ASSERT_TRUE(r.has_value());
    EXPECT_LE(max_diff(*r, reference), 1e-6f);
    EXPECT_EQ(log.count("executing segment"), 0u);
    EXPECT_EQ(log.count("merged 6 segments -> 1 segments"), 1u);
}

// A segment output that is a view (a reshape, as networks make before a cut
// mark) is kept for the next segments from the bytes it shows.
TEST_F(RunnerPlacement, SegmentOutputsThatAreViewsAreKept) {
    auto wm = std::make_shared<RecordingManager>();
    ToyRunner runner(gpu0, wm, 4);
    // Places the marks on views, so the tensor to be cached does not own its storage. The result
    // must still equal the fixture's reference, which was computed without this setting.
    runner.mark_views = true;
    runner.set_max_graph_vram_bytes(1);
    LogCapture log;
    auto r = runner.run();
    std::string lines;
    for (const auto& l : log.lines) {
        lines += l.second;
    }
    ASSERT_TRUE(r.has_value()) << lines;
    EXPECT_LE(max_diff(*r, reference), 1e-6f);
    EXPECT_EQ(log.count("toy graph cut executing segment 6/6: ggml_runner.final"), 1u) << lines;
}

TEST_F(RunnerPlacement, DeviceRefusingAnOperationStillComputesEverySegment) {
    fake::RegistrySpec s;
    s.name    = "PickyGPU";
    s.devices = {fake::dev("PickyGPU0", 12 * GiB)};
    // GGML_OP_UNARY is the common operation code for activation functions, so refusing it also
    // refuses tanh.
    s.devices[0].refused_ops = {GGML_OP_UNARY};  // tanh
    fake::Registry picky(s);
    ggml_backend_t backend = ggml_backend_dev_init(picky.device(0), nullptr);
    {
        auto wm = std::make_shared<RecordingManager>();
        ToyRunner runner(backend, wm, 4);
        runner.set_max_graph_vram_bytes(1);
        LogCapture log;
        auto r = runner.run();
        ASSERT_TRUE(r.has_value());
        EXPECT_LE(max_diff(*r, reference), 1e-6f);
        EXPECT_EQ(log.count("graph cut executing segment"), 6u);
        EXPECT_NE(runner.sched_cpu_backend, nullptr) << "tanh ran on the CPU through the scheduler";
    }
    ggml_backend_free(backend);
}

TEST_F(RunnerPlacement, StreamedSegmentsWhenWeightsExceedTheBudget) {
    auto wm = std::make_shared<RecordingManager>();
    ToyRunner runner(gpu0, wm, 4);
    runner.set_stream_layers_enabled(true);
    // 6 KiB of weights, 4 KiB budget: planned against a quarter of it, nothing stays resident
    runner.set_max_graph_vram_bytes(4096);
    LogCapture log;
    auto r = runner.run();
    ASSERT_TRUE(r.has_value());
    EXPECT_LE(max_diff(*r, reference), 1e-6f);
    // Each of the six weights takes 16 * 16 * 4 = 1024 bytes. A quarter of the 4096-byte budget is
    // 1024, room for one weight, so no two segments merge and all six are streamed.
    EXPECT_EQ(log.count("(residency=STREAMED)"), 6u);
    EXPECT_EQ(log.count("(residency=RESIDENT)"), 0u);
    // The budget is printed in megabytes with two decimals, so 4096 bytes shows as 0.00; the exact
    // value is checked through the field below.
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_INFO, "toy streaming budget = 0.00 MB"));
    EXPECT_EQ(runner.stream_budget_bytes, 4096u);
}

TEST_F(RunnerPlacement, StreamingBudgetFollowsFreeMemory) {
    auto wm = std::make_shared<RecordingManager>();
    ToyRunner runner(gpu0, wm, 2);
    runner.set_stream_layers_enabled(true);
    runner.set_max_graph_vram_bytes(4 * GiB);
    reg->set_free(0, GiB);
    LogCapture log;
    unsigned long long budget = 0;
    ASSERT_TRUE(runner.run().has_value());  // builds the parameter set
    gc::Plan plan;
    // The run above has already stored a budget. Setting it to zero makes the next resolve start
    // afresh, so the clamp to free memory can be observed by itself.
    runner.stream_budget_bytes = 0;
    ggml_cgraph* gf            = nullptr;
    {
        // a graph of the runner's own, built outside compute
        ggml_init_params p{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
        ggml_context* ctx = ggml_init(p);
        ggml_tensor* x    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 4);
        ggml_tensor* h    = ggml_mul_mat(ctx, runner.weights[0], x);
        gc::mark_graph_cut(h, "p", "h");
        h  = ggml_mul_mat(ctx, runner.weights[1], h);
        gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, h);
        log.clear();
        // Called directly, without computing, so only planning and budget logic run. With 1 GiB
        // reported free the budget becomes 512 MiB, well under the 4 GiB cap.
        sd::resolve_graph_cut_plan(runner, gf, &plan, &budget);
        EXPECT_EQ(budget, GiB / 2);
        EXPECT_TRUE(log.has(SD_LOG_LEVEL_DEBUG,
                            "toy clamping streaming budget: actual free VRAM 512.00 MB < user cap 4096.00 MB"));
        EXPECT_TRUE(log.has(SD_LOG_LEVEL_INFO, "toy streaming budget = 512.00 MB"));

        reg->set_free(0, 12 * GiB);
        sd::resolve_graph_cut_plan(runner, gf, &plan, &budget);
        EXPECT_EQ(budget, 4 * GiB) << "raised again, up to the requested budget";
        runner.set_max_graph_vram_bytes(GiB);
        log.clear();
        sd::resolve_graph_cut_plan(runner, gf, &plan, &budget);
        EXPECT_EQ(budget, 4 * GiB) << "a smaller request does not lower the stored budget";
        // The stored budget did not change in this call, so it is logged at debug level; the new
        // value of 512 MB was logged at info level above.
        EXPECT_TRUE(log.has(SD_LOG_LEVEL_DEBUG, "toy streaming budget = 4096.00 MB"));
        ggml_free(ctx);
    }
}

TEST_F(RunnerPlacement, LayerSplitAcrossTwoDevices) {
    auto wm = std::make_shared<toy::MovingManager>();  // really moves weights to their device
    ToyRunner runner(gpu0, wm, 4);
    runner.set_runtime_backends({gpu1});
    const uint64_t w = 16 * 16 * 4;
    // The first device has room for exactly three 1024-byte weights, so it takes segments 0 to 2.
    // The second takes the other three although its entry is 0, so a zero limit does not keep
    // segments away.
    runner.set_graph_cut_layer_split_backend_vram_limits({3 * w, 0});
    runner.set_graph_cut_layer_split_enabled(true);
    LogCapture log;
    auto r = runner.run();
    ASSERT_TRUE(r.has_value());
    EXPECT_LE(max_diff(*r, reference), 1e-6f);
    // Checked before the second run, while the list holds one entry for each device from a single
    // run.
    ASSERT_EQ(wm->assigned.size(), 2u);
    EXPECT_EQ(wm->assigned[0].second, gpu0);
    EXPECT_EQ(wm->assigned[0].first.size(), 3u);
    EXPECT_EQ(wm->assigned[1].second, gpu1);
    EXPECT_EQ(wm->assigned[1].first.size(), 3u);
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_INFO, "toy graph-cut layer split: FakeGPU0 <- segments [0, 3), 3 tensors"));
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_INFO, "toy graph-cut layer split: FakeGPU1 <- segments [3, 6), 3 tensors"));
    EXPECT_FALSE(runner.layer_split_node_backends.empty());

    log.clear();
    ASSERT_TRUE(runner.run().has_value());
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_DEBUG, "FakeGPU1 <- segments [3, 6)")) << "same layout, reported quietly";
}

TEST_F(RunnerPlacement, LayerSplitWithoutMarksOrBackends) {
    auto wm = std::make_shared<RecordingManager>();
    ToyRunner runner(gpu0, wm, 2);
    runner.mark = false;
    runner.set_runtime_backends({gpu1});
    runner.set_graph_cut_layer_split_enabled(true);
    LogCapture log;
    ASSERT_TRUE(runner.run().has_value());
    ASSERT_TRUE(runner.run().has_value());
    const char* notice = "toy graph-cut layer split: graph has no mark_graph_cut segments; using primary backend "
                         "FakeGPU0 for 4 graph params";
    // The same notice appears twice, first as a warning and on the second run at debug level, so a
    // runner that is called repeatedly does not flood the log. Two blocks have 4 parameters, the
    // blocks' own plus two more.
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_WARN, notice));
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_DEBUG, notice));
    EXPECT_EQ(log.count(notice), 2u);
    for (const auto& a : wm->assigned) {
        EXPECT_EQ(a.second, gpu0);
    }

    // Having no second backend is an error that fails the run, unlike a graph without marks, which
    // falls back to the primary device.
    ToyRunner lonely(gpu0, wm, 2);
    lonely.set_graph_cut_layer_split_enabled(true);
    EXPECT_FALSE(lonely.run().has_value());
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR, "toy graph-cut layer split requires multiple runtime backends"));

    // A split has to hand weights to devices through the manager, so a runner without one must
    // fail instead of computing on one device.
    ToyRunner orphan(gpu0, nullptr, 2);
    orphan.set_runtime_backends({gpu1});
    orphan.set_graph_cut_layer_split_enabled(true);
    EXPECT_FALSE(orphan.run().has_value());
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR, "toy weight manager is not set for graph-cut layer split"));

    auto refusing           = std::make_shared<RecordingManager>();
    // The manager turns down the assignment, and the run has to fail at the first device, which is
    // why the message names FakeGPU0.
    refusing->assign_result = false;
    ToyRunner refused(gpu0, refusing, 2);
    refused.set_runtime_backends({gpu1});
    refused.set_graph_cut_layer_split_enabled(true);
    EXPECT_FALSE(refused.run().has_value());
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR, "toy graph-cut layer split failed to assign params to FakeGPU0"));
}

}  // namespace
