// INT8 tensorwise operation: row quantization, group rotation, node layout,
// exact products, thread independence and the builder checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/kernels/ggml_int8.h"
#include "core/graph/graph_test_util.h"

using namespace graph_test;

namespace {

// Regular Hadamard matrix of order 4 (rows as in the operation's definition).
const int H4[4][4] = {{1, 1, 1, -1}, {1, 1, -1, 1}, {1, -1, 1, 1}, {-1, 1, 1, 1}};

// Independent rotation in double: the Kronecker power of H4 scaled by
// 1/sqrt(n), stage e combining indices that differ in base-4 digit log4(e).
std::vector<double> hadamard_reference(const std::vector<float>& x) {
    int n = (int)x.size();
    std::vector<double> out(n, 0.0);
    for (int i = 0; i < n; i++) {
        // Direct O(n*n) matrix product, with no butterfly steps, so it shares no shortcut with a
        // fast in-place rotation.
        for (int j = 0; j < n; j++) {
            double prod = 1.0;
            int a = i, b = j;
            for (int e = 1; e < n; e *= 4) {
                // One factor per base-4 digit of the two indices, lowest digit first. For n = 16,
                // i = 6 (digits 2, 1) and j = 1 (digits 1, 0) give H4[2][1] * H4[1][0] = -1 * 1 =
                // -1. With n = 1 the loop does not run and the output is the input.
                prod *= H4[a % 4][b % 4];
                a /= 4;
                b /= 4;
            }
            out[i] += prod * x[j];
        }
        out[i] /= std::sqrt((double)n);
    }
    return out;
}

// H4 is symmetric and its rows are orthogonal with squared length 4, so the matrix times itself is
// n times the identity. With the factor 1/sqrt(n) in each pass, a second pass over y must bring x
// back, up to float rounding.
TEST(Int8Hadamard, MatchesKroneckerMatrixAndIsItsOwnInverse) {
    for (int n : {1, 4, 16, 64, 256}) {
        SCOPED_TRACE(n);
        std::vector<float> x = random_vector(n, 7 + n);
        std::vector<float> y = x;
        ggml_regular_hadamard_group_f32(y.data(), n);
        auto ref = hadamard_reference(x);
        for (int i = 0; i < n; i++) {
            EXPECT_NEAR(y[i], ref[i], 1e-5);
        }
        ggml_regular_hadamard_group_f32(y.data(), n);
        for (int i = 0; i < n; i++) {
            EXPECT_NEAR(y[i], x[i], 1e-5);
        }
    }
}

// One row to quantize with its expected bytes and scale. Group 0 means no rotation; the scale is
// the largest magnitude after rotation divided by 127, or 0 for a row of zeros.
struct RowCase {
    const char* name;
    std::vector<float> row;
    int group;
    std::vector<int8_t> bytes;
    float scale;
};

// group4_unit: the rotation halves the first column of H4, giving {0.5, 0.5, 0.5, -0.5}; the
// largest magnitude 0.5 maps to 127. group4_ramp: the row sums 2, 4, 6, 8 halved are {1, 2, 3, 4}
// again, and times 127/4 they are 31.75, 63.5, 95.25 and 127.
TEST(Int8QuantizeRow, WorkedExamples) {
    const std::vector<RowCase> cases = {
        {"group4_unit", {1, 0, 0, 0}, 4, {127, 127, 127, -127}, 0.5f / 127.f},
        // 63.5 is a tie and goes to the even 64.
        {"group4_ramp", {1, 2, 3, 4}, 4, {32, 64, 95, 127}, 4.f / 127.f},
        {"no_rotation", {-2, 1, 0.5f, 0}, 0, {-127, 64, 32, 0}, 2.f / 127.f},
        {"zeros", {0, 0, 0, 0}, 4, {0, 0, 0, 0}, 0.f},
        {"clamp_min", {-1, 1, 0, 0}, 0, {-127, 127, 0, 0}, 1.f / 127.f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Prefilled with 99, a value none of the cases expects, so a byte left unwritten shows up,
        // also in the row of zeros.
        std::vector<int8_t> out(c.row.size(), 99);
        float s = ggml_i8_quantize_row(c.row.data(), (int64_t)c.row.size(), c.group, out.data());
        // Exact comparison: the scale must come from the same float division as the expected
        // constant, not merely be close.
        EXPECT_EQ(s, c.scale);
        EXPECT_EQ(out, c.bytes);
    }
}

// A group of one has the 1x1 matrix {1} and the factor 1/sqrt(1) = 1, so the rotation must leave
// the bits of the row alone.
TEST(Int8QuantizeRow, GroupOneEqualsNoRotation) {
    std::vector<float> row = random_vector(96, 3, -5.f, 5.f);
    std::vector<int8_t> a(96), b(96);
    float sa = ggml_i8_quantize_row(row.data(), 96, 1, a.data());
    float sb = ggml_i8_quantize_row(row.data(), 96, 0, b.data());
    EXPECT_EQ(sa, sb);
    EXPECT_EQ(a, b);
}

TEST(Int8Dot, ExactForLongRows) {
    // Extreme values over a length that is not a multiple of the vector width.
    std::vector<int8_t> a(1037), b(1037);
    // Summed in 64 bits, yet the result fits the int32_t it is compared as: at most 1037 * 127 *
    // 127 = 16725773.
    int64_t expect = 0;
    for (size_t i = 0; i < a.size(); i++) {
        // Large magnitudes of both signs, within -127..127. The first three products, 16129, 15876
        // and 15625, already sum to 47630, more than a signed 16-bit accumulator holds.
        a[i] = (int8_t)((i % 3 == 0) ? -127 : 127 - (int)(i % 50));
        b[i] = (int8_t)((i % 5 == 0) ? -127 : 127 - (int)(i % 17));
        expect += (int64_t)a[i] * b[i];
    }
    EXPECT_EQ(ggml_i8_dot(a.data(), b.data(), (int64_t)a.size()), (int32_t)expect);
}

TEST(Int8Layout, SizesOfQuantizedActivation) {
    struct Case {
        int64_t k, rows, rows_padded, scale_rows;
    };
    // Rows are padded to a multiple of 4, and one 4-byte scale per unpadded row is stored in whole
    // rows of k bytes. For k = 2 and 5 rows, 20 bytes of scales take 10 rows; for k = 64 and 3
    // rows, 12 bytes take one.
    for (const Case& c : {Case{64, 3, 4, 1}, Case{2, 5, 8, 10}, Case{16, 4, 4, 1}, Case{4, 1, 4, 1}}) {
        EXPECT_EQ(ggml_i8_rows_padded(c.rows), c.rows_padded);
        EXPECT_EQ(ggml_i8_scale_rows(c.k, c.rows), c.scale_rows);
    }
}

// Exposes a computed quantization node as floats: its k*rows_padded bytes,
// then the rows scales.
struct DumpInfo {
    int64_t k, rows;
};
void dump_quantized(ggml_tensor* dst, int ith, int, void* ud) {
    // One thread writes the whole output; any other returns at once, so there are no concurrent
    // writes to dst.
    if (ith != 0) return;
    const DumpInfo* info = (const DumpInfo*)ud;
    const ggml_tensor* q = dst->src[0];
    int64_t rp           = ggml_i8_rows_padded(info->rows);
    const int8_t* bytes  = (const int8_t*)q->data;
    float* out           = (float*)dst->data;
    for (int64_t i = 0; i < rp * info->k; i++) out[i] = (float)bytes[i];
    // The scales are floats stored behind the padded bytes of an I8 tensor, so their bits are
    // copied, not converted byte by byte as above.
    std::memcpy(out + rp * info->k, bytes + rp * info->k, sizeof(float) * (size_t)info->rows);
}

TEST(Int8QuantizeNode, LayoutPaddingAndScales) {
    const int64_t k = 64, rows = 5;
    TestRunner runner;
    std::vector<float> x = random_vector(k * rows, 11, -3.f, 3.f);
    sd::Tensor<float> xt({k, rows}, x);
    // Passed by address to the custom node and read while the graph computes, so it has to outlive
    // each run.
    DumpInfo info{k, rows};
    const int64_t rp = ggml_i8_rows_padded(rows);
    ASSERT_EQ(rp, 8);
    std::vector<float> first;
    for (int threads = 1; threads <= 4; threads++) {
        SCOPED_TRACE(threads);
        auto dumped = runner.run(
            [&](GGMLRunnerContext* ctx) {
                ggml_tensor* in = runner.make_input(xt);
                ggml_tensor* q  = ggml_quantize_i8_convrot(ctx->ggml_ctx, in, 16);
                EXPECT_EQ(q->ne[0], k);
                // Here 8 padded rows plus one row of 64 bytes that holds the 5 scales (20 bytes),
                // 9 in all.
                EXPECT_EQ(q->ne[1], rp + ggml_i8_scale_rows(k, rows));
                EXPECT_EQ(ggml_i8_node_group(q), 16);
                EXPECT_EQ(ggml_ext_op_kind(q), GGML_OP_QUANTIZE_I8_CONVROT);
                ggml_tensor* args[1] = {q};
                return ggml_custom_4d(ctx->ggml_ctx, GGML_TYPE_F32, rp * k + rows, 1, 1, 1, args, 1, dump_quantized,
                                      1, &info);
            },
            threads);
        ASSERT_TRUE(dumped.has_value());
        const auto& v = dumped->values();
        for (int64_t r = 0; r < rows; r++) {
            std::vector<int8_t> expect(k);
            // The node must equal the single-row function applied to each row on its own, scale
            // and bytes, whichever thread handled the row.
            float s = ggml_i8_quantize_row(x.data() + r * k, k, 16, expect.data());
            float got_scale;
            std::memcpy(&got_scale, &v[rp * k + r], sizeof(float));
            EXPECT_EQ(got_scale, s);
            for (int64_t i = 0; i < k; i++) EXPECT_EQ(v[r * k + i], (float)expect[i]);
        }
        // Rows 5 to 7, bytes 320 to 511, belong to no input row and must be zero rather than
        // leftover memory.
        for (int64_t i = rows * k; i < rp * k; i++) EXPECT_EQ(v[i], 0.f) << "padding byte " << i;
        if (threads == 1) first = v;
        EXPECT_EQ(v, first);
    }
}

// Quantizes on the host with the independent rotation (computed in F32 in
// the same operation order as the definition) and builds the exact product.
std::vector<float> reference_product(const std::vector<float>& x, int64_t k, int64_t rows,
                                     const std::vector<int8_t>& w, int64_t n, const std::vector<float>& ws,
                                     const std::vector<float>* bias, int g) {
    std::vector<float> out((size_t)(rows * n));
    for (int64_t r = 0; r < rows; r++) {
        std::vector<float> v(x.begin() + r * k, x.begin() + (r + 1) * k);
        // Group 0 skips the rotation. Group 1 enters, but scales by 1 and runs no butterfly stage,
        // so both give the same values.
        if (g > 0) {
            for (int64_t s = 0; s < k; s += g) {
                // F32 butterfly, smallest stride first, scaling first.
                float sc = 1.0f / sqrtf((float)g);
                for (int i = 0; i < g; i++) v[s + i] *= sc;
                for (int e = 1; e < g; e *= 4)
                    for (int b = 0; b < g; b += 4 * e)
                        for (int j = b; j < b + e; j++) {
                            // All four values are read before any is written, since the stage
                            // works in place. The signs below are the rows of H4, and the
                            // bracketing fixes the order of the float additions, which the exact
                            // comparison in the tests depends on. For g = 16, stage e = 1 combines
                            // neighbours and stage e = 4 combines j, j + 4, j + 8 and j + 12.
                            float a = v[s + j], p = v[s + j + e], c = v[s + j + 2 * e], d = v[s + j + 3 * e];
                            v[s + j]         = ((a + p) + c) - d;
                            v[s + j + e]     = ((a + p) - c) + d;
                            v[s + j + 2 * e] = ((a - p) + c) + d;
                            v[s + j + 3 * e] = ((p - a) + c) + d;
                        }
            }
        }
        float m = 0.f;
        for (float f : v) m = m > std::fabs(f) ? m : std::fabs(f);
        float scale = m / 127.f;
        std::vector<int> q(k, 0);
        // A row of zeros has scale 0: its inverse would be infinite, so q stays zero and the
        // output becomes the bias alone.
        if (scale != 0.f) {
            float inv = 1.f / scale;
            for (int64_t i = 0; i < k; i++) {
                // Multiplies by the inverse instead of dividing, which can round differently;
                // lrintf takes ties to even in the default rounding mode.
                long qi = lrintf(v[i] * inv);
                q[i]    = (int)std::max(-127L, std::min(127L, qi));
            }
        }
        for (int64_t j = 0; j < n; j++) {
            // The integer sum is exact: for k = 64 it stays within 64 * 127 * 127 = 1032256, which
            // a float also represents exactly. Rounding starts only with the multiplications by
            // the two scales.
            int32_t acc = 0;
            for (int64_t i = 0; i < k; i++) acc += q[i] * w[j * k + i];
            float val = scale * (float)acc;
            val       = val * ws[j];
            if (bias) val = val + (*bias)[j];
            out[r * n + j] = val;
        }
    }
    return out;
}

// A runner with an I8 weight of n rows of k values, one scale and one bias per row, plus host
// copies of all three from which reference_product computes the expected result.
struct MulMatFixture {
    TestRunner runner;
    ggml_tensor* w  = nullptr;
    ggml_tensor* ws = nullptr;
    ggml_tensor* b  = nullptr;
    std::vector<int8_t> wv;
    std::vector<float> wsv, bv;

    MulMatFixture(int64_t k, int64_t n) {
        w  = ggml_new_tensor_2d(runner.params_ctx, GGML_TYPE_I8, k, n);
        ws = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, n);
        b  = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, n);
        // The tensors are created before this call, which gives them storage, and filled after it.
        runner.alloc_params();
        std::vector<float> wf = random_vector(k * n, 5, -127.f, 127.f);
        wv.resize(wf.size());
        for (size_t i = 0; i < wf.size(); i++) {
            // Rounded in place, so that the floats written to the tensor and the bytes kept in wv
            // are the same integers.
            wf[i] = std::round(wf[i]);
            wv[i] = (int8_t)wf[i];
        }
        set_tensor_f32(w, wf);
        wsv = random_vector(n, 6, 0.001f, 0.01f);
        bv  = random_vector(n, 8);
        set_tensor_f32(ws, wsv);
        set_tensor_f32(b, bv);
    }
};

