// The fused layer norm with scale and shift against a double-precision
// reference and against the LayerNorm layer's form built from ggml's
// operations (norm, mul, add): row widths below, at and past the vector
// width, rows far from zero mean, inputs whose rows have gaps, no bias,
// several thread counts; and where the layer takes it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/kernels/ggml_layer_norm_rows.h"
#include "core/kernels/graph_backend.h"
#include "core/graph/graph_test_util.h"

using namespace graph_test;

namespace {

// The first of each case's rows * batch rows starts at float 0 and the next ones follow width +
// gap floats apart: width 333 with gap 5 puts row r at float 338 * r. Each row is normalized on
// its own.
struct LayerNormCase {
    const char* name;
    int64_t width, rows, batch;
    bool bias;
    float offset;  // added to the inputs: a mean far from zero
    int64_t gap;   // floats between rows past the width (input is a view)
};

const LayerNormCase kCases[] = {
    {"one value per row", 1, 5, 1, true, 0.f, 0},
    {"narrower than the vector width", 7, 9, 2, true, 0.f, 0},
    {"exactly one vector", 16, 3, 1, true, 0.f, 0},
    {"one past a vector, no bias", 17, 6, 1, false, 0.f, 0},
    {"transformer width, offset rows", 320, 13, 2, true, 40.f, 0},
    {"odd width, rows with gaps", 333, 7, 1, true, -3.f, 5},
};

// Double-precision layer norm of one row.
std::vector<double> reference_rows(const std::vector<float>& x, int64_t width, int64_t stride, int64_t rows, float eps,
                                   const std::vector<float>& w, const std::vector<float>* b) {
    // The result is packed, width values per row with the gaps left out, so its index i lines up
    // with the layer's output and not with x.
    std::vector<double> out;
    for (int64_t r = 0; r < rows; r++) {
        const float* row = x.data() + r * stride;
        double mean = 0.0, var = 0.0;
        for (int64_t i = 0; i < width; i++) mean += row[i];
        mean /= static_cast<double>(width);
        for (int64_t i = 0; i < width; i++) var += (row[i] - mean) * (row[i] - mean);
        // The squares are divided by width, not width - 1, so a row of one value has variance 0
        // instead of a division by zero.
        var /= static_cast<double>(width);
        for (int64_t i = 0; i < width; i++) {
            // eps is added to the variance under the root, which keeps the divisor above zero for
            // constant rows. With width 1 the quotient is 0 / sqrt(1e-5) = 0, and the output is
            // the shift alone.
            out.push_back((row[i] - mean) / std::sqrt(var + eps) * w[i] + (b != nullptr ? (*b)[i] : 0.0f));
        }
    }
    return out;
}

TEST(LayerNormRows, AgainstReferenceAndGgmlOperations) {
    const float eps = 1e-5f;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Batches follow one another at the same stride, so the reference can treat them as more
        // rows: 13 rows in 2 batches are 26 rows.
        const int64_t stride = c.width + c.gap, nrows = c.rows * c.batch;
        auto xv = random_vector(static_cast<size_t>(stride * nrows), 61);
        // The gap floats are filled and offset too, so a kernel that reads them as part of a row
        // gets another mean.
        for (auto& v : xv) v += c.offset;
        const sd::Tensor<float> x({stride, c.rows, c.batch}, xv);
        const auto wv = random_vector(static_cast<size_t>(c.width), 62);
        const auto bv = random_vector(static_cast<size_t>(c.width), 63);
        const auto ref = reference_rows(xv, c.width, stride, nrows, eps, wv, c.bias ? &bv : nullptr);
        OrderedMap<std::string, TensorStorage> storage;
        std::optional<sd::Tensor<float>> ggml_ops;
        // The unmarked pass has to come first: it fills ggml_ops, which the fused passes compare
        // against.
        for (int marked = 0; marked < 2; marked++) {
            // Four threads on the case with 3 rows cover having more threads than rows.
            for (int threads : {1, 3, 4}) {
                // One single-threaded run of ggml's operations serves as the comparison for all
                // three fused runs.
                if (marked == 0 && threads > 1) continue;
                SCOPED_TRACE(testing::Message() << (marked ? "fused" : "ggml operations") << ", " << threads
                                                << " threads");
                auto wm = std::make_shared<RecordingWeightManager>();
                TestRunner runner(wm);
                LayerNorm norm(c.width, eps, true, c.bias);
                // The order matters: init creates the parameters, alloc_params gives them memory,
                // and only then can their values be written.
                norm.init(runner.params_ctx, storage, "n");
                runner.alloc_params();
                set_tensor_f32(norm.params["weight"], wv);
                if (c.bias) set_tensor_f32(norm.params["bias"], bv);
                // Starts at a value that neither form expects, so the check below fails if the
                // lambda never sets it.
                int fused = -1;
                auto got  = runner.run(
                    [&](GGMLRunnerContext* ctx) {
                        // An unmarked context gets the form built from
                        // ggml's operations.
                        if (!marked) ggml_ext_mark_cpu_context(ctx->ggml_ctx, false);
                        ggml_tensor* in = runner.make_input(x);
                        if (c.gap > 0) {
                            in = ggml_view_3d(ctx->ggml_ctx, in, c.width, c.rows, c.batch, in->nb[1], in->nb[2], 0);
                            // The ggml form gets a packed copy of the same values instead.
                            if (!marked) in = ggml_cont(ctx->ggml_ctx, in);
                        }
                        ggml_tensor* y     = norm.forward(ctx, in);
                        // This graph is only built to count the nodes that y depends on; the
                        // runner computes from the returned y.
                        ggml_cgraph* probe = ggml_new_graph(ctx->ggml_ctx);
                        ggml_build_forward_expand(probe, y);
                        fused = count_nodes(probe, GGML_OP_LAYER_NORM_AFFINE);
                        return y;
                    },
                    threads);
                ASSERT_TRUE(got.has_value());
                ASSERT_EQ(got->numel(), static_cast<int64_t>(ref.size()));
                // marked doubles as the expected node count: 0 for ggml's operations, exactly 1
                // for the fused form.
                EXPECT_EQ(fused, marked);
                double err = 0.0;
                for (size_t i = 0; i < ref.size(); i++) {
                    err = std::max(err, std::fabs(got->data()[i] - ref[i]));
                }
                // Outputs are of order 1..3; an offset of 40 costs the
                // F32 input itself ~4e-6 of relative precision.
                EXPECT_LT(err, c.offset != 0.f ? 2e-5 : 2e-6);
                if (!marked) {
                    ggml_ops = got;
                } else {
                    EXPECT_LT(max_abs_diff(got->values(), ggml_ops->values()), c.offset != 0.f ? 2e-5f : 2e-6f);
                }
            }
        }
    }
}

