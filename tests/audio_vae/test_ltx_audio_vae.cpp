// The LTX audio autoencoder: the configuration read from the weights, the
// refusal of weights that would build a broken decoder or vocoder, and the
// whole decode (decoder, vocoder, bandwidth extension) against diffusers'
// AutoencoderKLLTX2Audio with LTX2Vocoder / LTX2VocoderWithBWE on the same
// fixture weights (tools/ref/ref_ltx_audio_vae.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "audio_vae/audio_test_util.h"
#include "common/memory_model.h"
#include "common/source_paths.h"
#include "core/platform/util.h"
#include "ggml-cpu.h"
#include "model/vae/ltx_audio_vae.h"
#include "loading/model_manager.h"
#include "test_model/audio_vae.h"

namespace {

using namespace LTXV;

const qd_test::EngineLogToStderr g_log_to_stderr;
using qd_test::LtxAudioVaeSizes;
using namespace qd_audio_test;

// Ends in a slash, so a folder such as "base/tensors.txt" or a file name such as "t3.bin" is
// appended directly.
const std::string kFixtures = std::string(QD_FIXTURES) + "/ltx_audio_vae/";

// Turns a set of sizes straight into the name-to-tensor directory that detection reads. No weight
// file is written for this, so the configuration tests run on names and shapes alone.
OrderedMap<std::string, TensorStorage> directory_of(const LtxAudioVaeSizes& sizes) {
    return qd_test::directory_of(qd_test::ltx_audio_vae_test_tensors(sizes));
}

// ------------------------------------------------------------------ detection

TEST(LtxAudioVaeConfig, ReadsSizesFromTheWeights) {
    // Differs from the default sizes in each field set here, so a detector that merely returned
    // the values of the tiny set would fail. Only the last up-sampling kernel changes (4 to 6),
    // which also shows that the kernels are read stage by stage.
    LtxAudioVaeSizes wide;
    wide.base_channels  = 16;
    wide.ch_mult        = {1, 2};
    wide.num_res_blocks = 1;
    wide.vocoder_width  = 128;
    wide.ups_kernels    = {11, 4, 4, 4, 4, 6};
    // Keeps the tiny set's sizes and only adds the bandwidth extension, so the third case differs
    // from the first in has_bwe and in the rate alone.
    LtxAudioVaeSizes bwe;
    bwe.bwe = true;
    struct Case {
        const char* label;
        LtxAudioVaeSizes sizes;
        int base;
        std::vector<int> mult;
        int res_blocks;
        int vocoder_width;
        std::vector<int> ups;
        bool has_bwe;
        // The expected output rate: the bandwidth extension triples the vocoder's 16000 to 48000.
        int rate;
    } cases[] = {
        {"tiny set", LtxAudioVaeSizes{}, 8, {1, 2, 4}, 2, 64, {11, 4, 4, 4, 4, 4}, false, 16000},
        {"two levels, one block, wider vocoder", wide, 16, {1, 2}, 1, 128, {11, 4, 4, 4, 4, 6}, false, 16000},
        {"bandwidth extension", bwe, 8, {1, 2, 4}, 2, 64, {11, 4, 4, 4, 4, 4}, true, 48000},
    };
    // Each case runs the check before the detection, because detection itself has no way to
    // refuse: an empty string from check_weights is what says that the detected sizes can be used.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto map = directory_of(c.sizes);
        EXPECT_EQ(LTXAudioVAEConfig::check_weights(map, ""), "");
        LTXAudioVAEConfig cfg = LTXAudioVAEConfig::detect_from_weights(map, "");
        EXPECT_EQ(cfg.latent_channels, 8);
        // The latent statistics cover channels times bins, here 8 * 16 = 128. These four values
        // are the same for all cases; mel_bins stays 64 with two levels as with three, so it must
        // not be derived from the number of levels.
        EXPECT_EQ(cfg.latent_frequency_bins, 16);
        EXPECT_EQ(cfg.mel_bins, 64);
        EXPECT_EQ(cfg.audio_channels, 2);
        EXPECT_EQ(cfg.base_channels, c.base);
        EXPECT_EQ(cfg.ch_mult, c.mult);
        EXPECT_EQ(cfg.num_res_blocks, c.res_blocks);
        EXPECT_EQ(cfg.upsample_initial_channel, c.vocoder_width);
        EXPECT_EQ(cfg.upsample_kernel_sizes, c.ups);
        EXPECT_EQ(cfg.resblock_kernel_sizes, (std::vector<int>{3, 7, 11}));
        EXPECT_EQ(cfg.has_bwe, c.has_bwe);
        EXPECT_EQ(cfg.output_sample_rate(), c.rate);
    }
}