TEST(Int8MulMat, MatchesReferenceForGroupsAndThreads) {
    const int64_t k = 64, n = 24, rows = 5;
    auto wm = std::make_shared<RecordingWeightManager>();
    MulMatFixture f(k, n);
    f.runner.weight_manager = wm;
    std::vector<float> x = random_vector(k * rows, 21, -4.f, 4.f);
    x[k * 2 + 0] = 0.f;  // keep one ordinary row, and make row 4 all zeros
    for (int64_t i = 0; i < k; i++) x[4 * k + i] = 0.f;
    sd::Tensor<float> xt({k, rows}, x);
    for (int g : {0, 1, 4, 16, 64}) {
        for (bool prequantize : {false, true}) {
            // The quantization builder refuses group 0 (see BuilderChecks), so the unrotated case
            // is run only with float input.
            if (prequantize && g == 0) continue;
            auto ref = reference_product(x, k, rows, f.wv, n, f.wsv, &f.bv, g);
            std::vector<float> first;
            for (int threads = 1; threads <= 4; threads++) {
                SCOPED_TRACE(testing::Message() << "group " << g << " prequantize " << prequantize << " threads "
                                                << threads);
                auto y = f.runner.run(
                    [&](GGMLRunnerContext* ctx) {
                        ggml_tensor* in = f.runner.make_input(xt);
                        // The product takes either the floats, which it then has to quantize
                        // itself, or an already quantized node with the same group. Both paths are
                        // held to the same reference.
                        ggml_tensor* q  = prequantize ? ggml_quantize_i8_convrot(ctx->ggml_ctx, in, g) : in;
                        return ggml_mul_mat_i8_tensorwise(ctx->ggml_ctx, f.w, q, f.ws, f.b, g);
                    },
                    threads);
                ASSERT_TRUE(y.has_value());
                ASSERT_EQ(y->shape(), (std::vector<int64_t>{n, rows}));
                // Exact equality, not a tolerance: the reference repeats the float operations in
                // the same order.
                EXPECT_EQ(y->values(), ref);
                // The all-zero row gives the bias.
                for (int64_t j = 0; j < n; j++) EXPECT_EQ(y->values()[4 * n + j], f.bv[j]);
                if (threads == 1) first = y->values();
                EXPECT_EQ(y->values(), first);
            }
        }
    }
}

