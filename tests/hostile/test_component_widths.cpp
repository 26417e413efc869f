// Sets whose components do not fit together, through the exported
// functions on the tiny Flux and MiniT2I sets: a transformer whose text projection takes
// another width than the set's T5 gives fails the load with both widths
// named, sets without an optional text encoder generate (the stand-in
// records take the network's widths), and after each the process loads and
// uses a good set.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/flux_small_widths.h"
#include "model/diffusion/flux_sizes_testing.h"
#include "model/te/clip_sizes_testing.h"
#include "quendar_sd.h"
#include "test_model/clip_text.h"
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

class ComponentWidths : public ::testing::Test {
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
    fs::path dir_;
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

}  // namespace
