// Whole requests of the Flux-family versions that a language model
// conditions, on tiny sets written at test time (transformer, a tiny text
// encoder deep enough for the layers the version reads, and the version's
// autoencoder): sigma list, conditioning, final latent and pixels against
// the version's diffusers pipeline run on the engine's noise and sigmas
// (tools/ref/ref_flux2_pipeline.py), and the exported single call.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error_log.h"
#include "common/fixed_context.h"
#include "common/flux_llm_sets.h"
#include "common/pipeline_match.h"
#include "common/source_paths.h"
#include "loading/flux_detection_testing.h"
#include "quendar_sd.h"
#include "runtime/denoiser.h"
#include "test_model/ernie_image.h"
#include "test_model/flux.h"
#include "test_model/llm.h"

namespace fs = std::filesystem;

namespace {

using CtxPtr = qd_test::ContextPtr;
using qd_test::flux2_layout;
using qd_test::flux2_set;
using qd_test::klein_set;
using qd_test::LlmSet;
using qd_test::set_file;

// The Flux layout on 16 latent channels with patch 2, without pooled vector
// or guidance, reading the final state of a two-layer encoder (as wide as
// the text input).
LlmSet flux_layout(const char* name, SDVersion version, const char* arch, int64_t vocab) {
    LlmSet s{name, version, {}, {}, 3};
    s.flux.vec_dim     = 0;
    s.flux.guidance    = false;
    s.llm.arch         = arch;
    s.llm.vocab        = vocab;
    s.flux.context_dim = s.llm.hidden;
    return s;
}

LlmSet ovis_set() {
    LlmSet s    = flux_layout("ovis", VERSION_OVIS_IMAGE, "qwen3", 151936);
    s.flux.ovis = true;  // text norm and gated feed-forward layers
    return s;
}

// Detected by its text width, so the tests name the set's width in place of
// the published 3584 (LongcatWidth).
LlmSet longcat_set() { return flux_layout("longcat", VERSION_LONGCAT_IMAGE, "qwen2.5vl", 152064); }

// Holds the Longcat detection width at the tiny sets' text width while a
// test loads them.
struct LongcatWidth {
    LongcatWidth() { flux_detection_testing::set_longcat_text_width(longcat_set().flux.context_dim); }
    ~LongcatWidth() { flux_detection_testing::reset(); }
};

// SeFi-Image: the Flux.2 layout on its 144-channel latent with two time
// embedders, conditioned by Qwen 3-VL's states 9, 18 and 27 (28 layers hold
// them; at that depth the engine gives the encoder 16 heads).
LlmSet sefi_set() {
    LlmSet s = flux2_layout("sefi", VERSION_SEFI_IMAGE, "qwen3vl", 28, 151936);
    s.llm.heads         = 16;
    s.flux.sefi         = true;
    s.flux.guidance     = false;
    s.flux.in_channels  = 144;
    s.flux.out_channels = 144;
    return s;
}

// Sigma list, conditioning, final latent and pixels against the pipeline,
// one version per row.
TEST(FluxLlmGenerate, MatchesThePipeline) {
    const LongcatWidth longcat_width;
    for (const LlmSet& s : {klein_set(), flux2_set(), ovis_set(), longcat_set()}) {
        SCOPED_TRACE(s.name);
        const std::string path = set_file(s);
        ASSERT_FALSE(path.empty());
        qd_test::ErrorLog log;
        CtxPtr ctx(qd_test::open_two_thread_context(path));
        ASSERT_NE(ctx, nullptr) << log.text();
        EXPECT_EQ(ctx->sd->version, s.version);
        const std::string dir = std::string(QD_FIXTURES) + "/flux/pipeline/" + s.name;
        const qd_test::PipelineMatch r = qd_test::match_pipeline(ctx.get(), s.version, dir, s.name);
        ASSERT_TRUE(r.error.empty()) << r.error << "\n" << log.text();
        qd_test::PipelineBounds bounds;
        bounds.sigma_count = s.steps + 1;
        qd_test::expect_pipeline_match(r, s.name, bounds);
    }
}

// An edit request of klein with a reference image and image guidance
// against tools/ref/ref_flux2_edit_pipeline.py: diffusers' Flux2KleinPipeline
// (prompt encoding, reference encode and packing, position ids, steps,
// decode) whose transformer call is replaced by a transcription of the three
// guidance passes, the image pass reading the negative prompt without the
// reference tokens. The reference is larger than the output and encoded at
// its own size, as the pipeline does. Conditioning, final latent and
// pixels.
TEST(FluxLlmGenerate, KleinEditWithImageGuidanceMatchesThePipeline) {
    const LlmSet s         = klein_set();
    const std::string path = set_file(s);
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    CtxPtr ctx(qd_test::open_two_thread_context(path));
    ASSERT_NE(ctx, nullptr) << log.text();
    const std::string dir = std::string(QD_FIXTURES) + "/flux/pipeline/klein_edit";
    std::ifstream in(dir + "/meta.json");
    ASSERT_TRUE(in.good()) << dir;
    const nlohmann::json m     = nlohmann::json::parse(in);
    const std::string negative = m["negative_prompt"].get<std::string>();
    // Each reference: width, height and the pixel rule (a x + b y + d c) mod 256.
    std::vector<std::vector<uint8_t>> pixels;
    std::vector<sd_image_t> refs;
    for (const auto& r : m["refs"]) {
        const uint32_t w = r[0].get<uint32_t>(), h = r[1].get<uint32_t>();
        const uint32_t a = r[2].get<uint32_t>(), b = r[3].get<uint32_t>(), d = r[4].get<uint32_t>();
        std::vector<uint8_t> px((size_t)w * h * 3);
        for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = 0; x < w; x++) {
                for (uint32_t c = 0; c < 3; c++) px[((size_t)y * w + x) * 3 + c] = (uint8_t)((a * x + b * y + d * c) % 256);
            }
        }
        pixels.push_back(std::move(px));
        refs.push_back(sd_image_t{w, h, 3, nullptr});
    }
    for (size_t i = 0; i < refs.size(); i++) refs[i].data = pixels[i].data();
    ASSERT_FALSE(refs.empty());
    const qd_test::PipelineMatch r =
        qd_test::match_pipeline(ctx.get(), s.version, dir, "klein-edit", [&](sd_img_gen_params_t& p) {
            p.negative_prompt                = negative.c_str();
            p.sample_params.guidance.txt_cfg = m["txt_cfg"].get<float>();
            p.sample_params.guidance.img_cfg = m["img_cfg"].get<float>();
            p.ref_images                     = refs.data();
            p.ref_images_count               = static_cast<int>(refs.size());
            p.ref_image_args                 = "resize_before_vae=false";
        });
    ASSERT_TRUE(r.error.empty()) << r.error << "\n" << log.text();
    qd_test::PipelineBounds bounds;
    bounds.sigma_count = m["steps"].get<size_t>() + 1;
    qd_test::expect_pipeline_match(r, "klein-edit", bounds);
}

