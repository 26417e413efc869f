// The exported functions on the tiny SD3 set: qd_sd_load, then
// qd_sd_generate with the engine's defaults (Euler, the "discrete" flow
// schedule, cfg 7, the default Philox generator) writes a PNG that matches
// diffusers' StableDiffusion3Pipeline run on the same noise and sigmas
// (tools/ref/ref_sd3.py, case "api_harbour"). Linked statically, so the set's
// small CLIP-bigG can be given through the size record before the load.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fixture_model.h"
#include "common/source_paths.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "quendar_sd.h"
#include "test_model/sd3.h"

#include "common/stb_image_reader.h"

namespace {

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/sd3/" + name; }

nlohmann::json api_case() {
    std::ifstream in(fixture("meta.json"));
    const nlohmann::json meta = nlohmann::json::parse(in);
    for (const auto& c : meta["cases"]) {
        if (c.value("rng", std::string("cpu")) == "philox") return c;
    }
    return nlohmann::json();
}

TEST(SD3Api, GenerateWithTheDefaultsMatchesPipeline) {
    const nlohmann::json c = api_case();
    ASSERT_FALSE(c.is_null()) << "no case for the exported functions in meta.json";
    std::string error;
    const std::string model = qd_test::ensure_sd3_test_model(qd_test::TestModelFormat::Safetensors, &error);
    ASSERT_FALSE(model.empty()) << error;

    clip_sizes_testing::set_text(OPEN_CLIP_VIT_BIGG_14, qd_test::sd3_clip_g_sizes());
    const int loaded = qd_sd_load(model.c_str(), nullptr, nullptr, 2);
    clip_sizes_testing::reset();
    ASSERT_EQ(loaded, 0) << qd_sd_last_error();

    const int width = c["width"].get<int>(), height = c["height"].get<int>();
    const int steps = c["steps"].get<int>();
    ASSERT_EQ(c["cfg_scale"].get<float>(), 7.0f) << "the case must ask for what qd_sd_generate uses";
    const std::string png = (std::filesystem::path(qd_test::test_model_cache_dir()) /
                             ("sd3-api-" + std::to_string(getpid()) + ".png"))
                                .string();
    const int rc = qd_sd_generate(c["prompt"].get<std::string>().c_str(),
                                  c["negative_prompt"].get<std::string>().c_str(), png.c_str(), width, height, steps,
                                  c["seed"].get<int64_t>());
    ASSERT_EQ(rc, 0) << qd_sd_last_error();
    EXPECT_EQ(qd_sd_progress_step(), steps);
    qd_sd_unload();

    int w = 0, h = 0, channels = 0;
    unsigned char* pixels = stbi_load(png.c_str(), &w, &h, &channels, 3);
    std::filesystem::remove(png);
    ASSERT_NE(pixels, nullptr);
    ASSERT_EQ(w, width);
    ASSERT_EQ(h, height);
    const std::vector<float> ref = qd_test::read_f32_file(fixture(c["image_file"]));
    const size_t plane = static_cast<size_t>(w) * static_cast<size_t>(h);
    ASSERT_EQ(ref.size(), plane * 3);
    double d = 0.0;
    for (size_t ch = 0; ch < 3; ch++) {
        for (size_t p = 0; p < plane; p++) {
            d = std::max(d, std::fabs(pixels[p * 3 + ch] / 255.0 - ref[ch * plane + p]));
        }
    }
    stbi_image_free(pixels);
    std::printf("qd_sd_generate vs pipeline: max |diff| %.3g\n", d);
    EXPECT_LT(d, 1.2e-2);
}

}  // namespace
