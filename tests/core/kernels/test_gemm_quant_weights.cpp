// The F32-panel product with BF16, Q8_0, Q4_0, Q4_K, Q5_K and Q6_K weights: against a
// double-precision product of the weight as ggml dequantises it (every
// kernel variant the machine runs, 1 and 3 threads), against ggml's own
// product for the same weight (which rounds the activations: to 8 bits per
// 32-element block for the 32-element types, per 256-element block for the
// 256-element ones, to BF16 for BF16), the rows the
// product refuses, and Linear's choice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/kernels/gemm/gemm_bf16w.h"
#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/gemm/gemm_weight_rows.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "core/kernels/gemm_test_util.h"
#include "core/graph/graph_test_util.h"

using namespace graph_test;

namespace {

// K is a multiple of 32 (the block size); the depth blocks of the panel
// product are at most 160 deep, so 320 splits into two blocks on block
// edges, while 352 and 1024 leave blocks of 120 and 152 whose edges fall
// inside quantisation blocks (a kernel that reads rows from any depth of
// eight reads them there; the others widen the weight whole first). Up to
// a few hundred rows the product widens the weight as it goes, and past one
// chunk of those rows it packs the weight.
const ProductCase kCases[] = {
    {"one block, one feature", 32, 1, {16, 1, 1}},
    {"partial panel and partial group", 64, 33, {29, 1, 1}},
    {"depth of exactly one product block", 160, 7, {17, 1, 1}},
    {"product blocks on quantisation block edges", 320, 24, {19, 1, 1}},
    {"uneven depth blocks, batch axes", 352, 40, {9, 2, 3}},
    {"blocks of 152, few rows", 1024, 35, {23, 1, 1}},
    {"two product blocks of three quantisation blocks", 192, 65, {101, 1, 1}},
    {"uneven depth blocks, weight widened as it goes", 352, 37, {100, 1, 1}},
    {"blocks of 152 over seven depth blocks", 1024, 35, {80, 1, 1}},
    {"uneven depth blocks, packed weight", 352, 19, {700, 1, 1}},
};

const ggml_type kTypes[] = {GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_BF16};

// The 256-element block types take depths of whole blocks; the product's
// depth blocks (at most 160 deep) always split them, so their weight is
// widened whole before the product.
const ProductCase kSuperBlockCases[] = {
    {"one block, partial panel and group", 256, 33, {29, 1, 1}},
    {"two blocks, batch axes", 512, 40, {9, 2, 3}},
    {"three blocks, rows over several chunks", 768, 24, {101, 1, 1}},
};

const ggml_type kSuperBlockTypes[] = {GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Every weight type with the cases of its block size.
struct TypedCase {
    ggml_type type;
    const ProductCase& c;
};

std::vector<TypedCase> typed_cases() {
    std::vector<TypedCase> out;
    for (ggml_type t : kTypes) {
        for (const auto& c : kCases) out.push_back({t, c});
    }
    for (ggml_type t : kSuperBlockTypes) {
        for (const auto& c : kSuperBlockCases) out.push_back({t, c});
    }
    return out;
}

std::vector<ggml_type> all_types() {
    std::vector<ggml_type> out(std::begin(kTypes), std::end(kTypes));
    out.insert(out.end(), std::begin(kSuperBlockTypes), std::end(kSuperBlockTypes));
    return out;
}

// Greatest error ggml's product may add by rounding the activations: each
// activation moves by at most its rounding step, weighted by |w|. 8-bit
// rounding: half a step of amax/127 per block (32 elements with an F16 scale
// for the 32-element weight types, plus its rounding of 127 steps of 2^-11
// relative: 0.6 steps; 256 elements with an F32 scale for the 256-element
// ones). BF16: 2^-8 of the value (round to nearest is 2^-9).
std::vector<double> activation_rounding_bound(ggml_type type, const std::vector<float>& w,
                                              const std::vector<float>& x, int64_t K, int64_t M, int64_t N) {
    std::vector<double> err(x.size());
    const int64_t blk = ggml_blck_size(type) == 256 ? 256 : 32;
    for (int64_t n = 0; n < N; n++) {
        for (int64_t b = 0; b < K; b += blk) {
            double amax = 0;
            for (int64_t k = b; k < b + blk; k++) amax = std::max(amax, std::fabs(double(x[n * K + k])));
            for (int64_t k = b; k < b + blk; k++) {
                err[n * K + k] = type == GGML_TYPE_BF16 ? std::fabs(double(x[n * K + k])) / 256.0
                                                        : 0.6 * amax / 127.0;
            }
        }
    }
    std::vector<double> bound(static_cast<size_t>(M * N));
    for (int64_t n = 0; n < N; n++) {
        for (int64_t m = 0; m < M; m++) {
            double s = 0;
            for (int64_t k = 0; k < K; k++) s += std::fabs(double(w[m * K + k])) * err[n * K + k];
            bound[n * M + m] = s;
        }
    }
    return bound;
}

// One product of a stored weight with x: ours (custom node) or ggml's.
std::optional<sd::Tensor<float>> run_product(ggml_type type, const StoredWeight& sw, const ProductCase& c,
                                             const sd::Tensor<float>& x, bool ours, int threads) {
    auto wm = std::make_shared<RecordingWeightManager>();
    TestRunner runner(wm);
    ggml_tensor* wt = ggml_new_tensor_2d(runner.params_ctx, type, c.K, c.M);
    runner.alloc_params();
    ggml_backend_tensor_set(wt, sw.bytes.data(), 0, sw.bytes.size());
    return runner.run(
        [&](GGMLRunnerContext* ctx) {
            ggml_tensor* xi = runner.make_input(x);
            ggml_tensor* y  = ours ? ggml_mul_mat_f16w(ctx->ggml_ctx, wt, xi) : ggml_mul_mat(ctx->ggml_ctx, wt, xi);
            EXPECT_EQ(ggml_ext_op_kind(y) == GGML_OP_MUL_MAT_F16W, ours);
            return y;
        },
        threads);
}

// Runs the layer on x; `ours` gets the number of panel-product nodes in its
// graph.
std::optional<sd::Tensor<float>> run_linear(TestRunner& runner, Linear& layer, const sd::Tensor<float>& x,
                                            int& ours) {
    return runner.run([&](GGMLRunnerContext* ctx) {
        ggml_tensor* y     = layer.forward(ctx, runner.make_input(x));
        ggml_cgraph* probe = ggml_new_graph(ctx->ggml_ctx);
        ggml_build_forward_expand(probe, y);
        ours = count_nodes(probe, GGML_OP_MUL_MAT_F16W) + count_nodes(probe, GGML_OP_MUL_MAT_BF16W);
        return y;
    });
}

TEST(GemmQuantWeights, MatchesDoubleProductOfTheDequantisedWeight) {
    GemmIsaReset reset;
    for (const auto& tc : typed_cases()) {
        const ggml_type type = tc.type;
        const ProductCase& c = tc.c;
        {
            const int64_t N = c.rows[0] * c.rows[1] * c.rows[2];
            const auto sw   = store(type, random_vector(static_cast<size_t>(c.K * c.M), 11), c.K, c.M);
            const auto xv   = random_vector(static_cast<size_t>(c.K * N), 12);
            const auto ref  = double_product(sw.values, xv, c.K, c.M, N);
            const sd::Tensor<float> x({c.K, c.rows[0], c.rows[1], c.rows[2]}, xv);
            for (GemmF16wIsa isa : runnable_gemm_isas()) {
                ASSERT_TRUE(gemm_f16w_force_isa(isa));
                for (int threads : {1, 2, 3}) {
                    SCOPED_TRACE(testing::Message() << ggml_type_name(type) << ", " << c.name << ", kernel "
                                                    << static_cast<int>(isa) << ", " << threads << " threads");
                    expect_matches_double_product(run_product(type, sw, c, x, true, threads), ref, c.K, c.M);
                }
            }
        }
    }
}

// ggml's product of the same stored weight differs from ours only by its
// rounding of the activations, and ours is the closer to the exact product.
TEST(GemmQuantWeights, AgreesWithGgmlUpToItsActivationRounding) {
    for (const auto& tc : typed_cases()) {
        const ggml_type type = tc.type;
        const ProductCase& c = tc.c;
        {
            SCOPED_TRACE(testing::Message() << ggml_type_name(type) << ", " << c.name);
            const int64_t N = c.rows[0] * c.rows[1] * c.rows[2];
            const auto sw   = store(type, random_vector(static_cast<size_t>(c.K * c.M), 21), c.K, c.M);
            const auto xv   = random_vector(static_cast<size_t>(c.K * N), 22);
            const sd::Tensor<float> x({c.K, c.rows[0], c.rows[1], c.rows[2]}, xv);
            auto ours   = run_product(type, sw, c, x, true, 3);
            auto theirs = run_product(type, sw, c, x, false, 3);
            ASSERT_TRUE(ours.has_value() && theirs.has_value());
            ASSERT_EQ(ours->values().size(), theirs->values().size());
            const auto ref   = double_product(sw.values, xv, c.K, c.M, N);
            const auto bound = activation_rounding_bound(type, sw.values, xv, c.K, c.M, N);
            double ours_err = 0, theirs_err = 0;
            for (size_t i = 0; i < ref.size(); i++) {
                const double d = std::fabs(double(ours->values()[i]) - double(theirs->values()[i]));
                EXPECT_LE(d, bound[i] + 4e-7 * (1.0 + static_cast<double>(c.K))) << "output " << i;
                ours_err   = std::max(ours_err, std::fabs(ours->values()[i] - ref[i]));
                theirs_err = std::max(theirs_err, std::fabs(theirs->values()[i] - ref[i]));
            }
            EXPECT_LT(ours_err, theirs_err);
        }
    }
}

TEST(GemmQuantWeights, RefusesWeightsItCannotRead) {
    GraphProbe g;
    struct Shape {
        const char* name;
        ggml_type wtype;
        bool repacked;
        bool ok;
    };
    const Shape shapes[] = {
        {"Q8_0", GGML_TYPE_Q8_0, false, true},
        {"Q4_0", GGML_TYPE_Q4_0, false, true},
        {"BF16", GGML_TYPE_BF16, false, true},
        {"Q4_K", GGML_TYPE_Q4_K, false, true},
        {"Q6_K", GGML_TYPE_Q6_K, false, true},
        {"Q2_K (not widened)", GGML_TYPE_Q2_K, false, false},
        {"Q5_0 (not widened)", GGML_TYPE_Q5_0, false, false},
        {"Q8_0 in a repacked layout", GGML_TYPE_Q8_0, true, false},
        {"Q4_0 in a repacked layout", GGML_TYPE_Q4_0, true, false},
    };
    int repack_tag = 0;
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.name);
        ggml_tensor* w = ggml_new_tensor_2d(g.ctx, s.wtype, 256, 4);
        // Rows enough for every type: what is refused is the weight.
        ggml_tensor* x = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, 256, GGML_MUL_MAT_F16W_MIN_WIDENED_ROWS);
        // A repacking buffer marks its tensors through `extra`.
        w->extra = s.repacked ? &repack_tag : nullptr;
        EXPECT_EQ(ggml_mul_mat_f16w_supported(w, x), s.ok);
        w->extra = nullptr;
    }
}

