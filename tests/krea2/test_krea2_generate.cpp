// Whole Krea2 generations on the tiny set (transformer, a 9-layer qwen3vl text
// encoder and the WAN autoencoder, written at test time): one request against
// diffusers' Krea2Pipeline on the engine's noise, sigmas and conditioning
// (tools/ref/ref_krea2_pipeline.py), the exported single call, and a cut file.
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

#include "common/error_log.h"
#include "common/pipeline_match.h"
#include "common/source_paths.h"
#include "names/name_conversion.h"
#include "quendar_sd.h"
#include "test_model/ernie_image.h"
#include "test_model/krea2.h"
#include "test_model/llm.h"
#include "test_model/wan_vae.h"

namespace fs = std::filesystem;

namespace {

// The transformer, a qwen3vl of width 32 with 9 layers (the published taps
// 2, 5, 8 ... that fall inside it are 2, 5 and 8: the 3 x 32 the tiny text
// fusion takes) and the full vocabulary, F32; the WAN 2.1 autoencoder at its
// published widths with F16 kernels.
// The text encoder and autoencoder of the set, with or without the
// transformer. GGUF holds at most four extents, so the autoencoder's 3-D
// kernels keep a safetensors file and GGUF users load the transformer alone
// beside it.
std::vector<qd_test::TestModelTensor> krea2_set_tensors(bool with_transformer, std::string* e) {
    std::vector<qd_test::TestModelTensor> t;
    if (with_transformer) t = qd_test::krea2_test_tensors({}, "model.diffusion_model.");
    qd_test::LLMTestSpec llm;
    llm.arch   = "qwen3vl";
    llm.hidden = 32;
    llm.layers = 9;
    llm.vocab  = 151936;
    for (auto& x : qd_test::llm_test_tensors(llm, "text_encoders.llm.")) t.push_back(x);
    std::vector<qd_test::TestModelTensor> vae;
    if (!qd_test::wan_vae_tensors(std::string(QD_FIXTURES) + "/wan_vae/wan21_full/tensors.txt",
                                  qd_test::WanVaeLayout::Single, true, vae, e)) {
        return {};
    }
    t.insert(t.end(), vae.begin(), vae.end());
    return t;
}

using qd_test::cached_set;

std::string krea2_set_file() {
    return cached_set("krea2-tiny-set.safetensors", [](const std::string& p, std::string* e) {
        const auto t = krea2_set_tensors(true, e);
        return !t.empty() && qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, t, e);
    });
}

std::string krea2_components_file() {
    return cached_set("krea2-tiny-components.safetensors", [](const std::string& p, std::string* e) {
        const auto t = krea2_set_tensors(false, e);
        return !t.empty() && qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, t, e);
    });
}

// The set as a diffusers folder: the transformer under the diffusers class's
// names, the text encoder, and the WAN autoencoder under AutoencoderKLWan's.
std::string krea2_set_folder() {
    return cached_set("krea2-tiny-diffusers", [](const std::string& p, std::string* e) {
        auto t = krea2_set_tensors(true, e);
        std::vector<qd_test::TestModelTensor> vae;
        if (t.empty() || !qd_test::wan_vae_tensors(std::string(QD_FIXTURES) + "/wan_vae/wan21_full/tensors.txt",
                                                   qd_test::WanVaeLayout::Diffusers, true, vae, e)) {
            return false;
        }
        qd_test::krea2_to_diffusers_names(t, "model.diffusion_model.");
        return qd_test::write_llm_family_set(p, qd_test::TestModelFormat::Diffusers, t,
                                             qd_test::test_model_fixtures_dir(), e, &vae);
    });
}

std::string krea2_transformer_gguf() {
    return cached_set("krea2-tiny-transformer.gguf", [](const std::string& p, std::string* e) {
        return qd_test::write_tensor_file(p, qd_test::TestModelFormat::GGUF, qd_test::krea2_test_tensors({}, ""), e);
    });
}

// Sigma list, conditioning, final latent and pixels against the pipeline.
TEST(Krea2Generate, MatchesThePipeline) {
    const std::string path = krea2_set_file();
    ASSERT_FALSE(path.empty());
    qd_test::expect_set_matches_pipeline(path, VERSION_KREA2, "krea2");
}

