/*
 * Exercises the spreading of a graph's segments over several backends by parameter size, and the
 * logging of the result. SizedGraph builds a graph of unallocated tensors, so weights of many GiB
 * cost no memory, and the LayerSplit fixture supplies fake devices with chosen free memory.
 * partition() turns such a graph into a plan and passes it on with the fixture's param_backends, a
 * record that outlives the call and pins parameters already placed, so a test that moves on to
 * another graph clears it first. The last two tests cover helpers for block numbers in tensor
 * names and for row fractions.
 */
#include <gtest/gtest.h>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/layer_split_partition.h"
#include "fake_registry.h"
#include "log_capture.h"

namespace {

namespace gc = sd::ggml_graph_cut;
// Unsigned 64-bit, so products such as 10 * GiB do not overflow as they would in a 32-bit int.
constexpr uint64_t GiB = 1ull << 30;

// A graph of marked segments whose parameters have the given sizes in GiB
// (0: a segment without parameters). Nothing is allocated.
struct SizedGraph {
    // Owns the headers of the tensors and the graph; gf, params and param_set point into it and
    // die with it. The struct is passed by reference, since a copy would free the same context
    // twice.
    ggml_context* ctx = nullptr;
    ggml_cgraph* gf   = nullptr;
    // Weights in segment order with parameterless segments left out, so an index here differs from
    // the segment number once a size of 0 has occurred.
    std::vector<ggml_tensor*> params;
    gc::ParamTensorSet param_set;

    explicit SizedGraph(const std::vector<double>& gib) {
        // The final true is no_alloc, so the context needs room for headers and the graph but not
        // for tensor data. A sized segment adds three tensors (weight, row lookup, sum), well
        // within the eight counted for it.
        ggml_init_params p{ggml_tensor_overhead() * (8 * gib.size() + 8) + ggml_graph_overhead(), nullptr, true};
        ctx               = ggml_init(p);
        ggml_tensor* idx  = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
        ggml_set_name(idx, "idx");
        // The running value: each segment computes a new h from the previous one, and this chain
        // fixes the order of the segments.
        ggml_tensor* h    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 1);
        ggml_set_name(h, "h");
        for (size_t i = 0; i < gib.size(); ++i) {
            if (gib[i] > 0) {
                // A row is 16 floats of 4 bytes, so 4 GiB becomes 4 * 2^30 / 64 = 67108864 rows.
                const int64_t rows = static_cast<int64_t>(gib[i] * GiB / (16 * 4));
                ggml_tensor* w     = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, rows);
                ggml_format_name(w, "blocks.%zu.weight", i);
                params.push_back(w);
                param_set.insert(w);
                // idx has a single element, so the lookup yields one row of 16 values whatever the
                // size of w, which matches the shape of h.
                h = ggml_add(ctx, h, ggml_get_rows(ctx, w, idx));
            } else {
                // Gives a segment without parameters a node of its own to carry the cut mark.
                h = ggml_scale(ctx, h, 0.5f);
            }
            gc::mark_graph_cut(h, "seg." + std::to_string(i), "h");
        }
        gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, h);
    }
    ~SizedGraph() { ggml_free(ctx); }

    // Maps a tensor to the parameter whose storage it uses: a parameter maps to itself, a view to
    // the parameter it views. Null and anything else give null, which is how the partitioner tells
    // inputs and computed values from weights.
    ggml_tensor* canonical(ggml_tensor* t) const {
        if (!t) {
            return nullptr;
        }
        if (param_set.count(t)) {
            return t;
        }
        return t->view_src && param_set.count(t->view_src) ? t->view_src : nullptr;
    }
};