// A weight the CPU backend placed in its repacking buffer (rows interleaved
// for its own kernels) is not read as plain rows: Linear keeps ggml's
// product for it, and the result is the layer's.
TEST(GemmQuantWeights, RepackedWeightKeepsGgmlsProduct) {
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(cpu, nullptr);
    auto get_extra = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
        ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(cpu), "ggml_backend_dev_get_extra_bufts"));
    ggml_backend_buffer_type_t repack = nullptr;
    for (ggml_backend_buffer_type_t* b = get_extra != nullptr ? get_extra(cpu) : nullptr; b && *b; b++) {
        if (std::string(ggml_backend_buft_name(*b)) == "CPU_REPACK") repack = *b;
    }
    if (repack == nullptr) {
        GTEST_SKIP() << "this CPU backend has no repacking buffer";
    }
    const int64_t in = 64, out = 24, rows = GGML_MUL_MAT_F16W_MIN_ROWS + 3;
    auto wm = std::make_shared<RecordingWeightManager>();
    TestRunner runner(wm);
    auto layer     = declared_linear(runner, GGML_TYPE_Q4_0, in, out);
    ggml_tensor* w = layer->params["weight"];
    ggml_backend_buffer_t wbuf = ggml_backend_buft_alloc_buffer(repack, ggml_backend_buft_get_alloc_size(repack, w));
    ASSERT_NE(wbuf, nullptr);
    ggml_tallocr alloc = ggml_tallocr_new(wbuf);
    ggml_tallocr_alloc(&alloc, w);
    if (w->extra == nullptr) {
        ggml_backend_buffer_free(wbuf);
        GTEST_SKIP() << "the backend does not repack Q4_0 on this CPU";
    }
    runner.alloc_params();
    const auto sw = store(GGML_TYPE_Q4_0, random_vector(static_cast<size_t>(in * out), 51), in, out);
    ggml_backend_tensor_set(w, sw.bytes.data(), 0, sw.bytes.size());
    const auto b = random_vector(static_cast<size_t>(out), 52);
    set_tensor_f32(layer->params["bias"], b);
    const auto xv = random_vector(static_cast<size_t>(in * rows), 53);
    const sd::Tensor<float> x({in, rows}, xv);
    {
        GraphProbe g;
        EXPECT_FALSE(ggml_mul_mat_f16w_supported(w, ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, in, rows)));
    }
    int ours = -1;
    auto got = run_linear(runner, *layer, x, ours);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(ours, 0);
    const auto ref   = double_product(sw.values, xv, in, out, rows);
    const auto bound = activation_rounding_bound(GGML_TYPE_Q4_0, sw.values, xv, in, out, rows);
    for (int64_t n = 0; n < rows; n++) {
        for (int64_t m = 0; m < out; m++) {
            const size_t i = static_cast<size_t>(n * out + m);
            EXPECT_LE(std::fabs(got->values()[i] - (ref[i] + b[m])), bound[i] + 1e-4) << "row " << n << ", " << m;
        }
    }
    ggml_backend_buffer_free(wbuf);
}

