/*
 * Checks which Wan variant is detected from tensor names, how VACE blocks are spread over the
 * layers, and what the CPU runner predicts against stored references. A test set starts as a
 * WanTestSpec, becomes a list of tensors and then a directory from which WanRunner detects its
 * variant; Model allocates the runner's parameters and fills them with fixture values. Inputs
 * holds the tensors of one call and points the runner's parameter record at them. The small
 * network sizes are a process-wide setting, in force only while a Model is constructed, so the
 * detection tests see the published sizes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/reference_prediction.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-cpu.h"
#include "model/diffusion/wan/wan.h"
#include "model/diffusion/wan/wan_sizes_testing.h"
#include "test_model/wan.h"

namespace {

qd_test::EngineLogToStderr log_to_stderr;

// Kept without the trailing dot, as detect_wan, WanRunner and get_param_tensors take it; map_of
// and Model add the dot where full tensor names are formed.
const std::string kPrefix = "model.diffusion_model";

// The small sizes every test set is written in: 2 blocks stand for the
// 30-block rows of the variant table and 3 for the 40-block rows.
struct SmallSizes {
    // The setting is global, so an instance must be alive while a runner is constructed and gone
    // before a test expects published numbers such as text_dim 4096. The width of a head stays
    // that of the table's rows: 256 / 2 = 128, as are 1536 / 12, 3072 / 24 and 5120 / 40.
    SmallSizes() {
        wan_sizes_testing::Sizes s;
        s.small_layers = 2;
        s.large_layers = 3;
        s.dim          = 256;
        s.ffn_dim      = 512;
        s.heads        = 2;
        s.text_dim     = 64;
        wan_sizes_testing::set_sizes(s);
    }
    ~SmallSizes() { wan_sizes_testing::reset(); }
};

using Names = std::vector<std::string>;

OrderedMap<std::string, TensorStorage> map_of(const Names& names, const std::string& prefix = kPrefix) {
    return qd_test::names_directory(names, prefix + ".");
}

// One name per block is enough, because detection counts by the highest index: blocks(30) ends at
// blocks.29 and so reads as 30 layers. The argument what must bring its own trailing dot.
Names blocks(int n, const std::string& what = "blocks.") {
    Names out;
    for (int i = 0; i < n; i++) out.push_back(what + std::to_string(i) + ".ffn.0.weight");
    return out;
}

// The left operand is taken by value, so shared lists such as img stay unchanged when a case
// appends to them.
Names operator+(Names a, const Names& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Detection from name-only tensor directories: every row of the published
// variant table, and the counts that follow the names.
TEST(WanDetect, VariantFromNames) {
    struct Case {
        const char* what;
        SDVersion version;
        Names names;
        const char* name;
        int64_t in_dim, dim, ffn_dim, heads, out_dim;
        int layers, vace;
        const char* type;
        int pos_tokens;
    };
    const Names img     = {"img_emb.proj.0.weight"};
    // Over the same 40 blocks, the added emb_pos name turns Wan2.1-I2V-14B into Wan2.1-FLF2V-14B
    // and raises image_pos_tokens from 0 to 514.
    const Names img_pos = {"img_emb.proj.0.weight", "img_emb.emb_pos"};
    // The type column follows img_emb alone: a TI2V or VACE set that has it reads i2v, while the
    // 2.2 image set without it reads t2v despite its name. Counts are the highest index plus one,
    // so a lone vace_blocks.7 means 8 VACE blocks. In the last row blocks.29.x alone gives 30, and
    // the names with a lower index or no plain number leave that unchanged.
    const Case cases[] = {
        {"1.3B text", VERSION_WAN2, blocks(30), "Wan2.1-T2V-1.3B", 16, 1536, 8960, 12, 16, 30, 0, "t2v", 0},
        {"1.3B image", VERSION_WAN2, blocks(30) + img, "Wan2.1-I2V-1.3B", 36, 1536, 8960, 12, 16, 30, 0, "i2v", 0},
        {"1.3B VACE", VERSION_WAN2, blocks(30) + blocks(15, "vace_blocks."), "Wan2.1-VACE-1.3B", 16, 1536, 8960, 12,
         16, 30, 15, "t2v", 0},
        {"VACE over image keeps the image path", VERSION_WAN2, blocks(30) + blocks(15, "vace_blocks.") + img,
         "Wan2.1-VACE-1.3B", 16, 1536, 8960, 12, 16, 30, 15, "i2v", 0},
        {"TI2V wins over VACE and image", VERSION_WAN2_2_TI2V, blocks(30) + img + blocks(15, "vace_blocks."),
         "Wan2.2-TI2V-5B", 48, 3072, 14336, 24, 48, 30, 15, "i2v", 0},
        {"14B first-last frame", VERSION_WAN2, blocks(40) + img_pos, "Wan2.1-FLF2V-14B", 36, 5120, 13824, 40, 16, 40, 0,
         "i2v", 514},
        {"14B image", VERSION_WAN2, blocks(40) + img, "Wan2.1-I2V-14B", 36, 5120, 13824, 40, 16, 40, 0, "i2v", 0},
        {"2.2 image without img_emb", VERSION_WAN2_2_I2V, blocks(40), "Wan2.2-I2V-14B", 36, 5120, 13824, 40, 16, 40,
         0, "t2v", 0},
        {"14B VACE, highest index 7", VERSION_WAN2, blocks(40) + Names{"vace_blocks.7.after_proj.weight"},
         "Wan2.x-VACE-14B", 16, 5120, 13824, 40, 16, 40, 8, "t2v", 0},
        {"14B text", VERSION_WAN2, blocks(40), "Wan2.x-T2V-14B", 16, 5120, 13824, 40, 16, 40, 0, "t2v", 0},
        {"highest index counts, order free", VERSION_WAN2,
         Names{"blocks.29.x", "blocks.3.x", "blocks.x", "blocks.1a.x"}, "Wan2.1-T2V-1.3B", 16, 1536, 8960, 12, 16, 30,
         0, "t2v", 0},
    };
    for (const Case& c : cases) {
        // Another prefix's tensors (the high-noise expert's) never count.
        const auto map = map_of(c.names);
        // The added set has 40 blocks and image positions, so if it leaked into the count a
        // 30-layer row would report 40 layers, and a 40-layer text row would turn into an image
        // one.
        auto with_other = map;
        for (const auto& kv : map_of(blocks(40) + img_pos, "model.high_noise_diffusion_model")) {
            with_other[kv.first] = kv.second;
        }
        const WAN::WanDetection d = WAN::detect_wan(with_other, kPrefix, c.version);
        EXPECT_EQ(d.error, "") << c.what;
        EXPECT_EQ(d.name, c.name) << c.what;
        EXPECT_EQ(d.config.in_dim, c.in_dim) << c.what;
        EXPECT_EQ(d.config.dim, c.dim) << c.what;
        EXPECT_EQ(d.config.ffn_dim, c.ffn_dim) << c.what;
        EXPECT_EQ(d.config.num_heads, c.heads) << c.what;
        EXPECT_EQ(d.config.out_dim, c.out_dim) << c.what;
        EXPECT_EQ(d.config.num_layers, c.layers) << c.what;
        EXPECT_EQ(d.config.vace_layers, c.vace) << c.what;
        EXPECT_EQ(d.config.model_type, c.type) << c.what;
        EXPECT_EQ(d.config.image_pos_tokens, c.pos_tokens) << c.what;
        EXPECT_EQ(d.config.text_dim, 4096) << c.what;
        // CLIP vision use is decided by the variant's name and not by img_emb: the VACE and TI2V
        // rows that carry img_emb are expected to answer no, and so is Wan2.2-I2V-14B.
        const std::set<std::string> with_clip = {"Wan2.1-I2V-14B", "Wan2.1-FLF2V-14B", "Wan2.1-I2V-1.3B"};
        EXPECT_EQ(WAN::wan_uses_clip_vision(d.name), with_clip.count(d.name) == 1) << c.what;
    }
}

// Layer counts outside the table and VACE counts that do not divide the
// stack fail with a message; no network is built from them.
TEST(WanDetect, RefusesCountsTheNetworkCannotRun) {
    struct Case {
        const char* what;
        Names names;
        const char* message_part;
    };
    // The VACE rows fail on the remainder: 30 over 7 leaves 2 and 40 over 15 leaves 10. With 31
    // VACE blocks over 30 layers the integer quotient is 0, so there would be no step between
    // hints at all. The huge index does not fit a 32-bit int, and its row therefore matches the
    // message without a count.
    const Case cases[] = {
        {"31 layers", blocks(31), "invalid num_layers(31) of wan"},
        {"no blocks", Names{"head.head.weight"}, "invalid num_layers(0) of wan"},
        {"huge index", Names{"blocks.99999999999999.x"}, "invalid num_layers"},
        {"7 VACE over 30", blocks(30) + blocks(7, "vace_blocks."), "do not divide"},
        {"15 VACE over 40", blocks(40) + blocks(15, "vace_blocks."), "do not divide"},
        {"more VACE than layers", blocks(30) + blocks(31, "vace_blocks."), "do not divide"},
    };
    ggml_backend_t backend = ggml_backend_cpu_init();
    for (const Case& c : cases) {
        const WAN::WanDetection d = WAN::detect_wan(map_of(c.names), kPrefix, VERSION_WAN2);
        EXPECT_NE(d.error.find(c.message_part), std::string::npos) << c.what << ": " << d.error;
        // The detection error has to reach the runner as well: construction returns normally, and
        // the caller learns of the refusal from ok() and error. No weights are passed, since
        // nothing is computed here.
        WAN::WanRunner r(backend, map_of(c.names), kPrefix, VERSION_WAN2, nullptr);
        EXPECT_FALSE(r.ok()) << c.what;
        EXPECT_NE(r.error, "") << c.what;
    }
    // Each runner is local to its loop pass, so none is left holding the backend when it is freed.
    ggml_backend_free(backend);
}

// The VACE map: hints after every (layers / VACE blocks)-th block.
TEST(WanNetwork, VaceBlockOfLayer) {
    struct Case {
        int layers, vace;
        std::vector<std::pair<int, int>> expected;
    };
    // The step is layers / vace: 30 / 15 = 2 puts VACE block 13 at layer 26, and 40 / 8 = 5 puts
    // block 7 at layer 35. The pairs are a sample; the size check in the loop covers the number of
    // entries.
    const Case cases[] = {
        {30, 15, {{0, 0}, {2, 1}, {4, 2}, {26, 13}, {28, 14}}},
        {40, 8, {{0, 0}, {5, 1}, {10, 2}, {35, 7}}},
        {2, 1, {{0, 0}}},
    };
    for (const Case& c : cases) {
        // Only the structure is looked at and no weights are loaded, so the widths can be tiny
        // while the layer counts stay real.
        WAN::WanConfig cfg;
        cfg.dim = 8;
        cfg.num_heads = 1;
        cfg.ffn_dim = 8;
        cfg.text_dim = 8;
        cfg.num_layers  = c.layers;
        cfg.vace_layers = c.vace;
        WAN::Wan w(cfg);
        EXPECT_EQ(w.config.vace_block_of_layer.size(), (size_t)c.vace) << c.layers;
        for (const auto& kv : c.expected) {
            ASSERT_EQ(w.config.vace_block_of_layer.count(kv.first), 1u) << c.layers << " " << kv.first;
            EXPECT_EQ(w.config.vace_block_of_layer.at(kv.first), kv.second) << c.layers << " " << kv.first;
        }
        // The first VACE block alone has before_proj, so a set written for this network must hold
        // that tensor for index 0 and for no later one.
        EXPECT_EQ(w.blocks.at("vace_blocks.0")->blocks.count("before_proj"), 1u);
        if (c.vace > 1) {
            EXPECT_EQ(w.blocks.at("vace_blocks.1")->blocks.count("before_proj"), 0u);
        }
    }
}

// Values follow the checkpoint shape (the 5-D patch kernels are kept as 4-D
// parameters, whose own shape would give the fixture values another scale).
// Each parameter has the type its set declares: F32, or half_as for the
// set's half-precision tensors.
void fill(const std::map<std::string, ggml_tensor*>& params, const std::vector<qd_test::TestModelTensor>& tensors,
          ggml_type half_as) {
    // The function returns void because the ASSERT macros need it. A failed one ends only this
    // function, leaving the later parameters unset while the caller goes on.
    for (const auto& t : tensors) {
        ASSERT_EQ(params.count(t.name), 1u) << t.name;
        ggml_tensor* p = params.at(t.name);
        ASSERT_EQ(p->type, t.f16 ? half_as : GGML_TYPE_F32) << t.name;
        int64_t n = 1;
        // The checkpoint shape and the parameter's own shape may differ in rank, but their element
        // counts must agree, because the values made for the first are written into the second.
        for (int64_t e : t.value_shape) n *= e;
        ASSERT_EQ(n, ggml_nelements(p)) << t.name;
        // The parameter is looked up by name but its values come from value_name, which lets
        // tensors of different sets hold the same values.
        qd_test::set_fixture_values(p, t.value_name, t.value_shape);
    }
}

// A WAN runner over an in-memory test set.
struct Model {
    // The backend and the buffer are raw handles owned by this struct; the buffer stays null when
    // the runner refuses the set, which the destructor allows for.
    ggml_backend_t backend = nullptr;
    std::unique_ptr<WAN::WanRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();

    // half_as: the type the set's half-precision tensors are declared as.
    Model(const qd_test::WanTestSpec& spec, SDVersion version, ggml_type half_as = GGML_TYPE_F16) {
        // Lives until the constructor returns, so it covers the variant detection and the building
        // of the network. Later compute calls run after the sizes were reset.
        SmallSizes sizes;
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        const auto tensors = qd_test::wan_test_tensors(spec, kPrefix + ".");
        const auto dir = qd_test::half_as(qd_test::directory_of(tensors), half_as);
        runner = std::make_unique<WAN::WanRunner>(backend, dir, kPrefix, version, weights);
        // ASSERT macros cannot be used in a constructor, so a failure is recorded and construction
        // stops early. Tests must check runner->ok() themselves before they compute.
        EXPECT_TRUE(runner->ok()) << runner->error;
        if (!runner->ok()) return;
        // Gives every tensor in the runner's parameter context its memory; before this there is
        // nothing for fill to write to.
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, kPrefix);
        // Together with the lookup by name in fill, equal counts show that the network declares
        // exactly the tensors of the set, with none missing and none extra.
        EXPECT_EQ(params.size(), tensors.size());
        fill(params, tensors, half_as);
    }
    ~Model() {
        // The runner goes first because its parameter tensors lie in the buffer, and the backend
        // goes last because both were made on it.
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

using Reference = qd_test::ReferencePrediction;

Reference read_reference(const std::string& name) {
    return qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/wan/" + name + ".txt");
}

// The inputs of one call, as the reference script builds them.
struct Inputs {
    // params keeps the addresses of these members, so an Inputs must stay where it was built for
    // as long as params is used. Assigning a new tensor to a member, as some cases do with t,
    // still reaches the runner.
    sd::Tensor<float> x, t, context, cond, clip, vace;
    WanDiffusionExtra extra;
    DiffusionParams params;
    Inputs(int64_t W, int64_t H, int64_t T, int64_t C, int64_t text_tokens) {
        x       = qd_test::fixture_input("wan.x", {W, H, T, C});
        t       = sd::Tensor<float>({1}, {700.f});
        // The text width 64 has to equal text_dim in SmallSizes.
        context = qd_test::fixture_input("wan.context", {64, text_tokens, 1});
        params.x         = &x;
        params.timesteps = &t;
        params.context   = &context;
        params.extra     = extra;
    }
    // The condition channels add to those of x: 16 + 20 = 36, the in_dim of the image variants.
    void with_cond(int64_t channels) {
        cond            = qd_test::fixture_input("wan.cond", {x.shape()[0], x.shape()[1], x.shape()[2], channels});
        params.c_concat = &cond;
    }
    void with_clip(int64_t tokens) {
        clip     = qd_test::fixture_input("wan.clip", {1280, tokens, 1});
        params.y = &clip;
    }
    void with_vace(float strength) {
        vace                = qd_test::fixture_input("wan.vace", {x.shape()[0], x.shape()[1], x.shape()[2], 96});
        extra.vace_context  = &vace;
        extra.vace_strength = strength;
        // params.extra is a copy made in the constructor, so it must be assigned again once the
        // context and strength are set.
        params.extra        = extra;
    }
};

struct Variant {
    const char* what;
    qd_test::WanTestSpec spec;
    SDVersion version;
    const char* name;
};

qd_test::WanTestSpec spec_of(int layers, int64_t in_dim, int64_t out_dim, bool image, bool positions, int vace) {
    qd_test::WanTestSpec s;
    s.layers          = layers;
    s.in_dim          = in_dim;
    s.out_dim         = out_dim;
    s.image_embedding = image;
    s.image_positions = positions;
    s.vace_blocks     = vace;
    return s;
}

// Two layers select a 30-block row and three a 40-block row, which is why kFLF is the one set
// detected as a 14B variant. The single VACE block of kVACE sits at layer 0.
const qd_test::WanTestSpec kT2V  = spec_of(2, 16, 16, false, false, 0);
const qd_test::WanTestSpec kI2V  = spec_of(2, 36, 16, true, false, 0);
const qd_test::WanTestSpec kFLF  = spec_of(3, 36, 16, true, true, 0);
const qd_test::WanTestSpec kTI2V = spec_of(2, 48, 48, false, false, 0);
const qd_test::WanTestSpec kVACE = spec_of(2, 16, 16, false, false, 1);

// The prediction of each variant against diffusers' WanTransformer3DModel
// (WanVACETransformer3DModel for VACE) on the same weights and inputs,
// within 1e-3 of the largest reference magnitude in F32 and 1e-2 with flash
// attention. VACE strength 0 gives the plain network: the VACE set's main
// blocks hold the text-to-video set's values.
TEST(WanRunner, MatchesReference) {
    struct Case {
        const char* fixture;
        const qd_test::WanTestSpec* spec;
        SDVersion version;
        const char* name;
        int64_t W, H, T, C, text;
        std::function<void(Inputs&)> prepare;
    };
    const Case cases[] = {
        {"t2v_3x4x6", &kT2V, VERSION_WAN2, "Wan2.1-T2V-1.3B", 6, 4, 3, 16, 7, [](Inputs&) {}},
        {"t2v_odd_2x5x7", &kT2V, VERSION_WAN2, "Wan2.1-T2V-1.3B", 7, 5, 2, 16, 7, [](Inputs&) {}},
        {"i2v_2x4x4", &kI2V, VERSION_WAN2, "Wan2.1-I2V-1.3B", 4, 4, 2, 16, 512,
         [](Inputs& in) {
             in.with_cond(20);
             in.with_clip(5);
         }},
        {"flf2v_2x4x4", &kFLF, VERSION_WAN2, "Wan2.1-FLF2V-14B", 4, 4, 2, 16, 512,
         [](Inputs& in) {
             in.with_cond(20);
             in.with_clip(514);
         }},
        {"ti2v_3x4x4", &kTI2V, VERSION_WAN2_2_TI2V, "Wan2.2-TI2V-5B", 4, 4, 3, 48, 7,
         [](Inputs& in) {
             // One timestep per frame for the 3 frames, with the first frame at 0, in place of the
             // single value shared by all frames.
             in.t = sd::Tensor<float>({3}, {0.f, 700.f, 700.f});
         }},
        {"vace_3x4x6", &kVACE, VERSION_WAN2, "Wan2.1-VACE-1.3B", 6, 4, 3, 16, 7,
         [](Inputs& in) { in.with_vace(0.8f); }},
        {"t2v_3x4x6", &kVACE, VERSION_WAN2, "Wan2.1-VACE-1.3B", 6, 4, 3, 16, 7,
         [](Inputs& in) { in.with_vace(0.f); }},
    };
    for (const Case& c : cases) {
        Model m(*c.spec, c.version);
        ASSERT_TRUE(m.runner->ok()) << c.fixture;
        EXPECT_EQ(m.runner->get_desc(), c.name);
        const Reference ref = read_reference(c.fixture);
        for (bool flash : {false, true}) {
            m.runner->set_flash_attention_enabled(flash);
            Inputs in(c.W, c.H, c.T, c.C, c.text);
            c.prepare(in);
            const sd::Tensor<float> out = m.runner->compute(2, in.params);
            ASSERT_EQ(out.shape(), ref.shape) << c.fixture;
            // The bound scales with the reference: a peak of 3 allows a difference of 0.003
            // without flash attention and 0.03 with it.
            EXPECT_LE(qd_test::max_abs_diff(out, ref.values), (flash ? 1e-2 : 1e-3) * ref.peak)
                << c.name << " " << c.fixture << " flash " << flash;
        }
    }
}

// The prediction with BF16 matrices and the attention on the BF16 dot
// against the same with the F32 attention kernel: self attention and the
// text cross attention (text to video), and the image tokens' cross
// attention beside the text's (image to video). Within BF16 rounding of the
// peak (measured: 1.3e-3 for text to video, 3.5e-3 for image to video;
// bound 1e-2). The two must differ: the BF16 form is taken.
TEST(WanRunner, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    struct Case {
        const char* what;
        qd_test::WanTestSpec spec;
        int64_t W, H, T, text;
        std::function<void(Inputs&)> prepare;
    };
    // Marks the set's matrices as half precision, which Model then declares as BF16 through
    // half_as; without the flag they would stay F32. The spec is copied, so the shared constants
    // do not change.
    auto half = [](qd_test::WanTestSpec s) {
        s.f16 = true;
        return s;
    };
    const Case cases[] = {
        {"text to video", half(kT2V), 6, 4, 3, 7, [](Inputs&) {}},
        {"image to video", half(kI2V), 4, 4, 2, 512,
         [](Inputs& in) {
             in.with_cond(20);
             in.with_clip(5);
         }},
    };
    for (const Case& c : cases) {
        Model m(c.spec, VERSION_WAN2, GGML_TYPE_BF16);
        ASSERT_TRUE(m.runner->ok()) << c.what;
        Inputs in(c.W, c.H, c.T, 16, c.text);
        c.prepare(in);
        // Both results come from the same model and inputs, so their difference is down to the
        // attention kernel.
        const auto change = qd_test::bf16_attention_change([&] { return m.runner->compute(2, in.params); });
        ASSERT_EQ(change.on.shape(), change.off.shape()) << c.what;
        qd_test::expect_bf16_attention_near(change, 1e-2, std::string("Wan ") + c.what + ", BF16 matrices",
                                            std::string(c.what) + "_max_abs_diff_over_peak");
    }
}

// Calls the network cannot run fail with an error and an empty result
// instead of reaching null views or a slice assertion.
TEST(WanRunner, UnrunnableCallsFail) {
    Model i2v(kI2V, VERSION_WAN2);
    Model flf(kFLF, VERSION_WAN2);
    Model vace(kVACE, VERSION_WAN2);
    ASSERT_TRUE(i2v.runner->ok() && flf.runner->ok() && vace.runner->ok());
    struct Case {
        const char* what;
        Model* model;
        std::function<void(Inputs&)> spoil;
    };
    const Case cases[] = {
        {"image model without image tokens", &i2v, [](Inputs& in) { in.with_cond(20); }},
        {"first-last-frame with 257 tokens", &flf,
         [](Inputs& in) {
             in.with_cond(20);
             // Half of the 514 positions the first-last-frame set holds.
             in.with_clip(257);
         }},
        {"VACE without a VACE context", &vace, [](Inputs&) {}},
        {"VACE context of another size", &vace,
         [](Inputs& in) {
             in.with_vace(1.f);
             // extra stores the address of this member, so the replacement is what the runner
             // sees: width 4 against the 6 of x.
             in.vace = qd_test::fixture_input("wan.vace", {4, 4, 3, 96});
         }},
        {"missing condition channels", &i2v, [](Inputs& in) { in.with_clip(5); }},
        {"no text", &vace,
         [](Inputs& in) {
             // The valid VACE context here and in the timestep case keeps its absence from being
             // the reason for the refusal.
             in.with_vace(1.f);
             in.params.context = nullptr;
         }},
        {"timesteps neither one nor per frame", &vace,
         [](Inputs& in) {
             in.with_vace(1.f);
             // Two values match neither the single shared timestep nor the 3 frames.
             in.t = sd::Tensor<float>({2}, {1.f, 2.f});
         }},
        {"another family's record", &vace, [](Inputs& in) { in.params.extra = FluxDiffusionExtra{}; }},
    };
    for (const Case& c : cases) {
        Inputs in(6, 4, 3, 16, 7);
        c.spoil(in);
        EXPECT_TRUE(c.model->runner->compute(2, in.params).empty()) << c.what;
    }
    // The same model with a proper VACE context runs.
    Inputs ok(6, 4, 3, 16, 7);
    ok.with_vace(1.f);
    // This runner has refused five calls by now, so the check also shows that a refused call
    // leaves it usable.
    EXPECT_EQ(vace.runner->compute(2, ok.params).shape(), ok.x.shape());
}

}  // namespace
