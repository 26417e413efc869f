// Host copies of ggml tensors.
#include <gtest/gtest.h>

#include <numeric>

#include "core/tensor/tensor_ggml.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

using Shape = std::vector<int64_t>;

// The context is created with no_alloc false, so tensor data lives in the context's own memory and
// can be written through t->data. Only trailing ones go: {4, 1, 3, 1} keeps its inner 1, and {1,
// 1, 1, 1} still keeps one dimension.
TEST(TensorGgml, ShapesDropTrailingOnes) {
    ggml_init_params params = {16 * 1024 * 1024, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    struct Case {
        int64_t ne[4];
        Shape expect;
    };
    const Case cases[] = {
        {{8, 1, 1, 1}, {8}},
        {{1, 1, 1, 1}, {1}},
        {{4, 1, 3, 1}, {4, 1, 3}},
        {{64, 64, 4, 1}, {64, 64, 4}},
        {{2, 3, 4, 5}, {2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.ne[0], c.ne[1], c.ne[2], c.ne[3]);
        float* d = static_cast<float*>(t->data);
        // Starting at 0.5 makes every element non-zero, so the check on the last value fails for a
        // copy that stops short and leaves zeros.
        std::iota(d, d + ggml_nelements(t), 0.5f);
        EXPECT_EQ(sd::shape_from_ggml(t), c.expect);
        auto h = sd::make_sd_tensor_from_ggml<float>(t);
        EXPECT_EQ(h.shape(), c.expect);
        ASSERT_EQ(h.numel(), ggml_nelements(t));
        EXPECT_EQ(h.values().back(), d[ggml_nelements(t) - 1]);
    }
    EXPECT_TRUE(sd::make_sd_tensor_from_ggml<float>(nullptr).empty());

    ggml_tensor* ints = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 3);
    int32_t* id = static_cast<int32_t*>(ints->data);
    id[0] = 7; id[1] = 8; id[2] = 9;
    EXPECT_EQ(sd::make_sd_tensor_from_ggml<int>(ints).values(), (std::vector<int>{7, 8, 9}));
    ggml_free(ctx);
}

TEST(TensorGgml, BackendBufferMatchesHostCopy) {
    // no_alloc is true here, so the context needs room for tensor metadata only, and t has no data
    // until the backend buffer is allocated below.
    ggml_init_params params = {ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 5, 4, 3);
    ggml_backend_t backend = ggml_backend_cpu_init();
    ASSERT_NE(backend, nullptr);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ASSERT_NE(buf, nullptr);
    std::vector<float> src(60);
    std::iota(src.begin(), src.end(), -3.0f);
    // The size is in bytes: 5 * 4 * 3 = 60 floats times sizeof(float).
    ggml_backend_tensor_set(t, src.data(), 0, src.size() * sizeof(float));
    auto h = sd::make_sd_tensor_from_ggml<float>(t);
    EXPECT_EQ(h.shape(), (Shape{5, 4, 3}));
    EXPECT_EQ(h.values(), src);
    ggml_backend_buffer_free(buf);
    ggml_backend_free(backend);
    ggml_free(ctx);
}

TEST(TensorGgmlDeathTest, WrongTypeAborts) {
    ggml_init_params params = {1024 * 1024, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4);
    // The statement runs in a child process, so the abort does not end this test and ggml_free
    // still runs in the parent.
    EXPECT_DEATH(sd::make_sd_tensor_from_ggml<float>(t), "ggml tensor type does not match sd::Tensor type");
    ggml_free(ctx);
}
