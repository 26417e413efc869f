// The blocked transpose into a new contiguous tensor against ggml's copy of
// a transposed view: the same floats bit for bit over sizes that do and do
// not fill the 4 x 4 blocks, the 64-column strips and the row blocks (few
// columns, long rows), single rows and columns, several planes, thread
// counts; and what it refuses. The row-copying concatenation and the
// doubling nearest upscale against ggml's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "core/kernels/ggml_transpose_cont.h"
#include "core/graph/graph_test_util.h"
#include "core/kernels/fused_rows_test_util.h"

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

// The row-copying concatenation against ggml's, bit for bit on 1, 3 and 8
// threads: each axis after the first, sources as views into wider rows (a
// fused projection's slices), unequal parts, more threads than rows.
TEST(ConcatRows, EqualsGgmlConcat) {
    struct Case {
        const char* name;
        int64_t w, a_n, b_n;  // row width; the joined axis' extents of a and b
        int dim;
        int64_t wide;         // floats per source row in memory (>= w + 2: a view at offset 2)
    };
    const Case cases[] = {
        {"tokens of two streams", 12, 3, 9, 1, 12},
        {"slices of wider rows", 7, 5, 2, 1, 20},
        {"along the third axis", 4, 2, 3, 2, 4},
        {"along the fourth axis, views", 6, 1, 2, 3, 9},
        {"one row each", 33, 1, 1, 1, 33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Extents: the joined axis from the case, the others small.
        auto extents = [&](int64_t n) {
            std::vector<int64_t> e = {c.w, 2, 3, 2};
            e[static_cast<size_t>(c.dim)] = n;
            return e;
        };
        auto data = [&](int64_t n, uint32_t seed) {
            std::vector<int64_t> e = extents(n);
            e[0]                   = c.wide;
            return sd::Tensor<float>(e, random_vector(static_cast<size_t>(e[0] * e[1] * e[2] * e[3]), seed));
        };
        const sd::Tensor<float> ha = data(c.a_n, 91), hb = data(c.b_n, 92);
        auto build = [&](bool rows, TestRunner& runner, ggml_context* g) {
            auto view = [&](const sd::Tensor<float>& t) {
                ggml_tensor* h = runner.make_input(t);
                if (c.wide == c.w) return h;
                return ggml_view_4d(g, h, c.w, h->ne[1], h->ne[2], h->ne[3], h->nb[1], h->nb[2], h->nb[3],
                                    2 * sizeof(float));
            };
            ggml_tensor* a = view(ha);
            ggml_tensor* b = view(hb);
            return rows ? ggml_concat_rows(g, a, b, c.dim) : ggml_concat(g, a, b, c.dim);
        };
        qd_test::expect_fused_gives_unfused_bits(build, GGML_OP_CONCAT_ROWS);
    }
}

TEST(ConcatRows, Supported) {
    GraphProbe g;
    ggml_tensor* a = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, 6, 4, 2);
    ggml_tensor* b = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, 6, 3, 2);
    EXPECT_TRUE(ggml_concat_rows_supported(a, b, 1));
    EXPECT_FALSE(ggml_concat_rows_supported(a, b, 2)) << "other extents off the joined axis";
    EXPECT_FALSE(ggml_concat_rows_supported(a, a, 0)) << "along the rows";
    EXPECT_FALSE(ggml_concat_rows_supported(a, ggml_new_tensor_3d(g.ctx, GGML_TYPE_F16, 6, 3, 2), 1)) << "types";
    EXPECT_FALSE(ggml_concat_rows_supported(ggml_transpose(g.ctx, a), ggml_transpose(g.ctx, a), 1))
        << "rows not of unit element stride";
}

TEST(TransposeCont, RefusesWhatItDoesNotHandle) {
    GraphProbe g;
    ggml_tensor* x = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, 6, 4, 2);
    EXPECT_TRUE(ggml_transpose_cont_supported(x));
    EXPECT_FALSE(ggml_transpose_cont_supported(ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, 6, 4))) << "F16";
    EXPECT_FALSE(ggml_transpose_cont_supported(ggml_transpose(g.ctx, x))) << "a view that is not contiguous";
}

TEST(UpscaleNearest2, EqualsGgmlUpscale) {
    struct Case {
        const char* name;
        int64_t W, H, C, N;
    };
    // Row widths below, at and past the four-float step (and its tail), a
    // single row, planes and images.
    const Case cases[] = {
        {"one element", 1, 1, 1, 1},   {"three wide", 3, 2, 1, 1},      {"one step", 4, 3, 2, 1},
        {"step and tail", 7, 5, 3, 2}, {"single row", 33, 1, 2, 1},     {"planes of images", 16, 8, 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> v = random_vector(static_cast<size_t>(c.W * c.H * c.C * c.N), 71);
        // Values whose bits a copy through arithmetic would not keep.
        const float odd[] = {-0.0f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::denorm_min()};
        for (size_t i = 0; i < v.size() && i < 4; i++) v[v.size() - 1 - i] = odd[i];
        const sd::Tensor<float> hx({c.W, c.H, c.C, c.N}, v);
        auto build = [&](bool ours, TestRunner& runner, ggml_context* g) {
            ggml_tensor* x = runner.make_input(hx);
            return ours ? ggml_upscale_nearest2(g, x) : ggml_upscale(g, x, 2, GGML_SCALE_MODE_NEAREST);
        };
        qd_test::expect_fused_gives_unfused_bits(build, GGML_OP_UPSCALE_NEAREST2);
    }
}

TEST(UpscaleNearest2, Supported) {
    GraphProbe g;
    ggml_tensor* x = ggml_new_tensor_4d(g.ctx, GGML_TYPE_F32, 6, 4, 2, 1);
    EXPECT_TRUE(ggml_upscale_nearest2_supported(x));
    EXPECT_FALSE(ggml_upscale_nearest2_supported(ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, 6, 4))) << "F16";
    EXPECT_FALSE(ggml_upscale_nearest2_supported(ggml_transpose(g.ctx, x))) << "a view that is not contiguous";
}

}  // namespace
