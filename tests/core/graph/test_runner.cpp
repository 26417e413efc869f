// Runner lifecycle, graph computation, weight residency, cache tensors and
// the block tree's naming and parameter creation.
#include <gtest/gtest.h>

#include "core/graph/graph_test_util.h"
#include "model/common/block.h"
#include "model/diffusion/model.h"

using namespace graph_test;

namespace {

// A runner with one F32 weight [4, 3] and a graph y = w * x.
struct WeightRunner {
    // Declared before the runner because members are initialised in this order and the runner is
    // built from it. Sharing the pointer lets tests read the calls the runner made.
    std::shared_ptr<RecordingWeightManager> wm = std::make_shared<RecordingWeightManager>();
    TestRunner runner{wm};
    ggml_tensor* w = nullptr;
    sd::Tensor<float> x{{4, 2}, {1, 2, 3, 4, 5, 6, 7, 8}};
    WeightRunner() {
        // The order matters: the tensor must exist in params_ctx before alloc_params gives it
        // memory, and only then can data be written.
        w = ggml_new_tensor_2d(runner.params_ctx, GGML_TYPE_F32, 4, 3);
        runner.alloc_params();
        // The first row picks element 0 of an input column, the second picks element 1 and the
        // third sums all four, so the results are easy to work out by hand.
        set_tensor_f32(w, {1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 1});
    }
    // With all flags false the weight stays prepared and the result is returned. The flags map one
    // to one, in this order, to the last four arguments of compute.
    std::optional<sd::Tensor<float>> call(bool done_after = false, bool free_buf = false, bool release = false,
                                          bool no_return = false) {
        return runner.compute<float>(
            [&]() {
                // The builder runs inside compute, so compute_ctx is read at that moment and each
                // call makes a new graph. The weight is not made here: it belongs to params_ctx
                // and outlives the graph.
                ggml_cgraph* gf  = runner.new_graph_custom(64);
                ggml_tensor* out = ggml_mul_mat(runner.compute_ctx, w, runner.make_input(x));
                ggml_build_forward_expand(gf, out);
                return gf;
            },
            1, done_after, free_buf, release, no_return);
    }
};

TEST(Runner, ComputesGraphAndReturnsHostTensor) {
    WeightRunner r;
    auto y = r.call();
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(y->shape(), (std::vector<int64_t>{3, 2}));
    // Column {1, 2, 3, 4} gives 1, 2 and the sum 10; column {5, 6, 7, 8} gives 5, 6 and 26.
    EXPECT_EQ(y->values(), (std::vector<float>{1, 2, 10, 5, 6, 26}));
}

TEST(Runner, ResidencyAcrossCalls) {
    struct Case {
        const char* name;
        bool release_params_after;
        size_t second_prepare_size;
        size_t release_compute_calls;
    };
    // Without release the weight is still resident at the second call, so the manager is asked to
    // prepare an empty list. With release after each call it has to be prepared again, and two
    // calls record two releases.
    for (const Case& c : {Case{"model_step", false, 0, 0}, Case{"release_after", true, 1, 2}}) {
        SCOPED_TRACE(c.name);
        WeightRunner r;
        ASSERT_TRUE(r.call(false, false, c.release_params_after).has_value());
        ASSERT_TRUE(r.call(false, false, c.release_params_after).has_value());
        ASSERT_EQ(r.wm->prepare_calls.size(), 2u);
        EXPECT_EQ(r.wm->prepare_calls[0], std::vector<ggml_tensor*>{r.w});
        EXPECT_EQ(r.wm->prepare_calls[1].size(), c.second_prepare_size);
        EXPECT_EQ(r.wm->release_compute_calls.size(), c.release_compute_calls);
        // prepared_params still lists the weight after either case; runner_done is what clears it.
        EXPECT_EQ(r.runner.prepared_params, std::vector<ggml_tensor*>{r.w});
        r.runner.runner_done();
        EXPECT_TRUE(r.runner.prepared_params.empty());
        EXPECT_TRUE(r.runner.resident_params.empty());
        // The weight is handed back once, in a single call, however many computations used it.
        ASSERT_EQ(r.wm->release_params_calls.size(), 1u);
        EXPECT_EQ(r.wm->release_params_calls[0], std::vector<ggml_tensor*>{r.w});
    }
}

TEST(Runner, RunnerDoneWithoutComputeCallsNothing) {
    WeightRunner r;
    // No weight was prepared, so there is nothing to hand back and the manager must not be called.
    r.runner.runner_done();
    EXPECT_TRUE(r.wm->release_compute_calls.empty());
    EXPECT_TRUE(r.wm->release_params_calls.empty());
}

TEST(Runner, FailurePaths) {
    {
        WeightRunner r;
        // A manager that cannot prepare the weights makes the call return no value.
        r.wm->prepare_result = false;
        EXPECT_FALSE(r.call().has_value());
        // A lower bound, since no count was taken before the call.
        EXPECT_GE(count_logs_containing("test prepare graph weights failed"), 1u);
    }
    {
        // Weights used but no manager.
        TestRunner runner;
        ggml_tensor* w = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, 2);
        runner.alloc_params();
        // The log counter also holds messages from earlier calls, so the test compares against a
        // count taken just before.
        size_t before = count_logs_containing("weight manager is not set for graph params");
        // The graph reads a tensor of params_ctx, which needs a manager to prepare it. The call is
        // refused rather than run without one.
        auto y        = runner.run([&](GGMLRunnerContext* ctx) { return ggml_scale(ctx->ggml_ctx, w, 2.f); });
        EXPECT_FALSE(y.has_value());
        EXPECT_EQ(count_logs_containing("weight manager is not set for graph params"), before + 1);
    }
    {
        // No parameters, no manager: computes.
        TestRunner runner;
        // The graph reads no parameters, so a missing manager does not matter.
        auto y = runner.run([&](GGMLRunnerContext* ctx) { return ggml_ext_full(ctx->ggml_ctx, 3.f, 2, 1, 1, 1); });
        ASSERT_TRUE(y.has_value());
        EXPECT_EQ(y->values(), (std::vector<float>{3.f, 3.f}));
    }
    {
        TestRunner runner;
        // A builder that returns a null graph makes the call fail, and no compute context is left
        // behind.
        EXPECT_FALSE(runner.compute<float>([] { return (ggml_cgraph*)nullptr; }, 1).has_value());
        EXPECT_EQ(runner.compute_ctx, nullptr);
    }
}

