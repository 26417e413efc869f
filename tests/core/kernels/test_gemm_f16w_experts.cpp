// The routed expert product against a double-precision product of the
// weight as stored and against ggml's expert product, for every kernel
// variant the machine runs and 1, 3 and 8 threads, over one to 32 experts,
// one to four slots per token, activations shared by the slots or one row
// per slot, routings that leave experts without rows or give one expert
// rows over several work chunks, depths that split into uneven blocks, the
// expert biases, ids that name no expert; over the weight types it widens;
// and the choice made by the graph helper.
#include <gtest/gtest.h>

#include <cmath>

#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/gemm/gemm_f16w_experts.h"
#include "core/kernels/gemm_test_util.h"
#include "core/graph/graph_test_util.h"

using namespace graph_test;

namespace {

enum class Routing {
    spread,  // every expert gets rows
    skewed,  // the first quarter of the experts get all rows, the rest none
    stray,   // as spread, but some ids name no expert
};

struct ExpertCase {
    const char* name;
    int64_t K, M, E, U, B, T;  // weight [K, M, E], activations [K, B, T], ids [U, T]
    Routing routing;
    bool bias;
};

const ExpertCase kCases[] = {
    {"one expert, one slot", 16, 8, 1, 1, 1, 20, Routing::spread, false},
    {"four experts, shared rows, depth one past a block", 161, 33, 4, 2, 1, 30, Routing::skewed, true},
    {"four experts, one row per slot", 40, 19, 4, 2, 2, 25, Routing::spread, false},
    {"32 experts, four slots, most without rows", 96, 40, 32, 4, 1, 24, Routing::skewed, true},
    {"32 experts, four slots, uneven depth blocks", 333, 70, 32, 4, 4, 50, Routing::spread, false},
    {"rows of one expert over several chunks", 64, 300, 4, 1, 1, 500, Routing::skewed, true},
    {"ids naming no expert", 24, 16, 4, 2, 1, 14, Routing::stray, true},
};

std::vector<int> route(const ExpertCase& c) {
    std::vector<int> ids(static_cast<size_t>(c.U * c.T));
    for (int64_t t = 0; t < c.T; t++) {
        const int64_t base = c.routing == Routing::skewed ? (t * t * 3) % std::max<int64_t>(1, c.E / 4) : (t * 5) % c.E;
        for (int64_t u = 0; u < c.U; u++) {
            int64_t e = (base + u) % c.E;
            if (c.routing == Routing::stray && t % 3 == 1 && u == 0) e = t % 2 == 0 ? c.E : -1;
            ids[t * c.U + u] = static_cast<int>(e);
        }
    }
    return ids;
}

// y[t][u][m] = sum_k w[e][m][k] x[t][u % B][k] + bias[e][m] in double, e =
// ids[t][u]; zero rows for ids naming no expert. Also the error bound of a
// product whose activations are rounded to F16 (half a unit of 2^-10).
struct Reference {
    std::vector<double> y, f16_bound;
};

Reference reference(const ExpertCase& c, const std::vector<float>& w, const std::vector<float>& x,
                    const std::vector<int>& ids, const std::vector<float>* bias) {
    Reference r;
    r.y.assign(static_cast<size_t>(c.M * c.U * c.T), 0.0);
    r.f16_bound = r.y;
    for (int64_t t = 0; t < c.T; t++) {
        for (int64_t u = 0; u < c.U; u++) {
            const int e = ids[t * c.U + u];
            if (e < 0 || e >= c.E) continue;
            const float* xr = x.data() + (t * c.B + u % c.B) * c.K;
            for (int64_t m = 0; m < c.M; m++) {
                const float* wr = w.data() + (e * c.M + m) * c.K;
                double s = 0, a = 0;
                for (int64_t k = 0; k < c.K; k++) {
                    s += double(wr[k]) * xr[k];
                    a += std::fabs(double(wr[k]) * xr[k]);
                }
                const size_t o = static_cast<size_t>((t * c.U + u) * c.M + m);
                r.y[o]         = s + (bias != nullptr ? (*bias)[e * c.M + m] : 0.0f);
                r.f16_bound[o] = a * std::ldexp(1.0, -11);
            }
        }
    }
    return r;
}

// One expert product: ours (custom nodes) or ggml's (with ggml_add_id for
// the bias).
std::optional<sd::Tensor<float>> run_experts(ggml_type type, const StoredWeight& sw, const ExpertCase& c,
                                             const std::vector<float>& x, const std::vector<int>& ids,
                                             const std::vector<float>* bias, bool ours, int threads) {
    auto wm = std::make_shared<RecordingWeightManager>();  // the runner holds it weakly
    TestRunner runner(wm);
    ggml_tensor* wt = ggml_new_tensor_3d(runner.params_ctx, type, c.K, c.M, c.E);
    ggml_tensor* bt = bias != nullptr ? ggml_new_tensor_2d(runner.params_ctx, GGML_TYPE_F32, c.M, c.E) : nullptr;
    runner.alloc_params();
    ggml_backend_tensor_set(wt, sw.bytes.data(), 0, sw.bytes.size());
    if (bt != nullptr) set_tensor_f32(bt, *bias);
    const sd::Tensor<float> xt({c.K, c.B, c.T}, x);
    const sd::Tensor<int> it({c.U, c.T}, ids);
    return runner.run(
        [&](GGMLRunnerContext* ctx) {
            ggml_context* g = ctx->ggml_ctx;
            ggml_tensor* xi = runner.make_input(xt);
            ggml_tensor* ii = runner.make_input(it);
            if (ours) {
                EXPECT_TRUE(ggml_mul_mat_experts_f16w_supported(wt, xi, ii, 1));
                return ggml_mul_mat_experts_f16w(g, wt, xi, ii, bt);
            }
            ggml_tensor* y = ggml_mul_mat_id(g, wt, xi, ii);
            return bt != nullptr ? ggml_add_id(g, y, bt, ii) : y;
        },
        threads);
}

void expect_near(const std::optional<sd::Tensor<float>>& got, const std::vector<double>& want,
                 const std::vector<double>& bound, double tol, const char* against) {
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->values().size(), want.size());
    double worst = 0;
    size_t at    = 0;
    for (size_t i = 0; i < want.size(); i++) {
        const double d = std::fabs(double(got->values()[i]) - want[i]) - (bound.empty() ? 0.0 : bound[i]);
        if (!(d <= worst)) {
            worst = d;
            at    = i;
        }
    }
    EXPECT_LE(worst, tol) << against << ", output " << at;
}