// Each refused row of the table differs from the supported one in a single property, so a wrong
// answer points at the check concerned.
TEST(LayerNormRows, RefusesWhatItDoesNotHandle) {
    GraphProbe g;
    struct Case {
        const char* name;
        ggml_type x_type, w_type;
        int64_t width, wn, bn;
        bool ok;
    };
    const Case cases[] = {
        {"supported", GGML_TYPE_F32, GGML_TYPE_F32, 8, 8, 8, true},
        {"F16 input", GGML_TYPE_F16, GGML_TYPE_F32, 8, 8, 8, false},
        {"F16 weight", GGML_TYPE_F32, GGML_TYPE_F16, 8, 8, 8, false},
        {"weight of another width", GGML_TYPE_F32, GGML_TYPE_F32, 8, 7, 8, false},
        {"bias of another width", GGML_TYPE_F32, GGML_TYPE_F32, 8, 8, 9, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ggml_tensor* x = ggml_new_tensor_2d(g.ctx, c.x_type, c.width, 3);
        ggml_tensor* w = ggml_new_tensor_1d(g.ctx, c.w_type, c.wn);
        ggml_tensor* b = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, c.bn);
        EXPECT_EQ(ggml_layer_norm_affine_supported(x, w, b), c.ok);
    }
    ggml_tensor* x = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, 8, 3);
    ggml_tensor* w = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, 8);
    // The shift may be absent, but the scale may not.
    EXPECT_TRUE(ggml_layer_norm_affine_supported(x, w, nullptr)) << "no bias";
    EXPECT_FALSE(ggml_layer_norm_affine_supported(x, nullptr, nullptr)) << "no weight";
    // Transposing the 8 x 3 tensor gives rows of 3 values that lie 32 bytes apart. The weight has
    // 3 values to match, so the refusal has to come from the layout and not from a width mismatch.
    ggml_tensor* t = ggml_transpose(g.ctx, x);
    EXPECT_FALSE(ggml_layer_norm_affine_supported(t, ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, 3), nullptr))
        << "columns instead of rows";
}

}  // namespace