// Reversing the list puts the tensors of the highest level first. Multipliers collected in the
// order of arrival would come out as {4, 2, 1}; they have to be placed by the level number in the
// tensor name.
TEST(LtxAudioVaeConfig, LevelsListedOutOfOrderGiveMultipliersInLevelOrder) {
    auto tensors = qd_test::ltx_audio_vae_test_tensors(LtxAudioVaeSizes{});
    std::reverse(tensors.begin(), tensors.end());
    const auto map = qd_test::directory_of(tensors);
    LTXAudioVAEConfig cfg = LTXAudioVAEConfig::detect_from_weights(map, "");
    EXPECT_EQ(cfg.base_channels, 8);
    EXPECT_EQ(cfg.ch_mult, (std::vector<int>{1, 2, 4}));
}

// Weights that detection cannot turn into a working network: refused with
// a reason, and where detection stops the later fields keep their defaults.
TEST(LtxAudioVaeConfig, RefusesWeightsThatBuildABrokenNetwork) {
    // The untouched configuration, which the first case compares with to see which fields a
    // stopped detection has left alone.
    const LTXAudioVAEConfig defaults;
    // A case breaks the weights in one or both of two ways: sizes changes the request before the
    // tensors are generated, edit changes the generated list. Either may be null. The reason is
    // only a part of the expected message, and also holds further checks on the detected
    // configuration where a case needs them.
    struct Case {
        const char* label;
        std::function<void(LtxAudioVaeSizes&)> sizes;
        std::function<void(std::vector<qd_test::TestModelTensor>&)> edit;
        const char* reason;
        std::function<void(const LTXAudioVAEConfig&)> also;
    } cases[] = {
        {"130 statistics over 8 channels", [](LtxAudioVaeSizes& s) { s.statistics = 130; }, nullptr,
         "130 latent statistics",
         [&](const LTXAudioVAEConfig& c) {
             // 130 statistics cannot be shared out evenly over 8 channels (130 / 8 = 16.25).
             // Detection stops there, so the bins read 16 and the decoder and vocoder fields still
             // hold their defaults.
             EXPECT_EQ(c.latent_frequency_bins, 16);
             EXPECT_EQ(c.mel_bins, 64);
             EXPECT_EQ(c.ch_mult, defaults.ch_mult);
             EXPECT_EQ(c.base_channels, defaults.base_channels);
             EXPECT_EQ(c.upsample_kernel_sizes, defaults.upsample_kernel_sizes);
         }},
        {"mono decoder output", [](LtxAudioVaeSizes& s) { s.audio_channels = 1; }, nullptr, "stereo", nullptr},
        {"mono vocoder", [](LtxAudioVaeSizes& s) { s.vocoder_channels = 1; }, nullptr, "stereo", nullptr},
        {"five vocoder stages for six rates", [](LtxAudioVaeSizes& s) { s.ups_kernels = {11, 4, 4, 4, 4}; },
         nullptr, "5 up-sampling stages",
         [](const LTXAudioVAEConfig& c) {
             // The kernels found so far are kept, five of them, so the size of this list shows
             // where detection stopped.
             EXPECT_FALSE(c.has_bwe);
             EXPECT_EQ(c.upsample_kernel_sizes.size(), 5u);
         }},
        {"bandwidth extension after a stopped detection",
         [](LtxAudioVaeSizes& s) {
             // The same five stages as above, now with bandwidth extension tensors in the set. The
             // vocoder stops detection before the extension is looked at, so has_bwe must stay
             // false although its weights are there.
             s.ups_kernels = {11, 4, 4, 4, 4};
             s.bwe         = true;
         },
         nullptr, "5 up-sampling stages", [](const LTXAudioVAEConfig& c) { EXPECT_FALSE(c.has_bwe); }},
        {"one residual block per stage", [](LtxAudioVaeSizes& s) { s.res_kernels = {3}; }, nullptr, "residual blocks",
         nullptr},
        {"no level-0 block", nullptr,
         [](std::vector<qd_test::TestModelTensor>& t) {
             // remove_if moves the kept tensors to the front and erase cuts off the rest; without
             // the erase the list would keep its old length with leftover entries at the end.
             t.erase(std::remove_if(t.begin(), t.end(),
                                    [](const qd_test::TestModelTensor& x) {
                                        // rfind with position 0 tests for a prefix. The dot after
                                        // the 0 limits the match to level 0, so the other levels
                                        // stay and only the first one is absent.
                                        return x.name.rfind("audio_vae.decoder.up.0.", 0) == 0;
                                    }),
                     t.end());
         },
         "no residual block", nullptr},
        {"no up level", nullptr,
         [](std::vector<qd_test::TestModelTensor>& t) {
             t.erase(std::remove_if(t.begin(), t.end(),
                                    [](const qd_test::TestModelTensor& x) {
                                        // With no level number in the prefix this matches the
                                        // tensors of all levels, unlike the case above.
                                        return x.name.rfind("audio_vae.decoder.up.", 0) == 0;
                                    }),
                     t.end());
         },
         "no up level", nullptr},
        {"a level that is not a number", nullptr,
         [](std::vector<qd_test::TestModelTensor>& t) {
             // Copies a tensor that is already in the list, so its shape and type are ordinary
             // ones and the name is the only thing to object to.
             qd_test::TestModelTensor x = t.front();
             x.name = "audio_vae.decoder.up.x.block.0.conv1.conv.weight";
             t.push_back(x);
         },
         "not a level number", nullptr},
        {"a gap in the levels", nullptr,
         [](std::vector<qd_test::TestModelTensor>& t) {
             for (auto& x : t) {
                 // The tiny set has levels 0, 1 and 2. Renaming 1 to 5 leaves 0, 2 and 5: still
                 // three levels, but not numbered 0 to 2 without a gap.
                 const std::string p = "audio_vae.decoder.up.1.";
                 if (x.name.rfind(p, 0) == 0) x.name = "audio_vae.decoder.up.5." + x.name.substr(p.size());
             }
         },
         "not numbered", nullptr},
        {"no vocoder output layer", nullptr,
         [](std::vector<qd_test::TestModelTensor>& t) {
             t.erase(std::remove_if(t.begin(), t.end(),
                                    [](const qd_test::TestModelTensor& x) {
                                        // An exact match, so just this one weight goes and the
                                        // rest of the vocoder remains.
                                        return x.name == "vocoder.vocoder.conv_post.weight";
                                    }),
                     t.end());
         },
         "lack", nullptr},
        {"bandwidth extension without its mel basis", [](LtxAudioVaeSizes& s) { s.bwe = true; },
         [](std::vector<qd_test::TestModelTensor>& t) {
             t.erase(std::remove_if(t.begin(), t.end(),
                                    [](const qd_test::TestModelTensor& x) {
                                        // This case uses both hooks: the sizes first add the
                                        // extension's tensors, then the edit takes its mel basis
                                        // out again. Without the first step there would be nothing
                                        // to remove and the weights would be accepted.
                                        return x.name == "vocoder.mel_stft.mel_basis";
                                    }),
                     t.end());
         },
         "mel or STFT basis", nullptr},
    };
    // The order matters: sizes are changed, then the tensors are generated, then the list is
    // edited, and only then is the directory built from it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LtxAudioVaeSizes sizes;
        if (c.sizes) c.sizes(sizes);
        auto tensors = qd_test::ltx_audio_vae_test_tensors(sizes);
        if (c.edit) c.edit(tensors);
        const auto map = qd_test::directory_of(tensors);
        const std::string why = LTXAudioVAEConfig::check_weights(map, "");
        // Searches for the reason as a part of the message, so the rest of the wording may change.
        // An empty string, meaning accepted weights, fails here too.
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        // Detection is run even though the weights are refused: it still returns a configuration,
        // partly filled, and the extra checks look at that.
        if (c.also) c.also(LTXAudioVAEConfig::detect_from_weights(map, ""));
        LogLines log;
        // The factory must refuse on its own, with a null pointer and a logged line, for callers
        // that never ran check_weights. A caller therefore has to test the pointer, as
        // LoadedAudioVae does below.
        EXPECT_EQ(LTXAudioVAERunner::create(cpu(), map, "", std::make_shared<ModelManager>()), nullptr);
        EXPECT_TRUE(log.contains("cannot build the LTX audio autoencoder"));
    }
}