TEST(Runner, NoReturnAndRunnerDoneAfter) {
    WeightRunner r;
    // Sets done_after, free_buf and no_return, and leaves release off.
    auto y = r.call(true, true, false, true);
    ASSERT_TRUE(y.has_value());
    // An empty tensor means the call succeeded with its result withheld; a missing optional would
    // mean failure.
    EXPECT_EQ(y->numel(), 0);
    EXPECT_EQ(r.runner.compute_allocr, nullptr);
    // The compute release comes from running runner_done after the call, as the release flag
    // itself is false.
    EXPECT_EQ(r.wm->release_compute_calls.size(), 1u);
    EXPECT_TRUE(r.runner.prepared_params.empty());
}

TEST(Runner, MakeInputShapes) {
    struct Case {
        std::vector<int64_t> shape;
        std::array<int64_t, 4> ne;
    };
    TestRunner runner;
    // Graph tensors have four dimensions: a fifth is folded into the last, 5 * 6 = 30, and missing
    // ones become 1.
    for (const Case& c : {Case{{2, 3, 4, 5, 6}, {2, 3, 4, 30}}, Case{{7}, {7, 1, 1, 1}}, Case{{2, 3}, {2, 3, 1, 1}}}) {
        sd::Tensor<float> t(c.shape);
        sd::Tensor<int> ti(c.shape);
        // The checks sit inside the builder because make_input creates tensors in the context that
        // exists while a graph is built.
        runner.run([&](GGMLRunnerContext* ctx) {
            ggml_tensor* a = runner.make_input(t);
            ggml_tensor* b = runner.make_input(ti);
            EXPECT_EQ(a->type, GGML_TYPE_F32);
            EXPECT_EQ(b->type, GGML_TYPE_I32);
            for (int i = 0; i < 4; i++) {
                EXPECT_EQ(a->ne[i], c.ne[i]);
                EXPECT_EQ(b->ne[i], c.ne[i]);
            }
            // The map keeps the address of the tensor's own data, not of a copy, so the host
            // tensor has to stay alive until the call has read it.
            EXPECT_EQ(runner.backend_tensor_data_map[a], (const void*)t.data());
            // The builder must return some output; this constant is never inspected.
            return ggml_ext_full(ctx->ggml_ctx, 1.f, 1, 1, 1, 1);
        });
    }
}

