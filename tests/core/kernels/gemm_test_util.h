#pragma once
// Pieces of the tests of operations built on the F16-weight product's
// micro-kernel: the variants this machine runs, restoring the automatic
// choice after a test forces one, a double-precision product, weights
// stored in a given type and values rounded as F16 stores them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "core/kernels/gemm/gemm_f16w.h"
#include "core/graph/graph_test_util.h"

namespace graph_test {

// A product of K-deep rows: M weight rows, activation rows over ne1..ne3.
struct ProductCase {
    const char* name;
    int64_t K, M;
    int64_t rows[3];
};

// A linear "l" of in -> out features with a bias whose weight the file
// declares as `type`, its parameters created in the runner's context (not
// yet allocated).
inline std::unique_ptr<Linear> declared_linear(TestRunner& runner, ggml_type type, int64_t in, int64_t out) {
    OrderedMap<std::string, TensorStorage> storage;
    TensorStorage ts;
    ts.type             = type;
    storage["l.weight"] = ts;
    auto layer          = std::make_unique<Linear>(in, out, true);
    layer->init(runner.params_ctx, storage, "l");
    return layer;
}

// The values as an F16 kernel stores them.
inline std::vector<float> f16_rounded(std::vector<float> v) {
    for (auto& x : v) {
        x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    }
    return v;
}

inline std::vector<GemmF16wIsa> runnable_gemm_isas() {
    std::vector<GemmF16wIsa> out;
    for (GemmF16wIsa isa : {GemmF16wIsa::generic, GemmF16wIsa::avx2, GemmF16wIsa::avx512}) {
        if (gemm_f16w_isa_available(isa)) out.push_back(isa);
    }
    return out;
}

struct GemmIsaReset {
    ~GemmIsaReset() { gemm_f16w_reset_isa(); }
};

// y[n][m] = sum_k w[m][k] x[n][k] in double: w row-major [M][K], x [N][K].
inline std::vector<double> double_product(const std::vector<float>& w, const std::vector<float>& x, int64_t K,
                                          int64_t M, int64_t N) {
    std::vector<double> y(static_cast<size_t>(M * N));
    for (int64_t n = 0; n < N; n++) {
        for (int64_t m = 0; m < M; m++) {
            double s = 0;
            for (int64_t k = 0; k < K; k++) {
                s += static_cast<double>(w[m * K + k]) * x[n * K + k];
            }
            y[n * M + m] = s;
        }
    }
    return y;
}

// A product's result [M, ...] against the double product (plus the bias of
// each feature when given): F32 accumulation of K products of magnitude
// <= `scale` (a result that is not finite fails).
inline void expect_matches_double_product(const std::optional<sd::Tensor<float>>& got,
                                          const std::vector<double>& ref, int64_t K, int64_t M,
                                          const std::vector<float>* bias = nullptr, double scale = 1.0) {
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->values().size(), ref.size());
    EXPECT_EQ(got->shape()[0], M);
    const double tol = 4e-7 * (1.0 + static_cast<double>(K)) * scale;
    double worst     = 0;
    for (size_t i = 0; i < ref.size(); i++) {
        const double want = ref[i] + (bias != nullptr ? (*bias)[i % static_cast<size_t>(M)] : 0.0f);
        const double err  = std::fabs(got->values()[i] - want);
        if (!(err <= worst)) {
            worst = err;
        }
    }
    EXPECT_LE(worst, tol);
}

// Row-major [M][K] floats stored in a weight of `type` (ggml's conversion or
// quantiser) and read back as ggml dequantises them.
struct StoredWeight {
    std::vector<uint8_t> bytes;
    std::vector<float> values;
};

inline StoredWeight store(ggml_type type, const std::vector<float>& w, int64_t K, int64_t M) {
    StoredWeight s;
    s.bytes.resize(ggml_row_size(type, K) * static_cast<size_t>(M));
    ggml_quantize_chunk(type, w.data(), s.bytes.data(), 0, M, K, nullptr);
    s.values.resize(w.size());
    ggml_get_type_traits(type)->to_float(s.bytes.data(), s.values.data(), K * M);
    return s;
}

// A convolution of x with an F16 kernel [KW, KH, IC, OC] holding wv and an
// F32 bias holding bv, built by `conv(ctx, w, x, b)`, on every product
// variant the CPU runs at 1, 2, 3, 5 and 8 threads: the same bits every
// time (how the threads share the chunks must not change a sum).
using ConvBuild = std::function<ggml_tensor*(ggml_context*, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b)>;
inline void expect_conv_same_bits_on_thread_counts(const std::string& name, const sd::Tensor<float>& x,
                                                   const std::vector<int64_t>& kernel_shape,
                                                   const std::vector<float>& wv, const std::vector<float>& bv,
                                                   const ConvBuild& conv) {
    for (GemmF16wIsa isa : runnable_gemm_isas()) {
        ASSERT_TRUE(gemm_f16w_force_isa(isa));
        std::vector<float> first;
        for (int threads : {1, 2, 3, 5, 8}) {
            SCOPED_TRACE(testing::Message() << name << ", kernel " << static_cast<int>(isa) << ", " << threads
                                            << " threads");
            auto wm = std::make_shared<RecordingWeightManager>();
            TestRunner runner(wm);
            ggml_tensor* w = ggml_new_tensor_4d(runner.params_ctx, GGML_TYPE_F16, kernel_shape[0], kernel_shape[1],
                                                kernel_shape[2], kernel_shape[3]);
            ggml_tensor* b = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, kernel_shape[3]);
            runner.alloc_params();
            set_tensor_f32(w, wv);
            set_tensor_f32(b, bv);
            auto got = runner.run(
                [&](GGMLRunnerContext* ctx) { return conv(ctx->ggml_ctx, w, runner.make_input(x), b); }, threads);
            ASSERT_TRUE(got.has_value());
            std::vector<float> v(got->values().begin(), got->values().end());
            if (first.empty()) {
                first = v;
                continue;
            }
            ASSERT_EQ(v.size(), first.size());
            EXPECT_EQ(std::memcmp(v.data(), first.data(), v.size() * sizeof(float)), 0);
        }
    }
}

}  // namespace graph_test