// A SeFi-Image request against tools/ref/ref_sefi_pipeline.py, a transcription
// of its loop (no published pipeline exists): both schedules of the
// denoiser, the final 144-channel latent and the pixels decoded from its
// last 128 channels; then the GGUF layout of the set.
TEST(FluxLlmGenerate, SefiMatchesItsLoopTranscription) {
    const LlmSet s         = sefi_set();
    const std::string path = set_file(s);
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    CtxPtr ctx(qd_test::open_two_thread_context(path));
    ASSERT_NE(ctx, nullptr) << log.text();
    ASSERT_EQ(ctx->sd->version, VERSION_SEFI_IMAGE);
    // The text encoder stands aside (Qwen 3-VL over 1024 padded tokens is
    // not a seconds-long test): 12 fixed rows of the encoder's stacked
    // width, so the run covers latent, schedule, sampler, network and
    // decoding.
    ctx->sd->cond_stage_model = std::make_shared<qd_test::FixedContext>("sefi_generate.context", s.flux.context_dim, 12);
    const std::string dir     = std::string(QD_FIXTURES) + "/flux/pipeline/sefi";
    const qd_test::PipelineMatch r = qd_test::match_pipeline(ctx.get(), s.version, dir, s.name);
    ASSERT_TRUE(r.error.empty()) << r.error << "\n" << log.text();
    qd_test::PipelineBounds bounds;
    bounds.sigma_count = s.steps + 1;
    // F32 weights and no text encoder on either side: held closer than the
    // pipelines' bound, which would let a missing final 1 / (1 - 0.001)
    // scaling (4.5e-3 here) pass.
    bounds.latent = 5e-4;
    qd_test::expect_pipeline_match(r, s.name, bounds);

    // The leading stream and both timestep lists the request left in the
    // denoiser (the sampler and the network's time pair read them).
    auto* denoiser = dynamic_cast<SefiFlowDenoiser*>(ctx->sd->denoiser.get());
    ASSERT_NE(denoiser, nullptr);
    std::ifstream in(dir + "/meta.json");
    const nlohmann::json m = nlohmann::json::parse(in);
    const struct {
        const char* key;
        const std::vector<float>& got;
    } lists[] = {{"lead_sigmas", denoiser->lead_sigmas},
                 {"lead_timesteps", denoiser->lead_timesteps},
                 {"lag_timesteps", denoiser->lag_timesteps}};
    for (const auto& l : lists) {
        const std::vector<float> want = m[l.key].get<std::vector<float>>();
        ASSERT_EQ(l.got.size(), want.size()) << l.key;
        for (size_t i = 0; i < want.size(); i++) EXPECT_FLOAT_EQ(l.got[i], want[i]) << l.key << " " << i;
    }

    // The set as one GGUF file (the family has no diffusers class) gives the
    // single file's image on the same fixed context.
    const std::vector<uint8_t> single = qd_test::euler_image_on(ctx.get(), "a red fox", 64, 48, 2, 42, 1.0f);
    ASSERT_FALSE(single.empty()) << log.text();
    const std::string gguf = set_file(s, qd_test::TestModelFormat::GGUF);
    ASSERT_FALSE(gguf.empty());
    CtxPtr other(qd_test::open_two_thread_context(gguf));
    ASSERT_NE(other, nullptr) << log.text();
    other->sd->cond_stage_model = std::make_shared<qd_test::FixedContext>("sefi_generate.context", s.flux.context_dim, 12);
    EXPECT_EQ(qd_test::euler_image_on(other.get(), "a red fox", 64, 48, 2, 42, 1.0f), single) << log.text();
}

