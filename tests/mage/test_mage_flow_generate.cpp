// Whole Mage Flow generations on the tiny set (transformer, Qwen3-VL text
// encoder, the Mage autoencoder at its published size), written at test
// time: the exported call gives the requested size and the same bytes for
// the same seed, the single file and a GGUF transformer give the same
// image, and a truncated file fails the load with a message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/source_paths.h"
#include "common/stb_image_reader.h"

#include "common/error_log.h"
#include "common/pipeline_match.h"
#include "conditioning/llm_embedder.h"
#include "setup/engine_context.h"
#include "pipeline/image_pipeline.h"
#include "mage/mage_flow_tiny_sizes.h"
#include "quendar_sd.h"
#include "ruvidu-zodizodud.h"
#include "test_model/llm.h"
#include "test_model/llm_vision.h"
#include "test_model/mage_vae.h"
#include "test_model/qwen_image.h"
#include "test_model/test_model.h"

namespace {

std::vector<qd_test::TestModelTensor> transformer(const std::string& prefix) {
    return qd_test::qwen_image_test_tensors(qd_test::mage_flow_tiny_spec(2), prefix);
}

// The text encoder (full vocabulary for the tokenizer, 64 wide like the
// tiny transformer's text input) and the autoencoder with F16 matrices.
std::vector<qd_test::TestModelTensor> components() {
    qd_test::LLMTestSpec llm;
    llm.arch  = "qwen3vl";
    llm.vocab = 151936;
    std::vector<qd_test::TestModelTensor> t = qd_test::llm_test_tensors(llm, "text_encoders.llm.");
    std::vector<qd_test::TestModelTensor> vae = qd_test::mage_vae_test_tensors("first_stage_model.", true);
    t.insert(t.end(), vae.begin(), vae.end());
    return t;
}

// Test sets written once into the model cache.
const auto cached = qd_test::cached_tensor_file;

std::string single_file() {
    std::vector<qd_test::TestModelTensor> t = transformer("model.diffusion_model.");
    std::vector<qd_test::TestModelTensor> rest = components();
    t.insert(t.end(), rest.begin(), rest.end());
    return cached("mage_flow_tiny.safetensors", qd_test::TestModelFormat::Safetensors, t);
}

std::string components_file() {
    return cached("mage_flow_tiny_components.safetensors", qd_test::TestModelFormat::Safetensors, components());
}

std::string transformer_gguf() {
    return cached("mage_flow_tiny_transformer.gguf", qd_test::TestModelFormat::GGUF, transformer(""));
}

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// RGB pixels of a PNG written by the exported call, with its size.
struct Png {
    int w = 0, h = 0, channels = 0;
    std::vector<uint8_t> pixels;
};

Png read_png(const std::string& path) {
    Png p;
    const std::vector<uint8_t> file = file_bytes(path);
    unsigned char* d = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &p.w, &p.h, &p.channels, 0);
    if (d != nullptr) {
        p.pixels.assign(d, d + static_cast<size_t>(p.w) * p.h * p.channels);
        stbi_image_free(d);
    }
    return p;
}

TEST(MageFlowGenerate, ExportedCallGivesTheSizeAndRepeatsForASeed) {
    qd_test::MageFlowTinySizes tiny;
    const std::string model = single_file();
    ASSERT_EQ(qd_sd_load(model.c_str(), nullptr, nullptr, 2), 0) << qd_sd_last_error();
    struct Case {
        int seed;
        const char* name;
    };
    const Case cases[] = {{5, "a"}, {5, "b"}, {6, "c"}};
    std::vector<Png> images;
    for (const Case& c : cases) {
        const std::string png = ::testing::TempDir() + "mage_flow_" + c.name + ".png";
        const int rc = qd_sd_generate("a lighthouse at dusk", nullptr, png.c_str(), 64, 48, 1, c.seed);
        ASSERT_EQ(rc, 0) << qd_sd_last_error();
        images.push_back(read_png(png));
        std::remove(png.c_str());
    }
    qd_sd_unload();
    for (const Png& p : images) {
        EXPECT_EQ(p.w, 64);
        EXPECT_EQ(p.h, 48);
        EXPECT_EQ(p.channels, 3);
    }
    EXPECT_EQ(images[0].pixels, images[1].pixels);
    EXPECT_NE(images[0].pixels, images[2].pixels);
}

struct Context {
    qd_test::ErrorLog log;
    sd_ctx_t* ctx = nullptr;
    Context(const std::string& model, const std::string& diffusion_model) {
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path           = model.empty() ? nullptr : model.c_str();
        cp.diffusion_model_path = diffusion_model.empty() ? nullptr : diffusion_model.c_str();
        cp.n_threads            = 2;
        ctx                     = new_sd_ctx(&cp);
    }
    ~Context() {
        if (ctx) free_sd_ctx(ctx);
    }
};

