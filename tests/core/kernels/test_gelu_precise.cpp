// The one-pass activations of the CPU backend (tanh GELU, quick GELU, the
// sigmoid gate) against the forms built from ggml's elementwise operations,
// over shapes that leave threads partial blocks, value ranges up to
// saturation and thread counts; and which form a graph gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "core/kernels/ggml_gelu_precise.h"
#include "core/kernels/graph_backend.h"
#include "core/graph/graph_test_util.h"
#include "core/kernels/fused_rows_test_util.h"

using namespace graph_test;

namespace {

struct GeluCase {
    const char* name;
    std::vector<int64_t> shape;
    float range;  // values drawn from [-range, range]
};

const GeluCase kCases[] = {
    {"one value", {1}, 3.f},
    {"odd row", {37}, 3.f},
    {"rows of 17, batch 3", {17, 5, 3}, 4.f},
    {"one cache block per thread and a tail", {16, 3, 1, 1}, 2.f},
    {"4-D", {9, 4, 3, 2}, 6.f},
    {"saturated tanh", {64, 3}, 30.f},
    {"many values over the range where tanh bends", {1001, 3}, 8.f},
};

// An activation built by build(ctx, inputs) from ggml's operations (an
// unmarked context) and as the one pass on 1, 3 and 8 threads: checks that
// the one pass is a node of `kind` of the same shape, then check(one pass,
// built form) per thread count.
using ActivationBuild = std::function<ggml_tensor*(ggml_context*, const std::vector<ggml_tensor*>&)>;
void compare_forms(const std::vector<sd::Tensor<float>>& inputs, const ActivationBuild& build, int kind,
                   const std::function<void(const sd::Tensor<float>&, const sd::Tensor<float>&)>& check) {
    // The node's kind is read while its runner (and graph) still exist.
    auto run = [&](bool marked, int threads, int* node_kind) {
        TestRunner runner;
        runner.alloc_params();
        ggml_tensor* node = nullptr;
        auto out          = runner.run(
            [&](GGMLRunnerContext* ctx) {
                if (!marked) ggml_ext_mark_cpu_context(ctx->ggml_ctx, false);
                std::vector<ggml_tensor*> in;
                for (const auto& t : inputs) in.push_back(runner.make_input(t));
                node = build(ctx->ggml_ctx, in);
                return node;
            },
            threads);
        *node_kind = node != nullptr ? ggml_ext_op_kind(node) : -1;
        return out;
    };
    int node_kind  = -1;
    const auto ref = run(false, 2, &node_kind);
    ASSERT_TRUE(ref.has_value());
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        const auto got = run(true, threads, &node_kind);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(node_kind, kind);
        ASSERT_EQ(got->shape(), ref->shape());
        check(*got, *ref);
    }
}

TEST(GeluPreciseRows, MatchesElementwiseForm) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        size_t n = 1;
        for (int64_t d : c.shape) n *= static_cast<size_t>(d);
        const sd::Tensor<float> x(c.shape, random_vector(n, 41, -c.range, c.range));
        compare_forms(
            {x}, [](ggml_context* g, const std::vector<ggml_tensor*>& in) { return ggml_ext_gelu_precise(g, in[0]); },
            GGML_OP_GELU_PRECISE_ROWS, [&](const sd::Tensor<float>& got, const sd::Tensor<float>& ref) {
                // Same steps; ggml may fuse the multiply-add of its scale-
                // and-shift step, which moves a result by an ulp or two.
                for (size_t i = 0; i < n; i++) {
                    const float r = ref.values()[i];
                    ASSERT_NEAR(got.values()[i], r, 1e-6f * std::max(1.f, std::fabs(r))) << "element " << i;
                }
            });
    }
}

// Against the formula in double precision: within a few F32 rounding steps
// of the result's size (at least of 1: near zero the steps of the cubic
// term dominate), over the values where tanh bends and beyond.
TEST(GeluPreciseRows, MatchesDoublePrecisionFormula) {
    const size_t n = 4099;
    const sd::Tensor<float> x({static_cast<int64_t>(n)}, random_vector(n, 43, -9.f, 9.f));
    TestRunner runner;
    runner.alloc_params();
    auto got = runner.run(
        [&](GGMLRunnerContext* ctx) { return ggml_ext_gelu_precise(ctx->ggml_ctx, runner.make_input(x)); }, 3);
    ASSERT_TRUE(got.has_value());
    double worst = 0;
    for (size_t i = 0; i < n; i++) {
        const double v = x.values()[i];
        const double r = 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));
        worst          = std::max(worst, std::fabs(got->values()[i] - r) / std::max(1.0, std::fabs(r)));
    }
    EXPECT_LE(worst, 2e-7);
}