class LayerSplit : public ::testing::Test {
protected:
    // Sets up one fake GPU per entry, its free memory given in GiB, and a real CPU backend. It
    // appends to backends, so a second call in one test needs that vector cleared beforehand.
    void make_devices(const std::vector<double>& free_gib) {
        fake::RegistrySpec s;
        s.name = "FakeGPU";
        for (size_t i = 0; i < free_gib.size(); ++i) {
            s.devices.push_back(fake::dev("FakeGPU" + std::to_string(i), static_cast<size_t>(free_gib[i] * GiB)));
        }
        reg = std::make_unique<fake::Registry>(s);
        for (size_t i = 0; i < free_gib.size(); ++i) {
            backends.push_back(ggml_backend_dev_init(reg->device(i), nullptr));
        }
        cpu = sd_backend_cpu_init();
    }
    // Backends are freed before the registry that provides their devices. The pointers are left as
    // they are, so a test calling this itself must clear backends and set cpu to null, or the next
    // call would free them again.
    void TearDown() override {
        for (auto b : backends) {
            ggml_backend_free(b);
        }
        if (cpu) {
            ggml_backend_free(cpu);
        }
        reg.reset();
    }
    bool partition(SizedGraph& g, sd::GraphCutLayerSplitAssignment* out, const std::vector<uint64_t>& limits = {},
                   uint64_t default_limit = 0) {
        // Kept in the fixture because tests read the plan's segments and node indices afterwards;
        // each call replaces it.
        plan = gc::build_plan(cpu, g.gf, g.param_set);
        return sd::partition_graph_cut_layer_split("toy", g.gf, plan, backends, limits, default_limit, param_backends,
                                                   [&g](ggml_tensor* t) { return g.canonical(t); }, out);
    }
    std::unique_ptr<fake::Registry> reg;
    std::vector<ggml_backend_t> backends;
    ggml_backend_t cpu = nullptr;
    gc::Plan plan;
    // Grows as parameters are placed, even in a call that fails later. It is keyed by tensor
    // address, so records of a destroyed graph could match tensors of a new one.
    sd::ParamBackendMap param_backends;
};

// Segments 0 and 1 fill 8 of the first device's 10 GiB; a third would make 12, so segments 2 and 3
// go to the second device.
TEST_F(LayerSplit, FourSegmentsOfFourGibOverTwoDevices) {
    make_devices({12, 12});  // capacity 10 GiB each (2 GiB reserve)
    SizedGraph g({4, 4, 4, 4});
    sd::GraphCutLayerSplitAssignment a;
    LogCapture log;
    ASSERT_TRUE(partition(g, &a));
    ASSERT_EQ(a.segment_count, 4u);
    EXPECT_EQ(a.backend_tensors[0], (std::vector<ggml_tensor*>{g.params[0], g.params[1]}));
    EXPECT_EQ(a.backend_tensors[1], (std::vector<ggml_tensor*>{g.params[2], g.params[3]}));
    EXPECT_EQ(a.backend_bytes[0], 8 * GiB);
    // Ranges are half open: backend 0 holds segments 0 and 1, backend 1 holds 2 and 3.
    EXPECT_EQ(a.segment_begin, (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(a.segment_end, (std::vector<uint64_t>{2, 4}));
    EXPECT_TRUE(a.has_new_assignments);
    // Nodes follow their segment's parameters, so computation runs on the backend that holds the
    // weights.
    for (size_t s = 0; s < plan.segments.size(); ++s) {
        for (int32_t idx : plan.segments[s].node_indices) {
            EXPECT_EQ(a.node_backends.at(ggml_graph_node(g.gf, idx)), backends[s < 2 ? 0 : 1]);
        }
    }
    sd::log_graph_cut_layer_split_assignment("toy", backends, a);
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_INFO, "toy graph-cut layer split: FakeGPU0 <- segments [0, 2), 2 tensors, 8192.0 MB"));
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_INFO, "toy graph-cut layer split: FakeGPU1 <- segments [2, 4), 2 tensors, 8192.0 MB"));

    // the next graph of the same runner keeps every parameter where it is
    sd::GraphCutLayerSplitAssignment again;
    // Without clearing, the INFO lines of the first run would still be found and the last check
    // would fail. A repeated placement is logged at DEBUG.
    log.clear();
    ASSERT_TRUE(partition(g, &again));
    EXPECT_FALSE(again.has_new_assignments);
    EXPECT_EQ(again.backend_tensors, a.backend_tensors);
    sd::log_graph_cut_layer_split_assignment("toy", backends, again);
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_DEBUG, "FakeGPU1 <- segments [2, 4)"));
    EXPECT_FALSE(log.has(SD_LOG_LEVEL_INFO, "FakeGPU1 <- segments"));
}

