// Whole Flux and Chroma sets through the engine interface: new_sd_ctx on
// the written test sets (transformer, text encoders, 16-channel autoencoder
// in one file), generate_image, the layouts agreeing, and damaged files
// failing the load with a message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/image_diff.h"
#include "common/latent_recorder.h"
#include "common/log_capture.h"
#include "common/pipeline_match.h"
#include "common/source_paths.h"
#include "conditioning/conditioner.h"
#include "setup/engine_context.h"
#include "quendar_sd.h"
#include "common/flux_small_widths.h"
#include "model/diffusion/flux/flux_sizes_testing.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "ruvidu-zodizodud.h"
#include "runtime/denoiser.h"
#include "test_model/float8.h"
#include "test_model/flux.h"

namespace fs = std::filesystem;

namespace {

// One double and one single block keep the whole run to a fraction of a
// second.
const auto flux_spec = qd_test::one_block_flux_spec;
const auto chroma_spec = qd_test::one_block_chroma_spec;

std::string cached_set(const std::string& name, qd_test::TestModelFormat format, const qd_test::FluxTestSpec& spec) {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        name,
        [&](const std::string& p, std::string* err) {
            return qd_test::write_flux_set(p, format, spec, qd_test::test_model_fixtures_dir(), err);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

using SmallWidths = qd_test::FluxSmallWidths;

sd_ctx_t* open_set(const std::string& path, const std::string& clip_l_path = "") {
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = path.c_str();
    cp.clip_l_path = clip_l_path.empty() ? nullptr : clip_l_path.c_str();
    cp.n_threads = 2;
    cp.rng_type = CPU_RNG;
    cp.sampler_rng_type = CPU_RNG;
    return new_sd_ctx(&cp);
}

struct Image {
    int width = 0, height = 0, channels = 0;
    std::vector<uint8_t> bytes;
};

// One image (by default 64x48: an 8x6 latent, 4x3 tokens after patching)
// in two Euler steps; an empty image when the call fails. cfg > 0 replaces
// the default guidance scale (1: one model call a step).
Image generate(sd_ctx_t* ctx, const char* prompt, int64_t seed, int width = 64, int height = 48, float cfg = 0) {
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    if (cfg > 0) p.sample_params.guidance.txt_cfg = cfg;
    p.prompt = prompt;
    p.width = width;
    p.height = height;
    p.seed = seed;
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.sample_steps = 2;
    sd_image_t* images = nullptr;
    int count = 0;
    Image out;
    if (!generate_image(ctx, &p, &images, &count) || images == nullptr) {
        return out;
    }
    if (count == 1) {
        out.width = static_cast<int>(images[0].width);
        out.height = static_cast<int>(images[0].height);
        out.channels = static_cast<int>(images[0].channel);
        out.bytes.assign(images[0].data, images[0].data + static_cast<size_t>(out.width) * out.height * out.channels);
    }
    for (int i = 0; i < count; i++) free(images[i].data);
    free(images);
    return out;
}

// ---- the whole generation against diffusers' FluxPipeline on the same
// weights, noise and sigmas (tools/ref/ref_flux_generate.py).

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/flux/" + name; }

// How far a whole run lands from its reference: the image's bytes (freed
// here) and the final latent; printed with what the run was.
struct RunDiff {
    qd_test::ImageDiff image;
    double latent = 0.0;
};
RunDiff diff_run(const std::string& what, sd_image_t& img, const sd::Tensor<float>& latent,
                 const std::vector<float>& ref, const std::vector<float>& ref_latent) {
    RunDiff d;
    d.image = qd_test::image_diff(img, ref);
    free(img.data);
    img.data = nullptr;
    d.latent = qd_test::latent_max_diff(latent, ref_latent);
    std::printf("%s: final latent max |diff| %.3g; pixels max |diff| %.3g, mean |diff| %.3g, far bytes %.3g\n",
                what.c_str(), d.latent, d.image.max_abs, d.image.mean_abs, d.image.far_fraction);
    return d;
}

// The bounds of the Flux-family whole runs, and how far a changed request
// (another seed or guidance) must land so that they discriminate.
void expect_same_run(const RunDiff& same) {
    EXPECT_LT(same.latent, 5e-3);
    // Rounding to bytes alone gives max 0.5/255 and mean about 1/1020.
    EXPECT_LT(same.image.max_abs, 1.2e-2);
    EXPECT_LT(same.image.mean_abs, 2e-3);
    EXPECT_LT(same.image.far_fraction, 1e-2);
}
void expect_far_run(const RunDiff& far, const RunDiff& same) {
    EXPECT_GT(far.image.mean_abs, 3 * same.image.mean_abs + 1e-3);
    EXPECT_GT(far.latent, 10 * same.latent);
}

// One fixture per family: the set written once, one context for all cases,
// and a recorder in front of the autoencoder that keeps each request's
// final latent.
template <bool Chroma>
class PipelineReference : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string json = Chroma ? "generate_chroma.json" : "generate.json";
        std::ifstream in(fixture(json));
        ASSERT_TRUE(in) << "missing " << fixture(json);
        meta_ = nlohmann::json::parse(in);
        widths_ = new SmallWidths();
        path_ = Chroma ? cached_set("chroma-set.safetensors", qd_test::TestModelFormat::Safetensors, chroma_spec())
                       : cached_set("flux-set.safetensors", qd_test::TestModelFormat::Safetensors, flux_spec());
        ASSERT_FALSE(path_.empty());
        ctx_ = open_set(path_);
        ASSERT_NE(ctx_, nullptr);
        recorder_ = std::make_shared<qd_test::LatentRecorder>(ctx_->sd->first_stage_model);
        ctx_->sd->first_stage_model = recorder_;
    }
    static void TearDownTestSuite() {
        if (ctx_ != nullptr) free_sd_ctx(ctx_);
        ctx_ = nullptr;
        recorder_.reset();
        delete widths_;
        widths_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(ctx_, nullptr);
        ASSERT_TRUE(meta_.contains("cases") && !meta_["cases"].empty());
    }

    // The request of a reference case; `guide` is Flux's distilled guidance
    // or Chroma's classifier-free guidance scale (with the case's negative
    // prompt). The final latent goes to *latent.
    static bool generate_case(const nlohmann::json& c, int64_t seed, float guide, sd_image_t* out,
                              sd::Tensor<float>* latent) {
        return generate_case_on(ctx_, *recorder_, c, seed, guide, out, latent);
    }
    static bool generate_case_on(sd_ctx_t* ctx, qd_test::LatentRecorder& recorder, const nlohmann::json& c,
                                 int64_t seed, float guide, sd_image_t* out, sd::Tensor<float>* latent) {
        const std::string prompt = c["prompt"].get<std::string>();
        const std::string negative = Chroma ? c["negative"].get<std::string>() : "";
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt = prompt.c_str();
        p.negative_prompt = negative.c_str();
        p.width = c["width"].get<int>();
        p.height = c["height"].get<int>();
        p.seed = seed;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.scheduler = FLUX_SCHEDULER;
        p.sample_params.sample_steps = c["steps"].get<int>();
        if (Chroma) {
            p.sample_params.guidance.txt_cfg = guide;
        } else {
            // The pipeline runs without classifier-free guidance.
            p.sample_params.guidance.txt_cfg = 1.0f;
            p.sample_params.guidance.distilled_guidance = guide;
        }
        return qd_test::generate_one_recorded(ctx, p, recorder, out, latent);
    }

    static float guide_of(const nlohmann::json& c) { return c[Chroma ? "cfg" : "guidance"].get<float>(); }

    static void check_sigmas();
    static void check_decode();
    static void check_whole_run();
    static void check_bare_clip_l();
    static void check_float8();

    static nlohmann::json meta_;
    static std::string path_;
    static sd_ctx_t* ctx_;
    static SmallWidths* widths_;
    static std::shared_ptr<qd_test::LatentRecorder> recorder_;
};

template <bool C>
nlohmann::json PipelineReference<C>::meta_;
template <bool C>
std::string PipelineReference<C>::path_;
template <bool C>
sd_ctx_t* PipelineReference<C>::ctx_ = nullptr;
template <bool C>
SmallWidths* PipelineReference<C>::widths_ = nullptr;
template <bool C>
std::shared_ptr<qd_test::LatentRecorder> PipelineReference<C>::recorder_;

using FluxPipelineReference = PipelineReference<false>;
using ChromaPipelineReference = PipelineReference<true>;

int64_t pixels_of(const nlohmann::json& c, int64_t div) {
    return (c["width"].get<int64_t>() / div) * (c["height"].get<int64_t>() / div);
}

// The engine's Flux schedule for the request (shifted by its latent cell
// count) is the one the reference ran with.
template <bool C>
void PipelineReference<C>::check_sigmas() {
    for (const auto& c : meta_["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const std::vector<float> want = c["sigmas"].get<std::vector<float>>();
        const int cells = static_cast<int>(pixels_of(c, 8));
        const std::vector<float> got = ctx_->sd->denoiser->get_sigmas(c["steps"].get<uint32_t>(), cells,
                                                                      FLUX_SCHEDULER, ctx_->sd->version, nullptr);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-5) << "sigma " << i;
    }
}

// The engine's 16-channel decoder (scale and shift included) on the
// pipeline's final latent gives the pipeline's image: separates the decode
// error from the sampling error below.
template <bool C>
void PipelineReference<C>::check_decode() {
    for (const auto& c : meta_["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const std::vector<float> latent = qd_test::read_f32_file(fixture(c["latent_file"]));
        const std::vector<float> ref = qd_test::read_f32_file(fixture(c["image_file"]));
        ASSERT_EQ(latent.size(), static_cast<size_t>(16 * pixels_of(c, 8)));
        ASSERT_EQ(ref.size(), static_cast<size_t>(3 * pixels_of(c, 1)));
        sd::Tensor<float> z({c["width"].get<int64_t>() / 8, c["height"].get<int64_t>() / 8, 16, 1}, latent);
        const sd::Tensor<float> image = ctx_->sd->decode_first_stage(z, false);
        ASSERT_EQ(image.numel(), static_cast<int64_t>(ref.size()));
        double max_abs = 0.0;
        for (size_t i = 0; i < ref.size(); i++) {
            max_abs = std::max(max_abs, std::fabs(static_cast<double>(image.data()[i]) - ref[i]));
        }
        std::printf("%s: decode of the pipeline's latent: max |diff| %.3g\n", c["name"].get<std::string>().c_str(),
                    max_abs);
        EXPECT_LT(max_abs, 5e-3);
    }
}

// The whole request: prompt encodings, the transformer over the seeded
// noise with Euler steps, the final latent, the decode, bytes.
template <bool C>
void PipelineReference<C>::check_whole_run() {
    for (const auto& c : meta_["cases"]) {
        const std::string name = c["name"].get<std::string>();
        SCOPED_TRACE(name);
        const std::vector<float> ref = qd_test::read_f32_file(fixture(c["image_file"]));
        const std::vector<float> ref_latent = qd_test::read_f32_file(fixture(c["latent_file"]));
        ASSERT_EQ(ref.size(), static_cast<size_t>(3 * pixels_of(c, 1)));
        ASSERT_EQ(ref_latent.size(), static_cast<size_t>(16 * pixels_of(c, 8)));
        const float guide = guide_of(c);
        sd_image_t img{};
        sd::Tensor<float> latent;
        ASSERT_TRUE(generate_case(c, c["seed"].get<int64_t>(), guide, &img, &latent));
        EXPECT_EQ(img.width, c["width"].get<uint32_t>());
        EXPECT_EQ(img.height, c["height"].get<uint32_t>());
        ASSERT_EQ(static_cast<size_t>(img.width) * img.height * img.channel, ref.size());
        const RunDiff same = diff_run(name + ": whole run vs pipeline", img, latent, ref, ref_latent);
        expect_same_run(same);

        // The bounds discriminate: the next seed (first case) or another
        // guidance value (second case) lands far from the reference.
        const bool other_seed = &c == &meta_["cases"][0];
        const int64_t seed = c["seed"].get<int64_t>() + (other_seed ? 1 : 0);
        const float other_guide = other_seed ? guide : guide + 2.0f;
        sd_image_t far_img{};
        sd::Tensor<float> far_latent;
        ASSERT_TRUE(generate_case(c, seed, other_guide, &far_img, &far_latent));
        char what[128];
        std::snprintf(what, sizeof what, "%s: seed %lld guidance %.1f vs pipeline", name.c_str(),
                      static_cast<long long>(seed), other_guide);
        expect_far_run(diff_run(what, far_img, far_latent, ref, ref_latent), same);
    }
}

// The set's CLIP-L under the names transformers 5's CLIPTextModel saves
// (tests/fixtures/layouts/CLIPTextModel.txt: no "text_model." scope), as a
// file given for the CLIP-L role beside the rest of the set and as the
// text encoder of the diffusers folder; each gives the pipeline's image.
template <bool C>
void PipelineReference<C>::check_bare_clip_l() {
    const std::string scoped = "text_encoders.clip_l.transformer.text_model.";
    std::vector<qd_test::TestModelTensor> set, rest, bare;
    std::string error;
    ASSERT_TRUE(qd_test::flux_set_tensors(flux_spec(), qd_test::test_model_fixtures_dir(), set, &error)) << error;
    for (qd_test::TestModelTensor t : set) {
        if (t.name.compare(0, scoped.size(), scoped) != 0) {
            rest.push_back(std::move(t));
            continue;
        }
        t.name = t.name.substr(scoped.size());
        bare.push_back(std::move(t));
    }
    // Exactly the names the pinned library saves for the layers the set has
    // (the list's tower has two).
    std::vector<std::string> lines;
    ASSERT_TRUE(qd_test::read_list_lines(std::string(QD_FIXTURES) + "/layouts/CLIPTextModel.txt", lines, &error))
        << error;
    std::set<std::string> listed, written;
    for (const std::string& line : lines) {
        const std::string name = line.substr(0, line.find(' '));
        if (name.compare(0, 17, "encoder.layers.1.") != 0) listed.insert(name);
    }
    for (const auto& t : bare) written.insert(t.name);
    ASSERT_EQ(written, listed);

    auto write = [&](const std::string& p, const std::vector<qd_test::TestModelTensor>& tensors, std::string* err) {
        return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, tensors, err);
    };
    const std::string without = qd_test::ensure_cached_model(
        "flux-set-without-clip-l.safetensors", [&](const std::string& p, std::string* err) { return write(p, rest, err); },
        &error);
    ASSERT_FALSE(without.empty()) << error;
    const std::string clip_l = qd_test::ensure_cached_model(
        "flux-clip-l-bare.safetensors", [&](const std::string& p, std::string* err) { return write(p, bare, err); },
        &error);
    ASSERT_FALSE(clip_l.empty()) << error;
    const std::string folder = qd_test::ensure_cached_model(
        "flux-set-bare-clip-l-diffusers",
        [&](const std::string& p, std::string* err) {
            return qd_test::write_flux_set(p, qd_test::TestModelFormat::Diffusers, flux_spec(),
                                           qd_test::test_model_fixtures_dir(), err) &&
                   write(p + "/text_encoder/model.safetensors", bare, err);
        },
        &error);
    ASSERT_FALSE(folder.empty()) << error;

    struct Form {
        const char* what;
        std::string model, clip_l;
    };
    const std::vector<Form> forms = {
        {"bare CLIP-L file beside the set", without, clip_l},
        {"diffusers folder with a bare CLIP-L", folder, ""},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.what);
        sd_ctx_t* ctx = nullptr;
        std::string lines;
        {
            qd_test::InfoLog log;
            ctx = open_set(form.model, form.clip_l);
            lines = qd_test::InfoLog::take();
        }
        ASSERT_NE(ctx, nullptr) << lines;
        // Read, not dropped as absent.
        EXPECT_EQ(lines.find("text encoder not found"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("Couldn't read the text encoder"), std::string::npos) << lines;
        auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
        ctx->sd->first_stage_model = recorder;
        for (const auto& c : meta_["cases"]) {
            const std::string name = c["name"].get<std::string>();
            SCOPED_TRACE(name);
            const std::vector<float> ref = qd_test::read_f32_file(fixture(c["image_file"]));
            const std::vector<float> ref_latent = qd_test::read_f32_file(fixture(c["latent_file"]));
            sd_image_t img{};
            sd::Tensor<float> latent;
            ASSERT_TRUE(generate_case_on(ctx, *recorder, c, c["seed"].get<int64_t>(), guide_of(c), &img, &latent));
            ASSERT_EQ(static_cast<size_t>(img.width) * img.height * img.channel, ref.size());
            expect_same_run(diff_run(name + ": " + form.what + " vs pipeline", img, latent, ref, ref_latent));
        }
        free_sd_ctx(ctx);
    }
}

// ---- the set saved with float8 weights (tools/ref/ref_flux_float8_generate.py).

using qd_test::StTensor;

bool starts(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

// The tensors of a float8 file that the reference lists (those of the given
// heads) are the bytes save_file wrote.
void expect_listed(const std::string& list, const std::vector<StTensor>& tensors,
                   const std::vector<std::string>& heads) {
    std::vector<StTensor> listed;
    for (const StTensor& t : tensors) {
        for (const std::string& h : heads) {
            if (starts(t.name, h)) {
                listed.push_back(t);
                break;
            }
        }
    }
    std::string error;
    EXPECT_TRUE(qd_test::check_float8_file_list(std::string(QD_FIXTURES) + "/float8/" + list + ".files", listed, &error))
        << error;
}

// The single file with its transformer's matrices as float8 and a [1] scale
// each ("scaled"), or the diffusers folder in the per-layer form with a scale
// per output row of every transformer matrix and two decoder kernels with a
// scale per output channel ("folder"); empty with the reason on failure.
std::string float8_flux_set(const std::string& form, std::string* error) {
    std::vector<qd_test::TestModelTensor> set;
    if (!qd_test::flux_set_tensors(flux_spec(), qd_test::test_model_fixtures_dir(), set, error)) return "";
    if (form == "scaled") {
        qd_test::Float8Spec spec;
        spec.form            = qd_test::Float8Form::scaled;
        spec.scale           = qd_test::Float8Scale::one;
        spec.marker_elements = 2;
        spec.quantised       = [](const qd_test::TestModelTensor& t) {
            return starts(t.name, "model.diffusion_model.") && qd_test::is_float8_matrix(t);
        };
        expect_listed("flux_scaled_transformer", qd_test::float8_file_tensors(set, spec),
                      {"model.diffusion_model.", "scaled_fp8"});
        return qd_test::ensure_cached_model(
            "flux-set-float8-scaled.safetensors",
            [&](const std::string& p, std::string* err) { return qd_test::write_float8_file(p, set, spec, err); },
            error);
    }
    std::map<std::string, std::vector<qd_test::TestModelTensor>> files;
    if (!qd_test::flux_diffusers_files(flux_spec(), set, qd_test::test_model_fixtures_dir(), files, error)) return "";
    const std::string transformer = "transformer/diffusion_pytorch_model.safetensors";
    const std::string vae         = "vae/diffusion_pytorch_model.safetensors";
    const std::set<std::string> vae_float8 = {"decoder.conv_in.weight", "decoder.up_blocks.0.resnets.0.conv1.weight"};
    std::map<std::string, qd_test::Float8Spec> specs;
    specs[transformer].form  = qd_test::Float8Form::per_layer;
    specs[transformer].scale = qd_test::Float8Scale::rows_column;
    specs[vae].form          = qd_test::Float8Form::per_layer;
    specs[vae].scale         = qd_test::Float8Scale::rows;
    specs[vae].quantised     = [vae_float8](const qd_test::TestModelTensor& t) { return vae_float8.count(t.name) > 0; };
    expect_listed("flux_folder_transformer", qd_test::float8_file_tensors(files[transformer], specs[transformer]), {""});
    expect_listed("flux_folder_vae", qd_test::float8_file_tensors(files[vae], specs[vae]),
                  {"decoder.conv_in.weight", "decoder.conv_in.comfy_quant", "decoder.up_blocks.0.resnets.0.conv1.weight",
                   "decoder.up_blocks.0.resnets.0.conv1.comfy_quant"});
    return qd_test::ensure_cached_model(
        "flux-set-float8-diffusers",
        [&](const std::string& dir, std::string* err) {
            for (const auto& f : files) {
                const fs::path path = fs::path(dir) / f.first;
                fs::create_directories(path.parent_path());
                const auto spec = specs.find(f.first);
                if (!(spec != specs.end() ? qd_test::write_float8_file(path.string(), f.second, spec->second, err)
                                          : qd_test::write_tensor_file(path.string(),
                                                                       qd_test::TestModelFormat::Safetensors, f.second,
                                                                       err))) {
                    return false;
                }
            }
            return true;
        },
        error);
}

// Both float8 sets through generate_image, each against FluxPipeline on its
// dequantised weights within the whole-run bounds of the F32 set: the
// transformer's weights are held as the exact products rounded once to F16.
// The folder's q, k and v (each with its own row scales) are joined into the
// fused weights and the final norm's rows swapped with their scales; its
// float8 decoder kernels carry a scale per output channel. The scales,
// markers and descriptors are no tensors of the model.
template <bool C>
void PipelineReference<C>::check_float8() {
    std::ifstream in(fixture("generate_float8.json"));
    ASSERT_TRUE(in) << "missing " << fixture("generate_float8.json");
    const nlohmann::json meta = nlohmann::json::parse(in);
    ASSERT_EQ(meta["cases"].size(), 2u);
    for (const auto& c : meta["cases"]) {
        const std::string name = c["name"].get<std::string>();
        SCOPED_TRACE(name);
        std::string error;
        const std::string path = float8_flux_set(c["form"].get<std::string>(), &error);
        ASSERT_FALSE(path.empty()) << error;
        sd_ctx_t* ctx = nullptr;
        std::string lines;
        {
            qd_test::InfoLog log;
            ctx = open_set(path);
            lines = qd_test::InfoLog::take();
        }
        ASSERT_NE(ctx, nullptr) << lines;
        EXPECT_EQ(lines.find("unknown tensor"), std::string::npos) << lines;
        auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
        ctx->sd->first_stage_model = recorder;
        const std::vector<float> ref = qd_test::read_f32_file(fixture(c["image_file"]));
        const std::vector<float> ref_latent = qd_test::read_f32_file(fixture(c["latent_file"]));
        sd_image_t img{};
        sd::Tensor<float> latent;
        ASSERT_TRUE(generate_case_on(ctx, *recorder, c, c["seed"].get<int64_t>(), guide_of(c), &img, &latent));
        ASSERT_EQ(static_cast<size_t>(img.width) * img.height * img.channel, ref.size());
        expect_same_run(diff_run(name + ": float8 set vs pipeline on its dequantised weights", img, latent, ref,
                                 ref_latent));
        free_sd_ctx(ctx);
    }
}

TEST_F(FluxPipelineReference, SigmasMatchTheReferenceRun) { check_sigmas(); }
TEST_F(FluxPipelineReference, DecodeOfTheFinalLatentMatches) { check_decode(); }
// CLIP-L and T5 encodings, the guidance-distilled transformer.
TEST_F(FluxPipelineReference, WholeGenerationMatchesThePipeline) { check_whole_run(); }
TEST_F(FluxPipelineReference, BareClipLGivesThePipelineImage) { check_bare_clip_l(); }
TEST_F(FluxPipelineReference, Float8SetsGiveThePipelineImage) { check_float8(); }

TEST_F(ChromaPipelineReference, SigmasMatchTheReferenceRun) { check_sigmas(); }
TEST_F(ChromaPipelineReference, DecodeOfTheFinalLatentMatches) { check_decode(); }
// T5 alone with the text mask, the approximator's modulation, without and
// with classifier-free guidance (the empty negative prompt).
TEST_F(ChromaPipelineReference, WholeGenerationMatchesThePipeline) { check_whole_run(); }

qd_test::FluxTestSpec radiance_spec(int64_t kernel, bool x0) {
    qd_test::FluxTestSpec s = chroma_spec();
    s.radiance = true;
    s.vec_dim = 0;
    s.patch_kernel = kernel;
    s.x0 = x0;
    return s;
}

qd_test::FluxTestSpec conditioned_spec(int64_t cond_channels) {
    qd_test::FluxTestSpec s = flux_spec();
    s.in_channels = (16 + cond_channels) * 4;
    return s;
}

struct ConditionedSet {
    const char* label;
    const char* file;
    int64_t cond_channels;
    const char* reference;  // generate_<version>.json
};
const ConditionedSet kFill = {"Fill", "flux-fill-set.safetensors", 16 + 64, "generate_fill.json"};
const ConditionedSet kControl = {"Control", "flux-control-set.safetensors", 16, "generate_control.json"};
const ConditionedSet kFlex2 = {"Flex.2", "flex2-set.safetensors", 2 * 16 + 1, "generate_flex2.json"};

// Flux, Chroma and the pixel model (Chroma Radiance: no autoencoder, the
// image itself is denoised) generate through the whole engine; the layouts
// of one set (single file, GGUF, diffusers folder where the family has one)
// give the same bytes, and the result follows the prompt and the seed. The
// pixel model makes a 72x56 image (sides no multiple of its 16-pixel patch:
// padded for the network and cropped back every step) that keeps its size,
// in each of its variants; guidance scale 1 keeps its steps to one call.
TEST(FluxGenerate, SetsGenerateAndLayoutsAgree) {
    SmallWidths widths;
    using Format = qd_test::TestModelFormat;
    struct Case {
        const char* label;
        qd_test::FluxTestSpec spec;
        const char* file;
        std::vector<Format> formats;
        bool prompt_check, seed_check;
        int width, height;
        float cfg;  // 0: the default
    };
    const std::vector<Format> all = {Format::Safetensors, Format::GGUF, Format::Diffusers};
    const Case cases[] = {
        {"Flux", flux_spec(), "flux-set", all, true, true, 64, 48, 0},
        {"Chroma", chroma_spec(), "chroma-set", all, true, false, 64, 48, 0},
        {"pixel model", radiance_spec(16, false), "radiance-set", {Format::Safetensors, Format::GGUF}, false, false,
         72, 56, 1},
        {"pixel model, clean-image prediction", radiance_spec(16, true), "radiance-x0-set", {Format::Safetensors},
         false, false, 72, 56, 1},
        {"pixel model, half-size patch convolution", radiance_spec(8, false), "radiance-x2-set",
         {Format::Safetensors}, false, false, 72, 56, 1},
        // Text-to-image on the conditioned versions: no pictures, so a zero
        // masked image with an all-ones mask, or a zero control latent.
        {"Fill", conditioned_spec(kFill.cond_channels), "flux-fill-set", {Format::Safetensors, Format::GGUF}, true,
         true, 64, 48, 0},
        {"Control", conditioned_spec(kControl.cond_channels), "flux-control-set",
         {Format::Safetensors, Format::GGUF}, true, true, 64, 48, 0},
        {"Flex.2", conditioned_spec(kFlex2.cond_channels), "flex2-set", {Format::Safetensors, Format::GGUF}, true,
         true, 64, 48, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Image> by_layout;
        for (Format format : c.formats) {
            const char* ending = format == Format::GGUF ? ".gguf" : format == Format::Diffusers ? "-diffusers" : ".safetensors";
            const std::string path = cached_set(std::string(c.file) + ending, format, c.spec);
            ASSERT_FALSE(path.empty());
            qd_test::ErrorLog log;
            sd_ctx_t* ctx = open_set(path);
            ASSERT_NE(ctx, nullptr) << path;
            by_layout.push_back(generate(ctx, "a red fox", 42, c.width, c.height, c.cfg));
            if (format == Format::Safetensors) {
                if (c.prompt_check) {
                    const Image other_prompt = generate(ctx, "a lighthouse at dusk", 42, c.width, c.height, c.cfg);
                    ASSERT_FALSE(other_prompt.bytes.empty());
                    EXPECT_NE(other_prompt.bytes, by_layout.back().bytes);
                }
                if (c.seed_check) {
                    const Image other_seed = generate(ctx, "a red fox", 43, c.width, c.height, c.cfg);
                    ASSERT_FALSE(other_seed.bytes.empty());
                    EXPECT_NE(other_seed.bytes, by_layout.back().bytes);
                }
            }
            free_sd_ctx(ctx);
            const Image& img = by_layout.back();
            ASSERT_FALSE(img.bytes.empty());
            EXPECT_EQ(img.width, c.width);
            EXPECT_EQ(img.height, c.height);
            EXPECT_EQ(img.channels, 3);
        }
        // GGUF and the diffusers folder (split q/k/v joined at load, the final
        // norm's halves put back in order) give the single file's bytes.
        for (size_t i = 1; i < by_layout.size(); i++) EXPECT_EQ(by_layout[0].bytes, by_layout[i].bytes) << i;
    }
}

// The pixel model's whole request (72x56: padded for the network and
// cropped back every step) against tools/ref/ref_chroma_radiance_generate.py, a
// transcription of its loop around the transcribed prediction (no published
// pipeline exists): sigma list, T5 conditioning, the final image before and
// after the conversion to pixels.
TEST(FluxGenerate, PixelModelMatchesItsLoopTranscription) {
    SmallWidths widths;
    const std::string path = cached_set("radiance-set.safetensors", qd_test::TestModelFormat::Safetensors,
                                        radiance_spec(16, false));
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    sd_ctx_t* ctx = open_set(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    const qd_test::PipelineMatch r =
        qd_test::match_pipeline(ctx, VERSION_CHROMA_RADIANCE, fixture("pipeline/radiance"), "radiance");
    free_sd_ctx(ctx);
    ASSERT_TRUE(r.error.empty()) << r.error << "\n" << log.text();
    qd_test::PipelineBounds bounds;
    bounds.sigma_count = 4;
    qd_test::expect_pipeline_match(r, "radiance", bounds);
}

// ---- the image-conditioned versions: Fill (masked image and mask
// cells), Control (control picture latent) and Flex.2 (both), whose input
// projections are wider by their conditioning channels per patch.

// Pictures of a request held as bytes; an empty file name leaves the slot
// empty.
struct RequestPictures {
    std::vector<uint8_t> init, mask, control;
    int control_channels = 3;
    static std::vector<uint8_t> read(const std::string& file) {
        std::ifstream in(fixture(file), std::ios::binary);
        EXPECT_TRUE(in) << "missing " << fixture(file);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    static sd_image_t image(std::vector<uint8_t>& bytes, int w, int h, int channels) {
        if (bytes.empty()) return sd_image_t{};
        EXPECT_EQ(bytes.size(), static_cast<size_t>(w) * h * channels);
        return sd_image_t{static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(channels),
                          bytes.data()};
    }
};

// The request of a reference case (no classifier-free guidance, the whole
// schedule from pure noise) on the pictures given.
bool generate_conditioned(sd_ctx_t* ctx, const nlohmann::json& c, RequestPictures& pics, int64_t seed,
                          sd_image_t* out) {
    const std::string prompt = c["prompt"].get<std::string>();
    const int w = c["width"].get<int>(), h = c["height"].get<int>();
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt = prompt.c_str();
    p.negative_prompt = "";
    p.width = w;
    p.height = h;
    p.seed = seed;
    p.strength = 1.0f;
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.scheduler = FLUX_SCHEDULER;
    p.sample_params.sample_steps = c["steps"].get<int>();
    p.sample_params.guidance.txt_cfg = 1.0f;
    p.sample_params.guidance.distilled_guidance = c["guidance"].get<float>();
    p.init_image = RequestPictures::image(pics.init, w, h, 3);
    p.mask_image = RequestPictures::image(pics.mask, w, h, 1);
    p.control_image = RequestPictures::image(pics.control, w, h, pics.control_channels);
    sd_image_t* images = nullptr;
    int count = 0;
    if (!generate_image(ctx, &p, &images, &count) || count != 1 || images == nullptr) {
        if (images != nullptr) free_sd_images(images, count);
        return false;
    }
    *out = images[0];
    free(images);
    return true;
}

// Whole requests against tools/ref/ref_flux_fill_generate.py on the same
// weights, noise, sigmas and encode draws: Fill against FluxFillPipeline
// (masked init image, mask folded into 8x8 channels per cell, the known
// region kept), Control against FluxControlPipeline, Flex.2 against a
// transcription of the loop (no published pipeline). The mask cuts latent
// cells, so the folded mask differs from the cell mask.
TEST(FluxConditionedGenerate, WholeRunsMatchTheReferences) {
    SmallWidths widths;
    for (const ConditionedSet& set : {kFill, kControl, kFlex2}) {
        SCOPED_TRACE(set.label);
        std::ifstream in(fixture(set.reference));
        ASSERT_TRUE(in) << "missing " << fixture(set.reference);
        const nlohmann::json meta = nlohmann::json::parse(in);
        const std::string path =
            cached_set(set.file, qd_test::TestModelFormat::Safetensors, conditioned_spec(set.cond_channels));
        ASSERT_FALSE(path.empty());
        qd_test::ErrorLog log;
        sd_ctx_t* ctx = open_set(path);
        ASSERT_NE(ctx, nullptr) << log.text();
        auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
        ctx->sd->first_stage_model = recorder;
        for (const auto& c : meta["cases"]) {
            const std::string name = c["name"].get<std::string>();
            SCOPED_TRACE(name);
            RequestPictures pics;
            for (auto [key, slot] : {std::pair<const char*, std::vector<uint8_t>*>{"init_file", &pics.init},
                                     {"mask_file", &pics.mask},
                                     {"control_file", &pics.control}}) {
                if (c.contains(key)) *slot = RequestPictures::read(c[key].get<std::string>());
            }
            const std::vector<float> ref = qd_test::read_f32_file(fixture(c["image_file"]));
            const std::vector<float> ref_latent = qd_test::read_f32_file(fixture(c["latent_file"]));
            ASSERT_EQ(ref.size(), static_cast<size_t>(3 * pixels_of(c, 1)));
            ASSERT_EQ(ref_latent.size(), static_cast<size_t>(16 * pixels_of(c, 8)));
            const std::vector<float> sigmas = ctx->sd->denoiser->get_sigmas(
                c["steps"].get<uint32_t>(), static_cast<int>(pixels_of(c, 8)), FLUX_SCHEDULER, ctx->sd->version,
                nullptr);
            const std::vector<float> want_sigmas = c["sigmas"].get<std::vector<float>>();
            ASSERT_EQ(sigmas.size(), want_sigmas.size());
            for (size_t i = 0; i < sigmas.size(); i++) EXPECT_NEAR(sigmas[i], want_sigmas[i], 1e-5) << i;

            sd_image_t img{};
            ASSERT_TRUE(generate_conditioned(ctx, c, pics, c["seed"].get<int64_t>(), &img)) << log.text();
            const sd::Tensor<float> latent = recorder->latents.back();
            ASSERT_EQ(static_cast<size_t>(img.width) * img.height * img.channel, ref.size());
            const RunDiff same = diff_run(name + ": whole run vs reference", img, latent, ref, ref_latent);
            expect_same_run(same);

            // The bounds discriminate: the next seed lands far from the
            // reference (inside the regenerated region for the inpainting
            // versions).
            sd_image_t far_img{};
            ASSERT_TRUE(generate_conditioned(ctx, c, pics, c["seed"].get<int64_t>() + 1, &far_img));
            expect_far_run(diff_run(name + ": next seed vs reference", far_img, recorder->latents.back(), ref,
                                    ref_latent),
                           same);
        }
        free_sd_ctx(ctx);
    }
}

// An autoencoder whose encodes fail from the given call on (counted from 0
// per request), so each of the preparation's encodes can be made to fail.
class FailingEncoder : public qd_test::LatentRecorder {
public:
    FailingEncoder(std::shared_ptr<VAE> inner, int fail_from) : LatentRecorder(std::move(inner)), fail_from_(fail_from) {}
    sd::Tensor<float> encode(int n_threads, const sd::Tensor<float>& image, const sd_tiling_params_t& tiling,
                             bool circular_x, bool circular_y) override {
        if (calls_++ >= fail_from_) return {};
        return LatentRecorder::encode(n_threads, image, tiling, circular_x, circular_y);
    }

private:
    int fail_from_;
    int calls_ = 0;
};

// Requests with pictures missing or failing to encode: the inpainting
// versions warn without a mask and regenerate everything, Control without
// its picture runs on a zero control latent, and a failed encode of a
// picture fails the request with the message naming it.
TEST(FluxConditionedGenerate, MissingAndUnencodablePictures) {
    SmallWidths widths;
    std::ifstream in(fixture("generate_flex2.json"));
    ASSERT_TRUE(in);
    const nlohmann::json c = nlohmann::json::parse(in)["cases"][0];
    struct Case {
        const char* label;
        const ConditionedSet* set;
        bool init, mask;
        int control;    // the control picture's channels, 0: none
        int fail_from;  // -1: every encode works
        bool succeeds;
        const char* message;  // a warning or error line, nullptr: none expected
    };
    const char* inpaint_warning = "inpainting model requires both an init image and a mask image.";
    const Case cases[] = {
        {"Fill without mask", &kFill, true, false, 0, -1, true, inpaint_warning},
        {"Flex.2 without any picture", &kFlex2, false, false, 0, -1, true, inpaint_warning},
        {"Control without control picture", &kControl, false, false, 0, -1, true, nullptr},
        {"Control with a grey control picture", &kControl, false, false, 1, -1, true, nullptr},
        {"Control picture failing", &kControl, false, false, 3, 0, false, "failed to encode control image"},
        {"Flex.2 control picture failing after the init image", &kFlex2, true, true, 3, 1, false,
         "failed to encode control image"},
        {"Fill masked image failing after the init image", &kFill, true, true, 0, 1, false,
         "failed to encode masked init image"},
    };
    RequestPictures all;
    all.init = RequestPictures::read(c["init_file"].get<std::string>());
    all.mask = RequestPictures::read(c["mask_file"].get<std::string>());
    all.control = RequestPictures::read(c["control_file"].get<std::string>());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        const std::string path =
            cached_set(k.set->file, qd_test::TestModelFormat::Safetensors, conditioned_spec(k.set->cond_channels));
        ASSERT_FALSE(path.empty());
        sd_ctx_t* ctx = open_set(path);
        ASSERT_NE(ctx, nullptr);
        if (k.fail_from >= 0) {
            ctx->sd->first_stage_model = std::make_shared<FailingEncoder>(ctx->sd->first_stage_model, k.fail_from);
        }
        RequestPictures pics;
        if (k.init) pics.init = all.init;
        if (k.mask) pics.mask = all.mask;
        // A grey picture: the first of each pixel's three values.
        for (size_t i = 0; k.control > 0 && i < all.control.size(); i += 3 / k.control) {
            pics.control.push_back(all.control[i]);
        }
        pics.control_channels = k.control;
        std::string lines;
        bool ok = false;
        sd_image_t img{};
        {
            qd_test::InfoLog log;
            ok = generate_conditioned(ctx, c, pics, 42, &img);
            lines = qd_test::InfoLog::take();
        }
        free_sd_ctx(ctx);
        EXPECT_EQ(ok, k.succeeds) << lines;
        if (ok) {
            EXPECT_EQ(img.width, 64u);
            EXPECT_EQ(img.height, 48u);
            free(img.data);
        }
        EXPECT_EQ(lines.find("conditioning channels"), std::string::npos) << lines;
        if (k.message != nullptr) {
            EXPECT_NE(lines.find(k.message), std::string::npos) << lines;
        } else {
            EXPECT_EQ(lines.find("inpainting model requires"), std::string::npos) << lines;
        }
    }
}

// A cut file and files whose block names the network cannot be built from
// fail new_sd_ctx with a message instead of stopping the process.
TEST(FluxGenerate, DamagedFilesFailTheLoad) {
    SmallWidths widths;
    const fs::path dir = fs::temp_directory_path() / ("qd_flux_damaged_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The transformer alone: the load stops before the other components
    // would be read.
    const std::vector<qd_test::TestModelTensor> set = qd_test::flux_test_tensors(flux_spec(), "model.diffusion_model.");
    std::string error;

    auto renamed = [&](const std::string& from, const std::string& to) {
        std::vector<qd_test::TestModelTensor> out = set;
        for (auto& t : out) {
            const size_t at = t.name.find(from);
            if (at != std::string::npos) t.name.replace(at, from.size(), to);
        }
        return out;
    };
    struct Case {
        const char* label;
        std::function<bool(const std::string&)> write;
        const char* messages[2];
    };
    const Case cases[] = {
        {"cut in half",
         [&](const std::string& p) {
             if (!qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, set, &error)) return false;
             fs::resize_file(p, fs::file_size(p) / 2);
             return true;
         },
         {"data offsets out of bounds", nullptr}},
        {"a lone far block index",
         [&](const std::string& p) {
             return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors,
                                               renamed(".single_blocks.0.", ".single_blocks.400000."), &error);
         },
         {"block indices are not contiguous", "cannot build the Flux transformer"}},
        {"a block index past int",
         [&](const std::string& p) {
             return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors,
                                               renamed(".double_blocks.0.", ".double_blocks.99999999999999999999."),
                                               &error);
         },
         {"block index out of range", "cannot build the Flux transformer"}},
        {"a pixel model whose embedder width is no colour + square feature count",
         [&](const std::string& p) {
             std::vector<qd_test::TestModelTensor> pixel =
                 qd_test::flux_test_tensors(radiance_spec(16, false), "model.diffusion_model.");
             for (auto& t : pixel) {
                 if (t.name.find("nerf_image_embedder.embedder.0.weight") != std::string::npos) {
                     t.torch_shape[1] = t.value_shape[1] = 3 + 15;
                 }
             }
             return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, pixel, &error);
         },
         {"not a square number", "cannot build the"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = (dir / ("damaged" + std::to_string(n++) + ".safetensors")).string();
        ASSERT_TRUE(c.write(path)) << error;
        qd_test::ErrorLog log;
        sd_ctx_t* ctx = open_set(path);
        EXPECT_EQ(ctx, nullptr);
        if (ctx != nullptr) free_sd_ctx(ctx);
        for (const char* part : c.messages) {
            if (part != nullptr) {
                EXPECT_TRUE(log.has(part)) << part;
            }
        }

    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// A CLIP-L that is given but holds no CLIP tower fails the load with a
// message naming it, its role and its first names: as a file for the role
// beside a Flux set, and as the first text encoder of a UNet folder through
// the exported load, whose last error says so. A CLIP-L file that is not
// there only warns, as an absent encoder does.
TEST(FluxGenerate, AGivenClipLOfNoKnownLayoutFailsTheLoad) {
    SmallWidths widths;
    const fs::path dir = fs::path(::testing::TempDir()) / ("qd_flux_unknown_clip_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "folder" / "unet");
    fs::create_directories(dir / "folder" / "text_encoder");
    const std::vector<qd_test::TestModelTensor> t5_names = qd_test::named_test_tensors(
        "", {{"encoder.block.0.layer.0.SelfAttention.q.weight", {8, 8}}, {"shared.weight", {16, 8}}});
    const std::string file = (dir / "clip_l.safetensors").string();
    const std::string folder_te = (dir / "folder" / "text_encoder" / "model.safetensors").string();
    std::string error;
    for (const std::string& p : {file, folder_te}) {
        ASSERT_TRUE(qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, t5_names, &error)) << error;
    }
    ASSERT_TRUE(qd_test::write_tensor_file((dir / "folder" / "unet" / "diffusion_pytorch_model.safetensors").string(),
                                           qd_test::TestModelFormat::Safetensors,
                                           qd_test::named_test_tensors("", {{"conv_out.bias", {4}}}), &error))
        << error;
    const std::string set = cached_set("flux-set.safetensors", qd_test::TestModelFormat::Safetensors, flux_spec());
    ASSERT_FALSE(set.empty());
    {
        qd_test::ErrorLog log;
        sd_ctx_t* ctx = open_set(set, file);
        EXPECT_EQ(ctx, nullptr);
        if (ctx != nullptr) free_sd_ctx(ctx);
        for (const std::string& part : {"'" + file + "' was given as the clip_l text encoder",
                                        std::string("'encoder.block.0.layer.0.SelfAttention.q.weight', 'shared.weight'")}) {
            EXPECT_TRUE(log.has(part)) << part << "\n" << log.text();
        }
    }
    {
        std::string lines;
        sd_ctx_t* ctx = nullptr;
        {
            qd_test::InfoLog log;
            ctx = open_set(set, (dir / "none.safetensors").string());
            lines = qd_test::InfoLog::take();
        }
        EXPECT_NE(ctx, nullptr) << lines;
        if (ctx != nullptr) free_sd_ctx(ctx);
        EXPECT_NE(lines.find("loading clip_l from '" + (dir / "none.safetensors").string() + "' failed"), std::string::npos)
            << lines;
    }
    ASSERT_EQ(qd_sd_load((dir / "folder").string().c_str(), nullptr, "cpu", 2), -1);
    const std::string last = qd_sd_last_error();
    EXPECT_NE(last.find(folder_te), std::string::npos) << last;
    EXPECT_NE(last.find("as the clip_l text encoder"), std::string::npos) << last;
    EXPECT_EQ(qd_sd_is_loaded(), 0);
    fs::remove_all(dir);
}

// The exported call (qd_sd_load + qd_sd_generate, the engine's defaults)
// writes the image generate_image makes for the same request, for a Flux,
// a Chroma and the pixel model's set (72x56 keeps its size); with the
// whole-run comparisons above this ties the exported call to the pipelines.
TEST(FluxGenerate, ExportedCallWritesTheEngineImage) {
    SmallWidths widths;
    struct Case {
        const char* file;
        qd_test::FluxTestSpec spec;
        int width, height;
    };
    const Case cases[] = {
        {"flux-set.safetensors", flux_spec(), 64, 48},
        {"chroma-set.safetensors", chroma_spec(), 64, 48},
        {"radiance-set.safetensors", radiance_spec(16, false), 72, 56},
        {kFill.file, conditioned_spec(kFill.cond_channels), 64, 48},
        {kControl.file, conditioned_spec(kControl.cond_channels), 64, 48},
        {kFlex2.file, conditioned_spec(kFlex2.cond_channels), 64, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = cached_set(c.file, qd_test::TestModelFormat::Safetensors, c.spec);
        ASSERT_FALSE(path.empty());
        const std::string png = (fs::path(::testing::TempDir()) / (std::string(c.file) + ".png")).string();
        const std::string error = qd_test::exported_call_matches_generate(path, "a red fox", c.width, c.height, 2, 7, png);
        EXPECT_TRUE(error.empty()) << error;
    }
}

}  // namespace
