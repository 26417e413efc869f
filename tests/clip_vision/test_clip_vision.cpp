/*
 * Checks the CLIP vision tower on the CPU against recorded reference outputs, across activation,
 * weight type, pooling and clip_skip, and then its behaviour on batches, on wrong input shapes and
 * in its size table. Tower builds a narrow model by replacing the size record for the length of
 * one construction, then allocates and fills the weights from a generated tensor set. The tests
 * feed it synthetic images and compare either pooled vectors of 48 values or hidden states of 257
 * rows by 64. Tolerances against the reference are relative to its largest absolute value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/resident_weights.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "test_model/clip_vision.h"
#include "clip_vision/clip_vision_fixture.h"

namespace {

qd_test::EngineLogToStderr log_to_stderr;

const std::string kPrefix = "cond_stage_model.transformer";

// The ViT-H tower at the reference script's small width: hidden 64, 2 heads,
// 3 layers, projection 48, GELU or quick GELU.
struct Tower {
    ggml_backend_t backend = nullptr;
    std::unique_ptr<FrozenCLIPVisionEmbedder> runner;
    ggml_backend_buffer_t buffer = nullptr;
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();

    // half_as: the type the set's half-precision matrices are declared as.
    explicit Tower(bool gelu, bool f16 = false, ggml_type half_as = GGML_TYPE_F16) {
        qd_test::ClipVisionTestSpec spec;
        spec.gelu = gelu;
        spec.f16 = f16;
        clip_sizes_testing::set_vision(OPEN_CLIP_VIT_H_14, qd_test::clip_vision_test_sizes(spec));
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        // The tensor set takes the prefix with its trailing dot, while get_param_tensors below
        // takes it without one. Both must lead to the same full names, as filling matches them by
        // name.
        const auto tensors = qd_test::clip_vision_test_tensors(spec, kPrefix + ".");
        const auto dir = qd_test::half_as(qd_test::directory_of(tensors), half_as);
        runner = std::make_unique<FrozenCLIPVisionEmbedder>(backend, dir, weights);
        // The replacement is shared state outside this object. Left in place, it would make
        // PublishedSizes read the small widths.
        clip_sizes_testing::reset();
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, kPrefix);
        // Equal counts show that the model declares no weight the set lacks and that the set holds
        // none the model ignores.
        EXPECT_EQ(params.size(), tensors.size());
        qd_test::fill_from_set(params, tensors);
    }
    ~Tower() {
        // The runner is released before the buffer that holds its tensors and the backend it runs
        // on; the implicit member destruction would come too late for that.
        runner.reset();
        ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

using Reference = qd_test::ClipVisionReference;
sd::Tensor<float> image(int batch) { return qd_test::clip_vision_test_image(batch); }
Reference read_reference(const std::string& name) { return qd_test::read_clip_vision_reference(name); }

// The rows of each hidden state kept in the reference files. A 224-pixel image in 14-pixel patches
// gives 16 * 16 = 256 patches plus the class token, 257 rows in all, so these are the first four
// and the last two.
const int64_t kRows[] = {0, 1, 2, 3, 255, 256};

// Hidden states [64, 257, N] against the reference's rows of every image.
double hidden_diff(const sd::Tensor<float>& ours, const Reference& ref) {
    double m = 0;
    const int64_t width = ref.shape[0], rows = ref.shape[1], batch = ref.shape[2];
    for (int64_t b = 0; b < batch; b++)
        for (int64_t r = 0; r < rows; r++)
            for (int64_t c = 0; c < width; c++) {
                // Our output holds all 257 rows per image, the reference just the kept ones, so
                // the two offsets differ. For image 1, kept row 4, column 10 at width 64, ours is
                // (257 + 255) * 64 + 10 = 32778 and the reference is (1 * 6 + 4) * 64 + 10 = 650.
                const double a = ours.data()[(b * 257 + kRows[r]) * width + c];
                const double e = std::fabs(a - ref.values[static_cast<size_t>((b * rows + r) * width + c)]);
                // Printing is a diagnostic switched on by the environment variable. Its threshold
                // is absolute and has no influence on the returned maximum.
                if (e > 3e-4 && std::getenv("QD_SHOW_DIFFS")) std::cout << "b " << b << " row " << kRows[r] << " c " << c << " diff " << e << "\n";
                m = std::max(m, e);
            }
    return m;
}

TEST(ClipVision, MatchesReference) {
    struct Case {
        const char* fixture;
        bool gelu;
        bool f16;
        bool pooled;
        int clip_skip;
        double tolerance;
    };
    // Several clip_skip values share one fixture on purpose: 0, -1 and -2 must all give the last
    // hidden state, and pooling must give the same vector for -1 and 1. The F16 rows reuse the F32
    // references with a bound a hundred times wider, to leave room for rounding in the weights.
    const Case cases[] = {
        {"hidden_last", true, false, false, -1, 1e-4},
        {"hidden_last", true, false, false, 0, 1e-4},
        {"hidden_last", true, false, false, -2, 1e-4},
        {"hidden_skip2", true, false, false, 2, 1e-4},
        {"pooled", true, false, true, -1, 1e-4},
        {"pooled", true, false, true, 1, 1e-4},
        {"hidden_last_quick", false, false, false, -1, 1e-4},
        {"pooled_quick", false, false, true, -1, 1e-4},
        {"hidden_last", true, true, false, -1, 1e-2},
        {"pooled", true, true, true, -1, 1e-2},
    };
    const sd::Tensor<float> pixels = image(2);
    for (const Case& c : cases) {
        const Reference ref = read_reference(c.fixture);
        // The loops below run over the reference, so an empty one would compare nothing and pass.
        ASSERT_FALSE(ref.values.empty()) << c.fixture;
        Tower t(c.gelu, c.f16);
        const sd::Tensor<float> out = t.runner->compute(2, pixels, c.pooled, c.clip_skip);
        const std::string what = std::string(c.fixture) + " clip_skip " + std::to_string(c.clip_skip) +
                                 (c.f16 ? " F16" : " F32");
        double d;
        if (c.pooled) {
            ASSERT_EQ(out.shape(), (std::vector<int64_t>{48, 2})) << what;
            d = 0;
            for (size_t i = 0; i < ref.values.size(); i++) {
                d = std::max(d, std::fabs(static_cast<double>(out.data()[i]) - ref.values[i]));
            }
        } else {
            ASSERT_EQ(out.shape(), (std::vector<int64_t>{64, 257, 2})) << what;
            d = hidden_diff(out, ref);
        }
        // The bound scales with the reference: with a peak of 5, a tolerance of 1e-4 allows a
        // difference of 5e-4.
        EXPECT_LT(d, c.tolerance * ref.peak) << what;
        std::cout << what << ": max difference " << d << " of peak " << ref.peak << "\n";
    }
}

// The hidden states of two images with BF16 matrices and the attention on
// the BF16 dot against the same with the F32 attention kernel: within BF16
// rounding of the peak (measured: 9.2e-4 of the peak; bound 1e-2). The two must
// differ: the BF16 form is taken.
TEST(ClipVision, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    // The second argument marks the matrices as half precision and the third turns that half type
    // into BF16; without the second there would be nothing to convert.
    Tower t(true, true, GGML_TYPE_BF16);
    const sd::Tensor<float> pixels = image(2);
    const auto c = qd_test::bf16_attention_change([&] { return t.runner->compute(2, pixels, false, -1); });
    ASSERT_EQ(c.on.shape(), c.off.shape());
    qd_test::expect_bf16_attention_near(c, 1e-2, "CLIP vision, BF16 matrices");
}

TEST(ClipVision, BatchEntriesAreIndependent) {
    Tower t(true);
    const sd::Tensor<float> two = t.runner->compute(2, image(2), true, -1);
    // Image 0 has the same pixels in a batch of one as in a batch of two, because the batch index
    // enters the formula only as an added phase. A small tolerance is allowed, as the batch size
    // may change the order of floating-point operations.
    const sd::Tensor<float> one = t.runner->compute(2, image(1), true, -1);
    ASSERT_EQ(one.shape(), (std::vector<int64_t>{48, 1}));
    for (int64_t i = 0; i < 48; i++) EXPECT_NEAR(one.data()[i], two.data()[i], 1e-5) << i;
    // The second image is another picture and gets another vector.
    double apart = 0;
    // Values 48 to 95 are the second image's vector. This guards against a batch that merely
    // repeats its first result, which the comparison above would not notice.
    for (int64_t i = 0; i < 48; i++) apart = std::max(apart, std::fabs(static_cast<double>(two.data()[i] - two.data()[48 + i])));
    EXPECT_GT(apart, 1e-3);
}

TEST(ClipVision, RefusesWrongImageShape) {
    Tower t(true);
    // In turn: wrong size, wrong channel count, missing channel and batch dimensions, and a height
    // that differs from the width. Each must come back as an empty tensor instead of stopping the
    // process.
    const std::vector<std::vector<int64_t>> shapes = {{112, 112, 3, 1}, {224, 224, 4, 1}, {224, 224}, {224, 200, 3, 1}};
    for (const auto& s : shapes) {
        int64_t n = 1;
        // The value count has to agree with the shape, so that the tensor itself is well formed
        // and the tower is what rejects it: 112 * 112 * 3 * 1 = 37632.
        for (int64_t e : s) n *= e;
        const sd::Tensor<float> pixels(s, std::vector<float>(static_cast<size_t>(n), 0.5f));
        EXPECT_TRUE(t.runner->compute(1, pixels, true, -1).empty()) << s[0] << "x" << s[1];
    }
}

TEST(ClipVision, PublishedSizes) {
    // The size record gives the published towers unless a test replaces it.
    struct Case {
        CLIPVersion version;
        int32_t hidden, intermediate, heads, layers, projection;
        bool gelu;
    };
    const Case cases[] = {
        {OPENAI_CLIP_VIT_L_14, 1024, 4096, 16, 24, 768, true},
        {OPEN_CLIP_VIT_H_14, 1280, 5120, 16, 32, 1024, true},
        {OPEN_CLIP_VIT_BIGG_14, 1664, 8192, 16, 48, 768, false},
    };
    for (const Case& c : cases) {
        const CLIPSizes& s = clip_vision_sizes(c.version);
        EXPECT_EQ(s.hidden_size, c.hidden) << c.version;
        EXPECT_EQ(s.intermediate_size, c.intermediate) << c.version;
        EXPECT_EQ(s.num_heads, c.heads) << c.version;
        EXPECT_EQ(s.num_layers, c.layers) << c.version;
        EXPECT_EQ(s.projection_dim, c.projection) << c.version;
        EXPECT_EQ(s.gelu, c.gelu) << c.version;
        // A model built from the version alone must report the same widths, which ties the size
        // record to what is really constructed.
        CLIPVisionModelProjection m(c.version);
        EXPECT_EQ(m.hidden_size, c.hidden) << c.version;
        EXPECT_EQ(m.projection_dim, c.projection) << c.version;
    }
}

}  // namespace
