// Lens transformer: configuration from tensor names and shapes, the network
// against an independent PyTorch transcription on the same weights
// (tools/ref/ref_lens.py; weaker evidence than a published implementation), the
// host position ids, and calls that must fail with a message.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/memory_runner.h"
#include "common/reference_prediction.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/diffusion/lens/lens.h"
#include "model/diffusion/lens/lens_sizes_testing.h"
#include "test_model/lens.h"

namespace {

// Constructed at namespace scope, so it exists before a test body runs and lasts until the program
// ends.
qd_test::EngineLogToStderr log_to_stderr;

// Kept without the trailing dot because detection and the runner take it bare. The helpers that
// build full tensor names append the dot themselves.
const std::string kPrefix = "model.diffusion_model";

// Overrides the process-wide text layer width for one scope. The tiny weights use 48 per layer,
// and the destructor resets the width even when an ASSERT leaves the test early, so later tests
// see the published width again. Declare it before the Model, whose configuration is worked out
// from that width.
struct TextWidth {
    explicit TextWidth(int64_t w) { lens_sizes_testing::set_text_hidden_size(w); }
    ~TextWidth() { lens_sizes_testing::reset(); }
};

using Shapes = qd_test::NamedShapes;

// Shapes are listed without the prefix, and it is added here, so the names match what detection
// looks for under kPrefix.
OrderedMap<std::string, TensorStorage> map_of(const Shapes& shapes) {
    return qd_test::named_directory(shapes, kPrefix + ".");
}

// One small tensor per block, numbers 0 to last inclusive, so blocks_upto(47) has to be read as 48
// layers. Only the names matter for the count.
Shapes blocks_upto(int last) {
    Shapes s;
    for (int i = 0; i <= last; i++) s.push_back({"transformer_blocks." + std::to_string(i) + ".img_mod.1.bias", {6}});
    return s;
}

// Appends b after a and keeps that order, which the rows that swap img_in and norm_q depend on.
Shapes with(Shapes a, const Shapes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Published sizes (text layers 2880 wide): blocks, text layers and heads
// from the weights, whatever order the names come in.
TEST(LensDetect, SizesFromWeights) {
    struct Case {
        const char* what;
        Shapes tensors;
        int layers, text_layers;
        int64_t heads, head_dim, in_channels, out_channels;
    };
    const Shapes img_in   = {{"img_in.weight", {1536, 128}}};
    const Shapes norm_q64 = {{"transformer_blocks.0.attn.norm_q.weight", {64}}};
    const Shapes norm_q96 = {{"transformer_blocks.0.attn.norm_q.weight", {96}}};
    // Shapes are in PyTorch order, output width first. Text layers are the txt_in input width over
    // 2880: 11520 gives 4 and 5760 gives 2. Heads are the model width over the norm_q width: 1536
    // / 64 = 24 and 1536 / 96 = 16, in either order of arrival. A proj_out of 64 gives 16 output
    // channels, a quarter of its width. Sizes with no tensor to show them keep the defaults, as
    // the row without blocks expects.
    const Case cases[] = {
        {"blocks 0..47", blocks_upto(47), 48, 4, 24, 64, 128, 32},
        {"highest block 59", blocks_upto(59), 60, 4, 24, 64, 128, 32},
        {"no block tensors", {}, 48, 4, 24, 64, 128, 32},
        {"txt_in 11520 wide", with(blocks_upto(0), {{"txt_in.weight", {1536, 11520}}}), 1, 4, 24, 64, 128, 32},
        {"txt_in 5760 wide", with(blocks_upto(0), {{"txt_in.weight", {1536, 5760}}}), 1, 2, 24, 64, 128, 32},
        {"img_in then norm_q of 64", with(img_in, norm_q64), 1, 4, 24, 64, 128, 32},
        {"img_in before a head width of 96", with(img_in, norm_q96), 1, 4, 16, 96, 128, 32},
        {"norm_q of 96 before img_in", with(norm_q96, img_in), 1, 4, 16, 96, 128, 32},
        {"proj_out gives the output channels", with(blocks_upto(0), {{"proj_out.weight", {64, 1536}}}), 1, 4, 24, 64,
         128, 16},
    };
    for (const Case& c : cases) {
        const Lens::LensConfig cfg = Lens::LensConfig::detect_from_weights(map_of(c.tensors), kPrefix);
        EXPECT_TRUE(cfg.error.empty()) << c.what << ": " << cfg.error;
        EXPECT_EQ(cfg.num_layers, c.layers) << c.what;
        EXPECT_EQ(cfg.selected_layer_count, c.text_layers) << c.what;
        EXPECT_EQ(cfg.num_attention_heads, c.heads) << c.what;
        EXPECT_EQ(cfg.attention_head_dim, c.head_dim) << c.what;
        EXPECT_EQ(cfg.in_channels, c.in_channels) << c.what;
        EXPECT_EQ(cfg.out_channels, c.out_channels) << c.what;
        // Expected to stay 64 in the rows with 96-wide heads too, so it does not follow the
        // detected head width.
        EXPECT_EQ(cfg.axes_dim_sum, 64) << c.what;
    }
}

TEST(LensDetect, RefusesWhatFilesGetWrong) {
    struct Case {
        const char* what;
        Shapes tensors;
        const char* message_part;
    };
    // The first number does not fit a 32-bit int. 70000 does fit, but a single tensor cannot back
    // that many blocks. Of the widths, 4000 / 2880 and 1500 / 64 leave remainders, and 1000 is
    // less than one 2880-wide layer.
    const Case cases[] = {
        {"block number beyond int", {{"transformer_blocks.99999999999.img_mod.1.bias", {6}}}, "no valid block number"},
        {"block number far beyond the tensors", {{"transformer_blocks.70000.img_mod.1.bias", {6}}}, "exceeds"},
        {"text width of no whole layer", with(blocks_upto(0), {{"txt_in.weight", {1536, 4000}}}), "text input width"},
        {"text width below one layer", with(blocks_upto(0), {{"txt_in.weight", {1536, 1000}}}), "text input width"},
        {"model width of no whole head", with(blocks_upto(0), {{"img_in.weight", {1500, 128}}}), "whole number of heads"},
    };
    for (const Case& c : cases) {
        const Lens::LensConfig cfg = Lens::LensConfig::detect_from_weights(map_of(c.tensors), kPrefix);
        EXPECT_NE(cfg.error.find(c.message_part), std::string::npos) << c.what << ": " << cfg.error;
        ggml_backend_t backend = ggml_backend_cpu_init();
        // Detection only reports through the error string, so the runner is built from the same
        // tensors to check that it passes the refusal on through ok().
        Lens::LensRunner r(backend, map_of(c.tensors), kPrefix);
        EXPECT_FALSE(r.ok()) << c.what;
        ggml_backend_free(backend);
    }
}

// Text positions spread from max(W/2, H/2) to that plus T; image rows and
// columns centred.
TEST(LensPositions, ImageGridAndTextSpread) {
    struct Case {
        int64_t W, H, T;
        float start;
    };
    // The start uses integer halves: 64 x 48 gives max(32, 24) = 32, and 5 x 3 gives max(2, 1) =
    // 2.
    const Case cases[] = {{64, 48, 1, 32.f}, {64, 48, 2, 32.f}, {5, 3, 3, 2.f}};
    for (const Case& c : cases) {
        const auto ids = Lens::lens_position_ids(c.W, c.H, c.T);
        ASSERT_EQ((int64_t)ids.size(), c.W * c.H + c.T);
        // Image ids come first, row by row, and the text ids follow. On the 5 x 3 grid the first
        // id is (0, -1, -2) and the last image id is (0, 1, 2). An even size has one more step on
        // the negative side: 48 rows run from -24 to 23.
        EXPECT_EQ(ids[0], (std::vector<float>{0.f, (float)-(c.H / 2), (float)-(c.W / 2)}));
        EXPECT_EQ(ids[(size_t)(c.W * c.H - 1)],
                  (std::vector<float>{0.f, (float)(c.H - 1 - c.H / 2), (float)(c.W - 1 - c.W / 2)}));
        EXPECT_EQ(ids[(size_t)(c.W * c.H)], (std::vector<float>(3, c.start)));
        if (c.T > 1) {
            // Both ends are included: three tokens starting at 2 finish at 5, not 4. A single
            // token has only the start, hence the guard.
            EXPECT_EQ(ids.back(), (std::vector<float>(3, c.start + (float)c.T)));
        }
    }
}

// half_as: the type the set's half-precision matrices are declared as.
struct Model : qd_test::MemoryRunner<Lens::LensRunner> {
    explicit Model(const qd_test::LensTestSpec& spec, ggml_type half_as = GGML_TYPE_F16)
        : qd_test::MemoryRunner<Lens::LensRunner>(
              qd_test::lens_test_tensors(spec, kPrefix + "."), kPrefix,
              [half_as](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
                        std::shared_ptr<qd_test::ResidentWeights> w) {
                  // The qualified name is needed, since the captured parameter half_as hides the
                  // function of the same name.
                  return std::make_unique<Lens::LensRunner>(b, qd_test::half_as(dir, half_as), kPrefix, w);
              }) {}
};

qd_test::ReferencePrediction read_reference(const std::string& name) {
    return qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/lens/" + name + ".txt");
}

TEST(LensRunner, MatchesTranscription) {
    TextWidth width(48);
    struct Case {
        const char* fixture;
        int64_t W, H, T, text_layers;
        bool flash, f16;
        double tolerance;
    };
    // The last two rows reuse the first row's reference and inputs, changing only the attention
    // path or the weight type, so their bound is loosened from 1e-4 to 1e-2.
    const Case cases[] = {
        {"lens_6x4_two_layers", 6, 4, 5, 2, false, false, 1e-4},
        {"lens_5x3_one_layer", 5, 3, 1, 1, false, false, 1e-4},
        {"lens_6x4_two_layers", 6, 4, 5, 2, true, false, 1e-2},
        {"lens_6x4_two_layers", 6, 4, 5, 2, false, true, 1e-2},
    };
    for (const Case& c : cases) {
        qd_test::LensTestSpec spec;
        spec.text_layers = c.text_layers;
        spec.f16         = c.f16;
        Model m(spec);
        ASSERT_TRUE(m.runner->ok()) << c.fixture;
        EXPECT_EQ(m.runner->config.num_attention_heads, 2);
        EXPECT_EQ(m.runner->config.selected_layer_count, c.text_layers);
        m.runner->set_flash_attention_enabled(c.flash);
        sd::Tensor<float> x   = qd_test::fixture_input("lens.x", {c.W, c.H, 32, 1});
        // The selected text layers lie side by side in the first extent: two layers of 48 make a
        // 96-wide context for each token.
        sd::Tensor<float> ctx = qd_test::fixture_input("lens.context", {c.text_layers * 48, c.T, 1});
        sd::Tensor<float> t({1}, {0.6f});
        DiffusionParams p;
        // The parameters hold pointers to these local tensors, which must therefore outlive the
        // compute call.
        p.x         = &x;
        p.timesteps = &t;
        p.context   = &ctx;
        const sd::Tensor<float> out = m.runner->compute(2, p);
        const qd_test::ReferencePrediction ref = read_reference(c.fixture);
        // Stops here on a shape mismatch, so the difference below is taken only between
        // predictions of equal shape.
        ASSERT_EQ(out.shape(), ref.shape) << c.fixture;
        const double diff = qd_test::max_abs_diff(out, ref.values);
        std::fprintf(stderr, "%s flash %d f16 %d: diff %.3g of peak %.3g\n", c.fixture, c.flash, c.f16, diff, ref.peak);
        // The bound is relative to the reference's peak: with a peak of 3, a tolerance of 1e-4
        // allows a difference of 3e-4.
        EXPECT_LE(diff, c.tolerance * ref.peak) << c.fixture;
    }
}

// The prediction with BF16 matrices and the joint image/text attention on
// the BF16 dot against the same with the F32 attention kernel: within BF16
// rounding of the peak (measured: 7.5e-4 of the peak; bound 1e-2, as for
// F16 matrices). The two must differ: the BF16 form is taken.
TEST(LensRunner, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    TextWidth width(48);
    qd_test::LensTestSpec spec;
    spec.text_layers = 2;
    // Half-precision matrices must be in the set for the BF16 declaration below to have something
    // to apply to.
    spec.f16         = true;
    Model m(spec, GGML_TYPE_BF16);
    ASSERT_TRUE(m.runner->ok());
    sd::Tensor<float> x   = qd_test::fixture_input("lens.x", {6, 4, 32, 1});
    sd::Tensor<float> ctx = qd_test::fixture_input("lens.context", {2 * 48, 5, 1});
    sd::Tensor<float> t({1}, {0.6f});
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = &ctx;
    const auto c = qd_test::bf16_attention_change([&] { return m.runner->compute(2, p); });
    // Two empty results would also agree in shape, so emptiness is ruled out first.
    ASSERT_FALSE(c.off.empty());
    ASSERT_EQ(c.on.shape(), c.off.shape());
    qd_test::expect_bf16_attention_near(c, 1e-2, "Lens, BF16 matrices");
}

// Calls the network cannot serve fail with a message and an empty result.
TEST(LensRunner, UnservableCallsFail) {
    TextWidth width(48);
    Model m(qd_test::LensTestSpec{});
    ASSERT_TRUE(m.runner->ok());
    struct Case {
        const char* what;
        std::vector<int64_t> x, context;
    };
    // Each row spoils one thing in a request of 32 latent channels and a 96-wide context (two
    // layers of 48). 95 does not split into two layers, while 64 does, but into layers of 32
    // instead of 48.
    const Case cases[] = {
        {"no text context", {4, 4, 32, 1}, {}},
        {"batch of two", {4, 4, 32, 2}, {96, 3, 2}},
        {"condition width not divided by the text layers", {4, 4, 32, 1}, {95, 3, 1}},
        {"condition of another layer width", {4, 4, 32, 1}, {64, 3, 1}},
        {"latent channels the model does not take", {4, 4, 16, 1}, {96, 3, 1}},
    };
    for (const Case& c : cases) {
        sd::Tensor<float> x = qd_test::fixture_input("lens.x", c.x);
        sd::Tensor<float> ctx;
        if (!c.context.empty()) ctx = qd_test::fixture_input("lens.context", c.context);
        sd::Tensor<float> t({1}, {0.6f});
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &t;
        // An empty shape stands for a missing context, passed as a null pointer and not as an
        // empty tensor.
        p.context   = c.context.empty() ? nullptr : &ctx;
        EXPECT_TRUE(m.runner->compute(2, p).empty()) << c.what;
    }
}

}  // namespace
