#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/memory_runner.h"
#include "common/reference_prediction.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "loading/model_loader.h"
#include "model/common/rope.h"
#include "model/diffusion/hunyuan_video.h"
#include "test_model/hunyuan_video.h"

namespace {

const std::string kPrefix = "model.diffusion_model";

using Runner = Hunyuan::HunyuanVideoRunner;
using Memory = qd_test::MemoryRunner<Runner>;

std::unique_ptr<Runner> make_runner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& dir,
                                    std::shared_ptr<qd_test::ResidentWeights> weights) {
    return std::make_unique<Runner>(backend, dir, kPrefix, VERSION_HUNYUAN_VIDEO, weights);
}

// The two layouts the reference script builds: Flux-like with a pooled
// vector, guidance and a single-stream block, and the 1.5 form with glyph
// text, image features, a second time and the condition-type rows.
qd_test::HunyuanVideoTestSpec guided_spec() {
    qd_test::HunyuanVideoTestSpec s;
    s.in_channels   = 20;
    s.single_blocks = 1;
    s.vec_in_dim    = 32;
    s.guidance      = true;
    return s;
}

qd_test::HunyuanVideoTestSpec glyph_spec() {
    qd_test::HunyuanVideoTestSpec s;
    s.in_channels   = 33;
    s.vision_in_dim = 48;
    s.byt5          = true;
    s.time_r        = true;
    s.cond_type     = true;
    return s;
}

qd_test::ReferencePrediction read_reference(const std::string& name) {
    return qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/hunyuan/" + name + ".txt");
}

// The inputs of one call, as the reference script builds them.
struct Inputs {
    sd::Tensor<float> x, t, context, cond, y, guidance, byt5, vision, r;
    HunyuanVideoDiffusionExtra extra;
    DiffusionParams params;
    Inputs(int64_t W, int64_t H, int64_t T, int64_t text_tokens, int64_t C = 16) {
        x       = qd_test::fixture_input("hy.x", {W, H, T, C});
        t       = sd::Tensor<float>({1}, {700.f});
        context = qd_test::fixture_input("hy.context", {64, text_tokens, 1});
        params.x         = &x;
        params.timesteps = &t;
        params.context   = &context;
        sync();
    }
    void sync() { params.extra = extra; }
    void with_cond(int64_t channels) {
        cond            = qd_test::fixture_input("hy.cond", {x.shape()[0], x.shape()[1], x.shape()[2], channels});
        params.c_concat = &cond;
    }
    void with_guided() {
        y              = qd_test::fixture_input("hy.y", {32});
        guidance       = sd::Tensor<float>({1}, {4000.f});
        params.y       = &y;
        extra.guidance = &guidance;
        sync();
    }
    void with_glyph(int64_t glyph_tokens, int64_t vision_tokens) {
        byt5                = qd_test::fixture_input("hy.byt5", {1472, glyph_tokens, 1});
        vision              = qd_test::fixture_input("hy.vision", {48, vision_tokens, 1});
        r                   = sd::Tensor<float>({1}, {0.35f});
        extra.byt5_states   = &byt5;
        extra.vision_states = &vision;
        extra.timestep_r    = &r;
        sync();
    }
};