// Each set and its other layouts give the single safetensors file's image
// byte for byte: every set as one GGUF file, and the diffusers folders users
// have: Flux.2 and klein (transformer/ under diffusers' names with the fused
// single-block projections, text_encoder/, vae/ with the latent statistics;
// klein's reads a Qwen 3 encoder, Flux.2's a Mistral one and the guidance
// rows), Ovis (its gated feed-forward input fused, value rows first, its
// own time embedder and text norm names) and Longcat (its own time embedder
// names, a Qwen 2.5-VL text_encoder/). Another prompt on the single file's context gives another
// image, so equal bytes are not a constant.
TEST(FluxLlmGenerate, LayoutsGiveTheSameImage) {
    const LongcatWidth longcat_width;
    using Format = qd_test::TestModelFormat;
    for (const LlmSet& s : {klein_set(), flux2_set(), ovis_set(), longcat_set()}) {
        SCOPED_TRACE(s.name);
        const std::string single_path = set_file(s);
        ASSERT_FALSE(single_path.empty());
        std::vector<std::string> others;
        others.push_back(set_file(s, Format::GGUF));
        if (s.flux.flux2 || s.flux.ovis || s.version == VERSION_LONGCAT_IMAGE) {
            others.push_back(set_file(s, Format::Diffusers));
        }
        qd_test::ErrorLog log;
        std::vector<uint8_t> single, other;
        {
            std::unique_ptr<sd_ctx_t, void (*)(sd_ctx_t*)> ctx(qd_test::open_cpu_noise_context(single_path),
                                                               free_sd_ctx);
            ASSERT_NE(ctx, nullptr) << log.text();
            single = qd_test::euler_image_on(ctx.get(), "a red fox", 32, 32, 1, 5, 1.0f);
            other  = qd_test::euler_image_on(ctx.get(), "a lighthouse at dusk", 32, 32, 1, 5, 1.0f);
        }
        ASSERT_FALSE(single.empty()) << log.text();
        EXPECT_NE(other, single);
        for (const std::string& path : others) {
            ASSERT_FALSE(path.empty());
            EXPECT_EQ(qd_test::euler_image_of(path, "a red fox", 32, 32, 1, 5, 1.0f), single) << path << "\n"
                                                                                               << log.text();
        }
    }
}

// The exported single call loads a set and writes the image generate_image
// gives for the same request (the engine defaults: cfg 7 with the empty
// negative prompt).
TEST(FluxLlmGenerate, ExportedCallWritesTheEngineImage) {
    const std::string path = set_file(ovis_set());
    ASSERT_FALSE(path.empty());
    const std::string png = (fs::path(::testing::TempDir()) / "ovis_exported.png").string();
    const std::string error = qd_test::exported_call_matches_generate(path, "a red fox", 64, 48, 2, 7, png);
    EXPECT_TRUE(error.empty()) << error;
}

}  // namespace
