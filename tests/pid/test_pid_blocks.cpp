// PiD's blocks against a PyTorch transcription on the same weights
// (tools/ref/ref_pid.py). The pixel-level block on a 3 x 2 patch grid and on a
// single patch. The patch-level block on a 3 x 4 grid with 5 text
// tokens and on a single patch with one text token, with the runner's
// rotary tables. The low-quality latent stack and gates: a latent already on the patch
// grid, one resized to it by nearest neighbour, and version 1.5's folded
// 128-channel latent with edge-repeating padding, the pixel-level head and
// one-value gates; latents of the wrong channel count are refused with a
// message before any graph is built.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/fixture_model.h"
#include "common/error_log.h"
#include "common/memory_runner.h"
#include "common/source_paths.h"
#include "common/strided_reference.h"
#include "model/diffusion/pid.h"
#include "pid/pid_tiny_sizes.h"
#include "test_model/pid.h"

namespace {

// Each runner here builds a small graph around one part of PiD, or the whole network, and compares
// its output with numbers stored as text under QD_FIXTURES/pid. Weights come from a generated
// tensor set held by MemoryRunner; inputs come from fixture_input by name and shape, so the stored
// files carry only sizes and expected values. A runner's constructor, its tensor set and its
// rotary tables must agree on the same widths. Tolerances are relative to the largest reference
// magnitude. Separate tests feed unfit latents and calls and look for the message.
const std::string kPrefix = "model.diffusion_model.net";

// Sizes for the parts tested on their own; fields not set here keep the defaults of
// PixelDiTConfig. With v15 false the latent stays at its default of 16 channels, which the refusal
// messages below rely on.
Pid::PixelDiTConfig tiny(bool v15) {
    Pid::PixelDiTConfig c;
    c.hidden_size   = 32;
    c.patch_size    = 4;
    c.patch_depth   = 2;
    c.lq_interval   = 1;
    c.lq_hidden_dim = 8;
    if (v15) {
        c.lq_latent_channels          = 128;
        c.lq_latent_down_factor       = 16;
        // An unpatchify factor of 2 folds 2 x 2 cells into the channels: 128 / (2 * 2) = 32
        // channels reach the first convolution, on a grid twice as wide and high.
        c.lq_latent_unpatchify_factor = 2;
        c.lq_replicate_pad            = true;
        c.lq_pit_head                 = true;
        c.lq_scalar_gate              = true;
    }
    return c;
}

// The stack and its gates on their own: every head's tokens, then each
// gate applied to the test tokens with its head, side by side on axis 2.
class LQRunner : public GGMLRunner {
public:
    Pid::PixelDiTConfig config;
    std::shared_ptr<Pid::LQProjection2D> proj;

    // The weights are looked up under kPrefix + ".lq_proj", so the directory handed in must use
    // full checkpoint names.
    LQRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& dir,
             std::shared_ptr<RunnerWeightManager> weights, const Pid::PixelDiTConfig& c)
        : GGMLRunner(backend, std::move(weights)), config(c) {
        proj = std::make_shared<Pid::LQProjection2D>(c);
        // A projection that cannot be built reports through its own error string; copying it into
        // config is what lets ok() see it.
        config.error = proj->error;
        proj->init(params_ctx, dir, kPrefix + ".lq_proj");
    }
    bool ok() const { return config.error.empty(); }
    std::string get_desc() override { return "pid_lq"; }
    // The suffix starts with the dot, so the prefix must come without one. With kPrefix it yields
    // the same names that init used.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& t, const std::string& prefix) {
        proj->get_param_tensors(t, prefix + ".lq_proj");
    }
    std::optional<sd::Tensor<float>> run(const sd::Tensor<float>& z, const sd::Tensor<float>& x, int64_t Hp,
                                         int64_t Wp) {
        // The gates take a noise level as input and the fixture does not record it, so this
        // constant has to stay the value the references were made with.
        const sd::Tensor<float> sigma({1}, {0.0f});
        // The builder captures the tensors by reference; they are declared outside it and so
        // outlive the graph's construction and its run.
        return GGMLRunner::compute<float>(
            [&]() {
                ggml_cgraph* gf        = new_graph_custom(8192);
                ggml_tensor* zt        = make_input(z);
                ggml_tensor* xt        = make_input(x);
                ggml_tensor* st        = make_input(sigma);
                GGMLRunnerContext rctx = get_context();
                std::vector<ggml_tensor*> outs = proj->forward(&rctx, zt, Hp, Wp);
                // Each output is laid out as [32, tokens, 1], so joining on axis 2 gives [32,
                // tokens, outputs], the order in which the fixture lists its values. The first
                // output seeds the chain, hence the loop starting at 1.
                ggml_tensor* all               = outs[0];
                for (size_t k = 1; k < outs.size(); k++) all = ggml_concat(compute_ctx, all, outs[k], 2);
                // The bound is the number of injections, not outs.size(): a head beyond that count
                // is compared above but has no gate to go through. The gates are not chained; they
                // all start from the same tokens xt, so an error in one does not spread to the
                // next.
                for (int64_t k = 0; k < config.lq_injections(); k++) {
                    auto* gate = proj->child<Pid::SigmaAwareGate>("gate_modules." + std::to_string(k));
                    all        = ggml_concat(compute_ctx, all, gate->forward(&rctx, xt, outs[(size_t)k], st), 2);
                }
                ggml_build_forward_expand(gf, all);
                return gf;
            },
            2);
    }
};

