#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/fixture_model.h"
#include "common/source_paths.h"
#include "core/kernels/attention_tiled.h"
#include "core/kernels/gemm/gemm_bf16w.h"
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/reference_prediction.h"
#include "common/resident_weights.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/diffusion/flux/flux.h"
#include "model/diffusion/flux/flux_sizes_testing.h"
#include "test_model/flux.h"

namespace {

qd_test::EngineLogToStderr log_to_stderr;

const std::string kPrefix = "model.diffusion_model";

using Shapes = qd_test::NamedShapes;

// A tensor map of the given names and PyTorch shapes under the prefix.
OrderedMap<std::string, TensorStorage> map_of(const Shapes& shapes) {
    return qd_test::named_directory(shapes, kPrefix + ".");
}

TEST(FluxDetect, SizesAndFlagsFromNames) {
    struct Case {
        const char* what;
        SDVersion version;
        Shapes tensors;
        int depth, single, heads;
        int64_t hidden, context;
        bool guidance, chroma, fake_x2;
        int patch;
    };
    const Shapes base = {{"txt_in.weight", {3072, 4096}}, {"double_blocks.0.txt_attn.norm.key_norm.scale", {128}}};
    auto with = [&](Shapes extra) {
        Shapes s = base;
        s.insert(s.end(), extra.begin(), extra.end());
        return s;
    };
    // The pixel model's head: 3 colours + 8² position features -> 64.
    const Shapes head = {{"nerf_image_embedder.embedder.0.weight", {64, 67}}};
    auto radiance = [&](Shapes extra) {
        extra.insert(extra.end(), head.begin(), head.end());
        return with(extra);
    };
    const Case cases[] = {
        {"blocks counted from the highest index in any order", VERSION_FLUX,
         with({{"double_blocks.2.img_mod.lin.weight", {1, 1}},
               {"double_blocks.1.img_mod.lin.weight", {1, 1}},
               {"single_blocks.0.linear1.weight", {1, 1}},
               {"single_blocks.1.linear1.weight", {1, 1}}}),
         3, 2, 24, 3072, 4096, false, false, false, 2},
        {"guidance embedder found", VERSION_FLUX, with({{"guidance_in.in_layer.weight", {3072, 256}}}), 1, 0, 24,
         3072, 4096, true, false, false, 2},
        {"chroma keeps sizes", VERSION_FLUX, with({{"distilled_guidance_layer.in_proj.weight", {5120, 64}}}), 1, 0,
         24, 3072, 4096, false, true, false, 2},
        {"small width, two heads", VERSION_FLUX,
         {{"txt_in.weight", {256, 64}}, {"single_blocks.0.norm.key_norm.scale", {128}}}, 0, 1, 2, 256, 64, false,
         false, false, 2},
        {"radiance full patch", VERSION_CHROMA_RADIANCE, radiance({{"img_in_patch.weight", {3072, 3, 16, 16}}}), 1, 0,
         24, 3072, 4096, false, false, false, 16},
        {"radiance half patch", VERSION_CHROMA_RADIANCE, radiance({{"img_in_patch.weight", {3072, 3, 8, 8}}}), 1, 0,
         24, 3072, 4096, false, false, true, 16},
        {"radiance 32 marker", VERSION_CHROMA_RADIANCE,
         radiance({{"img_in_patch.weight", {3072, 3, 16, 16}}, {"__32x32__", {1}}}), 1, 0, 24, 3072, 4096, false,
         false, true, 32},
    };
    for (const Case& c : cases) {
        const Flux::FluxConfig cfg = Flux::FluxConfig::detect_from_weights(map_of(c.tensors), kPrefix, c.version);
        EXPECT_EQ(cfg.error, "") << c.what;
        EXPECT_EQ(cfg.depth, c.depth) << c.what;
        EXPECT_EQ(cfg.depth_single_blocks, c.single) << c.what;
        EXPECT_EQ(cfg.num_heads, c.heads) << c.what;
        EXPECT_EQ(cfg.hidden_size, c.hidden) << c.what;
        EXPECT_EQ(cfg.context_in_dim, c.context) << c.what;
        EXPECT_EQ(cfg.guidance_embed, c.guidance) << c.what;
        EXPECT_EQ(cfg.is_chroma, c.chroma) << c.what;
        EXPECT_EQ(cfg.fake_patch_size_x2, c.fake_x2) << c.what;
        EXPECT_EQ(cfg.patch_size, c.patch) << c.what;
    }
}

TEST(FluxDetect, VersionValues) {
    struct Case {
        SDVersion version;
        int64_t in_channels, out_channels, vec_in_dim;
        int patch, theta;
        bool share_modulation, yak, txt_norm;
    };
    const Case cases[] = {
        {VERSION_FLUX, 64, 64, 768, 2, 10000, false, false, false},
        {VERSION_FLUX_FILL, 384, 64, 768, 2, 10000, false, false, false},
        {VERSION_FLUX_CONTROLS, 128, 64, 768, 2, 10000, false, false, false},
        {VERSION_FLEX_2, 196, 64, 768, 2, 10000, false, false, false},
        {VERSION_FLUX2, 128, 128, 0, 1, 2000, true, false, false},
        {VERSION_SEFI_IMAGE, 144, 144, 0, 1, 2000, true, false, false},
        {VERSION_OVIS_IMAGE, 64, 64, 0, 2, 10000, false, true, true},
    };
    for (const Case& c : cases) {
        const Flux::FluxConfig cfg = Flux::FluxConfig::detect_from_weights({}, kPrefix, c.version);
        EXPECT_EQ(cfg.in_channels, c.in_channels) << c.version;
        EXPECT_EQ(cfg.out_channels, c.out_channels) << c.version;
        EXPECT_EQ(cfg.vec_in_dim, c.vec_in_dim) << c.version;
        EXPECT_EQ(cfg.patch_size, c.patch) << c.version;
        EXPECT_EQ(cfg.theta, c.theta) << c.version;
        EXPECT_EQ(cfg.share_modulation, c.share_modulation) << c.version;
        EXPECT_EQ(cfg.use_yak_mlp, c.yak) << c.version;
        EXPECT_EQ(cfg.use_txt_norm, c.txt_norm) << c.version;
        EXPECT_EQ(cfg.depth, 0);
        EXPECT_EQ(cfg.depth_single_blocks, 0);
        EXPECT_EQ(cfg.chroma_inner_size, 5120);
        int sum = 0;
        for (int a : cfg.axes_dim) sum += a;
        EXPECT_EQ(cfg.axes_dim_sum, sum);
    }
}

// Values a file controls that cannot make a network: each fails with a
// message naming the problem instead of stopping in an assertion.
TEST(FluxDetect, RefusesWhatFilesGetWrong) {
    struct Case {
        const char* what;
        SDVersion version;
        Shapes tensors;
        const char* message_part;
    };
    const Case cases[] = {
        {"index beyond int", VERSION_FLUX,
         {{"txt_in.weight", {3072, 4096}}, {"double_blocks.99999999999.img_mod.lin.weight", {1, 1}}},
         "out of range"},
        {"lone crafted index", VERSION_FLUX,
         {{"txt_in.weight", {3072, 4096}}, {"double_blocks.0.x", {1}}, {"single_blocks.400000.x", {1}}},
         "not contiguous"},
        {"head width not dividing the width", VERSION_FLUX,
         {{"txt_in.weight", {3000, 4096}}, {"single_blocks.0.norm.key_norm.scale", {128}}},
         "whole number of heads"},
        {"zero head width", VERSION_FLUX,
         {{"txt_in.weight", {3072, 4096}}, {"single_blocks.0.norm.key_norm.scale", {0}}},
         "whole number of heads"},
        {"head width unlike the rotary width", VERSION_FLUX,
         {{"txt_in.weight", {3072, 4096}}, {"single_blocks.0.norm.key_norm.scale", {64}}}, "rotary width"},
        {"chroma deeper than its modulation", VERSION_FLUX,
         [] {
             Shapes s = {{"txt_in.weight", {3072, 4096}}, {"distilled_guidance_layer.in_proj.weight", {5120, 64}}};
             for (int i = 0; i < 20; i++) s.push_back({"double_blocks." + std::to_string(i) + ".x", {1}});
             return s;
         }(),
         "Chroma modulation"},
        {"radiance patch neither full nor half", VERSION_CHROMA_RADIANCE,
         {{"txt_in.weight", {3072, 4096}}, {"img_in_patch.weight", {3072, 3, 4, 4}},
          {"nerf_image_embedder.embedder.0.weight", {64, 67}}},
         "neither"},
        {"radiance without patch convolution", VERSION_CHROMA_RADIANCE,
         {{"txt_in.weight", {3072, 4096}}, {"nerf_image_embedder.embedder.0.weight", {64, 67}}}, "no patch convolution"},
        {"radiance without pixel embedder", VERSION_CHROMA_RADIANCE,
         {{"txt_in.weight", {3072, 4096}}, {"img_in_patch.weight", {3072, 3, 16, 16}}}, "pixel embedder"},
        {"radiance position features not square", VERSION_CHROMA_RADIANCE,
         {{"txt_in.weight", {3072, 4096}}, {"img_in_patch.weight", {3072, 3, 16, 16}},
          {"nerf_image_embedder.embedder.0.weight", {64, 66}}},
         "square"},
        {"radiance generated weights of no block size", VERSION_CHROMA_RADIANCE,
         {{"txt_in.weight", {3072, 4096}}, {"img_in_patch.weight", {3072, 3, 16, 16}},
          {"nerf_image_embedder.embedder.0.weight", {64, 67}}, {"nerf_blocks.0.param_generator.weight", {1000, 3072}}},
         "multiple"},
        {"radiance lone pixel block index", VERSION_CHROMA_RADIANCE,
         {{"txt_in.weight", {3072, 4096}}, {"img_in_patch.weight", {3072, 3, 16, 16}},
          {"nerf_image_embedder.embedder.0.weight", {64, 67}}, {"nerf_blocks.0.param_generator.weight", {49152, 3072}},
          {"nerf_blocks.9.norm.scale", {64}}},
         "not contiguous"},
    };
    for (const Case& c : cases) {
        const Flux::FluxConfig cfg = Flux::FluxConfig::detect_from_weights(map_of(c.tensors), kPrefix, c.version);
        EXPECT_NE(cfg.error.find(c.message_part), std::string::npos) << c.what << ": " << cfg.error;
    }
}

// Bound of the BF16 prediction's largest difference from F32, relative to
// the peak (measured: 3.0e-3 on the BF16 dot, about 9x the F16 matrices'
// 3.3e-4 as BF16 keeps 3 fewer mantissa bits).
constexpr double kBf16Bound = 1e-2;

// A Flux runner over an in-memory test set.
struct Model {
    ggml_backend_t backend = nullptr;
    std::unique_ptr<Flux::FluxRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();