TEST(GeluPreciseRows, Choice) {
    ggml_init_params p{};
    p.mem_size      = 64 * ggml_tensor_overhead();
    p.no_alloc      = true;
    ggml_context* g = ggml_init(p);
    ggml_tensor* x  = ggml_new_tensor_2d(g, GGML_TYPE_F32, 8, 6);
    ggml_tensor* xt = ggml_transpose(g, x);
    struct {
        const char* what;
        bool marked;
        ggml_tensor* x;
        bool one_pass;
    } cases[] = {
        {"marked context, contiguous", true, x, true},
        {"unmarked context", false, x, false},
        {"transposed view", true, xt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_ext_mark_cpu_context(g, c.marked);
        EXPECT_EQ(ggml_ext_op_kind(ggml_ext_gelu_precise(g, c.x)) == GGML_OP_GELU_PRECISE_ROWS, c.one_pass);
    }
    ggml_ext_mark_cpu_context(g, false);
    ggml_free(g);
}

// The product input written in one pass, a's rows then the GELU of x's
// rows, against the concatenation of a with the one-pass GELU of x's
// contiguous copy, bit for bit on 1, 3 and 8 threads: x as a view into a
// wider projection (rows apart in memory, at an offset), a as a plain
// tensor, batches of rows.
TEST(ConcatGeluPreciseRows, MatchesConcatenatedGelu) {
    struct Case {
        const char* name;
        int64_t na, nx, wide, offset;  // x: nx of each `wide`-float row from `offset`
        int64_t rows, batch;
        float range;
    };
    const Case cases[] = {
        {"one row", 3, 5, 5, 0, 1, 1, 3.f},
        {"x a middle slice of wider rows", 16, 37, 60, 12, 7, 1, 6.f},
        {"rows in batches", 9, 20, 33, 13, 5, 3, 4.f},
        {"more threads than rows, saturated values", 4, 48, 64, 16, 2, 1, 40.f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n_in = static_cast<size_t>(c.wide * c.rows * c.batch);
        const sd::Tensor<float> a({c.na, c.rows, c.batch},
                                  random_vector(static_cast<size_t>(c.na * c.rows * c.batch), 51, -c.range, c.range));
        const sd::Tensor<float> h({c.wide, c.rows, c.batch}, random_vector(n_in, 53, -c.range, c.range));
        auto build = [&](bool fused, TestRunner& runner, ggml_context* g) {
            ggml_tensor* at = runner.make_input(a);
            ggml_tensor* ht = runner.make_input(h);
            ggml_tensor* x  = ggml_view_3d(g, ht, c.nx, c.rows, c.batch, ht->nb[1], ht->nb[2],
                                           static_cast<size_t>(c.offset) * sizeof(float));
            return fused ? ggml_concat_gelu_precise_rows(g, at, x)
                         : ggml_concat(g, at, ggml_ext_gelu_precise(g, ggml_cont(g, x)), 0);
        };
        qd_test::expect_fused_gives_unfused_bits(build, GGML_OP_CONCAT_GELU_PRECISE_ROWS);
    }
}

TEST(ConcatGeluPreciseRows, Supported) {
    ggml_init_params p{};
    p.mem_size      = 64 * ggml_tensor_overhead();
    p.no_alloc      = true;
    ggml_context* g = ggml_init(p);
    ggml_tensor* a  = ggml_new_tensor_2d(g, GGML_TYPE_F32, 8, 6);
    ggml_tensor* x  = ggml_new_tensor_2d(g, GGML_TYPE_F32, 5, 6);
    struct {
        const char* what;
        ggml_tensor* x;
        bool supported;
    } cases[] = {
        {"rows of both", x, true},
        {"strided rows of x", ggml_view_2d(g, a, 3, 6, a->nb[1], 2 * sizeof(float)), true},
        {"other row count", ggml_new_tensor_2d(g, GGML_TYPE_F32, 5, 4), false},
        {"transposed x", ggml_transpose(g, ggml_new_tensor_2d(g, GGML_TYPE_F32, 6, 5)), false},
        {"F16 x", ggml_new_tensor_2d(g, GGML_TYPE_F16, 5, 6), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ggml_concat_gelu_precise_rows_supported(a, c.x), c.supported);
    }
    ggml_free(g);
}

// The sigmoid forms, each against its form from ggml's operations and
// against its formula in double precision.
struct SigmoidForm {
    const char* name;
    int kind;
    // Builds the form on x (and the gate g where it has one).
    std::function<ggml_tensor*(ggml_context*, ggml_tensor*, ggml_tensor*)> build;
    std::function<double(double, double)> formula;
};

const SigmoidForm kSigmoidForms[] = {
    {"quick GELU", GGML_OP_GELU_QUICK_ROWS,
     [](ggml_context* g, ggml_tensor* x, ggml_tensor*) { return ggml_ext_gelu_quick_precise(g, x); },
     [](double x, double) { return x / (1.0 + std::exp(-1.702 * x)); }},
    {"sigmoid gate", GGML_OP_SIGMOID_GATE_ROWS,
     [](ggml_context* g, ggml_tensor* x, ggml_tensor* gate) { return ggml_ext_sigmoid_gate(g, gate, x); },
     [](double x, double gate) { return x / (1.0 + std::exp(-gate)); }},
};

TEST(SigmoidRows, MatchElementwiseFormsAndFormula) {
    for (const auto& form : kSigmoidForms) {
        SCOPED_TRACE(form.name);
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.name);
            size_t n = 1;
            for (int64_t d : c.shape) n *= static_cast<size_t>(d);
            const sd::Tensor<float> x(c.shape, random_vector(n, 47, -c.range, c.range));
            const sd::Tensor<float> gate(c.shape, random_vector(n, 53, -c.range, c.range));
            compare_forms({x, gate},
                          [&](ggml_context* g, const std::vector<ggml_tensor*>& in) { return form.build(g, in[0], in[1]); },
                          form.kind, [&](const sd::Tensor<float>& got, const sd::Tensor<float>& ref) {
                              // Both within a few F32 rounding steps of the
                              // formula (the built form multiplies by a
                              // rounded sigmoid, the one pass divides by
                              // 1 + exp).
                              for (size_t i = 0; i < n; i++) {
                                  const double want = form.formula(x.values()[i], gate.values()[i]);
                                  const double tol  = 4e-7 * std::max(1.0, std::fabs(want));
                                  ASSERT_NEAR(got.values()[i], want, tol) << "element " << i;
                                  ASSERT_NEAR(ref.values()[i], want, tol) << "element " << i;
                              }
                          });
        }
    }
}

