// Whole requests of the Flux-family versions that a language model
// conditions, on tiny sets written at test time (transformer, a tiny text
// encoder deep enough for the layers the version reads, and the version's
// autoencoder): sigma list, conditioning, final latent and pixels against
// the version's diffusers pipeline run on the engine's noise and sigmas
// (tools/ref_flux2_pipeline.py), and the exported single call.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/pipeline_match.h"
#include "flux_detection_testing.h"
#include "quendar_sd.h"
#include "test_model/ernie_image.h"
#include "test_model/flux.h"
#include "test_model/llm.h"

namespace fs = std::filesystem;

namespace {

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using CtxPtr = std::unique_ptr<sd_ctx_t, CtxDeleter>;

// One version's tiny set: the transformer, the encoder and what the engine
// must detect from them.
struct LlmSet {
    const char* name;
    SDVersion version;
    qd_test::FluxTestSpec flux;
    qd_test::LLMTestSpec llm;
    size_t steps = 4;  // of the stored pipeline run
};

LlmSet ovis_set() {
    // The Ovis layout on 16 latent channels with patch 2; a two-layer Qwen 3
    // (the version reads the final state, as wide as the text input).
    LlmSet s{"ovis", VERSION_OVIS_IMAGE, {}, {}, 3};
    s.flux.ovis     = true;
    s.flux.vec_dim  = 0;
    s.flux.guidance = false;
    s.llm.arch      = "qwen3";
    s.llm.vocab     = 151936;
    s.flux.context_dim = s.llm.hidden;
    return s;
}

LlmSet longcat_set() {
    // The Flux layout without pooled vector or guidance; a two-layer
    // Qwen 2.5-VL text model (final state). Detected by its text width, so
    // the test names the set's width in place of the published 3584.
    LlmSet s{"longcat", VERSION_LONGCAT_IMAGE, {}, {}, 3};
    s.flux.vec_dim     = 0;
    s.flux.guidance    = false;
    s.llm.arch         = "qwen2.5vl";
    s.llm.vocab        = 152064;
    s.flux.context_dim = s.llm.hidden;
    return s;
}

// Holds the Longcat detection width at the tiny sets' text width while a
// test loads them.
struct LongcatWidth {
    LongcatWidth() { flux_detection_testing::set_longcat_text_width(longcat_set().flux.context_dim); }
    ~LongcatWidth() { flux_detection_testing::reset(); }
};

// The Flux.2 layout (no biases, shared modulation) on 128 latent channels,
// reading three stacked hidden states of the encoder.
LlmSet flux2_layout(const char* name, SDVersion version, const char* arch, int64_t layers, int64_t vocab) {
    LlmSet s{name, version, {}, {}};
    s.flux.flux2        = true;
    s.flux.vec_dim      = 0;
    s.flux.in_channels  = 128;
    s.flux.out_channels = 128;
    s.llm.arch          = arch;
    s.llm.layers        = layers;
    s.llm.vocab         = vocab;
    s.flux.context_dim  = 3 * s.llm.hidden;
    return s;
}

LlmSet klein_set() {
    // Qwen 3 of the published depth (36); the version reads states 9, 18, 27.
    LlmSet s = flux2_layout("klein", VERSION_FLUX2_KLEIN, "qwen3", 36, 151936);
    s.flux.guidance = false;
    return s;
}

LlmSet flux2_set() {
    // Mistral Small 3.2 cut to 31 layers (the version reads 10, 20, 30);
    // 48 single blocks, the published depth by which Flux.2 is told from
    // klein.
    LlmSet s = flux2_layout("flux2", VERSION_FLUX2, "mistral_small3.2", 31, 131072);
    s.flux.double_blocks = 1;
    s.flux.single_blocks = 48;
    s.steps              = 3;
    return s;
}

std::string set_file(const LlmSet& s, qd_test::TestModelFormat format = qd_test::TestModelFormat::Safetensors) {
    const char* ending = format == qd_test::TestModelFormat::GGUF        ? ".gguf"
                         : format == qd_test::TestModelFormat::Diffusers ? "-diffusers"
                                                                          : ".safetensors";
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        std::string("flux-llm-") + s.name + ending,
        [&](const std::string& p, std::string* e) {
            std::vector<qd_test::TestModelTensor> t;
            if (!qd_test::flux_llm_set_tensors(s.flux, s.llm, qd_test::test_model_fixtures_dir(), t, e)) return false;
            if (format == qd_test::TestModelFormat::Diffusers) t = qd_test::flux_llm_diffusers_names(s.flux, t);
            return qd_test::write_llm_family_set(p, format, t, qd_test::test_model_fixtures_dir(), e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

CtxPtr open_context(const std::string& model) {
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = model.c_str();
    cp.n_threads  = 2;
    return CtxPtr(new_sd_ctx(&cp));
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
        CtxPtr ctx = open_context(path);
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

// Each set as one GGUF file, and the Flux.2 layouts as the diffusers folder
// they are published in (transformer/ under diffusers' names with the fused
// single-block projections, text_encoder/, vae/ with the latent statistics),
// gives the single safetensors file's image byte for byte; another prompt
// gives another image, so equal bytes are not a constant.
TEST(FluxLlmGenerate, LayoutsGiveTheSameImage) {
    const LongcatWidth longcat_width;
    for (const LlmSet& s : {klein_set(), flux2_set(), ovis_set(), longcat_set()}) {
        SCOPED_TRACE(s.name);
        const std::string single_path = set_file(s);
        ASSERT_FALSE(single_path.empty());
        std::vector<std::string> others = {set_file(s, qd_test::TestModelFormat::GGUF)};
        if (s.flux.flux2) others.push_back(set_file(s, qd_test::TestModelFormat::Diffusers));
        qd_test::ErrorLog log;
        const auto single = qd_test::euler_image_of(single_path, "a red fox", 32, 32, 1, 5, 1.0f);
        const auto other  = qd_test::euler_image_of(single_path, "a lighthouse at dusk", 32, 32, 1, 5, 1.0f);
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
