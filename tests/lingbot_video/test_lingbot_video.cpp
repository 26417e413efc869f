#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/memory_runner.h"
#include "common/reference_prediction.h"
#include "common/source_paths.h"
#include "core/kernels/attention_tiled.h"
#include "model/diffusion/lingbot_video.h"
#include "test_model/lingbot_video.h"

namespace {

const std::string kPrefix = "model.diffusion_model";

using Runner = LingBotVideo::LingBotVideoRunner;
using Config = LingBotVideo::LingBotVideoConfig;
using Spec   = qd_test::LingBotVideoTestSpec;
using Memory = qd_test::MemoryRunner<Runner>;

std::unique_ptr<Runner> make_runner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& dir,
                                    std::shared_ptr<qd_test::ResidentWeights> weights) {
    return std::make_unique<Runner>(backend, dir, kPrefix, weights);
}

std::vector<qd_test::TestModelTensor> tensors_of(const Spec& s) {
    return qd_test::lingbot_video_test_tensors(s, kPrefix + ".");
}

// The sets of tools/ref/ref_lingbot_video.py (CASES there).
Spec experts8() { return Spec{}; }
Spec experts32_bias() {
    Spec s;
    s.sparse_blocks   = {0};
    s.experts         = 32;
    s.expert_width    = 32;
    s.correction_bias = true;
    return s;
}
Spec experts6() {
    Spec s;
    s.depth         = 1;
    s.sparse_blocks = {0};
    s.experts       = 6;
    s.expert_width  = 48;
    return s;
}
Spec dense_qkv_bias() {
    Spec s;
    s.depth         = 1;
    s.in_channels   = 20;
    s.sparse_blocks = {};
    s.qkv_bias      = true;
    return s;
}

struct Inputs {
    sd::Tensor<float> x, t, context;
    DiffusionParams params;
    Inputs(int64_t W, int64_t H, int64_t T, int64_t C, int64_t text_tokens) {
        x                = qd_test::fixture_input("lb.x", {W, H, T, C});
        t                = sd::Tensor<float>({1}, {700.f});
        context          = qd_test::fixture_input("lb.context", {64, text_tokens});
        params.x         = &x;
        params.timesteps = &t;
        params.context   = &context;
    }
};

// Each set against the script's transcription (its experts through
// transformers' DeepseekV3MoE) on the same weights and inputs, within 1e-3
// of the largest reference magnitude in F32 and 1e-2 with flash attention.
// The sets cover a dense block followed by a sparse one where a token takes
// all 8 experts, group-limited routing (32 experts in 4 groups, 2 kept, a
// correction bias steering the choice), a file of 6 experts (no whole
// groups) and q/k/v biases.
TEST(LingBotVideoRunner, MatchesReference) {
    struct Case {
        const char* fixture;
        Spec spec;
        int64_t W, H, T, text;
    };
    const Case cases[] = {
        {"experts8_6x4x3", experts8(), 6, 4, 3, 5},
        {"experts32_bias_4x6x2", experts32_bias(), 4, 6, 2, 7},
        {"experts6_4x4x2", experts6(), 4, 4, 2, 3},
        {"dense_qkv_bias_6x4x2", dense_qkv_bias(), 6, 4, 2, 4},
    };
    for (const Case& c : cases) {
        Memory m(tensors_of(c.spec), kPrefix, make_runner);
        ASSERT_TRUE(m.runner->ok()) << c.fixture;
        const auto ref = qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/lingbot_video/" +
                                                            c.fixture + ".txt");
        for (bool flash : {false, true}) {
            m.runner->set_flash_attention_enabled(flash);
            Inputs in(c.W, c.H, c.T, c.spec.in_channels, c.text);
            const sd::Tensor<float> out = m.runner->compute(2, in.params);
            ASSERT_EQ(out.shape(), ref.shape) << c.fixture;
            EXPECT_LE(qd_test::max_abs_diff(out, ref.values), (flash ? 1e-2 : 1e-3) * ref.peak)
                << c.fixture << " flash " << flash;
        }
    }
}

