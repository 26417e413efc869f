// The blocked transpose into a new contiguous tensor against ggml's copy of
// a transposed view: the same floats bit for bit over sizes that do and do
// not fill the 4 x 4 blocks, the 64-column strips and the row blocks (few
// columns, long rows), single rows and columns, several planes, thread
// counts; and what it refuses.
#include <gtest/gtest.h>

#include <cstring>

#include "core/kernels/ggml_transpose_cont.h"
#include "core/graph/graph_test_util.h"

using namespace graph_test;

namespace {

TEST(TransposeCont, EqualsGgmlCopyOfTheTransposedView) {
    struct Case {
        const char* name;
        int64_t A, B, C, D;
    };
    const Case cases[] = {
        {"one element", 1, 1, 1, 1},
        {"single row", 37, 1, 1, 1},
        {"single column", 1, 23, 1, 1},
        {"whole blocks, one strip", 8, 12, 1, 1},
        {"partial blocks on both sides", 7, 9, 1, 1},
        {"strips with a partial last one", 131, 6, 2, 1},
        {"image planes to tokens, batch 2", 96, 20, 2, 1},
        {"planes over two outer axes", 5, 67, 2, 3},
        {"few columns, long rows split in blocks", 70, 1030, 1, 1},
        {"channel rows back to one plane", 19, 4099, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const sd::Tensor<float> x({c.A, c.B, c.C, c.D}, random_vector(static_cast<size_t>(c.A * c.B * c.C * c.D), 81));
        std::optional<sd::Tensor<float>> ref;
        for (int threads : {1, 1, 3, 4}) {
            const bool ours = ref.has_value();
            SCOPED_TRACE(testing::Message() << (ours ? "blocked" : "ggml") << ", " << threads << " threads");
            auto wm = std::make_shared<RecordingWeightManager>();
            TestRunner runner(wm);
            auto got = runner.run(
                [&](GGMLRunnerContext* ctx) {
                    ggml_tensor* in = runner.make_input(x);
                    if (!ours) return ggml_cont(ctx->ggml_ctx, ggml_transpose(ctx->ggml_ctx, in));
                    ggml_tensor* y = ggml_transpose_cont(ctx->ggml_ctx, in);
                    EXPECT_EQ(ggml_ext_op_kind(y), GGML_OP_TRANSPOSE_CONT);
                    return y;
                },
                threads);
            ASSERT_TRUE(got.has_value());
            if (!ours) {
                ref = got;
                continue;
            }
            ASSERT_EQ(got->shape(), ref->shape());
            EXPECT_EQ(got->shape()[0], c.B);
            EXPECT_EQ(std::memcmp(got->data(), ref->data(), got->numel() * sizeof(float)), 0);
        }
    }
}

TEST(TransposeCont, RefusesWhatItDoesNotHandle) {
    GraphProbe g;
    ggml_tensor* x = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, 6, 4, 2);
    EXPECT_TRUE(ggml_transpose_cont_supported(x));
    EXPECT_FALSE(ggml_transpose_cont_supported(ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, 6, 4))) << "F16";
    EXPECT_FALSE(ggml_transpose_cont_supported(ggml_transpose(g.ctx, x))) << "a view that is not contiguous";
}

}  // namespace