// ------------------------------------------------------------------ whole decode

struct LoadedAudioVae {
    std::shared_ptr<ModelManager> mm;
    std::shared_ptr<LTXAudioVAERunner> vae;
    // Becomes true only when reading, building, registering and validating have all succeeded. A
    // test must assert it before it touches vae, which is null after an early return.
    bool ok = false;

    // Reads the file's directory, builds the runner from it, then hands the runner's parameter
    // tensors to the manager. The tensor map must be filled before create, which takes the sizes
    // from it.
    explicit LoadedAudioVae(const std::string& path) {
        mm = std::make_shared<ModelManager>();
        if (!mm->loader.init_from_file_and_convert_name(path, "", VERSION_LTXAV)) {
            return;
        }
        vae = LTXAudioVAERunner::create(cpu(), mm->loader.tensor_storage_map, "", mm);
        if (!vae) {
            return;
        }
        std::map<std::string, ggml_tensor*> params;
        vae->get_param_tensors(params);
        // The && keeps the order: validation runs only if registration succeeded.
        ok = mm->register_param_tensors("audio VAE", params, ModelManager::Resident, cpu(), cpu()) &&
             mm->validate_registered_tensors();
    }
    // Releases this struct's reference to the manager first, then the runner. Without the explicit
    // resets the members would go in reverse order of declaration, the runner first.
    ~LoadedAudioVae() {
        mm.reset();
        vae.reset();
    }
};