// One 32 x 32 image in one Euler step, with the reference picture (48 x 40
// RGB) when given; empty when the request fails.
std::vector<uint8_t> request_image(sd_ctx_t* ctx, const char* prompt, std::vector<uint8_t>* ref = nullptr,
                                   const char* ref_args = "") {
    sd_image_t ref_image{48, 40, 3, ref != nullptr ? ref->data() : nullptr};
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt                      = prompt;
    p.negative_prompt             = "";
    p.width                       = 32;
    p.height                      = 32;
    p.seed                        = 3;
    p.ref_images                  = ref != nullptr ? &ref_image : nullptr;
    p.ref_images_count            = ref != nullptr ? 1 : 0;
    p.ref_image_args              = ref_args;
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.scheduler     = DISCRETE_SCHEDULER;
    p.sample_params.sample_steps  = 1;
    return qd_test::single_image_bytes(ctx, p);
}

std::vector<uint8_t> one_image(sd_ctx_t* ctx) { return request_image(ctx, "a lighthouse at dusk"); }

// The single file and a GGUF transformer beside the other components give
// the same image.
TEST(MageFlowGenerate, SingleFileAndGgufGiveTheSameImage) {
    qd_test::MageFlowTinySizes tiny;
    std::vector<uint8_t> first;
    for (bool gguf : {false, true}) {
        SCOPED_TRACE(gguf ? "GGUF transformer" : "single file");
        Context c(gguf ? components_file() : single_file(), gguf ? transformer_gguf() : "");
        ASSERT_NE(c.ctx, nullptr) << c.log.text();
        const std::vector<uint8_t> image = one_image(c.ctx);
        ASSERT_EQ(image.size(), 32u * 32u * 3u);
        if (first.empty()) {
            first = image;
        } else {
            EXPECT_EQ(image, first);
        }
    }
}

TEST(MageFlowGenerate, TruncatedFileFailsTheLoad) {
    qd_test::MageFlowTinySizes tiny;
    const std::vector<uint8_t> whole = file_bytes(single_file());
    ASSERT_GT(whole.size(), 4096u);
    const std::string path = ::testing::TempDir() + "mage_flow_truncated.safetensors";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(whole.size() / 2));
    }
    Context c(path, "");
    EXPECT_EQ(c.ctx, nullptr);
    EXPECT_TRUE(c.log.has("truncated")) << c.log.text();
    std::remove(path.c_str());
}

// The single file whose Qwen 3-VL encoder carries its vision tower (24
// blocks with deepstack mergers, 64 wide like the text model).
std::string vision_file() {
    std::vector<qd_test::TestModelTensor> t = transformer("model.diffusion_model.");
    std::vector<qd_test::TestModelTensor> rest = components();
    t.insert(t.end(), rest.begin(), rest.end());
    qd_test::LLMVisionTestSpec tower;
    tower.arch   = "qwen3vl";
    tower.layers = 24;
    std::vector<qd_test::TestModelTensor> visual =
        qd_test::llm_vision_test_tensors(tower, "text_encoders.llm.", "text_encoders.llm.");
    t.insert(t.end(), visual.begin(), visual.end());
    return cached("mage_flow_tiny_vision.safetensors", qd_test::TestModelFormat::Safetensors, t);
}

std::vector<uint8_t> picture_bytes(uint32_t w, uint32_t h, uint32_t seed) {
    return qd_test::seeded_picture(w, h, seed, 99u);
}

std::vector<uint8_t> image_with_reference(sd_ctx_t* ctx, std::vector<uint8_t>* ref, const char* ref_args) {
    return request_image(ctx, "the lighthouse in the picture at dusk", ref, ref_args);
}

