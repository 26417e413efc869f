#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

// The engine and the installed ggml must agree on the tensor header (its
// size depends on the name length they were both compiled with).
TEST(GgmlBuild, TensorHeaderAgrees) {
    ggml_init_params params = {16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // Consecutive headers in a no-alloc context are one overhead apart; the
    // overhead is the library's object header plus its sizeof(ggml_tensor).
    size_t stride = static_cast<size_t>(reinterpret_cast<char*>(b) - reinterpret_cast<char*>(a));
    EXPECT_EQ(stride, ggml_tensor_overhead());
    // The library's object header (offs, size, next, type, padding) is 32
    // bytes; the rest of its overhead is its own sizeof(ggml_tensor).
    EXPECT_EQ(ggml_tensor_overhead() - 32, sizeof(ggml_tensor));
    EXPECT_EQ(GGML_MAX_NAME, 160);
    EXPECT_EQ(sizeof(a->name), 160u);

    std::string long_name(159, 'n');
    ggml_set_name(a, long_name.c_str());
    EXPECT_EQ(std::string(ggml_get_name(a)), long_name);
    // Writing a's name must not have touched b.
    EXPECT_EQ(b->ne[0], 4);
    EXPECT_EQ(b->type, GGML_TYPE_F32);
    ggml_free(ctx);
}

TEST(GgmlBuild, CpuGraphMatMulAdd) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ASSERT_NE(backend, nullptr);
    ggml_backend_cpu_set_n_threads(backend, 2);

    ggml_init_params params = {8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    // w: 3 rows of 2, x: 2 columns of 2 -> (w x): 3x2 in ggml's (ne0=3, ne1=2)
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 3);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
    ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ggml_tensor* y = ggml_add(ctx, ggml_mul_mat(ctx, w, x), bias);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);

    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ASSERT_NE(buf, nullptr);
    const float wv[] = {1, 2, 3, 4, 5, 6};
    const float xv[] = {1, 1, 2, -1};
    const float bv[] = {10, 20, 30};
    ggml_backend_tensor_set(w, wv, 0, sizeof(wv));
    ggml_backend_tensor_set(x, xv, 0, sizeof(xv));
    ggml_backend_tensor_set(bias, bv, 0, sizeof(bv));
    ASSERT_EQ(ggml_backend_graph_compute(backend, gf), GGML_STATUS_SUCCESS);

    std::vector<float> out(6);
    ggml_backend_tensor_get(y, out.data(), 0, sizeof(float) * out.size());
    // column 0: x=(1,1) -> rows (3, 7, 11) + bias; column 1: x=(2,-1) -> (0, 2, 4) + bias
    const float expected[] = {13, 27, 41, 10, 22, 34};
    for (int i = 0; i < 6; i++) {
        EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
    }
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(backend);
}

}  // namespace