// The name is used three times: as the suffix of the test, in the temporary weight file and as the
// reference file "<name>.bin". It may hold only letters, digits and underscores, as GoogleTest
// requires of parameter names.
struct RefCase {
    const char* name;
    int64_t frames;
    bool bwe;
};

class LtxAudioVaeReference : public ::testing::TestWithParam<RefCase> {};

// Guards the comparison below: the reference waveforms mean something only if the C++ writer
// produces the same tensors as the reference script listed. The listing depends on bwe alone, so
// t3 and t1 check the same one.
TEST_P(LtxAudioVaeReference, WriterListsTheReferenceWeights) {
    const RefCase& c = GetParam();
    LtxAudioVaeSizes sizes;
    sizes.bwe = c.bwe;
    const auto ref = read_listing(kFixtures + (c.bwe ? "bwe" : "base") + "/tensors.txt");
    ASSERT_FALSE(ref.empty());
    EXPECT_EQ(listing_of(qd_test::ltx_audio_vae_test_tensors(sizes)), ref);
}

TEST_P(LtxAudioVaeReference, DecodeMatchesDiffusers) {
    const RefCase& c = GetParam();
    LtxAudioVaeSizes sizes;
    sizes.bwe = c.bwe;
    // The process id and the case name keep test processes that run side by side from writing to
    // the same file.
    const std::string path =
        ::testing::TempDir() + "qd_ltx_audio_" + std::to_string(getpid()) + "_" + c.name + ".safetensors";
    std::string error;
    ASSERT_TRUE(qd_test::write_ltx_audio_vae(path, qd_test::TestModelFormat::Safetensors, sizes, &error)) << error;
    // Declared before the loaded runner and so destroyed after it: the weight file stays on disk
    // for as long as the runner may read from it.
    RemoveAtExit cleanup{path};
    LoadedAudioVae loaded(path);
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.vae->get_desc(), "ltx_audio_vae");
    EXPECT_EQ(loaded.vae->output_sample_rate(), c.bwe ? 48000 : 16000);
    EXPECT_EQ(loaded.vae->input_sample_rate(), loaded.vae->output_sample_rate());
    // The runner only decodes. Asked to encode a stereo waveform of 160 samples, it answers with
    // an empty tensor.
    EXPECT_TRUE(loaded.vae->encode(1, sd::Tensor<float>({160, 2, 1, 1})).empty());

    // Latent layout: 16 frequency bins, frames, 8 channels, batch of one, with the first dimension
    // varying fastest.
    const sd::Tensor<float> z = qd_test::fixture_input("ltx_audio_latent", {16, c.frames, 8, 1});
    LogLines log;
    const sd::Tensor<float> wave = loaded.vae->decode(1, z);
    EXPECT_TRUE(log.contains("ltx audio vae decode completed"));
    // Each latent frame gives 4 spectrogram frames except the first, which gives 1, and each of
    // those gives 160 samples, tripled by the bandwidth extension. So t3 gives 9 * 160 = 1440, t1
    // gives 160 and bwe_t2 gives 5 * 160 * 3 = 2400 samples per channel.
    const int64_t samples = (4 * c.frames - 3) * 160 * (c.bwe ? 3 : 1);
    ASSERT_EQ(wave.shape(), (std::vector<int64_t>{samples, 2, 1, 1})) << log.seen;
    const std::vector<float> ref = qd_test::read_f32_file(kFixtures + c.name + ".bin");
    const double err = relative_error(wave, ref);
    std::printf("%s: waveform error %.3g of the largest magnitude %.3g\n", c.name, err, qd_test::max_abs(ref));
    // The error is relative to the reference's largest magnitude, so a thousandth of the peak is
    // allowed at most. The figure is printed first, so that a slow drift shows while the test
    // still passes.
    EXPECT_LT(err, 1e-3);
    // The waveform must already lie within -1 to 1. ASSERT stops at the first sample outside,
    // rather than reporting thousands.
    for (int64_t i = 0; i < wave.numel(); i++) {
        ASSERT_LE(std::fabs(wave.data()[i]), 1.0f);
    }
}