// With the tower in the encoder's file the "qwen3vl" conditioner runs with
// vision on: a reference picture alone (its latent kept from the
// transformer) changes the image, the same picture repeats it, and
// withholding the picture from the tower gives the text-only image.
TEST(MageFlowGenerate, ReferencePictureReachesTheVisionTower) {
    qd_test::MageFlowTinySizes tiny;
    Context c(vision_file(), "");
    ASSERT_NE(c.ctx, nullptr) << c.log.text();
    auto* embedder = dynamic_cast<LLMEmbedder*>(c.ctx->sd->cond_stage_model.get());
    ASSERT_NE(embedder, nullptr);
    ASSERT_TRUE(embedder->llm->enable_vision);
    EXPECT_EQ(embedder->llm->config.vision.deepstack_layers, (std::vector<int>{5, 11, 17}));

    std::vector<uint8_t> a = picture_bytes(48, 40, 1), b = picture_bytes(48, 40, 2);
    const std::vector<uint8_t> with_a = image_with_reference(c.ctx, &a, "pass_to_dit=false");
    ASSERT_EQ(with_a.size(), 32u * 32u * 3u) << c.log.text();
    EXPECT_EQ(image_with_reference(c.ctx, &a, "pass_to_dit=false"), with_a);
    const std::vector<uint8_t> with_b = image_with_reference(c.ctx, &b, "pass_to_dit=false");
    ASSERT_EQ(with_b.size(), with_a.size());
    EXPECT_NE(with_b, with_a);
    const std::vector<uint8_t> text_only = image_with_reference(c.ctx, nullptr, "");
    ASSERT_EQ(text_only.size(), with_a.size());
    EXPECT_NE(text_only, with_a);
    EXPECT_EQ(image_with_reference(c.ctx, &a, "pass_to_vlm=false,pass_to_dit=false"), text_only);
}

// Latent preparation encodes a 30 x 100 reference at the output size with
// the Mage Flow preset (whatever the reference's aspect), and within the
// pixel budget at its own aspect when that resize is switched off.
TEST(MageFlowGenerate, ReferenceLatentTakesTheOutputSize) {
    qd_test::MageFlowTinySizes tiny;
    Context c(single_file(), "");
    ASSERT_NE(c.ctx, nullptr) << c.log.text();
    std::vector<uint8_t> ref = picture_bytes(30, 100, 1);
    struct Case {
        const char* args;
        bool resize_to_output;
        std::vector<int64_t> latent;  // [w, h, channels, N] of the reference
    };
    const Case cases[] = {
        {"", true, {4, 3, 128, 1}},
        // 64 * 48 pixels at 30:100 -> 32 x 96 -> 2 x 6 latent positions.
        {"preset=qwen", false, {2, 6, 128, 1}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args);
        sd_image_t ref_image{30, 100, 3, ref.data()};
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt                      = "a lighthouse at dusk";
        p.negative_prompt             = "";
        p.width                       = 64;
        p.height                      = 48;
        p.seed                        = 3;
        p.ref_images                  = &ref_image;
        p.ref_images_count            = 1;
        p.ref_image_args              = k.args;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.scheduler     = DISCRETE_SCHEDULER;
        p.sample_params.sample_steps  = 1;
        const RefImageParams rp = c.ctx->sd->resolve_ref_image_params(k.args);
        EXPECT_EQ(rp.resize_to_output_size, k.resize_to_output);
        // As generate_image prepares a request before its latents.
        GenerationRequest request = GenerationRequest::from_image_params(c.ctx, p);
        request.resolve(c.ctx);
        SamplePlan plan;
        plan.sample_method = p.sample_params.sample_method;
        plan.sample_steps  = p.sample_params.sample_steps;
        plan.resolve(c.ctx, request, p.sample_params);
        ASSERT_FALSE(plan.sigmas.empty());
        const std::optional<ImageGenerationLatents> latents =
            prepare_image_generation_latents(c.ctx, &p, request, plan, rp);
        ASSERT_TRUE(latents.has_value()) << c.log.text();
        ASSERT_EQ(latents->ref_latents.size(), 1u);
        EXPECT_EQ(latents->ref_latents[0].shape(), k.latent);
        EXPECT_EQ(latents->init_latent.shape(), (std::vector<int64_t>{4, 3, 128, 1}));
    }
}

// One step from sigma 1 to 0 on the single file against the transcriptions
// put together by tools/ref/ref_mage_flow_pipeline.py on the engine's noise: the
// text condition, the sigma list, the final latent (the noise minus the
// first model call's prediction) and the decoded pixels.
TEST(MageFlowGenerate, FirstModelCallAndDecodeMatchTheTranscription) {
    qd_test::MageFlowTinySizes tiny;
    Context c(single_file(), "");
    ASSERT_NE(c.ctx, nullptr) << c.log.text();
    const qd_test::PipelineMatch r = qd_test::match_pipeline(
        c.ctx, VERSION_MAGE_FLOW, std::string(QD_FIXTURES) + "/mage_flow/pipeline", "mage_flow");
    ASSERT_TRUE(r.error.empty()) << r.error << "\n" << c.log.text();
    qd_test::PipelineBounds bounds;
    bounds.sigma_count = 2;  // one step: sigma 1 to 0
    qd_test::expect_pipeline_match(r, "mage flow", bounds);
    EXPECT_EQ(r.cond_tokens, 10);
}

}  // namespace
