// Whole Ernie Image generations on the tiny set (transformer, a two-layer
// ministral3.3b text encoder and the folded 128-channel KL autoencoder,
// written at test time): one request against diffusers' ErnieImagePipeline on
// the engine's noise, sigmas and conditioning
// (tools/ref/ref_ernie_image_pipeline.py), the exported single call, and the
// autoencoder's latent statistics read from the file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/memory_model.h"
#include "common/pipeline_match.h"
#include "common/resident_weights.h"
#include "core/tensor/tensor_ops.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/vae/auto_encoder_kl.h"
#include "quendar_sd.h"
#include "test_model/ernie_image.h"

namespace fs = std::filesystem;

namespace {

std::string ernie_set_file(qd_test::TestModelFormat format = qd_test::TestModelFormat::Safetensors) {
    const char* ending = format == qd_test::TestModelFormat::GGUF        ? ".gguf"
                         : format == qd_test::TestModelFormat::Diffusers ? "-diffusers"
                                                                          : ".safetensors";
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        std::string("ernie_image-tiny-set") + ending,
        [format](const std::string& p, std::string* e) {
            return qd_test::write_ernie_image_set(p, format, {}, qd_test::test_model_fixtures_dir(), e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// Sigma list, conditioning, final latent and pixels against the pipeline.
TEST(ErnieImageGenerate, MatchesThePipeline) {
    const std::string path = ernie_set_file();
    ASSERT_FALSE(path.empty());
    qd_test::expect_set_matches_pipeline(path, VERSION_ERNIE_IMAGE, "ernie_image");
}

// The exported single call writes the image generate_image gives for the
// same request (the engine defaults: cfg 7 with the empty negative prompt).
TEST(ErnieImageGenerate, ExportedCallWritesTheEngineImage) {
    const std::string path = ernie_set_file();
    ASSERT_FALSE(path.empty());
    const std::string png = (fs::path(::testing::TempDir()) / "ernie_image_exported.png").string();
    const std::string error = qd_test::exported_call_matches_generate(path, "a red fox", 64, 48, 2, 7, png);
    EXPECT_TRUE(error.empty()) << error;
    printf("ernie_image exported image: %s\n", png.c_str());
}

// The GGUF file and the diffusers folder of the set give the single file's
// image byte for byte; another prompt gives another image.
TEST(ErnieImageGenerate, LayoutsGiveTheSameImage) {
    auto image = [](const std::string& path, const char* prompt) {
        std::vector<uint8_t> out = qd_test::euler_image_of(path, prompt, 32, 48, 1, 5, 1.0f);
        EXPECT_FALSE(out.empty()) << path;
        return out;
    };
    qd_test::ErrorLog log;
    const std::vector<uint8_t> single = image(ernie_set_file(), "a red fox");
    ASSERT_FALSE(single.empty()) << log.text();
    EXPECT_NE(image(ernie_set_file(), "a lighthouse at dusk"), single);
    for (auto format : {qd_test::TestModelFormat::GGUF, qd_test::TestModelFormat::Diffusers}) {
        SCOPED_TRACE(format == qd_test::TestModelFormat::GGUF ? "GGUF" : "diffusers folder");
        const std::string path = ernie_set_file(format);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(image(path, "a red fox"), single) << log.text();
    }
}

// The folded autoencoder over an in-memory set on a two-thread CPU backend,
// every parameter holding the set's values (scaled statistics included).
struct FoldedVae {
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();
    std::unique_ptr<AutoEncoderKL> vae;

    FoldedVae(const std::vector<qd_test::TestModelTensor>& tensors, SDVersion version) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        vae = std::make_unique<AutoEncoderKL>(backend, qd_test::directory_of(tensors), "first_stage_model", true,
                                              false, version, weights);
        buffer = ggml_backend_alloc_ctx_tensors(vae->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        vae->get_param_tensors(params);
        for (const auto& t : tensors) {
            auto it = params.find(t.name);
            if (it == params.end()) continue;
            const std::vector<float> v = qd_test::test_model_values(t);
            if (it->second->type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> h(v.size());
                ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
                ggml_backend_tensor_set(it->second, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
            } else {
                ggml_backend_tensor_set(it->second, v.data(), 0, v.size() * sizeof(float));
            }
        }
    }
    ~FoldedVae() {
        vae.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

std::vector<float> values_of(const std::vector<qd_test::TestModelTensor>& set, const std::string& name) {
    for (const auto& t : set) {
        if (t.name == name) return qd_test::test_model_values(t);
    }
    return {};
}

// The conversions between the diffusion latent and the autoencoder's use the
// batch-norm statistics the file holds (std = sqrt(var + eps), eps as the
// family's pipeline uses it) and invert each other; files without usable
// statistics refuse the conversion with a message instead of decoding with
// made-up values.
TEST(ErnieImageLatentStatistics, ComeFromTheFile) {
    std::vector<qd_test::TestModelTensor> base;
    std::string error;
    ASSERT_TRUE(qd_test::folded_vae_test_tensors(qd_test::test_model_fixtures_dir(), base, &error)) << error;
    auto edited = [&](const std::function<void(std::vector<qd_test::TestModelTensor>&)>& edit) {
        std::vector<qd_test::TestModelTensor> s = base;
        edit(s);
        return s;
    };
    auto drop = [](const std::string& name) {
        return [name](std::vector<qd_test::TestModelTensor>& s) {
            s.erase(std::remove_if(s.begin(), s.end(), [&](const auto& t) { return t.name == name; }), s.end());
        };
    };
    auto edit_var = [](const std::function<void(qd_test::TestModelTensor&)>& f) {
        return [f](std::vector<qd_test::TestModelTensor>& s) {
            for (auto& t : s)
                if (t.name == "first_stage_model.bn.running_var") f(t);
        };
    };
    struct Case {
        const char* what;
        SDVersion version;
        std::vector<qd_test::TestModelTensor> set;
        float eps;            // 0: the conversion is refused
        const char* message;  // part of the refusal
    };
    const Case cases[] = {
        {"Ernie Image", VERSION_ERNIE_IMAGE, base, 1e-5f, ""},
        {"Flux.2", VERSION_FLUX2, base, 1e-4f, ""},
        {"no running mean", VERSION_ERNIE_IMAGE, edited(drop("first_stage_model.bn.running_mean")), 0.0f,
         "latent statistics of 'Ernie Image' are not available"},
        {"no running variance", VERSION_IDEOGRAM4, edited(drop("first_stage_model.bn.running_var")), 0.0f,
         "latent statistics of 'Ideogram 4' are not available"},
        {"variance of 64 entries", VERSION_ERNIE_IMAGE,
         edited(edit_var([](qd_test::TestModelTensor& t) { t.torch_shape = t.value_shape = {64}; })), 0.0f,
         "are not available"},
        {"negative variance", VERSION_ERNIE_IMAGE,
         edited(edit_var([](qd_test::TestModelTensor& t) { t.value_offset = -3.0f; })), 0.0f, "are not usable"},
    };
    // A [4, 3, 128, 1] latent whose values differ per position and channel.
    sd::Tensor<float> latent({4, 3, 128, 1});
    for (int64_t i = 0; i < latent.numel(); i++) latent.data()[i] = std::sin(0.37f * static_cast<float>(i));
    const int64_t plane = 4 * 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qd_test::ErrorLog log;
        FoldedVae f(c.set, c.version);
        const sd::Tensor<float> v = f.vae->diffusion_to_vae_latents(latent);
        if (c.eps == 0.0f) {
            EXPECT_TRUE(v.empty());
            EXPECT_TRUE(f.vae->vae_to_diffusion_latents(latent).empty());
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
            continue;
        }
        ASSERT_EQ(v.numel(), latent.numel()) << log.text();
        const std::vector<float> mean = values_of(c.set, "first_stage_model.bn.running_mean");
        const std::vector<float> var  = values_of(c.set, "first_stage_model.bn.running_var");
        ASSERT_EQ(mean.size(), 128u);
        double worst = 0.0;
        for (int64_t i = 0; i < latent.numel(); i++) {
            const size_t ch   = static_cast<size_t>(i / plane);
            const double want = latent.data()[i] * std::sqrt(static_cast<double>(var[ch]) + c.eps) + mean[ch];
            worst             = std::max(worst, std::fabs(want - v.data()[i]));
        }
        EXPECT_LE(worst, 1e-5);
        const sd::Tensor<float> back = f.vae->vae_to_diffusion_latents(v);
        ASSERT_EQ(back.numel(), latent.numel());
        double round_trip = 0.0;
        for (int64_t i = 0; i < latent.numel(); i++) {
            round_trip = std::max(round_trip, (double)std::fabs(back.data()[i] - latent.data()[i]));
        }
        EXPECT_LE(round_trip, 1e-5);
    }
}

// SeFi-Image decodes channels 16..143 of its 144-channel latent with the
// folded statistics: the result equals the Flux.2 conversion of those
// channels, a change in channels 0..15 leaves it as it was, a change in
// channel 16 does not, and a latent of another width is refused.
TEST(ErnieImageLatentStatistics, SefiDecodesItsLast128Channels) {
    std::vector<qd_test::TestModelTensor> set;
    std::string error;
    ASSERT_TRUE(qd_test::folded_vae_test_tensors(qd_test::test_model_fixtures_dir(), set, &error)) << error;
    qd_test::ErrorLog log;
    FoldedVae sefi(set, VERSION_SEFI_IMAGE);
    FoldedVae flux2(set, VERSION_FLUX2);
    sd::Tensor<float> latent({4, 3, 144, 1});
    for (int64_t i = 0; i < latent.numel(); i++) latent.data()[i] = std::cos(0.23f * static_cast<float>(i));
    const int64_t plane = 4 * 3;
    const sd::Tensor<float> want = flux2.vae->diffusion_to_vae_latents(sd::ops::slice(latent, 2, 16, 144));
    const sd::Tensor<float> got  = sefi.vae->diffusion_to_vae_latents(latent);
    ASSERT_EQ(got.numel(), 4 * 3 * 128) << log.text();
    ASSERT_EQ(want.numel(), got.numel());
    EXPECT_EQ(got.values(), want.values());
    struct Edit {
        const char* what;
        int64_t channel;
        bool changes;
    };
    for (const Edit& e : {Edit{"channel 0", 0, false}, Edit{"channel 15", 15, false}, Edit{"channel 16", 16, true},
                          Edit{"channel 143", 143, true}}) {
        SCOPED_TRACE(e.what);
        sd::Tensor<float> edited = latent;
        for (int64_t i = 0; i < plane; i++) edited.data()[e.channel * plane + i] += 1.0f;
        const sd::Tensor<float> v = sefi.vae->diffusion_to_vae_latents(edited);
        ASSERT_EQ(v.numel(), got.numel());
        EXPECT_EQ(v.values() != got.values(), e.changes);
    }
    for (int64_t channels : {128, 145}) {
        SCOPED_TRACE(channels);
        EXPECT_TRUE(sefi.vae->diffusion_to_vae_latents(sd::Tensor<float>({4, 3, channels, 1})).empty());
    }
    EXPECT_NE(log.text().find("a SeFi-Image latent has 144 channels"), std::string::npos) << log.text();
}

}  // namespace
