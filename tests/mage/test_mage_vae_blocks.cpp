// Blocks of the Mage autoencoder at small widths against an independent
// PyTorch transcription (tools/ref/ref_mage_vae.py) on the same fixture
// weights, the windowing of its attention, the pixel position table and
// the posterior sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/reference_prediction.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "core/graph/graph_test_util.h"
#include "core/kernels/attention_tiled.h"
#include "model/vae/mage_vae.h"
#include "runtime/rng_impl.h"

namespace {

using graph_test::TestRunner;

qd_test::EngineLogToStderr log_to_stderr;

const std::string kBlock = "blk";

qd_test::ReferencePrediction reference(const std::string& name) {
    return qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/mage_vae/" + name + ".txt");
}

// A block under the names "blk.<...>" with every parameter holding the
// fixture values of its name; convolution kernels are F16 as the engine
// holds them, unless `stored` (the directory a model file would give)
// says otherwise.
struct BlockHarness {
    // The runner holds its weight manager weakly: the harness keeps it.
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();
    TestRunner runner{weights};
    explicit BlockHarness(GGMLBlock& block, const OrderedMap<std::string, TensorStorage>& stored = {}) {
        block.init(runner.params_ctx, stored, kBlock);
        runner.alloc_params();
        std::map<std::string, ggml_tensor*> params;
        block.get_param_tensors(params, kBlock);
        for (auto& p : params) qd_test::set_fixture_values(p.second, p.first);
    }
    sd::Tensor<float> run(const std::function<ggml_tensor*(GGMLRunnerContext*)>& build) {
        // As the autoencoder's runner does: convolutions keep F32 inputs.
        auto out = runner.run(
            [&](GGMLRunnerContext* c) {
                c->conv2d_f32_input_enabled = true;
                return build(c);
            },
            2, 65536);
        EXPECT_TRUE(out.has_value());
        return out.has_value() ? *out : sd::Tensor<float>();
    }
};

void expect_matches(const sd::Tensor<float>& out, const std::string& fixture, double tolerance = 1e-4) {
    const qd_test::ReferencePrediction ref = reference(fixture);
    ASSERT_EQ(out.numel(), static_cast<int64_t>(ref.values.size())) << fixture;
    const double diff = qd_test::max_abs_diff(out, ref.values);
    std::fprintf(stderr, "%s: diff %.3g of peak %.3g\n", fixture.c_str(), diff, ref.peak);
    EXPECT_LE(diff, tolerance * ref.peak) << fixture;
    EXPECT_GT(ref.peak, 0.0) << fixture;
}

// Every block on inputs of its own layout; batch items of two keep their
// own statistics (channel attention, modulation).
TEST(MageVAEBlocks, MatchTranscription) {
    struct Case {
        const char* fixture;
        std::function<std::shared_ptr<GGMLBlock>()> make;
        std::vector<int64_t> x;  // ggml shape of the "mage.x" stream
        std::function<ggml_tensor*(GGMLBlock&, GGMLRunnerContext*, ggml_tensor*, TestRunner&)> forward;
        double tolerance = 1e-4;  // of the largest reference magnitude
    };
    auto unary = [](GGMLBlock& b, GGMLRunnerContext* c, ggml_tensor* x, TestRunner&) {
        return dynamic_cast<UnaryBlock&>(b).forward(c, x);
    };
    const sd::Tensor<float> c8  = qd_test::fixture_input("mage.c", {8, 2});
    const sd::Tensor<float> c32 = qd_test::fixture_input("mage.c", {32, 7, 2});
    const std::vector<Case> cases = {
        {"layer_norm_2d", [] { return std::make_shared<MageVAE::LayerNorm2d>(8, true); }, {5, 3, 8, 2}, unary},
        {"encoder_dico", [] { return std::make_shared<MageVAE::EncoderDiCoBlock>(8); }, {5, 3, 8, 2}, unary},
        {"dico", [] { return std::make_shared<MageVAE::DiCoBlock>(8); }, {5, 3, 8, 2},
         [&](GGMLBlock& b, GGMLRunnerContext* c, ggml_tensor* x, TestRunner& r) {
             return dynamic_cast<MageVAE::DiCoBlock&>(b).forward(c, x, r.make_input(c8));
         }},
        {"resnet", [] { return std::make_shared<MageVAE::MageResnetBlock>(64); }, {3, 5, 64, 1}, unary},
        {"attn_w4_5x3", [] { return std::make_shared<MageVAE::MageAttnBlock>(32, 4); }, {3, 5, 32, 1}, unary},
        {"attn_w4_8x8", [] { return std::make_shared<MageVAE::MageAttnBlock>(32, 4); }, {8, 8, 32, 1}, unary},
        {"attn_w32_2x33", [] { return std::make_shared<MageVAE::MageAttnBlock>(32, 32); }, {33, 2, 32, 1}, unary},
        {"mlp_res", [] { return std::make_shared<MageVAE::MLPResBlock>(32); }, {32, 7, 2},
         [&](GGMLBlock& b, GGMLRunnerContext* c, ggml_tensor* x, TestRunner& r) {
             return dynamic_cast<MageVAE::MLPResBlock&>(b).forward(c, x, r.make_input(c32));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::shared_ptr<GGMLBlock> block = c.make();
        BlockHarness h(*block);
        const sd::Tensor<float> x = qd_test::fixture_input("mage.x", c.x);
        const sd::Tensor<float> out =
            h.run([&](GGMLRunnerContext* ctx) { return c.forward(*block, ctx, h.runner.make_input(x), h.runner); });
        expect_matches(out, c.fixture, c.tolerance);
    }
}

TEST(MageVAEBlocks, TimestepEmbedderMatchesTranscription) {
    MageVAE::TimestepEmbedder block(16);
    BlockHarness h(block);
    const sd::Tensor<float> t({3}, {0.f, 250.f, 1000.f});
    expect_matches(h.run([&](GGMLRunnerContext* ctx) { return block.forward(ctx, h.runner.make_input(t)); }),
                   "timestep_embedder");
}

// No attention crosses a window border: on a 64 x 64 map (four windows),
// mirroring the rows inside the top-left window keeps every group-norm
// statistic, so the other three windows come out the same, while the
// mirrored window itself changes.
TEST(MageVAEBlocks, WindowsAttendOnlyInside) {
    MageVAE::MageAttnBlock block(32, 32);
    BlockHarness h(block);
    const sd::Tensor<float> x = qd_test::fixture_input("mage.window", {64, 64, 32, 1});
    sd::Tensor<float> mirrored = x;
    for (int c = 0; c < 32; c++)
        for (int y = 0; y < 32; y++)
            for (int xx = 0; xx < 32; xx++)
                mirrored.data()[(c * 64 + y) * 64 + xx] = x.data()[(c * 64 + 31 - y) * 64 + xx];
    auto run = [&](const sd::Tensor<float>& in) {
        return h.run([&](GGMLRunnerContext* ctx) { return block.forward(ctx, h.runner.make_input(in)); });
    };
    const sd::Tensor<float> a = run(x), b = run(mirrored);
    ASSERT_EQ(a.numel(), x.numel());
    ASSERT_EQ(b.numel(), x.numel());
    double peak = 0, outside = 0, inside = 0;
    for (int c = 0; c < 32; c++)
        for (int y = 0; y < 64; y++)
            for (int xx = 0; xx < 64; xx++) {
                const size_t i = (static_cast<size_t>(c) * 64 + y) * 64 + xx;
                const double d = std::fabs(a.data()[i] - b.data()[i]);
                peak = std::max(peak, static_cast<double>(std::fabs(a.data()[i])));
                double& worst = y < 32 && xx < 32 ? inside : outside;
                worst = std::max(worst, d);
            }
    EXPECT_LE(outside, 1e-5 * peak);
    EXPECT_GT(inside, 1e-2 * peak);
}

// With BF16 1x1 kernels (a BF16 file on a CPU with the BF16 dot keeps them
// so) the window attention between the BF16 query and key projections runs
// on the BF16 dot, against the same block with the F32 attention kernel.
// The two must differ (the BF16 form is taken) by no more than BF16
// rounding of the output's peak (measured: 5.8e-4 of the peak; bound 4e-3,
// as for the KL decoder).
TEST(MageVAEBlocks, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    MageVAE::MageAttnBlock block(32, 4);
    OrderedMap<std::string, TensorStorage> stored;
    for (const char* n : {"q", "k", "v", "proj_out"}) {
        const std::string name = kBlock + "." + n + ".weight";
        const int64_t ne[4]    = {1, 1, 32, 32};
        stored[name]           = TensorStorage(name, GGML_TYPE_BF16, ne, 4, 0);
    }
    BlockHarness h(block, stored);
    ASSERT_EQ(block.child<Conv2d>("q")->params["weight"]->type, GGML_TYPE_BF16);
    // Four windows of 4 x 4 on an 8 x 8 map.
    const sd::Tensor<float> x = qd_test::fixture_input("mage.x", {8, 8, 32, 1});
    const auto c = qd_test::bf16_attention_change(
        [&] { return h.run([&](GGMLRunnerContext* ctx) { return block.forward(ctx, h.runner.make_input(x)); }); });
    ASSERT_EQ(c.on.numel(), x.numel());
    ASSERT_EQ(c.off.numel(), x.numel());
    qd_test::expect_bf16_attention_near(c, 4e-3, "Mage window attention, BF16 weights");
}

TEST(MageVAEPixelPositions, TableValues) {
    const std::vector<float> t = MageVAE::pixel_position_table();
    ASSERT_EQ(t.size(), 16384u);
    struct Case {
        size_t index;
        float value;
    };
    const Case cases[] = {
        {968, -0.9009687f},    // px 15, py 0, kx 1, ky 0: cos(8 pi / 7)
        {15361, -0.9009687f},  // px 0, py 15, kx 0, ky 1
        {16383, 1.f / 65.f},   // px 15, py 15, kx 7, ky 7
    };
    for (const Case& c : cases) EXPECT_NEAR(t[c.index], c.value, 2e-7f) << c.index;
    for (int p = 0; p < 256; p++) EXPECT_EQ(t[64 * p], 1.f) << "feature 0 of position " << p;
    for (int kx = 0; kx < 8; kx++) {
        for (int ky = 0; ky < 8; ky++) {
            const float f = (8.f * kx / 7.f) * (8.f * ky / 7.f);
            EXPECT_NEAR(t[8 * kx + ky], 1.f / (1.f + f), 1e-7f) << kx << " " << ky;
        }
    }
}

// Log-variances are clamped to [-20, 10] before the standard deviation;
// equally seeded generators give equal samples; a tensor that is not two
// channel halves fails with an empty result instead of an exception.
TEST(MageVAEPosterior, ClampsAndSamples) {
    struct Case {
        float logvar;
        double std_dev;
    };
    const Case cases[] = {{100.f, std::exp(5.0)}, {-100.f, std::exp(-10.0)}, {2.f, std::exp(1.0)}};
    for (const Case& c : cases) {
        sd::Tensor<float> moments({1, 1, 2, 1}, {0.25f, c.logvar});
        std::shared_ptr<RNG> a = std::make_shared<PhiloxRNG>();
        std::shared_ptr<RNG> b = std::make_shared<PhiloxRNG>();
        a->manual_seed(7);
        b->manual_seed(7);
        const sd::Tensor<float> s = MageVAE::sample_posterior(moments, *a);
        const std::vector<float> noise = b->randn(1);
        ASSERT_EQ(s.numel(), 1);
        EXPECT_NEAR(s.data()[0], 0.25 + c.std_dev * noise[0], 1e-6 * (0.25 + c.std_dev)) << c.logvar;
    }
    const sd::Tensor<float> moments = qd_test::fixture_input("mage.moments", {3, 2, 8, 1});
    std::shared_ptr<RNG> a = std::make_shared<PhiloxRNG>();
    std::shared_ptr<RNG> b = std::make_shared<PhiloxRNG>();
    a->manual_seed(11);
    b->manual_seed(11);
    const sd::Tensor<float> s1 = MageVAE::sample_posterior(moments, *a);
    const sd::Tensor<float> s2 = MageVAE::sample_posterior(moments, *b);
    ASSERT_EQ(s1.numel(), 3 * 2 * 4);
    for (int64_t i = 0; i < s1.numel(); i++) EXPECT_EQ(s1.data()[i], s2.data()[i]);

    for (const std::vector<int64_t>& shape : {std::vector<int64_t>{3, 2, 7, 1}, std::vector<int64_t>{6, 4}}) {
        const sd::Tensor<float> bad = qd_test::fixture_input("mage.moments", shape);
        EXPECT_TRUE(MageVAE::sample_posterior(bad, *a).empty());
    }
}

}  // namespace
