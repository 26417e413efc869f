// MiniMax H3's audio autoencoder at narrow widths (the test seam): encode and
// decode against diffusers' AutoencoderKLMiniMaxH3Audio on the same fixture
// weights (tools/ref/ref_minimax_h3_audio_vae.py), the one-second shapes, the
// independence of the two audio channels, causal attention, and the inputs
// the runner refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "audio_vae/audio_test_util.h"
#include "common/bf16_attention.h"
#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-cpu.h"
#include "model/vae/minimax_h3_audio_vae.h"
#include "loading/model_manager.h"
#include "test_model/audio_vae.h"

namespace {

using namespace MiniMaxH3;
using namespace qd_audio_test;

const qd_test::EngineLogToStderr g_log_to_stderr;

const std::string kFixtures = std::string(QD_FIXTURES) + "/minimax_h3_audio_vae/";

// The widths the weight file is written with. The Loaded constructor sets the same three numbers
// for the runner; change both together, or the runner's layers no longer fit the weights in the
// file.
qd_test::MiniMaxH3AudioSizes narrow() {
    qd_test::MiniMaxH3AudioSizes s;
    s.encoder_dim = 2;
    s.latent_dim  = 512;
    s.decoder_dim = 128;
    return s;
}

// The narrow set written, loaded and registered; the file lives as long as
// the runner (weights are read when a graph first needs them). wtype: the
// weight type every weight loads in (GGML_TYPE_COUNT: as stored).
struct Loaded {
    std::string path;
    std::shared_ptr<ModelManager> mm;
    std::shared_ptr<MiniMaxH3::AudioVAERunner> vae;
    bool ok = false;

