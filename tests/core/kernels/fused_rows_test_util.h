#pragma once
// A fused row operation checked against the operations it replaces.
#include <gtest/gtest.h>

#include <cstring>

namespace qd_test {

// run(fused, threads, &kind) builds and runs the graph (the fused operation
// or the unfused ones), gives its output and sets kind to the output node's
// operation kind. The unfused graph on 2 threads is the reference; the fused
// one, at 1, 3 and 8 threads, must be of fused_kind and give its bits.
template <typename Run>
void expect_fused_gives_unfused_bits(Run&& run, int fused_kind) {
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
