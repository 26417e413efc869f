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
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/memory_runner.h"
#include "common/resident_weights.h"
#include "common/strided_reference.h"
#include "model/common/rope.h"
#include "model/diffusion/anima/anima.h"
#include "anima/anima_tiny_sizes.h"
#include "model/diffusion/anima/anima_sizes_testing.h"
#include "test_model/anima.h"

namespace {

const std::string kPrefix = "model.diffusion_model";

// The tiny widths of the test sets, in place while a test runs.
using TinySizes = qd_test::AnimaTinySizes;

using Shapes = std::vector<std::string>;

// Every engine line, debug included, while it lives.
struct DebugLog {
    static std::string& text() {
        static std::string t;
        return t;
    }
    static void collect(sd_log_level_t, const char* line, void*) { text() += line; }
    DebugLog() {
        text().clear();
        sd_set_log_callback(&DebugLog::collect, nullptr);
    }
    ~DebugLog() { sd_set_log_callback(qd_test::print_engine_log, nullptr); }
};

OrderedMap<std::string, TensorStorage> map_of(const Shapes& names) { return qd_test::names_directory(names); }

TEST(AnimaDetect, BlockCountFromNames) {
    struct Case {
        const char* what;
        Shapes names;
        int64_t layers;
        bool logged;
    };
    std::vector<std::string> all;
    for (int i = 0; i < 28; i++) all.push_back(kPrefix + ".net.blocks." + std::to_string(i) + ".mlp.layer1.weight");
    const Case cases[] = {
        {"blocks 0 to 27", all, 28, true},
        {"highest index 7 with gaps", {kPrefix + ".net.blocks.7.x.weight", kPrefix + ".net.blocks.2.x.weight"}, 8, true},
        {"adapter blocks do not count", {kPrefix + ".net.llm_adapter.blocks.5.norm_mlp.weight"}, 28, false},
        {"nothing matches", {"first_stage_model.decoder.conv_in.weight"}, 28, false},
    };
    for (const Case& c : cases) {
        DebugLog log;
        const auto cfg = Anima::AnimaConfig::detect_from_weights(map_of(c.names), kPrefix);
        EXPECT_EQ(cfg.error, "") << c.what;
        EXPECT_EQ(cfg.num_layers, c.layers) << c.what;
        EXPECT_EQ(cfg.hidden_size, 2048) << c.what;
        EXPECT_EQ(cfg.adapter_vocab, 32128) << c.what;
        const std::string line = "anima: num_layers = " + std::to_string(c.layers) +
                                 ", hidden_size = 2048, num_heads = 16, head_dim = 128";
        EXPECT_EQ(DebugLog::text().find(line) != std::string::npos, c.logged) << c.what << ": " << DebugLog::text();
    }
    const auto bad = Anima::AnimaConfig::detect_from_weights(map_of({kPrefix + ".net.blocks.99999999.x"}), kPrefix);
    EXPECT_NE(bad.error.find("out of range"), std::string::npos);
}

TEST(AnimaDetect, RotaryBasesPerAxis) {
    Anima::AnimaConfig c;
    const auto th = c.axis_thetas();
    ASSERT_EQ(th.size(), 3u);
    EXPECT_EQ(th[0], 10000.f);
    EXPECT_NEAR(th[1], 42870.94f, 0.05f);
    EXPECT_EQ(th[1], th[2]);
    c.axes_dim = {2, 2, 40};
    EXPECT_EQ(c.axis_thetas()[1], 10000.f);  // an axis of width 2 keeps theta
}

// "fixed" reference placement is the shared one: the references go beside
// or below the earlier ones in latent elements while their rows count
// patches, every one with index 1, the running offsets starting at 0.
TEST(AnimaPositions, ReferencesPlacedSideBySide) {
    ggml_init_params ip = {16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* g     = ggml_init(ip);
    ggml_tensor* r64    = ggml_new_tensor_4d(g, GGML_TYPE_F32, 64, 64, 16, 1);
    struct Case {
        const char* what;
        std::vector<ggml_tensor*> refs;
        size_t rows;
        std::vector<std::vector<float>> firsts;  // first row of each reference
    };
    const Case cases[] = {
        {"no reference", {}, 4096, {}},
        {"one 64 x 64 reference at the origin", {r64}, 4096 + 1024, {{1, 0, 0}}},
        {"second below, third to the right", {r64, r64, r64}, 4096 + 3 * 1024, {{1, 0, 0}, {1, 64, 0}, {1, 0, 64}}},
    };
    for (const Case& c : cases) {
        const auto ids = Anima::position_ids(128, 128, 2, c.refs);
        ASSERT_EQ(ids.size(), c.rows) << c.what;
        EXPECT_EQ(ids[0], (std::vector<float>{0, 0, 0})) << c.what;
        EXPECT_EQ(ids[4095], (std::vector<float>{0, 63, 63})) << c.what;
        for (size_t i = 0; i < c.firsts.size(); i++) {
            const size_t at = 4096 + i * 1024;
            EXPECT_EQ(ids[at], c.firsts[i]) << c.what << " reference " << i;
            // Rows outer, columns inner, 32 patches each way.
            std::vector<float> last = c.firsts[i];
            last[1] += 31;
            last[2] += 31;
            EXPECT_EQ(ids[at + 1023], last) << c.what << " reference " << i;
        }
        // The reference rows are exactly the shared fixed-mode rows.
        const auto shared = Rope::gen_refs_ids(2, 1, 3, 1, c.refs, Rope::RefIndexMode::FIXED);
        EXPECT_EQ(std::vector<std::vector<float>>(ids.begin() + 4096, ids.end()), shared) << c.what;
    }
    // Odd sides are padded to whole patches: 63 x 65 gives 32 x 33 patches.
    const auto odd = Anima::position_ids(63, 65, 2, {});
    ASSERT_EQ(odd.size(), 32u * 33u);
    EXPECT_EQ(odd.back(), (std::vector<float>{0, 32, 31}));
    ggml_free(g);
}

struct Model : qd_test::MemoryRunner<Anima::AnimaRunner> {
    // half_as: the type the set's half-precision matrices are declared as.
    explicit Model(const qd_test::AnimaTestSpec& spec, const std::string& root = kPrefix + ".net.",
                   ggml_type half_as = GGML_TYPE_F16)
        : qd_test::MemoryRunner<Anima::AnimaRunner>(
              qd_test::anima_test_tensors(spec, root), kPrefix,
              [half_as](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
                        std::shared_ptr<qd_test::ResidentWeights> w) {
                  return std::make_unique<Anima::AnimaRunner>(b, qd_test::half_as(dir, half_as), kPrefix, w);
              }) {}
};

// The inputs of the reference script (tools/ref/ref_anima.py): fixture latent
// and language-model states, T5 id i = (7 i + 3) mod 50 with weight
// 1 + 0.25 (i mod 3), time 0.7.
struct Inputs {
    sd::Tensor<float> x, t, context;
    sd::Tensor<int> ids;
    sd::Tensor<float> weights;
    std::vector<sd::Tensor<float>> refs;
    DiffusionParams params;
    Inputs(int64_t W, int64_t H, int64_t L, int64_t n, int64_t width = 32) {
        x       = qd_test::fixture_input("anima.x", {W, H, 16, 1});
        t       = sd::Tensor<float>({1}, {0.7f});
        context = qd_test::fixture_input("anima.context", {width, L, 1});
        std::vector<int> id;
        std::vector<float> w;
        for (int64_t i = 0; i < n; i++) {
            id.push_back((int)((7 * i + 3) % 50));
            w.push_back(1.0f + 0.25f * (float)(i % 3));
        }
        AnimaDiffusionExtra extra;
        if (n > 0) {
            ids             = sd::Tensor<int>({n}, id);
            weights         = sd::Tensor<float>({n}, w);
            extra.t5_ids     = &ids;
            extra.t5_weights = &weights;
        }
        params.x         = &x;
        params.timesteps = &t;
        params.context   = &context;
        params.extra     = extra;
    }
    void add_ref(int64_t W, int64_t H) {
        refs.push_back(qd_test::fixture_input("anima.ref", {W, H, 16, 1}));
        params.ref_latents = &refs;
    }
};

// Against diffusers' CosmosTransformer3DModel and AnimaTextConditioner on the
// same weights (tools/ref/ref_anima.py): whole patches, odd sides padded and
// cropped back, more ids than the context holds, no ids at all, and a
// reference latent (a transcription over diffusers' blocks); flash attention
// and F16 weights within the looser bound.
TEST(AnimaRunner, MatchesReference) {
    TinySizes sizes;
    qd_test::AnimaTestSpec spec;
    Model mf(spec);
    qd_test::AnimaTestSpec half = spec;
    half.f16                    = true;
    Model mh(half);
    ASSERT_TRUE(mf.runner->ok() && mh.runner->ok());
    EXPECT_EQ(mf.runner->config.num_layers, 2);
    struct Case {
        const char* fixture;
        Model* model;
        bool flash;
        int64_t L;
        bool with_ref;
        double tolerance;  // relative to the largest reference magnitude
    };
    const Case cases[] = {
        {"anima_8x8", &mf, false, 7, false, 1e-3},       {"anima_63x65", &mf, false, 7, false, 1e-3},
        {"anima_ref_63x65", &mf, false, 7, true, 1e-3},  {"anima_600ids", &mf, false, 9, false, 1e-3},
        {"anima_noids_8x8", &mf, false, 7, false, 1e-3}, {"anima_8x8", &mf, true, 7, false, 1e-2},
        {"anima_8x8", &mh, false, 7, false, 1e-2},
    };
    for (const Case& c : cases) {
        qd_test::expect_runner_matches(
            *c.model->runner, "anima", c.fixture, c.flash, c.tolerance, [&](const qd_test::StridedReference& ref) {
                Inputs in(ref.shape[0], ref.shape[1], c.L, ref.context_len);
                if (c.with_ref) in.add_ref(32, 32);
                return c.model->runner->compute(2, in.params);
            });
    }
}

// BF16 matrices, the attention on the BF16 dot against the F32 attention
// kernel: the rotary self and cross attention of the text adapter and the
// blocks' rotary self-attention, and the blocks' cross attention on the
// text (no rotary table). Within BF16 rounding of the peak (measured:
// 2.0e-3; bound 1e-2). The two must differ: the BF16 form is taken.
TEST(AnimaRunner, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    TinySizes sizes;
    qd_test::AnimaTestSpec half;
    half.f16 = true;
    Model m(half, kPrefix + ".net.", GGML_TYPE_BF16);
    ASSERT_TRUE(m.runner->ok());
    Inputs in(8, 8, 7, 7);
    const auto c = qd_test::bf16_attention_change([&] { return m.runner->compute(2, in.params); });
    qd_test::expect_bf16_attention_near(c, 1e-2, "Anima, BF16 matrices");
}

// Calls the network cannot compute fail with a message before any graph is
// declared: ids that would read outside the embedding table, a missing or
// foreign context, weights that do not pair with the ids.
TEST(AnimaRunner, RefusesUnfitCalls) {
    TinySizes sizes;
    qd_test::AnimaTestSpec spec;
    spec.layers = 1;
    Model m(spec);
    ASSERT_TRUE(m.runner->ok());
    const std::vector<qd_test::SpoiledInput<Inputs>> cases = {
        {"id equal to the vocabulary size", [](Inputs& in) { in.ids.data()[2] = 50; }, "outside the adapter vocabulary"},
        {"negative id", [](Inputs& in) { in.ids.data()[0] = -1; }, "outside the adapter vocabulary"},
        {"no context", [](Inputs& in) { in.params.context = nullptr; }, "text condition"},
        {"context of another width", [](Inputs& in) { in.context = qd_test::fixture_input("anima.context", {24, 7, 1}); },
         "32-wide"},
        {"weights not one per id", [](Inputs& in) { in.weights = sd::Tensor<float>({3}, {1.f, 1.f, 1.f}); },
         "token weights"},
        {"latent of 4 channels", [](Inputs& in) { in.x = qd_test::fixture_input("anima.x", {8, 8, 4, 1}); },
         "16 channels"},
    };
    qd_test::expect_spoiled_inputs_fail(
        cases, [&](Inputs& in) { return m.runner->compute(1, in.params); }, 8, 8, 7, 5);
    // The same call unspoilt computes.
    Inputs fine(8, 8, 7, 5);
    EXPECT_EQ(m.runner->compute(1, fine.params).shape(), (std::vector<int64_t>{8, 8, 16, 1}));
}

}  // namespace