// Each layout against its diffusers class on the same weights and inputs,
// within 1e-3 of the largest reference magnitude in F32 and 1e-2 with flash
// attention. The odd sizes pad to whole patches and crop back; the text-only
// case leaves out glyph text, image features and the second time.
TEST(HunyuanVideoRunner, MatchesReference) {
    struct Case {
        const char* fixture;
        bool glyph;
        int64_t W, H, T, text;
        std::function<void(Inputs&)> prepare;
    };
    const Case cases[] = {
        {"guided_3x4x6", false, 6, 4, 3, 7,
         [](Inputs& in) {
             in.with_cond(4);
             in.with_guided();
         }},
        {"guided_odd_2x5x7", false, 7, 5, 2, 5, [](Inputs& in) { in.with_guided(); }},
        {"glyph_all_2x4x6", true, 6, 4, 2, 7,
         [](Inputs& in) {
             in.with_cond(17);
             in.with_glyph(5, 3);
         }},
        {"glyph_text_only_3x5x5", true, 5, 5, 3, 6, [](Inputs&) {}},
    };
    Memory guided(qd_test::hunyuan_video_test_tensors(guided_spec(), kPrefix + "."), kPrefix, make_runner);
    Memory glyph(qd_test::hunyuan_video_test_tensors(glyph_spec(), kPrefix + "."), kPrefix, make_runner);
    ASSERT_TRUE(guided.runner->ok() && glyph.runner->ok());
    for (const Case& c : cases) {
        Runner* runner        = (c.glyph ? glyph : guided).runner.get();
        const auto ref        = read_reference(c.fixture);
        for (bool flash : {false, true}) {
            runner->set_flash_attention_enabled(flash);
            Inputs in(c.W, c.H, c.T, c.text);
            c.prepare(in);
            const sd::Tensor<float> out = runner->compute(2, in.params);
            ASSERT_EQ(out.shape(), ref.shape) << c.fixture;
            EXPECT_LE(qd_test::max_abs_diff(out, ref.values), (flash ? 1e-2 : 1e-3) * ref.peak)
                << c.fixture << " flash " << flash;
        }
    }
}

// The single-stream layout stored under the diffusers class's names (q, k,
// v and the MLP input of a single block apart, the final modulation's halves
// in the class's order) loads through the loader's renaming and joining to
// the same network: the same output as the reference on the same weights.
TEST(HunyuanVideoRunner, DiffusersNamesLoadTheSameNetwork) {
    const std::vector<qd_test::TestModelTensor> set =
        qd_test::hunyuan_video_diffusers_tensors(guided_spec(), kPrefix + ".");
    int single_parts = 0;
    for (const auto& t : set) {
        ASSERT_EQ(t.name.find("unmapped."), std::string::npos) << t.name;
        single_parts += t.name.find(".single_transformer_blocks.0.") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(single_parts, 9);  // q, k, v, MLP input, output, two norms, modulation (weights and biases)
    const std::string path = ::testing::TempDir() + "qd_hunyuan_guided_diffusers_" + std::to_string(getpid()) +
                             ".safetensors";
    std::string error;
    ASSERT_TRUE(qd_test::write_tensor_file(path, qd_test::TestModelFormat::Safetensors, set, &error)) << error;
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    EXPECT_EQ(loader.get_sd_version(), VERSION_HUNYUAN_VIDEO);
    ASSERT_TRUE(loader.convert_tensors_name());
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, 2);
    auto weights = std::make_shared<qd_test::ResidentWeights>();
    {
        std::unique_ptr<Runner> runner = make_runner(backend, loader.tensor_storage_map, weights);
        ASSERT_TRUE(runner->ok()) << runner->config.error;
        EXPECT_EQ(runner->config.depth_single_blocks, 1);
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, kPrefix);
        EXPECT_TRUE(loader.load_tensors(params, {}, false));
        const auto ref = read_reference("guided_3x4x6");
        Inputs in(6, 4, 3, 7);
        in.with_cond(4);
        in.with_guided();
        const sd::Tensor<float> out = runner->compute(2, in.params);
        EXPECT_EQ(out.shape(), ref.shape);
        if (out.shape() == ref.shape) {
            EXPECT_LE(qd_test::max_abs_diff(out, ref.values), 1e-3 * ref.peak);
        }
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    ggml_backend_free(backend);
    std::remove(path.c_str());
}

