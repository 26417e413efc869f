/*
 * Checks the Boogu model at three levels: the sizes detected from tensor names and shapes, the
 * position ids computed from caption and image sizes, and the predictions of a runner on a tiny
 * weight set. Detection and position tests are tables of inputs and expected numbers and need no
 * runner. The runner tests pair a Model, which builds the runner over in-memory tensors, with an
 * Inputs, which owns the tensors its params point to. They then call compute() and compare the
 * result with stored references, with another run, or with an expected error.
 */
#include <gtest/gtest.h>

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
#include "model/diffusion/boogu.h"
#include "test_model/boogu.h"

namespace {

// Detection and the runner take the prefix without the dot; P, with the dot, is for spelling
// tensor names. P is built from kPrefix, so this order of definition matters.
const std::string kPrefix = "model.diffusion_model";
const std::string P       = kPrefix + ".";

using Shapes = qd_test::NamedShapes;

// Each row supplies just the tensors that matter to it, so the remaining expected numbers are the
// defaults. All rows must be accepted, which shows as an empty error string.
TEST(BooguDetect, SizesFromNames) {
    struct Case {
        const char* what;
        Shapes tensors;
        // axis is a single number because the three rotary axes are expected to be equal; their
        // sum must be the head width, as in 3 x 40 = 120.
        int64_t layers, doubles, refiners, hidden, heads, kv_heads, head_dim, axis, adaln, in_c, out_c, cap;
    };
    // Shapes list the output width first. Row two: 2304 / 96 = 24 heads, 768 / 96 = 8 key heads,
    // 96 / 3 = 32 per axis. Row three: 768 / 96 = 8 and 192 / 96 = 2. Layer counts are the highest
    // index plus one, so index 31 means 32 layers, and refiners of 2 and 3 give 3. In the last row
    // the embedder takes 128 values, a 2 x 2 patch of 32 channels, where 64 means 16 channels.
    const Case cases[] = {
        {"nothing under the prefix keeps the defaults", {{"text_encoders.llm.x_embedder.weight", {8, 8}}}, 1, 0, 1,
         3360, 28, 7, 120, 40, 1024, 16, 16, 4096},
        {"width 2304, heads of 96 over keys of 768",
         {{P + "x_embedder.weight", {2304, 64}}, {P + "single_stream_layers.0.attn.norm_q.weight", {96}},
          {P + "single_stream_layers.0.attn.to_k.weight", {768, 2304}}},
         1, 0, 1, 2304, 24, 8, 96, 32, 1024, 16, 16, 4096},
        {"width 768 gives modulation inputs of 768, keys read from a two-stream layer",
         {{P + "x_embedder.weight", {768, 64}}, {P + "double_stream_layers.0.img_self_attn.norm_q.weight", {96}},
          {P + "double_stream_layers.0.img_instruct_attn.processor.img_to_k.weight", {192, 768}}},
         1, 1, 1, 768, 8, 2, 96, 32, 768, 16, 16, 4096},
        {"refiners of unequal depth count the deepest",
         {{P + "noise_refiner.1.x", {1}}, {P + "context_refiner.2.x", {1}}, {P + "single_stream_layers.31.x", {1}}},
         32, 0, 3, 3360, 28, 7, 120, 40, 1024, 16, 16, 4096},
        {"missing norm_q keeps 28 heads of 120 whatever the width", {{P + "x_embedder.weight", {3360, 128}}}, 1, 0, 1,
         3360, 28, 7, 120, 40, 1024, 32, 16, 4096},
    };
    for (const Case& c : cases) {
        const auto cfg = Boogu::BooguConfig::detect_from_weights(qd_test::named_directory(c.tensors), kPrefix);
        EXPECT_EQ(cfg.layers, c.layers) << c.what;
        EXPECT_EQ(cfg.double_stream_layers, c.doubles) << c.what;
        EXPECT_EQ(cfg.refiner_layers, c.refiners) << c.what;
        EXPECT_EQ(cfg.hidden, c.hidden) << c.what;
        EXPECT_EQ(cfg.heads, c.heads) << c.what;
        EXPECT_EQ(cfg.kv_heads, c.kv_heads) << c.what;
        EXPECT_EQ(cfg.head_dim, c.head_dim) << c.what;
        EXPECT_EQ(cfg.axes_dim_sum, c.head_dim) << c.what;
        EXPECT_EQ(cfg.axes_dim, (std::vector<int>{(int)c.axis, (int)c.axis, (int)c.axis})) << c.what;
        EXPECT_EQ(cfg.adaln_dim, c.adaln) << c.what;
        EXPECT_EQ(cfg.in_channels, c.in_c) << c.what;
        EXPECT_EQ(cfg.out_channels, c.out_c) << c.what;
        EXPECT_EQ(cfg.cap_feat_dim, c.cap) << c.what;
        EXPECT_EQ(cfg.error, "") << c.what;
    }
    // The tiny test set: every size read from its weights.
    const auto cfg = Boogu::BooguConfig::detect_from_weights(qd_test::directory_of(qd_test::boogu_test_tensors({}, P)),
                                                             kPrefix);
    // A width of 48 with 2 heads leaves 24 per head, split into three axes of 8.
    EXPECT_EQ(cfg.error, "");
    EXPECT_EQ(cfg.hidden, 48);
    EXPECT_EQ(cfg.heads, 2);
    EXPECT_EQ(cfg.kv_heads, 1);
    EXPECT_EQ(cfg.axes_dim, (std::vector<int>{8, 8, 8}));
    EXPECT_EQ(cfg.layers, 2);
    EXPECT_EQ(cfg.double_stream_layers, 1);
    EXPECT_EQ(cfg.refiner_layers, 1);
    EXPECT_EQ(cfg.cap_feat_dim, 32);
}

TEST(BooguDetect, RefusesWhatFilesGetWrong) {
    // Each row breaks one rule and ends with wording expected in the refusal. 100 / 50 gives 2
    // heads, but 50 does not split in three; 9 splits into axes of 3, and rotary embedding needs
    // pairs. 100 is not a multiple of 48, and a zero head width cannot serve as a divisor. Width
    // 2000 is no multiple of the default 120. 144 / 24 = 6 query heads cannot be shared among 96 /
    // 24 = 4 key heads, and 30 holds no whole number of 24-wide heads. The block index
    // 123456789012 does not fit in 32 bits.
    const std::vector<qd_test::RefusedSizes> cases = {
        {"head width 50: neither 120 nor three axes",
         {{P + "x_embedder.weight", {100, 64}}, {P + "single_stream_layers.0.attn.norm_q.weight", {50}}},
         "no three rotary axes"},
        {"head width 9: three odd axes",
         {{P + "x_embedder.weight", {36, 64}}, {P + "single_stream_layers.0.attn.norm_q.weight", {9}}}, "odd width"},
        {"head width not dividing the width",
         {{P + "x_embedder.weight", {100, 64}}, {P + "single_stream_layers.0.attn.norm_q.weight", {48}}},
         "whole heads"},
        {"zero head width", {{P + "single_stream_layers.0.attn.norm_q.weight", {0}}}, "whole heads"},
        {"no head width for another width", {{P + "x_embedder.weight", {2000, 64}}}, "no head width"},
        {"key heads not dividing the query heads",
         {{P + "x_embedder.weight", {144, 64}}, {P + "single_stream_layers.0.attn.norm_q.weight", {24}},
          {P + "single_stream_layers.0.attn.to_k.weight", {96, 144}}},
         "key/value heads"},
        {"key width no whole number of heads",
         {{P + "x_embedder.weight", {48, 64}}, {P + "single_stream_layers.0.attn.norm_q.weight", {24}},
          {P + "single_stream_layers.0.attn.to_k.weight", {30, 48}}},
         "key/value heads"},
        {"zero-width caption", {{P + "time_caption_embed.caption_embedder.1.weight", {3360, 0}}}, "positive"},
        {"block index beyond any model", {{P + "single_stream_layers.123456789012.x", {1}}}, "out of range"},
    };
    qd_test::expect_detection_refuses<Boogu::BooguConfig>(cases, kPrefix, true);
}

// Caption (i, i, i), then each reference's grid at its offset (advancing by
// the larger patch side), then the image grid; odd sides round up.
TEST(BooguPositions, CaptionReferencesImage) {
    // count is the total number of ids, and image_offset is the first coordinate shared by all ids
    // of the image grid.
    struct Case {
        const char* what;
        int64_t txt, W, H;
        std::vector<std::pair<int64_t, int64_t>> refs;
        size_t count;
        int64_t image_offset;
    };
    // With patches of 2, the 64x64 reference gives 32 x 32 = 1024 ids and the 128x96 image 64 x 48
    // = 3072, so 77 + 1024 + 3072 = 4173. The image offset is 77 + 32 = 109. Two 64x32 references
    // have 32 x 16 = 512 ids each and start at 10 and 42, which puts the image at 74. A 65x33
    // image becomes 33 x 17.
    const Case cases[] = {
        {"worked example: 77 tokens, a 64x64 reference, a 128x96 image", 77, 128, 96, {{64, 64}}, 4173, 109},
        {"no references: the image at the caption length", 77, 8, 6, {}, 77 + 12, 77},
        {"two 64x32 references advance by 32 each", 10, 8, 8, {{64, 32}, {64, 32}}, 10 + 2 * 512 + 16, 74},
        {"odd sides round up", 3, 65, 33, {}, 3 + 33 * 17, 3},
        {"a long caption over a narrow image", 200, 16, 16, {}, 200 + 64, 200},
    };
    for (const Case& c : cases) {
        const auto ids = Boogu::position_ids(c.txt, c.W, c.H, 2, c.refs);
        // A wrong count ends the test here, since the checks below index into ids on the strength
        // of it.
        ASSERT_EQ(ids.size(), c.count) << c.what;
        for (int64_t i = 0; i < c.txt; i++) {
            EXPECT_EQ(ids[(size_t)i], (std::vector<float>{(float)i, (float)i, (float)i})) << c.what;
        }
        const int64_t w = (c.W + 1) / 2, h = (c.H + 1) / 2;
        // The image grid comes last, so its start is counted back from the end: 4173 - 3072 = 1101
        // in the first case.
        const size_t first = c.count - (size_t)(w * h);
        EXPECT_EQ(ids[first], (std::vector<float>{(float)c.image_offset, 0.f, 0.f})) << c.what;
        // The coordinates are offset, row, column, so height comes before width: the first case
        // ends at (109, 47, 63).
        EXPECT_EQ(ids.back(), (std::vector<float>{(float)c.image_offset, (float)(h - 1), (float)(w - 1)})) << c.what;
        // The first reference starts at the caption length. Without references that position is
        // the start of the image, which is already checked above.
        if (!c.refs.empty()) {
            EXPECT_EQ(ids[(size_t)c.txt], (std::vector<float>{(float)c.txt, 0.f, 0.f})) << c.what;
        }
    }
}

struct Model : qd_test::MemoryRunner<Boogu::BooguImageRunner> {
    // half_as: the type the set's half-precision matrices are declared as.
    explicit Model(const qd_test::BooguTestSpec& spec, ggml_type half_as = GGML_TYPE_F16)
        : qd_test::MemoryRunner<Boogu::BooguImageRunner>(
              qd_test::boogu_test_tensors(spec, P), kPrefix,
              [half_as](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
                        std::shared_ptr<qd_test::ResidentWeights> w) {
                  // The factory changes the declared types in the directory before the runner is
                  // constructed from it. The function needs its qd_test:: qualifier because the
                  // captured type has the same name.
                  return std::make_unique<Boogu::BooguImageRunner>(b, qd_test::half_as(dir, half_as), kPrefix, w);
              }) {}
};

// params holds raw pointers to the members beside it. Changing x, context or refs after
// construction therefore reaches the runner, but a copied Inputs would still point into the
// original, so build one where it is used.
struct Inputs {
    sd::Tensor<float> x, t, context;
    std::vector<sd::Tensor<float>> refs;
    DiffusionParams params;
    // The default caption width of 32 and the 16 latent channels match what the tiny weight set is
    // detected to have.
    Inputs(int64_t W, int64_t H, int64_t S, float sigma, const std::vector<std::pair<int64_t, int64_t>>& ref_sizes = {},
           int64_t cap = 32) {
        x       = qd_test::fixture_input("boogu.x", {W, H, 16, 1});
        t       = sd::Tensor<float>({1}, {sigma});
        context = qd_test::fixture_input("boogu.context", {cap, S, 1});
        for (size_t i = 0; i < ref_sizes.size(); i++) {
            refs.push_back(qd_test::fixture_input("boogu.ref" + std::to_string(i),
                                                  {ref_sizes[i].first, ref_sizes[i].second, 16, 1}));
        }
        params.x           = &x;
        params.timesteps   = &t;
        params.context     = &context;
        params.ref_latents = &refs;
    }
};

// The prediction against the transcription of tools/ref/ref_boogu.py (diffusers'
// Lumina2 blocks for the single-stream layers, refiners, time-caption
// embedding and final layer): odd sides, one reference, six references (the
// last two sharing index row 4); flash attention and F16 weights within the
// looser bound.
TEST(BooguRunner, MatchesReference) {
    // Two models serve the whole table: m uses the default spec and mh the one with f16 set, so a
    // case selects its weights by pointer.
    qd_test::BooguTestSpec half;
    half.f16 = true;
    Model m({}), mh(half);
    ASSERT_TRUE(m.runner->ok() && mh.runner->ok());
    struct Case {
        const char* fixture;
        Model* model;
        float sigma;
        std::vector<std::pair<int64_t, int64_t>> refs;
        bool flash;
        double tolerance;  // relative to the largest reference magnitude
    };
    const std::vector<std::pair<int64_t, int64_t>> six = {{4, 4}, {2, 6}, {4, 2}, {5, 3}, {4, 4}, {2, 2}};
    // A row's sigma and reference sizes have to agree with those its fixture was made with. The
    // 8x8 fixture with one reference appears twice, without and with flash attention, so both
    // paths are held to the same stored numbers.
    const Case cases[] = {
        {"boogu_8x6_t5", &m, 0.7f, {}, false, 1e-3},
        {"boogu_odd_9x7_t4", &m, 0.25f, {}, false, 1e-3},
        {"boogu_ref1_8x8", &m, 0.5f, {{6, 4}}, false, 1e-3},
        {"boogu_ref6_6x4", &m, 0.3f, six, false, 1e-3},
        {"boogu_ref1_8x8", &m, 0.5f, {{6, 4}}, true, 1e-2},
        {"boogu_8x6_t5", &mh, 0.7f, {}, false, 1e-2},
    };
    for (const Case& c : cases) {
        qd_test::expect_runner_matches(
            *c.model->runner, "boogu", c.fixture, c.flash, c.tolerance, [&](const qd_test::StridedReference& ref) {
                // Image size and caption length come from the fixture itself, so the table does
                // not repeat them.
                Inputs in(ref.shape[0], ref.shape[1], ref.context_len, c.sigma, c.refs);
                return c.model->runner->compute(2, in.params);
            });
    }
}

// BF16 matrices, the attention on the BF16 dot against the F32 attention
// kernel: the refiners' self-attention and the image/caption joint
// attention, with a reference image. Within BF16 rounding of the peak
// (measured: 2.7e-3; bound 1e-2). The two must differ: the BF16 form is
// taken.
TEST(BooguRunner, BF16AttentionStaysNearF32Attention) {
    // Without the BF16 dot the special path cannot be taken, and the check that both forms differ
    // would have nothing to measure.
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    qd_test::BooguTestSpec half;
    half.f16 = true;
    // The spec asks for half-precision matrices and the second argument declares them as BF16
    // instead of the default F16.
    Model m(half, GGML_TYPE_BF16);
    ASSERT_TRUE(m.runner->ok());
    Inputs in(8, 6, 5, 0.7f, {{4, 4}});
    // The helper receives the call itself, not a result, so the inputs and the model stay the same
    // for whatever it runs.
    const auto c = qd_test::bf16_attention_change([&] { return m.runner->compute(2, in.params); });
    qd_test::expect_bf16_attention_near(c, 1e-2, "Boogu, BF16 matrices");
}

// References are read only when the call passes them to the transformer.
TEST(BooguRunner, ReferencesOnlyWhenPassed) {
    Model m({});
    ASSERT_TRUE(m.runner->ok());
    Inputs plain(8, 6, 5, 0.7f);
    const auto without = m.runner->compute(2, plain.params);
    Inputs with(8, 6, 5, 0.7f, {{4, 4}});
    const auto used = m.runner->compute(2, with.params);
    // Only the flag changes; the reference latents stay in params. A difference from the previous
    // run can thus come only from the flag.
    with.params.ref_image_params.pass_to_dit = false;
    const auto held_back = m.runner->compute(2, with.params);
    // Failed runs give empty results, which would make the differences below meaningless.
    ASSERT_FALSE(without.empty() || used.empty() || held_back.empty());
    // The two bounds work together: held-back references must leave the output as if there were
    // none, while passed ones must visibly change it. The second check keeps the first from
    // succeeding merely because references have no influence.
    EXPECT_LE(qd_test::max_abs_diff(held_back, without.values()), 1e-6);
    EXPECT_GT(qd_test::max_abs_diff(used, without.values()), 1e-4);
}

TEST(BooguRunner, UnfitInputsFailTheCall) {
    Model m({});
    ASSERT_TRUE(m.runner->ok());
    // Each edit spoils one thing in inputs that are otherwise valid. The caption keeps its 5
    // tokens and changes only its width, from 32 to 64; the latent and the reference keep 4 x 4
    // and have 4 channels in place of 16.
    const std::vector<qd_test::SpoiledInput<Inputs>> cases = {
        {"no caption", [](Inputs& in) { in.params.context = nullptr; }, "text condition"},
        {"caption of another text encoder",
         [](Inputs& in) { in.context = qd_test::fixture_input("boogu.context", {64, 5, 1}); }, "32-wide"},
        {"reference of other channels",
         [](Inputs& in) { in.refs.push_back(qd_test::fixture_input("boogu.ref0", {4, 4, 4, 1})); }, "reference latent"},
        {"latent of other channels", [](Inputs& in) { in.x = qd_test::fixture_input("boogu.x", {4, 4, 4, 1}); },
         "16 channels"},
    };
    // The trailing numbers are the W, H, S and sigma from which an Inputs is made for the cases.
    qd_test::expect_spoiled_inputs_fail(
        cases, [&](Inputs& in) { return m.runner->compute(2, in.params); }, 4, 4, 5, 0.5f);
}

}  // namespace