TEST(Int8MulMat, BatchedInputShape) {
    const int64_t k = 16, n = 8;
    auto wm = std::make_shared<RecordingWeightManager>();
    MulMatFixture f(k, n);
    f.runner.weight_manager = wm;
    std::vector<float> x = random_vector(k * 7 * 3 * 2, 4);
    sd::Tensor<float> xt({k, 7, 3, 2}, x);
    for (bool prequantize : {false, true}) {
        auto y = f.runner.run([&](GGMLRunnerContext* ctx) {
            ggml_tensor* in = f.runner.make_input(xt);
            ggml_tensor* q  = prequantize ? ggml_quantize_i8_convrot(ctx->ggml_ctx, in, 4) : in;
            ggml_tensor* r  = ggml_mul_mat_i8_tensorwise(ctx->ggml_ctx, f.w, q, f.ws, nullptr, 4);
            // Only the first dimension changes, from k to n. The row count is 7 also for a
            // quantized input, whose padding must not show in the result.
            EXPECT_EQ(r->ne[0], n);
            EXPECT_EQ(r->ne[1], 7);
            EXPECT_EQ(r->ne[2], 3);
            EXPECT_EQ(r->ne[3], 2);
            return r;
        });
        ASSERT_TRUE(y.has_value());
        // The reference sees the batch as one matrix of 7 * 3 * 2 = 42 rows, in memory order.
        EXPECT_EQ(y->values(), reference_product(x, k, 42, f.wv, n, f.wsv, nullptr, 4));
    }
}