// Joins three descriptions of one stack: the generated tensors from spec(), the name prefix, and
// the runner built from tiny(). The two size sets must be changed together, or the weights no
// longer fit the modules.
struct Model : qd_test::MemoryRunner<LQRunner> {
    Model(bool v15)
        : qd_test::MemoryRunner<LQRunner>(
              qd_test::pid_lq_test_tensors(spec(v15), kPrefix + "."), kPrefix,
              [v15](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
                    std::shared_ptr<qd_test::ResidentWeights> w) {
                  return std::make_unique<LQRunner>(b, dir, w, tiny(v15));
              }) {}
    // Static because the base class initializer calls it before the object exists; Network uses it
    // too, to give the whole network the same low-quality stack.
    static qd_test::PidLQTestSpec spec(bool v15) {
        qd_test::PidLQTestSpec s;
        if (v15) {
            // The width after unfolding, 128 / 4, not the 128 channels the latent arrives with.
            s.lq_in       = 32;
            s.pit_head    = true;
            s.scalar_gate = true;
        }
        return s;
    }
};

TEST(PidLQ, MatchesReference) {
    Model v1(false), v15(true);
    ASSERT_TRUE(v1.runner->ok() && v15.runner->ok());
    struct Case {
        const char* fixture;
        Model* model;
        std::vector<int64_t> latent;  // ggml [w, h, C, 1]
        int64_t Hp, Wp;
    };
    // The first latent is 6 wide and 5 high on a grid of 5 rows and 6 columns, so nothing is
    // resized. The second puts the same latent on 3 rows and 4 columns. The third unfolds from 3 x
    // 2 to 6 x 4 cells, which is exactly 4 rows of 6 patches.
    const Case cases[] = {
        {"lq_v1_on_grid", &v1, {6, 5, 16, 1}, 5, 6},
        {"lq_v1_resized", &v1, {6, 5, 16, 1}, 3, 4},
        {"lq_v15_unpatchify", &v15, {3, 2, 128, 1}, 4, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::ifstream in(std::string(QD_FIXTURES) + "/pid/" + c.fixture + ".txt");
        ASSERT_TRUE(in.good());
        // The file opens with two counts, the number of joined outputs and the tokens in each,
        // followed by the values up to the end of the file.
        int64_t outputs = 0, tokens = 0;
        in >> outputs >> tokens;
        std::vector<float> want;
        for (float v; in >> v;) want.push_back(v);
        // Catches a fixture made for another grid before its values are compared; the first case
        // needs 5 * 6 = 30 tokens.
        ASSERT_EQ(tokens, c.Hp * c.Wp);
        std::string why;
        // run() does not check the latent itself, so a misfit is reported here with its reason
        // rather than inside the graph.
        ASSERT_TRUE(c.model->runner->proj->check_latent(c.latent, &why)) << why;
        auto got = c.model->runner->run(qd_test::fixture_input("pid.lq", c.latent),
                                        qd_test::fixture_input("pid.tokens", {32, tokens, 1}), c.Hp, c.Wp);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->numel(), outputs * tokens * 32);
        // the convolutions run on half-precision kernels and inputs
        EXPECT_LE(qd_test::max_abs_diff(*got, want), 1e-3 * qd_test::max_abs(want));
    }
}

