// Whole Anima generations on the tiny set (transformer with its adapter at
// the test widths but the full T5 vocabulary, a 2-layer qwen3 text encoder
// of width 32 and the WAN autoencoder, written at test time): one request
// against the reference run on the engine's noise, sigmas and conditioning
// (tools/ref/ref_anima_pipeline.py), the exported single call, the training
// checkpoint layout, and a cut file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/source_paths.h"
#include "common/stb_image_reader.h"

#include "common/error_log.h"
#include "common/pipeline_match.h"
#include "anima/anima_tiny_sizes.h"
#include "model/diffusion/anima/anima.h"
#include "model/diffusion/anima/anima_sizes_testing.h"
#include "names/name_conversion.h"
#include "quendar_sd.h"
#include "test_model/anima.h"
#include "test_model/ernie_image.h"
#include "test_model/llm.h"
#include "test_model/wan_vae.h"

namespace fs = std::filesystem;

namespace {

using CtxPtr = qd_test::ContextPtr;

qd_test::AnimaTestSpec set_spec() {
    qd_test::AnimaTestSpec s;
    s.adapter_vocab = 32128;
    return s;
}

// The network's fixed widths replaced by the test set's while a test runs.
struct TinySizes : qd_test::AnimaTinySizes {
    TinySizes() : qd_test::AnimaTinySizes(set_spec()) {}
};

std::vector<qd_test::TestModelTensor> text_encoder_tensors() {
    qd_test::LLMTestSpec llm;
    llm.arch   = "qwen3";
    llm.hidden = 32;
    llm.vocab  = 151936;
    return qd_test::llm_test_tensors(llm, "text_encoders.llm.");
}

using qd_test::cached_set;

// The WAN 2.1 autoencoder at its published widths (F16 kernels) in layout.
bool wan_vae_tensors(qd_test::WanVaeLayout layout, std::vector<qd_test::TestModelTensor>& out, std::string* e) {
    return qd_test::wan_vae_tensors(std::string(QD_FIXTURES) + "/wan_vae/wan21_full/tensors.txt", layout, true, out,
                                    e);
}

// root: "model.diffusion_model.net." or the training layout
// "model.diffusion_model.model.net.".
std::string anima_set_file(const std::string& file, const std::string& root) {
    return cached_set(file, [&root](const std::string& p, std::string* e) {
        std::vector<qd_test::TestModelTensor> t = qd_test::anima_test_tensors(set_spec(), root);
        for (auto& x : text_encoder_tensors()) t.push_back(x);
        return wan_vae_tensors(qd_test::WanVaeLayout::Single, t, e) &&
               qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, t, e);
    });
}

std::string anima_set() {
    return anima_set_file("anima-tiny-set.safetensors", "model.diffusion_model.net.");
}

// The text encoder and the autoencoder without the transformer: what users
// load beside a transformer GGUF (GGUF holds at most four extents, so the
// autoencoder's 3-D kernels stay in safetensors).
std::string anima_components_file() {
    return cached_set("anima-tiny-components.safetensors", [](const std::string& p, std::string* e) {
        std::vector<qd_test::TestModelTensor> t = text_encoder_tensors();
        return wan_vae_tensors(qd_test::WanVaeLayout::Single, t, e) &&
               qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, t, e);
    });
}

// The transformer with its adapter alone as GGUF, names under root ("net."
// as in the checkpoint, or "" as converters that drop it write them).
std::string anima_transformer_gguf(const std::string& root) {
    return cached_set("anima-tiny-transformer" + std::string(root.empty() ? "-bare" : "") + ".gguf",
                      [&root](const std::string& p, std::string* e) {
                          return qd_test::write_tensor_file(p, qd_test::TestModelFormat::GGUF,
                                                            qd_test::anima_test_tensors(set_spec(), root), e);
                      });
}

// The set as a diffusers folder: transformer/ (CosmosTransformer3DModel),
// text_conditioner/ (AnimaTextConditioner), text_encoder/ (Qwen3Model, no
// "model." scope) and vae/ (the WAN autoencoder under diffusers' names).
std::string anima_set_folder() {
    return cached_set("anima-tiny-diffusers", [](const std::string& p, std::string* e) {
        const std::string root = "model.diffusion_model.net.", llm = "text_encoders.llm.model.";
        std::vector<qd_test::TestModelTensor> t = qd_test::anima_test_tensors(set_spec(), root);
        for (auto x : text_encoder_tensors()) {
            if (x.name.compare(0, llm.size(), llm) == 0) x.name = "text_encoders.llm." + x.name.substr(llm.size());
            t.push_back(x);
        }
        std::vector<qd_test::TestModelTensor> vae;
        if (!wan_vae_tensors(qd_test::WanVaeLayout::Diffusers, vae, e)) return false;
        qd_test::anima_to_diffusers_names(t, root);
        return qd_test::write_llm_family_set(p, qd_test::TestModelFormat::Diffusers, t,
                                             qd_test::test_model_fixtures_dir(), e, &vae);
    });
}

CtxPtr open_context(const std::string& model) { return CtxPtr(qd_test::open_two_thread_context(model)); }

std::vector<uint8_t> generate(sd_ctx_t* ctx, int w, int h) {
    return qd_test::engine_default_image(ctx, "a red fox", w, h, 2, 7);
}