// An input of a rank the graph cannot hold fails the call while the graph
// is built (with the condition in the log); the process goes on.
TEST(Runner, MakeInputRankFailsTheCall) {
    TestRunner runner;
    // Rank counts, not size: six dimensions are refused although they hold only 2 values.
    sd::Tensor<float> t({1, 1, 1, 1, 1, 2});
    const size_t before = count_logs_containing("tensor.dim() > 0 && tensor.dim() <= 5");
    EXPECT_FALSE(runner.run([&](GGMLRunnerContext*) { return runner.make_input(t); }).has_value());
    EXPECT_EQ(count_logs_containing("tensor.dim() > 0 && tensor.dim() <= 5"), before + 1);
}

TEST(Runner, RestoreTrailingSingletonDims) {
    // Ones are appended until the rank given as second argument is reached, so {64, 64, 4} becomes
    // {64, 64, 4, 1}.
    auto t = GGMLRunner::restore_trailing_singleton_dims<float>(sd::Tensor<float>({64, 64, 4}), 4);
    EXPECT_EQ(t.shape(), (std::vector<int64_t>{64, 64, 4, 1}));
    t = GGMLRunner::restore_trailing_singleton_dims<float>(sd::Tensor<float>({8, 8, 3}), 5);
    EXPECT_EQ(t.shape(), (std::vector<int64_t>{8, 8, 3, 1, 1}));
    // A target below the current rank leaves the shape alone; nothing is squeezed away.
    t = GGMLRunner::restore_trailing_singleton_dims<float>(sd::Tensor<float>({8, 8, 3, 2}), 2);
    EXPECT_EQ(t.shape(), (std::vector<int64_t>{8, 8, 3, 2}));
    // A failed computation turns into an empty tensor of rank 0, so callers detect failure by
    // testing for emptiness.
    t = GGMLRunner::restore_trailing_singleton_dims<float>(std::nullopt, 4);
    EXPECT_EQ(t.numel(), 0);
    EXPECT_EQ(t.dim(), 0);
}

TEST(Runner, RuntimeBackendsAndStreaming) {
    TestRunner runner;
    ggml_backend_t other = ggml_backend_cpu_init();
    size_t before        = count_logs_containing("--stream-layers is not supported");
    runner.set_stream_layers_enabled(true);
    EXPECT_TRUE(runner.stream_layers_enabled);
    // Set by hand so the test can see that changing the backends resets it.
    runner.layer_split_warned = true;
    // The list is filtered: the runner's main backend, the null entry and the repeated one are
    // dropped, leaving a single extra backend.
    runner.set_runtime_backends({runner.runtime_backend, nullptr, other, other});
    EXPECT_EQ(runner.runtime_backends, std::vector<ggml_backend_t>{other});
    // Layer streaming and extra backends exclude each other. Adding a backend switches streaming
    // off with a message, and a later attempt to enable it is refused with a second one.
    EXPECT_FALSE(runner.stream_layers_enabled);
    EXPECT_FALSE(runner.layer_split_warned);
    EXPECT_EQ(count_logs_containing("--stream-layers is not supported"), before + 1);
    runner.set_stream_layers_enabled(true);
    EXPECT_FALSE(runner.stream_layers_enabled);
    EXPECT_EQ(count_logs_containing("--stream-layers is not supported"), before + 2);
    runner.set_stream_layers_enabled(false);
    EXPECT_FALSE(runner.stream_layers_enabled);

    // Two backends go through the scheduler; results are the same.
    auto y = runner.run([&](GGMLRunnerContext* ctx) { return ggml_ext_full(ctx->ggml_ctx, 2.f, 3, 1, 1, 1); });
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(y->values(), (std::vector<float>{2, 2, 2}));
    EXPECT_NE(runner.sched, nullptr);
    // Freeing the compute buffer also drops the scheduler and sets its recorded size to 0, so a
    // stale size cannot make a later call believe a scheduler exists.
    runner.free_compute_buffer();
    EXPECT_EQ(runner.sched, nullptr);
    EXPECT_EQ(runner.sched_graph_size, 0u);
    // The test created this backend and frees it, after the scheduler that used it is gone.
    ggml_backend_free(other);
}