    // half_as: the type the set's half-precision matrices are declared as.
    explicit Model(const qd_test::FluxTestSpec& spec, SDVersion version = VERSION_FLUX,
                   ggml_type half_as = GGML_TYPE_F16) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        const auto tensors = qd_test::flux_test_tensors(spec, kPrefix + ".");
        const auto dir = qd_test::half_as(qd_test::directory_of(tensors), half_as);
        runner = std::make_unique<Flux::FluxRunner>(backend, dir, kPrefix, version, weights);
        EXPECT_TRUE(runner->ok()) << runner->config.error;
        if (!runner->ok()) return;
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, kPrefix);
        // Marker tensors ("__x0__") only flag a variant and hold no weight.
        size_t weights = 0;
        for (const auto& t : tensors) weights += t.name.find(".__") == std::string::npos;
        EXPECT_EQ(params.size(), weights);
        qd_test::fill_from_set(params, tensors);
    }
    ~Model() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

using Reference = qd_test::ReferencePrediction;

Reference read_reference(const std::string& name) {
    return qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/flux/" + name + ".txt");
}

struct Inputs {
    sd::Tensor<float> x, t, context, y, guidance;
    std::vector<int> skip;
    FluxDiffusionExtra extra;
    DiffusionParams params;
    Inputs(int64_t W, int64_t H) {
        x        = qd_test::fixture_input("flux.x", {W, H, 16, 1});
        t        = sd::Tensor<float>({1}, {0.7f});
        context  = qd_test::fixture_input("flux.context", {64, 6, 1});
        y        = qd_test::fixture_input("flux.y", {768, 1});
        guidance = sd::Tensor<float>({1}, {3.5f});
        extra.guidance    = &guidance;
        extra.skip_layers = &skip;
        params.x         = &x;
        params.timesteps = &t;
        params.context   = &context;
        params.y         = &y;
        params.extra     = extra;
    }
};

