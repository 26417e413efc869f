// Whole Boogu Image generations on the tiny set (transformer, a 2-layer
// qwen3vl text encoder of width 32 and the 16-channel KL autoencoder,
// written at test time): the final latent of generate_image with 0, 1 and 6
// reference images against the Euler loop of tools/ref/ref_boogu_generate.py on
// the engine's noise, sigmas, conditioning and reference latents; the
// exported single call; files that cannot be loaded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/call_recorder.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/image_diff.h"
#include "common/latent_recorder.h"
#include "common/pipeline_match.h"
#include "common/source_paths.h"
#include "setup/engine_context.h"
#include "quendar_sd.h"
#include "ruvidu-zodizodud.h"
#include "test_model/boogu.h"
#include "test_model/ernie_image.h"
#include "test_model/flux.h"
#include "test_model/llm.h"

namespace fs = std::filesystem;

namespace {

using CtxPtr = qd_test::ContextPtr;

// Collects the tensors of all three networks in one list and then writes it in the chosen format.
// A false return leaves the reason in error.
bool write_set(const std::string& path, const qd_test::BooguTestSpec& spec, qd_test::TestModelFormat format,
               std::string* error) {
    std::vector<qd_test::TestModelTensor> t = qd_test::boogu_test_tensors(spec, "model.diffusion_model.");
    qd_test::LLMTestSpec llm;
    llm.arch   = "qwen3vl";
    // The encoder's output is the transformer's caption input, so both widths must come from the
    // same spec field.
    llm.hidden = spec.cap_dim;
    llm.layers = 2;
    llm.vocab  = 151936;
    for (auto& x : qd_test::llm_test_tensors(llm, "text_encoders.llm.")) t.push_back(x);
    if (!qd_test::kl_vae_tensors(qd_test::test_model_fixtures_dir(), 16, t, error)) return false;
    return qd_test::write_llm_family_set(path, format, t, qd_test::test_model_fixtures_dir(), error);
}

// The cache is given only the name and a writer, so each combination of spec and format needs a
// name of its own.
std::string boogu_set_file(const std::string& name = "boogu-tiny-set.safetensors",
                           const qd_test::BooguTestSpec& spec = {},
                           qd_test::TestModelFormat format = qd_test::TestModelFormat::Safetensors) {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        name, [&](const std::string& p, std::string* e) { return write_set(p, spec, format, e); }, &error);
    // A function that returns a value cannot use a fatal assertion, so a failure is recorded here
    // and the empty path returned. Callers then stop with their own ASSERT.
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

CtxPtr open_context(const std::string& model) { return CtxPtr(qd_test::open_cpu_noise_context(model)); }

// A reference image of w x h: smooth colour ramps that differ per index.
std::vector<uint8_t> ramp(int w, int h, int k) {
    // Rows are stored from the top with three interleaved bytes per pixel, and values wrap at 256.
    // For k = 1, the pixel x = 1, y = 2 has a first channel of 1 x 4 + 2 x 5 + 40 = 54.
    std::vector<uint8_t> p((size_t)w * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                p[((size_t)y * w + x) * 3 + c] = (uint8_t)((x * (3 + k) + y * (5 + c) + 40 * k + 60 * c) % 256);
    return p;
}

struct Case {
    const char* name;
    std::vector<std::pair<int, int>> refs;  // reference image sizes in pixels
};

// One request per case (64 x 64, Euler, 4 steps, cfg 1, seed 42). With
// QD_BOOGU_DUMP set to a directory the engine's inputs are written there for
// tools/ref/ref_boogu_generate.py; otherwise the final latent is compared with
// the stored result of that script.
TEST(BooguGenerate, MatchesTheReferenceLoop) {
    const std::string path = boogu_set_file();
    ASSERT_FALSE(path.empty());
    // Created before the context, so messages logged during the load are available if opening
    // fails.
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(ctx->sd->version, VERSION_BOOGU_IMAGE);
    // The recorder wraps the loaded model and takes its place in the engine, so generation calls
    // the model through it. The first stage is wrapped in the same way below.
    auto recorder = std::make_shared<qd_test::CallRecorder>(ctx->sd->diffusion_model);
    ctx->sd->diffusion_model = recorder;
    auto latents             = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
    ctx->sd->first_stage_model = latents;
    const char* dump           = std::getenv("QD_BOOGU_DUMP");
    const Case cases[]         = {{"t2i", {}}, {"ref1", {{48, 64}}},
                                  {"ref6", {{32, 32}, {16, 48}, {32, 16}, {40, 24}, {32, 32}, {16, 16}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both recorders live across all cases; without clearing them, the counts checked further
        // down would add up from case to case.
        recorder->clear();
        latents->latents.clear();
        std::vector<std::vector<uint8_t>> pixels;
        std::vector<sd_image_t> images;
        for (size_t i = 0; i < c.refs.size(); i++) {
            pixels.push_back(ramp(c.refs[i].first, c.refs[i].second, (int)i));
        }
        for (size_t i = 0; i < c.refs.size(); i++) {
            // The image entry holds a raw pointer into pixels, so that vector has to stay alive
            // and unchanged until generation is done.
            images.push_back({(uint32_t)c.refs[i].first, (uint32_t)c.refs[i].second, 3, pixels[i].data()});
        }
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt                         = "a red fox in the snow";
        p.negative_prompt                = "";
        p.width                          = 64;
        p.height                         = 64;
        p.seed                           = 42;
        p.ref_images                     = images.empty() ? nullptr : images.data();
        p.ref_images_count               = (int32_t)images.size();
        p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps     = 4;
        // At a guidance of 1 there is no second, unconditional pass, so 4 steps make 4 model
        // calls, the number checked against the recorder.
        p.sample_params.guidance.txt_cfg = 1.f;
        sd_image_t* out = nullptr;
        int count       = 0;
        ASSERT_TRUE(generate_image(ctx.get(), &p, &out, &count)) << log.text();
        ASSERT_EQ(count, 1);
        const std::string png = qd_test::write_png_beside_models(std::string("boogu_") + c.name + ".png", out[0].width,
                                                                 out[0].height, 3, out[0].data);
        printf("boogu %s: image %s\n", c.name, png.c_str());
        const auto ref_pixels =
            qd_test::read_f32_file(std::string(QD_FIXTURES) + "/boogu/generate/" + c.name + "_image.bin");
        // A usable reference has 64 x 64 x 3 = 12288 values. The result is only noted here,
        // because a dump run must work before any reference has been stored.
        const bool have_pixels = ref_pixels.size() == (size_t)64 * 64 * 3;
        const qd_test::ImageDiff pixel_diff = have_pixels ? qd_test::image_diff(out[0], ref_pixels) : qd_test::ImageDiff{};
        // The difference is already computed, so the images can be released before the assertions
        // below, which may leave the test early.
        free_sd_images(out, count);
        // One recorded time per sampling step, one recorded reference per input image and exactly
        // one final latent are expected.
        ASSERT_EQ(recorder->times.size(), 4u);
        ASSERT_EQ(recorder->refs.size(), c.refs.size());
        ASSERT_EQ(latents->latents.size(), 1u);
        // In dump mode the case ends here: the inputs are written out and no stored result is read
        // for the latent.
        if (dump != nullptr) {
            recorder->dump(std::string(dump) + "/" + c.name, latents->latents[0]);
            continue;
        }
        const auto want = qd_test::read_f32_file(std::string(QD_FIXTURES) + "/boogu/generate/" + c.name + ".bin");
        // The sizes must agree before the element-wise comparison, and a reference that could not
        // be read fails here as well.
        ASSERT_EQ((int64_t)want.size(), latents->latents[0].numel());
        const double diff = qd_test::latent_max_diff(latents->latents[0], want);
        printf("boogu %s: final latent off by %.3g (peak %.3g), pixels by %.3g (mean %.3g)\n", c.name, diff,
               qd_test::max_abs(want), pixel_diff.max_abs, pixel_diff.mean_abs);
        EXPECT_LE(diff, 5e-3);
        // A missing reference image fails the case, so the empty default difference cannot pass as
        // a perfect match.
        ASSERT_TRUE(have_pixels);
        EXPECT_LE(pixel_diff.max_abs, 1.2e-2);
    }
}

// The exported single call writes an image of the asked size.
TEST(BooguGenerate, ExportedCallWritesAnImage) {
    const std::string path = boogu_set_file();
    ASSERT_FALSE(path.empty());
    const std::string png = (fs::path(::testing::TempDir()) / "boogu_exported.png").string();
    ASSERT_EQ(qd_sd_load(path.c_str(), nullptr, nullptr, 2), 0) << qd_sd_last_error();
    const int rc = qd_sd_generate("a red fox", nullptr, png.c_str(), 64, 48, 2, 7);
    // The model is unloaded before the return code is asserted, so a failed generation does not
    // leave it loaded for later tests.
    qd_sd_unload();
    ASSERT_EQ(rc, 0) << qd_sd_last_error();
    EXPECT_TRUE(fs::exists(png));
    printf("boogu exported image: %s\n", png.c_str());
}

// Sets that cannot make a network or cannot be read fail the load with a
// message instead of stopping the process.
TEST(BooguGenerate, DamagedFilesFailTheLoad) {
    const std::string path = boogu_set_file();
    ASSERT_FALSE(path.empty());
    const std::string cut = (fs::path(::testing::TempDir()) / "boogu_cut.safetensors").string();
    fs::copy_file(path, cut, fs::copy_options::overwrite_existing);
    // Half the file keeps the beginning but loses tensor data, so the load has to fail while the
    // file is being read.
    fs::resize_file(cut, fs::file_size(cut) / 2);
    qd_test::BooguTestSpec odd;
    // 100 / 50 gives 2 whole heads, but 50 cannot be split into three equal axes. The file itself
    // is complete, so the refusal comes from its sizes, not from reading it.
    odd.hidden   = 100;
    odd.head_dim = 50;
    odd.ffn      = 512;
    const std::string heads50 = boogu_set_file("boogu-head50-set.safetensors", odd);
    ASSERT_FALSE(heads50.empty());
    struct Bad {
        std::string file;
        const char* message_part;
    };
    const Bad bad[] = {{cut, "init model loader from file failed"}, {heads50, "no three rotary axes"}};
    for (const Bad& b : bad) {
        // A new log for each file ensures that the message found below comes from this load and
        // not from the one before.
        qd_test::ErrorLog log;
        CtxPtr ctx = open_context(b.file);
        EXPECT_EQ(ctx, nullptr) << b.file;
        EXPECT_NE(log.text().find(b.message_part), std::string::npos) << log.text();
    }
}

// The GGUF file and the diffusers folder of the set give the single file's
// image byte for byte; another prompt gives another image.
TEST(BooguGenerate, LayoutsGiveTheSameImage) {
    qd_test::ErrorLog log;
    const std::vector<uint8_t> single = qd_test::euler_image_of(boogu_set_file(), "a red fox", 32, 48, 1, 5, 1.0f);
    // Two empty images would compare equal, so a failed first generation must stop the test before
    // the layouts are compared.
    ASSERT_FALSE(single.empty()) << log.text();
    // Shows that the prompt influences the picture; otherwise equal images from the layouts below
    // would say little about the text encoder's weights.
    EXPECT_NE(qd_test::euler_image_of(boogu_set_file(), "a lighthouse at dusk", 32, 48, 1, 5, 1.0f), single);
    struct Layout {
        const char* file;
        qd_test::TestModelFormat format;
    };
    const Layout layouts[] = {{"boogu-tiny-set.gguf", qd_test::TestModelFormat::GGUF},
                              {"boogu-tiny-set-diffusers", qd_test::TestModelFormat::Diffusers}};
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.file);
        // Every layout is written from the same default spec, so the files differ only in how they
        // store the tensors. That is why exact equality is asked for and not a tolerance.
        const std::string path = boogu_set_file(l.file, {}, l.format);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(qd_test::euler_image_of(path, "a red fox", 32, 48, 1, 5, 1.0f), single) << log.text();
    }
}

}  // namespace