// F16 weights on the CPU: the expert products take the F16-weight kernel
// (each of the 8 experts gets all 18 tokens: a token takes every expert)
// or, switched off, ggml's products; both stay within the F16 tolerance of
// the script's F32 transcription.
TEST(LingBotVideoRunner, F16ExpertsMatchReferenceOnBothProducts) {
    Spec spec = experts8();
    spec.f16  = true;
    Memory m(tensors_of(spec), kPrefix, make_runner);
    ASSERT_TRUE(m.runner->ok());
    const auto ref =
        qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/lingbot_video/experts8_6x4x3.txt");
    for (bool kernel : {true, false}) {
        m.runner->mul_mat_f16w_enabled = kernel;
        Inputs in(6, 4, 3, spec.in_channels, 5);
        const sd::Tensor<float> out = m.runner->compute(3, in.params);
        ASSERT_EQ(out.shape(), ref.shape);
        EXPECT_LE(qd_test::max_abs_diff(out, ref.values), 1e-2 * ref.peak) << "kernel " << kernel;
    }
}

// The prediction with BF16 matrices and the attention on the BF16 dot
// against the same with the F32 attention kernel (the blocks' attention
// over text and video tokens): within BF16 rounding of the peak (measured:
// 1.5e-3 of the peak; bound 1e-2). The two must differ: the BF16 form is
// taken.
TEST(LingBotVideoRunner, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    Spec spec = dense_qkv_bias();
    spec.f16  = true;
    auto make_bf16 = [](ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& dir,
                        std::shared_ptr<qd_test::ResidentWeights> weights) {
        return make_runner(backend, qd_test::half_as(dir, GGML_TYPE_BF16), weights);
    };
    Memory m(tensors_of(spec), kPrefix, make_bf16);
    ASSERT_TRUE(m.runner->ok());
    Inputs in(6, 4, 2, spec.in_channels, 4);
    const auto c = qd_test::bf16_attention_change([&] { return m.runner->compute(2, in.params); });
    ASSERT_EQ(c.on.shape(), c.off.shape());
    qd_test::expect_bf16_attention_near(c, 1e-2, "LingBot video, BF16 matrices");
}

// A latent whose rows and columns are not whole patches runs padded and
// comes back at its own size, equal to the caller's zero-padded run cropped.
TEST(LingBotVideoRunner, OddLatentCropsBack) {
    Memory m(tensors_of(experts8()), kPrefix, make_runner);
    ASSERT_TRUE(m.runner->ok());
    const int64_t W = 5, H = 3, T = 2, C = 16;
    Inputs odd(W, H, T, C, 4);
    const sd::Tensor<float> got = m.runner->compute(2, odd.params);
    ASSERT_EQ(got.shape(), (std::vector<int64_t>{W, H, T, C}));

    Inputs padded(W + 1, H + 1, T, C, 4);
    std::vector<float> values((size_t)((W + 1) * (H + 1) * T * C), 0.f);
    for (int64_t c = 0; c < C; c++)
        for (int64_t t = 0; t < T; t++)
            for (int64_t y = 0; y < H; y++)
                for (int64_t x = 0; x < W; x++)
                    values[(size_t)(((c * T + t) * (H + 1) + y) * (W + 1) + x)] =
                        odd.x.data()[(size_t)(((c * T + t) * H + y) * W + x)];
    padded.x = sd::Tensor<float>({W + 1, H + 1, T, C}, values);
    const sd::Tensor<float> full = m.runner->compute(2, padded.params);
    ASSERT_EQ(full.shape(), (std::vector<int64_t>{W + 1, H + 1, T, C}));
    double worst = 0, peak = 0;
    for (int64_t c = 0; c < C; c++)
        for (int64_t t = 0; t < T; t++)
            for (int64_t y = 0; y < H; y++)
                for (int64_t x = 0; x < W; x++) {
                    const float a = got.data()[(size_t)(((c * T + t) * H + y) * W + x)];
                    const float b = full.data()[(size_t)(((c * T + t) * (H + 1) + y) * (W + 1) + x)];
                    worst         = std::max(worst, (double)std::fabs(a - b));
                    peak          = std::max(peak, (double)std::fabs(b));
                }
    EXPECT_GT(peak, 0.1);
    EXPECT_LE(worst, 1e-5 * peak);
}

qd_test::TestModelTensor only(const std::string& name, std::vector<int64_t> shape) {
    qd_test::TestModelTensor t;
    t.name        = kPrefix + "." + name;
    t.torch_shape = std::move(shape);
    return t;
}