// One prediction against a reference fixture: the same shape, and the
// largest difference within tolerance x the largest reference magnitude.
void expect_matches(Model& m, const char* fixture, bool flash, double tolerance, const DiffusionParams& params) {
    const Reference ref = read_reference(fixture);
    m.runner->set_flash_attention_enabled(flash);
    const sd::Tensor<float> out = m.runner->compute(2, params);
    m.runner->set_flash_attention_enabled(false);
    ASSERT_EQ(out.shape(), ref.shape) << fixture;
    const double diff = qd_test::max_abs_diff(out, ref.values);
    EXPECT_LE(diff, tolerance * ref.peak) << fixture << " flash " << flash;
    std::printf("%s flash %d: max |diff| %.3g of largest %.3g\n", fixture, flash ? 1 : 0, diff, ref.peak);
}

// A reference case of one latent size: the fixture, the latent's sides, and
// the runner's settings with the tolerance relative to the largest reference
// magnitude.
struct SizeCase {
    const char* fixture;
    int64_t W, H;
    bool flash;
    bool f16;
    double tolerance;
};

// The runner's prediction against diffusers' FluxTransformer2DModel on the
// same weights, for a latent of whole patches and one that is padded and
// cropped back; flash attention within the looser half-precision bound.
TEST(FluxRunner, MatchesReference) {
    qd_test::FluxTestSpec spec;
    Model mf(spec);
    ASSERT_TRUE(mf.runner->ok());
    qd_test::FluxTestSpec half = spec;
    half.f16 = true;  // matrices stored as F16
    Model mh(half);
    ASSERT_TRUE(mh.runner->ok());
    std::map<std::string, ggml_tensor*> half_params;
    mh.runner->get_param_tensors(half_params, kPrefix);
    ASSERT_EQ(half_params.at(kPrefix + ".single_blocks.0.linear1.weight")->type, GGML_TYPE_F16);
    const SizeCase cases[] = {
        {"flux_8x8", 8, 8, false, false, 1e-4},
        {"flux_odd_5x7", 7, 5, false, false, 1e-4},
        {"flux_8x8", 8, 8, true, false, 1e-2},
        {"flux_8x8", 8, 8, false, true, 1e-2},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.f16 ? "F16 matrices" : "F32 matrices");
        Inputs in(c.W, c.H);
        expect_matches(c.f16 ? mh : mf, c.fixture, c.flash, c.tolerance, in.params);
    }
}

