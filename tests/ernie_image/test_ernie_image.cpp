/*
 * Checks the Ernie Image diffusion transformer from the outside in: sizes read off tensor names
 * and shapes, position ids, the rotary step alone, then whole predictions. The first tests need no
 * weights, since detection works on a directory of names and shapes and the rotary test builds its
 * own small graph. The later ones build a Model, which owns a runner over an in-memory set, and
 * feed it an Inputs, whose params point at its own tensors. Predictions are compared with stored
 * references, with a second attention kernel, or with the message a refused input must log.
 */
#include <gtest/gtest.h>

#include <cmath>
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
#include "common/strided_reference.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/diffusion/ernie_image.h"
#include "test_model/ernie_image.h"

namespace {

// Kept without the trailing dot, because detection and the runner take it that way; code that
// joins it to tensor names adds the dot itself.
const std::string kPrefix = "model.diffusion_model";

using Shapes = qd_test::NamedShapes;

OrderedMap<std::string, TensorStorage> map_of(const Shapes& shapes) {
    return qd_test::named_directory(shapes, kPrefix + ".");
}

// Sizes that no tensor tells must stay at their defaults, so a partial set changes just the fields
// its tensors speak for.
TEST(ErnieImageDetect, SizesFromNames) {
    struct Case {
        const char* what;
        Shapes tensors;
        int64_t layers, hidden, heads, ffn, in_c, out_c, text;
        int patch;
    };
    // In the second case 512 output features over a 2x2 patch give 512 / 4 = 128 channels. In the
    // third, highest index 7 gives 8 layers although only blocks 0 and 7 are present, and width
    // 3072 over a norm_q width of 128 gives 24 heads; without final_linear the output stays at 128
    // channels while the input drops to 64.
    const Case cases[] = {
        {"nothing under the prefix keeps the defaults", {}, 36, 4096, 32, 12288, 128, 128, 3072, 1},
        {"patch 2, output width read in either order",
         {{"final_linear.weight", {512, 4096}}, {"x_embedder.proj.weight", {4096, 128, 2, 2}}}, 36, 4096, 32, 12288,
         128, 128, 3072, 2},
        {"narrow set, layers counted from the highest index",
         {{"x_embedder.proj.weight", {3072, 64, 1, 1}}, {"layers.0.self_attention.norm_q.weight", {128}},
          {"layers.7.mlp.gate_proj.weight", {9216, 3072}}, {"layers.0.mlp.gate_proj.weight", {9216, 3072}},
          {"text_proj.weight", {3072, 2560}}},
         8, 3072, 24, 9216, 64, 128, 2560, 1},
    };
    for (const Case& c : cases) {
        const auto cfg = ErnieImage::ErnieImageConfig::detect_from_weights(map_of(c.tensors), kPrefix);
        EXPECT_EQ(cfg.num_layers, c.layers) << c.what;
        EXPECT_EQ(cfg.hidden_size, c.hidden) << c.what;
        EXPECT_EQ(cfg.num_heads, c.heads) << c.what;
        EXPECT_EQ(cfg.ffn_hidden_size, c.ffn) << c.what;
        EXPECT_EQ(cfg.in_channels, c.in_c) << c.what;
        EXPECT_EQ(cfg.out_channels, c.out_c) << c.what;
        EXPECT_EQ(cfg.text_in_dim, c.text) << c.what;
        EXPECT_EQ(cfg.patch_size, c.patch) << c.what;
        // The rotary width is the same in all cases, which is why the head count has to follow the
        // hidden size: 4096 / 128 = 32 and 3072 / 128 = 24.
        EXPECT_EQ(cfg.rope_dim, 128) << c.what;
        EXPECT_EQ(cfg.error, "") << c.what;
    }
}

// A refusal is recognised by a part of its message. The numbers are picked to break one rule at a
// time: 4000 / 128 is not whole, 510 / 4 is not whole, and a norm_q width of 64 does divide the
// default 4096 but differs from the rotary width of 128. The block index does not fit in 32 bits.
TEST(ErnieImageDetect, RefusesWhatFilesGetWrong) {
    const std::vector<qd_test::RefusedSizes> cases = {
        {"zero-width patch kernel", {{"x_embedder.proj.weight", {4096, 128, 0, 0}}, {"final_linear.weight", {128, 4096}}},
         "patch kernel has width 0"},
        {"patch kernel not square", {{"x_embedder.proj.weight", {4096, 128, 1, 2}}}, "not square"},
        {"norm_q width not dividing the width",
         {{"x_embedder.proj.weight", {4000, 128, 1, 1}}, {"layers.0.self_attention.norm_q.weight", {128}}},
         "does not divide"},
        {"zero norm_q width", {{"layers.0.self_attention.norm_q.weight", {0}}}, "does not divide"},
        {"head width unlike the rotary width", {{"layers.0.self_attention.norm_q.weight", {64}}}, "rotary width"},
        {"output width not whole patches",
         {{"x_embedder.proj.weight", {4096, 128, 2, 2}}, {"final_linear.weight", {510, 4096}}}, "whole patches"},
        {"block index beyond any model", {{"layers.123456789012.x", {1}}}, "out of range"},
    };
    qd_test::expect_detection_refuses<ErnieImage::ErnieImageConfig>(cases, kPrefix);
}

// Image tokens come first, row by row, as (text length, row, column); text tokens follow as
// (index, 0, 0). With text 1 on a 3x5 grid there are 16 ids: ids[6] is (1, 1, 1), ids[14] is (1,
// 2, 4) and ids[15] is (0, 0, 0). The image's first coordinate is thus one past the last text
// index.
TEST(ErnieImagePositions, ImageThenText) {
    struct Case {
        int64_t text, hp, wp;
    };
    const Case cases[] = {{12, 64, 64}, {30, 64, 64}, {1, 3, 5}};
    for (const Case& c : cases) {
        const auto ids = ErnieImage::position_ids(c.text, c.hp, c.wp);
        ASSERT_EQ(ids.size(), (size_t)(c.hp * c.wp + c.text));
        EXPECT_EQ(ids[0], (std::vector<float>{(float)c.text, 0.f, 0.f}));
        // Index wp + 1 is row 1, column 1 only when columns run fastest, so the 3x5 grid would
        // expose swapped axes.
        EXPECT_EQ(ids[(size_t)(c.wp + 1)], (std::vector<float>{(float)c.text, 1.f, 1.f}));
        EXPECT_EQ(ids[(size_t)(c.hp * c.wp - 1)],
                  (std::vector<float>{(float)c.text, (float)(c.hp - 1), (float)(c.wp - 1)}));
        for (int64_t j = 0; j < c.text; j++) {
            EXPECT_EQ(ids[(size_t)(c.hp * c.wp + j)], (std::vector<float>{(float)j, 0.f, 0.f}));
        }
    }
}

// The rotate-half rotation against its formula on a small table: each output
// feature k < r/2 is x[k]·cos[k] − x[k+r/2]·sin[k], each k ≥ r/2 is
// x[k]·cos[k] + x[k−r/2]·sin[k]; features beyond r pass unchanged.
TEST(ErnieImageRotary, RotateHalfFormula) {
    struct Case {
        int64_t hd, r;
    };
    // The second case rotates 4 of 8 features, so features 4 to 7 must come out as they went in.
    const Case cases[] = {{8, 8}, {8, 4}};
    for (const Case& c : cases) {
        const int64_t heads = 2, S = 3;
        // The last field (no_alloc) is false, so tensor data lives inside this context and can be
        // filled directly; the graph and its work buffer come out of the same 16 MiB.
        ggml_init_params ip = {16 * 1024 * 1024, nullptr, false};
        ggml_context* g     = ggml_init(ip);
        ggml_tensor* x      = ggml_new_tensor_4d(g, GGML_TYPE_F32, c.hd, heads, S, 1);
        // The last dimension holds the cosines in plane 0 and the sines in plane 1; the dimension
        // of size 1 makes all heads share one row per token.
        ggml_tensor* pe     = ggml_new_tensor_4d(g, GGML_TYPE_F32, c.r, 1, S, 2);
        float* xv           = (float*)x->data;
        float* pv           = (float*)pe->data;
        for (int64_t i = 0; i < ggml_nelements(x); i++) xv[i] = std::sin(0.7f * (float)i + 0.3f);
        // The two planes are arbitrary values, not the cosine and sine of one angle, so this
        // checks the arithmetic and not the making of the table.
        for (int64_t i = 0; i < ggml_nelements(pe); i++) pv[i] = std::cos(1.3f * (float)i);
        ggml_tensor* out = ErnieImage::apply_rotary_emb(g, x, pe);
        ggml_cgraph* gf  = ggml_new_graph(g);
        ggml_build_forward_expand(gf, out);
        ggml_graph_compute_with_ctx(g, gf, 1);
        ASSERT_EQ(ggml_nelements(out), ggml_nelements(x));
        const float* ov = (const float*)out->data;
        for (int64_t s = 0; s < S; s++) {
            for (int64_t h = 0; h < heads; h++) {
                // Offsets follow ggml's order, first dimension fastest: token 2, head 1 at width 8
                // starts at (2 * 2 + 1) * 8 = 40. The sine row skips the whole cosine plane of S *
                // r values first.
                const float* xi = xv + (s * heads + h) * c.hd;
                const float* cs = pv + s * c.r;
                const float* sn = pv + S * c.r + s * c.r;
                for (int64_t k = 0; k < c.hd; k++) {
                    float want = xi[k];
                    if (k < c.r / 2) {
                        want = xi[k] * cs[k] - xi[k + c.r / 2] * sn[k];
                    } else if (k < c.r) {
                        want = xi[k] * cs[k] + xi[k - c.r / 2] * sn[k];
                    }
                    EXPECT_NEAR(ov[(s * heads + h) * c.hd + k], want, 1e-6) << c.hd << " " << c.r << " " << k;
                }
            }
        }
        // Frees x, pe and out together, so the comparisons through xv, pv and ov have to be
        // finished by now.
        ggml_free(g);
    }
}

// half_as: the type the set's half-precision matrices are declared as.
struct Model : qd_test::MemoryRunner<ErnieImage::ErnieImageRunner> {
    // The tensors are named with the dotted prefix, while the runner is given the bare one.
    // half_as changes the directory the runner is built from, so the runner sees the chosen type
    // when it creates its parameters.
    explicit Model(const qd_test::ErnieImageTestSpec& spec, ggml_type half_as = GGML_TYPE_F16)
        : qd_test::MemoryRunner<ErnieImage::ErnieImageRunner>(
              qd_test::ernie_image_test_tensors(spec, kPrefix + "."), kPrefix,
              [half_as](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
                        std::shared_ptr<qd_test::ResidentWeights> w) {
                  return std::make_unique<ErnieImage::ErnieImageRunner>(b, qd_test::half_as(dir, half_as), kPrefix, w);
              }) {}
};

// params holds pointers to this object's own members. Assigning a new tensor to x or context is
// therefore seen by the next compute, but a copied Inputs would still point into the one it was
// copied from.
struct Inputs {
    sd::Tensor<float> x, t, context;
    DiffusionParams params;
    // W and H are the latent's sides, S the number of text tokens and text the width of one
    // token's features; the channel count is fixed at 128.
    Inputs(int64_t W, int64_t H, int64_t S, int64_t text = 64) {
        x       = qd_test::fixture_input("ernie.x", {W, H, 128, 1});
        t       = sd::Tensor<float>({1}, {700.f});
        context = qd_test::fixture_input("ernie.context", {text, S, 1});
        params.x         = &x;
        params.timesteps = &t;
        params.context   = &context;
    }
};

// The runner's prediction against diffusers' ErnieImageTransformer2DModel on
// the same weights (tools/ref/ref_ernie_image.py), patch 1 and 2, odd sides
// padded and cropped back; flash attention and F16 weights within the
// looser bound.
TEST(ErnieImageRunner, MatchesReference) {
    qd_test::ErnieImageTestSpec p1;
    qd_test::ErnieImageTestSpec p2 = p1;
    p2.patch                       = 2;
    // Copied after the patch size is set, so this set differs from p2 in the weight type alone.
    qd_test::ErnieImageTestSpec p2h = p2;
    p2h.f16                         = true;
    // Built once and shared by the cases below, which hold pointers to them; the models must
    // outlive the table.
    Model m1(p1), m2(p2), m2h(p2h);
    ASSERT_TRUE(m1.runner->ok() && m2.runner->ok() && m2h.runner->ok());
    struct Case {
        const char* fixture;
        Model* model;
        bool flash;
        double tolerance;  // relative to the largest reference magnitude
    };
    const Case cases[] = {
        {"ernie_p1_8x6", &m1, false, 1e-3},      {"ernie_p2_8x8", &m2, false, 1e-3},
        {"ernie_p2_odd_7x5", &m2, false, 1e-3},  {"ernie_p2_127x3", &m2, false, 1e-3},
        {"ernie_p2_129x65", &m2, false, 1e-3},   {"ernie_p2_8x8", &m2, true, 1e-2},
        {"ernie_p1_8x6", &m1, true, 1e-2},       {"ernie_p2_8x8", &m2h, false, 1e-2},
    };
    for (const Case& c : cases) {
        // The inputs take their sizes from the stored reference, so a fixture of another size
        // needs no change here. They live inside the callback, which is long enough because
        // compute returns before they go.
        qd_test::expect_runner_matches(*c.model->runner, "ernie_image", c.fixture, c.flash, c.tolerance,
                                       [&](const qd_test::StridedReference& ref) {
                Inputs in(ref.shape[0], ref.shape[1], ref.context_len);
                return c.model->runner->compute(2, in.params);
            });
    }
}

// The prediction with BF16 matrices and the attention over image and text
// tokens on the BF16 dot against the same with the F32 attention kernel:
// within BF16 rounding of the peak (measured: 9.5e-4 of the peak; bound
// 1e-2, as for F16 matrices). The two must differ: the BF16 form is taken.
TEST(ErnieImageRunner, BF16AttentionStaysNearF32Attention) {
    // Without the BF16 dot both runs would take the same path, and the demand that they differ
    // could not be met.
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    qd_test::ErnieImageTestSpec spec;
    spec.patch = 2;
    // Marks the matrices as half precision; the type passed to Model then declares those as BF16.
    spec.f16   = true;
    Model m(spec, GGML_TYPE_BF16);
    ASSERT_TRUE(m.runner->ok());
    Inputs in(8, 8, 5);
    const auto c = qd_test::bf16_attention_change([&] { return m.runner->compute(2, in.params); });
    ASSERT_FALSE(c.off.empty());
    ASSERT_EQ(c.on.shape(), c.off.shape());
    qd_test::expect_bf16_attention_near(c, 1e-2, "Ernie image, BF16 matrices");
}

// Each case spoils one thing in otherwise fitting inputs and expects its own message. Replacing a
// tensor works through the pointers in params, while a missing input is made by setting the
// pointer itself to null.
TEST(ErnieImageRunner, UnfitInputsFailTheCall) {
    qd_test::ErnieImageTestSpec spec;
    spec.layers = 1;
    Model m(spec);
    ASSERT_TRUE(m.runner->ok());
    const std::vector<qd_test::SpoiledInput<Inputs>> cases = {
        {"no context", [](Inputs& in) { in.params.context = nullptr; }, "text condition"},
        {"context of another text encoder",
         [](Inputs& in) { in.context = qd_test::fixture_input("ernie.context", {32, 5, 1}); }, "64-wide"},
        {"latent of other channels", [](Inputs& in) { in.x = qd_test::fixture_input("ernie.x", {4, 4, 16, 1}); },
         "128 channels"},
        {"no latent", [](Inputs& in) { in.params.x = nullptr; }, "latent and a time"},
    };
    qd_test::expect_spoiled_inputs_fail(
        cases, [&](Inputs& in) { return m.runner->compute(2, in.params); }, 4, 4, 5);
    // A three-dimensional latent comes back three-dimensional.
    Inputs ok(4, 4, 5);
    // Runs on the runner that has just refused the spoiled inputs, so it also shows that a failed
    // call does not stop a later one.
    ok.x = sd::Tensor<float>({4, 4, 128}, std::vector<float>(4 * 4 * 128, 0.25f));
    EXPECT_EQ(m.runner->compute(2, ok.params).shape(), ok.x.shape());
}

}  // namespace
