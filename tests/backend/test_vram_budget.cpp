/*
 * Covers the path of a memory limit from option text to execution plan. The first tests parse the
 * limits, match them to devices and turn them into bytes, with fake devices whose free memory is
 * known. The later ones use such a byte budget to merge neighbouring graph segments, to mark
 * segments whose weights can stay loaded, and to reuse cached plans. The toy networks run on the
 * CPU, so a merged plan can be compared with an unsplit run.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_cut.h"
#include "fake_registry.h"
#include "log_capture.h"
#include "toy_graph.h"

namespace {

namespace gc = sd::ggml_graph_cut;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;

// Items are separated by commas, blank ones are skipped and a later value replaces an earlier one,
// so all=4,default=2 ends at 2. A bare number, all, default and * set the default; any other key
// names a backend.
TEST(MaxVram, Grammar) {
    struct Case {
        const char* text;
        bool ok;
        float default_gib;
        std::vector<std::pair<std::string, float>> backends;
        const char* error;
    } cases[] = {
        {"", true, 0.0f, {}, nullptr},
        {"  ", true, 0.0f, {}, nullptr},
        {"6", true, 6.0f, {}, nullptr},
        {"-1.5", true, -1.5f, {}, nullptr},
        {"CUDA0=8, all=4", true, 4.0f, {{"CUDA0", 8.0f}}, nullptr},
        {"vulkan1=0", true, 0.0f, {{"vulkan1", 0.0f}}, nullptr},
        {"all=4,default=2", true, 2.0f, {}, nullptr},
        {" , *=3 ,", true, 3.0f, {}, nullptr},
        {"a=1,a=2", true, 0.0f, {{"a", 2.0f}}, nullptr},
        {"=4", false, 0.0f, {}, "invalid --max-vram assignment '=4'"},
        {"cuda0=", false, 0.0f, {}, "invalid --max-vram assignment 'cuda0='"},
        {"four", false, 0.0f, {}, "invalid --max-vram value 'four'"},
        {"inf", false, 0.0f, {}, "invalid --max-vram value 'inf'"},
        {"x=nan", false, 0.0f, {}, "invalid --max-vram value 'nan'"},
        {"4GB", false, 0.0f, {}, "invalid --max-vram value '4GB'"},
        {"2, x=bad", false, 2.0f, {}, "invalid --max-vram value 'bad'"},
    };
    for (const auto& c : cases) {
        gc::MaxVramAssignment a;
        a.reset(0.0f);
        std::string error;
        EXPECT_EQ(a.parse(c.text, &error), c.ok) << c.text;
        // Checked on failure too: items are applied from left to right, so "2, x=bad" fails but
        // leaves the default at 2.
        EXPECT_EQ(a.default_gib, c.default_gib) << c.text;
        if (c.ok) {
            // The size is compared before the loop, because the lookup with [] below would add a
            // missing key.
            EXPECT_EQ(a.backend_gib.size(), c.backends.size()) << c.text;
            for (const auto& b : c.backends) {
                EXPECT_EQ(a.backend_gib[b.first], b.second) << c.text;
            }
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

// Zero and negative values give 0, and values too large for 64 bits give the maximum, since
// converting such a float directly is undefined in C++.
TEST(MaxVram, GibToBytesNeverOverflows) {
    EXPECT_EQ(gc::max_vram_gib_to_bytes(0.0f), 0u);
    EXPECT_EQ(gc::max_vram_gib_to_bytes(-3.0f), 0u);
    EXPECT_EQ(gc::max_vram_gib_to_bytes(1.5f), GiB + GiB / 2);
    EXPECT_EQ(gc::max_vram_gib_to_bytes(1e30f), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(gc::max_vram_gib_to_bytes(std::numeric_limits<float>::max()), std::numeric_limits<uint64_t>::max());
}

// Two fake GPUs with 10 and 6 GiB free and a real CPU backend, so every expected budget can be
// worked out by hand.
class MaxVramDevices : public ::testing::Test {
protected:
    void SetUp() override {
        fake::RegistrySpec s;
        s.name    = "CUDA";
        s.devices = {fake::dev("CUDA0", 10 * GiB), fake::dev("CUDA1", 6 * GiB)};
        reg       = std::make_unique<fake::Registry>(s);
        gpu0      = ggml_backend_dev_init(reg->device(0), nullptr);
        gpu1      = ggml_backend_dev_init(reg->device(1), nullptr);
        cpu       = sd_backend_cpu_init();
    }
    void TearDown() override {
        // The backends are freed before the registry that provides their devices.
        ggml_backend_free(gpu0);
        ggml_backend_free(gpu1);
        ggml_backend_free(cpu);
        reg.reset();
    }
    std::unique_ptr<fake::Registry> reg;
    ggml_backend_t gpu0 = nullptr;
    ggml_backend_t gpu1 = nullptr;
    ggml_backend_t cpu  = nullptr;
};

// Keys are rewritten to the lower-case device name, so Cuda0 becomes cuda0 and gives gpu0 its 3
// GiB. No key matches gpu1, which gets the default of 1 GiB.
TEST_F(MaxVramDevices, CanonicalKeysAndBudgets) {
    gc::MaxVramAssignment a;
    a.reset(0.0f);
    ASSERT_TRUE(a.parse("Cuda0 = 3, 1", nullptr));
    std::string error;
    ASSERT_TRUE(a.canonicalize_backend_keys(&error)) << error;
    EXPECT_EQ(a.backend_gib.size(), 1u);
    EXPECT_EQ(a.backend_gib.count("cuda0"), 1u);
    EXPECT_EQ(a.bytes_for_backend(gpu0), 3 * GiB);
    EXPECT_EQ(a.bytes_for_backend(gpu1), 1 * GiB);

    gc::MaxVramAssignment bad;
    bad.reset(0.0f);
    // The second key is valid, but one unknown name is enough to reject the whole set.
    ASSERT_TRUE(bad.parse("nosuch=2,cuda1=1", nullptr));
    EXPECT_FALSE(bad.canonicalize_backend_keys(&error));
    EXPECT_EQ(error, "unknown --max-vram backend 'nosuch'");
    EXPECT_EQ(bad.backend_gib.count("nosuch"), 1u) << "unchanged on failure";
}

// A negative limit means free memory less that amount: 10 GiB free and -2 give 8 GiB.
TEST_F(MaxVramDevices, NegativeValuesReadTheDeviceOnce) {
    gc::MaxVramAssignment a;
    a.reset(-2.0f);
    LogCapture log;
    EXPECT_EQ(a.bytes_for_backend(gpu0), 8 * GiB);
    EXPECT_EQ(log.count("--max-vram < 0 auto-detected 10.00 GiB free VRAM (10.00 GiB total), reserving 2.00 GiB; "
                        "using 8.00 GiB"),
              1u);
    // A fresh reading would now give 4 - 2 = 2 GiB, so getting 8 again shows that the first answer
    // was kept.
    reg->set_free(0, 4 * GiB);
    EXPECT_EQ(a.bytes_for_backend(gpu0), 8 * GiB) << "memoised";
    EXPECT_EQ(log.count("auto-detected"), 1u);

    struct Case {
        float gib;
        ggml_backend_t backend;
        const char* warning;
    } cases[] = {
        {-2.0f, cpu, "--max-vram < 0 requested, but the main backend is CPU; disabling graph splitting"},
        {-2.0f, nullptr, "--max-vram < 0 requested, but no backend is available; disabling graph splitting"},
        {-7.0f, gpu1, "--max-vram < 0 requested, but free VRAM is 6.00 GiB; reserving 7.00 GiB leaves no graph budget"},
    };
    for (const auto& c : cases) {
        // A new object for every case, so no remembered value from an earlier case can hide the
        // warning.
        gc::MaxVramAssignment b;
        b.reset(c.gib);
        log.clear();
        // When the reserve exceeds free memory, as with 7 of 6 GiB, the result is 0 and not a
        // wrapped negative number.
        EXPECT_EQ(b.bytes_for_backend(c.backend), 0u);
        EXPECT_TRUE(log.has(SD_LOG_LEVEL_WARN, c.warning)) << c.warning;
    }
    // A positive limit is returned as it is and needs no backend.
    EXPECT_EQ(gc::resolve_max_vram_gib(2.5f, nullptr), 2.5f);
}

// ---------------------------------------------------------------- merging

class BudgetMerge : public CpuBackendTest {};

// Segments are joined from the left for as long as the joined cost stays within the budget; the
// next group starts where the last one stopped.
TEST_F(BudgetMerge, GreedyRunsFromTheLeft) {
    // 64x64 F32 weights (16 KiB) dominate every segment's cost
    ToyNet net(4, cpu, 64);
    net.skip        = false;
    ggml_cgraph* gf = net.build(cpu);
    gc::Plan base   = gc::build_plan(cpu, gf, net.params);
    ASSERT_EQ(base.segments.size(), 6u);
    for (const auto& s : base.segments) {
        // These bounds make the 44 KiB case predictable. Two segments cost less than 2 * 22 = 44
        // KiB, while three hold at least 48 KiB of weights, so six segments become three pairs.
        ASSERT_GT(gc::segment_cost(s), 16u * 1024);
        ASSERT_LT(gc::segment_cost(s), 22u * 1024) << s.name;
    }
    LogCapture log;
    struct Case {
        uint64_t budget;
        std::vector<std::string> names;
    } cases[] = {
        {0, segment_names(base)},
        {10 * 1024, segment_names(base)},  // every segment alone is above the budget
        {44 * 1024,
         {"toy.prelude..toy.blocks.0", "toy.blocks.1..toy.blocks.2", "toy.blocks.3..ggml_runner.final"}},
        {GiB, {"toy.prelude..ggml_runner.final"}},
    };
    for (const auto& c : cases) {
        log.clear();
        gc::Plan merged = gc::apply_max_vram_budget(gf, base, c.budget, cpu, net.params, "toy");
        EXPECT_EQ(segment_names(merged), c.names) << c.budget;
        EXPECT_TRUE(merged.has_cuts);
        for (const auto& s : merged.segments) {
            // Only joined segments have .. in their name. A single segment may exceed the budget,
            // as all of them do at 10 KiB, because it cannot be made smaller.
            if (s.name.find("..") != std::string::npos) {
                EXPECT_LE(gc::segment_cost(s), c.budget) << s.name;
            }
        }
        // The summary is logged only if merging reduced the number of segments.
        const bool changed = c.names.size() != base.segments.size();
        EXPECT_EQ(log.has(SD_LOG_LEVEL_INFO, "graph cut max_vram="), changed) << c.budget;
    }
    // The log is cleared at the start of each case, so it still holds the output of the last one,
    // with the 1 GiB budget.
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_INFO, "toy graph cut max_vram=1024.00 MB merged 6 segments -> 1 segments"));
}

TEST_F(BudgetMerge, MergedPlanComputesTheSameResult) {
    // This switch is global and allows segments to run on a CPU backend, so it is turned off again
    // at the end.
    gc::set_segmented_execution_on_cpu(true);
    ToyNet net(4, cpu, 64);
    std::vector<float> whole = net.compute_whole(cpu);
    ggml_cgraph* gf          = net.build(cpu);
    gc::Plan base            = gc::build_plan(cpu, gf, net.params);
    gc::Plan merged          = gc::apply_max_vram_budget(gf, base, 44 * 1024, cpu, net.params, nullptr);
    // Together with the next check this makes sure that segments really were joined and that more
    // than one is left to execute.
    ASSERT_LT(merged.segments.size(), base.segments.size());
    ASSERT_GE(merged.segments.size(), 2u);
    std::vector<float> out;
    ASSERT_TRUE(gc::compute_plan_segments(cpu, gf, merged, 1, &out, nullptr, "toy"));
    EXPECT_LE(max_abs_diff(whole, out), 1e-6f);
    gc::set_segmented_execution_on_cpu(false);
}

// A segment is resident when its weights can stay loaded between runs. Residency is given from the
// first segment onwards until the next weights no longer fit.
TEST(Residency, PrefixOfSegmentsWhoseWeightsFit) {
    gc::Plan plan;
    plan.valid = plan.has_cuts = true;
    for (int i = 0; i < 4; ++i) {
        gc::Segment s;
        s.name                 = "s" + std::to_string(i);
        s.param_bytes          = 100 * MiB;
        s.compute_buffer_bytes = 50 * MiB;
        s.input_bytes          = (i == 0) ? 10 * MiB : 0;
        plan.segments.push_back(s);
    }
    // The budget must first cover this peak and a reserve of 512 MiB; what remains goes to weights
    // of 100 MiB each. With 250 MiB left two segments fit and a third would need 300, while
    // exactly 400 MiB is enough for all four.
    const uint64_t peak = 160 * MiB;  // segment 0: 50 + 10 + 100
    struct Case {
        uint64_t budget;
        std::vector<bool> resident;
    } cases[] = {
        {0, {false, false, false, false}},
        {peak + 512 * MiB, {false, false, false, false}},
        {peak + 512 * MiB + 250 * MiB, {true, true, false, false}},
        {peak + 512 * MiB + 400 * MiB, {true, true, true, true}},
        {std::numeric_limits<uint64_t>::max(), {true, true, true, true}},
    };
    for (const auto& c : cases) {
        for (auto& s : plan.segments) {
            // None of the expected lists is empty, so every mark starts as true and the function
            // has to clear those that do not apply.
            s.resident = !c.resident.empty();  // stale marks are cleared
        }
        gc::annotate_residency(plan, c.budget);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(plan.segments[i].resident, c.resident[i]) << c.budget << " segment " << i;
        }
    }
    // Copied after the last case, where all marks are true, so a false result below was set by the
    // function. A plan with one segment gets no mark, however large the budget.
    gc::Plan single = plan;
    single.segments.resize(1);
    gc::annotate_residency(single, 8 * GiB);
    EXPECT_FALSE(single.segments[0].resident);
    // Segments without weights have nothing to keep loaded, so they are not marked either.
    gc::Plan no_params = plan;
    for (auto& s : no_params.segments) {
        s.param_bytes = 0;
    }
    gc::annotate_residency(no_params, 8 * GiB);
    for (const auto& s : no_params.segments) {
        EXPECT_FALSE(s.resident);
    }
}

// The cache holds two levels: the base plan, which depends on the graph's shapes, and the merged
// plan, which also depends on the budget. The log counts add up over the test and show which level
// was built again.
TEST_F(BudgetMerge, PlanCacheReusesMatchingGraphs) {
    ToyNet net(3, cpu, 64);
    gc::PlanCache cache;
    LogCapture log;

    ggml_cgraph* gf = net.build(cpu);
    gc::Plan p1     = gc::resolve_plan(cpu, gf, &cache, 0, net.params, "toy");
    EXPECT_EQ(log.count("toy build cached graph cut plan done"), 1u);
    EXPECT_FALSE(cache.budgeted.valid) << "budget 0 never touches the merged plan";
    EXPECT_EQ(p1.segments.size(), 5u);

    gf          = net.build(cpu);  // same shapes, new tensors
    // The base plan is found in the cache, so its count stays at 1, and only the merge for the new
    // budget runs: five segments become one.
    gc::Plan p2 = gc::resolve_plan(cpu, gf, &cache, GiB, net.params, "toy");
    EXPECT_EQ(log.count("build cached graph cut plan done"), 1u);
    EXPECT_EQ(p2.segments.size(), 1u);
    EXPECT_EQ(log.count("merged 5 segments -> 1 segments"), 1u);

    gf          = net.build(cpu);
    gc::Plan p3 = gc::resolve_plan(cpu, gf, &cache, GiB, net.params, "toy");
    EXPECT_EQ(p3.segments.size(), 1u);
    EXPECT_EQ(log.count("merged"), 1u) << "same budget: cached merge";

    // A new input shape invalidates the base plan and with it the merge made from it, so both
    // counts rise to 2 although the budget is unchanged.
    net.tokens = 8;  // different input shape: a new base plan
    gf         = net.build(cpu);
    EXPECT_FALSE(gc::plan_matches_graph(gf, cache.base));
    gc::resolve_plan(cpu, gf, &cache, GiB, net.params, "toy");
    EXPECT_EQ(log.count("build cached graph cut plan done"), 2u);
    EXPECT_EQ(log.count("merged"), 2u);
}

}  // namespace