// The widening agrees with ggml's dequantisation bit for bit.
TEST(GemmQuantWeights, WideningEqualsGgmlDequantisation) {
    for (ggml_type type : all_types()) {
        SCOPED_TRACE(ggml_type_name(type));
        // Three blocks of values over a wide range, including exact zeros
        // and a block of zeros (scale 0).
        const int64_t blk = ggml_blck_size(type), K = 3 * blk;
        auto v = random_vector(static_cast<size_t>(K), 31, -40.f, 40.f);
        for (int64_t k = blk; k < 2 * blk; k++) v[k] = 0.f;
        if (K > 5) v[5] = 0.f;
        const auto sw = store(type, v, K, 1);
        std::vector<float> ours(static_cast<size_t>(K), -1.f);
        ASSERT_TRUE(gemm_weight_rows_widenable(type));
        gemm_weight_rows_widen(type, sw.bytes.data(), ours.data(), K);
        EXPECT_EQ(0, std::memcmp(ours.data(), sw.values.data(), ours.size() * sizeof(float)));
    }
}

// A panel a kernel variant reads straight from stored rows holds exactly the
// values ggml's dequantisation gives (same rounding), transposed, with zero
// rows past the stored ones: at depths inside 256-element blocks, at
// sub-block edges and at the last block's end.
TEST(GemmQuantWeights, PanelsReadStraightFromRowsEqualTheDequantisedRows) {
    struct PanelCase {
        ggml_type type;
        int64_t K, k0, kc;
        int have;
        bool avx2_reads;  // whether the AVX2 and AVX-512 variants read it straight
    };
    const PanelCase cases[] = {
        {GGML_TYPE_Q4_K, 512, 0, 160, 16, true},
        {GGML_TYPE_Q4_K, 512, 136, 152, 11, true},   // across a sub-block and a block edge
        {GGML_TYPE_Q4_K, 768, 680, 88, 1, true},     // the last block's end
        {GGML_TYPE_Q4_K, 512, 4, 8, 16, false},      // not on eight values
        {GGML_TYPE_Q8_0, 320, 160, 160, 9, true},
        {GGML_TYPE_Q8_0, 1024, 152, 152, 16, true},  // from inside a block to inside another
        {GGML_TYPE_Q8_0, 352, 240, 112, 7, true},    // the last depth block of 352, partial panel
        {GGML_TYPE_Q8_0, 320, 36, 8, 16, false},     // not on eight values
        {GGML_TYPE_Q4_0, 320, 32, 96, 16, true},
        {GGML_TYPE_Q4_0, 320, 40, 96, 16, true},     // from the low nibbles' second half
        {GGML_TYPE_Q4_0, 1024, 912, 112, 13, true},  // from the high nibbles, to the row's end
        {GGML_TYPE_Q4_0, 320, 44, 8, 16, false},     // not on eight values
        {GGML_TYPE_F16, 200, 40, 123, 5, true},
        {GGML_TYPE_Q6_K, 512, 0, 160, 16, false},
    };
    for (GemmF16wIsa isa : runnable_gemm_isas()) {
        const int mr = gemm_f16w_tiles(isa).mr;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << ", K " << c.K << ", depths " << c.k0
                                            << " + " << c.kc << ", " << c.have << " rows, kernel "
                                            << static_cast<int>(isa));
            // Rows of a panel: at most the variant's panel height.
            const int have = std::min(c.have, mr);
            auto v = random_vector(static_cast<size_t>(c.K * have), 61, -3.f, 3.f);
            const auto sw = store(c.type, v, c.K, have);
            std::vector<float> panel(static_cast<size_t>(c.kc * mr), -7.f);
            const bool read = gemm_f16w_rows_panel(isa, c.type, sw.bytes.data(), ggml_row_size(c.type, c.K), c.k0,
                                                   have, c.kc, panel.data());
            if (isa == GemmF16wIsa::avx2 || isa == GemmF16wIsa::avx512) {
                EXPECT_EQ(read, c.avx2_reads);
            }
            if (!read) continue;
            for (int64_t k = 0; k < c.kc; k++) {
                for (int r = 0; r < mr; r++) {
                    const float want = r < have ? sw.values[static_cast<size_t>(r * c.K + c.k0 + k)] : 0.f;
                    const float got  = panel[static_cast<size_t>(k * mr + r)];
                    ASSERT_EQ(0, std::memcmp(&got, &want, sizeof(float))) << "depth " << k << ", row " << r
                                                                          << ": " << got << " vs " << want;
                }
            }
        }
    }
}