// The sizes and switches read from the weights, one row per layout and per
// edge of the name scan.
TEST(HunyuanVideoConfig, DetectsFromWeights) {
    using Spec  = qd_test::HunyuanVideoTestSpec;
    using Names = std::vector<qd_test::TestModelTensor>;
    auto names  = [](const Spec& s) { return qd_test::hunyuan_video_test_tensors(s, kPrefix + "."); };
    auto only   = [](const std::string& name, std::vector<int64_t> shape) {
        qd_test::TestModelTensor t;
        t.name        = kPrefix + "." + name;
        t.torch_shape = std::move(shape);
        return t;
    };
    struct Case {
        const char* what;
        Names tensors;
        int depth, single;
        int64_t in, out, hidden, vec, vision, context;
        int heads, pt, ph, pw;
        bool guidance, byt5, time_r, cond_type;
    };
    Names late_patch = names(guided_spec());
    std::rotate(late_patch.begin(), late_patch.begin() + 2, late_patch.end());
    const Case cases[] = {
        {"guided set", names(guided_spec()), 1, 1, 20, 16, 128, 32, 0, 64, 1, 1, 2, 2, true, false, false, false},
        {"patch embedding after the blocks", late_patch, 1, 1, 20, 16, 128, 32, 0, 64, 1, 1, 2, 2, true, false,
         false, false},
        {"glyph set", names(glyph_spec()), 1, 0, 33, 16, 128, 0, 48, 64, 1, 1, 2, 2, false, true, true, true},
        {"4-D patch kernel without bias",
         {only("img_in.proj.weight", {130, 1, 1, 1})},
         0, 0, 65, 32, 2048, 0, 0, 3584, 16, 1, 1, 1, false, false, false, false},
        {"4-D patch kernel with bias",
         {only("img_in.proj.weight", {40 * 128, 1, 2, 2}), only("img_in.proj.bias", {128}),
          only("double_blocks.0.img_attn.norm.key_norm.scale", {128})},
         1, 0, 40, 32, 128, 0, 0, 3584, 1, 1, 2, 2, false, false, false, false},
        {"highest block index counts",
         {only("double_blocks.12.img_mod.lin.weight", {1, 1}), only("single_blocks.3.linear1.weight", {1, 1})},
         13, 4, 65, 32, 2048, 0, 0, 3584, 16, 1, 2, 2, false, false, false, false},
    };
    for (const Case& c : cases) {
        const auto cfg = Hunyuan::HunyuanVideoConfig::detect_from_weights(qd_test::directory_of(c.tensors), kPrefix);
        EXPECT_TRUE(cfg.error.empty()) << c.what << ": " << cfg.error;
        EXPECT_EQ(cfg.depth, c.depth) << c.what;
        EXPECT_EQ(cfg.depth_single_blocks, c.single) << c.what;
        EXPECT_EQ(cfg.in_channels, c.in) << c.what;
        EXPECT_EQ(cfg.out_channels, c.out) << c.what;
        EXPECT_EQ(cfg.hidden_size, c.hidden) << c.what;
        EXPECT_EQ(cfg.vec_in_dim, c.vec) << c.what;
        EXPECT_EQ(cfg.vision_in_dim, c.vision) << c.what;
        EXPECT_EQ(cfg.use_vision_in, c.vision > 0) << c.what;
        EXPECT_EQ(cfg.context_in_dim, c.context) << c.what;
        EXPECT_EQ(cfg.num_heads, c.heads) << c.what;
        EXPECT_EQ(cfg.patch_size[0], c.pt) << c.what;
        EXPECT_EQ(cfg.patch_size[1], c.ph) << c.what;
        EXPECT_EQ(cfg.patch_size[2], c.pw) << c.what;
        EXPECT_EQ(cfg.guidance_embed, c.guidance) << c.what;
        EXPECT_EQ(cfg.use_byt5, c.byt5) << c.what;
        EXPECT_EQ(cfg.use_time_r, c.time_r) << c.what;
        EXPECT_EQ(cfg.use_cond_type_embedding, c.cond_type) << c.what;
    }
}