// Latents the stack was not built for, and a channel count that does not
// fold into the unpatchify cells, give a reason instead of a failed graph.
TEST(PidLQ, UnfitLatentsGiveAReason) {
    Pid::PixelDiTConfig v1 = tiny(false), v15 = tiny(true), odd = tiny(true);
    // 30 channels cannot be split over the 2 x 2 unpatchify cells: 30 / 4 leaves a remainder of 2.
    odd.lq_latent_channels = 30;
    // Only the modules are constructed, with no backend, weights or graph, since both the
    // constructor's error and check_latent work from the sizes alone.
    const Pid::LQProjection2D p1(v1), p15(v15), podd(odd);
    EXPECT_NE(podd.error.find("does not fold"), std::string::npos) << podd.error;
    struct Case {
        const Pid::LQProjection2D* proj;
        std::vector<int64_t> shape;
        const char* message_part;
    };
    // The second case offers 32 channels, the width after unfolding, and is still refused because
    // the latent must arrive folded. The next two break the shape instead: a batch of two, then a
    // width of zero. The last has the channel count its network was configured with, yet the
    // construction error still has to come back.
    const Case cases[] = {
        {&p1, {8, 8, 32, 1}, "has 32 channels, this network takes 16"},
        {&p15, {8, 8, 32, 1}, "has 32 channels, this network takes 128"},
        {&p1, {8, 8, 16, 2}, "one [width, height, channels]"},
        {&p1, {0, 8, 16, 1}, "one [width, height, channels]"},
        {&podd, {8, 8, 30, 1}, "does not fold"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(c.proj->check_latent(c.shape, &why));
        EXPECT_NE(why.find(c.message_part), std::string::npos) << why;
    }
}

// One patch-level block with its rotary tables; the new patch tokens
// followed by the new text tokens.
class PatchBlockRunner : public GGMLRunner {
public:
    Pid::PixelDiTConfig config;
    std::shared_ptr<Pid::MMDiTBlockT2I> block;

    // config is kept only for the rotary tables; the block gets its sizes as plain numbers.
    PatchBlockRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& dir,
                     std::shared_ptr<RunnerWeightManager> weights)
        : GGMLRunner(backend, std::move(weights)), config(tiny(false)) {
        // Width 32, 2 heads and an MLP of 48. They must match the numbers given to
        // pid_patch_block_test_tensors, and the head width of 32 / 2 = 16 is the one the tables in
        // run() are built for.
        block = std::make_shared<Pid::MMDiTBlockT2I>(32, 2, 48);
        block->init(params_ctx, dir, kPrefix + ".patch_blocks.0");
    }
    bool ok() const { return true; }
    std::string get_desc() override { return "pid_patch_block"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& t, const std::string& prefix) {
        block->get_param_tensors(t, prefix + ".patch_blocks.0");
    }
    // Runs the block on Hp * Wp image tokens and K text tokens, with one conditioning vector
    // shared by both.
    std::optional<sd::Tensor<float>> run(int64_t Hp, int64_t Wp, int64_t K) {
        const sd::Tensor<float> x = qd_test::fixture_input("pid.patches", {32, Hp * Wp, 1});
        const sd::Tensor<float> y = qd_test::fixture_input("pid.text", {32, K, 1});
        const sd::Tensor<float> c = qd_test::fixture_input("pid.cond", {32, 1});
        // A head of 16 values turns as 8 pairs, each a 2 x 2 rotation, so the table holds 4 * 8
        // floats per position: 384 for the 3 x 4 grid. Image and text tokens have separate tables
        // because text positions run along one axis.
        const sd::Tensor<float> pi({2, 2, 8, Hp * Wp}, Pid::patch_rope_table(config, 16, Hp, Wp));
        const sd::Tensor<float> pt({2, 2, 8, K}, Pid::text_rope_table(config, 16, K));
        return GGMLRunner::compute<float>(
            [&]() {
                ggml_cgraph* gf        = new_graph_custom(4096);
                GGMLRunnerContext rctx = get_context();
                auto [nx, ny] = block->forward(&rctx, make_input(x), make_input(y), make_input(c), make_input(pi),
                                               make_input(pt));
                // Tokens lie on axis 1, so a 3 x 4 grid with 5 text tokens gives 12 + 5 = 17
                // columns, image first as in the fixture.
                ggml_build_forward_expand(gf, ggml_concat(compute_ctx, nx, ny, 1));
                return gf;
            },
            2);
    }
};