TEST(Runner, EnsureSchedGrowsOnlyWhenNeeded) {
    TestRunner runner;
    // The graphs are made in the builder's context, so ensure_sched is called by hand from within
    // a running call.
    runner.run([&](GGMLRunnerContext* ctx) {
        ggml_cgraph* small = ggml_new_graph(ctx->ggml_ctx);
        ggml_build_forward_expand(small, ggml_scale(ctx->ggml_ctx, ggml_ext_full(ctx->ggml_ctx, 1, 2, 1, 1, 1), 2));
        EXPECT_TRUE(runner.ensure_sched(small));
        ggml_backend_sched_t first = runner.sched;
        uint64_t size              = runner.sched_graph_size;
        EXPECT_TRUE(runner.ensure_sched(small));
        // A graph of the same size fits, so the existing scheduler is kept.
        EXPECT_EQ(runner.sched, first);
        ggml_cgraph* big = ggml_new_graph(ctx->ggml_ctx);
        ggml_tensor* t   = ggml_ext_full(ctx->ggml_ctx, 1, 2, 1, 1, 1);
        // A chain of 20 scale nodes outgrows the size the scheduler was made for, which forces a
        // larger one.
        for (int i = 0; i < 20; i++) t = ggml_scale(ctx->ggml_ctx, t, 1.f);
        ggml_build_forward_expand(big, t);
        EXPECT_TRUE(runner.ensure_sched(big));
        EXPECT_GT(runner.sched_graph_size, size);
        return ggml_ext_full(ctx->ggml_ctx, 1.f, 1, 1, 1, 1);
    });
}

TEST(Runner, PlacementHookCanRefuse) {
    TestRunner runner;
    GGMLRunnerPlacementHooks hooks;
    int calls                         = 0;
    // Captures locals of this test by reference, so the hook must not remain installed once the
    // test returns.
    hooks.assign_layer_split_backends = [&](GGMLRunner& r, ggml_cgraph* gf) {
        calls++;
        EXPECT_EQ(&r, &runner);
        EXPECT_NE(gf, nullptr);
        // Returning false vetoes the placement, and the whole computation then gives no value.
        return false;
    };
    ggml_runner_set_placement_hooks(hooks);
    auto y = runner.run([&](GGMLRunnerContext* ctx) { return ggml_ext_full(ctx->ggml_ctx, 1.f, 1, 1, 1, 1); });
    // The hooks are not tied to one runner. They are cleared before the checks so that later tests
    // do not call into this one's locals.
    ggml_runner_set_placement_hooks({});
    EXPECT_FALSE(y.has_value());
    EXPECT_EQ(calls, 1);
}

class FixedExtraAdapter : public WeightAdapter {
public:
    // Hands back the weight untouched. Together with the plain linear operation and the unchanged
    // output below, the adapter alters no result; what it adds is a request for graph space.
    ggml_tensor* patch_weight(ggml_context*, ggml_backend_t, ggml_tensor* w, const std::string&) override {
        return w;
    }
    ggml_tensor* forward_with_lora(ggml_context* ctx, ggml_backend_t, ggml_tensor* x, ggml_tensor* w,
                                   ggml_tensor* b, const std::string&, ForwardParams p) override {
        last = p;
        return ggml_ext_linear(ctx, x, w, b, p.linear_params.force_prec_f32, p.linear_params.scale);
    }
    ggml_tensor* add_lora_to_output(ggml_context*, ggml_backend_t, ggml_tensor*, ggml_tensor*, ggml_tensor* out,
                                    const std::string&, ForwardParams) override {
        return out;
    }
    // Extra nodes to be reserved in each graph made while this adapter is set.
    size_t get_extra_graph_size() override { return 100; }
    ForwardParams last;
};