TEST(SigmoidRows, Choice) {
    ggml_init_params p{};
    p.mem_size      = 64 * ggml_tensor_overhead();
    p.no_alloc      = true;
    ggml_context* g = ggml_init(p);
    ggml_tensor* x  = ggml_new_tensor_2d(g, GGML_TYPE_F32, 8, 6);
    ggml_tensor* y  = ggml_new_tensor_2d(g, GGML_TYPE_F32, 8, 6);
    // Every other row: rows contiguous, the whole not.
    ggml_tensor* xs = ggml_view_2d(g, x, 8, 3, 2 * x->nb[1], 0);
    ggml_tensor* row = ggml_new_tensor_2d(g, GGML_TYPE_F32, 8, 1);
    struct {
        const char* what;
        bool marked;
        ggml_tensor* x;
        ggml_tensor* gate;
        bool quick_one_pass, gate_one_pass;
    } cases[] = {
        {"marked context, contiguous", true, x, y, true, true},
        {"unmarked context", false, x, y, false, false},
        {"strided rows", true, xs, xs, false, false},
        {"gate broadcast over rows", true, x, row, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_ext_mark_cpu_context(g, c.marked);
        EXPECT_EQ(ggml_ext_op_kind(ggml_ext_gelu_quick_precise(g, c.x)) == GGML_OP_GELU_QUICK_ROWS, c.quick_one_pass);
        ggml_tensor* out = ggml_ext_sigmoid_gate(g, c.gate, c.x);
        EXPECT_EQ(ggml_ext_op_kind(out) == GGML_OP_SIGMOID_GATE_ROWS, c.gate_one_pass);
        EXPECT_TRUE(ggml_are_same_shape(out, c.x));
    }
    ggml_ext_mark_cpu_context(g, false);
    ggml_free(g);
}

}  // namespace