// The sizes and switches read from the weights; the expert count and width
// come from the expert tensors, the routing constants stay the published
// model's (a file with fewer experts than a token takes, or without whole
// groups, routes over all of them).
TEST(LingBotVideoConfig, DetectsFromWeights) {
    using Names = std::vector<qd_test::TestModelTensor>;
    struct Case {
        const char* what;
        Names tensors;
        int64_t depth, hidden, heads, in, out, text, ffn;
        std::set<int> sparse;
        int64_t experts, width, per_token, groups, kept;
        float scale;
        bool qkv_bias;
    };
    Names head_first = tensors_of(experts8());
    std::stable_partition(head_first.begin(), head_first.end(), [](const qd_test::TestModelTensor& t) {
        return t.name.find("norm_q") != std::string::npos;
    });
    auto experts_at = [](std::vector<int> blocks, int64_t E, int64_t mi) {
        Names t;
        for (int b : blocks) t.push_back(only("blocks." + std::to_string(b) + ".ffn.experts.w1", {E, mi, 2048}));
        return t;
    };
    const Case cases[] = {
        {"empty directory", {}, 24, 2048, 16, 16, 16, 2560, 6144, {}, 0, 512, 8, 0, 0, 1.0f, false},
        {"dense block then 8 experts", tensors_of(experts8()), 2, 128, 1, 16, 16, 64, 256, {1}, 8, 64, 8, 4, 2, 2.5f,
         false},
        {"head norm before the patch embedder", head_first, 2, 128, 1, 16, 16, 64, 256, {1}, 8, 64, 8, 4, 2, 2.5f,
         false},
        {"32 experts in groups", tensors_of(experts32_bias()), 2, 128, 1, 16, 16, 64, 256, {0}, 32, 32, 8, 4, 2, 2.5f,
         false},
        {"6 experts: no whole groups", tensors_of(experts6()), 1, 128, 1, 16, 16, 64, 6144, {0}, 6, 48, 6, 0, 0, 2.5f,
         false},
        {"q/k/v biases", tensors_of(dense_qkv_bias()), 1, 128, 1, 20, 16, 64, 256, {}, 0, 512, 8, 0, 0, 1.0f, true},
        {"experts in blocks 1, 3 and 5", experts_at({1, 3, 5}, 128, 768), 6, 2048, 16, 16, 16, 2560, 6144, {1, 3, 5},
         128, 768, 8, 4, 2, 2.5f, false},
        {"a block name that is no number", {only("blocks.abc.norm1.weight", {2048})}, 1, 2048, 16, 16, 16, 2560,
         6144, {}, 0, 512, 8, 0, 0, 1.0f, false},
    };
    for (const Case& c : cases) {
        const Config cfg = Config::detect_from_weights(qd_test::directory_of(c.tensors), kPrefix);
        EXPECT_TRUE(cfg.error.empty()) << c.what << ": " << cfg.error;
        EXPECT_EQ(cfg.depth, c.depth) << c.what;
        EXPECT_EQ(cfg.hidden_size, c.hidden) << c.what;
        EXPECT_EQ(cfg.heads, c.heads) << c.what;
        EXPECT_EQ(cfg.in_channels, c.in) << c.what;
        EXPECT_EQ(cfg.out_channels, c.out) << c.what;
        EXPECT_EQ(cfg.text_dim, c.text) << c.what;
        EXPECT_EQ(cfg.ffn_dim, c.ffn) << c.what;
        EXPECT_EQ(cfg.sparse_layers, c.sparse) << c.what;
        EXPECT_EQ(cfg.num_experts, c.experts) << c.what;
        EXPECT_EQ(cfg.moe_intermediate_size, c.width) << c.what;
        EXPECT_EQ(cfg.num_experts_per_tok, c.per_token) << c.what;
        EXPECT_EQ(cfg.n_group, c.groups) << c.what;
        EXPECT_EQ(cfg.topk_group, c.kept) << c.what;
        EXPECT_FLOAT_EQ(cfg.route_scale, c.scale) << c.what;
        EXPECT_EQ(cfg.n_shared_experts, c.sparse.empty() ? 0 : 1) << c.what;
        EXPECT_EQ(cfg.qkv_bias, c.qkv_bias) << c.what;
        EXPECT_EQ(cfg.axes_dim_sum, 128) << c.what;
    }
}

