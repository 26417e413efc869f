// Sets whose components do not fit together, through the exported
// functions on the tiny Flux, MiniT2I and SD3 sets: a transformer whose text
// projection, pooled-vector input or latent output takes another width than
// the set's encoders or autoencoder give fails the load with both
// components and both widths named, sets without an optional text encoder
// generate (the stand-in records take the network's widths), and after
// each the process loads and uses a good set.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/flux_small_widths.h"
#include "common/log_capture.h"
#include "common/source_paths.h"
#include "model/diffusion/flux/flux_sizes_testing.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "test_model/sd3.h"
#include "quendar_sd.h"
#include "setup/engine_context.h"
#include "ruvidu-zodizodud.h"
#include "test_model/clip_text.h"
#include "test_model/control.h"
#include "test_model/flux.h"
#include "test_model/minit2i.h"
#include "test_model/t5.h"

namespace fs = std::filesystem;

namespace {

using SmallWidths = qd_test::FluxSmallWidths;

std::vector<qd_test::TestModelTensor> flux_set() {
    qd_test::FluxTestSpec spec;
    spec.double_blocks = 1;
    spec.single_blocks = 1;
    std::vector<qd_test::TestModelTensor> set;
    std::string error;
    EXPECT_TRUE(qd_test::flux_set_tensors(spec, qd_test::test_model_fixtures_dir(), set, &error)) << error;
    return set;
}

// MiniT2I's transformer with its T5 encoder (a text width of 64).
std::vector<qd_test::TestModelTensor> minit2i_set() {
    std::vector<qd_test::TestModelTensor> set =
        qd_test::minit2i_test_tensors(qd_test::MiniT2ITestSpec{}, "model.diffusion_model.model.net.");
    for (auto& t : qd_test::t5_test_tensors(qd_test::T5TestSpec{}, "text_encoders.t5xxl.transformer.")) {
        set.push_back(t);
    }
    return set;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A copy of the set with the tensor ending in `tail` resized: its torch
// shape becomes `shape` (the values follow the new shape).
bool resize_tensor(std::vector<qd_test::TestModelTensor>& set, const std::string& tail,
                   const std::function<std::vector<int64_t>(std::vector<int64_t>)>& shape) {
    bool changed = false;
    for (auto& t : set) {
        if (ends_with(t.name, tail)) {
            t.torch_shape = shape(t.torch_shape);
            t.value_shape = t.torch_shape;
            changed       = true;
        }
    }
    return changed;
}

class WidthsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qd_widths_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        qd_sd_unload();
    }
    void TearDown() override {
        qd_sd_unload();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string write(const std::string& name, const std::vector<qd_test::TestModelTensor>& set) {
        const std::string path = (dir_ / name).string();
        std::string error;
        EXPECT_TRUE(qd_test::write_tensor_file(path, qd_test::TestModelFormat::Safetensors, set, &error)) << error;
        return path;
    }
    fs::path dir_;
};

class ComponentWidths : public WidthsTest {
protected:
    // The good set loads and makes an image: the failure before it left
    // nothing behind.
    void expect_good_request() {
        const std::string good = write("good.safetensors", flux_set());
        ASSERT_EQ(qd_sd_load(good.c_str(), nullptr, "cpu", 2), 0) << qd_sd_last_error();
        const std::string png = (dir_ / "good.png").string();
        EXPECT_EQ(qd_sd_generate("a red fox", nullptr, png.c_str(), 64, 48, 1, 7), 0) << qd_sd_last_error();
        EXPECT_TRUE(fs::exists(png));
        qd_sd_unload();
    }
    SmallWidths widths_;
};

TEST_F(ComponentWidths, TextProjectionWiderThanTheEncoderFailsTheLoad) {
    std::vector<qd_test::TestModelTensor> set = flux_set();
    bool changed = false;
    for (auto& t : set) {
        if (ends_with(t.name, "diffusion_model.txt_in.weight")) {
            ASSERT_EQ(t.torch_shape.size(), 2u);
            ASSERT_EQ(t.torch_shape[1], qd_test::FluxTestSpec{}.context_dim);
            t.torch_shape[1] = 96;
            t.value_shape    = t.torch_shape;
            changed          = true;
        }
    }
    ASSERT_TRUE(changed);
    const std::string path = write("txt_in_96.safetensors", set);
    EXPECT_EQ(qd_sd_load(path.c_str(), nullptr, "cpu", 2), -1);
    const std::string error = qd_sd_last_error();
    EXPECT_NE(error.find("T5 text encoder"), std::string::npos) << error;
    EXPECT_NE(error.find("width 64"), std::string::npos) << error;
    EXPECT_NE(error.find("width 96"), std::string::npos) << error;
    EXPECT_EQ(qd_sd_is_loaded(), 0);
    expect_good_request();
}

TEST_F(ComponentWidths, MissingOptionalEncoderStandsInAtTheNetworkWidth) {
    struct Case {
        const char* label;
        std::function<std::vector<qd_test::TestModelTensor>()> whole_set;
        const char* dropped_prefix;
    };
    const Case cases[] = {{"flux without T5", flux_set, "text_encoders.t5xxl."},
                          {"flux without CLIP-L", flux_set, "text_encoders.clip_l."},
                          {"minit2i without T5", minit2i_set, "text_encoders.t5xxl."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<qd_test::TestModelTensor> set;
        for (const auto& t : c.whole_set()) {
            if (t.name.rfind(c.dropped_prefix, 0) != 0) set.push_back(t);
        }
        const std::string path = write(std::string(c.label) + ".safetensors", set);
        ASSERT_EQ(qd_sd_load(path.c_str(), nullptr, "cpu", 2), 0) << qd_sd_last_error();
        const std::string png = (dir_ / (std::string(c.label) + ".png")).string();
        EXPECT_EQ(qd_sd_generate("a red fox", nullptr, png.c_str(), 64, 48, 1, 7), 0) << qd_sd_last_error();
        EXPECT_TRUE(fs::exists(png));
        qd_sd_unload();
    }
    expect_good_request();
}

// The SD3 set: CLIP-L at its real size, CLIP-bigG small through the size
// record, T5 4096 wide, 16 latent channels.
class SD3Widths : public WidthsTest {
protected:
    void SetUp() override {
        WidthsTest::SetUp();
        clip_sizes_testing::set_text(OPEN_CLIP_VIT_BIGG_14, qd_test::sd3_clip_g_sizes());
    }
    void TearDown() override {
        clip_sizes_testing::reset();
        WidthsTest::TearDown();
    }
    // The set with the given text encoders; without the autoencoder's
    // tensors when the load is to fail before they are read (the set is
    // written per case, and CLIP-L at its real size is most of it).
    static std::vector<qd_test::TestModelTensor> sd3_set(bool clip_l, bool clip_g, bool t5, bool autoencoder) {
        qd_test::SD3TestSpec spec;
        spec.clip_l = clip_l;
        spec.clip_g = clip_g;
        spec.t5     = t5;
        std::vector<qd_test::TestModelTensor> all, set;
        std::string error;
        EXPECT_TRUE(qd_test::sd3_test_tensors(spec, all, &error)) << error;
        for (auto& t : all) {
            if (autoencoder || t.name.rfind("first_stage_model.", 0) != 0) set.push_back(std::move(t));
        }
        return set;
    }
    void expect_generates(const std::string& label, const std::string& path) {
        ASSERT_EQ(qd_sd_load(path.c_str(), nullptr, "cpu", 2), 0) << qd_sd_last_error();
        const std::string png = (dir_ / (label + ".png")).string();
        EXPECT_EQ(qd_sd_generate("a red fox", "blurry", png.c_str(), 16, 16, 1, 7), 0) << qd_sd_last_error();
        EXPECT_TRUE(fs::exists(png));
        qd_sd_unload();
    }
};

TEST_F(SD3Widths, NetworkTakingOtherWidthsThanItsComponentsFailsTheLoad) {
    struct Case {
        const char* label;
        bool clip_l, clip_g, t5;  // the text encoders the case needs
        const char* tensor;       // its name ends so
        // The tensor's torch shape after the change, from the one before.
        std::function<std::vector<int64_t>(std::vector<int64_t>)> shape;
        // The message names both components and both widths.
        std::vector<std::string> named;
    };
    const Case cases[] = {
        {"context", false, false, false, "diffusion_model.context_embedder.weight",
         [](std::vector<int64_t> s) { return std::vector<int64_t>{s[0], 2048}; },
         {"CLIP-L + CLIP-G + T5 text encoder set", "text context of width 4096", "network takes width 2048"}},
        {"pooled", true, true, false, "diffusion_model.y_embedder.mlp.0.weight",
         [](std::vector<int64_t> s) { return std::vector<int64_t>{s[0], s[1] + 8}; },
         {"CLIP-L + CLIP-G text encoder pair", "pooled text vector"}},
        {"latent weight", false, false, false, "diffusion_model.final_layer.linear.weight",
         [](std::vector<int64_t> s) { return std::vector<int64_t>{4 * 8, s[1]}; },
         {"network predicts latents of 8 channels", "autoencoder's latents have 16 channels"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<qd_test::TestModelTensor> set = sd3_set(c.clip_l, c.clip_g, c.t5, false);
        std::vector<int64_t> before;
        for (const auto& t : set) {
            if (ends_with(t.name, c.tensor)) before = t.torch_shape;
        }
        ASSERT_TRUE(resize_tensor(set, c.tensor, c.shape));
        if (std::string(c.label) == "latent weight") {
            // The bias of the same projection follows the weight.
            ASSERT_TRUE(resize_tensor(set, "diffusion_model.final_layer.linear.bias",
                                      [](std::vector<int64_t>) { return std::vector<int64_t>{4 * 8}; }));
        }
        const std::string path = write(std::string(c.label) + ".safetensors", set);
        EXPECT_EQ(qd_sd_load(path.c_str(), nullptr, "cpu", 2), -1);
        const std::string error = qd_sd_last_error();
        for (const std::string& part : c.named) {
            EXPECT_NE(error.find(part), std::string::npos) << part << " | " << error;
        }
        if (std::string(c.label) == "pooled") {
            const std::string given = "width " + std::to_string(before.at(1));
            const std::string taken = "width " + std::to_string(before.at(1) + 8);
            EXPECT_NE(error.find(given), std::string::npos) << error;
            EXPECT_NE(error.find(taken), std::string::npos) << error;
        }
        EXPECT_EQ(qd_sd_is_loaded(), 0);
    }
    // Without the CLIP towers their pooled zeros fill the network's pooled
    // width, and the process that refused the sets above generates.
    expect_generates("t5_only", write("t5_only.safetensors", sd3_set(false, false, true, true)));
}

// A ControlNet for the SD 1.x set through the engine interface (the
// exported functions take no ControlNet): one whose text context, latent or
// hint widths differ from the UNet's, its encoder's or the request's.
class SD1Widths : public WidthsTest {
protected:
    void SetUp() override {
        WidthsTest::SetUp();
        std::string error;
        model_ = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
        ASSERT_FALSE(model_.empty()) << error;
        log_ = std::make_unique<qd_test::InfoLog>();
    }
    void TearDown() override {
        if (ctx_ != nullptr) free_sd_ctx(ctx_);
        log_.reset();
        WidthsTest::TearDown();
    }
    static std::string take_log() { return qd_test::InfoLog::take(); }
    sd_ctx_t* open(const std::string& control_net) {
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path       = model_.c_str();
        cp.control_net_path = control_net.c_str();
        cp.n_threads        = 2;
        take_log();
        return new_sd_ctx(&cp);
    }
    // One small request with a control image of the given channel count.
    bool generate(uint32_t control_channels) {
        const int w = 64, h = 64;
        std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * control_channels, 128);
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt                         = "a red fox";
        p.width                          = w;
        p.height                         = h;
        p.seed                           = 7;
        p.sample_params.sample_steps     = 1;
        p.control_image = sd_image_t{static_cast<uint32_t>(w), static_cast<uint32_t>(h), control_channels, bytes.data()};
        sd_image_t* images = nullptr;
        int count          = 0;
        const bool ok      = generate_image(ctx_, &p, &images, &count);
        for (int i = 0; i < count; i++) free(images[i].data);
        free(images);
        return ok && count == 1;
    }
    std::string model_;
    sd_ctx_t* ctx_ = nullptr;
    std::unique_ptr<qd_test::InfoLog> log_;
};

TEST_F(SD1Widths, ControlNetOfOtherWidthsFailsTheLoadOrTheRequest) {
    struct Case {
        const char* label;
        const char* tensor;  // every tensor whose name ends so is resized
        std::function<std::vector<int64_t>(std::vector<int64_t>)> shape;
        std::vector<std::string> named;
    };
    const Case load_cases[] = {
        {"context", "attn2.to_k.weight", [](std::vector<int64_t> s) { return std::vector<int64_t>{s[0], 1024}; },
         {"ControlNet takes a text context of width 1024", "give width 768"}},
        {"latent", "control_model.input_blocks.0.0.weight",
         [](std::vector<int64_t> s) { return std::vector<int64_t>{s[0], 8, s[2], s[3]}; },
         {"ControlNet takes latents of 8 channels", "use 4"}},
    };
    for (const Case& c : load_cases) {
        SCOPED_TRACE(c.label);
        std::vector<qd_test::TestModelTensor> set;
        std::string error;
        ASSERT_TRUE(qd_test::test_control_net_tensors(set, &error)) << error;
        ASSERT_TRUE(resize_tensor(set, c.tensor, c.shape));
        if (std::string(c.label) == "context") {
            ASSERT_TRUE(resize_tensor(set, "attn2.to_v.weight",
                                      [](std::vector<int64_t> s) { return std::vector<int64_t>{s[0], 1024}; }));
        }
        ctx_ = open(write(std::string(c.label) + ".safetensors", set));
        EXPECT_EQ(ctx_, nullptr);
        const std::string log = take_log();
        for (const std::string& part : c.named) {
            EXPECT_NE(log.find(part), std::string::npos) << part << " | " << log;
        }
        if (ctx_ != nullptr) free_sd_ctx(ctx_);
        ctx_ = nullptr;
    }
    // A hint encoder for four-channel control images: the load succeeds, a
    // three-channel image fails that request, a four-channel one generates.
    std::vector<qd_test::TestModelTensor> set;
    std::string error;
    ASSERT_TRUE(qd_test::test_control_net_tensors(set, &error)) << error;
    ASSERT_TRUE(resize_tensor(set, "control_model.input_hint_block.0.weight", [](std::vector<int64_t> s) {
        return std::vector<int64_t>{s[0], 4, s[2], s[3]};
    }));
    ctx_ = open(write("hint4.safetensors", set));
    ASSERT_NE(ctx_, nullptr) << take_log();
    EXPECT_FALSE(generate(3));
    const std::string log = take_log();
    EXPECT_NE(log.find("control image has 3 channels, the ControlNet's hint encoder takes 4"), std::string::npos)
        << log;
    EXPECT_TRUE(generate(4)) << take_log();
}

// The SD 1.x set with a UNet whose cross-attention takes another width
// than its CLIP encoder gives, and with a motion-module file made for
// another UNet: both fail the set-up naming both widths.
TEST_F(SD1Widths, UNetAndMotionModulesOfOtherWidthsFailTheLoad) {
    std::vector<qd_test::TestModelTensor> set;
    std::string error;
    ASSERT_TRUE(qd_test::test_model_tensors(qd_test::test_model_fixtures_dir(), set, &error)) << error;
    for (const char* tail : {"attn2.to_k.weight", "attn2.to_v.weight"}) {
        ASSERT_TRUE(resize_tensor(set, tail, [](std::vector<int64_t> s) { return std::vector<int64_t>{s[0], 1024}; }));
    }
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    const std::string unet = write("unet_1024.safetensors", set);
    cp.model_path          = unet.c_str();
    cp.n_threads           = 2;
    take_log();
    ctx_ = new_sd_ctx(&cp);
    EXPECT_EQ(ctx_, nullptr);
    std::string log = take_log();
    EXPECT_NE(log.find("CLIP text encoder gives a text context of width 768, the SD 1.x network takes width 1024"),
              std::string::npos)
        << log;
    if (ctx_ != nullptr) free_sd_ctx(ctx_);
    ctx_ = nullptr;

    // The motion modules of the set's UNet ("stored-name value-name shape"
    // lines), the first down level's projections 48 channels wide.
    std::vector<qd_test::TestModelTensor> motion;
    std::ifstream list(std::string(QD_FIXTURES) + "/animatediff/motion_tensors.txt");
    ASSERT_TRUE(list);
    for (std::string line; std::getline(list, line);) {
        std::istringstream cols(line);
        qd_test::TestModelTensor t;
        std::string shape;
        if (line.empty() || line[0] == '#' || !(cols >> t.name >> t.value_name >> shape)) continue;
        t.torch_shape = qd_test::parse_shape(shape);
        if (t.name.rfind("down_blocks.0.", 0) == 0 && ends_with(t.name, "temporal_transformer.proj_in.weight")) {
            t.torch_shape = {t.torch_shape[0], 48};
        }
        t.value_shape = t.torch_shape;
        motion.push_back(std::move(t));
    }
    const std::string module = write("motion_48.safetensors", motion);
    cp.model_path            = model_.c_str();
    cp.motion_module_path    = module.c_str();
    ctx_                     = new_sd_ctx(&cp);
    EXPECT_EQ(ctx_, nullptr);
    log = take_log();
    EXPECT_NE(log.find("motion-module file does not fit the SD 1.x UNet: the down motion module of level 0 takes 48 "
                       "channels, the UNet gives 32"),
              std::string::npos)
        << log;
}

}  // namespace