// In the first case 4 + 6 GiB exactly fills the 10 available, so the bound is inclusive. With 5
// GiB free the middle device has 3 left after the reserve and is passed over for good. A limit of
// 5 GiB takes a 4 GiB segment, so the reserve is not deducted from limits, and a limit of 0 leaves
// the device to its free memory.
TEST_F(LayerSplit, Placements) {
    struct Case {
        const char* what;
        std::vector<double> free_gib;
        std::vector<double> segments;
        std::vector<uint64_t> limits;
        uint64_t default_limit;
        std::vector<std::vector<size_t>> per_backend;  // segment indices with parameters per backend
    } cases[] = {
        {"empty segment never moves", {12, 12}, {4, 6, 0, 4}, {}, 0, {{0, 1}, {3}}},
        {"skipped middle backend", {12, 5, 12}, {4, 4, 4, 4}, {}, 0, {{0, 1}, {}, {2, 3}}},
        {"per-backend limit", {12, 12}, {4, 4, 4}, {5 * GiB, 0}, 0, {{0}, {1, 2}}},
        {"default limit applies to the first backend", {12, 12}, {4, 4, 4}, {}, 5 * GiB, {{0}, {1, 2}}},
        {"zero free memory is unlimited", {0, 12}, {4, 4, 4, 4}, {}, 0, {{0, 1, 2, 3}, {}}},
        {"1.5 GiB free has no room", {1.5, 12}, {4, 4}, {}, 0, {{}, {0, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Releases the previous case's devices; on the first pass there is nothing to free. The
        // fixture's own TearDown later handles the last case.
        TearDown();
        backends.clear();
        param_backends.clear();
        cpu = nullptr;
        make_devices(c.free_gib);
        SizedGraph g(c.segments);
        sd::GraphCutLayerSplitAssignment a;
        ASSERT_TRUE(partition(g, &a, c.limits, c.default_limit));
        // Translates segment numbers to indices in g.params. With sizes 4, 6, 0, 4 it holds 0, 1,
        // 3, so segment 3 is found at position 2 and stands for g.params[2].
        std::vector<size_t> param_of_segment;
        for (size_t s = 0; s < c.segments.size(); ++s) {
            if (c.segments[s] > 0) {
                param_of_segment.push_back(s);
            }
        }
        for (size_t b = 0; b < c.per_backend.size(); ++b) {
            std::vector<ggml_tensor*> expected;
            for (size_t s : c.per_backend[b]) {
                size_t k = std::find(param_of_segment.begin(), param_of_segment.end(), s) - param_of_segment.begin();
                expected.push_back(g.params[k]);
            }
            EXPECT_EQ(a.backend_tensors[b], expected) << "backend " << b;
            // An unused backend keeps an inverted range, begin at the segment count and end at 0,
            // so that it covers no segment.
            if (expected.empty()) {
                EXPECT_EQ(a.segment_begin[b], a.segment_count);
                EXPECT_EQ(a.segment_end[b], 0u);
            }
        }
    }
}

TEST_F(LayerSplit, Failures) {
    make_devices({12, 12});
    LogCapture log;
    {
        // Two segments fit on each device. The fifth would raise the second device to 12 GiB, and
        // the message reports that total of 12288 MB, not the segment's own 4096.
        SizedGraph g({4, 4, 4, 4, 4});
        sd::GraphCutLayerSplitAssignment a;
        // A marker value that would be lost if a failing call wrote to the result.
        a.segment_count = 99;
        EXPECT_FALSE(partition(g, &a));
        EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR,
                            "toy graph-cut layer split: segment 4 needs 12288.0 MB on FakeGPU1, but only 10240.0 MB is "
                            "available under current VRAM limits"));
        EXPECT_EQ(a.segment_count, 99u) << "result untouched on failure";
        EXPECT_FALSE(param_backends.empty()) << "earlier records stay";
    }
    {
        param_backends.clear();
        // Segment 0 stays on the first device, so the 30720 MB reported for the second is segment
        // 1 alone.
        SizedGraph g({4, 30});
        sd::GraphCutLayerSplitAssignment a;
        EXPECT_FALSE(partition(g, &a));
        EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR, "segment 1 needs 30720.0 MB on FakeGPU1"));
    }
    {
        param_backends.clear();
        SizedGraph g({0, 0});
        sd::GraphCutLayerSplitAssignment a;
        EXPECT_FALSE(partition(g, &a));
        EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR, "toy graph-cut layer split found no graph params to assign"));
    }
    {
        SizedGraph g({1, 1});
        param_backends.clear();
        param_backends[g.params[0]] = cpu;  // a device no longer in the list
        sd::GraphCutLayerSplitAssignment a;
        EXPECT_FALSE(partition(g, &a));
        EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR,
                            "toy graph-cut layer split tensor 'blocks.0.weight' is assigned to an unavailable backend"));
    }
}