TEST(PidPatchBlock, MatchesReference) {
    qd_test::MemoryRunner<PatchBlockRunner> m(
        qd_test::pid_patch_block_test_tensors(32, 2, 48, 0, kPrefix + "."), kPrefix,
        [](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
           std::shared_ptr<qd_test::ResidentWeights> w) { return std::make_unique<PatchBlockRunner>(b, dir, w); });
    struct Case {
        const char* fixture;
        int64_t Hp, Wp, K;
        bool flash;
        double tolerance;  // relative to the largest reference magnitude
    };
    // The flash run reuses the first case's reference; it gets ten times the tolerance because it
    // takes another attention path to the same result.
    const Case cases[] = {
        {"block_3x4_text5", 3, 4, 5, false, 1e-3},
        {"block_1x1_text1", 1, 1, 1, false, 1e-3},
        {"block_3x4_text5", 3, 4, 5, true, 1e-2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + (c.flash ? " flash" : ""));
        // The setting stays on the shared runner, so it is written for the false cases too and the
        // order of the cases does not matter.
        m.runner->set_flash_attention_enabled(c.flash);
        std::ifstream in(std::string(QD_FIXTURES) + "/pid/" + c.fixture + ".txt");
        ASSERT_TRUE(in.good());
        int64_t lx = 0, ly = 0;
        in >> lx >> ly;
        // Both lengths are checked apart, since a wrong split between image and text could still
        // give the right total.
        ASSERT_EQ(lx, c.Hp * c.Wp);
        ASSERT_EQ(ly, c.K);
        std::vector<float> want;
        for (float v; in >> v;) want.push_back(v);
        auto got = m.runner->run(c.Hp, c.Wp, c.K);
        ASSERT_TRUE(got.has_value());
        EXPECT_LE(qd_test::max_abs_diff(*got, want), c.tolerance * qd_test::max_abs(want));
    }
}

// One pixel-level block (4 features, patch 4, attention 16 in 2 heads)
// with the pixel rotary table of the grid.
class PixelBlockRunner : public GGMLRunner {
public:
    Pid::PixelDiTConfig config;
    std::shared_ptr<Pid::PiTBlock> block;

    PixelBlockRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& dir,
                     std::shared_ptr<RunnerWeightManager> weights)
        : GGMLRunner(backend, std::move(weights)), config(tiny(false)) {
        // In order: 4 features per pixel, 32 for the patch condition, patch side 4, attention
        // width 16 and 2 heads. The tensor set in the test below repeats these numbers and must
        // follow any change.
        block = std::make_shared<Pid::PiTBlock>(4, 32, 4, 16, 2);
        block->init(params_ctx, dir, kPrefix + ".pixel_blocks.0");
    }
    bool ok() const { return true; }
    std::string get_desc() override { return "pid_pixel_block"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& t, const std::string& prefix) {
        block->get_param_tensors(t, prefix + ".pixel_blocks.0");
    }
    std::optional<sd::Tensor<float>> run(int64_t Hp, int64_t Wp) {
        const int64_t T           = Hp * Wp;
        // One column per pixel within a patch, 4 * 4 = 16, and one slice per patch.
        const sd::Tensor<float> x = qd_test::fixture_input("pid.pixels", {4, 16, T});
        const sd::Tensor<float> s = qd_test::fixture_input("pid.patch_cond", {32, T});
        // Attention runs with one position per patch, not per pixel, so the table has T positions.
        // The head is 16 / 2 = 8 wide, which gives 4 rotation pairs.
        const sd::Tensor<float> pe({2, 2, 4, T}, Pid::patch_rope_table(config, 8, Hp, Wp));
        return GGMLRunner::compute<float>(
            [&]() {
                ggml_cgraph* gf        = new_graph_custom(4096);
                GGMLRunnerContext rctx = get_context();
                // The block takes the image size in pixels, so the patch counts are multiplied by
                // the patch side: a 3 x 2 grid is 12 x 8.
                ggml_build_forward_expand(
                    gf, block->forward(&rctx, make_input(x), make_input(s), 4 * Hp, 4 * Wp, make_input(pe)));
                return gf;
            },
            2);
    }
};

