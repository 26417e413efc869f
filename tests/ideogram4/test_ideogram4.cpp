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
#include "common/source_paths.h"
#include "common/strided_reference.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-cpu.h"
#include "model/diffusion/ideogram4/ideogram4.h"
#include "model/diffusion/ideogram4/ideogram4_sizes_testing.h"
#include "loading/model_manager.h"
#include "test_model/float8.h"
#include "test_model/ideogram4.h"

namespace {

const std::string kPrefix = "model.diffusion_model";

using Shapes = qd_test::NamedShapes;

const std::string P = kPrefix + ".";

TEST(Ideogram4Detect, LayerCountAndSecondNetwork) {
    struct Case {
        const char* what;
        Shapes tensors;
        int64_t layers;  // 0: none found
        bool uncond;
        bool overflow;
    };
    const Case cases[] = {
        {"published depth", {{P + "layers.0.ffn_norm1.weight", {4}}, {P + "layers.33.attention.o.weight", {4, 4}}}, 34,
         false, false},
        {"nothing under the prefix", {{"text_encoders.llm.layers.7.x", {1}}}, 0, false, false},
        {"second network's layers do not count",
         {{P + "layers.1.x", {1}}, {P + "uncond.layers.40.x", {1}}, {P + "uncond.input_proj.weight", {4, 4}}}, 2, true,
         false},
        {"a name without a further dot is skipped", {{P + "layers.9", {1}}, {P + "layers.2.x", {1}}}, 3, false, false},
        {"a layer number that does not parse counts as layer 0", {{P + "layers.x7.w", {1}}}, 1, false, false},
        {"a stray uncond_scale is no second network", {{P + "layers.0.x", {1}}, {P + "uncond_scale", {1}}}, 1, false,
         false},
        {"a name merely starting with uncond is no second network",
         {{P + "layers.0.x", {1}}, {P + "uncond_model.input_proj.weight", {4, 4}}}, 1, false, false},
        {"an index beyond any checkpoint", {{P + "layers.5000.x", {1}}, {P + "layers.1.x", {1}}}, 2, false, true},
    };
    for (const Case& c : cases) {
        bool overflow = false;
        const auto map = qd_test::named_directory(c.tensors);
        EXPECT_EQ(Ideogram4::count_layers(map, kPrefix, &overflow), c.layers) << c.what;
        EXPECT_EQ(overflow, c.overflow) << c.what;
        EXPECT_EQ(Ideogram4::has_uncond_network(map, kPrefix), c.uncond) << c.what;
    }
}

TEST(Ideogram4Config, RefusesSizesNoNetworkFits) {
    struct Case {
        const char* what;
        std::function<void(Ideogram4::Ideogram4Config&)> spoil;
        const char* message_part;  // null: accepted
    };
    const Case cases[] = {
        {"published sizes", [](Ideogram4::Ideogram4Config&) {}, nullptr},
        {"width not a whole number of heads", [](Ideogram4::Ideogram4Config& c) { c.num_heads = 7; },
         "hidden_size % num_heads"},
        {"odd head width", [](Ideogram4::Ideogram4Config& c) { c.emb_dim = 18 * 255; }, "odd"},
        {"text width not 13 layers", [](Ideogram4::Ideogram4Config& c) { c.llm_cond_dim = 4096; }, "13 layers"},
        {"token channels unlike the fold", [](Ideogram4::Ideogram4Config& c) { c.in_channels = 64; }, "folded"},
        {"two rotary sections", [](Ideogram4::Ideogram4Config& c) { c.mrope_section = {24, 20}; }, "three sections"},
        {"no heads", [](Ideogram4::Ideogram4Config& c) { c.num_heads = 0; }, "positive"},
    };
    for (const Case& c : cases) {
        Ideogram4::Ideogram4Config cfg;
        c.spoil(cfg);
        cfg.validate();
        if (c.message_part == nullptr) {
            EXPECT_EQ(cfg.error, "") << c.what;
        } else {
            EXPECT_NE(cfg.error.find(c.message_part), std::string::npos) << c.what << ": " << cfg.error;
        }
    }
}

// Text positions (i, i, i), then the image grid at the offset, row by row.
TEST(Ideogram4Positions, TextThenImageGrid) {
    struct Case {
        int64_t text, W, H;
    };
    const Case cases[] = {{20, 64, 64}, {0, 3, 5}, {1, 5, 2}};
    for (const Case& c : cases) {
        const auto ids = Ideogram4::position_ids(c.text, c.W, c.H);
        ASSERT_EQ(ids.size(), (size_t)(c.text + c.W * c.H));
        for (int64_t i = 0; i < c.text; i++) {
            EXPECT_EQ(ids[(size_t)i], (std::vector<float>{(float)i, (float)i, (float)i}));
        }
        const float o = 65536.f;
        EXPECT_EQ(ids[(size_t)c.text], (std::vector<float>{o, o, o}));
        EXPECT_EQ(ids[(size_t)(c.text + c.W + 1)], (std::vector<float>{o, o + 1, o + 1}));
        EXPECT_EQ(ids.back(), (std::vector<float>{o, o + (float)(c.H - 1), o + (float)(c.W - 1)}));
    }
}

// Which axis fills each rotary slot: axis 1 every third slot from 1 below
// 3·section[1], axis 2 every third from 2 below 3·section[2], axis 0 the
// rest. Positions differ per axis so every slot tells its source apart.
TEST(Ideogram4Positions, MropeMergesAxesBySlot) {
    struct Case {
        int head_dim;
        std::vector<int32_t> sections;
        int axis1_slots, axis2_slots;
    };
    const Case cases[] = {{256, {24, 20, 20}, 20, 20}, {32, {3, 2, 2}, 2, 2}, {32, {3, 9, 9}, 5, 5}, {8, {1, 0, 1}, 0, 1}};
    const std::vector<std::vector<float>> ids = {{3.f, 5.f, 7.f}, {11.f, 13.f, 17.f}};
    for (const Case& c : cases) {
        const auto merged = Ideogram4::mrope_table(ids, c.head_dim, 5e6f, c.sections);
        int count[3]      = {0, 0, 0};
        ASSERT_EQ(merged.size(), ids.size());
        for (size_t t = 0; t < ids.size(); t++) {
            ASSERT_EQ(merged[t].size(), (size_t)(c.head_dim / 2 * 4));
            for (int s = 0; s < c.head_dim / 2; s++) {
                int want = 0;
                if (s % 3 == 1 && s < 3 * c.sections[1]) want = 1;
                if (s % 3 == 2 && s < 3 * c.sections[2]) want = 2;
                const double angle = ids[t][(size_t)want] * std::pow(5e6, -2.0 * s / c.head_dim);
                EXPECT_NEAR(merged[t][(size_t)(4 * s)], std::cos(angle), 2e-3) << c.head_dim << " slot " << s;
                EXPECT_NEAR(merged[t][(size_t)(4 * s + 2)], std::sin(angle), 2e-3) << c.head_dim << " slot " << s;
                if (t == 0) count[want]++;
            }
        }
        EXPECT_EQ(count[1], c.axis1_slots) << c.head_dim;
        EXPECT_EQ(count[2], c.axis2_slots) << c.head_dim;
    }
}

// Latent channel i + 2j + 4c is token feature c + 32 (i + 2j) (the
// autoencoder channel innermost), and the fold back is its inverse.
TEST(Ideogram4Tokens, ChannelFold) {
    struct Case {
        int64_t channel, feature;
    };
    const Case cases[] = {{5, 33}, {0, 0}, {4, 1}, {1, 32}, {2, 64}, {127, 127}, {126, 95}};
    const int64_t W = 3, H = 2, C = 128;
    for (const Case& c : cases) {
        ggml_init_params ip = {8 * 1024 * 1024, nullptr, false};
        ggml_context* g     = ggml_init(ip);
        ggml_tensor* x      = ggml_new_tensor_4d(g, GGML_TYPE_F32, W, H, C, 1);
        ggml_set_zero(x);
        // Pixel (1, 1) carries the channel.
        ((float*)x->data)[c.channel * W * H + 1 * W + 1] = 1.f;
        ggml_tensor* tok  = Ideogram4::unfold_channels(g, x, 2, 32);
        ggml_tensor* back = Ideogram4::fold_channels(g, tok, W, H, 2, 32);
        ggml_cgraph* gf   = ggml_new_graph(g);
        ggml_build_forward_expand(gf, tok);
        ggml_build_forward_expand(gf, back);
        ggml_graph_compute_with_ctx(g, gf, 1);
        ASSERT_EQ(tok->ne[0], C);
        ASSERT_EQ(tok->ne[1], W * H);
        const float* t = (const float*)tok->data;
        for (int64_t f = 0; f < C; f++) {
            for (int64_t k = 0; k < W * H; k++) {
                EXPECT_EQ(t[k * C + f], (f == c.feature && k == W + 1) ? 1.f : 0.f) << c.channel << " " << f;
            }
        }
        for (int64_t i = 0; i < ggml_nelements(x); i++) {
            EXPECT_EQ(((float*)back->data)[i], ((float*)x->data)[i]) << c.channel;
        }
        ggml_free(g);
    }
}

struct Sizes {
    explicit Sizes(const qd_test::Ideogram4TestSpec& spec) { ideogram4_sizes_testing::set_config(spec.config()); }
    ~Sizes() { ideogram4_sizes_testing::reset(); }
};

// half_as: the type the set's half-precision matrices are declared as.
struct Model : Sizes, qd_test::MemoryRunner<Ideogram4::Ideogram4Runner> {
    explicit Model(const qd_test::Ideogram4TestSpec& spec, ggml_type half_as = GGML_TYPE_F16)
        : Sizes(spec),
          qd_test::MemoryRunner<Ideogram4::Ideogram4Runner>(
              qd_test::ideogram4_test_tensors(spec, P), kPrefix,
              [half_as](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
                        std::shared_ptr<qd_test::ResidentWeights> w) {
                  return std::make_unique<Ideogram4::Ideogram4Runner>(b, qd_test::half_as(dir, half_as), kPrefix, w);
              }) {}
};

struct Inputs {
    sd::Tensor<float> x, t, context, y;
    DiffusionParams params;
    Inputs(int64_t W, int64_t H, int64_t S, float time, int64_t text_width = 104) {
        x                = qd_test::fixture_input("ideogram4.x", {W, H, 128, 1});
        t                = sd::Tensor<float>({1}, {time});
        y                = sd::Tensor<float>::from_vector({1.f});
        params.x         = &x;
        params.timesteps = &t;
        if (S > 0) {
            context        = qd_test::fixture_input("ideogram4.context", {text_width, S, 1});
            params.context = &context;
        }
    }
};

// Each prediction against diffusers' Ideogram4Transformer2DModel on the same
// weights (tools/ref/ref_ideogram4.py): with and without text, the second
// network, odd sides and a 64 x 64 latent with 20 text tokens (4116 tokens);
// flash attention and F16 weights within the looser bound.
TEST(Ideogram4Runner, MatchesReference) {
    qd_test::Ideogram4TestSpec spec;
    spec.uncond = true;
    qd_test::Ideogram4TestSpec half = spec;
    half.f16                        = true;
    Model m(spec), mh(half);
    ASSERT_TRUE(m.runner->ok() && mh.runner->ok());
    EXPECT_TRUE(m.runner->has_uncond);
    struct Case {
        const char* fixture;
        Model* model;
        float time;
        bool uncond;  // the unconditional call: no text, y = [1]
        bool flash;
        double tolerance;  // relative to the largest reference magnitude
    };
    const Case cases[] = {
        {"i4_8x6_t5", &m, 700.f, false, false, 1e-3},       {"i4_7x9_notext", &m, 250.f, false, false, 1e-3},
        {"i4_uncond_8x8", &m, 700.f, true, false, 1e-3},    {"i4_31x17_t13", &m, 980.f, false, false, 1e-3},
        {"i4_64x64_t20", &m, 500.f, false, false, 1e-3},    {"i4_8x6_t5", &m, 700.f, false, true, 1e-2},
        {"i4_uncond_8x8", &m, 700.f, true, true, 1e-2},     {"i4_31x17_t13", &mh, 980.f, false, false, 1e-2},
    };
    for (const Case& c : cases) {
        qd_test::expect_runner_matches(
            *c.model->runner, "ideogram4", c.fixture, c.flash, c.tolerance, [&](const qd_test::StridedReference& ref) {
                Inputs in(ref.shape[0], ref.shape[1], ref.context_len, c.time);
                if (!c.uncond) in.params.y = nullptr;
                else in.params.y = &in.y;
                return c.model->runner->compute(2, in.params);
            });
    }
}

// The prediction with BF16 matrices and the attention (Z-Image's joint
// block over text and image tokens) on the BF16 dot against the same with
// the F32 attention kernel: within BF16 rounding of the peak (measured:
// 1.2e-3 of the peak; bound 1e-2, as for F16 matrices). The two must
// differ: the BF16 form is taken.
TEST(Ideogram4Runner, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    qd_test::Ideogram4TestSpec spec;
    spec.f16 = true;
    Model m(spec, GGML_TYPE_BF16);
    ASSERT_TRUE(m.runner->ok());
    Inputs in(8, 6, 5, 700.f);
    in.params.y = nullptr;
    const auto c = qd_test::bf16_attention_change([&] { return m.runner->compute(2, in.params); });
    ASSERT_FALSE(c.off.empty());
    ASSERT_EQ(c.on.shape(), c.off.shape());
    qd_test::expect_bf16_attention_near(c, 1e-2, "Ideogram 4, BF16 matrices");
}

// Every linear of this family multiplies by a "weight_scale" when the file
// has one. A file keeping the weights as float8 with their scales (the
// per-layer form, one scale per output row, bytes as safetensors' save_file
// wrote them in tools/ref/ref_float8.py) has each scale applied once: folded
// into the weight at load, its tensor gone. The prediction matches diffusers'
// Ideogram4Transformer2DModel on the dequantised weights within the F16
// weights' bound; a scale applied twice would be off by a factor per layer.
TEST(Ideogram4Runner, Float8WeightScalesApplyOnce) {
    qd_test::Ideogram4TestSpec spec;
    Sizes sizes(spec);
    const std::vector<qd_test::TestModelTensor> tensors = qd_test::ideogram4_test_tensors(spec, P);
    qd_test::Float8Spec f8;
    f8.form  = qd_test::Float8Form::per_layer;
    f8.scale = qd_test::Float8Scale::rows;
    std::string error;
    ASSERT_TRUE(qd_test::check_float8_file_list(std::string(QD_FIXTURES) + "/float8/ideogram4_per_layer.files",
                                                qd_test::float8_file_tensors(tensors, f8), &error))
        << error;
    const std::string path = qd_test::ensure_cached_model(
        "ideogram4_float8.safetensors",
        [&](const std::string& p, std::string* err) { return qd_test::write_float8_file(p, tensors, f8, err); },
        &error);
    ASSERT_FALSE(path.empty()) << error;
    auto mm = std::make_shared<ModelManager>();
    ASSERT_TRUE(mm->loader.init_from_file(path, ""));
    ASSERT_TRUE(mm->loader.convert_tensors_name());
    size_t folded = 0;
    for (const auto& e : mm->loader.tensor_storage_map) {
        EXPECT_EQ(e.first.find("weight_scale"), std::string::npos) << e.first;
        folded += e.second.is_f8_e4m3 ? 1 : 0;
    }
    EXPECT_GT(folded, 10u);
    auto runner = std::make_unique<Ideogram4::Ideogram4Runner>(qd_test::shared_cpu_backend(),
                                                               mm->loader.tensor_storage_map, kPrefix, mm);
    ASSERT_TRUE(runner->ok());
    std::map<std::string, ggml_tensor*> params;
    runner->get_param_tensors(params, kPrefix);
    ASSERT_TRUE(mm->register_param_tensors("ideogram4", params, ModelManager::Resident, qd_test::shared_cpu_backend(),
                                           qd_test::shared_cpu_backend()) &&
                mm->validate_registered_tensors());
    const qd_test::StridedReference ref =
        qd_test::read_strided_reference(std::string(QD_FIXTURES) + "/ideogram4/i4_float8_8x6_t5.txt");
    Inputs in(ref.shape[0], ref.shape[1], ref.context_len, 700.f);
    const sd::Tensor<float> out = runner->compute(2, in.params);
    ASSERT_EQ(out.shape(), ref.shape);
    const double d = qd_test::strided_diff(out, ref);
    std::printf("float8 prediction: max |diff| %.3g, largest |ref| %.3g\n", d, ref.peak);
    EXPECT_LE(d, 1e-2 * ref.peak);
    // The manager's storage refers to the runner's tensors: it goes first.
    mm.reset();
    runner.reset();
}

// Which network a call runs: the second one only for a call without text
// that carries y, and only when the set has it; otherwise the main network.
TEST(Ideogram4Runner, ChoosesTheNetworkPerCall) {
    qd_test::Ideogram4TestSpec with;
    with.layers = 1;
    with.uncond = true;
    qd_test::Ideogram4TestSpec without = with;
    without.uncond                     = false;
    Model a(with), b(without);
    ASSERT_TRUE(a.runner->ok() && b.runner->ok());
    EXPECT_TRUE(a.runner->has_uncond);
    EXPECT_FALSE(b.runner->has_uncond);
    auto run = [](Model& m, bool text, bool y) {
        Inputs in(4, 4, text ? 3 : 0, 600.f);
        in.params.y = y ? &in.y : nullptr;
        return m.runner->compute(2, in.params);
    };
    const auto main_a     = run(a, false, false);
    const auto main_text  = run(a, true, false);
    const auto uncond_a   = run(a, false, true);
    ASSERT_FALSE(main_a.empty() || main_text.empty() || uncond_a.empty());
    EXPECT_GT(qd_test::max_abs_diff(uncond_a, main_a.values()), 1e-3) << "the second network runs";
    struct Pair {
        const char* what;
        sd::Tensor<float> got;
        const sd::Tensor<float>* want;
    };
    const Pair pairs[] = {
        {"text and y: the main network with text", run(a, true, true), &main_text},
        {"neither text nor y: the main network", run(a, false, false), &main_a},
        {"no second network: y runs the main network without text", run(b, false, true), &main_a},
    };
    for (const Pair& p : pairs) {
        ASSERT_EQ(p.got.shape(), p.want->shape()) << p.what;
        EXPECT_LE(qd_test::max_abs_diff(p.got, p.want->values()), 1e-6) << p.what;
    }
}

// A stray tensor that only begins like the second network's scope leaves one
// network, and the set loads.
TEST(Ideogram4Runner, StrayUncondScaleLeavesOneNetwork) {
    qd_test::Ideogram4TestSpec spec;
    spec.layers       = 1;
    spec.uncond_scale = true;
    Sizes sizes(spec);
    ggml_backend_t backend = ggml_backend_cpu_init();
    {
        Ideogram4::Ideogram4Runner r(backend, qd_test::directory_of(qd_test::ideogram4_test_tensors(spec, P)),
                                     kPrefix);
        EXPECT_TRUE(r.ok());
        EXPECT_FALSE(r.has_uncond);
        std::map<std::string, ggml_tensor*> params;
        r.get_param_tensors(params, kPrefix);
        EXPECT_EQ(params.count(P + "uncond_scale"), 0u);
        EXPECT_EQ(params.count(P + "input_proj.weight"), 1u);
    }
    ggml_backend_free(backend);
}

// Calls that cannot be computed fail with a message and an empty result
// instead of stopping in a graph assertion.
TEST(Ideogram4Runner, UnfitInputsFailTheCall) {
    qd_test::Ideogram4TestSpec spec;
    spec.layers = 1;
    Model m(spec);
    ASSERT_TRUE(m.runner->ok());
    const std::vector<qd_test::SpoiledInput<Inputs>> cases = {
        {"context one layer short",
         [](Inputs& in) { in.context = qd_test::fixture_input("ideogram4.context", {96, 3, 1}); }, "104-wide"},
        {"context of another text encoder",
         [](Inputs& in) { in.context = qd_test::fixture_input("ideogram4.context", {4096, 3, 1}); }, "104-wide"},
        {"latent of unfolded channels", [](Inputs& in) { in.x = qd_test::fixture_input("ideogram4.x", {4, 4, 32, 1}); },
         "128 channels"},
        {"no time", [](Inputs& in) { in.params.timesteps = nullptr; }, "latent and a time"},
    };
    qd_test::expect_spoiled_inputs_fail(
        cases, [&](Inputs& in) { return m.runner->compute(2, in.params); }, 4, 4, 3, 500.f);
}

}  // namespace