// Weights whose heads the rotary table cannot cover are refused with a
// message when the runner is built, and the runner has no network.
TEST(HunyuanVideoConfig, RefusesUnrunnableHeads) {
    struct Case {
        const char* what;
        int64_t head_dim;
        const char* message;
    };
    const Case cases[] = {
        {"head width 64", 64, "head width 64"},
        {"hidden width not a multiple of the key norm", 96, "not a whole number of attention heads"},
    };
    for (const Case& c : cases) {
        qd_test::HunyuanVideoTestSpec s = guided_spec();
        s.head_dim_override             = c.head_dim;
        qd_test::ErrorLog log;
        ggml_backend_t backend = ggml_backend_cpu_init();
        {
            Runner runner(backend, qd_test::directory_of(qd_test::hunyuan_video_test_tensors(s, kPrefix + ".")),
                          kPrefix, VERSION_HUNYUAN_VIDEO, nullptr);
            EXPECT_FALSE(runner.ok()) << c.what;
            EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
            Inputs in(6, 4, 3, 7);
            EXPECT_TRUE(runner.compute(1, in.params).empty()) << c.what;
        }
        ggml_backend_free(backend);
    }
}

// Calls the network cannot take fail with an error line and an empty result
// instead of stopping the process.
TEST(HunyuanVideoRunner, RejectedCallsFail) {
    Memory guided(qd_test::hunyuan_video_test_tensors(guided_spec(), kPrefix + "."), kPrefix, make_runner);
    ASSERT_TRUE(guided.runner->ok());
    struct Case {
        const char* what;
        std::function<void(Inputs&)> spoil;
        const char* message;
    };
    const Case cases[] = {
        {"latent with 12 channels",
         [](Inputs& in) {
             in.x        = qd_test::fixture_input("hy.x", {6, 4, 3, 12});
             in.params.x = &in.x;
         },
         "the latent has 12 channels"},
        {"condition beyond the input channels", [](Inputs& in) { in.with_cond(5); }, "the network takes 20"},
        {"condition of another size",
         [](Inputs& in) {
             in.cond            = qd_test::fixture_input("hy.cond", {6, 4, 2, 4});
             in.params.c_concat = &in.cond;
         },
         "differs in size"},
        {"no text states", [](Inputs& in) { in.params.context = nullptr; }, "text states of width 64"},
        {"text states of the wrong width",
         [](Inputs& in) { in.context = qd_test::fixture_input("hy.context", {32, 7, 1}); },
         "text states of width 64"},
        {"wrong extra record", [](Inputs& in) { in.params.extra = std::monostate{}; }, "no HunyuanVideo parameters"},
        {"pooled vector of another width",
         [](Inputs& in) {
             in.with_guided();
             in.y = qd_test::fixture_input("hy.y", {31});
         },
         "pooled vector"},
    };
    for (const Case& c : cases) {
        qd_test::ErrorLog log;
        Inputs in(6, 4, 3, 7);
        c.spoil(in);
        EXPECT_TRUE(guided.runner->compute(2, in.params).empty()) << c.what;
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
    }
}

// A latent off the patch grid (33 x 31 x 5, one trailing extent) is padded
// inside the graph and its prediction cut back to the latent's own extents;
// the cut keeps what the padded run computes in the covered region.
TEST(HunyuanVideoRunner, OddLatentCropsBack) {
    Memory guided(qd_test::hunyuan_video_test_tensors(guided_spec(), kPrefix + "."), kPrefix, make_runner);
    ASSERT_TRUE(guided.runner->ok());
    Inputs odd(33, 31, 5, 3);
    odd.with_guided();
    odd.x = odd.x.reshape({33, 31, 5, 16, 1});
    const sd::Tensor<float> out = guided.runner->compute(2, odd.params);
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{33, 31, 5, 16, 1}));
    // The same latent zero-padded to 34 x 32 by the caller gives the same
    // values where both are defined.
    sd::Tensor<float> padded({34, 32, 5, 16});
    for (int64_t c = 0; c < 16; c++)
        for (int64_t t = 0; t < 5; t++)
            for (int64_t h = 0; h < 31; h++)
                for (int64_t w = 0; w < 33; w++)
                    padded.data()[((c * 5 + t) * 32 + h) * 34 + w] = odd.x.data()[((c * 5 + t) * 31 + h) * 33 + w];
    Inputs whole(34, 32, 5, 3);
    whole.with_guided();
    whole.x = padded;
    const sd::Tensor<float> full = guided.runner->compute(2, whole.params);
    ASSERT_EQ(full.shape(), (std::vector<int64_t>{34, 32, 5, 16}));
    double worst = 0, peak = 0;
    for (int64_t c = 0; c < 16; c++)
        for (int64_t t = 0; t < 5; t++)
            for (int64_t h = 0; h < 31; h++)
                for (int64_t w = 0; w < 33; w++) {
                    const float a = out.data()[((c * 5 + t) * 31 + h) * 33 + w];
                    const float b = full.data()[((c * 5 + t) * 32 + h) * 34 + w];
                    worst = std::max(worst, (double)std::fabs(a - b));
                    peak  = std::max(peak, (double)std::fabs(b));
                }
    EXPECT_GT(peak, 0.0);
    EXPECT_LE(worst, 1e-5 * peak);
}

