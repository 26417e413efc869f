// The language-model denoiser's runner on a tiny random network: with a
// zero output projection the predicted clean image is the head's bias
// folded back into 32x32 patches, so the velocity checks the patch layout,
// the crop, the slice of the noisy image's tokens and the sigma division
// exactly; inconsistent condition tensors fail the call with a message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/memory_runner.h"
#include "common/source_paths.h"
#include "common/strided_reference.h"
#include "core/kernels/attention_tiled.h"
#include "model/diffusion/hidream_o1/hidream_o1.h"
#include "model/diffusion/hidream_o1/hidream_o1_layout.h"
#include "hidream_o1/tiny_config.h"
#include "test_model/hidream_o1.h"
#include "test_model/llm_vision.h"

namespace {

const std::string kPrefix = "model";

// The language model with the small test token table.
HiDreamO1::HiDreamO1Config tiny() {
    HiDreamO1::HiDreamO1Config c = qd_test::hidream_o1_tiny_config();
    c.llm.vocab_size             = 300;
    return c;
}

std::vector<qd_test::TestModelTensor> tiny_tensors(const HiDreamO1::HiDreamO1Config& c, bool f16 = false) {
    qd_test::HiDreamO1TestSpec spec;
    spec.vocab = c.llm.vocab_size;
    spec.f16   = f16;
    return qd_test::hidream_o1_test_tensors(spec, kPrefix + ".");
}

// half_as: the type of the matrices (F32: all in F32).
struct Model : qd_test::MemoryRunner<HiDreamO1::HiDreamO1Runner> {
    explicit Model(ggml_type half_as = GGML_TYPE_F32)
        : qd_test::MemoryRunner<HiDreamO1::HiDreamO1Runner>(
              tiny_tensors(tiny(), half_as != GGML_TYPE_F32), kPrefix,
              [half_as](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
                        std::shared_ptr<qd_test::ResidentWeights> w) {
                  const auto c = tiny();
                  HiDreamO1::set_config_for_testing(&c);
                  auto r = std::make_unique<HiDreamO1::HiDreamO1Runner>(b, qd_test::half_as(dir, half_as), kPrefix, w);
                  HiDreamO1::set_config_for_testing(nullptr);
                  return r;
              }) {}
};

// A condition for n text tokens, the noisy image and the references, as the
// conditioner lays it out.
struct Condition {
    sd::Tensor<int> ids, pos, types, extra;
    Condition(int n, int64_t W, int64_t H, const std::vector<sd::Tensor<float>>& refs) {
        std::vector<int> text, all;
        for (int i = 0; i < n; i++) text.push_back((5 + 7 * i) % 250);
        all = text;
        std::vector<HiDreamO1::Grid> grids;
        auto push_block = [&](int64_t w, int64_t h) {
            // the runner pads a side off the grid up to the next patch
            const int64_t gw = (w + 31) / 32, gh = (h + 31) / 32;
            all.push_back(HiDreamO1::VISION_START_TOKEN_ID);
            for (int64_t j = 1; j < gw * gh; j++) all.push_back(HiDreamO1::IMAGE_TOKEN_ID);
            grids.push_back({1, (int)gh, (int)gw});
        };
        push_block(W, H);
        for (const auto& r : refs) push_block(r.shape()[0], r.shape()[1]);
        std::vector<int> p;
        std::string err;
        EXPECT_TRUE(HiDreamO1::build_position_ids(all, grids, std::vector<int>(grids.size(), 1), p, &err)) << err;
        const int64_t L = (int64_t)all.size();
        std::vector<int> ty((size_t)L, 0), ex((size_t)L, 0);
        for (int64_t i = n - 1; i < L; i++) ty[(size_t)i] = 1;
        for (int64_t i = n; i < L; i++) ex[(size_t)i] = 1;
        ids   = sd::Tensor<int>({(int64_t)n}, text);
        pos   = sd::Tensor<int>({4 * L}, p);
        types = sd::Tensor<int>({L}, ty);
        extra = sd::Tensor<int>({L}, ex);
    }
};

sd::Tensor<float> ramp(int64_t W, int64_t H, float phase) {
    std::vector<float> v((size_t)(W * H * 3));
    for (size_t i = 0; i < v.size(); i++) v[i] = std::sin(0.37f * (float)i + phase);
    return sd::Tensor<float>({W, H, 3, 1}, v);
}

TEST(HiDreamO1Runner, ZeroHeadGivesBiasImageVelocity) {
    Model m;
    ASSERT_TRUE(m.runner->ok());
    std::map<std::string, ggml_tensor*> params;
    m.runner->get_param_tensors(params, kPrefix);
    ggml_tensor* w = params.at("model.final_layer2.linear.weight");
    std::vector<float> zeros((size_t)ggml_nelements(w), 0.f);
    ASSERT_EQ(w->type, GGML_TYPE_F32);
    ggml_backend_tensor_set(w, zeros.data(), 0, ggml_nbytes(w));
    ggml_tensor* b = params.at("model.final_layer2.linear.bias");
    std::vector<float> bias((size_t)ggml_nelements(b));
    ggml_backend_tensor_get(b, bias.data(), 0, ggml_nbytes(b));

    struct Case {
        const char* what;
        int n;
        int64_t W, H;
        int refs;
        float t;
        bool extra_ids;
    };
    const Case cases[] = {
        {"one patch", 6, 32, 32, 0, 0.25f, true},
        {"3x2 patches with two references", 9, 96, 64, 2, 0.6f, true},
        {"one text token, no image mask", 1, 64, 32, 0, 0.9f, false},
        {"sigma zero", 4, 32, 64, 1, 1.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<sd::Tensor<float>> refs;
        for (int r = 0; r < c.refs; r++) refs.push_back(ramp(32 * (r + 1), 32, (float)r));
        Condition cond(c.n, c.W, c.H, refs);
        sd::Tensor<float> x = ramp(c.W, c.H, 0.5f);
        sd::Tensor<float> t({1}, {c.t});
        HiDreamO1DiffusionExtra extra;
        extra.input_ids   = &cond.ids;
        extra.input_pos   = &cond.pos;
        extra.token_types = &cond.types;
        extra.extra_ids   = c.extra_ids ? &cond.extra : nullptr;
        extra.refs        = &refs;
        DiffusionParams params;
        params.x         = &x;
        params.timesteps = &t;
        params.extra     = extra;
        sd::Tensor<float> v = m.runner->compute(2, params);
        ASSERT_EQ(v.numel(), x.numel());
        const double sigma = std::max(1.0 - (double)c.t, 1e-6);
        double worst       = 0.0;
        for (int64_t ch = 0; ch < 3; ch++)
            for (int64_t y = 0; y < c.H; y++)
                for (int64_t xx = 0; xx < c.W; xx++) {
                    const size_t at   = (size_t)((ch * c.H + y) * c.W + xx);
                    const double x0   = bias[(size_t)(ch * 1024 + (y % 32) * 32 + (xx % 32))];
                    const double want = ((double)x.data()[at] - x0) / sigma;
                    worst = std::max(worst, std::fabs(want - (double)v.data()[at]) / std::max(1.0, std::fabs(want)));
                }
        EXPECT_LT(worst, 1e-5);
    }
}

// One evaluation against transformers' Qwen3VLTextModel fed the same
// embeddings, mask and positions, with the timestep token, patches, head
// and velocity transcribed around it (tools/ref/ref_hidream_o1.py): text only,
// two references, and vision embeddings spliced into the text with a noisy
// image off the patch grid (padded, then cropped).
TEST(HiDreamO1Runner, MatchesReference) {
    Model m;
    ASSERT_TRUE(m.runner->ok());
    struct Case {
        const char* fixture;
        std::vector<std::pair<int64_t, int64_t>> refs;  // width, height
        float t;
        std::vector<std::pair<int, int64_t>> embeds;  // token index, count
        bool flash;
        double tolerance;  // relative to the largest reference magnitude
    };
    const Case cases[] = {
        {"text_64x32", {}, 0.3f, {}, false, 1e-3},
        {"refs_96x64", {{32, 64}, {64, 32}}, 0.6f, {}, false, 1e-3},
        {"embeds_odd_50x40", {{32, 32}}, 0.45f, {{2, 3}}, false, 1e-3},
        {"refs_96x64", {{32, 64}, {64, 32}}, 0.6f, {}, true, 1e-2},
        {"embeds_odd_50x40", {{32, 32}}, 0.45f, {{2, 3}}, true, 1e-2},
    };
    for (const Case& c : cases) {
        m.runner->set_flash_attention_enabled(c.flash);
        qd_test::expect_matches_reference(
            std::string(QD_FIXTURES) + "/hidream_o1/" + c.fixture + ".txt", c.tolerance,
            std::string(c.fixture) + (c.flash ? " flash" : ""), [&](const qd_test::StridedReference& ref) {
                const int64_t W = ref.shape[0], H = ref.shape[1];
                std::vector<sd::Tensor<float>> refs;
                for (size_t k = 0; k < c.refs.size(); k++) {
                    refs.push_back(qd_test::fixture_input("hidream_o1.ref" + std::to_string(k),
                                                          {c.refs[k].first, c.refs[k].second, 3, 1}));
                }
                std::vector<std::pair<int, sd::Tensor<float>>> embeds;
                for (size_t k = 0; k < c.embeds.size(); k++) {
                    embeds.emplace_back(c.embeds[k].first,
                                        qd_test::fixture_input("hidream_o1.embeds" + std::to_string(k),
                                                               {64, c.embeds[k].second}));
                }
                Condition cond((int)ref.context_len, W, H, refs);
                sd::Tensor<float> x = qd_test::fixture_input("hidream_o1.x", {W, H, 3, 1});
                sd::Tensor<float> t({1}, {c.t});
                HiDreamO1DiffusionExtra extra;
                extra.input_ids   = &cond.ids;
                extra.input_pos   = &cond.pos;
                extra.token_types = &cond.types;
                extra.extra_ids   = &cond.extra;
                extra.images      = &embeds;
                extra.refs        = &refs;
                DiffusionParams params;
                params.x         = &x;
                params.timesteps = &t;
                params.extra     = extra;
                return m.runner->compute(2, params);
            });
    }
    m.runner->set_flash_attention_enabled(false);
}

TEST(HiDreamO1Runner, InconsistentConditionsFailTheCall) {
    Model m;
    ASSERT_TRUE(m.runner->ok());
    sd::Tensor<float> x = ramp(64, 64, 0.f);
    sd::Tensor<float> t({1}, {0.5f});
    std::vector<sd::Tensor<float>> one_ref = {ramp(64, 32, 1.f)};
    std::vector<sd::Tensor<float>> odd_ref = {ramp(48, 32, 1.f)};
    std::vector<sd::Tensor<float>> none;
    Condition plain(5, 64, 64, none);
    Condition with_ref(5, 64, 64, one_ref);
    Condition small(5, 32, 32, none);
    sd::Tensor<int> bad_ids({5}, {1, 2, 3, 4, 99999});
    struct Case {
        const char* what;
        const Condition* cond;
        const std::vector<sd::Tensor<float>>* refs;
        const sd::Tensor<int>* ids;  // replaces the condition's ids when set
    };
    const Case cases[] = {
        {"references the condition does not cover", &plain, &one_ref, nullptr},
        {"condition for a reference that is not passed", &with_ref, &none, nullptr},
        {"condition for another image size", &small, &none, nullptr},
        {"token id outside the vocabulary", &plain, &none, &bad_ids},
        {"reference side off the patch grid", &plain, &odd_ref, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HiDreamO1DiffusionExtra extra;
        extra.input_ids   = c.ids ? c.ids : &c.cond->ids;
        extra.input_pos   = &c.cond->pos;
        extra.token_types = &c.cond->types;
        extra.extra_ids   = &c.cond->extra;
        extra.refs        = c.refs;
        DiffusionParams params;
        params.x         = &x;
        params.timesteps = &t;
        params.extra     = extra;
        qd_test::ErrorLog log;
        EXPECT_TRUE(m.runner->compute(2, params).empty());
        EXPECT_TRUE(log.has("hidream_o1: ")) << log.text();
    }
}

// half_as: the type of the matrices (F32: all in F32).
struct Vision : qd_test::MemoryRunner<HiDreamO1::HiDreamO1VisionRunner> {
    static std::vector<qd_test::TestModelTensor> tensors(bool f16) {
        qd_test::LLMVisionTestSpec v;
        v.arch   = "qwen3vl";
        v.layers = 2;
        v.f16    = f16;
        return qd_test::llm_vision_test_tensors(v, kPrefix + ".", kPrefix + ".");
    }
    explicit Vision(ggml_type half_as = GGML_TYPE_F32)
        : qd_test::MemoryRunner<HiDreamO1::HiDreamO1VisionRunner>(
              tensors(half_as != GGML_TYPE_F32), kPrefix,
              [half_as](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
                        std::shared_ptr<qd_test::ResidentWeights> w) {
                  const auto c = tiny();
                  HiDreamO1::set_config_for_testing(&c);
                  auto r = std::make_unique<HiDreamO1::HiDreamO1VisionRunner>(b, qd_test::half_as(dir, half_as), w);
                  HiDreamO1::set_config_for_testing(nullptr);
                  return r;
              }) {}
};

// The vision tokens of a reference against transformers' Qwen3VLVisionModel
// on the same weights (tools/ref/ref_hidream_o1.py): one token per 32x32 cell;
// flash attention within the looser bound.
TEST(HiDreamO1Vision, MatchesReference) {
    Vision m;
    ASSERT_TRUE(m.runner->ok());
    struct Case {
        const char* name;
        bool flash;
        double tolerance;  // relative to the largest reference magnitude
    };
    const Case cases[] = {{"vision_32x32", false, 1e-3}, {"vision_96x64", false, 1e-3}, {"vision_96x64", true, 1e-2}};
    for (const Case& c : cases) {
        const char* name = c.name;
        SCOPED_TRACE(std::string(name) + (c.flash ? " flash" : ""));
        m.runner->set_flash_attention_enabled(c.flash);
        std::ifstream in(std::string(QD_FIXTURES) + "/hidream_o1/" + name + ".txt");
        ASSERT_TRUE(in.good());
        int64_t W = 0, H = 0, tokens = 0, outputs = 0;
        in >> W >> H >> tokens >> outputs;
        std::vector<float> want;
        for (float v; in >> v;) want.push_back(v);
        ASSERT_EQ(tokens, (W / 32) * (H / 32));
        auto got = m.runner->compute(2, qd_test::fixture_input("hidream_o1.vision", {W, H, 3, 1}));
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->shape(), (std::vector<int64_t>{64, tokens}));
        EXPECT_LE(qd_test::max_abs_diff(*got, want), c.tolerance * qd_test::max_abs(want));
    }
}

// With BF16 matrices and the attention on the BF16 dot against the same
// with the F32 attention kernel: the velocity for text, a noisy 3x2-patch
// image and two references (the language model's attention under the
// runner's mask), and the vision tower's tokens of a 96x64 picture. Within
// BF16 rounding of the peak (measured: 4.0e-3 velocity, 3.4e-3 vision tokens; bound
// 1e-2). Each pair must differ: the BF16 form is taken on both paths.
TEST(HiDreamO1Runner, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    auto check = [](const char* what, const qd_test::AttentionChange& c) {
        ASSERT_FALSE(c.off.empty()) << what;
        ASSERT_EQ(c.on.shape(), c.off.shape()) << what;
        qd_test::expect_bf16_attention_near(c, 1e-2, std::string("HiDream O1 ") + what + ", BF16 matrices",
                                            std::string(what) + "_max_abs_diff_over_peak");
    };
    {
        Model m(GGML_TYPE_BF16);
        ASSERT_TRUE(m.runner->ok());
        std::vector<sd::Tensor<float>> refs = {ramp(32, 32, 0.f), ramp(64, 32, 1.f)};
        Condition cond(9, 96, 64, refs);
        sd::Tensor<float> x = ramp(96, 64, 0.5f);
        sd::Tensor<float> t({1}, {0.6f});
        HiDreamO1DiffusionExtra extra;
        extra.input_ids   = &cond.ids;
        extra.input_pos   = &cond.pos;
        extra.token_types = &cond.types;
        extra.extra_ids   = &cond.extra;
        extra.refs        = &refs;
        DiffusionParams params;
        params.x         = &x;
        params.timesteps = &t;
        params.extra     = extra;
        check("velocity", qd_test::bf16_attention_change([&] { return m.runner->compute(2, params); }));
    }
    {
        Vision v(GGML_TYPE_BF16);
        ASSERT_TRUE(v.runner->ok());
        const sd::Tensor<float> picture = qd_test::fixture_input("hidream_o1.vision", {96, 64, 3, 1});
        // A missing result is an empty one, which the check refuses.
        check("vision tokens", qd_test::bf16_attention_change(
                                   [&] { return v.runner->compute(2, picture).value_or(sd::Tensor<float>()); }));
    }
}

// Pictures the tower cannot take fail with a message instead of asserting.
TEST(HiDreamO1Vision, UnfitPicturesFail) {
    Vision m;
    ASSERT_TRUE(m.runner->ok());
    const std::vector<std::vector<int64_t>> shapes = {{48, 32, 3, 1}, {32, 16, 3, 1}, {32, 32, 4, 1}, {32, 32, 3, 2}};
    for (const auto& s : shapes) {
        qd_test::ErrorLog log;
        EXPECT_FALSE(m.runner->compute(2, qd_test::fixture_input("hidream_o1.vision", s)).has_value());
        EXPECT_TRUE(log.has("hidream_o1_vision: ")) << log.text();
    }
}

}  // namespace