// Files whose heads the rotary table cannot cover, or whose expert tensors
// disagree, are refused with a message when the runner is built; the runner
// has no network and every call fails with an error, no abort.
TEST(LingBotVideoConfig, RefusesUnrunnableFiles) {
    struct Case {
        const char* what;
        std::function<void(Spec&)> edit;
        std::function<void(std::vector<qd_test::TestModelTensor>&)> tamper;
        const char* message;
    };
    auto none = [](std::vector<qd_test::TestModelTensor>&) {};
    const Case cases[] = {
        {"head width 64", [](Spec& s) { s.head_dim = 64; }, none, "head width 64 (the rotary axes need 128)"},
        {"hidden width not a multiple of the head", [](Spec& s) { s.head_dim = 96; }, none,
         "not a whole number of attention heads"},
        {"second sparse block with other experts", [](Spec& s) { s.sparse_blocks = {0, 1}; },
         [](std::vector<qd_test::TestModelTensor>& t) {
             for (auto& x : t) {
                 if (x.name.find("blocks.1.ffn.experts.w1") != std::string::npos) x.torch_shape[0] = 4;
             }
         },
         "different expert sets"},
        {"patch embedder of no whole patches", [](Spec&) {},
         [](std::vector<qd_test::TestModelTensor>& t) {
             for (auto& x : t) {
                 if (x.name.find("patch_embedder.weight") != std::string::npos) x.torch_shape[1] = 63;
             }
         },
         "not whole patches"},
    };
    for (const Case& c : cases) {
        Spec s = experts8();
        c.edit(s);
        auto tensors = tensors_of(s);
        c.tamper(tensors);
        qd_test::ErrorLog log;
        ggml_backend_t backend = ggml_backend_cpu_init();
        {
            Runner runner(backend, qd_test::directory_of(tensors), kPrefix);
            EXPECT_FALSE(runner.ok()) << c.what;
            EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
            Inputs in(4, 4, 1, 16, 3);
            EXPECT_TRUE(runner.compute(1, in.params).empty()) << c.what;
            EXPECT_TRUE(log.has("lingbot_video: no network")) << c.what;
        }
        ggml_backend_free(backend);
    }
}

// Calls the network cannot take return an empty result and log why.
TEST(LingBotVideoRunner, RejectedCallsFail) {
    Memory m(tensors_of(experts8()), kPrefix, make_runner);
    ASSERT_TRUE(m.runner->ok());
    struct Case {
        const char* what;
        std::function<void(Inputs&)> edit;
        const char* message;
    };
    sd::Tensor<float> cond = qd_test::fixture_input("lb.x", {4, 4, 2, 4});
    const Case cases[] = {
        {"no context", [](Inputs& in) { in.params.context = nullptr; }, "text condition must be one sequence"},
        {"context of another width",
         [](Inputs& in) { in.context = qd_test::fixture_input("lb.context", {32, 3}); },
         "one sequence of 64-wide"},
        {"latent of 4 channels", [](Inputs& in) { in.x = qd_test::fixture_input("lb.x", {4, 4, 2, 4}); },
         "one video of 16 channels"},
        {"batch of two", [](Inputs& in) { in.x = qd_test::fixture_input("lb.x", {4, 4, 2, 16, 2}); },
         "one video of 16 channels"},
        {"condition channels", [&](Inputs& in) { in.params.c_concat = &cond; }, "no condition channels"},
        {"two time values", [](Inputs& in) { in.t = sd::Tensor<float>({2}, {700.f, 600.f}); }, "one time value"},
        {"no time", [](Inputs& in) { in.params.timesteps = nullptr; }, "needs a latent and a time"},
    };
    for (const Case& c : cases) {
        Inputs in(4, 4, 2, 16, 3);
        c.edit(in);
        qd_test::ErrorLog log;
        EXPECT_TRUE(m.runner->compute(2, in.params).empty()) << c.what;
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
    }
}

// Positions: video tokens first with their frames after the text, then
// text token j at (j + 1, 0, 0); 21 x 30 x 52 patches with 512 text tokens
// give 32760 video tokens on frames 513 ... 533.
TEST(LingBotVideoRunner, PositionIdsPlaceTextBeforeVideoFrames) {
    const auto ids = LingBotVideo::position_ids(512, 21, 30, 52);
    ASSERT_EQ(ids.size(), 32760u + 512u);
    EXPECT_EQ(ids.front(), (std::vector<float>{513.f, 0.f, 0.f}));
    EXPECT_EQ(ids[52], (std::vector<float>{513.f, 1.f, 0.f}));
    EXPECT_EQ(ids[30 * 52], (std::vector<float>{514.f, 0.f, 0.f}));
    EXPECT_EQ(ids[32759], (std::vector<float>{533.f, 29.f, 51.f}));
    EXPECT_EQ(ids[32760], (std::vector<float>{1.f, 0.f, 0.f}));
    EXPECT_EQ(ids.back(), (std::vector<float>{512.f, 0.f, 0.f}));
}

}  // namespace