// The prediction with BF16 matrices and the attention on the BF16 dot
// against the same with the F32 attention kernel: with BF16 matrices only
// in the text's token refiner (its self attention alone takes the BF16
// form: the double and single blocks keep F16 projections), and with every
// matrix BF16 (the refiner, double and single blocks). Within BF16 rounding
// of the peak (measured: 2.9e-6 for the refiner alone, whose output
// reaches the prediction only through the text stream; 1.0e-3 for every
// matrix; bound 1e-2). The two must differ: the BF16 form is taken.
TEST(HunyuanVideoRunner, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    struct Case {
        const char* what;
        const char* bf16_names;  // the names whose half-precision matrices are BF16
    };
    const Case cases[] = {
        {"token refiner", "txt_in."},
        {"every matrix", ""},
    };
    qd_test::HunyuanVideoTestSpec spec = guided_spec();
    spec.f16 = true;
    for (const Case& c : cases) {
        const std::string names = kPrefix + "." + c.bf16_names;
        auto make_bf16 = [&names](ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& dir,
                                  std::shared_ptr<qd_test::ResidentWeights> weights) {
            return make_runner(backend, qd_test::half_as(dir, GGML_TYPE_BF16, names), weights);
        };
        Memory m(qd_test::hunyuan_video_test_tensors(spec, kPrefix + "."), kPrefix, make_bf16);
        ASSERT_TRUE(m.runner->ok()) << c.what;
        Inputs in(6, 4, 3, 7);
        in.with_cond(4);
        in.with_guided();
        const auto change = qd_test::bf16_attention_change([&] { return m.runner->compute(2, in.params); });
        ASSERT_EQ(change.on.shape(), change.off.shape()) << c.what;
        qd_test::expect_bf16_attention_near(change, 1e-2, std::string("Hunyuan video, BF16 ") + c.what,
                                            std::string(c.what) + "_max_abs_diff_over_peak");
    }
}

// Position rows per axis are the token counts ceil(n / p) for every patch
// extent, so the table always covers the padded latent's tokens.
TEST(HunyuanVideoRope, VideoIdsCoverEveryPatch) {
    struct Case {
        int T, H, W, pt, ph, pw;
    };
    const Case cases[] = {{5, 31, 33, 1, 2, 2}, {5, 7, 10, 3, 3, 3}, {4, 9, 9, 4, 4, 4}, {1, 1, 1, 1, 1, 1}};
    for (const Case& c : cases) {
        const auto ids = Rope::gen_vid_ids(c.T, c.H, c.W, c.pt, c.ph, c.pw, 0);
        const int t = (c.T + c.pt - 1) / c.pt, h = (c.H + c.ph - 1) / c.ph, w = (c.W + c.pw - 1) / c.pw;
        ASSERT_EQ(ids.size(), (size_t)(t * h * w)) << c.T << "x" << c.H << "x" << c.W;
        EXPECT_EQ(ids.back(), (std::vector<float>{(float)(t - 1), (float)(h - 1), (float)(w - 1)}));
    }
}

}  // namespace
