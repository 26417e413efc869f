/*
 * Runs the UNet with AnimateDiff motion modules on the CPU backend and checks the results against
 * stored reference outputs, against the plain UNet and against its own F32 attention. The tests
 * write model files from the fixture listings, and most of them pass these through load, which
 * merges UNet and module tensors in one loader and builds the runner from it, and then through
 * run, which feeds fixed inputs. The last test stops at layout detection and block construction.
 * Loaded objects live in inner scopes, so they are gone before the model files are removed and the
 * backend is freed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/fixture_model.h"
#include "common/source_paths.h"
#include "ggml-cpu.h"
#include "model/diffusion/unet/unet.h"
#include "loading/model_manager.h"

namespace {

// Lies below the UNet's own prefix, so one get_param_tensors call on "model.diffusion_model"
// gathers the parameters of both files.
const char* kMotionPrefix = "model.diffusion_model.motion_module.";

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/animatediff/" + name; }

// Searching backwards from position 0 can match at the start alone, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

using qd_test::max_abs;

// The weight manager is released before the runner whose tensors its
// buffers hold (members go in reverse order).
struct Loaded {
    std::unique_ptr<UNetModelRunner> unet;
    std::shared_ptr<ModelManager> mm;
    // The body runs before any member is destroyed, so runner_done still finds the runner and the
    // manager alive. The pointer is null when load stopped at an assertion before building the
    // runner.
    ~Loaded() {
        if (unet) unet->runner_done();
    }
};

// Opens the UNet and the motion-module file into one loader as context
// setup does; type_rules, when given, are the weight-type rules of the run.
void load(Loaded& l, ggml_backend_t backend, const std::string& unet_path, const std::string& motion_path,
          const char* type_rules = nullptr) {
    l.mm = std::make_shared<ModelManager>();
    // ASSERT_TRUE returns from the enclosing function, which is why load returns void and fills
    // its argument.
    ASSERT_TRUE(l.mm->loader.init_from_file(unet_path, ""));
    if (!motion_path.empty()) {
        ASSERT_TRUE(l.mm->loader.init_from_file(motion_path, kMotionPrefix));
    }
    // The rules go in before the runner is built, because its constructor receives the storage map
    // that describes the weights.
    if (type_rules != nullptr) {
        l.mm->loader.set_wtype_override(GGML_TYPE_COUNT, type_rules);
    }
    l.unet = std::make_unique<UNetModelRunner>(backend, l.mm->loader.tensor_storage_map, "model.diffusion_model",
                                               VERSION_SD1, l.mm);
    std::map<std::string, ggml_tensor*> params;
    l.unet->get_param_tensors(params, "model.diffusion_model");
    // Compares counts, not names: a tensor in the files that the network has no parameter for, or
    // the reverse, shows up as a difference. With an empty motion path this covers the UNet alone.
    EXPECT_EQ(params.size(), l.mm->loader.tensor_storage_map.size());
    ASSERT_TRUE(l.mm->register_param_tensors("Diffusion model", params, ModelManager::Resident, backend, backend));
    ASSERT_TRUE(l.mm->validate_registered_tensors());
}

// The batch size and the declared clip length are separate arguments so that a test can make them
// disagree. A refused computation comes back as an empty optional.
std::optional<sd::Tensor<float>> run(UNetModelRunner& unet, int64_t frames, int num_video_frames) {
    sd::Tensor<float> x = qd_test::fixture_input("input.animatediff.x", {8, 8, 4, frames});
    sd::Tensor<float> ctx = qd_test::fixture_input("input.animatediff.context", {768, 77, 1});
    // One timestep per batch entry, all 500, since the frames of a clip share one noise level.
    sd::Tensor<float> t({frames}, std::vector<float>(static_cast<size_t>(frames), 500.0f));
    return unet.compute(4, x, t, ctx, {}, {}, num_video_frames, {}, 1.0f, {}, 1.0f);
}

struct Case {
    // Ends up in the temporary file names and in the test name, so it must be unique and use just
    // letters, digits and underscores.
    const char* tag;
    bool mid;
    bool f16;
    double tolerance;  // of the largest magnitude
};

class MotionReference : public ::testing::TestWithParam<Case> {};

TEST_P(MotionReference, SixteenFramesMatchDiffusers) {
    const Case& c = GetParam();
    ggml_backend_t backend = ggml_backend_cpu_init();
    // One-dimensional tensors, such as biases, stay in single precision even in the half-precision
    // case.
    auto half = [&](const std::string&, const std::vector<int64_t>& shape) { return c.f16 && shape.size() >= 2; };
    std::string unet_path = qd_test::write_listed_model(std::string(QD_FIXTURES) + "/unet/tensors.txt",
                                                        std::string("ad_unet_") + c.tag, half);
    // The last callback tells which rows to keep. Names are tested as listed, before the loader
    // adds kMotionPrefix, so "mid_block." matches at their start.
    std::string motion_path = qd_test::write_listed_model(
        fixture("motion_tensors.txt"), std::string("ad_motion_") + c.tag, half,
        [&](const std::string& name) { return c.mid || !starts_with(name, "mid_block."); });
    {
        Loaded l;
        load(l, backend, unet_path, motion_path);
        const UNetConfig& cfg = l.unet->unet_config;
        EXPECT_TRUE(cfg.has_motion_module);
        EXPECT_EQ(cfg.has_motion_mid_block, c.mid);
        // The layout comes from the file, not the full-size defaults.
        EXPECT_EQ(cfg.motion.down_channels, (std::vector<int64_t>{32, 64, 128, 128}));
        EXPECT_EQ(cfg.motion.up_channels, (std::vector<int64_t>{128, 128, 64, 32}));
        // Without the middle module there is no tensor to read the width from, so the default of
        // 1280 remains.
        EXPECT_EQ(cfg.motion.mid_channels, c.mid ? 128 : 1280);
        EXPECT_EQ(cfg.motion.pos_encoding_frames, 32);
        auto eps = run(*l.unet, 16, 16);
        ASSERT_TRUE(eps.has_value());
        ASSERT_EQ(eps->shape(), (std::vector<int64_t>{8, 8, 4, 16}));
        // The half-precision case is held to the same reference as its single-precision twin,
        // hence its looser tolerance.
        auto want = qd_test::read_f32_file(fixture(c.mid ? "eps_mid.bin" : "eps_nomid.bin"));
        ASSERT_EQ(want.size(), static_cast<size_t>(eps->numel()));
        double diff = qd_test::max_abs_diff(*eps, want);
        RecordProperty("relative_diff", std::to_string(diff / max_abs(want)));
        // The bound scales with the reference's peak: with a peak of 4, a tolerance of 3e-3 allows
        // an absolute error of 0.012.
        EXPECT_LE(diff, c.tolerance * max_abs(want));
    }
    std::remove(unet_path.c_str());
    std::remove(motion_path.c_str());
    ggml_backend_free(backend);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MotionReference,
                         ::testing::Values(Case{"mid_f32", true, false, 3e-3}, Case{"nomid_f32", false, false, 3e-3},
                                           Case{"mid_f16", true, true, 1e-2}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.tag); });

// One frame never runs the modules: the output is the plain UNet's. Frame
// counts the modules cannot take are refused instead of stopping the graph.
TEST(MotionModules, FrameCountDecidesAndIsChecked) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    auto full = [](const std::string&, const std::vector<int64_t>&) { return false; };
    std::string unet_path = qd_test::write_listed_model(std::string(QD_FIXTURES) + "/unet/tensors.txt", "ad_plain", full);
    std::string motion_path = qd_test::write_listed_model(fixture("motion_tensors.txt"), "ad_frames", full);
    {
        Loaded with, without;
        load(with, backend, unet_path, motion_path);
        load(without, backend, unet_path, "");
        auto a = run(*with.unet, 1, 1);
        auto b = run(*without.unet, 1, 1);
        ASSERT_TRUE(a.has_value() && b.has_value());
        std::vector<float> vb(b->data(), b->data() + b->numel());
        // Exact equality is intended: a module that ran and added even a rounding error would fail
        // here.
        EXPECT_EQ(qd_test::max_abs_diff(*a, vb), 0.0);

        struct FrameCase {
            int64_t batch;
            int frames;
            bool runs;
        };
        // A count of -1 or 1 lets a batch of 2 through as separate images. Four entries declared
        // as 2 frames are refused although 4 is a multiple of 2, and 33 frames exceed the 32
        // encoded positions.
        const FrameCase cases[] = {{2, -1, true}, {2, 1, true}, {4, 2, false}, {33, 33, false}};
        for (const FrameCase& fc : cases) {
            EXPECT_EQ(run(*with.unet, fc.batch, fc.frames).has_value(), fc.runs)
                << "batch " << fc.batch << ", frames " << fc.frames;
        }
    }
    std::remove(unet_path.c_str());
    std::remove(motion_path.c_str());
    ggml_backend_free(backend);
}

// BF16 weights in the motion modules' attention only (the UNet's own
// attention stays F32, so only the modules' temporal attention can take the
// BF16 form), four frames: the modules' attention on the BF16 dot against
// the F32 attention kernel stays within BF16 rounding of the peak
// (measured: 2.3e-3; bound 1e-2). The two must differ: the BF16 form is
// taken.
TEST(MotionModules, BF16AttentionStaysNearF32Attention) {
    // Skipping returns from the test, so it comes before there is a backend or a file to clean up.
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    ggml_backend_t backend = ggml_backend_cpu_init();
    auto full = [](const std::string&, const std::vector<int64_t>&) { return false; };
    std::string unet_path   = qd_test::write_listed_model(std::string(QD_FIXTURES) + "/unet/tensors.txt",
                                                          "ad_bf16_unet", full);
    std::string motion_path = qd_test::write_listed_model(fixture("motion_tensors.txt"), "ad_bf16", full);
    {
        Loaded l;
        load(l, backend, unet_path, motion_path, "attention_blocks=bf16");
        std::map<std::string, ggml_tensor*> params;
        l.unet->get_param_tensors(params, "model.diffusion_model");
        // Guards the comparison below: if the type rule matched no tensor, both sides would use
        // F32 weights.
        size_t bf16 = 0;
        for (const auto& e : params) bf16 += e.second->type == GGML_TYPE_BF16;
        EXPECT_GT(bf16, 0u) << "motion-module linears held as BF16";
        // The helper takes a plain tensor from the callback, so a refused run is passed on as an
        // empty one.
        const auto c = qd_test::bf16_attention_change([&] {
            auto eps = run(*l.unet, 4, 4);
            return eps.has_value() ? *eps : sd::Tensor<float>();
        });
        qd_test::expect_bf16_attention_near(c, 1e-2, "Motion modules, BF16 weights");
    }
    std::remove(unet_path.c_str());
    std::remove(motion_path.c_str());
    ggml_backend_free(backend);
}

// A module file whose layout does not fit the UNet is left out with a
// warning instead of stopping the graph later.
TEST(MotionModules, FileThatDoesNotFitIsIgnored) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    auto full = [](const std::string&, const std::vector<int64_t>&) { return false; };
    std::string unet_path = qd_test::write_listed_model(std::string(QD_FIXTURES) + "/unet/tensors.txt", "ad_misfit_unet", full);
    struct FitCase {
        const char* what;
        // The same complete module file is accepted or dropped depending on this version, as the
        // first and last cases show.
        SDVersion version;
        // A prefix that no row carries, such as "none.", keeps the file whole.
        const char* dropped;  // rows left out of the module file
        bool used;
    };
    const FitCase cases[] = {
        {"matching file", VERSION_SD1, "none.", true},
        {"no up modules: full-size widths stand", VERSION_SD1, "up_blocks.", false},
        {"tiny layout", VERSION_SD1_TINY_UNET, "none.", false},
    };
    for (const FitCase& fc : cases) {
        std::string motion_path = qd_test::write_listed_model(
            fixture("motion_tensors.txt"), "ad_misfit", full,
            [&](const std::string& name) { return !starts_with(name, fc.dropped); });
        auto mm = std::make_shared<ModelManager>();
        ASSERT_TRUE(mm->loader.init_from_file(unet_path, ""));
        ASSERT_TRUE(mm->loader.init_from_file(motion_path, kMotionPrefix));
        // Detection works from the tensor names and shapes in the storage map, so no weights are
        // registered and no runner is needed.
        UNetConfig c = UNetConfig::detect_from_weights(mm->loader.tensor_storage_map, "model.diffusion_model",
                                                       fc.version);
        EXPECT_EQ(c.has_motion_module, fc.used) << fc.what;
        // The middle flag must fall together with the main one: in the case without up modules the
        // file still holds the middle rows.
        EXPECT_EQ(c.has_motion_mid_block, fc.used) << fc.what;
        // Building the network from the detected config shows that a rejected module leaves no
        // block behind, not merely a cleared flag.
        UnetModelBlock net(c);
        EXPECT_EQ(net.blocks.count("motion_module"), fc.used ? 1u : 0u) << fc.what;
        // Each case writes its module file under the same tag, so it is removed before the next
        // one.
        std::remove(motion_path.c_str());
    }
    std::remove(unet_path.c_str());
    ggml_backend_free(backend);
}

}  // namespace