// t1 is the shortest possible latent, where the formula's 4 * 1 - 3 leaves a single spectrogram
// frame.
INSTANTIATE_TEST_SUITE_P(Cases, LtxAudioVaeReference,
                         ::testing::Values(RefCase{"t3", 3, false}, RefCase{"t1", 1, false},
                                           RefCase{"bwe_t2", 2, true}),
                         [](const ::testing::TestParamInfo<RefCase>& i) { return std::string(i.param.name); });

TEST(LtxAudioVaeRunner, RefusesALatentOfAnotherLayout) {
    const std::string path = ::testing::TempDir() + "qd_ltx_audio_" + std::to_string(getpid()) + "_shape.safetensors";
    std::string error;
    ASSERT_TRUE(qd_test::write_ltx_audio_vae(path, qd_test::TestModelFormat::Safetensors, LtxAudioVaeSizes{}, &error));
    RemoveAtExit cleanup{path};
    LoadedAudioVae loaded(path);
    ASSERT_TRUE(loaded.ok);
    // Each shape breaks the layout {16, frames, 8, 1} in one way: 4 channels, 8 bins, no frames,
    // too few dimensions, too many dimensions.
    const std::vector<std::vector<int64_t>> shapes = {{16, 2, 4, 1}, {8, 2, 8, 1}, {16, 0, 8, 1}, {16, 2}, {16, 2, 8, 1, 1, 1}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(shape_text(s));
        LogLines log;
        EXPECT_TRUE(loaded.vae->decode(1, sd::Tensor<float>(s)).empty());
        EXPECT_TRUE(log.contains("the latent is not"));
        // The completion line is logged for a refused latent as well, so it does not show success.
        // Callers have to look at whether the result is empty.
        EXPECT_TRUE(log.contains("ltx audio vae decode completed"));
    }
}

TEST(LtxAudioVaeRunner, TruncatedFileFailsToLoad) {
    const std::string path = ::testing::TempDir() + "qd_ltx_audio_" + std::to_string(getpid()) + "_cut.safetensors";
    std::string error;
    ASSERT_TRUE(qd_test::write_ltx_audio_vae(path, qd_test::TestModelFormat::Safetensors, LtxAudioVaeSizes{}, &error));
    // Opened at the end (ios::ate), so tellg gives the file size directly.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto size = static_cast<size_t>(in.tellg());
    in.close();
    // Cuts the file to half its length on disk. The beginning is unchanged, so the file still
    // opens and the loss has to be noticed while its contents are read or checked.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size / 2)), 0);
    LoadedAudioVae loaded(path);
    std::remove(path.c_str());
    // Only ok is checked, so it does not matter which loading step reports the cut.
    EXPECT_FALSE(loaded.ok);
}

}  // namespace
