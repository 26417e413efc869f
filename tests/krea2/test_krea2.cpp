/*
 * Checks the Krea 2 diffusion model: the sizes read from tensor names and shapes, the position ids
 * of text, image and reference tokens, the refusal of unfit sizes and inputs, and the predictions
 * themselves. The detection and position tests need no weights and call Krea2Config and
 * position_ids directly. The runner tests build a Model, a small weight set in memory with a
 * runner over it, and hand it the params of an Inputs, whose pointers lead back into that same
 * Inputs. Predictions are held against recorded fixture outputs, or against another run of the
 * same runner with a setting changed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/memory_runner.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "common/strided_reference.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/diffusion/krea2.h"
#include "test_model/krea2.h"

namespace {

// Kept without the closing dot, the form that detection and the runner take; the dot is added
// where tensor names are built.
const std::string kPrefix = "model.diffusion_model";

using Shapes = qd_test::NamedShapes;

OrderedMap<std::string, TensorStorage> map_of(const Shapes& shapes, const std::string& prefix = kPrefix + ".") {
    return qd_test::named_directory(shapes, prefix);
}

// Head counts come from dividing a width by the length of the query norm scale. In the tiny set
// first.weight {64, 64} gives 64 features and 64 / 4 = 16 channels (patches of 2 by 2); the scale
// of 32 gives 64 / 32 = 2 heads, and the 32 rows of wk.weight give one key/value head. The text
// side has its own head size: width 32 over 16 is 2 heads, 16 / 16 is one key/value head, and the
// projector's second size gives 3 text layers.
TEST(Krea2Detect, SizesFromNames) {
    struct Case {
        const char* what;
        Shapes tensors;
        std::string prefix;
        int64_t layers, features, heads, kv, text_dim, text_layers, text_heads, text_kv, channels;
        // The rotary widths of the three position axes, which add up to the head size: 32 + 48 +
        // 48 = 128 = 6144 / 48 for the defaults, 8 + 12 + 12 = 32 for the tiny set.
        std::vector<int> axes;
    };
    // The layer count is the highest block index plus one, with gaps allowed and indices compared
    // as numbers: blocks 2, 9 and 10 give 11, where a comparison as text would put 9 last and give
    // 10. A size whose tensor is absent keeps its default, so each case also pins the fields it
    // does not set.
    const Case cases[] = {
        {"nothing keeps the defaults (one block)", {}, kPrefix, 1, 6144, 48, 12, 2560, 12, 20, 20, 16, {32, 48, 48}},
        {"blocks counted as numbers",
         {{"blocks.10.x", {1}}, {"blocks.9.x", {1}}, {"blocks.2.x", {1}}}, kPrefix, 11, 6144, 48, 12, 2560, 12, 20,
         20, 16, {32, 48, 48}},
        {"tiny set, image and text head sizes apart",
         {{"txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale", {16}},
          {"first.weight", {64, 64}},
          {"blocks.0.attn.qknorm.qnorm.scale", {32}},
          {"blocks.0.attn.wk.weight", {32, 64}},
          {"txtfusion.layerwise_blocks.0.prenorm.scale", {32}},
          {"txtfusion.layerwise_blocks.0.attn.wk.weight", {16, 32}},
          {"txtfusion.projector.weight", {1, 3}},
          {"blocks.1.x", {1}}},
         kPrefix, 2, 64, 2, 1, 32, 3, 2, 1, 16, {8, 12, 12}},
        {"empty prefix reads unprefixed names",
         {{"first.weight", {64, 64}}, {"blocks.0.attn.qknorm.qnorm.scale", {32}}, {"blocks.0.attn.wk.weight", {64, 64}}},
         "", 1, 64, 2, 2, 2560, 12, 20, 20, 16, {8, 12, 12}},
    };
    for (const Case& c : cases) {
        // An empty prefix must not gain a dot, or the names would become ".first.weight" and
        // detection would find none of them.
        const auto cfg = Krea2::Krea2Config::detect_from_weights(
            map_of(c.tensors, c.prefix.empty() ? "" : c.prefix + "."), c.prefix);
        EXPECT_EQ(cfg.error, "") << c.what;
        EXPECT_EQ(cfg.layers, c.layers) << c.what;
        EXPECT_EQ(cfg.features, c.features) << c.what;
        EXPECT_EQ(cfg.heads, c.heads) << c.what;
        EXPECT_EQ(cfg.kv_heads, c.kv) << c.what;
        EXPECT_EQ(cfg.text_dim, c.text_dim) << c.what;
        EXPECT_EQ(cfg.text_layers, c.text_layers) << c.what;
        EXPECT_EQ(cfg.text_heads, c.text_heads) << c.what;
        EXPECT_EQ(cfg.text_kv_heads, c.text_kv) << c.what;
        EXPECT_EQ(cfg.channels, c.channels) << c.what;
        EXPECT_EQ(cfg.axes_dim, c.axes) << c.what;
    }
    // The hidden width is 8/3 of the model width, rounded up when that does not come out even:
    // 6144 gives exactly 16384 and 3072 exactly 8192, while 2560 gives 6826.67 and becomes 6912,
    // which is 54 * 128.
    Krea2::Krea2Config c;
    EXPECT_EQ(c.swiglu_hidden(6144), 16384);
    EXPECT_EQ(c.swiglu_hidden(2560), 6912);
    EXPECT_EQ(c.swiglu_hidden(3072), 8192);
}

// Sizes that would leave a zero count or an uneven split must be reported through an error
// message. A width of 64 with head size 128 gives 64 / 128 = 0 heads, and 64 key/value rows with
// the same head size give 0 key/value heads. In the rotary case the divisions do work out (16 / 8
// = 2 heads, 8 / 8 = 1 key/value head), so the head width of 8 is the only thing left to refuse.
// The block index 99999999999 does not fit in 32 bits.
TEST(Krea2Detect, RefusesWhatFilesGetWrong) {
    const std::vector<qd_test::RefusedSizes> cases = {
        {"head size larger than the width: no heads",
         {{"first.weight", {64, 64}}, {"blocks.0.attn.qknorm.qnorm.scale", {128}}}, "do not split the width"},
        {"key/value heads of zero",
         {{"blocks.0.attn.qknorm.qnorm.scale", {128}}, {"blocks.0.attn.wk.weight", {64, 6144}}},
         "do not split the width"},
        {"text heads not splitting the text width",
         {{"txtfusion.layerwise_blocks.0.prenorm.scale", {100}},
          {"txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale", {128}}},
         "text heads"},
        {"zero channels", {{"first.weight", {64, 0}}}, "must be positive"},
        {"head width with no rotary split",
         {{"first.weight", {16, 64}}, {"blocks.0.attn.qknorm.qnorm.scale", {8}}, {"blocks.0.attn.wk.weight", {8, 16}}},
         "rotary split"},
        {"block index beyond any model", {{"blocks.99999999999.x", {1}}}, "out of range"},
    };
    qd_test::expect_detection_refuses<Krea2::Krea2Config>(cases, kPrefix);
}

TEST(Krea2Positions, TextImageReferences) {
    // The last field turns allocation off, so the two reference tensors have a shape but no data;
    // position_ids can use only their sizes.
    ggml_init_params ip = {16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* g     = ggml_init(ip);
    ggml_tensor* r1     = ggml_new_tensor_4d(g, GGML_TYPE_F32, 4, 6, 16, 1);
    ggml_tensor* r2     = ggml_new_tensor_4d(g, GGML_TYPE_F32, 8, 2, 16, 1);
    struct Case {
        const char* what;
        Rope::RefIndexMode mode;
        std::vector<float> first, second;  // first row of each reference
    };
    // The first number of an id is the index that tells references apart. Increasing counts 1, 2;
    // decreasing counts 0, -1, so the first reference shares index 0 with the image. Fixed keeps
    // both at 1 and moves the second reference along the second axis instead, past the rows of the
    // first.
    const Case cases[] = {
        {"increase", Rope::RefIndexMode::INCREASE, {1, 0, 0}, {2, 0, 0}},
        {"decrease", Rope::RefIndexMode::DECREASE, {0, 0, 0}, {-1, 0, 0}},
        {"fixed", Rope::RefIndexMode::FIXED, {1, 0, 0}, {1, 6, 0}},
    };
    for (const Case& c : cases) {
        const auto ids = Krea2::position_ids(5, 129, 65, 2, {r1, r2}, c.mode);
        // Odd sides round up to whole patches of 2: 129 gives 65 and 65 gives 33. Rows are the
        // second number of an id and columns the third, so the last image token is {0, 32, 64}.
        const size_t n_img = 33 * 65;
        // The order is text, image, then references. The 4 by 6 reference adds 2 * 3 = 6 tokens
        // and the 8 by 2 one 4 * 1 = 4, which is why the second reference starts 6 rows after the
        // first.
        ASSERT_EQ(ids.size(), 5 + n_img + 6 + 4) << c.what;
        for (size_t j = 0; j < 5; j++) EXPECT_EQ(ids[j], (std::vector<float>{0, 0, 0})) << c.what;
        EXPECT_EQ(ids[5 + n_img - 1], (std::vector<float>{0, 32, 64})) << c.what;
        EXPECT_EQ(ids[5 + n_img], c.first) << c.what;
        EXPECT_EQ(ids[5 + n_img + 6], c.second) << c.what;
    }
    ggml_free(g);
}

// A runner over the small test weights, built by the base class through the factory given here.
// The tensor names and the runner must use the same prefix, with the dot only in the names.
struct Model : qd_test::MemoryRunner<Krea2::Krea2Runner> {
    // half_as: the type the set's half-precision matrices are declared as.
    explicit Model(const qd_test::Krea2TestSpec& spec, ggml_type half_as = GGML_TYPE_F16)
        : qd_test::MemoryRunner<Krea2::Krea2Runner>(
              qd_test::krea2_test_tensors(spec, kPrefix + "."), kPrefix,
              [half_as](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
                        std::shared_ptr<qd_test::ResidentWeights> w) {
                  // Only the directory the runner reads is changed to half_as; the weights object
                  // is passed on as it came.
                  return std::make_unique<Krea2::Krea2Runner>(b, qd_test::half_as(dir, half_as), kPrefix, w);
              }) {}
};

// One call's inputs together with the params that point at them. A copy's params would still point
// into the object it was copied from, so build it in place. Assigning a new tensor to a member is
// fine, since the pointer then sees the new value. The default context width of 96 is the small
// set's 3 text layers of 32 each, stacked. References start out unset: a test that fills refs must
// also set params.ref_latents.
struct Inputs {
    sd::Tensor<float> x, t, context;
    std::vector<sd::Tensor<float>> refs;
    DiffusionParams params;
    Inputs(int64_t W, int64_t H, int64_t S, int64_t width = 96) {
        x       = qd_test::fixture_input("krea2.x", {W, H, 16, 1});
        t       = sd::Tensor<float>({1}, {0.7f});
        context = qd_test::fixture_input("krea2.context", {width, S, 1});
        params.x         = &x;
        params.timesteps = &t;
        params.context   = &context;
    }
};

// Text to image against diffusers' Krea2Transformer2DModel on the same
// weights (tools/ref/ref_krea2.py): whole patches, odd sides padded and cropped;
// flash attention and F16 weights within the looser bound.
TEST(Krea2Runner, MatchesReference) {
    qd_test::Krea2TestSpec spec;
    Model mf(spec);
    qd_test::Krea2TestSpec half = spec;
    half.f16                    = true;
    Model mh(half);
    ASSERT_TRUE(mf.runner->ok() && mh.runner->ok());
    // The head size of 32 must have been read from the weights; the default split is {32, 48, 48}.
    EXPECT_EQ(mf.runner->config.axes_dim, (std::vector<int>{8, 12, 12}));
    struct Case {
        const char* fixture;
        Model* model;
        bool flash;
        double tolerance;  // relative to the largest reference magnitude
    };
    const Case cases[] = {
        {"krea2_8x8", &mf, false, 1e-3},    {"krea2_odd_7x5", &mf, false, 1e-3}, {"krea2_127x3", &mf, false, 1e-3},
        {"krea2_129x65", &mf, false, 1e-3}, {"krea2_8x8", &mf, true, 1e-2},      {"krea2_8x8", &mh, false, 1e-2},
    };
    for (const Case& c : cases) {
        qd_test::expect_runner_matches(
            *c.model->runner, "krea2", c.fixture, c.flash, c.tolerance, [&](const qd_test::StridedReference& ref) {
                // The latent's sides and the text length come from the fixture, so the input
                // always has the size the recorded output was made for.
                Inputs in(ref.shape[0], ref.shape[1], ref.context_len);
                return c.model->runner->compute(2, in.params);
            });
    }
}

// BF16 matrices, the attention on the BF16 dot against the F32 attention
// kernel: the text fusion blocks' attention (no rotary table) and the
// image blocks' rotary attention. Within BF16 rounding of the peak
// (measured: 1.3e-3; bound 1e-2). The two must differ: the BF16 form is
// taken.
TEST(Krea2Runner, BF16AttentionStaysNearF32Attention) {
    // Without an active BF16 dot there is no second form of the attention to compare, and the
    // check that the two results differ could not hold.
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    qd_test::Krea2TestSpec half;
    half.f16 = true;
    // The set is made with F16 matrices, and half_as turns their declared type into BF16.
    Model m(half, GGML_TYPE_BF16);
    ASSERT_TRUE(m.runner->ok());
    Inputs in(8, 8, 5);
    const auto c = qd_test::bf16_attention_change([&] { return m.runner->compute(2, in.params); });
    qd_test::expect_bf16_attention_near(c, 1e-2, "Krea 2, BF16 matrices");
}

TEST(Krea2Runner, UnfitInputsFailTheCall) {
    qd_test::Krea2TestSpec spec;
    spec.layers = 1;
    Model m(spec);
    ASSERT_TRUE(m.runner->ok());
    // Each case spoils one thing in otherwise fitting inputs and names a part of the message
    // expected for it, so a failure for another reason does not pass.
    const std::vector<qd_test::SpoiledInput<Inputs>> cases = {
        {"no context", [](Inputs& in) { in.params.context = nullptr; }, "text condition"},
        {"one layer of hidden states instead of the stack",
         [](Inputs& in) { in.context = qd_test::fixture_input("krea2.context", {32, 5, 1}); }, "96-wide"},
        {"latent of other channels", [](Inputs& in) { in.x = qd_test::fixture_input("krea2.x", {4, 4, 32, 1}); },
         "16 channels"},
        {"reference of other channels",
         [](Inputs& in) {
             // The reference is stored in the inputs' own refs, so the pointer set next to it
             // stays valid after this function returns.
             in.refs.push_back(qd_test::fixture_input("krea2.ref", {4, 4, 4, 1}));
             in.params.ref_latents = &in.refs;
         },
         "reference latent"},
    };
    qd_test::expect_spoiled_inputs_fail(
        cases, [&](Inputs& in) { return m.runner->compute(2, in.params); }, 4, 4, 5);
}

// Reference tokens: each index mode runs; modulating them as at time zero
// changes the prediction; references not passed to the network are ignored
// entirely.
TEST(Krea2Runner, ReferenceLatents) {
    qd_test::Krea2TestSpec spec;
    spec.layers = 1;
    Model m(spec);
    ASSERT_TRUE(m.runner->ok());
    Inputs plain(8, 8, 5);
    const sd::Tensor<float> base = m.runner->compute(2, plain.params);
    ASSERT_EQ(base.shape(), plain.x.shape());
    // Builds fresh inputs for each run, so that the text, latent and references are the same and
    // only the three settings vary. The second reference has odd sides, 5 by 7, and so also goes
    // through patch padding.
    auto run = [&](Rope::RefIndexMode mode, bool force_zero, bool pass) {
        Inputs in(8, 8, 5);
        in.refs.push_back(qd_test::fixture_input("krea2.ref0", {6, 4, 16, 1}));
        in.refs.push_back(qd_test::fixture_input("krea2.ref1", {5, 7, 16, 1}));
        in.params.ref_latents                              = &in.refs;
        in.params.ref_image_params.ref_index_mode          = mode;
        in.params.ref_image_params.force_ref_timestep_zero = force_zero;
        in.params.ref_image_params.pass_to_dit             = pass;
        const sd::Tensor<float> out = m.runner->compute(2, in.params);
        // Reference tokens join the sequence but must not appear in the prediction, which keeps
        // the latent's shape.
        EXPECT_EQ(out.shape(), in.x.shape());
        return std::vector<float>(out.data(), out.data() + out.numel());
    };
    const std::vector<float> base_v(base.data(), base.data() + base.numel());
    const auto inc      = run(Rope::RefIndexMode::INCREASE, false, true);
    const auto inc_zero = run(Rope::RefIndexMode::INCREASE, true, true);
    const auto fixed    = run(Rope::RefIndexMode::FIXED, true, true);
    const auto ignored  = run(Rope::RefIndexMode::INCREASE, true, false);
    ASSERT_EQ(inc.size(), base_v.size());
    EXPECT_GT(qd_test::max_abs_diff(base, inc), 1e-4);
    EXPECT_GT(qd_test::max_abs_diff(sd::Tensor<float>(base.shape(), inc), inc_zero), 1e-4);
    // Both runs modulate the references as at time zero, so only the positions differ; both modes
    // give the first reference index 1, which leaves the second one's placement to make the
    // change.
    EXPECT_GT(qd_test::max_abs_diff(sd::Tensor<float>(base.shape(), inc_zero), fixed), 1e-5);
    // Exact equality, even though this run sets references and the time-zero flag: with
    // pass_to_dit off, neither may reach the computation.
    EXPECT_EQ(qd_test::max_abs_diff(base, ignored), 0.0);
}

// Reference tokens against a plain PyTorch transcription of the network
// (tools/ref/ref_krea2_refs.py; no published implementation has this path, and
// the transcription itself agrees with diffusers without references): two
// references of different sizes in each index mode, modulated with the
// current time or as at time zero.
TEST(Krea2Runner, ReferenceTokensMatchTranscription) {
    qd_test::Krea2TestSpec spec;
    Model m(spec);
    ASSERT_TRUE(m.runner->ok());
    struct Case {
        const char* fixture;
        Rope::RefIndexMode mode;
        bool force_zero;
    };
    const Case cases[] = {
        {"krea2_refs_fixed_same", Rope::RefIndexMode::FIXED, false},
        {"krea2_refs_fixed_zero", Rope::RefIndexMode::FIXED, true},
        {"krea2_refs_increase_same", Rope::RefIndexMode::INCREASE, false},
        {"krea2_refs_increase_zero", Rope::RefIndexMode::INCREASE, true},
        {"krea2_refs_decrease_same", Rope::RefIndexMode::DECREASE, false},
        {"krea2_refs_decrease_zero", Rope::RefIndexMode::DECREASE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::ifstream in(std::string(QD_FIXTURES) + "/krea2/refs/" + c.fixture + ".txt");
        ASSERT_TRUE(in.good());
        // The fixture is plain text read in a fixed order: the latent's width, height and text
        // length, the two sides of each reference, the mode and time-zero flag, then the expected
        // values.
        int64_t W = 0, H = 0, S = 0;
        in >> W >> H >> S;
        Inputs run(W, H, S);
        for (int k = 0; k < 2; k++) {
            int64_t rw = 0, rh = 0;
            in >> rw >> rh;
            // The name and shape are all that select the input values, so neither can change
            // without recording the expected output again.
            run.refs.push_back(qd_test::fixture_input("krea2.ref." + std::to_string(k), {rw, rh, 16, 1}));
        }
        std::string mode;
        int force = 0;
        in >> mode >> force;
        // Guards against a fixture recorded with the other modulation than its case asks for.
        ASSERT_EQ(force != 0, c.force_zero);
        std::vector<float> want;
        // Reads until extraction fails, so a file cut short shows up as a wrong count in the size
        // check below, which must also pass before the loop indexes both arrays.
        for (float v; in >> v;) want.push_back(v);
        run.params.ref_latents                              = &run.refs;
        run.params.ref_image_params.pass_to_dit             = true;
        run.params.ref_image_params.ref_index_mode          = c.mode;
        run.params.ref_image_params.force_ref_timestep_zero = c.force_zero;
        const sd::Tensor<float> got = m.runner->compute(2, run.params);
        ASSERT_EQ(got.numel(), (int64_t)want.size());
        // The bound is relative to the largest expected magnitude: with a peak of 4, for example,
        // the largest allowed difference is 4e-4.
        double peak = 0, diff = 0;
        for (size_t i = 0; i < want.size(); i++) {
            peak = std::max(peak, (double)std::fabs(want[i]));
            diff = std::max(diff, (double)std::fabs(got.data()[i] - want[i]));
        }
        printf("%s: max diff %.3g, peak %.3g\n", c.fixture, diff, peak);
        // The six cases differ from each other by 1.3e-3 to 8e-3 of the peak
        // (modulation as at time zero moves the least), so the bound sits
        // well below that; the F32 path agrees to about 1e-6 of the peak.
        EXPECT_LE(diff, 1e-4 * peak);
    }
}

}  // namespace