    // Writes the file, sets the narrow sizes for the time the runner is built, then loads and
    // registers. Any step that fails leaves ok false, which tests must check before they use vae.
    explicit Loaded(ggml_type wtype = GGML_TYPE_COUNT) {
        // The weight type is part of the name because a BF16 set can exist while the shared one
        // from loaded() is still alive. With one common name the second would overwrite the
        // first's file and delete it when done.
        path = ::testing::TempDir() + "qd_minimax_audio_" + std::to_string(getpid()) +
               (wtype == GGML_TYPE_COUNT ? "" : std::string("_") + ggml_type_name(wtype)) + ".safetensors";
        std::string error;
        if (!qd_test::write_minimax_h3_audio_vae(path, qd_test::TestModelFormat::Safetensors, narrow(), &error)) {
            // ADD_FAILURE records the error without leaving the function; GoogleTest's ASSERT
            // macros cannot be used in a constructor. This return comes before the sizes are
            // changed, so there is nothing to reset.
            ADD_FAILURE() << error;
            return;
        }
        minimax_h3_audio_sizes_testing::Sizes s;
        s.encoder_dim = 2;
        s.latent_dim  = 512;
        s.decoder_dim = 128;
        // The sizes are global state, so they have to be in place before the runner is constructed
        // below.
        minimax_h3_audio_sizes_testing::set_sizes(s);
        mm = std::make_shared<ModelManager>();
        if (mm->loader.init_from_file_and_convert_name(path, "", VERSION_MINIMAX_H3)) {
            if (wtype != GGML_TYPE_COUNT) {
                // Must come before the runner is built, since the runner is given the loader's
                // tensor map.
                mm->loader.set_wtype_override(wtype, "");
            }
            vae = std::make_shared<MiniMaxH3::AudioVAERunner>(cpu(), mm->loader.tensor_storage_map, "", mm);
            std::map<std::string, ggml_tensor*> params;
            vae->get_param_tensors(params);
            ok = mm->register_param_tensors("audio VAE", params, ModelManager::Resident, cpu(), cpu()) &&
                 mm->validate_registered_tensors();
        }
        // Reached whether or not the file loaded, so the narrow sizes never leak into a runner
        // that another test builds later.
        minimax_h3_audio_sizes_testing::reset();
    }
    ~Loaded() {
        mm.reset();
        vae.reset();
        std::remove(path.c_str());
    }
};

// Built on first use and then shared by the tests that call it, which saves writing and loading
// the weights for each. If building failed, each of those tests fails at its own check of ok.
Loaded& loaded() {
    static Loaded l;
    return l;
}

// Compares the tensors the writer produces with those the reference script listed, so that a
// difference in the weights shows up here and not as an unexplained waveform error.
TEST(MiniMaxH3AudioVae, WriterListsTheReferenceWeights) {
    const auto ref = read_listing(kFixtures + "tensors.txt");
    ASSERT_FALSE(ref.empty());
    EXPECT_EQ(listing_of(qd_test::minimax_h3_audio_vae_test_tensors(narrow())), ref);
}

TEST(MiniMaxH3AudioVae, EncodeAndDecodeMatchDiffusers) {
    Loaded& l = loaded();
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.vae->get_desc(), "minimax_h3_audio_vae");
    EXPECT_EQ(l.vae->output_sample_rate(), 32000);
    EXPECT_EQ(l.vae->input_sample_rate(), 32000);
    // One row per direction. The shapes show the fixed ratio of 800 samples to a latent frame:
    // 1600 samples encode to 2 frames, 3 frames decode to 2400 samples.
    struct Case {
        const char* label;
        bool encode;
        std::vector<int64_t> in_shape;
        const char* input;
        const char* file;
        std::vector<int64_t> out_shape;
    } cases[] = {
        {"encode 1600 samples", true, {1600, 2, 1, 1}, "minimax_audio_wave", "encode.bin", {2, 2, 32, 1}},
        {"decode 3 frames", false, {3, 2, 32, 1}, "minimax_audio_latent", "decode.bin", {2400, 2, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const sd::Tensor<float> x = qd_test::fixture_input(c.input, c.in_shape);
        LogLines log;
        const sd::Tensor<float> y = c.encode ? l.vae->encode(1, x) : l.vae->decode(1, x);
        // ASSERT, not EXPECT: the comparison with the reference below needs as many values as the
        // reference holds. The captured log is printed because a refusal gives an empty tensor and
        // its reason only there.
        ASSERT_EQ(y.shape(), c.out_shape) << log.seen;
        EXPECT_TRUE(log.contains(c.encode ? "MiniMax-H3 audio VAE encode completed"
                                          : "MiniMax-H3 audio VAE decode completed"));
        const std::vector<float> ref = qd_test::read_f32_file(kFixtures + c.file);
        const double err = relative_error(y, ref);
        std::printf("%s: error %.3g of the largest magnitude %.3g\n", c.label, err, qd_test::max_abs(ref));
        // Relative to the reference's largest magnitude, so the same bound serves for latents and
        // for waveforms although their scales differ.
        EXPECT_LT(err, 1e-3);
    }
}

// With BF16 weights the encoder's causal attention between the BF16 fused
// qkv projection's queries and keys runs on the BF16 dot, against the same
// encoder with the F32 attention kernel. The two must differ (the BF16
// form is taken) by no more than BF16 rounding of the output's peak
// (measured: 4.6e-4 of the peak; bound 4e-3, as for the KL decoder).
TEST(MiniMaxH3AudioVae, BF16AttentionStaysNearF32Attention) {
    // Without a BF16 dot both runs would take the F32 path and come out equal, and the demand that
    // they differ could not be met.
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    // A set of its own: the shared one holds its weights as stored, and the weight type is chosen
    // at loading.
    Loaded l(GGML_TYPE_BF16);
    ASSERT_TRUE(l.ok);
    const sd::Tensor<float> x = qd_test::fixture_input("minimax_audio_wave", {1600, 2, 1, 1});
    // The helper calls the encoder with the BF16 kernel off and on and returns both results, so
    // the lambda must do the complete encode and depend on nothing that changes between calls.
    const auto c = qd_test::bf16_attention_change([&] { return l.vae->encode(1, x); });
    ASSERT_EQ(c.off.shape(), (std::vector<int64_t>{2, 2, 32, 1}));
    ASSERT_EQ(c.on.shape(), c.off.shape());
    qd_test::expect_bf16_attention_near(c, 4e-3, "MiniMax H3 audio encoder, BF16 weights");
}

TEST(MiniMaxH3AudioVae, OneSecondRoundTripKeepsShapesAndChannelsApart) {
    Loaded& l = loaded();
    ASSERT_TRUE(l.ok);
    // Both channels hold the same second of sound.
    sd::Tensor<float> mono = qd_test::fixture_input("minimax_audio_second", {32000, 1, 1, 1});
    // The waveform is planar: channel 0 fills samples 0 to 31999 and channel 1 starts at 32000,
    // which is where the second copy goes.
    sd::Tensor<float> wave({32000, 2, 1, 1});
    std::copy(mono.data(), mono.data() + 32000, wave.data());
    std::copy(mono.data(), mono.data() + 32000, wave.data() + 32000);
    const sd::Tensor<float> z = l.vae->encode(1, wave);
    // One second at 32000 Hz is 32000 / 800 = 40 latent frames.
    ASSERT_EQ(z.shape(), (std::vector<int64_t>{40, 2, 32, 1}));
    for (int64_t c = 0; c < 32; c++) {
        for (int64_t f = 0; f < 40; f++) {
            // Frames vary fastest, then the audio channel, then the latent channel. For c = 1 and
            // f = 5 the two values are at (2 * 40) + 5 = 85 and (3 * 40) + 5 = 125. Equality is
            // exact: the same input through the same weights must not depend on the channel's
            // position.
            ASSERT_EQ(z.data()[(c * 2 + 0) * 40 + f], z.data()[(c * 2 + 1) * 40 + f]);
        }
    }
    const sd::Tensor<float> back = l.vae->decode(1, z);
    ASSERT_EQ(back.shape(), (std::vector<int64_t>{32000, 2, 1, 1}));
    for (int64_t i = 0; i < 32000; i++) {
        ASSERT_LE(std::fabs(back.data()[i]), 1.0f);
        // The same exact comparison after decoding, with channel 1 again 32000 samples further on.
        ASSERT_EQ(back.data()[i], back.data()[32000 + i]);
    }
}

TEST(MiniMaxH3AudioVae, AttentionProjectionIsCausal) {
    Loaded& l = loaded();
    ASSERT_TRUE(l.ok);
    // Changing the last of 4 frames changes only the last output frame.
    auto project = [&](const sd::Tensor<float>& x) {
        // Builds and computes a graph that holds nothing but the pre_block attention projection,
        // so the result is not blurred by the encoder's other layers, which may look at
        // neighbouring frames.
        auto r = l.vae->compute<float>(
            [&]() {
                ggml_cgraph* gf = l.vae->new_graph_custom(65536);
                ggml_tensor* in = l.vae->make_input(x);
                GGMLRunnerContext ctx = l.vae->get_context();
                ggml_build_forward_expand(
                    gf, l.vae->vae.child<AudioAttentionProjection>("pre_block")->forward(&ctx, in));
                return gf;
            },
            1);
        // Brings the result back to three dimensions, so that a trailing batch size of 1 is
        // present for the shape checks below.
        return GGMLRunner::restore_trailing_singleton_dims<float>(std::move(r), 3);
    };
    sd::Tensor<float> x = qd_test::fixture_input("minimax_attention_in", {512, 4, 1});
    const sd::Tensor<float> a = project(x);
    // Frame 3 starts at 3 * 512 = 1536. The first result must be computed before this line, as x
    // is changed in place.
    for (int64_t i = 0; i < 512; i++) x.data()[3 * 512 + i] += 0.5f;
    const sd::Tensor<float> b = project(x);
    ASSERT_EQ(a.shape(), (std::vector<int64_t>{32, 4, 1}));
    ASSERT_EQ(b.shape(), a.shape());
    for (int64_t f = 0; f < 4; f++) {
        // The largest change over the frame's 32 output values.
        double d = 0;
        for (int64_t c = 0; c < 32; c++) d = std::max(d, static_cast<double>(std::fabs(a.data()[f * 32 + c] - b.data()[f * 32 + c])));
        if (f < 3) {
            // Exactly zero: earlier frames must not see the later one at all, not even faintly.
            EXPECT_EQ(d, 0.0) << "frame " << f;
        } else {
            // Shows that the change did reach the output; otherwise a projection that ignored its
            // input would pass the zero checks.
            EXPECT_GT(d, 0.0);
        }
    }
}

TEST(MiniMaxH3AudioVae, RefusesInputsOfAnotherShape) {
    Loaded& l = loaded();
    ASSERT_TRUE(l.ok);
    // Each shape breaks one rule and keeps the others where it can. 1000 samples are one frame of
    // 800 and a remainder; 800 samples with three channels are a whole frame, so only the channel
    // count is wrong; 0 is a multiple of 800 and needs a rule of its own.
    struct Case {
        const char* label;
        bool encode;
        std::vector<int64_t> shape;
    } cases[] = {
        {"mono waveform", true, {1600, 1, 1, 1}},
        {"not whole frames", true, {1000, 2, 1, 1}},
        {"empty waveform", true, {0, 2, 1, 1}},
        {"three channels", true, {800, 3, 1, 1}},
        {"latent of 16 channels", false, {3, 2, 16, 1}},
        {"mono latent", false, {3, 1, 32, 1}},
        {"no frame", false, {0, 2, 32, 1}},
        {"batch of two", false, {3, 2, 32, 2}},
        {"six dimensions", false, {3, 2, 32, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogLines log;
        const sd::Tensor<float> x(c.shape);
        EXPECT_TRUE((c.encode ? l.vae->encode(1, x) : l.vae->decode(1, x)).empty());
        // One message per direction covers all reasons, so a wrong length is also reported as a
        // waveform that is not stereo.
        EXPECT_TRUE(log.contains(c.encode ? "the waveform is not stereo" : "the latent is not"));
    }
}

}  // namespace