// Linear routes quantised and BF16 weights with enough rows for their type
// to the product, and keeps ggml's product below that; both give the layer's
// result.
TEST(GemmQuantWeights, LinearTakesTheProduct) {
    for (ggml_type type : all_types()) {
        const int64_t min_rows = ggml_mul_mat_f16w_min_rows(type);
        // A 256-element type keeps the higher bar unless the kernel in use
        // reads its rows at depths inside its blocks (no whole widening).
        const std::vector<uint8_t> zeros(ggml_row_size(type, 256), 0);
        std::vector<float> panel(static_cast<size_t>(8 * gemm_f16w_tiles(gemm_f16w_isa()).mr));
        const bool inside_blocks =
            gemm_f16w_rows_panel(gemm_f16w_isa(), type, zeros.data(), zeros.size(), 8, 1, 8, panel.data());
        EXPECT_EQ(min_rows, ggml_blck_size(type) == 256 && !inside_blocks ? GGML_MUL_MAT_F16W_MIN_WIDENED_ROWS
                                                                          : GGML_MUL_MAT_F16W_MIN_ROWS);
        for (const int64_t rows : {min_rows + 3, min_rows - 1}) {
            SCOPED_TRACE(testing::Message() << ggml_type_name(type) << ", " << rows << " rows");
            const int64_t in = std::max<int64_t>(64, 2 * ggml_blck_size(type)), out = 24;
            auto wm = std::make_shared<RecordingWeightManager>();
            TestRunner runner(wm);
            auto layer = declared_linear(runner, type, in, out);
            runner.alloc_params();
            ASSERT_EQ(layer->params["weight"]->type, type);
            const auto sw = store(type, random_vector(static_cast<size_t>(in * out), 41), in, out);
            ggml_backend_tensor_set(layer->params["weight"], sw.bytes.data(), 0, sw.bytes.size());
            const auto b = random_vector(static_cast<size_t>(out), 42);
            set_tensor_f32(layer->params["bias"], b);
            const auto xv = random_vector(static_cast<size_t>(in * rows), 43);
            const sd::Tensor<float> x({in, rows}, xv);
            int ours = -1;
            auto got = run_linear(runner, *layer, x, ours);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(ours, rows >= min_rows ? 1 : 0);
            const auto ref   = double_product(sw.values, xv, in, out, rows);
            const auto bound = activation_rounding_bound(type, sw.values, xv, in, out, rows);
            for (int64_t n = 0; n < rows; n++) {
                for (int64_t m = 0; m < out; m++) {
                    const size_t i = static_cast<size_t>(n * out + m);
                    // Ours is exact up to F32 sums; ggml's rounds the
                    // activations, and so does the BF16 dot (which rounds as
                    // ggml does).
                    const bool exact = ours == 1 && !(type == GGML_TYPE_BF16 && gemm_bf16w_active());
                    const double tol = exact ? 4e-5 : bound[i] + 1e-4;
                    EXPECT_LE(std::fabs(got->values()[i] - (ref[i] + b[m])), tol) << "row " << n << ", " << m;
                }
            }
        }
    }
}

}  // namespace