// The whole prediction with the matrices stored as BF16 against the same
// network in F32 and against diffusers' F32 reference: on a CPU with the
// BF16 dot the linears round their activations to BF16 as well, elsewhere
// only the weights are rounded. The buffer is marked as holding weights, as
// the weight manager marks it, so the packed BF16 pairs are kept and a
// second prediction must repeat the first exactly.
TEST(FluxRunner, BF16MatricesStayNearF32) {
    qd_test::FluxTestSpec spec;
    Model mf(spec);
    ASSERT_TRUE(mf.runner->ok());
    qd_test::FluxTestSpec half = spec;
    half.f16 = true;
    Model mb(half, VERSION_FLUX, GGML_TYPE_BF16);
    ASSERT_TRUE(mb.runner->ok());
    ggml_backend_buffer_set_usage(mb.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::map<std::string, ggml_tensor*> params;
    mb.runner->get_param_tensors(params, kPrefix);
    ASSERT_EQ(params.at(kPrefix + ".single_blocks.0.linear1.weight")->type, GGML_TYPE_BF16);
    Inputs in(8, 8);
    const Reference ref       = read_reference("flux_8x8");
    const sd::Tensor<float> f = mf.runner->compute(2, in.params);
    ASSERT_EQ(f.shape(), ref.shape);
    std::vector<float> fv(f.data(), f.data() + f.numel());
    for (bool dot : {true, false}) {
        if (dot && !gemm_bf16w_available()) continue;
        SCOPED_TRACE(dot ? "BF16 dot" : "widened to F32");
        gemm_bf16w_set_enabled(dot);
        const sd::Tensor<float> b     = mb.runner->compute(2, in.params);
        const sd::Tensor<float> again = mb.runner->compute(2, in.params);
        gemm_bf16w_set_enabled(true);
        ASSERT_EQ(b.shape(), ref.shape);
        const double to_f32 = qd_test::max_abs_diff(b, fv) / ref.peak;
        const double to_ref = qd_test::max_abs_diff(b, ref.values) / ref.peak;
        RecordProperty(dot ? "dot_max_abs_diff_to_f32_over_peak" : "widened_max_abs_diff_to_f32_over_peak",
                       std::to_string(to_f32));
        std::printf("BF16 matrices (%s): max |diff| %.3g of the peak from F32, %.3g from the reference\n",
                    dot ? "BF16 dot" : "widened to F32", to_f32, to_ref);
        EXPECT_LE(to_f32, kBf16Bound);
        EXPECT_LE(to_ref, kBf16Bound);
        std::vector<float> bv(b.data(), b.data() + b.numel());
        EXPECT_EQ(qd_test::max_abs_diff(again, bv), 0.0) << "a second prediction repeats the first";
    }
}

// The prediction with BF16 matrices and the attention on the BF16 dot
// against the same with the F32 attention kernel, double and single blocks
// alike: within BF16 rounding of the peak (measured: 7.7e-4 of the
// peak; bound 1e-2, as for the BF16 matrices). The two must differ: the
// BF16 form is taken.
TEST(FluxRunner, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    qd_test::FluxTestSpec half;
    half.f16 = true;
    Model mb(half, VERSION_FLUX, GGML_TYPE_BF16);
    ASSERT_TRUE(mb.runner->ok());
    Inputs in(8, 8);
    const auto c = qd_test::bf16_attention_change([&] { return mb.runner->compute(2, in.params); });
    ASSERT_EQ(c.on.shape(), c.off.shape());
    qd_test::expect_bf16_attention_near(c, kBf16Bound, "Flux, BF16 matrices");
}

// Chroma against diffusers' ChromaTransformer2DModel: the approximator
// turns (time, zero guidance, row index) into one modulation row per slot of
// the fixed table, and each block reads its rows at fixed places. Two double
// and two single blocks show a block reading another's rows; the odd latent
// is padded and cropped back.
TEST(FluxRunner, ChromaMatchesReference) {
    qd_test::FluxTestSpec spec;
    spec.chroma   = true;
    spec.guidance = false;
    spec.vec_dim  = 0;
    qd_test::FluxTestSpec half = spec;
    half.f16 = true;  // matrices stored as F16
    flux_sizes_testing::set_chroma_inner_size(spec.chroma_inner);
    Model m(spec), mh(half);
    flux_sizes_testing::reset();
    ASSERT_TRUE(m.runner->ok());
    ASSERT_TRUE(mh.runner->ok());
    ASSERT_TRUE(m.runner->config.is_chroma);
    const SizeCase cases[] = {
        {"chroma_8x6", 6, 8, false, false, 1e-4},
        {"chroma_odd_5x7", 7, 5, false, false, 1e-4},
        {"chroma_8x6", 6, 8, true, false, 1e-2},
        {"chroma_8x6", 6, 8, false, true, 1e-2},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.f16 ? "F16 matrices" : "F32 matrices");
        Inputs in(c.W, c.H);
        in.params.y = nullptr;  // no text mask: the reference attends to every token
        expect_matches(c.f16 ? mh : m, c.fixture, c.flash, c.tolerance, in.params);
    }
}

// Fill, Control and Flex.2 append their conditioning channels to the
// latent's before the input projection; diffusers' FluxTransformer2DModel
// with the matching in_channels on the packed concatenation is the
// reference for the order of every slice.
TEST(FluxRunner, ConditioningChannelsMatchReference) {
    struct Case {
        const char* fixture;
        SDVersion version;
        int64_t cond_channels;
    };
    const Case cases[] = {
        {"fill_4x6", VERSION_FLUX_FILL, 16 + 64},
        {"control_4x6", VERSION_FLUX_CONTROLS, 16},
        {"flex2_4x6", VERSION_FLEX_2, 2 * 16 + 1},
    };
    for (const Case& c : cases) {
        qd_test::FluxTestSpec spec;
        spec.double_blocks = 1;
        spec.single_blocks = 1;
        spec.in_channels = (16 + c.cond_channels) * 4;
        Model m(spec, c.version);
        ASSERT_TRUE(m.runner->ok()) << c.fixture;
        const Reference ref = read_reference(c.fixture);
        Inputs in(6, 4);
        sd::Tensor<float> cc = qd_test::fixture_input("flux.c_concat", {6, 4, c.cond_channels, 1});
        in.params.c_concat = &cc;
        const sd::Tensor<float> out = m.runner->compute(2, in.params);
        ASSERT_EQ(out.shape(), ref.shape) << c.fixture;
        EXPECT_LE(qd_test::max_abs_diff(out, ref.values), 1e-4 * ref.peak) << c.fixture;
    }
}