TEST(PidPixelBlock, MatchesReference) {
    qd_test::MemoryRunner<PixelBlockRunner> m(
        qd_test::pid_pixel_block_test_tensors(4, 32, 4, 16, 2, 0, kPrefix + "."), kPrefix,
        [](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
           std::shared_ptr<qd_test::ResidentWeights> w) { return std::make_unique<PixelBlockRunner>(b, dir, w); });
    struct Case {
        const char* fixture;
        int64_t Hp, Wp;
        bool flash;
        double tolerance;  // relative to the largest reference magnitude
    };
    // With a single patch the attention has one token and the rotary position is the origin, the
    // smallest grid the block can get.
    const Case cases[] = {
        {"pixel_3x2", 3, 2, false, 1e-3},
        {"pixel_1x1", 1, 1, false, 1e-3},
        {"pixel_3x2", 3, 2, true, 1e-2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + (c.flash ? " flash" : ""));
        m.runner->set_flash_attention_enabled(c.flash);
        std::ifstream in(std::string(QD_FIXTURES) + "/pid/" + c.fixture + ".txt");
        ASSERT_TRUE(in.good());
        int64_t T = 0;
        in >> T;
        ASSERT_EQ(T, c.Hp * c.Wp);
        std::vector<float> want;
        for (float v; in >> v;) want.push_back(v);
        auto got = m.runner->run(c.Hp, c.Wp);
        ASSERT_TRUE(got.has_value());
        EXPECT_LE(qd_test::max_abs_diff(*got, want), c.tolerance * qd_test::max_abs(want));
    }
}

// half_as: the type the set's half-precision matrices and kernels are
// declared as; without it the set is all F32.
qd_test::PidTestSizes sizes_with_halves(ggml_type half_as) {
    // A set has either F32 or half-precision matrices; which half type they are declared as is
    // settled later, when Network rewrites the directory.
    qd_test::PidTestSizes s;
    s.f16 = half_as != GGML_TYPE_F32;
    return s;
}

struct Network : qd_test::MemoryRunner<Pid::PiDRunner> {
    // The generated set and the declared type both derive from half_as, so the tensors and the
    // directory describing them cannot disagree about which matrices are halves.
    explicit Network(bool v15, ggml_type half_as = GGML_TYPE_F32)
        : qd_test::MemoryRunner<Pid::PiDRunner>(
              qd_test::pid_test_tensors(Model::spec(v15), kPrefix + ".", sizes_with_halves(half_as)), kPrefix,
              [half_as](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
                        std::shared_ptr<qd_test::ResidentWeights> w) {
                  const Pid::PixelDiTConfig sizes = qd_test::pid_tiny_sizes();
                  // The runner reads its configuration while it is being constructed, and the tiny
                  // widths cannot be told from the file, so the override has to be in place before
                  // that.
                  Pid::set_sizes_for_testing(&sizes);
                  auto r = std::make_unique<Pid::PiDRunner>(b, qd_test::half_as(dir, half_as), kPrefix, w);
                  // The override points at a local variable and is global to the process; clearing
                  // it here keeps later networks from reading a dead pointer or the tiny sizes.
                  Pid::set_sizes_for_testing(nullptr);
                  return r;
              }) {}
};

// The whole network (runner tables included) against the transcription:
// version 1 on a 10 x 7 image (padded to 12 x 8, cropped back) with a
// latent resized to the patch grid; version 1.5 with its folded
// 128-channel latent, one-value gates and the pixel-level gate.
TEST(PidNetwork, MatchesReference) {
    Network v1(false), v15(true);
    ASSERT_TRUE(v1.runner->ok() && v15.runner->ok());
    // These two values are detected from the tensors. The 128 is recovered from a first
    // convolution of 32 channels, times the 2 x 2 unpatchify cells.
    EXPECT_EQ(v1.runner->config.lq_interval, 1);
    EXPECT_EQ(v15.runner->config.lq_latent_channels, 128);
    struct Case {
        const char* fixture;
        Network* net;
        std::vector<int64_t> latent;
        float t;
        bool flash;
        double tolerance;
    };
    // The 1 x 2 latent of version 1.5 unfolds to 2 x 4 cells, while an 8 x 12 image has 2 x 3
    // patches, so this latent does not lie on the patch grid either.
    const Case cases[] = {
        {"net_v1_10x7", &v1, {3, 2, 16, 1}, 700.0f, false, 1e-3},
        {"net_v15_8x12", &v15, {1, 2, 128, 1}, 250.0f, false, 1e-3},
        {"net_v1_10x7", &v1, {3, 2, 16, 1}, 700.0f, true, 1e-2},
    };
    for (const Case& c : cases) {
        qd_test::expect_runner_matches(
            *c.net->runner, "pid", c.fixture, c.flash, c.tolerance, [&](const qd_test::StridedReference& ref) {
                // Image size and text length are taken from the reference, so they cannot drift
                // from the fixture; the latent shape and timestep are not, and must be kept in
                // step by hand.
                sd::Tensor<float> x   = qd_test::fixture_input("pid.x", {ref.shape[0], ref.shape[1], 3, 1});
                sd::Tensor<float> t({1}, {c.t});
                sd::Tensor<float> ctx = qd_test::fixture_input("pid.context", {64, ref.context_len, 1});
                std::vector<sd::Tensor<float>> refs = {qd_test::fixture_input("pid.lq", c.latent)};
                // The parameters hold pointers to the locals above, which is why compute is called
                // before the lambda returns.
                DiffusionParams p;
                p.x           = &x;
                p.timesteps   = &t;
                p.context     = &ctx;
                p.ref_latents = &refs;
                return c.net->runner->compute(2, p);
            });
    }
}