TEST(GemmF16wExperts, MatchesDoubleProductAndGgmlOnEveryKernel) {
    GemmIsaReset reset;
    for (const auto& c : kCases) {
        const auto sw   = store(GGML_TYPE_F16, random_vector(static_cast<size_t>(c.K * c.M * c.E), 31), c.K, c.M * c.E);
        const auto x    = random_vector(static_cast<size_t>(c.K * c.B * c.T), 32);
        const auto bv   = random_vector(static_cast<size_t>(c.M * c.E), 33);
        const auto* bias = c.bias ? &bv : nullptr;
        const auto ids  = route(c);
        const auto ref  = reference(c, sw.values, x, ids, bias);
        const double tol = 4e-7 * (1.0 + static_cast<double>(c.K));
        for (GemmF16wIsa isa : runnable_gemm_isas()) {
            ASSERT_TRUE(gemm_f16w_force_isa(isa));
            for (int threads : {1, 3, 8}) {
                SCOPED_TRACE(testing::Message() << c.name << ", kernel " << static_cast<int>(isa) << ", " << threads
                                                << " threads");
                expect_near(run_experts(GGML_TYPE_F16, sw, c, x, ids, bias, true, threads), ref.y, {}, tol,
                            "double product");
            }
        }
        gemm_f16w_reset_isa();
        // ggml's product rounds the activations to F16 and stops the process
        // on an id that names no expert.
        if (c.routing != Routing::stray) {
            SCOPED_TRACE(c.name);
            expect_near(run_experts(GGML_TYPE_F16, sw, c, x, ids, bias, false, 3), ref.y, ref.f16_bound, tol,
                        "ggml's expert product");
        }
    }
}

// Weights of the other widened types multiply as ggml dequantises them.
TEST(GemmF16wExperts, OtherWeightTypesMatchTheirDequantisedProduct) {
    GemmIsaReset reset;
    struct TypedCase {
        ggml_type type;
        ExpertCase c;
    };
    const TypedCase cases[] = {
        {GGML_TYPE_BF16, {"BF16", 161, 21, 4, 2, 1, 30, Routing::skewed, true}},
        {GGML_TYPE_Q8_0, {"Q8_0, depth blocks on quantisation blocks", 320, 24, 4, 2, 1, 30, Routing::spread, true}},
        {GGML_TYPE_Q4_0, {"Q4_0, uneven depth blocks", 352, 19, 8, 4, 4, 20, Routing::skewed, false}},
        {GGML_TYPE_MXFP4, {"MXFP4", 192, 33, 4, 4, 1, 25, Routing::spread, true}},
        {GGML_TYPE_Q4_K, {"Q4_K", 512, 40, 4, 2, 1, 30, Routing::spread, false}},
        {GGML_TYPE_Q6_K, {"Q6_K", 256, 17, 4, 2, 2, 20, Routing::skewed, true}},
    };
    for (const auto& tc : cases) {
        const ExpertCase& c = tc.c;
        const auto sw   = store(tc.type, random_vector(static_cast<size_t>(c.K * c.M * c.E), 41), c.K, c.M * c.E);
        const auto x    = random_vector(static_cast<size_t>(c.K * c.B * c.T), 42);
        const auto bv   = random_vector(static_cast<size_t>(c.M * c.E), 43);
        const auto* bias = c.bias ? &bv : nullptr;
        const auto ids  = route(c);
        const auto ref  = reference(c, sw.values, x, ids, bias);
        for (GemmF16wIsa isa : runnable_gemm_isas()) {
            ASSERT_TRUE(gemm_f16w_force_isa(isa));
            SCOPED_TRACE(testing::Message() << c.name << ", kernel " << static_cast<int>(isa));
            expect_near(run_experts(tc.type, sw, c, x, ids, bias, true, 3), ref.y, {},
                        4e-7 * (1.0 + static_cast<double>(c.K)), "double product");
        }
    }
}

