// The RMS norm over the outermost axis with a per-channel gain against a
// double-precision norm, over position counts that do and do not fill the
// blocks of positions, one and many channels, thread counts; and which
// operands it declines.
#include <gtest/gtest.h>

#include <cmath>

#include "core/kernels/ggml_channel_rms_norm.h"
#include "core/graph/graph_test_util.h"

using namespace graph_test;

namespace {

// The reference is computed once per case, outside the thread loop, so the runs at 1 and 3 threads
// are held to the same numbers and a result that depends on the split of work shows up.
TEST(ChannelRmsNorm, MatchesDoubleNormOverChannels) {
    struct Case {
        const char* name;
        int64_t W, H, T, C;
        float eps;
        bool gain = true;
    };
    const Case cases[] = {
        {"one position", 1, 1, 1, 7, 1e-12f},
        {"one channel", 5, 3, 2, 1, 1e-12f},
        {"partial last block", 13, 11, 1, 24, 1e-12f},
        {"several blocks over frames", 16, 16, 3, 20, 1e-12f},
        {"large eps", 9, 4, 2, 6, 0.5f},
        {"no gain", 13, 5, 2, 12, 1e-6f, false},
    };
    for (const auto& c : cases) {
        // Positions per channel, and so the distance in the flat data between neighbouring
        // channels of one position: 13 x 11 x 1 gives 143, and channel 2 of position 5 sits at 2 *
        // 143 + 5 = 291.
        const int64_t P = c.W * c.H * c.T;
        const auto xv   = random_vector(static_cast<size_t>(P * c.C), 31);
        // Without a gain the reference still multiplies by gv, so ones leave it unchanged.
        const auto gv   = c.gain ? random_vector(static_cast<size_t>(c.C), 32, -2.f, 2.f)
                                 : std::vector<float>(static_cast<size_t>(c.C), 1.0f);
        std::vector<double> ref(xv.size());
        for (int64_t p = 0; p < P; p++) {
            double ss = 0;
            for (int64_t ch = 0; ch < c.C; ch++) ss += static_cast<double>(xv[ch * P + p]) * xv[ch * P + p];
            // eps is added to the mean of squares inside the root, which keeps an all-zero
            // position finite. With one channel and a tiny eps the normed value is close to plus
            // or minus 1, whatever the input's size.
            const double s = 1.0 / std::sqrt(ss / static_cast<double>(c.C) + c.eps);
            for (int64_t ch = 0; ch < c.C; ch++) ref[ch * P + p] = xv[ch * P + p] * s * gv[ch];
        }
        const sd::Tensor<float> x({c.W, c.H, c.T, c.C}, xv);
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            auto wm = std::make_shared<RecordingWeightManager>();
            TestRunner runner(wm);
            // Created before alloc_params and filled after it, since the tensor has no storage to
            // write until then. The no-gain case makes it too but passes nullptr to the operation.
            ggml_tensor* gt = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, c.C);
            runner.alloc_params();
            set_tensor_f32(gt, gv);
            auto got = runner.run(
                [&](GGMLRunnerContext* ctx) {
                    ggml_tensor* in = runner.make_input(x);
                    ggml_tensor* gain = c.gain ? gt : nullptr;
                    EXPECT_TRUE(ggml_channel_rms_norm_supported(in, gain));
                    return ggml_channel_rms_norm(ctx->ggml_ctx, in, gain, c.eps);
                },
                threads);
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(got->numel(), x.numel());  // a trailing axis of one is dropped
            double worst = 0;
            for (size_t i = 0; i < ref.size(); i++) {
                // Absolute error for small references, relative for large ones: a difference of
                // 8e-6 at a reference of 3 counts as 2e-6.
                worst = std::max(worst, std::fabs(got->values()[i] - ref[i]) / (1.0 + std::fabs(ref[i])));
            }
            EXPECT_LE(worst, 2e-6);
        }
    }
}

TEST(ChannelRmsNorm, DeclinesWhatItCannotTake) {
    // The last field is no_alloc: tensors here carry type, shape and strides but no data, which is
    // all these rows vary.
    ggml_init_params p = {16 * 1024 * 1024, nullptr, true};
    ggml_context* ctx  = ggml_init(p);
    ggml_tensor* x     = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 3, 2, 5);
    ggml_tensor* g5    = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5);
    struct Row {
        const char* name;
        const ggml_tensor* x;
        const ggml_tensor* gamma;
        bool taken;
    };
    // Each declined row changes one operand of the accepted first row, so a failure points at one
    // condition. The permute swaps only the two inner axes, keeping 5 channels but making the
    // innermost stride 16 bytes instead of 4.
    const Row rows[] = {
        {"F32 clip, gain per channel", x, g5, true},
        {"gain in PyTorch's 4-D shape", x, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, 1, 1, 5), true},
        {"gain of the wrong length", x, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), false},
        {"F16 gain", x, ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 5), false},
        {"no gain", x, nullptr, true},
        {"F16 clip", ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 4, 3, 2, 5), g5, false},
        {"strided clip", ggml_permute(ctx, x, 1, 0, 2, 3), g5, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ggml_channel_rms_norm_supported(r.x, r.gamma), r.taken);
    }
    // Frees the tensors created inside the rows as well, so it has to follow the loop.
    ggml_free(ctx);
}

}  // namespace