TEST(Runner, GraphSizeIncludesAdapterReserve) {
    TestRunner runner;
    runner.run([&](GGMLRunnerContext* ctx) {
        // Without an adapter the graph has exactly the requested capacity. With the adapter set
        // below it becomes 1000 + 100 = 1100.
        EXPECT_EQ(ggml_graph_size(runner.new_graph_custom(1000)), 1000);
        return ggml_ext_full(ctx->ggml_ctx, 1.f, 1, 1, 1, 1);
    });
    runner.set_weight_adapter(std::make_shared<FixedExtraAdapter>());
    runner.run([&](GGMLRunnerContext* ctx) {
        EXPECT_EQ(ggml_graph_size(runner.new_graph_custom(1000)), 1100);
        EXPECT_NE(ctx->weight_adapter, nullptr);
        return ggml_ext_full(ctx->ggml_ctx, 1.f, 1, 1, 1, 1);
    });
}

// ------------------------------------------------------------------ cache

float cached_value(TestRunner& runner, const char* name) {
    ggml_tensor* t = runner.get_cache_tensor(name);
    // NaN compares unequal to every number, so a missing entry fails the EXPECT_EQ of the caller
    // instead of passing as a value.
    if (t == nullptr) return NAN;
    float v;
    // Copies just the first element, through the backend call, which does not assume that the
    // buffer is host memory.
    ggml_backend_tensor_get(t, &v, 0, sizeof(v));
    return v;
}

TEST(RunnerCache, PersistsBetweenCalls) {
    TestRunner runner;
    EXPECT_EQ(runner.get_cache_tensor("a"), nullptr);
    EXPECT_EQ(runner.get_context().get_cache_tensor("a"), nullptr);
    auto request = [&](const char* name, float value) {
        return runner.run([&](GGMLRunnerContext* ctx) {
            // The cached tensor is not an input of the returned output, so it has to be computed
            // because it was requested, not because the result depends on it.
            ctx->set_cache_tensor(name, ggml_ext_full(ctx->ggml_ctx, value, 2, 1, 1, 1));
            return ggml_ext_full(ctx->ggml_ctx, 0.f, 1, 1, 1, 1);
        });
    };
    ASSERT_TRUE(request("a", 1.f).has_value());
    // This call requests only "b", yet "a" must survive: new entries are merged with the old ones,
    // not swapped in for them.
    ASSERT_TRUE(request("b", 2.f).has_value());
    EXPECT_EQ(cached_value(runner, "a"), 1.f);
    EXPECT_EQ(cached_value(runner, "b"), 2.f);
    // Requesting a name again replaces its value and leaves the other entries as they were.
    ASSERT_TRUE(request("a", 3.f).has_value());
    EXPECT_EQ(cached_value(runner, "a"), 3.f);
    EXPECT_EQ(cached_value(runner, "b"), 2.f);

    // A call without requests keeps the very same buffer.
    ggml_backend_buffer_t buf = runner.cache_buffer;
    auto y                    = runner.run([&](GGMLRunnerContext* ctx) {
        // A cached tensor is an ordinary leaf of a later graph.
        return ggml_scale(ctx->ggml_ctx, ctx->get_cache_tensor("b"), 10.f);
    });
    ASSERT_TRUE(y.has_value());
    // Entry "b" holds two elements of 2, each scaled by 10.
    EXPECT_EQ(y->values(), (std::vector<float>{20.f, 20.f}));
    EXPECT_EQ(runner.cache_buffer, buf);

    // A filter that passes nothing empties the cache.
    std::unordered_set<std::string> none = {"zzz"};
    // The set names the tensors to keep. None of them exists here, so every entry goes and the
    // cache context is released too.
    EXPECT_TRUE(runner.copy_cache_tensors_to_cache_buffer(&none));
    EXPECT_EQ(runner.get_cache_tensor("a"), nullptr);
    EXPECT_EQ(runner.cache_ctx, nullptr);
}