// BF16 matrices, the attention on the BF16 dot against the F32 attention
// kernel: the patch blocks' joint attention of image and text and the
// pixel blocks' rotary attention. Within BF16 rounding of the peak
// (measured: 1.4e-3; bound 1e-2). The two must differ: the BF16 form is
// taken.
TEST(PidNetwork, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    // Version 1 is enough here, as the test is about the attention of the patch and pixel blocks
    // and not about the latent stack.
    Network net(false, GGML_TYPE_BF16);
    ASSERT_TRUE(net.runner->ok());
    sd::Tensor<float> x   = qd_test::fixture_input("pid.x", {8, 8, 3, 1});
    sd::Tensor<float> t({1}, {700.0f});
    sd::Tensor<float> ctx = qd_test::fixture_input("pid.context", {64, 3, 1});
    std::vector<sd::Tensor<float>> refs = {qd_test::fixture_input("pid.lq", {2, 2, 16, 1})};
    DiffusionParams p;
    p.x           = &x;
    p.timesteps   = &t;
    p.context     = &ctx;
    p.ref_latents = &refs;
    // The call is passed as a closure so that it can be repeated with identical inputs under
    // either attention kernel; only the kernel may account for the difference.
    const auto c = qd_test::bf16_attention_change([&] { return net.runner->compute(2, p); });
    qd_test::expect_bf16_attention_near(c, 1e-2, "PiD, BF16 matrices");
}

// Calls the network cannot serve fail with the reason.
TEST(PidNetwork, UnfitCallsFail) {
    Network v1(false);
    ASSERT_TRUE(v1.runner->ok());
    sd::Tensor<float> x   = qd_test::fixture_input("pid.x", {8, 8, 3, 1});
    sd::Tensor<float> t({1}, {500.0f});
    sd::Tensor<float> ctx = qd_test::fixture_input("pid.context", {64, 3, 1});
    // 32 values per text token where the tiny network's context_dim is 64.
    sd::Tensor<float> narrow = qd_test::fixture_input("pid.context", {32, 3, 1});
    std::vector<sd::Tensor<float>> good = {qd_test::fixture_input("pid.lq", {2, 2, 16, 1})};
    std::vector<sd::Tensor<float>> wrong = {qd_test::fixture_input("pid.lq", {2, 2, 32, 1})};
    std::vector<sd::Tensor<float>> none;
    struct Case {
        const char* what;
        const sd::Tensor<float>* context;
        const std::vector<sd::Tensor<float>>* refs;
        const char* message_part;
    };
    // Each row spoils one input and leaves the others valid, so the message can only come from
    // that input. A missing reference is an empty list, while missing text is a null pointer.
    const Case cases[] = {
        {"no reference", &ctx, &none, "requires a reference image"},
        {"latent of other channels", &ctx, &wrong, "has 32 channels, this network takes 16"},
        {"no text", nullptr, &good, "text-encoder states"},
        {"text of another width", &narrow, &good, "text condition"},
    };
    for (const Case& c : cases) {
        DiffusionParams p;
        p.x           = &x;
        p.timesteps   = &t;
        p.context     = c.context;
        p.ref_latents = c.refs;
        // Created anew for each case, so a message logged by an earlier refusal cannot satisfy a
        // later check.
        qd_test::ErrorLog log;
        EXPECT_TRUE(v1.runner->compute(2, p).empty()) << c.what;
        EXPECT_TRUE(log.has(c.message_part)) << c.what << ": " << log.text();
    }
}

}  // namespace
