// The SigLIP vision tower: its tokens against transformers' SiglipVisionModel
// (tools/ref/ref_siglip_vision.py), the sizes it reads from its weights, the
// inputs it refuses and its image preparation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/memory_model.h"
#include "common/memory_runner.h"
#include "common/reference_prediction.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-cpu.h"
#include "model/te/siglip_vision.h"
#include "test_model/clip_vision.h"
#include "test_model/siglip_vision.h"

namespace {

const std::string kPrefix = "cond_stage_model.transformer.vision_model";

using Memory = qd_test::MemoryRunner<SiglipVisionRunner>;

std::unique_ptr<SiglipVisionRunner> make_runner(ggml_backend_t backend,
                                                const OrderedMap<std::string, TensorStorage>& dir,
                                                std::shared_ptr<qd_test::ResidentWeights> weights) {
    return std::make_unique<SiglipVisionRunner>(backend, dir, kPrefix, weights);
}

std::vector<qd_test::TestModelTensor> tower_tensors(const qd_test::SiglipVisionTestSpec& spec) {
    return qd_test::siglip_vision_test_tensors(spec, "cond_stage_model.transformer.");
}

qd_test::SiglipVisionTestSpec wide_spec() {
    qd_test::SiglipVisionTestSpec s;
    s.hidden       = 144;  // two heads of 72
    s.intermediate = 96;
    s.layers       = 1;
    s.patch        = 4;
    s.grid         = 5;
    return s;
}

// Every patch token after the post-norm, within 1e-3 of the largest
// magnitude (F32 weights; F16 matrices within 1e-2), for a tower with heads of
// 64 and one with heads of 72.
TEST(SiglipVision, MatchesReference) {
    struct Case {
        const char* fixture;
        qd_test::SiglipVisionTestSpec spec;
    };
    qd_test::SiglipVisionTestSpec narrow;
    narrow.head = false;  // the pooling head is not part of the tower
    qd_test::SiglipVisionTestSpec wide = wide_spec();
    wide.head                          = false;
    for (const Case& c : {Case{"tower_64", narrow}, Case{"tower_144", wide}}) {
        for (bool f16 : {false, true}) {
            qd_test::SiglipVisionTestSpec spec = c.spec;
            spec.f16                           = f16;
            Memory tower(tower_tensors(spec), kPrefix, make_runner);
            ASSERT_TRUE(tower.runner->ok()) << c.fixture;
            const int64_t size = int64_t(spec.patch) * spec.grid;
            EXPECT_EQ(tower.runner->config.image_size, size) << c.fixture;
            const sd::Tensor<float> out =
                tower.runner->compute(2, qd_test::fixture_input("siglip.pixels", {size, size, 3, 1}));
            const qd_test::ReferencePrediction ref =
                qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/siglip/" + c.fixture + ".txt");
            ASSERT_EQ(out.shape(), ref.shape) << c.fixture;
            EXPECT_LE(qd_test::max_abs_diff(out, ref.values), (f16 ? 1e-2 : 1e-3) * ref.peak)
                << c.fixture << (f16 ? " F16" : " F32");
        }
    }
}

// Sizes read from the weights, and weights that make no tower.
// The patch tokens with BF16 matrices and the attention on the BF16 dot
// (the CLIP encoder's) against the same with the F32 attention kernel, heads
// of 64 and of 72: within BF16 rounding of the peak (measured: 2.0e-3 and
// 1.7e-3 of the peak; bound 1e-2). The two must differ: the BF16 form is taken.
TEST(SiglipVision, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    qd_test::SiglipVisionTestSpec narrow;
    narrow.head = false;
    qd_test::SiglipVisionTestSpec wide = wide_spec();
    wide.head                          = false;
    for (qd_test::SiglipVisionTestSpec spec : {narrow, wide}) {
        SCOPED_TRACE(spec.hidden);
        spec.f16 = true;
        Memory tower(tower_tensors(spec), kPrefix,
                     [](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
                        std::shared_ptr<qd_test::ResidentWeights> w) {
                         return make_runner(b, qd_test::half_as(dir, GGML_TYPE_BF16), w);
                     });
        ASSERT_TRUE(tower.runner->ok());
        const int64_t size            = int64_t(spec.patch) * spec.grid;
        const sd::Tensor<float> pixels = qd_test::fixture_input("siglip.pixels", {size, size, 3, 1});
        const auto c = qd_test::bf16_attention_change([&] { return tower.runner->compute(2, pixels); });
        ASSERT_EQ(c.on.shape(), c.off.shape());
        qd_test::expect_bf16_attention_near(c, 1e-2, "SigLIP " + std::to_string(spec.hidden) + " wide, BF16 matrices",
                                            "max_abs_diff_over_peak_" + std::to_string(spec.hidden));
    }
}

TEST(SiglipVision, DetectsFromWeights) {
    using Tensors = std::vector<qd_test::TestModelTensor>;
    auto rename = [](const std::string& from, const std::string& to) {
        return [from, to](Tensors& t) {
            for (auto& x : t)
                if (x.name.find(from) != std::string::npos) x.name.replace(x.name.find(from), from.size(), to);
        };
    };
    auto reshape = [](const std::string& name, std::vector<int64_t> shape) {
        return [name, shape](Tensors& t) {
            for (auto& x : t)
                if (x.name.find(name) != std::string::npos) x.torch_shape = shape;
        };
    };
    struct Case {
        const char* what;
        qd_test::SiglipVisionTestSpec spec;
        std::function<void(Tensors&)> edit;
        int64_t hidden, heads, layers, image, inner;  // hidden 0: refused
        const char* message;
    };
    qd_test::SiglipVisionTestSpec odd_width;
    odd_width.hidden = 100;
    const Case cases[] = {
        {"published layout with its pooling head", {}, [](Tensors&) {}, 64, 1, 2, 48, 128, ""},
        {"heads of 72", wide_spec(), [](Tensors&) {}, 144, 2, 1, 20, 96, ""},
        {"layers numbered 0 and 2", {}, rename("encoder.layers.1.", "encoder.layers.2."), 0, 0, 0, 0, 0,
         "layer 1 has no feed-forward"},
        {"width of no whole heads", odd_width, [](Tensors&) {}, 0, 0, 0, 0, 0, "not a whole number of heads"},
        {"positions of no square grid", {}, reshape("position_embedding.weight", {35, 64}), 0, 0, 0, 0, 0,
         "square grid"},
        {"no position table", {}, rename("position_embedding.weight", "position_embedding.table"), 0, 0, 0, 0, 0,
         "no patch or position embedding"},
        {"layer without a number", {}, rename("encoder.layers.1.", "encoder.layers.x."), 0, 0, 0, 0, 0,
         "has no layer number"},
        {"grey patch kernel", {}, reshape("patch_embedding.weight", {64, 1, 8, 8}), 0, 0, 0, 0, 0,
         "patch kernel"},
    };
    for (const Case& c : cases) {
        Tensors t = tower_tensors(c.spec);
        c.edit(t);
        const auto dir = qd_test::directory_of(t);
        EXPECT_TRUE(is_siglip_vision(dir, kPrefix + ".")) << c.what;
        SiglipVisionConfig config;
        const std::string error = config.detect_from_weights(dir, kPrefix + ".");
        if (c.hidden == 0) {
            EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
            qd_test::ErrorLog log;
            ggml_backend_t backend = ggml_backend_cpu_init();
            {
                SiglipVisionRunner runner(backend, dir, kPrefix);
                EXPECT_FALSE(runner.ok()) << c.what;
                EXPECT_TRUE(runner.compute(1, sd::Tensor<float>({48, 48, 3, 1})).empty()) << c.what;
            }
            ggml_backend_free(backend);
            EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
            continue;
        }
        EXPECT_EQ(error, "") << c.what;
        EXPECT_EQ(config.hidden_size, c.hidden) << c.what;
        EXPECT_EQ(config.num_heads, c.heads) << c.what;
        EXPECT_EQ(config.num_layers, c.layers) << c.what;
        EXPECT_EQ(config.image_size, c.image) << c.what;
        EXPECT_EQ(config.intermediate_size, c.inner) << c.what;
    }
    // A CLIP tower (class token) is not taken for a SigLIP one.
    EXPECT_FALSE(is_siglip_vision(
        qd_test::directory_of(qd_test::clip_vision_test_tensors({}, "cond_stage_model.transformer.")),
        kPrefix + "."));
}

// Inputs of another size, channel count or batch fail with a message.
TEST(SiglipVision, RejectedInputsFail) {
    qd_test::SiglipVisionTestSpec spec;
    spec.head = false;
    Memory tower(tower_tensors(spec), kPrefix, make_runner);
    const std::vector<std::vector<int64_t>> shapes = {{40, 40, 3, 1}, {48, 48, 4, 1}, {48, 48, 3, 2}, {48, 48}};
    for (const auto& shape : shapes) {
        qd_test::ErrorLog log;
        EXPECT_TRUE(tower.runner->compute(2, sd::Tensor<float>(shape)).empty()) << shape.size();
        EXPECT_TRUE(log.has("must be one 48 x 48 image")) << log.text();
    }
}

// The tower's square input: an image of that size maps to 2 x - 1 exactly;
// grey repeats its channel and alpha is dropped; other sizes are resized to
// the square (a flat image stays flat).
TEST(SiglipVision, PreparesImages) {
    qd_test::SiglipVisionTestSpec spec;
    spec.head = false;
    Memory tower(tower_tensors(spec), kPrefix, make_runner);
    struct Case {
        int64_t w, h, c;
        bool flat;
    };
    for (const Case& c : {Case{48, 48, 3, false}, Case{48, 48, 1, false}, Case{48, 48, 4, false},
                          Case{96, 32, 3, true}, Case{20, 30, 3, true}}) {
        // Flat planes on 8-bit levels (start images are 8-bit): resizing
        // keeps them; the image of the tower's size is taken as it is.
        auto flat_level = [](int64_t channel) { return float(64 + 64 * channel) / 255.f; };
        sd::Tensor<float> image({c.w, c.h, c.c, 1});
        for (int64_t i = 0; i < image.numel(); i++) {
            image.data()[i] = c.flat ? flat_level(i / (c.w * c.h)) : float((i * 37) % 101) / 100.f;
        }
        const sd::Tensor<float> px = tower.runner->preprocess(image);
        ASSERT_EQ(px.shape(), (std::vector<int64_t>{48, 48, 3, 1})) << c.w << "x" << c.h << "x" << c.c;
        const int64_t plane = 48 * 48;
        double worst        = 0;
        for (int64_t ch = 0; ch < 3; ch++) {
            const int64_t from = c.c >= 3 ? ch : 0;
            for (int64_t i = 0; i < plane; i++) {
                const float in = c.flat ? flat_level(from) : image.data()[from * plane + i];
                worst = std::max(worst, std::fabs(double(px.data()[ch * plane + i]) - double(in * 2.f - 1.f)));
            }
        }
        EXPECT_LE(worst, c.flat ? 1e-6 : 0.0) << c.w << "x" << c.h << "x" << c.c;
    }
    EXPECT_TRUE(tower.runner->preprocess(sd::Tensor<float>()).empty());
}

// Start images of other sizes (one axis growing, both shrinking past 2x)
// give the pixels transformers' SiglipImageProcessor gives
// (tools/ref/ref_siglip_vision.py, same pixel formula), so the features equal
// the image-to-video pipeline's.
TEST(SiglipVision, PreparesImagesAsTheImageProcessor) {
    qd_test::SiglipVisionTestSpec spec;
    spec.head = false;
    Memory tower(tower_tensors(spec), kPrefix, make_runner);
    ASSERT_EQ(tower.runner->config.image_size, 48);
    auto pixel = [](int64_t x, int64_t y, int64_t c) { return (x * x * 7 + y * 13 + c * 101 + x * y * 3) % 256; };
    for (const char* name : {"prepared_70x37", "prepared_150x101"}) {
        SCOPED_TRACE(name);
        std::ifstream in(std::string(QD_FIXTURES) + "/siglip/" + name + ".txt");
        int64_t w = 0, h = 0;
        std::string hex;
        ASSERT_TRUE(in >> w >> h >> hex);
        ASSERT_EQ(hex.size(), size_t(48 * 48 * 3 * 2));
        sd::Tensor<float> image({w, h, 3, 1});
        for (int64_t c = 0; c < 3; c++)
            for (int64_t y = 0; y < h; y++)
                for (int64_t x = 0; x < w; x++) image.data()[x + w * (y + h * c)] = float(pixel(x, y, c)) / 255.f;
        const sd::Tensor<float> px = tower.runner->preprocess(image);
        ASSERT_EQ(px.shape(), (std::vector<int64_t>{48, 48, 3, 1}));
        double worst = 0;
        int off      = 0;
        for (int64_t i = 0; i < px.numel(); i++) {
            const double level = double(std::stoi(hex.substr(size_t(2 * i), 2), nullptr, 16));
            const double d     = std::fabs(double(px.data()[i]) - (level / 255.0 * 2.0 - 1.0));
            worst              = std::max(worst, d);
            off += d > 1e-6 ? 1 : 0;
        }
        EXPECT_LE(worst, 1e-6) << off << " of " << px.numel() << " values differ";
    }
}

}  // namespace