// Calls that would stop the graph fail with an error and an empty result.
TEST(FluxRunner, MissingInputsFailTheCall) {
    qd_test::FluxTestSpec spec;
    spec.double_blocks = 1;
    spec.single_blocks = 1;
    Model m(spec);
    ASSERT_TRUE(m.runner->ok());
    struct Case {
        const char* what;
        std::function<void(Inputs&)> spoil;
    };
    const Case cases[] = {
        {"no context", [](Inputs& in) { in.params.context = nullptr; }},
        {"no pooled vector", [](Inputs& in) { in.params.y = nullptr; }},
        {"no guidance", [](Inputs& in) {
             in.extra.guidance = nullptr;
             in.params.extra   = in.extra;
         }},
        {"another family's record", [](Inputs& in) { in.params.extra = MMDiTDiffusionExtra{}; }},
    };
    for (const Case& c : cases) {
        Inputs in(4, 4);
        c.spoil(in);
        EXPECT_TRUE(m.runner->compute(2, in.params).empty()) << c.what;
    }
    // The same inputs unspoiled give a prediction of the latent's shape.
    Inputs ok(4, 4);
    EXPECT_EQ(m.runner->compute(2, ok.params).shape(), ok.x.shape());
}

// A model whose weights cannot be configured has no network and fails every
// call instead of stopping.
TEST(FluxRunner, BadWeightsGiveNoNetwork) {
    std::vector<qd_test::TestModelTensor> t(1);
    t[0].name        = kPrefix + ".double_blocks.7.img_attn.qkv.weight";
    t[0].torch_shape = {768, 256};
    ggml_backend_t backend = ggml_backend_cpu_init();
    {
        Flux::FluxRunner r(backend, qd_test::directory_of(t), kPrefix, VERSION_FLUX);
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.config.error, "");
        Inputs in(4, 4);
        EXPECT_TRUE(r.compute(2, in.params).empty());
    }
    ggml_backend_free(backend);
}

// Guidance: a distilled model keeps the last value handed in; Chroma embeds
// zeros in its place, so the value never changes its prediction.
TEST(FluxRunner, GuidanceKeptOrIgnored) {
    struct Case {
        const char* what;
        bool chroma;
        float first, second;  // second < 0: the second call passes none
        bool same;            // whether the two predictions agree
    };
    const Case cases[] = {
        {"distilled, value kept", false, 3.5f, -1.f, true},
        {"distilled, value used", false, 3.5f, 7.f, false},
        {"chroma ignores the value", true, 3.5f, 7.f, true},
    };
    for (const Case& c : cases) {
        qd_test::FluxTestSpec spec;
        spec.double_blocks = 1;
        spec.single_blocks = 1;
        spec.chroma        = c.chroma;
        spec.guidance      = !c.chroma;
        spec.vec_dim       = c.chroma ? 0 : 768;
        flux_sizes_testing::set_chroma_inner_size(spec.chroma_inner);
        Model m(spec);
        flux_sizes_testing::reset();
        EXPECT_EQ(m.runner->config.chroma_inner_size, spec.chroma_inner) << c.what;
        ASSERT_TRUE(m.runner->ok()) << c.what;
        EXPECT_EQ(m.runner->config.is_chroma, c.chroma);
        Inputs a(4, 4);
        a.guidance = sd::Tensor<float>({1}, {c.first});
        if (c.chroma) {
            // A mask of the wrong length fails the call; none runs unmasked.
            EXPECT_TRUE(m.runner->compute(2, a.params).empty());
            a.params.y = nullptr;
        }
        const sd::Tensor<float> first = m.runner->compute(2, a.params);
        Inputs b(4, 4);
        if (c.second < 0) {
            b.extra.guidance = nullptr;
        } else {
            b.guidance = sd::Tensor<float>({1}, {c.second});
        }
        if (c.chroma) b.params.y = nullptr;
        b.params.extra = b.extra;
        const sd::Tensor<float> second = m.runner->compute(2, b.params);
        ASSERT_EQ(first.shape(), a.x.shape()) << c.what;
        ASSERT_EQ(second.shape(), a.x.shape()) << c.what;
        const double diff = qd_test::max_abs_diff(first, std::vector<float>(second.data(), second.data() + second.numel()));
        if (c.same) {
            EXPECT_EQ(diff, 0.0) << c.what;
        } else {
            EXPECT_GT(diff, 1e-4) << c.what;
        }
    }
}

// Conditioning models refuse a c_concat that is missing, too short or of
// another size instead of reading past it; a fitting one runs.
TEST(FluxRunner, ConditioningChannelsChecked) {
    struct Case {
        const char* what;
        SDVersion version;
        int64_t in_channels;
        std::vector<int64_t> c_concat;  // empty: none
        bool runs;
    };
    const Case cases[] = {
        {"fill without c_concat", VERSION_FLUX_FILL, 384, {}, false},
        {"fill short", VERSION_FLUX_FILL, 384, {4, 4, 79, 1}, false},
        {"fill other size", VERSION_FLUX_FILL, 384, {6, 4, 80, 1}, false},
        {"fill fitting", VERSION_FLUX_FILL, 384, {4, 4, 80, 1}, true},
        {"flex short", VERSION_FLEX_2, 196, {4, 4, 32, 1}, false},
        {"flex fitting", VERSION_FLEX_2, 196, {4, 4, 33, 1}, true},
    };
    for (const Case& c : cases) {
        qd_test::FluxTestSpec spec;
        spec.double_blocks = 1;
        spec.single_blocks = 1;
        spec.in_channels   = c.in_channels;
        Model m(spec, c.version);
        ASSERT_TRUE(m.runner->ok()) << c.what;
        Inputs in(4, 4);
        sd::Tensor<float> cc;
        if (!c.c_concat.empty()) {
            cc = qd_test::fixture_input("flux.c_concat", c.c_concat);
            in.params.c_concat = &cc;
        }
        const sd::Tensor<float> out = m.runner->compute(2, in.params);
        if (c.runs) {
            EXPECT_EQ(out.shape(), in.x.shape()) << c.what;
        } else {
            EXPECT_TRUE(out.empty()) << c.what;
        }
    }
}

