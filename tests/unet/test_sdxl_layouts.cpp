// The tiny SDXL set in the layouts published SDXL models come in, as the
// pinned diffusers and transformers store them (tools/ref/ref_sdxl_layouts.py):
// the original single file with CLIP-G in the OpenCLIP form, and the folder
// StableDiffusionXLPipeline.save_pretrained writes. Both must give
// StableDiffusionXLPipeline's image on the same weights, noise and sigmas,
// through generate_image and through the exported functions; the same set
// as SDXL Instruct-Pix2Pix (8 UNet input channels) must give
// StableDiffusionXLInstructPix2PixPipeline's edit in both layouts
// (tools/ref/ref_sdxl_pix2pix.py).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/case_request.h"
#include "common/fixture_model.h"
#include "common/image_diff.h"
#include "common/latent_recorder.h"
#include "common/log_capture.h"
#include "common/pipeline_match.h"
#include "common/source_paths.h"
#include "common/stb_image_reader.h"
#include "setup/engine_context.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "quendar_sd.h"
#include "ruvidu-zodizodud.h"
#include "test_model/sdxl.h"
#include "test_model/test_model.h"

namespace {

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/sdxl/" + name; }

nlohmann::json layouts_case() {
    std::ifstream in(fixture("layouts.json"));
    return in ? nlohmann::json::parse(in)["case"] : nlohmann::json();
}

struct Layout {
    const char* name;
    qd_test::TestModelFormat format;
};
const Layout kLayouts[] = {{"single file", qd_test::TestModelFormat::Safetensors},
                           {"diffusers folder", qd_test::TestModelFormat::Diffusers}};

std::string published_model(const Layout& layout, bool pix2pix = false) {
    std::string error;
    const std::string path = pix2pix ? qd_test::ensure_sdxl_pix2pix_model(layout.format, &error)
                                     : qd_test::ensure_sdxl_published_model(layout.format, &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// A context on the set (as Instruct-Pix2Pix when pix2pix) in one layout
// with the "cpu" generator the references draw with (sampling too), its
// first stage behind a recorder of the latents it decodes; null with the
// log on failure.
sd_ctx_t* cpu_generator_context(const Layout& layout, bool pix2pix,
                                std::shared_ptr<qd_test::LatentRecorder>* recorder) {
    const std::string model = published_model(layout, pix2pix);
    if (model.empty()) return nullptr;
    qd_test::sdxl_install_clip_sizes();
    sd_ctx_t* ctx = qd_test::open_cpu_noise_context(model);
    clip_sizes_testing::reset();
    if (ctx == nullptr) return nullptr;
    *recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
    ctx->sd->first_stage_model = *recorder;
    return ctx;
}

double peak_of(const std::vector<float>& v) {
    double peak = 0;
    for (float x : v) peak = std::max(peak, static_cast<double>(std::fabs(x)));
    return peak;
}

// generate_image with the request the pipeline ran (Euler ancestral, the
// "discrete" schedule, the "cpu" generator the reference draws with).
TEST(SdxlLayouts, GenerateImageMatchesPipeline) {
    const nlohmann::json c = layouts_case();
    ASSERT_FALSE(c.is_null()) << "missing " << fixture("layouts.json");
    const size_t w = c["width"].get<size_t>(), h = c["height"].get<size_t>();
    const std::vector<float> ref_image = qd_test::read_f32_file(fixture(c["image_file"].get<std::string>()));
    const std::vector<float> ref_latent = qd_test::read_f32_file(fixture(c["latent_file"].get<std::string>()));
    ASSERT_EQ(ref_image.size(), 3 * w * h);
    ASSERT_EQ(ref_latent.size(), 4 * (w / 8) * (h / 8));
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        qd_test::InfoLog log;
        std::shared_ptr<qd_test::LatentRecorder> recorder;
        sd_ctx_t* ctx = cpu_generator_context(layout, false, &recorder);
        ASSERT_NE(ctx, nullptr) << qd_test::InfoLog::take();
        EXPECT_EQ(ctx->sd->version, VERSION_SDXL);

        sd_image_t image{};
        ASSERT_TRUE(qd_test::generate_euler_a_case(ctx, c, c["seed"].get<int64_t>(), &image))
            << qd_test::InfoLog::take();
        ASSERT_EQ(recorder->latents.size(), 1u);
        const double latent_diff = qd_test::latent_max_diff(recorder->latents[0], ref_latent);
        const qd_test::ImageDiff pixels = qd_test::image_diff(image, ref_image);
        std::printf("%s: final latent max |diff| %.3g (largest value %.3g); pixels max |diff| %.3g, mean %.3g\n",
                    layout.name, latent_diff, peak_of(ref_latent), pixels.max_abs, pixels.mean_abs);
        EXPECT_LT(latent_diff, 5e-3 * peak_of(ref_latent));
        EXPECT_LT(pixels.max_abs, 1.2e-2);
        free(image.data);
        free_sd_ctx(ctx);
    }
}

// qd_sd_load and qd_sd_generate with the engine's defaults (Euler
// ancestral, the "discrete" schedule, cfg 7, the Philox generator, whose
// draws the reference handed the pipeline's scheduler).
TEST(SdxlLayouts, ExportedGenerateMatchesPipeline) {
    const nlohmann::json c = layouts_case();
    ASSERT_FALSE(c.is_null()) << "missing " << fixture("layouts.json");
    ASSERT_EQ(c["cfg_scale"].get<float>(), 7.0f) << "the case must ask for what qd_sd_generate uses";
    ASSERT_EQ(c["eta"].get<float>(), 1.0f);
    const int width = c["width"].get<int>(), height = c["height"].get<int>(), steps = c["steps"].get<int>();
    const std::vector<float> ref = qd_test::read_f32_file(fixture(c["api_image_file"].get<std::string>()));
    const size_t plane = static_cast<size_t>(width) * static_cast<size_t>(height);
    ASSERT_EQ(ref.size(), plane * 3);
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        const std::string model = published_model(layout);
        ASSERT_FALSE(model.empty());
        qd_test::sdxl_install_clip_sizes();
        const int loaded = qd_sd_load(model.c_str(), nullptr, nullptr, 2);
        clip_sizes_testing::reset();
        ASSERT_EQ(loaded, 0) << qd_sd_last_error();
        const std::string png = (std::filesystem::path(qd_test::test_model_cache_dir()) /
                                 ("sdxl-layouts-" + std::to_string(getpid()) + ".png"))
                                    .string();
        const int rc = qd_sd_generate(c["prompt"].get<std::string>().c_str(),
                                      c["negative_prompt"].get<std::string>().c_str(), png.c_str(), width, height,
                                      steps, c["seed"].get<int64_t>());
        const std::string error = rc == 0 ? std::string() : qd_sd_last_error();
        qd_sd_unload();
        ASSERT_EQ(rc, 0) << error;
        int w = 0, h = 0, channels = 0;
        unsigned char* pixels = stbi_load(png.c_str(), &w, &h, &channels, 3);
        std::filesystem::remove(png);
        ASSERT_NE(pixels, nullptr);
        ASSERT_EQ(w, width);
        ASSERT_EQ(h, height);
        const qd_test::ImageDiff d =
            qd_test::image_diff(sd_image_t{static_cast<uint32_t>(w), static_cast<uint32_t>(h), 3, pixels}, ref);
        stbi_image_free(pixels);
        std::printf("%s: qd_sd_generate vs pipeline: max |diff| %.3g, mean %.3g\n", layout.name, d.max_abs,
                    d.mean_abs);
        EXPECT_LT(d.max_abs, 1.2e-2);
    }
}

// SDXL Instruct-Pix2Pix edits the input picture with three (guidance,
// image guidance) pairs: the text pass alone (1, 1), all three passes
// (7.5, 1.5) and text guidance on the image condition (4, 1). The image
// latent is the autoencoder's posterior mean times the scaling factor, the
// pipeline's is_cosxl_edit form.
TEST(SdxlLayouts, InstructPix2PixMatchesPipeline) {
    std::ifstream in(fixture("pix2pix.json"));
    ASSERT_TRUE(in) << "missing " << fixture("pix2pix.json");
    const nlohmann::json meta = nlohmann::json::parse(in);
    const nlohmann::json& cases = meta["cases"];
    ASSERT_EQ(cases.size(), 3u);
    std::ifstream pic(fixture(meta["input_file"].get<std::string>()), std::ios::binary);
    std::vector<uint8_t> input((std::istreambuf_iterator<char>(pic)), std::istreambuf_iterator<char>());
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        qd_test::InfoLog log;
        std::shared_ptr<qd_test::LatentRecorder> recorder;
        sd_ctx_t* ctx = cpu_generator_context(layout, true, &recorder);
        ASSERT_NE(ctx, nullptr) << qd_test::InfoLog::take();
        EXPECT_EQ(ctx->sd->version, VERSION_SDXL_PIX2PIX);
        for (const nlohmann::json& c : cases) {
            const std::string name = c["name"].get<std::string>();
            SCOPED_TRACE(name);
            const size_t w = c["width"].get<size_t>(), h = c["height"].get<size_t>();
            ASSERT_EQ(input.size(), 3 * w * h);
            const std::vector<float> ref_image = qd_test::read_f32_file(fixture(c["image_file"].get<std::string>()));
            const std::vector<float> ref_latent =
                qd_test::read_f32_file(fixture(c["latent_file"].get<std::string>()));
            ASSERT_EQ(ref_image.size(), 3 * w * h);
            ASSERT_EQ(ref_latent.size(), 4 * (w / 8) * (h / 8));
            const sd_image_t picture{static_cast<uint32_t>(w), static_cast<uint32_t>(h), 3, input.data()};
            const float img_cfg = c["img_cfg_scale"].get<float>();
            recorder->latents.clear();
            sd_image_t image{};
            ASSERT_TRUE(qd_test::generate_euler_a_case(ctx, c, c["seed"].get<int64_t>(), &image,
                                                       [&](sd_img_gen_params_t& p) {
                                                           p.ref_images = &picture;
                                                           p.ref_images_count = 1;
                                                           p.sample_params.guidance.img_cfg = img_cfg;
                                                       }))
                << qd_test::InfoLog::take();
            ASSERT_EQ(recorder->latents.size(), 1u);
            const double latent_diff = qd_test::latent_max_diff(recorder->latents[0], ref_latent);
            const qd_test::ImageDiff pixels = qd_test::image_diff(image, ref_image);
            std::printf("%s, %s: final latent max |diff| %.3g (largest value %.3g); pixels max |diff| %.3g, mean %.3g\n",
                        layout.name, name.c_str(), latent_diff, peak_of(ref_latent), pixels.max_abs, pixels.mean_abs);
            EXPECT_LT(latent_diff, 5e-3 * peak_of(ref_latent));
            EXPECT_LT(pixels.max_abs, 1.2e-2);
            free(image.data);
        }
        free_sd_ctx(ctx);
    }
}

}  // namespace