// The exported single call writes the image generate_image gives for the
// same request (the engine defaults: cfg 7 with the empty negative prompt).
TEST(Krea2Generate, ExportedCallWritesTheEngineImage) {
    const std::string path = krea2_set_file();
    ASSERT_FALSE(path.empty());
    const std::string png = (fs::path(::testing::TempDir()) / "krea2_exported.png").string();
    const std::string error = qd_test::exported_call_matches_generate(path, "a red fox", 64, 48, 2, 7, png);
    EXPECT_TRUE(error.empty()) << error;
    printf("krea2 exported image: %s\n", png.c_str());
}

// The set cut in the middle of its data fails the load with a message.
TEST(Krea2Generate, CutFileFailsTheLoad) {
    const std::string path = krea2_set_file();
    ASSERT_FALSE(path.empty());
    qd_test::expect_cut_set_fails_to_open(path, "krea2");
}

// The transformer as GGUF beside the other networks, and the whole set as a
// diffusers folder, give the single file's image byte for byte; another
// prompt gives another image, so equal bytes are not a constant.
TEST(Krea2Generate, LayoutsGiveTheSameImage) {
    auto image = [](const std::string& path, const char* prompt) {
        std::vector<uint8_t> out = qd_test::euler_image_of(path, prompt, 32, 48, 1, 5, 1.0f);
        EXPECT_FALSE(out.empty()) << path;
        return out;
    };
    qd_test::ErrorLog log;
    const std::vector<uint8_t> single = image(krea2_set_file(), "a red fox");
    ASSERT_FALSE(single.empty()) << log.text();
    EXPECT_NE(image(krea2_set_file(), "a lighthouse at dusk"), single);
    const std::string gguf = krea2_transformer_gguf();
    ASSERT_FALSE(gguf.empty());
    const std::vector<uint8_t> split =
        qd_test::euler_image_of(krea2_components_file(), "a red fox", 32, 48, 1, 5, 1.0f, gguf);
    ASSERT_FALSE(split.empty()) << log.text();
    EXPECT_EQ(split, single) << log.text();
    const std::string folder = krea2_set_folder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(image(folder, "a red fox"), single) << log.text();
}

// The folder writer's transformer names and shapes are the parameters of
// Krea2Transformer2DModel at the tiny sizes (tools/ref/ref_krea2.py names), and
// each converts to one checkpoint name of the same size, all of them used.
TEST(Krea2Names, DiffusersFolderNamesReachTheCheckpointNames) {
    std::ifstream in(std::string(QD_FIXTURES) + "/krea2/diffusers_names.txt");
    ASSERT_TRUE(in.good());
    std::map<std::string, std::vector<int64_t>> published;
    for (std::string name, dims; in >> name >> dims;) published[name] = qd_test::parse_shape(dims);
    ASSERT_EQ(published.size(), 92u);
    auto written = qd_test::krea2_test_tensors({}, "");
    std::map<std::string, int64_t> checkpoint;
    for (const auto& t : written) {
        int64_t n = 1;
        for (int64_t d : t.torch_shape) n *= d;
        checkpoint[t.name] = n;
    }
    qd_test::krea2_to_diffusers_names(written, "");
    std::map<std::string, std::vector<int64_t>> folder;
    for (const auto& t : written) folder[t.name] = t.torch_shape;
    EXPECT_EQ(folder, published);

    const std::string dm = "model.diffusion_model.";
    std::set<std::string> reached;
    for (const auto& p : published) {
        const std::string converted = convert_tensor_name(dm + p.first, VERSION_KREA2);
        ASSERT_EQ(converted.compare(0, dm.size(), dm), 0) << converted;
        const auto it = checkpoint.find(converted.substr(dm.size()));
        ASSERT_NE(it, checkpoint.end()) << p.first << " -> " << converted;
        int64_t n = 1;
        for (int64_t d : p.second) n *= d;
        EXPECT_EQ(n, it->second) << p.first;
        EXPECT_TRUE(reached.insert(it->first).second) << "two names reach " << it->first;
    }
    EXPECT_EQ(reached.size(), checkpoint.size());
}

}  // namespace