// Reference latents ride along as extra tokens and are cut off again: the
// prediction keeps the latent's shape, and they do change it (they are
// attended to) only when handed to the network.
TEST(FluxRunner, ReferenceLatentsKeepTheShape) {
    qd_test::FluxTestSpec spec;
    spec.double_blocks = 1;
    spec.single_blocks = 1;
    Model m(spec);
    ASSERT_TRUE(m.runner->ok());
    Inputs plain(6, 4);
    const sd::Tensor<float> base = m.runner->compute(2, plain.params);
    ASSERT_EQ(base.shape(), plain.x.shape());
    struct Case {
        const char* what;
        std::vector<std::vector<int64_t>> refs;
        bool pass_to_dit;
    };
    const Case cases[] = {
        {"two references", {{4, 4, 16, 1}, {6, 2, 16, 1}}, true},
        {"odd-sized reference", {{5, 3, 16, 1}}, true},
        {"references kept from the network", {{4, 4, 16, 1}}, false},
    };
    for (const Case& c : cases) {
        Inputs in(6, 4);
        std::vector<sd::Tensor<float>> refs;
        for (size_t i = 0; i < c.refs.size(); i++) {
            refs.push_back(qd_test::fixture_input("flux.ref" + std::to_string(i), c.refs[i]));
        }
        in.params.ref_latents                  = &refs;
        in.params.ref_image_params.pass_to_dit = c.pass_to_dit;
        const sd::Tensor<float> out = m.runner->compute(2, in.params);
        ASSERT_EQ(out.shape(), in.x.shape()) << c.what;
        const double diff = qd_test::max_abs_diff(out, std::vector<float>(base.data(), base.data() + base.numel()));
        if (c.pass_to_dit) {
            EXPECT_GT(diff, 1e-5) << c.what;
        } else {
            EXPECT_EQ(diff, 0.0) << c.what;
        }
    }
}

// The pixel model's head sizes come from its weights; the published
// checkpoint's give the published values.
TEST(FluxDetect, PixelHeadSizes) {
    struct Case {
        int64_t width, features, generated, blocks;
        int64_t want_ratio, want_freqs;
    };
    const Case cases[] = {
        {64, 3 + 64, 3 * 64 * 64 * 4, 4, 4, 8},  // published
        {16, 3 + 16, 3 * 16 * 16 * 2, 2, 2, 4},  // test set
    };
    for (const Case& c : cases) {
        Shapes t = {{"txt_in.weight", {256, 64}},
                    {"single_blocks.0.norm.key_norm.scale", {128}},
                    {"img_in_patch.weight", {256, 3, 16, 16}},
                    {"nerf_image_embedder.embedder.0.weight", {c.width, c.features}}};
        for (int64_t i = 0; i < c.blocks; i++) {
            t.push_back({"nerf_blocks." + std::to_string(i) + ".param_generator.weight", {c.generated, 256}});
        }
        const Flux::FluxConfig cfg = Flux::FluxConfig::detect_from_weights(map_of(t), kPrefix, VERSION_CHROMA_RADIANCE);
        ASSERT_EQ(cfg.error, "") << c.width;
        EXPECT_EQ(cfg.nerf_hidden_size, c.width);
        EXPECT_EQ(cfg.nerf_depth, c.blocks);
        EXPECT_EQ(cfg.nerf_mlp_ratio, c.want_ratio);
        EXPECT_EQ(cfg.nerf_max_freqs, c.want_freqs);
    }
}

// Position features of a patch's pixels: the top-left pixel (both cosines
// 1) holds the weights 1 / (1 + ab); the constant column (a = b = 0) is 1
// everywhere; the far corner alternates in sign with a + b; a one-pixel
// patch stays finite.
TEST(FluxRadiance, PixelFeatureTable) {
    struct Case {
        int P, F;
    };
    for (const Case c : {Case{16, 8}, Case{4, 3}, Case{1, 2}}) {
        const std::vector<float> t = Flux::pixel_feature_table(c.P, c.F);
        const int F2 = c.F * c.F;
        ASSERT_EQ(t.size(), (size_t)c.P * c.P * F2);
        for (float v : t) ASSERT_TRUE(std::isfinite(v)) << c.P;
        for (int q = 0; q < c.P * c.P; q++) EXPECT_FLOAT_EQ(t[(size_t)q * F2], 1.f) << c.P << " pixel " << q;
        const size_t last = (size_t)(c.P * c.P - 1) * F2;
        for (int a = 0; a < c.F; a++) {
            for (int b = 0; b < c.F; b++) {
                const float w = 1.f / (1.f + (float)(a * b));
                EXPECT_FLOAT_EQ(t[(size_t)a * c.F + b], w) << c.P;
                if (c.P > 1) {
                    EXPECT_NEAR(t[last + (size_t)a * c.F + b], ((a + b) % 2 ? -w : w), 1e-5) << c.P;
                }
            }
        }
    }
}

qd_test::FluxTestSpec radiance_spec(int64_t kernel, bool x0, bool f16 = false) {
    qd_test::FluxTestSpec s;
    s.radiance     = true;
    s.chroma       = true;
    s.guidance     = false;
    s.vec_dim      = 0;
    s.patch_kernel = kernel;
    s.x0           = x0;
    s.f16          = f16;
    return s;
}