// Sigma list, conditioning, final latent and pixels against the reference.
TEST(AnimaGenerate, MatchesThePipeline) {
    TinySizes sizes;
    const std::string path = anima_set();
    ASSERT_FALSE(path.empty());
    qd_test::expect_set_matches_pipeline(path, VERSION_ANIMA, "anima");
}

// The exported single call writes the image generate_image gives for the
// same request (the engine defaults: cfg 7 with the empty negative prompt);
// the training checkpoint layout loads to the same network and image.
TEST(AnimaGenerate, ExportedCallAndTrainingLayoutGiveTheEngineImage) {
    TinySizes sizes;
    const std::string path = anima_set();
    ASSERT_FALSE(path.empty());
    const std::string png = (fs::path(::testing::TempDir()) / "anima_exported.png").string();
    const std::string error = qd_test::exported_call_matches_generate(path, "a red fox", 64, 48, 2, 7, png);
    ASSERT_TRUE(error.empty()) << error;
    printf("anima exported image: %s\n", png.c_str());

    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr);
    const std::vector<uint8_t> engine = generate(ctx.get(), 64, 48);
    ctx.reset();

    const std::string nested = anima_set_file("anima-tiny-set-training.safetensors", "model.diffusion_model.model.net.");
    ASSERT_FALSE(nested.empty());
    CtxPtr other = open_context(nested);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->sd->version, VERSION_ANIMA);
    EXPECT_EQ(generate(other.get(), 64, 48), engine);
}

// The transformer GGUF (with and without the "net." root) beside the other
// networks, and the diffusers folder, give the single file's image byte for
// byte; another prompt gives another image, so equal bytes are not a
// constant. cfg 3 runs the adapter for both prompts.
TEST(AnimaGenerate, LayoutsGiveTheSameImage) {
    TinySizes sizes;
    qd_test::ErrorLog log;
    const std::string single_path = anima_set();
    ASSERT_FALSE(single_path.empty());
    const std::vector<uint8_t> single = qd_test::euler_image_of(single_path, "a red fox", 32, 48, 1, 5, 3.0f);
    ASSERT_FALSE(single.empty()) << log.text();
    EXPECT_NE(qd_test::euler_image_of(single_path, "a lighthouse at dusk", 32, 48, 1, 5, 3.0f), single);
    const std::string components = anima_components_file();
    ASSERT_FALSE(components.empty());
    for (const char* root : {"net.", ""}) {
        SCOPED_TRACE(std::string("gguf root '") + root + "'");
        const std::string gguf = anima_transformer_gguf(root);
        ASSERT_FALSE(gguf.empty());
        EXPECT_EQ(qd_test::euler_image_of(components, "a red fox", 32, 48, 1, 5, 3.0f, gguf), single) << log.text();
    }
    const std::string folder = anima_set_folder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(qd_test::euler_image_of(folder, "a red fox", 32, 48, 1, 5, 3.0f), single) << log.text();
}

// The folder writer's names and shapes are the parameters of the diffusers
// classes at the tiny sizes (tools/ref/ref_anima.py names), and each, read under
// the loader's scope for its component, converts to one checkpoint name of
// the same size, all of them used.
TEST(AnimaNames, DiffusersFolderNamesReachTheCheckpointNames) {
    std::ifstream in(std::string(QD_FIXTURES) + "/anima/diffusers_names.txt");
    ASSERT_TRUE(in.good());
    std::map<std::string, std::vector<int64_t>> published;
    for (std::string name, dims; in >> name >> dims;) published[name] = qd_test::parse_shape(dims);
    ASSERT_EQ(published.size(), 89u);
    qd_test::AnimaTestSpec spec;  // the reference script's sizes (vocabulary 50)
    const std::string root = "model.diffusion_model.net.";
    auto written = qd_test::anima_test_tensors(spec, root);
    std::map<std::string, std::vector<int64_t>> checkpoint;
    for (const auto& t : written) checkpoint[t.name] = t.torch_shape;
    qd_test::anima_to_diffusers_names(written, root);
    const std::string dm = "model.diffusion_model.", adapter = dm + "llm_adapter.";
    std::map<std::string, std::vector<int64_t>> folder;
    for (const auto& t : written) {
        const bool conditioner = t.name.compare(0, adapter.size(), adapter) == 0;
        folder[conditioner ? "text_conditioner/" + t.name.substr(adapter.size())
                           : "transformer/" + t.name.substr(dm.size())] = t.torch_shape;
    }
    EXPECT_EQ(folder, published);

    std::set<std::string> reached;
    for (const auto& p : published) {
        const size_t slash = p.first.find('/');
        const std::string scope = p.first.substr(0, slash) == "transformer" ? dm : adapter;
        const std::string converted = convert_tensor_name(scope + p.first.substr(slash + 1), VERSION_ANIMA);
        const auto it = checkpoint.find(converted);
        ASSERT_NE(it, checkpoint.end()) << p.first << " -> " << converted;
        EXPECT_EQ(it->second, p.second) << p.first;
        EXPECT_TRUE(reached.insert(converted).second) << "two names reach " << converted;
    }
    EXPECT_EQ(reached.size(), checkpoint.size());
}

// The set cut in the middle of its data fails the load with a message.
TEST(AnimaGenerate, CutFileFailsTheLoad) {
    TinySizes sizes;
    const std::string path = anima_set();
    ASSERT_FALSE(path.empty());
    qd_test::expect_cut_set_fails_to_open(path, "anima");
}

}  // namespace
