/*
 * Tests the Z-Image transformer from size detection up to whole predictions, without a published
 * checkpoint. The first tests hand bare name and shape lists to detection and look at the
 * configuration or the refusal, and one checks the position rows by themselves. The runner tests
 * build a tiny network over weights in memory through Model, feed it from Inputs, and compare the
 * prediction with a stored reference or with another run. The file tests write the same tiny set
 * to a temporary file and go through the real loader, where the order counts: read the file, build
 * the runner from the tensor map, register its parameters, validate, compute.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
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
#include "core/kernels/attention_tiled.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/diffusion/z_image.h"
#include "loading/model_manager.h"
#include "test_model/z_image.h"

namespace {

// Kept without a trailing dot, the way detection, the runner and get_param_tensors take it. The
// functions that build tensor names are handed kPrefix + "." instead.
const std::string kPrefix = "model.diffusion_model";

using Shapes = qd_test::NamedShapes;

// A tensor map of the given names and PyTorch shapes under the prefix.
OrderedMap<std::string, TensorStorage> map_of(const Shapes& shapes, const std::string& prefix = kPrefix + ".") {
    return qd_test::named_directory(shapes, prefix);
}

// Each row gives a tensor list and the eight sizes detection must read from it. Only shapes and
// names matter here, so a layer can be announced by a dummy tensor such as "layers.1.x" of one
// element.
TEST(ZImageDetect, SizesFromNames) {
    struct Case {
        const char* what;
        Shapes tensors;
        int64_t layers, refiners, hidden, heads, kv_heads, in_c, out_c, cap;
    };
    // The widths come out as follows: 256 rows of x_embedder are the hidden size, the 128-wide
    // q_norm is one head, so 256 / 128 = 2 heads, and the 64 columns are a 2 x 2 patch of 16
    // channels. There is no fused q/k/v weight, so rows that add none keep the default of 30
    // key/value heads.
    const Shapes tiny = {{"x_embedder.weight", {256, 64}},
                         {"cap_embedder.1.weight", {256, 64}},
                         {"layers.0.attention.q_norm.weight", {128}},
                         {"final_layer.linear.weight", {64, 256}}};
    // Works on a copy, so that no row sees the additions of another. The extra tensors are
    // appended and do not replace an entry, so they should bring names the tiny list lacks.
    auto with = [&](Shapes extra) {
        Shapes s = tiny;
        s.insert(s.end(), extra.begin(), extra.end());
        return s;
    };
    // The fused weight has hidden + 2 * kv_heads * 128 rows. 512 - 256 leaves 256, which is one
    // key/value head; 1280 - 256 = 1024 gives four; 11520 - 3840 = 7680 gives thirty. Layer counts
    // are the highest index plus one, so "layers.5.x" means 6 even with indices absent below it.
    // With noise refiners up to index 1 and context refiners up to index 3, the larger stack gives
    // 4.
    const Case cases[] = {
        {"nothing under the prefix keeps the defaults", {}, 30, 2, 3840, 30, 30, 16, 16, 2560},
        {"published sizes", {{"x_embedder.weight", {3840, 64}}, {"layers.0.attention.q_norm.weight", {128}},
                             {"layers.0.attention.qkv.weight", {11520, 3840}}, {"layers.29.x", {1}}},
         30, 2, 3840, 30, 30, 16, 16, 2560},
        {"tiny set, one kv head", with({{"layers.0.attention.qkv.weight", {512, 256}}, {"layers.1.x", {1}}}), 2, 2,
         256, 2, 1, 16, 16, 64},
        {"kv width of four heads", with({{"layers.0.attention.qkv.weight", {128 * 10, 256}}}), 1, 2, 256, 2, 4, 16,
         16, 64},
        {"a gap in the layers counts the highest", with({{"layers.5.x", {1}}, {"layers.1.x", {1}}}), 6, 2, 256, 2, 30,
         16, 16, 64},
        {"refiners counted as the larger stack",
         with({{"noise_refiner.1.x", {1}}, {"context_refiner.3.x", {1}}}), 1, 4, 256, 2, 30, 16, 16, 64},
        {"1-D x_embedder weight changes nothing", {{"x_embedder.weight", {64}}}, 30, 2, 3840, 30, 30, 16, 16, 2560},
    };
    for (const Case& c : cases) {
        const ZImage::ZImageConfig cfg = ZImage::ZImageConfig::detect_from_weights(map_of(c.tensors), kPrefix);
        EXPECT_EQ(cfg.num_layers, c.layers) << c.what;
        EXPECT_EQ(cfg.num_refiner_layers, c.refiners) << c.what;
        EXPECT_EQ(cfg.hidden_size, c.hidden) << c.what;
        EXPECT_EQ(cfg.num_heads, c.heads) << c.what;
        EXPECT_EQ(cfg.num_kv_heads, c.kv_heads) << c.what;
        EXPECT_EQ(cfg.in_channels, c.in_c) << c.what;
        EXPECT_EQ(cfg.out_channels, c.out_c) << c.what;
        EXPECT_EQ(cfg.cap_feat_dim, c.cap) << c.what;
    }
    // Names of other components never count, even with "layers." in them.
    const auto other = ZImage::ZImageConfig::detect_from_weights(
        map_of({{"model.layers.40.mlp.weight", {4, 4}}}, "text_encoders.llm."), kPrefix);
    // The defaults must stay and no error may be set: a map without tensors of this network is not
    // a refusal.
    EXPECT_EQ(other.num_layers, 30);
    EXPECT_EQ(other.error, "");
}

TEST(ZImageDetect, FeedForwardWidth) {
    struct Case {
        int64_t hidden;
        int64_t ffn;
    };
    // The expected values equal 8/3 of the width rounded up to a multiple of 256: 3840 gives
    // exactly 10240, 256 gives 682.7 and so 768, 512 gives 1365.3 and so 1536.
    const Case cases[] = {{3840, 10240}, {256, 768}, {512, 1536}};
    for (const Case& c : cases) {
        ZImage::ZImageConfig cfg;
        cfg.hidden_size = c.hidden;
        EXPECT_EQ(cfg.ffn_hidden(), c.ffn) << c.hidden;
    }
}

// Sizes a file controls that cannot make a network fail with a message.
TEST(ZImageDetect, RefusesWhatFilesGetWrong) {
    // The last field is a piece of the error message the refusal must carry. Each list is meant to
    // trip one rule: with 128 * 7 = 896 rows and a width of 384, the key/value part is (896 - 384)
    // / 2 = 256, two heads, which three query heads cannot share. With 600 rows and a width of 256
    // it is 172, no multiple of 128. 62 columns do not split into 2 x 2 patches, and the block
    // index does not fit 32 bits.
    const std::vector<qd_test::RefusedSizes> cases = {
        {"q_norm width not dividing the width",
         {{"x_embedder.weight", {300, 64}}, {"layers.0.attention.q_norm.weight", {128}}}, "does not divide"},
        {"zero q_norm width", {{"x_embedder.weight", {256, 64}}, {"layers.0.attention.q_norm.weight", {0}}},
         "no head width"},
        {"head width unlike the rotary width",
         {{"x_embedder.weight", {256, 64}}, {"layers.0.attention.q_norm.weight", {64}}}, "rotary width"},
        {"kv heads not sharing evenly",
         {{"x_embedder.weight", {384, 64}}, {"layers.0.attention.q_norm.weight", {128}},
          {"layers.0.attention.qkv.weight", {128 * 7, 384}}},
         "cannot share"},
        {"odd fused width", {{"x_embedder.weight", {256, 64}}, {"layers.0.attention.q_norm.weight", {128}},
                             {"layers.0.attention.qkv.weight", {600, 256}}},
         "fused q/k/v"},
        {"patch embedder of no whole patch",
         {{"x_embedder.weight", {256, 62}}, {"layers.0.attention.q_norm.weight", {128}},
          {"layers.0.attention.qkv.weight", {512, 256}}},
         "whole patches"},
        {"zero width", {{"x_embedder.weight", {0, 64}}}, "must be positive"},
        {"block index beyond any model", {{"layers.99999999999.x", {1}}}, "out of range"},
    };
    qd_test::expect_detection_refuses<ZImage::ZImageConfig>(cases, kPrefix);
}

// Position rows: padded text on axis 0 from 1, image rows on the plane after
// the text, image pad rows at the origin, references after the main image.
TEST(ZImagePositions, RowsPerToken) {
    // The last field is no_alloc: the context holds tensor headers without data, which is enough
    // because only the sides of the reference latents are needed here. Space for 16 headers covers
    // the two made below.
    ggml_init_params ip = {16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* g     = ggml_init(ip);
    ggml_tensor* r8x4   = ggml_new_tensor_4d(g, GGML_TYPE_F32, 8, 4, 16, 1);
    ggml_tensor* r4x4   = ggml_new_tensor_4d(g, GGML_TYPE_F32, 4, 4, 16, 1);
    struct Case {
        const char* what;
        int64_t S, W, H;
        std::vector<ggml_tensor*> refs;
        Rope::RefIndexMode mode;
        size_t total;
        float image_plane;
        std::vector<float> first_ref_row;  // empty: no references
        std::vector<float> second_ref_row;
    };
    // Totals are the padded text plus the padded image stream, each rounded up to 32. 77 tokens
    // become 96, so the image plane is 97. A 7 x 5 latent has 4 x 3 = 12 patches, padded to 32.
    // With references, 16 + 8 + 4 = 28 patches share one padding to 32. In fixed mode both
    // references lie on plane 34 and the second starts at 4 on axis 1, clear of the first one's
    // rows 0 and 1; in increasing mode it moves to plane 35 and starts at 0.
    const Case cases[] = {
        {"77 text tokens and a 128 x 128 latent", 77, 128, 128, {}, Rope::RefIndexMode::FIXED, 96 + 4096, 97, {}, {}},
        {"32 text tokens, no padding", 32, 128, 128, {}, Rope::RefIndexMode::FIXED, 32 + 4096, 33, {}, {}},
        {"odd latent rounds patches up", 6, 7, 5, {}, Rope::RefIndexMode::FIXED, 32 + 32, 33, {}, {}},
        {"references share a plane when fixed", 6, 8, 8, {r8x4, r4x4}, Rope::RefIndexMode::FIXED, 32 + 32, 33,
         {34, 0, 0}, {34, 4, 0}},
        {"references count up when increasing", 6, 8, 8, {r8x4, r4x4}, Rope::RefIndexMode::INCREASE, 32 + 32, 33,
         {34, 0, 0}, {35, 0, 0}},
    };
    for (const Case& c : cases) {
        const auto ids = ZImage::position_ids(c.S, c.W, c.H, 2, c.refs, c.mode);
        ASSERT_EQ(ids.size(), c.total) << c.what;
        // Text length rounded up to a multiple of 32: 77 gives 108 / 32 = 3 blocks, so 96, while
        // 32 stays 32. The padding rows of the text keep counting, unlike those of the image
        // stream, so the loop covers them too.
        const int64_t Sp = (c.S + 31) / 32 * 32;
        for (int64_t j = 0; j < Sp; j++) {
            ASSERT_EQ(ids[(size_t)j], (std::vector<float>{(float)(j + 1), 0.f, 0.f})) << c.what << " text " << j;
        }
        // Patch counts with odd sides rounded up. Image rows are laid out row by row, so the first
        // one sits at Sp with (0, 0) and the last at Sp + h * w - 1 with (h - 1, w - 1).
        const int64_t h = (c.H + 1) / 2, w = (c.W + 1) / 2;
        EXPECT_EQ(ids[(size_t)Sp], (std::vector<float>{c.image_plane, 0.f, 0.f})) << c.what;
        EXPECT_EQ(ids[(size_t)(Sp + h * w - 1)], (std::vector<float>{c.image_plane, (float)(h - 1), (float)(w - 1)}))
            << c.what;
        if (!c.first_ref_row.empty()) {
            EXPECT_EQ(ids[(size_t)(Sp + h * w)], c.first_ref_row) << c.what;
            // The 8 is the patch count of the first reference, 4 across and 2 down for the 8 x 4
            // latent. It must change together with the shape of r8x4.
            EXPECT_EQ(ids[(size_t)(Sp + h * w + 8)], c.second_ref_row) << c.what;
        }
        // Whatever follows the real tokens is padding at the origin.
        int64_t real = Sp + h * w;
        // References are counted with the same rounding per side as the main image. In the rows
        // with references this gives 32 + 16 + 8 + 4 = 60 real rows out of 64, which leaves four
        // at the origin.
        for (ggml_tensor* r : c.refs) real += ((r->ne[0] + 1) / 2) * ((r->ne[1] + 1) / 2);
        for (size_t i = (size_t)real; i < ids.size(); i++) {
            ASSERT_EQ(ids[i], (std::vector<float>{0.f, 0.f, 0.f})) << c.what << " pad " << i;
        }
    }
    ggml_free(g);
}

// A Z-Image runner over an in-memory test set.
// half_as: the type the set's half-precision matrices are declared as.
struct Model : qd_test::MemoryRunner<ZImage::ZImageRunner> {
    // The base class supplies the backend, the tensor directory and the weights, so the runner is
    // made in a callback. half_as is applied to the directory before the runner is constructed,
    // because the runner takes its tensor types from there; it makes a difference only for a spec
    // with half-precision matrices.
    explicit Model(const qd_test::ZImageTestSpec& spec, ggml_type half_as = GGML_TYPE_F16)
        : qd_test::MemoryRunner<ZImage::ZImageRunner>(
              qd_test::z_image_test_tensors(spec, kPrefix + "."), kPrefix,
              [half_as](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
                        std::shared_ptr<qd_test::ResidentWeights> w) {
                  return std::make_unique<ZImage::ZImageRunner>(b, qd_test::half_as(dir, half_as), kPrefix,
                                                                VERSION_Z_IMAGE, w);
              }) {}
};

// Takes the fixture's bare name. Besides the sampled values, the result carries the latent shape,
// the text length and the peak, from which the tests size their inputs and bounds.
qd_test::StridedReference read_reference(const std::string& name) {
    return qd_test::read_strided_reference(std::string(QD_FIXTURES) + "/z_image/" + name + ".txt");
}

// Owns the tensors of one call, while params points at the members of this same object. It must
// therefore outlive the call, and a copy would still point into the original. Assigning a new
// tensor to x, t or context is fine, since the address stays the same. References are not linked
// here: a test that fills refs sets params.ref_latents itself.
struct Inputs {
    sd::Tensor<float> x, t, context;
    std::vector<sd::Tensor<float>> refs;
    DiffusionParams params;
    // The sides are in latent units, width first, and S is the number of text tokens before
    // padding. The default cap of 64 is the text width of the tiny set.
    Inputs(int64_t W, int64_t H, int64_t S, int64_t cap = 64) {
        x       = qd_test::fixture_input("z_image.x", {W, H, 16, 1});
        t       = sd::Tensor<float>({1}, {700.f});
        context = qd_test::fixture_input("z_image.context", {cap, S, 1});
        params.x         = &x;
        params.timesteps = &t;
        params.context   = &context;
    }
};

// The runner's prediction against diffusers' ZImageTransformer2DModel on the
// same weights (tools/ref/ref_z_image.py): whole patches, odd sides padded and
// cropped back, text and image streams both padded; flash attention and
// half-precision weights within the looser bound.
TEST(ZImageRunner, MatchesReference) {
    qd_test::ZImageTestSpec spec;
    Model mf(spec);
    ASSERT_TRUE(mf.runner->ok());
    // Two query heads on one key/value head: the comparison below thus covers shared keys and
    // values, not just the plain equal split.
    EXPECT_EQ(mf.runner->config.num_kv_heads, 1);
    EXPECT_EQ(mf.runner->config.num_heads, 2);
    qd_test::ZImageTestSpec half = spec;
    half.f16 = true;
    Model mh(half);
    ASSERT_TRUE(mh.runner->ok());
    struct Case {
        const char* fixture;
        bool flash;
        bool f16;
        double tolerance;  // relative to the largest reference magnitude
    };
    // Exact arithmetic gets 1e-3 of the peak, flash attention and F16 matrices ten times that.
    // With a peak of 4 this allows 0.004 and 0.04. The odd sizes exercise the padding to whole
    // patches: 127 x 3 becomes 64 x 2 patches and 129 x 65 becomes 65 x 33.
    const Case cases[] = {
        {"z_image_8x8", false, false, 1e-3},     {"z_image_odd_7x5", false, false, 1e-3},
        {"z_image_127x3", false, false, 1e-3},   {"z_image_129x65", false, false, 1e-3},
        {"z_image_8x8", true, false, 1e-2},      {"z_image_odd_7x5", true, false, 1e-2},
        {"z_image_8x8", false, true, 1e-2},
    };
    for (const Case& c : cases) {
        Model& m = c.f16 ? mh : mf;
        const qd_test::StridedReference ref = read_reference(c.fixture);
        ASSERT_EQ(ref.shape.size(), 4u);
        // Set for every case, off as well as on, because the runners are reused and would
        // otherwise keep the setting of the case before.
        m.runner->set_flash_attention_enabled(c.flash);
        Inputs in(ref.shape[0], ref.shape[1], ref.context_len);
        const sd::Tensor<float> out = m.runner->compute(2, in.params);
        ASSERT_EQ(out.shape(), ref.shape) << c.fixture;
        EXPECT_LE(qd_test::strided_diff(out, ref), c.tolerance * ref.peak)
            << c.fixture << " flash " << c.flash << " f16 " << c.f16;
    }
}

// The prediction with BF16 matrices and the attention on the BF16 dot (the
// text and image refiners and the joint layers, padded streams masked)
// against the same with the F32 attention kernel: within BF16 rounding of
// the peak (measured: 3.2e-3 of the peak; bound 1e-2, as for F16
// matrices). The two must differ: the BF16 form is taken.
TEST(ZImageRunner, BF16AttentionStaysNearF32Attention) {
    // Without the BF16 dot there is no second form of the attention to compare, and the check that
    // the two results differ could not hold.
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    qd_test::ZImageTestSpec spec;
    // Needed for the BF16 argument below to have an effect: only matrices the set holds in half
    // precision are declared as BF16.
    spec.f16 = true;
    Model m(spec, GGML_TYPE_BF16);
    ASSERT_TRUE(m.runner->ok());
    // Sizes that leave both streams padded: 5 text tokens go to 32, and the 4 x 3 = 12 patches of
    // the 7 x 5 latent go to 32, so the masked attention is covered.
    Inputs in(7, 5, 5);
    const auto c = qd_test::bf16_attention_change([&] { return m.runner->compute(2, in.params); });
    ASSERT_FALSE(c.off.empty());
    ASSERT_EQ(c.on.shape(), c.off.shape());
    qd_test::expect_bf16_attention_near(c, 1e-2, "Z-Image, BF16 matrices");
}

// Calls the graph could not run fail with an error line and an empty result.
TEST(ZImageRunner, UnfitInputsFailTheCall) {
    qd_test::ZImageTestSpec spec;
    spec.layers = 1;
    Model m(spec);
    ASSERT_TRUE(m.runner->ok());
    // Each row spoils one thing in otherwise valid inputs and names a piece of the expected error
    // line. Shapes read width, height, channels, batch: {4, 4, 4, 1} has the wrong channels and
    // {4, 4, 16, 2} the wrong batch. The null cases clear the pointer in params, the others swap
    // the tensor behind it.
    const std::vector<qd_test::SpoiledInput<Inputs>> cases = {
        {"no context", [](Inputs& in) { in.params.context = nullptr; }, "text condition"},
        {"empty context", [](Inputs& in) { in.context = sd::Tensor<float>(); }, "text condition"},
        {"context of another text encoder",
         [](Inputs& in) { in.context = qd_test::fixture_input("z_image.context", {48, 6, 1}); }, "64-wide"},
        {"latent of other channels",
         [](Inputs& in) { in.x = qd_test::fixture_input("z_image.x", {4, 4, 4, 1}); }, "16 channels"},
        {"batch of two", [](Inputs& in) { in.x = qd_test::fixture_input("z_image.x", {4, 4, 16, 2}); },
         "one image"},
        {"no time", [](Inputs& in) { in.params.timesteps = nullptr; }, "latent and a time"},
        {"reference of other channels",
         [](Inputs& in) {
             // Eight channels where the network takes 16. The list also has to be linked into
             // params, since the constructor of Inputs leaves it out.
             in.refs.push_back(qd_test::fixture_input("z_image.ref", {4, 4, 8, 1}));
             in.params.ref_latents = &in.refs;
         },
         "reference latent"},
    };
    qd_test::expect_spoiled_inputs_fail(
        cases, [&](Inputs& in) { return m.runner->compute(2, in.params); }, 4, 4, 6);
    // The same runner must still compute after all the refused calls, so a failure may not leave
    // it in a broken state.
    Inputs ok(4, 4, 6);
    EXPECT_EQ(m.runner->compute(2, ok.params).shape(), ok.x.shape());
}

// Reference latents join the image stream with position rows of their own
// and change the prediction; handed over but not passed to the network,
// they are ignored entirely.
TEST(ZImageRunner, ReferenceLatents) {
    qd_test::ZImageTestSpec spec;
    spec.layers = 1;
    Model m(spec);
    ASSERT_TRUE(m.runner->ok());
    Inputs plain(8, 8, 6);
    const sd::Tensor<float> base = m.runner->compute(2, plain.params);
    ASSERT_EQ(base.shape(), plain.x.shape());
    const std::vector<float> base_v(base.data(), base.data() + base.numel());
    struct Case {
        const char* what;
        std::vector<std::vector<int64_t>> refs;
        Rope::RefIndexMode mode;
        bool pass_to_dit;
        bool same_as_plain;
    };
    // The second row also covers a reference much larger than the image: 7 x 5 gives 4 x 3 = 12
    // patches and 64 x 30 gives 32 x 15 = 480, which with the 16 of the main image makes 508,
    // padded to 512.
    const Case cases[] = {
        {"one reference, fixed", {{8, 8, 16, 1}}, Rope::RefIndexMode::FIXED, true, false},
        {"two odd references, increasing", {{7, 5, 16, 1}, {64, 30, 16, 1}}, Rope::RefIndexMode::INCREASE, true,
         false},
        {"decreasing", {{8, 8, 16, 1}}, Rope::RefIndexMode::DECREASE, true, false},
        {"not passed to the network", {{8, 8, 16, 1}}, Rope::RefIndexMode::FIXED, false, true},
    };
    for (const Case& c : cases) {
        Inputs in(8, 8, 6);
        for (size_t i = 0; i < c.refs.size(); i++) {
            in.refs.push_back(qd_test::fixture_input("z_image.ref" + std::to_string(i), c.refs[i]));
        }
        // Linked in every case, also where pass_to_dit is false: that row shows that the flag
        // alone keeps the references out.
        in.params.ref_latents                     = &in.refs;
        in.params.ref_image_params.ref_index_mode = c.mode;
        in.params.ref_image_params.pass_to_dit    = c.pass_to_dit;
        const sd::Tensor<float> out = m.runner->compute(2, in.params);
        ASSERT_EQ(out.shape(), in.x.shape()) << c.what;
        const double diff = qd_test::max_abs_diff(out, base_v);
        if (c.same_as_plain) {
            // Exactly zero, not merely close: ignored references must leave the computation as it
            // was, on the same weights and inputs.
            EXPECT_EQ(diff, 0.0) << c.what;
        } else {
            // The prediction has to move, but an infinite output would pass this bound too, hence
            // the check of each value after it.
            EXPECT_GT(diff, 1e-4) << c.what;
            for (int64_t i = 0; i < out.numel(); i++) ASSERT_TRUE(std::isfinite(out.data()[i])) << c.what;
        }
    }
}

// The single-file layouts (safetensors and GGUF) load into the same
// network: each gives the reference prediction.
TEST(ZImageFiles, LayoutsLoadTheSameNetwork) {
    struct Case {
        const char* what;
        qd_test::TestModelFormat format;
    };
    const Case cases[] = {
        {"safetensors", qd_test::TestModelFormat::Safetensors},
        {"gguf", qd_test::TestModelFormat::GGUF},
    };
    const qd_test::StridedReference ref = read_reference("z_image_8x8");
    for (const Case& c : cases) {
        qd_test::ZImageTestSpec spec;
        // The process id keeps test processes running side by side apart, and the index of the
        // case, taken from its address in the array, keeps the cases apart.
        const std::string path = ::testing::TempDir() + "qd_z_image_" + std::to_string(getpid()) + "_" +
                                 std::to_string(&c - cases) + (c.format == qd_test::TestModelFormat::GGUF ? ".gguf" : ".safetensors");
        std::string error;
        ASSERT_TRUE(qd_test::write_tensor_file(path, c.format, qd_test::z_image_test_tensors(spec, kPrefix + "."), &error))
            << error;
        {
            auto mm = std::make_shared<ModelManager>();
            // The prefix is empty because the names in the file already start with kPrefix.
            ASSERT_TRUE(mm->loader.init_from_file_and_convert_name(path, "", VERSION_Z_IMAGE)) << c.what;
            EXPECT_EQ(mm->loader.get_sd_version(), VERSION_Z_IMAGE) << c.what;
            ZImage::ZImageRunner runner(qd_test::shared_cpu_backend(), mm->loader.tensor_storage_map, kPrefix,
                                        VERSION_Z_IMAGE, mm);
            ASSERT_TRUE(runner.ok()) << c.what << ": " << runner.config.error;
            EXPECT_EQ(runner.config.num_kv_heads, 1) << c.what;
            std::map<std::string, ggml_tensor*> params;
            runner.get_param_tensors(params, kPrefix);
            // As many parameters as tensors in the file: together with the validation below, this
            // catches a tensor the network does not use as well as one it lacks.
            EXPECT_EQ(params.size(), mm->loader.tensor_storage_map.size()) << c.what;
            ASSERT_TRUE(mm->register_param_tensors("Diffusion model", params, ModelManager::Resident,
                                                   qd_test::shared_cpu_backend(), qd_test::shared_cpu_backend()));
            ASSERT_TRUE(mm->validate_registered_tensors()) << c.what;
            Inputs in(ref.shape[0], ref.shape[1], ref.context_len);
            const sd::Tensor<float> out = runner.compute(2, in.params);
            ASSERT_EQ(out.shape(), ref.shape) << c.what;
            EXPECT_LE(qd_test::strided_diff(out, ref), 1e-3 * ref.peak) << c.what;
            // Resetting mm drops only this function's share. The runner was given the manager too,
            // so the weights stay valid until the runner itself is destroyed at the end of the
            // block.
            runner.runner_done();
            mm.reset();
        }
        // Removed after the inner block, when the runner and the manager that read the file are
        // gone.
        std::remove(path.c_str());
    }
}

// A transformer file under diffusers' names (q, k and v apart, renamed norms
// and projections, no prefix), loaded as a separate diffusion model file is,
// gives the network of the original single file: the parts are joined at
// load into the fused q/k/v weight. Two heads of 128 and as many key/value
// heads, so that the three parts are equal thirds.
TEST(ZImageFiles, DiffusersNamesGiveTheSingleFileNetwork) {
    // With these heads the fused weight has 256 + 2 * 256 = 768 rows, 256 for each of q, k and v.
    qd_test::ZImageTestSpec spec;
    spec.heads    = 2;
    spec.kv_heads = 2;
    spec.layers   = 1;
    struct Case {
        const char* what;
        std::vector<qd_test::TestModelTensor> tensors;
        std::string prefix;  // the loader's prefix for the file's names
    };
    // The single file carries the full names, so the loader adds nothing. The diffusers file has
    // bare names, and the loader puts kPrefix and a dot before them, which brings both to the same
    // scope.
    const Case cases[] = {
        {"single file", qd_test::z_image_test_tensors(spec, kPrefix + "."), ""},
        {"diffusers names", qd_test::z_image_diffusers_tensors(spec, ""), kPrefix + "."},
    };
    std::vector<std::vector<float>> outputs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.tensors.empty());
        const std::string path = ::testing::TempDir() + "qd_z_image_names_" + std::to_string(getpid()) + "_" +
                                 std::to_string(&c - cases) + ".safetensors";
        std::string error;
        ASSERT_TRUE(qd_test::write_tensor_file(path, qd_test::TestModelFormat::Safetensors, c.tensors, &error))
            << error;
        qd_test::ErrorLog log;
        auto mm = std::make_shared<ModelManager>();
        ASSERT_TRUE(mm->loader.init_from_file_and_convert_name(path, c.prefix, VERSION_Z_IMAGE)) << log.text();
        ZImage::ZImageRunner runner(qd_test::shared_cpu_backend(), mm->loader.tensor_storage_map, kPrefix,
                                    VERSION_Z_IMAGE, mm);
        ASSERT_TRUE(runner.ok()) << runner.config.error;
        EXPECT_EQ(runner.config.num_heads, 2);
        EXPECT_EQ(runner.config.num_kv_heads, 2);
        std::map<std::string, ggml_tensor*> params;
        runner.get_param_tensors(params, kPrefix);
        // For the second file this holds only if the separate q, k and v entries have become the
        // one fused weight in the map; three entries left in place would make the counts differ.
        EXPECT_EQ(params.size(), mm->loader.tensor_storage_map.size());
        ASSERT_TRUE(mm->register_param_tensors("Diffusion model", params, ModelManager::Resident,
                                               qd_test::shared_cpu_backend(), qd_test::shared_cpu_backend()));
        ASSERT_TRUE(mm->validate_registered_tensors()) << log.text();
        Inputs in(8, 6, 5);
        const sd::Tensor<float> out = runner.compute(2, in.params);
        ASSERT_EQ(out.shape(), in.x.shape());
        // Copied out because the tensor ends with this iteration, while the comparison needs the
        // results of both files.
        outputs.emplace_back(out.data(), out.data() + out.numel());
        runner.runner_done();
        // The runner holds the manager; it goes last, with the runner.
        mm.reset();
        std::remove(path.c_str());
    }
    ASSERT_EQ(outputs.size(), 2u);
    // Equal bit for bit: the joined weight must have the same values in the same order, and a
    // swapped part would show here. No stored reference is needed, as the two files check each
    // other.
    EXPECT_EQ(outputs[0], outputs[1]);
}

}  // namespace
