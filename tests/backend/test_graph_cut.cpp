/*
 * Checks how a ggml graph is split at tensors whose names carry a cut mark, and how the pieces
 * run. Marking writes a group into the tensor's name, and build_plan reads the names back into
 * segments that refer to nodes and leaves by index, so a plan has meaning only beside a graph of
 * the same layout. Marks must therefore be set before planning. A segment can run only once
 * earlier segments have produced the cached outputs it reads. The tests go from naming through
 * plan contents and lookups to execution, which is compared with computing the whole graph.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_cut.h"
#include "fake_registry.h"
#include "log_capture.h"
#include "toy_graph.h"

namespace {

namespace gc = sd::ggml_graph_cut;
using Ref    = gc::Segment::InputRef;

// Adds nothing to the base fixture, which supplies the cpu backend used below; deriving from it
// gives these tests a suite name of their own.
class GraphCut : public CpuBackendTest {};

TEST_F(GraphCut, MarkNames) {
    // The third field is no_alloc: the context holds tensor headers but no data, which is enough
    // here because names and shapes are examined and nothing is computed.
    ggml_init_params p{ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* t    = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    EXPECT_FALSE(gc::is_graph_cut_tensor(t));
    EXPECT_FALSE(gc::is_graph_cut_tensor(nullptr));
    // Marking a null tensor must be a harmless no-op; there is no result to check, so the test
    // only has to survive the call.
    gc::mark_graph_cut(nullptr, "g", "n");
    gc::mark_graph_cut(t, "flux.double_blocks.3", "img");
    EXPECT_STREQ(t->name, "ggml_runner_cut:flux.double_blocks.3|img");
    EXPECT_TRUE(gc::is_graph_cut_tensor(t));
    EXPECT_EQ(gc::graph_cut_group(t->name), "flux.double_blocks.3");
    EXPECT_EQ(gc::make_graph_cut_name("a", "b"), "ggml_runner_cut:a|b");
    // a mark longer than the name field is cut; without '|' the group is the rest
    std::string group(200, 'g');
    gc::mark_graph_cut(t, group, "img");
    EXPECT_EQ(std::string(t->name).size(), static_cast<size_t>(GGML_MAX_NAME - 1));
    // The 16 is the length of the prefix "ggml_runner_cut:", and the 1 is the terminating zero.
    // The 200-letter group fills the rest of the name field, so the '|' and "img" are lost and the
    // group that is read back consists of the surviving letters alone.
    EXPECT_EQ(gc::graph_cut_group(t->name), std::string(GGML_MAX_NAME - 1 - 16, 'g'));
    ggml_free(ctx);
}

TEST_F(GraphCut, GraphWithoutMarksOrNodes) {
    ToyNet net(2, cpu);
    net.mark        = false;
    ggml_cgraph* gf = net.build(cpu);
    // A graph without marks still gives a valid plan, but with no segments. Callers must look at
    // has_cuts, since neither valid nor enabled tells them that there is something to split.
    gc::Plan plan   = gc::build_plan(cpu, gf, net.params);
    EXPECT_TRUE(plan.valid);
    EXPECT_FALSE(plan.has_cuts);
    EXPECT_TRUE(plan.enabled);
    EXPECT_TRUE(plan.segments.empty());
    EXPECT_EQ(plan.n_nodes, ggml_graph_n_nodes(gf));
    EXPECT_EQ(plan.n_leafs, gc::leaf_count(gf));
    ASSERT_EQ(plan.leaf_signatures.size(), 1u);  // x; weights are parameters
    // A leaf signature stores the index and shape of a leaf that is not a parameter. That gives
    // plan_matches_graph something to compare when a plan is held against a graph.
    const auto& sig = plan.leaf_signatures[0];
    EXPECT_EQ(gc::leaf_tensor(gf, sig.leaf_index), net.x);
    EXPECT_EQ(sig.ne[0], net.dim);
    EXPECT_EQ(sig.ne[1], net.tokens);
    EXPECT_TRUE(gc::plan_matches_graph(gf, plan));
    // Leaf indices run from 0 to n_leafs - 1. The values just outside both ends give null instead
    // of reading past the leaf array.
    EXPECT_EQ(gc::leaf_tensor(gf, -1), nullptr);
    EXPECT_EQ(gc::leaf_tensor(gf, plan.n_leafs), nullptr);

    ggml_init_params p{ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx   = ggml_init(p);
    ggml_cgraph* empty  = ggml_new_graph(ctx);
    // Zero nodes is a legal input: the plan is valid and its counts are 0, so an empty graph is
    // not reported as a planning failure.
    gc::Plan empty_plan = gc::build_plan(cpu, empty, {});
    EXPECT_TRUE(empty_plan.valid);
    EXPECT_EQ(empty_plan.n_nodes, 0);
    EXPECT_EQ(empty_plan.n_leafs, 0);
    EXPECT_TRUE(empty_plan.leaf_signatures.empty());
    ggml_free(ctx);
}

TEST_F(GraphCut, SegmentsOfAMarkedGraph) {
    ToyNet net(3, cpu);
    ggml_cgraph* gf = net.build(cpu);
    gc::Plan plan   = gc::build_plan(cpu, gf, net.params);
    ASSERT_TRUE(plan.has_cuts);
    // Three blocks give five segments: one for each marked group in graph order, then one with a
    // fixed name for the nodes after the last mark.
    EXPECT_EQ(segment_names(plan), (std::vector<std::string>{"toy.prelude", "toy.blocks.0", "toy.blocks.1", "toy.blocks.2",
                                                        "ggml_runner.final"}));
    int covered = 0;
    for (size_t i = 0; i < plan.segments.size(); ++i) {
        const auto& s = plan.segments[i];
        EXPECT_TRUE(std::is_sorted(s.node_indices.begin(), s.node_indices.end()));
        covered += static_cast<int>(s.node_indices.size());
        EXPECT_GT(s.compute_buffer_bytes, 0u) << s.name;
        EXPECT_FALSE(s.resident);
        // Inputs are ordered by kind and then by name. The checks further down rely on this when
        // they take the leaf at index 0 and the parameter at index 1. Equal names are allowed,
        // hence <= and not <.
        for (size_t k = 1; k < s.inputs.size(); ++k) {
            const auto& a = s.inputs[k - 1];
            const auto& b = s.inputs[k];
            EXPECT_TRUE(a.kind < b.kind || (a.kind == b.kind && a.name <= b.name)) << s.name;
        }
        // The parameter total is recomputed from the tensors that param_tensors resolves through
        // the graph, so the stored byte count and the input list cannot drift apart unnoticed.
        uint64_t params = 0;
        for (ggml_tensor* t : gc::param_tensors(gf, s)) {
            params += ggml_nbytes(t);
        }
        EXPECT_EQ(params, s.param_bytes);
    }
    EXPECT_EQ(covered, ggml_graph_n_nodes(gf)) << "no node computed twice";

    const auto& prelude = plan.segments[0];
    ASSERT_EQ(prelude.inputs.size(), 2u);
    EXPECT_EQ(prelude.inputs[0].kind, Ref::leaf);
    EXPECT_EQ(prelude.inputs[0].name, "x");
    EXPECT_EQ(prelude.input_bytes, ggml_nbytes(net.x));
    EXPECT_EQ(prelude.inputs[1].kind, Ref::param);
    EXPECT_EQ(prelude.inputs[1].name, "prelude.proj.weight");
    // One marked F32 tensor of dim by tokens elements leaves the prelude, at 4 bytes for each
    // element.
    EXPECT_EQ(prelude.output_bytes, static_cast<uint64_t>(net.dim * net.tokens * 4));

    // the last block reads the prelude output (skip connection) and block 1's
    const auto& last = plan.segments[3];
    std::vector<std::string> cached;
    for (const auto& in : last.inputs) {
        if (in.kind == Ref::cached_output) {
            cached.push_back(in.name);
            EXPECT_EQ(gc::input_tensor(gf, in), ggml_graph_node(gf, in.node_index));
        }
    }
    // The order comes from the name sort, not from the order of execution: "toy.blocks.1" sorts
    // before "toy.prelude" although the prelude runs first.
    EXPECT_EQ(cached, (std::vector<std::string>{"ggml_runner_cut:toy.blocks.1|h", "ggml_runner_cut:toy.prelude|h"}));
    EXPECT_EQ(last.cached_input_bytes, 2u * net.dim * net.tokens * 4);

    auto future0 = gc::collect_future_input_names(gf, plan, 0);
    EXPECT_EQ(future0.count("ggml_runner_cut:toy.prelude|h"), 1u);
    // The result covers the segments after the given index. After segment 2, segment 3 reads
    // blocks.1 and the prelude, and the final segment reads blocks.2, which has not been computed
    // yet. An output missing from this set is not read by a later segment, so after the last index
    // the set is empty.
    auto future2 = gc::collect_future_input_names(gf, plan, 2);
    EXPECT_EQ(future2, (std::unordered_set<std::string>{"ggml_runner_cut:toy.blocks.1|h",
                                                         "ggml_runner_cut:toy.prelude|h",
                                                         "ggml_runner_cut:toy.blocks.2|h"}));
    EXPECT_TRUE(gc::collect_future_input_names(gf, plan, plan.segments.size() - 1).empty());

    EXPECT_EQ(gc::output_tensor(gf, prelude, 0), ggml_graph_node(gf, prelude.output_indices[0]));
    EXPECT_EQ(gc::output_tensor(gf, prelude, 1), nullptr);
    // A reference whose node index lies beyond the graph resolves to null, so a caller has to test
    // the result before using it.
    Ref bad;
    bad.kind       = Ref::cached_output;
    bad.node_index = 100000;
    EXPECT_EQ(gc::input_tensor(gf, bad), nullptr);
}

TEST_F(GraphCut, GroupsWithSeveralMarksAndMarkedFinalNode) {
    ggml_init_params p{ggml_tensor_overhead() * 32 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* a    = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_tensor* unnamed = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_set_name(a, "a");
    ggml_tensor* img = ggml_scale(ctx, a, 2.0f);
    ggml_tensor* txt = ggml_add(ctx, a, unnamed);
    ggml_tensor* vec = ggml_sqr(ctx, a);
    gc::mark_graph_cut(img, "fam.prelude", "img");
    gc::mark_graph_cut(txt, "fam.prelude", "txt");
    gc::mark_graph_cut(vec, "fam.prelude", "vec");
    // The inner add carries no mark and lies between marked nodes in the graph. The last node is
    // itself marked, so nothing is left over for a trailing final segment.
    ggml_tensor* outv = ggml_add(ctx, ggml_add(ctx, img, txt), vec);
    gc::mark_graph_cut(outv, "fam.final", "out");
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, outv);
    // The name has to be cleared after ggml_build_forward_expand, which would otherwise fill it in
    // again. The plan must then make up a name starting with "<tensor@" and still find the tensor,
    // which works only if lookup does not depend on the tensor's own name.
    unnamed->name[0] = '\0';  // the graph builder names unnamed leaves

    gc::Plan plan = gc::build_plan(cpu, gf, {});
    ASSERT_EQ(segment_names(plan), (std::vector<std::string>{"fam.prelude", "fam.final"}));  // no final segment
    const auto& pre = plan.segments[0];
    ASSERT_EQ(pre.output_indices.size(), 3u);
    EXPECT_STREQ(ggml_graph_node(gf, pre.output_indices[0])->name, "ggml_runner_cut:fam.prelude|img");
    EXPECT_STREQ(ggml_graph_node(gf, pre.output_indices[1])->name, "ggml_runner_cut:fam.prelude|txt");
    EXPECT_STREQ(ggml_graph_node(gf, pre.output_indices[2])->name, "ggml_runner_cut:fam.prelude|vec");
    bool found_unnamed = false;
    for (const auto& in : pre.inputs) {
        if (in.name.rfind("<tensor@", 0) == 0) {
            found_unnamed = true;
            EXPECT_EQ(gc::input_tensor(gf, in), unnamed);
        }
    }
    EXPECT_TRUE(found_unnamed);

    // seeds: one segment keeps its outputs and name; a merged seed is named
    // after both ends and keeps only the last segment's outputs here
    gc::Segment s0 = gc::make_segment_seed(plan, 0, 0);
    EXPECT_EQ(s0.name, "fam.prelude");
    EXPECT_EQ(s0.output_indices, pre.output_indices);
    gc::Segment s01 = gc::make_segment_seed(plan, 0, 1);
    EXPECT_EQ(s01.name, "fam.prelude..fam.final");
    EXPECT_EQ(s01.output_indices, plan.segments[1].output_indices);
    ggml_free(ctx);
}

// Group g1 marks a and c, while b between them belongs to g2. With the nodes in the order a, b, c,
// d, segment g1 covers 0, 1, 2 because c needs b. Segment g2 covers 1 again, starting from the
// cached a, and the final segment covers only 3. Node lists of different segments may thus overlap
// when groups interleave.
TEST_F(GraphCut, InterleavedGroupsRecomputeSharedNodes) {
    ggml_init_params p{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* x    = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_name(x, "x");
    ggml_tensor* a = ggml_scale(ctx, x, 2.0f);
    gc::mark_graph_cut(a, "g1", "a");
    ggml_tensor* b = ggml_sqr(ctx, a);
    gc::mark_graph_cut(b, "g2", "b");
    ggml_tensor* c = ggml_scale(ctx, b, 3.0f);
    gc::mark_graph_cut(c, "g1", "c");
    ggml_tensor* d = ggml_add(ctx, c, b);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, d);
    auto index_of = [&](ggml_tensor* t) {
        for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
            if (ggml_graph_node(gf, i) == t) {
                return i;
            }
        }
        // No node has index -1, so a tensor absent from the graph makes the comparisons below fail
        // instead of matching by chance.
        return -1;
    };
    gc::Plan plan = gc::build_plan(cpu, gf, {});
    ASSERT_EQ(segment_names(plan), (std::vector<std::string>{"g1", "g2", "ggml_runner.final"}));
    EXPECT_EQ(plan.segments[0].node_indices, (std::vector<int32_t>{index_of(a), index_of(b), index_of(c)}));
    EXPECT_EQ(plan.segments[1].node_indices, (std::vector<int32_t>{index_of(b)})) << "b computed again";
    ASSERT_EQ(plan.segments[1].inputs.size(), 1u);
    EXPECT_EQ(plan.segments[1].inputs[0].kind, Ref::cached_output);
    EXPECT_EQ(plan.segments[1].inputs[0].node_index, index_of(a));
    EXPECT_EQ(plan.segments[2].node_indices, (std::vector<int32_t>{index_of(d)}));
    ggml_free(ctx);
}

TEST_F(GraphCut, ParamViewLeafIsAParamInputWithItsOwnBytes) {
    ggml_init_params p{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx  = ggml_init(p);
    ggml_tensor* w     = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    // ggml_view_tensor sets no operation, so the view enters the graph as a leaf and w itself does
    // not appear there. The parameter set names only w, so the planner has to recognise the view
    // through its view source.
    ggml_tensor* wview = ggml_view_tensor(ctx, w);
    ggml_tensor* x     = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_tensor* y     = ggml_mul(ctx, x, wview);
    gc::mark_graph_cut(y, "g", "y");
    ggml_tensor* z = ggml_scale(ctx, y, 3.0f);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, z);
    gc::ParamTensorSet params{w};
    gc::Plan plan = gc::build_plan(cpu, gf, params);
    ASSERT_EQ(plan.segments.size(), 2u);
    const auto& s = plan.segments[0];
    int n_params  = 0;
    for (const auto& in : s.inputs) {
        if (in.kind == Ref::param) {
            ++n_params;
            EXPECT_EQ(gc::input_tensor(gf, in), wview);
        }
    }
    EXPECT_EQ(n_params, 1);
    EXPECT_EQ(s.param_bytes, ggml_nbytes(wview));
    // Were the view not recognised as a parameter, it would be counted here as a second ordinary
    // leaf.
    EXPECT_EQ(plan.leaf_signatures.size(), 1u);  // x only
    ggml_free(ctx);
}

TEST_F(GraphCut, CacheSourceAndBuffers) {
    ggml_init_params p{ggml_tensor_overhead() * 16, nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* a    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);
    ggml_tensor* s    = ggml_scale(ctx, a, 2.0f);
    ggml_tensor* r    = ggml_reshape_1d(ctx, s, 16);
    // ggml flattens chains of views, so the view source of v is s and not the reshape r it was
    // made from.
    ggml_tensor* v    = ggml_view_1d(ctx, r, 4, 0);
    EXPECT_EQ(gc::cache_source_tensor(nullptr), nullptr);
    // nothing has storage yet: the walk follows same-size first sources
    EXPECT_EQ(gc::cache_source_tensor(r), a);
    // a smaller view stops at once and names its view source
    EXPECT_EQ(v->view_src, s);
    EXPECT_EQ(gc::cache_source_tensor(v), s);
    // Caching the 16-byte view is charged at the 64 bytes of the 4 by 4 source, because the source
    // is what gets measured.
    EXPECT_EQ(gc::cache_tensor_bytes(v), ggml_nbytes(s));
    EXPECT_EQ(gc::cache_tensor_bytes(nullptr), 0u);
    EXPECT_EQ(gc::tensor_buffer(nullptr), nullptr);
    // Once storage exists the same call on r gives s instead of a. The answer of
    // cache_source_tensor depends on whether the graph has been allocated, so results from before
    // and after allocation must not be mixed.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    EXPECT_EQ(gc::tensor_buffer(a), buf);
    EXPECT_EQ(gc::tensor_buffer(r), buf);
    EXPECT_EQ(gc::cache_source_tensor(r), s);  // stored: stops there, names the view source
    EXPECT_EQ(gc::cache_source_tensor(a), a);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
}

TEST_F(GraphCut, SegmentedExecutionEqualsWholeGraph) {
    // The planner's switch keeps its value after the call and normally leaves the CPU unsegmented.
    // It is turned on so that real arithmetic can be compared, and turned off at the end for the
    // tests that follow.
    gc::set_segmented_execution_on_cpu(true);
    for (int blocks : {1, 3, 6}) {
        ToyNet net(blocks, cpu);
        std::vector<float> whole = net.compute_whole(cpu);
        ASSERT_FALSE(whole.empty());

        ggml_cgraph* gf = net.build(cpu);
        gc::Plan plan   = gc::build_plan(cpu, gf, net.params);
        ASSERT_TRUE(gc::should_execute_segmented(cpu, 1, 0, plan));
        std::vector<size_t> seen;
        gc::SegmentHooks hooks;
        // Recording each index shows that the segments really ran one by one; equal output alone
        // could also come from a whole-graph run.
        hooks.before_compute = [&](size_t i, const gc::Segment&, ggml_cgraph* g) {
            seen.push_back(i);
            return ggml_graph_n_nodes(g) > 0;
        };
        std::vector<float> segmented;
        ASSERT_TRUE(gc::compute_plan_segments(cpu, gf, plan, 2, &segmented, &hooks, "toy"));
        EXPECT_EQ(seen.size(), plan.segments.size());
        EXPECT_LE(max_abs_diff(whole, segmented), 1e-6f) << blocks << " blocks";
    }
    gc::set_segmented_execution_on_cpu(false);
}

TEST_F(GraphCut, MissingCacheTensorFailsTheRun) {
    ToyNet net(2, cpu);
    ggml_cgraph* gf = net.build(cpu);
    gc::Plan plan   = gc::build_plan(cpu, gf, net.params);
    // The remaining plan still lists the prelude output as a cached input of the first block. The
    // run has to stop with an error that names the tensor instead of computing from absent data.
    plan.segments.erase(plan.segments.begin());  // nobody produces the prelude output
    LogCapture log;
    std::vector<float> out;
    EXPECT_FALSE(gc::compute_plan_segments(cpu, gf, plan, 1, &out, nullptr, "toy"));
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR, "toy missing graph cut cache tensor: ggml_runner_cut:toy.prelude|h"));
}

TEST_F(GraphCut, SegmentedSwitch) {
    fake::RegistrySpec s;
    s.name    = "FakeGPU";
    s.devices = {fake::dev("FakeGPU0")};
    fake::Registry reg(s);
    ggml_backend_t gpu = ggml_backend_dev_init(reg.device(0), nullptr);
    ToyNet net(2, cpu);
    ggml_cgraph* gf = net.build(cpu);
    gc::Plan plan   = gc::build_plan(cpu, gf, net.params);
    gc::Plan one    = plan;
    one.segments.resize(1);
    gc::Plan flat;
    flat.valid = true;
    // Each row after the first changes a condition: zero budget, a nonzero extra count, a single
    // segment, a plan without cuts, the CPU. The CPU row turns true when the switch is on, while a
    // null backend stays false even then.
    struct Case {
        ggml_backend_t backend;
        uint64_t budget;
        size_t extra;
        const gc::Plan* plan;
        bool seam;
        bool expected;
    } cases[] = {
        {gpu, 1, 0, &plan, false, true},  {gpu, 0, 0, &plan, false, false}, {gpu, 1, 1, &plan, false, false},
        {gpu, 1, 0, &one, false, false},  {gpu, 1, 0, &flat, false, false}, {cpu, 1, 0, &plan, false, false},
        {cpu, 1, 0, &plan, true, true},   {nullptr, 1, 0, &plan, true, false},
    };
    for (const auto& c : cases) {
        gc::set_segmented_execution_on_cpu(c.seam);
        EXPECT_EQ(gc::should_execute_segmented(c.backend, c.budget, c.extra, *c.plan), c.expected);
    }
    gc::set_segmented_execution_on_cpu(false);
    ggml_backend_free(gpu);
}

}  // namespace