// The graph helper multiplies through the kernel on the CPU backend when
// the experts get enough rows, and through ggml's operations with few rows
// or the kernel switched off; the results agree.
TEST(GemmF16wExperts, GraphHelperChoosesTheKernelWhereItPays) {
    struct Choice {
        const char* name;
        int64_t T;
        bool enabled;
        bool ours;
    };
    const Choice choices[] = {
        {"enough rows per expert", 64, true, true},
        {"few rows per expert", 6, true, false},
        {"kernel switched off", 64, false, false},
    };
    for (const auto& ch : choices) {
        SCOPED_TRACE(ch.name);
        const ExpertCase c = {"", 48, 24, 4, 2, 1, ch.T, Routing::spread, true};
        const auto sw   = store(GGML_TYPE_F16, random_vector(static_cast<size_t>(c.K * c.M * c.E), 51), c.K, c.M * c.E);
        const auto x    = random_vector(static_cast<size_t>(c.K * c.B * c.T), 52);
        const auto bv   = random_vector(static_cast<size_t>(c.M * c.E), 53);
        const auto ids  = route(c);
        const auto ref  = reference(c, sw.values, x, ids, &bv);
        auto wm = std::make_shared<RecordingWeightManager>();  // the runner holds it weakly
    TestRunner runner(wm);
        runner.mul_mat_f16w_enabled = ch.enabled;
        ggml_tensor* wt = ggml_new_tensor_3d(runner.params_ctx, GGML_TYPE_F16, c.K, c.M, c.E);
        ggml_tensor* bt = ggml_new_tensor_2d(runner.params_ctx, GGML_TYPE_F32, c.M, c.E);
        runner.alloc_params();
        ggml_backend_tensor_set(wt, sw.bytes.data(), 0, sw.bytes.size());
        set_tensor_f32(bt, bv);
        const sd::Tensor<float> xt({c.K, c.B, c.T}, x);
        const sd::Tensor<int> it({c.U, c.T}, ids);
        auto got = runner.run([&](GGMLRunnerContext* ctx) {
            ggml_tensor* y = ggml_ext_mul_mat_id(ctx, wt, runner.make_input(xt), runner.make_input(it), bt);
            // Ours adds the bias in the product node; ggml's path ends in
            // its bias operation over its product.
            EXPECT_EQ(y->op == GGML_OP_CUSTOM, ch.ours);
            EXPECT_EQ(y->op == GGML_OP_ADD_ID && y->src[0]->op == GGML_OP_MUL_MAT_ID, !ch.ours);
            return y;
        });
        expect_near(got, ref.y, ref.f16_bound, 4e-7 * (1.0 + static_cast<double>(c.K)), "double product");
    }
}

// Shapes the kernel does not take stay with ggml's product.
TEST(GemmF16wExperts, DeclinesWhatItCannotMultiply) {
    ggml_init_params p = {16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx  = ggml_init(p);
    ggml_tensor* w     = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 64, 32, 4);
    ggml_tensor* x     = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 1, 100);
    ggml_tensor* ids   = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 2, 100);
    EXPECT_TRUE(ggml_mul_mat_experts_f16w_supported(w, x, ids));
    // A type it does not widen, F16 activations, a depth that differs,
    // activation slots that do not divide the ids', ids of another type.
    EXPECT_FALSE(ggml_mul_mat_experts_f16w_supported(ggml_new_tensor_3d(ctx, GGML_TYPE_Q5_0, 64, 32, 4), x, ids));
    EXPECT_FALSE(ggml_mul_mat_experts_f16w_supported(w, ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 64, 1, 100), ids));
    EXPECT_FALSE(ggml_mul_mat_experts_f16w_supported(w, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 32, 1, 100), ids));
    EXPECT_FALSE(ggml_mul_mat_experts_f16w_supported(w, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 3, 100), ids));
    EXPECT_FALSE(ggml_mul_mat_experts_f16w_supported(w, x, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 100)));
    // Fewer routed rows per expert than the product's threshold.
    EXPECT_FALSE(ggml_mul_mat_experts_f16w_supported(w, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 1, 20),
                                                     ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 2, 20)));
    // A bias of the wrong shape is added by ggml's operation.
    EXPECT_TRUE(ggml_mul_mat_experts_f16w_bias_supported(w, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 4)));
    EXPECT_FALSE(ggml_mul_mat_experts_f16w_bias_supported(w, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 1)));
    ggml_free(ctx);
}

}  // namespace