// A pixel model's runner over its test set (approximator at test width).
struct RadianceModel : Model {
    explicit RadianceModel(const qd_test::FluxTestSpec& spec) : Model(with_inner(spec), VERSION_CHROMA_RADIANCE) {
        flux_sizes_testing::reset();
    }
    static const qd_test::FluxTestSpec& with_inner(const qd_test::FluxTestSpec& spec) {
        flux_sizes_testing::set_chroma_inner_size(spec.chroma_inner);
        return spec;
    }
};

struct PixelInputs : Inputs {
    PixelInputs(int64_t W, int64_t H) : Inputs(4, 4) {
        x = qd_test::fixture_input("radiance.x", {W, H, 3, 1});
        params.y = nullptr;  // no text mask: the reference attends to every token
    }
};

// The pixel model against the transcription of tools/ref/ref_chroma_radiance.py
// (Chroma transformer of diffusers between the pixel parts): whole patches,
// odd sides with clean-image prediction, the half-size patch convolution
// on odd sides; flash attention and F16 matrices within the looser bound.
// Every prediction has the image's own size.
TEST(FluxRunner, RadianceMatchesReference) {
    RadianceModel plain(radiance_spec(16, false));
    RadianceModel x0(radiance_spec(16, true));
    RadianceModel half(radiance_spec(8, false));
    RadianceModel f16(radiance_spec(16, false, true));
    for (Model* m : {&plain, &x0, &half, &f16}) ASSERT_TRUE(m->runner->ok());
    EXPECT_TRUE(x0.runner->config.use_x0);
    EXPECT_TRUE(half.runner->config.fake_patch_size_x2);
    EXPECT_EQ(plain.runner->config.nerf_depth, 2);
    struct Case {
        const char* fixture;
        Model* model;
        int64_t W, H;
        bool flash;
        double tolerance;  // relative to the largest reference magnitude
    };
    const Case cases[] = {
        {"radiance_32x48", &plain, 48, 32, false, 1e-4},
        {"radiance_odd_x0_40x24", &x0, 24, 40, false, 1e-4},
        {"radiance_odd_x2_24x40", &half, 40, 24, false, 1e-4},
        {"radiance_32x48", &plain, 48, 32, true, 1e-2},
        {"radiance_32x48", &f16, 48, 32, false, 1e-2},
    };
    for (const Case& c : cases) {
        PixelInputs in(c.W, c.H);
        expect_matches(*c.model, c.fixture, c.flash, c.tolerance, in.params);
    }
}

// The pixel blocks normalise the weights a patch generates: scaling every
// generator by a positive factor leaves the prediction unchanged, while a
// negative factor (which turns every generated weight around) changes it.
// With clean-image prediction at time 0 the velocity stays finite.
TEST(FluxRadiance, GeneratedWeightsOnlyGiveDirections) {
    RadianceModel m(radiance_spec(16, true));
    ASSERT_TRUE(m.runner->ok());
    PixelInputs in(32, 16);
    const sd::Tensor<float> base = m.runner->compute(2, in.params);
    ASSERT_EQ(base.shape(), in.x.shape());
    const std::vector<float> base_v(base.data(), base.data() + base.numel());
    const double peak = qd_test::max_abs(base_v);
    std::map<std::string, ggml_tensor*> params;
    m.runner->get_param_tensors(params, kPrefix);
    auto scale = [&](const std::string& name, float f) {
        ggml_tensor* t = params.at(kPrefix + "." + name);
        ASSERT_EQ(t->type, GGML_TYPE_F32) << name;
        std::vector<float> v((size_t)ggml_nelements(t));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        for (float& x : v) x *= f;
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    };
    const std::vector<std::string> generators = {
        "nerf_blocks.0.param_generator.weight", "nerf_blocks.0.param_generator.bias",
        "nerf_blocks.1.param_generator.weight", "nerf_blocks.1.param_generator.bias"};
    struct Case {
        const char* what;
        float factor;
        bool same;
    };
    const Case cases[] = {
        {"generators scaled by 2.5", 2.5f, true},
        {"generators scaled by 0.25", 0.25f, true},
        {"generators turned around", -1.f, false},
    };
    for (const Case& c : cases) {
        for (const auto& n : generators) scale(n, c.factor);
        const sd::Tensor<float> out = m.runner->compute(2, in.params);
        for (const auto& n : generators) scale(n, 1.f / c.factor);
        ASSERT_EQ(out.shape(), in.x.shape()) << c.what;
        const double diff = qd_test::max_abs_diff(out, base_v);
        if (c.same) {
            EXPECT_LE(diff, 1e-4 * peak) << c.what;
        } else {
            EXPECT_GT(diff, 1e-3 * peak) << c.what;  // ten times the bound above
        }
    }
    in.t = sd::Tensor<float>({1}, {0.f});
    const sd::Tensor<float> at_zero = m.runner->compute(2, in.params);
    ASSERT_EQ(at_zero.shape(), in.x.shape());
    for (int64_t i = 0; i < at_zero.numel(); i++) ASSERT_TRUE(std::isfinite(at_zero.data()[i])) << i;
}

