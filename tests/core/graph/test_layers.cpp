// Layers and shared blocks against PyTorch references (tools/ref/ref_graph.py):
// each case builds the block tree, fills its parameters from the fixture by
// their tree names, runs the forward on the CPU backend and compares.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/graph/graph_test_util.h"
#include "model/common/block.h"

using namespace graph_test;

namespace {

// One row of the table that run_case works through. The fixture name carries no extension, since
// run_case appends ".bin". Two rows may share a fixture, as conv2d_s1p1 and conv3d do, which holds
// two ways of computing the same block to one reference.
struct BlockCase {
    const char* fixture;
    // A factory rather than a ready block, so the block is built inside run_case, after the runner
    // has been configured.
    std::function<std::shared_ptr<GGMLBlock>()> make;
    // Forward of the block on the named inputs.
    std::function<ggml_tensor*(GGMLBlock*, GGMLRunnerContext*, std::map<std::string, ggml_tensor*>&)> forward;
    // Scaled by max(1, largest absolute expected value) in run_case. With 1e-4, an output peaking
    // at 5 may be off by 5e-4, while one peaking at 0.2 still gets 1e-4. Zero, as in the embedding
    // row, demands an exact match.
    float tol;
    // Optional switch-setting on the runner. Rows that leave it out get an empty function, which
    // run_case tests for before calling.
    std::function<void(GGMLRunner&)> configure = nullptr;
};

// Builds the forward adapter for blocks that take a single input. T must be the type that the same
// row's make returns, because the static_cast is not checked at run time.
template <typename T>
std::function<ggml_tensor*(GGMLBlock*, GGMLRunnerContext*, std::map<std::string, ggml_tensor*>&)> unary(
    const char* input = "x") {
    // The lookup uses operator[], so a name that the fixture does not supply yields a null tensor
    // pointer instead of an error here.
    return [input](GGMLBlock* b, GGMLRunnerContext* ctx, std::map<std::string, ggml_tensor*>& in) {
        return static_cast<T*>(b)->forward(ctx, in[input]);
    };
}

// Returns void so that the ASSERT macros can leave it early: a fatal failure ends this case only,
// and the loop in Cases goes on to the next row.
void run_case(const BlockCase& c) {
    SCOPED_TRACE(c.fixture);
    auto fx = read_fixture(std::string(c.fixture) + ".bin");
    auto wm = std::make_shared<RecordingWeightManager>();
    TestRunner runner(wm);
    if (c.configure) c.configure(runner);
    auto block = c.make();
    OrderedMap<std::string, TensorStorage> storage;
    // The order matters from here on: init sets up the parameters in params_ctx, get_param_tensors
    // collects them by name, and alloc_params must come before any values are written. The empty
    // prefix keeps the names equal to those after "p:" in the fixture.
    block->init(runner.params_ctx, storage, "");
    std::map<std::string, ggml_tensor*> params;
    block->get_param_tensors(params, "");
    runner.alloc_params();
    // Driven by the block's parameters, so one missing from the fixture fails the case, while a
    // surplus "p:" entry goes unnoticed.
    for (auto& kv : params) {
        auto it = fx.find("p:" + kv.first);
        ASSERT_NE(it, fx.end()) << "fixture lacks parameter " << kv.first;
        // Compares element counts, not shapes: a transposed 8x6 weight has 48 elements either way
        // and would pass this check.
        ASSERT_EQ((int64_t)it->second.data.size(), ggml_nelements(kv.second)) << kv.first;
        set_tensor_f32(kv.second, it->second.data);
    }
    std::vector<sd::Tensor<float>> float_inputs;
    std::vector<sd::Tensor<int>> int_inputs;
    // Inputs are handed to make_input through back(), so the reserve keeps earlier elements from
    // moving as more are added. A block with more than eight inputs of one kind needs a larger
    // number. Both vectors sit outside the callback so that they outlive it.
    float_inputs.reserve(8);
    int_inputs.reserve(8);
    auto y = runner.run([&](GGMLRunnerContext* ctx) {
        std::map<std::string, ggml_tensor*> inputs;
        for (auto& kv : fx) {
            // A prefix test: rfind limited to position 0 matches only at the start, which skips
            // the "p:" entries and "out".
            if (kv.first.rfind("in:", 0) != 0) continue;
            std::string name = kv.first.substr(3);
            // Fixture data is converted to int for this name alone; any other input, including the
            // timestep "t", stays float.
            if (name == "ids") {
                std::vector<int> ids(kv.second.data.begin(), kv.second.data.end());
                int_inputs.emplace_back(kv.second.shape, ids);
                inputs[name] = runner.make_input(int_inputs.back());
            } else {
                float_inputs.emplace_back(kv.second.shape, kv.second.data);
                inputs[name] = runner.make_input(float_inputs.back());
            }
        }
        return c.forward(block.get(), ctx, inputs);
    });
    ASSERT_TRUE(y.has_value());
    const auto& expect = fx.at("out");
    // Must hold before the element-wise comparison below; the shape itself is not compared.
    ASSERT_EQ(y->values().size(), expect.data.size());
    float err   = max_abs_diff(y->values(), expect.data);
    float scale = 0.f;
    for (float v : expect.data) scale = std::max(scale, std::fabs(v));
    // Any value turns the printout on, even an empty one, since only the variable's presence is
    // tested.
    if (getenv("QD_TEST_VERBOSE") != nullptr) {
        printf("%-20s max abs diff %.3g (output scale %.3g)\n", c.fixture, err, scale);
    }
    EXPECT_LE(err, c.tol * std::max(1.f, scale)) << "max abs diff " << err << " (output scale " << scale << ")";
}

using P2 = std::pair<int, int>;

TEST(LayersVsTorch, Cases) {
    const float f32_tol  = 1e-4f;  // float layers
    const float conv_tol = 5e-3f;  // F16 kernels and F16 im2col of the input
    std::vector<BlockCase> cases = {
        {"linear", [] { return std::make_shared<Linear>(8, 6); }, unary<Linear>(), f32_tol},
        {"conv2d_s1p1", [] { return std::make_shared<Conv2d>(3, 4, P2{3, 3}, P2{1, 1}, P2{1, 1}); },
         unary<Conv2d>(), conv_tol},
        {"conv2d_s2p0", [] { return std::make_shared<Conv2d>(3, 4, P2{3, 3}, P2{2, 2}, P2{0, 0}); },
         unary<Conv2d>(), conv_tol},
        {"conv2d_d2p2", [] { return std::make_shared<Conv2d>(3, 4, P2{3, 3}, P2{1, 1}, P2{2, 2}, P2{2, 2}); },
         unary<Conv2d>(), conv_tol},
        {"conv2d_s1p1", [] { return std::make_shared<Conv2d>(3, 4, P2{3, 3}, P2{1, 1}, P2{1, 1}); },
         unary<Conv2d>(), conv_tol, [](GGMLRunner& r) { r.conv2d_direct_enabled = true; }},
        {"conv2d_circular", [] { return std::make_shared<Conv2d>(3, 4, P2{3, 3}, P2{1, 1}, P2{1, 1}); },
         unary<Conv2d>(), conv_tol,
         [](GGMLRunner& r) {
             // The block is built exactly as for conv2d_s1p1; only these runner flags change the
             // result, hence the separate fixture.
             r.circular_x_enabled = true;
             r.circular_y_enabled = true;
         }},
        {"conv2d_circular_x", [] { return std::make_shared<Conv2d>(3, 4, P2{3, 3}, P2{1, 1}, P2{1, 1}); },
         unary<Conv2d>(), conv_tol, [](GGMLRunner& r) { r.circular_x_enabled = true; }},
        {"conv2d_grouped3",
         [] { return std::make_shared<Conv2d_grouped>(6, 6, 3, P2{3, 3}, P2{1, 1}, P2{1, 1}); },
         unary<Conv2d_grouped>(), conv_tol},
        {"conv2d_depthwise",
         [] { return std::make_shared<Conv2d_grouped>(6, 6, 6, P2{3, 3}, P2{1, 1}, P2{1, 1}); },
         unary<Conv2d_grouped>(), conv_tol},
        {"conv3d",
         [] {
             return std::make_shared<Conv3d>(2, 3, std::make_tuple(3, 3, 3), std::make_tuple(1, 1, 1),
                                             std::make_tuple(1, 1, 1));
         },
         unary<Conv3d>(), conv_tol},
        {"conv3d",
         [] {
             // Same fixture and tolerance as the row above, so setting the two trailing flags must
             // not change the output beyond conv_tol.
             return std::make_shared<Conv3d>(2, 3, std::make_tuple(3, 3, 3), std::make_tuple(1, 1, 1),
                                             std::make_tuple(1, 1, 1), std::make_tuple(1, 1, 1), true, true);
         },
         unary<Conv3d>(), conv_tol},
        {"layernorm", [] { return std::make_shared<LayerNorm>(16, 1e-5f); }, unary<LayerNorm>(), f32_tol},
        {"layernorm_noaffine", [] { return std::make_shared<LayerNorm>(16, 1e-6f, false); }, unary<LayerNorm>(),
         f32_tol},
        {"rmsnorm", [] { return std::make_shared<RMSNorm>(16, 1e-6f); }, unary<RMSNorm>(), f32_tol},
        {"groupnorm", [] { return std::make_shared<GroupNorm>(4, 8, 1e-5f); },
         [](GGMLBlock* b, GGMLRunnerContext* ctx, std::map<std::string, ggml_tensor*>& in) {
             return static_cast<GroupNorm*>(b)->forward(ctx, in["x"]);
         },
         f32_tol},
        {"groupnorm_2d", [] { return std::make_shared<GroupNorm>(4, 8, 1e-6f); },
         [](GGMLBlock* b, GGMLRunnerContext* ctx, std::map<std::string, ggml_tensor*>& in) {
             return static_cast<GroupNorm*>(b)->forward(ctx, in["x"]);
         },
         f32_tol},
        {"embedding", [] { return std::make_shared<Embedding>(10, 6); }, unary<Embedding>("ids"), 0.f},
        {"ff_geglu", [] { return std::make_shared<FeedForward>(8, 8, 4, FeedForward::GEGLU_ACT, false); },
         [](GGMLBlock* b, GGMLRunnerContext* ctx, std::map<std::string, ggml_tensor*>& in) {
             return static_cast<FeedForward*>(b)->forward(ctx, in["x"]);
         },
         1e-3f},
        {"ff_gelu", [] { return std::make_shared<FeedForward>(8, 8, 4, FeedForward::GELU_ACT, true); },
         [](GGMLBlock* b, GGMLRunnerContext* ctx, std::map<std::string, ggml_tensor*>& in) {
             return static_cast<FeedForward*>(b)->forward(ctx, in["x"]);
         },
         1e-3f},
        {"mlp", [] { return std::make_shared<Mlp>(8, 16, 4, true); },
         [](GGMLBlock* b, GGMLRunnerContext* ctx, std::map<std::string, ggml_tensor*>& in) {
             return static_cast<Mlp*>(b)->forward(ctx, in["x"]);
         },
         1e-3f},
        {"timestep_embedder", [] { return std::make_shared<TimestepEmbedder>(12, 16, 0); },
         [](GGMLBlock* b, GGMLRunnerContext* ctx, std::map<std::string, ggml_tensor*>& in) {
             // The input key here is "t", not "x".
             return static_cast<TimestepEmbedder*>(b)->forward(ctx, in["t"]);
         },
         1e-3f},
        {"patch_embed", [] { return std::make_shared<PatchEmbed>(3, false, true, true, 1, 2, 2, 6); },
         [](GGMLBlock* b, GGMLRunnerContext* ctx, std::map<std::string, ggml_tensor*>& in) {
             return static_cast<PatchEmbed*>(b)->forward(ctx, in["x"]);
         },
         conv_tol},
        {"downsample_op", [] { return std::make_shared<DownSampleBlock>(4, 4, false); },
         [](GGMLBlock* b, GGMLRunnerContext* ctx, std::map<std::string, ggml_tensor*>& in) {
             return static_cast<DownSampleBlock*>(b)->forward(ctx, in["x"]);
         },
         conv_tol},
        {"downsample_vae", [] { return std::make_shared<DownSampleBlock>(4, 4, true); },
         [](GGMLBlock* b, GGMLRunnerContext* ctx, std::map<std::string, ggml_tensor*>& in) {
             return static_cast<DownSampleBlock*>(b)->forward(ctx, in["x"]);
         },
         conv_tol},
        {"resblock", [] { return std::make_shared<ResBlock>(32, 16, 64); },
         [](GGMLBlock* b, GGMLRunnerContext* ctx, std::map<std::string, ggml_tensor*>& in) {
             // The only row with two inputs; both must be present in the fixture.
             return static_cast<ResBlock*>(b)->forward(ctx, in["x"], in["emb"]);
         },
         1e-2f},
    };
    for (const auto& c : cases) {
        run_case(c);
    }
}

// Attention against scaled_dot_product_attention with grouped key/value heads
// (4 query heads over 2 key/value heads), plain and flash paths, with and
// without an additive mask.
TEST(AttentionVsTorch, GroupedQueryAttention) {
    // Read once and shared by all four flash and mask combinations. An ASSERT failure in the loop
    // ends the whole test, unlike in run_case.
    auto fx = read_fixture("attention_gqa.bin");
    for (bool flash : {false, true}) {
        for (bool with_mask : {false, true}) {
            SCOPED_TRACE(testing::Message() << "flash " << flash << " mask " << with_mask);
            TestRunner runner;
            // Declared outside the callback so that the data lives until run returns.
            sd::Tensor<float> q(fx["in:q"].shape, fx["in:q"].data);
            sd::Tensor<float> k(fx["in:k"].shape, fx["in:k"].data);
            sd::Tensor<float> v(fx["in:v"].shape, fx["in:v"].data);
            sd::Tensor<float> m(fx["in:mask"].shape, fx["in:mask"].data);
            auto y = runner.run([&](GGMLRunnerContext* ctx) {
                // A null mask selects unmasked attention; m is loaded either way but joins the
                // graph only when wanted.
                ggml_tensor* mask = with_mask ? runner.make_input(m) : nullptr;
                // Only the 4 query heads are passed, so the 2 key/value heads have to follow from
                // the tensor shapes.
                return ggml_ext_attention_ext(ctx->ggml_ctx, ctx->backend, runner.make_input(q),
                                              runner.make_input(k), runner.make_input(v), 4, mask, false, flash);
            });
            ASSERT_TRUE(y.has_value());
            // Flash and plain runs share a reference; only the mask changes the expected output.
            const auto& expect = fx[with_mask ? "out_mask" : "out"];
            ASSERT_EQ(y->values().size(), expect.data.size());
            // The flash path keeps keys and values in F16.
            float err = max_abs_diff(y->values(), expect.data);
            if (getenv("QD_TEST_VERBOSE") != nullptr) {
                printf("attention flash=%d mask=%d max abs diff %.3g\n", flash, with_mask, err);
            }
            // An absolute bound, not scaled by the output size as in run_case.
            EXPECT_LE(err, flash ? 1e-2f : 1e-4f);
        }
    }
}

}  // namespace
