// Graph building from tensors that do not fit together: the operation's
// operands are checked first, the runner's call fails with the reason in the
// log instead of a ggml assertion ending the process, and the same runner
// then computes a graph that fits.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/kernels/ggml_checked.h"
#include "core/graph/graph_test_util.h"

using namespace graph_test;

namespace {

// Missing extents are filled with 1, so {3} becomes [3, 1, 1, 1].
ggml_tensor* input(GGMLRunnerContext* ctx, std::vector<int64_t> ne) {
    ne.resize(4, 1);
    return ggml_new_tensor_4d(ctx->ggml_ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
}

// All cases share one runner, and each failing build is followed by a valid one on it. State left
// behind by a failed build would therefore show up in the same iteration.
TEST(CheckedBuild, MisfitOperandsFailTheCallAndTheRunnerGoesOn) {
    struct Case {
        const char* label;
        std::function<ggml_tensor*(GGMLRunnerContext*)> build;
        // Part of the expected log line, matched as a substring.
        const char* message;
    };
    const Case cases[] = {
        {"product of other widths",
         [](GGMLRunnerContext* c) { return ggml_mul_mat(c->ggml_ctx, input(c, {64, 8}), input(c, {96, 3})); },
         "differ in width (64 vs 96)"},
        {"product that does not broadcast",
         [](GGMLRunnerContext* c) { return ggml_mul_mat(c->ggml_ctx, input(c, {4, 8, 3}), input(c, {4, 2, 2})); },
         "do not broadcast"},
        {"sum of other shapes",
         [](GGMLRunnerContext* c) { return ggml_add(c->ggml_ctx, input(c, {8, 4}), input(c, {3})); },
         "does not broadcast"},
        {"product by a row of another width",
         [](GGMLRunnerContext* c) { return ggml_mul(c->ggml_ctx, input(c, {8, 4}), input(c, {5, 1})); },
         "does not broadcast"},
        {"concatenation off its axis",
         [](GGMLRunnerContext* c) { return ggml_concat(c->ggml_ctx, input(c, {8, 4}), input(c, {9, 2}), 1); },
         "differ on axis 0 (8 vs 9)"},
        {"reshape to another count",
         [](GGMLRunnerContext* c) { return ggml_reshape_2d(c->ggml_ctx, input(c, {8, 4}), 5, 6); },
         "(32 elements) cannot take the shape"},
        {"view past the end",
         [](GGMLRunnerContext* c) {
             // The tensor has rows 0 to 3. The view starts at row 3 and takes two rows, so it
             // would need a row 4.
             ggml_tensor* x = input(c, {8, 4});
             return ggml_view_2d(c->ggml_ctx, x, 8, 2, x->nb[1], 3 * x->nb[1]);
         },
         "reaches past"},
        {"convolution over other channels",
         [](GGMLRunnerContext* c) {
             // The third extent of the kernel is its input channel count, here 5, while the input
             // brings 4.
             ggml_tensor* w = ggml_new_tensor_4d(c->ggml_ctx, GGML_TYPE_F16, 3, 3, 5, 2);
             return ggml_conv_2d(c->ggml_ctx, w, input(c, {6, 6, 4}), 1, 1, 1, 1, 1, 1);
         },
         "takes 5 input channels"},
        {"row-gathered convolution over other channels",
         [](GGMLRunnerContext* c) {
             // Same misfit as the previous case, but through the project's own wrapper, which
             // takes the input before the kernel and has to report it in the same words.
             ggml_tensor* w = ggml_new_tensor_4d(c->ggml_ctx, GGML_TYPE_F16, 3, 3, 5, 2);
             return ggml_ext_conv_2d(c->ggml_ctx, input(c, {6, 6, 4}), w, nullptr, 1, 1, 1, 1, 1, 1, false, false,
                                     false, 1.f, true, true);
         },
         "takes 5 input channels"},
        {"convolution kernel larger than the input",
         [](GGMLRunnerContext* c) {
             // With no padding, a 5 x 5 kernel has no position inside a 3 x 3 input, although the
             // 4 channels agree.
             ggml_tensor* w = ggml_new_tensor_4d(c->ggml_ctx, GGML_TYPE_F16, 5, 5, 4, 2);
             return ggml_conv_2d(c->ggml_ctx, w, input(c, {3, 3, 4}), 1, 1, 0, 0, 1, 1);
         },
         "is smaller than kernel"},
        {"softmax mask narrower than the scores",
         [](GGMLRunnerContext* c) {
             // Each mask row has 7 entries for 8 scores.
             return ggml_soft_max_ext(c->ggml_ctx, input(c, {8, 4}), input(c, {7, 4}), 1.f, 0.f);
         },
         "does not cover"},
        {"a network's own assertion while building",
         [](GGMLRunnerContext* c) {
             ggml_tensor* x = input(c, {8, 4});
             // The extent is 8, so this fails on every call. It stands for an assertion written in
             // model code rather than in an operand check.
             GGML_ASSERT(x->ne[0] == 9);
             return x;
         },
         "GGML_ASSERT(x->ne[0] == 9) failed"},
    };
    TestRunner runner;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The log record outlives the cases, so the failure is measured as a difference: exactly
        // one new line for each refused build.
        const size_t before = count_logs_containing("cannot build the graph");
        EXPECT_FALSE(runner.run(c.build).has_value());
        EXPECT_EQ(count_logs_containing("cannot build the graph"), before + 1);
        // Only a lower bound is possible here, because some cases expect the same text and the
        // record already holds the lines of earlier ones.
        EXPECT_GE(count_logs_containing(c.message), 1u);
        // The mark that a graph is being built must be taken down on the failure path too, not
        // just after a finished build.
        EXPECT_FALSE(ggml_ext_graph_building());
        // Adding the tensor to itself doubles each element, so the expected values can be read off
        // directly.
        const sd::Tensor<float> x({4, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
        auto y = runner.run([&](GGMLRunnerContext* ctx) {
            return ggml_add(ctx->ggml_ctx, runner.make_input(x), runner.make_input(x));
        });
        ASSERT_TRUE(y.has_value());
        EXPECT_EQ(y->values(), (std::vector<float>{2, 4, 6, 8, 10, 12, 14, 16}));
    }
}

// The checks pass what ggml itself builds: broadcasting products and sums,
// concatenation on its axis, views inside the tensor.
TEST(CheckedBuild, FittingOperandsPass) {
    // The last field turns off data allocation: the 16 MiB hold tensor headers only, which is
    // enough because the checks look at extents and strides.
    ggml_init_params p{16 * 1024 * 1024, nullptr, true};
    ggml_context* ctx = ggml_init(p);
    auto t = [&](std::vector<int64_t> ne) {
        ne.resize(4, 1);
        return ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
    };
    // Both operands are 16 wide, and the outer extent 4 is a multiple of 2, so the first operand
    // can be repeated.
    EXPECT_EQ(ggml_ext_mul_mat_misfit(t({16, 8, 2}), t({16, 5, 4})), "");
    EXPECT_EQ(ggml_ext_broadcast_misfit("sum", t({8, 4, 3}), t({8, 1, 3})), "");
    EXPECT_EQ(ggml_ext_broadcast_misfit("sum", t({8, 4, 3}), t({1})), "");
    EXPECT_EQ(ggml_ext_concat_misfit(t({8, 4}), t({8, 2}), 1), "");
    // 8 x 4 x 2 and 2 x 32 are both 64 elements.
    EXPECT_EQ(ggml_ext_reshape_misfit(t({8, 4, 2}), 2, 32, 1, 1), "");
    ggml_tensor* x = t({8, 4});
    // Two rows from row 2 end exactly at the end of the four-row tensor, the last offset that
    // fits.
    EXPECT_EQ(ggml_ext_view_misfit(x, 8, 2, 1, 1, x->nb[1], 0, 0, 2 * x->nb[1]), "");
    // A view of a view is measured against the tensor under both.
    ggml_tensor* half = ggml_view_2d(ctx, x, 8, 2, x->nb[1], 2 * x->nb[1]);
    // The view begins at row 2 of x, so one row at offset one row is row 3 of x, its last.
    EXPECT_EQ(ggml_ext_view_misfit(half, 8, 1, 1, 1, x->nb[1], 0, 0, x->nb[1]), "");
    // Two rows from the same place would need row 4 of x, so a reason must come back.
    EXPECT_NE(ggml_ext_view_misfit(half, 8, 2, 1, 1, x->nb[1], 0, 0, x->nb[1]), "");
    ggml_free(ctx);
}

}  // namespace