// Flux.2 and Flux.2 klein (the same network without a guidance embedder)
// against diffusers' Flux2Transformer2DModel on the same weights
// (tools/ref/ref_flux2.py): shared modulation, gated SiLU feed-forward, no
// biases, four rotary axes with the text token index on the last.
TEST(FluxRunner, Flux2MatchesReference) {
    struct Case {
        const char* fixture;
        SDVersion version;
        bool guidance;
        bool flash;
        bool f16;
        double tolerance;  // relative to the largest reference magnitude
    };
    const Case cases[] = {
        {"flux2_4x6", VERSION_FLUX2, true, false, false, 1e-4},
        {"flux2_klein_4x6", VERSION_FLUX2_KLEIN, false, false, false, 1e-4},
        {"flux2_4x6", VERSION_FLUX2, true, true, false, 1e-2},
        {"flux2_klein_4x6", VERSION_FLUX2_KLEIN, false, true, false, 1e-2},
        {"flux2_4x6", VERSION_FLUX2, true, false, true, 1e-2},
        {"flux2_klein_4x6", VERSION_FLUX2_KLEIN, false, false, true, 1e-2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f16 ? "F16 matrices" : "F32 matrices");
        qd_test::FluxTestSpec spec;
        spec.f16   = c.f16;
        spec.flux2 = true;
        spec.in_channels = spec.out_channels = 128;
        spec.vec_dim = 0;
        spec.guidance = c.guidance;
        Model m(spec, c.version);
        ASSERT_TRUE(m.runner->ok()) << c.fixture;
        EXPECT_TRUE(m.runner->config.share_modulation);
        EXPECT_EQ(m.runner->config.guidance_embed, c.guidance);
        Inputs in(6, 4);
        in.x = qd_test::fixture_input("flux2.x", {6, 4, 128, 1});
        in.params.y = nullptr;
        expect_matches(m, c.fixture, c.flash, c.tolerance, in.params);
    }
}

// Ovis Image and Longcat-Image against diffusers' OvisImageTransformer2DModel
// and LongCatImageTransformer2DModel on the same weights
// (tools/ref/ref_ovis_longcat.py): neither has a pooled vector or guidance;
// Ovis normalises the text and gates its feed-forward layers with SiLU;
// Longcat moves the image positions past its text length. Odd latents are
// padded and cropped back.
TEST(FluxRunner, OvisAndLongcatMatchReference) {
    struct Case {
        const char* fixture;
        SDVersion version;
        int64_t W, H;
        bool flash;
        bool f16;
        double tolerance;  // relative to the largest reference magnitude
    };
    const Case cases[] = {
        {"ovis_8x6", VERSION_OVIS_IMAGE, 6, 8, false, false, 1e-4},
        {"ovis_odd_5x7", VERSION_OVIS_IMAGE, 7, 5, false, false, 1e-4},
        {"longcat_8x6", VERSION_LONGCAT_IMAGE, 6, 8, false, false, 1e-4},
        {"longcat_odd_5x7", VERSION_LONGCAT_IMAGE, 7, 5, false, false, 1e-4},
        {"ovis_8x6", VERSION_OVIS_IMAGE, 6, 8, true, false, 1e-2},
        {"longcat_8x6", VERSION_LONGCAT_IMAGE, 6, 8, true, false, 1e-2},
        {"ovis_8x6", VERSION_OVIS_IMAGE, 6, 8, false, true, 1e-2},
        {"longcat_8x6", VERSION_LONGCAT_IMAGE, 6, 8, false, true, 1e-2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f16 ? "F16 matrices" : "F32 matrices");
        qd_test::FluxTestSpec spec;
        spec.f16  = c.f16;
        spec.ovis = c.version == VERSION_OVIS_IMAGE;
        spec.vec_dim = 0;
        spec.guidance = false;
        Model m(spec, c.version);
        ASSERT_TRUE(m.runner->ok()) << c.fixture;
        EXPECT_EQ(m.runner->config.use_yak_mlp, spec.ovis);
        EXPECT_EQ(m.runner->config.context_in_dim, 64);  // from the weights, not the published 3584
        Inputs in(c.W, c.H);
        in.params.y = nullptr;
        expect_matches(m, c.fixture, c.flash, c.tolerance, in.params);
    }
}

// SeFi-Image: the Flux.2 network on 144 channels whose conditioning vector
// comes from two time values (semantic, texture), each through its own
// embedder (tools/ref/ref_sefi.py). Swapping the two values must change the
// prediction, so the order of the halves is checked too.
TEST(FluxRunner, SefiMatchesReference) {
    qd_test::FluxTestSpec spec;
    spec.flux2 = spec.sefi = true;
    spec.in_channels = spec.out_channels = 144;
    spec.vec_dim = 0;
    spec.guidance = false;
    qd_test::FluxTestSpec half = spec;
    half.f16 = true;  // matrices stored as F16
    Model m(spec, VERSION_SEFI_IMAGE), mh(half, VERSION_SEFI_IMAGE);
    ASSERT_TRUE(m.runner->ok());
    ASSERT_TRUE(mh.runner->ok());
    EXPECT_TRUE(m.runner->config.use_dual_timestep);
    Inputs in(6, 4);
    in.x = qd_test::fixture_input("sefi.x", {6, 4, 144, 1});
    in.t = sd::Tensor<float>({2}, {0.7f, 0.4f});
    in.params.y = nullptr;
    // F32 plain, flash attention, F16 matrices.
    expect_matches(m, "sefi_4x6", false, 1e-4, in.params);
    expect_matches(m, "sefi_4x6", true, 1e-2, in.params);
    expect_matches(mh, "sefi_4x6", false, 1e-2, in.params);
    const sd::Tensor<float> ordered = m.runner->compute(2, in.params);
    in.t = sd::Tensor<float>({2}, {0.4f, 0.7f});
    const sd::Tensor<float> swapped = m.runner->compute(2, in.params);
    ASSERT_EQ(swapped.shape(), ordered.shape());
    const std::vector<float> o(ordered.data(), ordered.data() + ordered.numel());
    EXPECT_GT(qd_test::max_abs_diff(swapped, o), 1e-3 * qd_test::max_abs(o));
}

}  // namespace
