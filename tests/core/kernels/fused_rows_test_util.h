#pragma once
// A fused row operation checked against the operations it replaces.
#include <gtest/gtest.h>

#include <cstring>

#include "core/graph/graph_test_util.h"

namespace qd_test {

// build(fused, runner, ctx) makes the graph's output node in a runner of its
// own: the fused operation, or the unfused ones it replaces. The unfused
// graph on 2 threads is the reference; the fused one, at 1, 3 and 8
// threads, must be a node of fused_kind and give the reference's bits.
template <typename Build>
void expect_fused_gives_unfused_bits(Build&& build, int fused_kind) {
    auto run = [&](bool fused, int threads, int* kind) {
        graph_test::TestRunner runner;
        runner.alloc_params();
        ggml_tensor* node = nullptr;
        auto out          = runner.run(
            [&](GGMLRunnerContext* ctx) {
                node = build(fused, runner, ctx->ggml_ctx);
                return node;
            },
            threads);
        // Read while the runner (and its graph) still exist.
        *kind = ggml_ext_op_kind(node);
        return out;
    };
    int kind       = -1;
    const auto ref = run(false, 2, &kind);
    ASSERT_TRUE(ref.has_value());
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        const auto got = run(true, threads, &kind);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(kind, fused_kind);
        ASSERT_EQ(got->shape(), ref->shape());
        EXPECT_EQ(std::memcmp(got->data(), ref->data(), ref->numel() * sizeof(float)), 0);
    }
}

}  // namespace qd_test
