#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/memory_model.h"
#include "common/memory_runner.h"
#include "common/resident_weights.h"
#include "common/strided_reference.h"
#include "model/diffusion/minit2i.h"
#include "test_model/minit2i.h"

namespace {

const std::string kPrefix = "model.diffusion_model.model.net";

using Shapes = qd_test::NamedShapes;

OrderedMap<std::string, TensorStorage> map_of(const Shapes& shapes) {
    return qd_test::named_directory(shapes, kPrefix + ".");
}

TEST(MiniT2IDetect, SizesFromNames) {
    // Single tensors read alone; sets that leave the other defaults
    // inconsistent (a 1248-wide image stream beside the 768-wide text
    // default) are refused after detection, which the next test covers.
    struct Case {
        const char* what;
        Shapes tensors;
        int64_t hidden, heads, head_dim, double_blocks, txt_blocks, patch, channels;
        bool consistent;
    };
    const Case cases[] = {
        {"nothing keeps the defaults", {}, 768, 12, 64, 17, 2, 16, 3, true},
        {"the 1248-wide layout", {{"double_blocks.0.img_qkv.weight", {3744, 1248}}}, 1248, 24, 52, 1, 2, 16, 3, false},
        {"only the second convolution", {{"img_embedder.proj2.weight", {1248, 128, 1, 1}}}, 1248, 12, 64, 23, 2, 16,
         3, false},
        {"narrow fused q/k/v: one head", {{"double_blocks.0.img_qkv.weight", {192, 64}}}, 64, 1, 64, 1, 2, 16, 3,
         false},
        {"6 heads of 64", {{"double_blocks.0.img_qkv.weight", {1152, 384}}}, 384, 6, 64, 1, 2, 16, 3, false},
        {"gap in the block numbers", {{"double_blocks.11.x.weight", {1}}, {"double_blocks.4.x.weight", {1}},
                                      {"txt_preamble_blocks.2.x.weight", {1}}}, 768, 12, 64, 12, 3, 16, 3, true},
        {"final layer before the kernel, then the kernel",
         {{"final_layer.linear.weight", {768, 768}}, {"img_embedder.proj1.weight", {128, 4, 16, 16}}}, 768, 12, 64,
         17, 2, 16, 4, false},
        {"tiny set", {{"txt_embedder.weight", {64, 64}}, {"double_blocks.0.img_qkv.weight", {192, 64}},
                      {"img_embedder.proj1.weight", {16, 3, 4, 4}}, {"img_embedder.proj2.weight", {64, 16, 1, 1}},
                      {"final_layer.linear.weight", {48, 64}}, {"double_blocks.1.x", {1}},
                      {"txt_preamble_blocks.0.x", {1}}}, 64, 1, 64, 2, 1, 4, 3, true},
    };
    for (const Case& c : cases) {
        const auto cfg = MiniT2I::MiniT2IConfig::detect_from_weights(map_of(c.tensors), kPrefix);
        EXPECT_EQ(cfg.error.empty(), c.consistent) << c.what << ": " << cfg.error;
        EXPECT_EQ(cfg.hidden_size, c.hidden) << c.what;
        EXPECT_EQ(cfg.heads, c.heads) << c.what;
        EXPECT_EQ(cfg.head_dim, c.head_dim) << c.what;
        EXPECT_EQ(cfg.double_blocks, c.double_blocks) << c.what;
        EXPECT_EQ(cfg.txt_blocks, c.txt_blocks) << c.what;
        EXPECT_EQ(cfg.patch, c.patch) << c.what;
        EXPECT_EQ(cfg.in_channels, c.channels) << c.what;
    }
    MiniT2I::MiniT2IConfig c;
    EXPECT_EQ(c.swiglu_hidden(768), 2048);
    EXPECT_EQ(c.swiglu_hidden(1024), 2736);
    EXPECT_EQ(c.swiglu_hidden(1248), 3328);
    EXPECT_EQ(c.swiglu_hidden(2048), 5464);
    EXPECT_EQ(c.swiglu_hidden(64), 176);
}

// Sizes a file gets wrong fail the load with a message instead of a
// division by zero or a graph assertion.
TEST(MiniT2IDetect, RefusesWhatFilesGetWrong) {
    const std::vector<qd_test::RefusedSizes> cases = {
        {"zero-width patch kernel", {{"img_embedder.proj1.weight", {16, 3, 0, 0}}}, "no width"},
        {"kernel not square", {{"img_embedder.proj1.weight", {16, 3, 4, 2}}}, "not square"},
        {"text width apart from the image width",
         {{"txt_embedder.weight", {512, 64}}, {"double_blocks.0.img_qkv.weight", {192, 64}}}, "differ"},
        {"final layer not a whole patch",
         {{"txt_embedder.weight", {64, 64}}, {"double_blocks.0.img_qkv.weight", {192, 64}},
          {"final_layer.linear.weight", {50, 64}}, {"img_embedder.proj1.weight", {16, 3, 4, 4}}},
         "not a patch"},
        {"width not a multiple of 4", {{"double_blocks.0.img_qkv.weight", {192, 66}},
                                       {"txt_embedder.weight", {66, 1024}}}, "multiples of 4"},
        {"block index beyond any model", {{"double_blocks.99999999999.x", {1}}}, "out of range"},
    };
    qd_test::expect_detection_refuses<MiniT2I::MiniT2IConfig>(cases, kPrefix);
}

TEST(MiniT2ITables, Values) {
    // Embedding of a 2 x 3 grid, width 8 (two values per run).
    const auto pos = MiniT2I::sincos_pos_embed(8, 2, 3);
    ASSERT_EQ(pos.size(), 8u * 6u);
    const std::vector<float> first = {0, 0, 1, 1, 0, 0, 1, 1};
    EXPECT_EQ(std::vector<float>(pos.begin(), pos.begin() + 8), first);
    EXPECT_NEAR(pos[8], std::sin(1.0f), 1e-6);  // token 1: row 0, column 1
    EXPECT_EQ(pos[8 + 4], 0.f);                 // its row runs stay at row 0
    EXPECT_NEAR(pos[3 * 8 + 4], std::sin(1.0f), 1e-6);  // token 3: row 1, column 0
    EXPECT_EQ(pos[3 * 8 + 0], 0.f);

    // Joint table of 2 text positions and a 2 x 3 grid, head width 8.
    const auto joint = MiniT2I::joint_rope(8, 2, 2, 3);
    const auto text  = MiniT2I::text_rope(8, 2);
    ASSERT_EQ(joint.size(), 16u * (2 + 6));
    EXPECT_EQ(std::vector<float>(joint.begin(), joint.begin() + 32), text);
    for (size_t e = 0; e < 4; e++) {  // the first image token is unrotated
        EXPECT_EQ(std::vector<float>(joint.begin() + 32 + 4 * e, joint.begin() + 36 + 4 * e),
                  (std::vector<float>{1, 0, 0, 1}));
    }
    // Token 1 (row 0, column 1): identity on the row entries, a turn by f_k on
    // the column entries (f_0 = 1, f_1 = 10000^-0.5).
    const size_t t1 = 32 + 16;
    EXPECT_EQ(joint[t1], 1.f);
    EXPECT_NEAR(joint[t1 + 8], std::cos(1.0f), 1e-6);
    EXPECT_NEAR(joint[t1 + 10], std::sin(1.0f), 1e-6);
    EXPECT_NEAR(joint[t1 + 12], std::cos(0.01f), 1e-6);
    // Token 3 (row 1, column 0): the row entries turn.
    const size_t t3 = 32 + 3 * 16;
    EXPECT_NEAR(joint[t3], std::cos(1.0f), 1e-6);
    EXPECT_EQ(joint[t3 + 8], 1.f);
}

struct Model : qd_test::MemoryRunner<MiniT2I::MiniT2IRunner> {
    // half_as: the type the set's half-precision matrices are declared as.
    explicit Model(const qd_test::MiniT2ITestSpec& spec, ggml_type half_as = GGML_TYPE_F16)
        : qd_test::MemoryRunner<MiniT2I::MiniT2IRunner>(
              qd_test::minit2i_test_tensors(spec, kPrefix + "."), kPrefix,
              [half_as](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
                        std::shared_ptr<qd_test::ResidentWeights> w) {
                  return std::make_unique<MiniT2I::MiniT2IRunner>(b, qd_test::half_as(dir, half_as), kPrefix, w);
              }) {}
};

// The inputs of tools/ref/ref_minit2i.py.
struct Inputs {
    sd::Tensor<float> x, t, context, mask;
    DiffusionParams params;
    Inputs(int64_t W, int64_t H, int64_t L, const std::string& kind, float time = 0.3f) {
        x       = qd_test::fixture_input("minit2i.x", {W, H, 3, 1});
        t       = sd::Tensor<float>({1}, {time});
        context = qd_test::fixture_input("minit2i.context", {64, L, 1});
        MiniT2IDiffusionExtra extra;
        if (!kind.empty()) {
            std::vector<float> m((size_t)L);
            for (int64_t i = 0; i < L; i++) m[(size_t)i] = kind == "ones" ? 1.f : kind == "zeros" ? 0.f : (i < 5 ? 1.f : 0.f);
            mask       = sd::Tensor<float>({L, 1}, m);
            extra.mask = &mask;
        }
        params.x         = &x;
        params.timesteps = &t;
        params.context   = &context;
        params.extra     = extra;
    }
};

// Against the PyTorch transcription on the same weights: all-one, all-zero
// and partial masks, an image wider than high; flash attention and F16
// weights within the looser bound. No mask computes as the all-one mask.
TEST(MiniT2IRunner, MatchesReference) {
    qd_test::MiniT2ITestSpec spec;
    Model mf(spec);
    qd_test::MiniT2ITestSpec half = spec;
    half.f16                      = true;
    Model mh(half);
    ASSERT_TRUE(mf.runner->ok() && mh.runner->ok());
    EXPECT_EQ(mf.runner->config.heads, 1);
    EXPECT_EQ(mf.runner->config.double_blocks, 2);
    EXPECT_EQ(mf.runner->config.txt_blocks, 1);
    EXPECT_EQ(mf.runner->config.patch, 4);
    struct Case {
        const char* fixture;
        const char* mask;
        Model* model;
        bool flash;
        double tolerance;
    };
    const Case cases[] = {
        {"minit2i_16x16_ones", "ones", &mf, false, 1e-3},     {"minit2i_16x16_zeros", "zeros", &mf, false, 1e-3},
        {"minit2i_24x16_first5", "first5", &mf, false, 1e-3}, {"minit2i_16x16_ones", "", &mf, false, 1e-3},
        {"minit2i_16x16_ones", "ones", &mf, true, 1e-2},      {"minit2i_16x16_ones", "ones", &mh, false, 1e-2},
    };
    for (const Case& c : cases) {
        qd_test::expect_runner_matches(
            *c.model->runner, "minit2i", c.fixture, c.flash, c.tolerance,
            [&](const qd_test::StridedReference& ref) {
                Inputs in(ref.shape[0], ref.shape[1], ref.context_len, c.mask);
                return c.model->runner->compute(2, in.params);
            },
            std::string(" mask '") + c.mask + "'");
    }
}

// BF16 matrices, the attention on the BF16 dot against the F32 attention
// kernel: the text blocks' self-attention and the double-stream blocks'
// joint attention, with a partial mask. Within BF16 rounding of the peak
// (measured: 3.9e-3; bound 1e-2). The two must differ: the BF16 form is
// taken.
TEST(MiniT2IRunner, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    qd_test::MiniT2ITestSpec half;
    half.f16 = true;
    Model m(half, GGML_TYPE_BF16);
    ASSERT_TRUE(m.runner->ok());
    Inputs in(16, 16, 8, "first5");
    const auto c = qd_test::bf16_attention_change([&] { return m.runner->compute(2, in.params); });
    qd_test::expect_bf16_attention_near(c, 1e-2, "MiniT2I, BF16 matrices");
}

// The tables live in the runner's own buffer: a second call of the same
// size takes the very same tensors, another text length or grid rebuilds
// them; the time does not enter the graph.
TEST(MiniT2IRunner, PositionTablesAreCachedPerSize) {
    qd_test::MiniT2ITestSpec spec;
    Model m(spec);
    ASSERT_TRUE(m.runner->ok());
    MiniT2I::MiniT2IRunner& r = *m.runner;
    Inputs a(16, 16, 8, "ones", 0.3f), b(16, 16, 8, "ones", 0.9f);
    const sd::Tensor<float> ya = r.compute(1, a.params);
    ggml_tensor* joint         = r.joint_pe;
    EXPECT_EQ(r.position_cache_builds, 1);
    const sd::Tensor<float> yb = r.compute(1, b.params);
    EXPECT_EQ(r.position_cache_builds, 1);
    EXPECT_EQ(r.joint_pe, joint);
    EXPECT_EQ(ya.values(), yb.values());
    EXPECT_EQ(r.joint_pe->ne[3], 8 + 16);
    Inputs longer(16, 16, 12, "ones");
    EXPECT_FALSE(r.compute(1, longer.params).empty());
    EXPECT_EQ(r.position_cache_builds, 2);
    EXPECT_EQ(r.joint_pe->ne[3], 12 + 16);
    EXPECT_EQ(r.txt_pe->ne[3], 12);
    Inputs wide(24, 16, 12, "ones");
    EXPECT_FALSE(r.compute(1, wide.params).empty());
    EXPECT_EQ(r.position_cache_builds, 3);
    EXPECT_EQ(r.pos_embed->ne[1], 6 * 4);

    // A table build whose buffer cannot be had fails the call with a
    // message and leaves no tables behind.
    r.fail_next_cache_allocation = true;
    Inputs again(16, 16, 8, "ones");
    qd_test::ErrorLog log;
    EXPECT_TRUE(r.compute(1, again.params).empty());
    EXPECT_TRUE(log.has("no buffer for the position tables"));
    EXPECT_EQ(r.pos_embed, nullptr);
    EXPECT_EQ(r.cached_text_len, -1);
    EXPECT_EQ(r.compute(1, again.params).values(), ya.values());
}

TEST(MiniT2IRunner, RefusesUnfitCalls) {
    qd_test::MiniT2ITestSpec spec;
    spec.double_blocks = 1;
    Model m(spec);
    ASSERT_TRUE(m.runner->ok());
    const std::vector<qd_test::SpoiledInput<Inputs>> cases = {
        {"side off the patch grid", [](Inputs& in) { in.x = qd_test::fixture_input("minit2i.x", {18, 16, 3, 1}); },
         "whole multiples of the patch"},
        {"no context", [](Inputs& in) { in.params.context = nullptr; }, "text condition"},
        {"context of another width",
         [](Inputs& in) { in.context = qd_test::fixture_input("minit2i.context", {32, 8, 1}); }, "64-wide"},
        {"mask of another length", [](Inputs& in) { in.mask = sd::Tensor<float>({3, 1}, {1.f, 1.f, 1.f}); },
         "text mask"},
        {"four channels", [](Inputs& in) { in.x = qd_test::fixture_input("minit2i.x", {16, 16, 4, 1}); },
         "3 channels"},
    };
    qd_test::expect_spoiled_inputs_fail(
        cases, [&](Inputs& in) { return m.runner->compute(1, in.params); }, 16, 16, 8, "ones");
    EXPECT_EQ(m.runner->unfit_image_size(250, 250),
              "minit2i: the image sides (250 x 250) must be whole multiples of the patch 4");
    EXPECT_EQ(m.runner->unfit_image_size(256, 192), "");
}

}  // namespace