// The expected values require a marker to start a dotted component and be followed by a whole
// number that ends the name or precedes a dot. After a marker without a number, a repeat of the
// same marker is not tried, as in blocks.attn.blocks.3, while a different one still is, as in
// single_blocks.x.blocks.2. A number too large for an int gives -1.
TEST(LayerSplitNames, BlockIndex) {
    struct Case {
        const char* name;
        int index;
    } cases[] = {
        {"transformer_blocks.12.attn.to_q.weight", 12},
        {"double_blocks.3.img_mod.lin.weight", 3},
        {"model.layers.27.mlp.up_proj.weight", 27},
        {"blocks.7", 7},
        {"model.diffusion_model.input_blocks.1.0.weight", -1},
        {"model.blocks_extra.3.weight", -1},
        {"blocks.attn.blocks.3.weight", -1},
        {"single_blocks.x.blocks.2.weight", 2},
        {"final_layer.linear.weight", -1},
        {"mytransformer_blocks.4.w", -1},
        {"down_blocks.1.resnets.0.weight", -1},
        {"blocks.", -1},
        {"blocks.3x.weight", -1},
        {"block.5.weight", 5},
        {"layers.99999999999999.w", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sd::layer_split_tensor_block_index(c.name), c.index) << c.name;
    }
}

TEST(LayerSplitNames, DisplayNameAndRowFraction) {
    EXPECT_EQ(sd::layer_split_backend_device_display_name(nullptr), "unknown");
    ggml_backend_t cpu = sd_backend_cpu_init();
    EXPECT_EQ(sd::layer_split_backend_device_display_name(cpu), "CPU");
    ggml_backend_free(cpu);

    // Fractions are in MB. 10 GiB less the 2 GiB reserve gives 8192, and 1 GiB gives 1024 / 8 =
    // 128. Tiny or zero memory is raised to 1, so a device's share does not become zero.
    struct Case {
        uint64_t free_bytes;
        float fraction;
    } cases[] = {
        {GiB, 128.0f},
        {10 * GiB, 8192.0f},
        {0, 1.0f},
        {GiB + GiB / 2, 192.0f},  // below the 2 GiB reserve: free / 8, no wrap-around
        {7, 1.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sd::layer_split_row_fraction(c.free_bytes), c.fraction) << c.free_bytes;
    }
}

}  // namespace