TEST(RunnerCache, ViewIsStoredContiguous) {
    TestRunner runner;
    sd::Tensor<float> x({3, 2}, {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(runner
                    .run([&](GGMLRunnerContext* ctx) {
                        // The input has rows {1, 2, 3} and {4, 5, 6}. Starting one element in
                        // (nb[0]) and stepping a whole row (nb[1]) selects 2 and 5.
                        ggml_tensor* in = runner.make_input(x);
                        // column 1 of each row: a strided view
                        ctx->set_cache_tensor("col", ggml_view_2d(ctx->ggml_ctx, in, 1, 2, in->nb[1], in->nb[0]));
                        return ggml_ext_full(ctx->ggml_ctx, 0.f, 1, 1, 1, 1);
                    })
                    .has_value());
    ggml_tensor* t = runner.get_cache_tensor("col");
    ASSERT_NE(t, nullptr);
    // The stored copy must be packed, or the flat read of 8 bytes below would pick up the wrong
    // elements.
    EXPECT_TRUE(ggml_is_contiguous(t));
    float v[2];
    ggml_backend_tensor_get(t, v, 0, sizeof(v));
    EXPECT_EQ(v[0], 2.f);
    EXPECT_EQ(v[1], 5.f);
}

// ------------------------------------------------------------------ block tree

struct Plain : UnaryBlock {
    ggml_tensor* forward(GGMLRunnerContext*, ggml_tensor* x) override { return x; }
};

struct TwoLayers : GGMLBlock {
    // Children are registered under the names that become parts of the parameter names, so
    // renaming a key here changes which weights are looked up.
    TwoLayers() {
        blocks["fc1"]   = std::make_shared<Linear>(4, 8);
        blocks["emb"]   = std::make_shared<Embedding>(5, 4);
        blocks["inner"] = std::make_shared<Mlp>(8, 8, 8);
    }
    // Creates only the block's own tensor. The children get theirs when init walks the tree.
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) override {
        params["own"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    }
};

TEST(BlockTree, NamesSizesOpsAndWalk) {
    // The empty prefix is the edge case: names must then start without a dot.
    for (std::string prefix : {"", "model.diffusion_model"}) {
        SCOPED_TRACE(prefix);
        TestRunner runner;
        auto tree = std::make_shared<TwoLayers>();
        OrderedMap<std::string, TensorStorage> storage;
        tree->init(runner.params_ctx, storage, prefix);
        std::map<std::string, ggml_tensor*> names;
        tree->get_param_tensors(names, prefix);
        std::string p = prefix.empty() ? "" : prefix + ".";
        std::set<std::string> expect = {p + "own",         p + "fc1.weight",       p + "fc1.bias",
                                        p + "emb.weight",  p + "inner.fc1.weight", p + "inner.fc1.bias",
                                        p + "inner.fc2.weight", p + "inner.fc2.bias"};
        std::set<std::string> got;
        for (auto& kv : names) {
            got.insert(kv.first);
            // The full name is also written into the ggml tensor itself, not just used as the map
            // key.
            EXPECT_EQ(std::string(kv.second->name), kv.first);
        }
        EXPECT_EQ(got, expect);
        // The terms are the own tensor (12 bytes), fc1 with weight and bias (160), the embedding
        // (80) and the two layers of the inner Mlp (576), 828 bytes in all.
        uint64_t bytes = 3 * 4 + (32 + 8) * 4 + 20 * 4 + 2 * (64 + 8) * 4;
        EXPECT_EQ(tree->get_params_mem_size(), bytes);
        std::map<ggml_tensor*, ggml_op> ops;
        tree->get_param_tensor_ops(ops);
        // Only the embedding weight is listed, because it is read by row lookup. The linear
        // weights report no special operation.
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(ops.begin()->first, names[p + "emb.weight"]);
        EXPECT_EQ(ops.begin()->second, GGML_OP_GET_ROWS);
        std::vector<GGMLBlock*> all;
        tree->get_all_blocks(all);
        // The walk includes the root, which comes first, and descends into nested blocks.
        ASSERT_EQ(all.size(), 6u);  // root, fc1, emb, inner, inner.fc1, inner.fc2
        EXPECT_EQ(all[0], tree.get());
    }
    auto leaf = std::make_shared<Plain>();
    std::vector<GGMLBlock*> all;
    leaf->get_all_blocks(all);
    // A block without children still reports itself.
    EXPECT_EQ(all, std::vector<GGMLBlock*>{leaf.get()});
    EXPECT_EQ(leaf->get_desc(), "GGMLBlock");
    EXPECT_EQ(leaf->get_params_mem_size(), 0u);
    std::map<std::string, ggml_tensor*> none;
    leaf->get_param_tensors(none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(Conv2d(1, 1, {1, 1}).get_desc(), "Conv2d");
    EXPECT_EQ(Conv2d_grouped(2, 2, 2, {1, 1}).get_desc(), "Conv2d_grouped");

    TwoLayers moved_from;
    TwoLayers target;
    target = std::move(moved_from);
    // Both objects start with three children, so an empty source shows that the map was moved and
    // not copied.
    EXPECT_TRUE(moved_from.blocks.empty());
    EXPECT_EQ(target.blocks.size(), 3u);
}

TEST(OrderedMapTest, InsertionOrderAndLookup) {
    OrderedMap<std::string, int> m;
    m["b"] = 1;
    m["a"] = 2;
    m["c"] = 3;
    // Assigning to an existing key must update the value in place, without moving it or adding a
    // second entry.
    int* addr = &m["a"];
    m["a"]    = 5;
    EXPECT_EQ(&m["a"], addr);
    std::vector<std::string> order;
    for (auto& kv : m) order.push_back(kv.first);
    // Iteration follows insertion, where a std::map would give a, b, c. The overwrite of "a" does
    // not change its place.
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(m.find("zz"), m.end());
    EXPECT_EQ(m.find("a")->second, 5);
    EXPECT_EQ(m.size(), 3u);
    OrderedMap<std::string, int> copy = m;
    EXPECT_EQ(copy.find("c")->second, 3);
    // The copy must look up its own values. If it still pointed into the source, this write would
    // show up in m.
    copy["c"] = 9;
    EXPECT_EQ(m.find("c")->second, 3);
}

using P2 = std::pair<int, int>;

// GGML_TYPE_COUNT is no real tensor type and serves as "nothing requested", in which case the
// stored type decides.
TensorStorage storage_entry(ggml_type type, ggml_type requested = GGML_TYPE_COUNT) {
    TensorStorage ts;
    ts.type           = type;
    ts.requested_type = requested;
    return ts;
}

TEST(LayerParams, WeightTypeRules) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<GGMLBlock>()> make;
        bool has_entry;
        TensorStorage entry;
        ggml_type expect;
    };
    // The expected type depends on the layer as well as the file entry. A requested type beats the
    // stored one. Q4_0 packs 32 values per block, so a row of 40 cannot be stored that way and
    // falls back to F32, while 64 fits. An embedding turns BF16 into F32 but keeps Q8_0, and a
    // convolution uses F16 whatever the entry says.
    std::vector<Case> cases = {
        {"linear_absent", [] { return std::make_shared<Linear>(64, 4); }, false, {}, GGML_TYPE_F32},
        {"linear_f16", [] { return std::make_shared<Linear>(64, 4); }, true, storage_entry(GGML_TYPE_F16),
         GGML_TYPE_F16},
        {"linear_requested", [] { return std::make_shared<Linear>(64, 4); }, true,
         storage_entry(GGML_TYPE_F32, GGML_TYPE_Q8_0), GGML_TYPE_Q8_0},
        {"linear_q4_0_width40", [] { return std::make_shared<Linear>(40, 4); }, true,
         storage_entry(GGML_TYPE_Q4_0), GGML_TYPE_F32},
        {"linear_force_f32", [] { return std::make_shared<Linear>(64, 4, true, true); }, true,
         storage_entry(GGML_TYPE_F16), GGML_TYPE_F32},
        {"embedding_bf16", [] { return std::make_shared<Embedding>(4, 64); }, true, storage_entry(GGML_TYPE_BF16),
         GGML_TYPE_F32},
        {"embedding_q8_0", [] { return std::make_shared<Embedding>(4, 64); }, true, storage_entry(GGML_TYPE_Q8_0),
         GGML_TYPE_Q8_0},
        {"embedding_absent", [] { return std::make_shared<Embedding>(4, 64); }, false, {}, GGML_TYPE_F32},
        {"conv_always_f16", [] { return std::make_shared<Conv2d>(4, 4, P2{3, 3}); }, true,
         storage_entry(GGML_TYPE_F32), GGML_TYPE_F16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRunner runner;
        OrderedMap<std::string, TensorStorage> storage;
        // The key has to equal the init prefix plus ".weight" or the layer will not find it.
        // Leaving the entry out tests the F32 default.
        if (c.has_entry) storage["layer.weight"] = c.entry;
        auto b = c.make();
        b->init(runner.params_ctx, storage, "layer");
        EXPECT_EQ(b->params["weight"]->type, c.expect);
    }
    // Layers without bias or affine parameters create none.
    TestRunner runner;
    OrderedMap<std::string, TensorStorage> storage;
    Linear nb(8, 8, false);
    nb.init(runner.params_ctx, storage, "");
    EXPECT_EQ(nb.params.count("bias"), 0u);
    // With the affine part off, the bias flag has no effect and no tensor is made.
    LayerNorm ln(8, 1e-5f, false, true);
    ln.init(runner.params_ctx, storage, "");
    EXPECT_TRUE(ln.params.empty());
    // Affine without bias leaves the weight as the one parameter.
    LayerNorm ln2(8, 1e-5f, true, false);
    ln2.init(runner.params_ctx, storage, "");
    EXPECT_EQ(ln2.params.size(), 1u);
}

TEST(LayerParams, Int8WeightScaleAndConvrot) {
    TestRunner runner;
    OrderedMap<std::string, TensorStorage> storage;
    TensorStorage w         = storage_entry(GGML_TYPE_I8);
    // These fields describe how the stored weight was quantised; init copies the rotation flag and
    // group size from the entry into the layer.
    w.is_int8_tensorwise    = true;
    w.is_convrot            = true;
    w.convrot_group_size    = 16;
    storage["q.weight"]       = w;
    // For a tensorwise I8 weight the presence of this entry is enough to turn the scale on,
    // without an extra constructor argument.
    storage["q.weight_scale"] = storage_entry(GGML_TYPE_F32);
    Linear l(64, 8);
    l.init(runner.params_ctx, storage, "q");
    EXPECT_EQ(l.params["weight"]->type, GGML_TYPE_I8);
    EXPECT_TRUE(l.has_weight_scale);
    EXPECT_TRUE(l.convrot);
    EXPECT_EQ(l.convrot_group_size, 16);
    // The layer remembers its prefix with the dot already attached.
    EXPECT_EQ(l.prefix, "q.");
    // weight_scale of a float weight only with allow_weight_scale.
    storage["f.weight"]       = storage_entry(GGML_TYPE_F32);
    storage["f.weight_scale"] = storage_entry(GGML_TYPE_F32);
    Linear plain(64, 8);
    plain.init(runner.params_ctx, storage, "f");
    EXPECT_FALSE(plain.has_weight_scale);
    // Same storage and prefix as the layer before; only the last argument, allow_weight_scale,
    // makes the scale entry count.
    Linear allowed(64, 8, true, false, false, 1.f, true);
    allowed.init(runner.params_ctx, storage, "f");
    EXPECT_TRUE(allowed.has_weight_scale);
}

}  // namespace