using Int8DeathTest = ::testing::Test;

TEST(Int8DeathTest, BuilderChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // no_alloc is true: the tensors have shapes and types but no data, which is enough because
    // nothing is computed here.
    ggml_init_params p{ggml_tensor_overhead() * 64, nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* x    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 3);
    ggml_tensor* w    = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, 32, 4);
    ggml_tensor* ws   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* ws5  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5);
    ggml_tensor* xi8  = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, 32, 5);
    // Groups 2 and 8 both divide the row length 32, so the refusal is for not being a power of 4.
    EXPECT_DEATH(ggml_quantize_i8_convrot(ctx, x, 2), "n == 1");
    EXPECT_DEATH(ggml_quantize_i8_convrot(ctx, x, 8), "n == 1");
    EXPECT_DEATH(ggml_quantize_i8_convrot(ctx, x, 0), "group_size > 0");
    // 64 is a power of 4 but larger than the row length 32; the same assertion as for group 0
    // rejects it.
    EXPECT_DEATH(ggml_quantize_i8_convrot(ctx, x, 64), "group_size > 0");
    EXPECT_DEATH(ggml_mul_mat_i8_tensorwise(ctx, w, x, ws, nullptr, 8), "n == 0 \\|\\| n == 1");
    EXPECT_DEATH(ggml_mul_mat_i8_tensorwise(ctx, w, x, ws, nullptr, 2), "n == 0 \\|\\| n == 1");
    // The type and width fit, but a plain I8 tensor does not come from the quantization operation,
    // so it is refused as input.
    EXPECT_DEATH(ggml_mul_mat_i8_tensorwise(ctx, w, xi8, ws, nullptr, 0),
                 "input->op == GGML_OP_QUANTIZE_I8_CONVROT");
    EXPECT_DEATH(ggml_mul_mat_i8_tensorwise(ctx, w, x, ws5, nullptr, 0), "ggml_nelements\\(weight_scale\\)");
    EXPECT_DEATH(ggml_mul_mat_i8_tensorwise(ctx, x, x, ws, nullptr, 0), "weight->type == GGML_TYPE_I8");
    // Builders accept group 1, and group 0 for the product.
    EXPECT_NE(ggml_quantize_i8_convrot(ctx, x, 1), nullptr);
    EXPECT_NE(ggml_mul_mat_i8_tensorwise(ctx, w, x, ws, nullptr, 0), nullptr);
    ggml_free(ctx);
}

TEST(Int8DeathTest, KernelRefusesBatchedWeight) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto wm = std::make_shared<RecordingWeightManager>();
            TestRunner runner(wm);
            ggml_tensor* w        = ggml_new_tensor_3d(runner.params_ctx, GGML_TYPE_I8, 16, 4, 2);
            ggml_tensor* ws       = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, 4);
            runner.alloc_params();
            sd::Tensor<float> xt({16, 3, 2});
            runner.run([&](GGMLRunnerContext* ctx) {
                // Input and weight both have 2 in the third dimension, so the expected failure is
                // the batched weight itself and not a mismatch between the two.
                return ggml_mul_mat_i8_tensorwise(ctx->ggml_ctx, w, runner.make_input(xt), ws, nullptr, 0);
            });
        },
        "src0->ne\\[2\\] == 1 && src0->ne\\[3\\] == 1");
}

}  // namespace
