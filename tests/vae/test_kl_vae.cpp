#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/fixture_model.h"
#include "common/source_paths.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/kernels/attention_tiled.h"
#include "core/kernels/ggml_conv.h"
#include "core/kernels/ggml_conv_panels.h"
#include "ggml-cpu.h"
#include "model/vae/auto_encoder_kl.h"
#include "loading/model_manager.h"

namespace {

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/vae/" + name; }

std::string write_model(const std::string& tag, const std::string& dtype = "F32") {
    return qd_test::write_fixture_model(fixture("tensors.txt"), "vae_" + tag, dtype);
}

sd::Tensor<float> input(const std::string& name, std::vector<int64_t> ggml_shape) {
    return qd_test::fixture_input(name, std::move(ggml_shape));
}

struct VaeFixture {
    ggml_backend_t backend = nullptr;
    std::shared_ptr<ModelManager> mm;
    std::unique_ptr<AutoEncoderKL> vae;
    std::string path;

    // wtype: the weight type every weight loads in (GGML_TYPE_COUNT: as
    // stored).
    explicit VaeFixture(const std::string& tag, const std::string& dtype = "F32",
                        ggml_type wtype = GGML_TYPE_COUNT) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 4);
        path = write_model(tag, dtype);
        mm = std::make_shared<ModelManager>();
        EXPECT_TRUE(mm->loader.init_from_file(path, ""));
        if (wtype != GGML_TYPE_COUNT) {
            mm->loader.set_wtype_override(wtype, "");
        }
        vae = std::make_unique<AutoEncoderKL>(backend, mm->loader.tensor_storage_map, "first_stage_model", false,
                                              false, VERSION_SD1, mm);
        std::map<std::string, ggml_tensor*> params;
        vae->get_param_tensors(params);
        EXPECT_TRUE(mm->register_param_tensors("VAE", params, ModelManager::Resident, backend, backend));
        EXPECT_TRUE(mm->validate_registered_tensors());
    }
    ~VaeFixture() {
        // The manager clears its weights' tensors when it goes: it must go
        // before the runner that owns them.
        mm.reset();
        vae.reset();
        ggml_backend_free(backend);
        std::remove(path.c_str());
    }
};

using qd_test::max_abs_diff;

TEST(KLAutoencoder, DecoderAndEncoderMatchReference) {
    VaeFixture f("ref");
    // Decoder ch inferred from the file: 128 output channels / 4.
    EXPECT_EQ(std::dynamic_pointer_cast<Decoder>(f.vae->ae->blocks["decoder"])->ch, 32);

    sd::Tensor<float> z = input("input.latent", {8, 6, 4, 1});
    sd::Tensor<float> image = f.vae->_compute(4, z, true);
    ASSERT_EQ(image.shape(), (std::vector<int64_t>{64, 48, 3, 1}));
    // Convolution weights are kept in F16: a few 1e-3 of drift is expected.
    double decode_diff = max_abs_diff(image, qd_test::read_f32_file(fixture("decode_1x3x48x64.bin")));
    EXPECT_LT(decode_diff, 2e-2);

    sd::Tensor<float> x = input("input.image", {64, 48, 3, 1});
    sd::Tensor<float> moments = f.vae->_compute(4, x, false);
    ASSERT_EQ(moments.shape(), (std::vector<int64_t>{8, 6, 8, 1}));
    double encode_diff = max_abs_diff(moments, qd_test::read_f32_file(fixture("encode_1x8x6x8.bin")));
    EXPECT_LT(encode_diff, 2e-2);
    RecordProperty("decode_max_abs_diff", std::to_string(decode_diff));
    RecordProperty("encode_max_abs_diff", std::to_string(encode_diff));
    f.vae->runner_done();
}

// With BF16 weights the mid-block attention between the BF16 projections
// runs on the BF16 dot (queries, keys, values and probabilities rounded to
// BF16), against the same decoder with the F32 attention kernel. Every
// convolution is kept on the F32 path with its kernel widened, as the
// full-size decoder's 3x3 are (64x64 and more pixels, on the Winograd
// tiles; its 1x1 take the BF16 panels, switched off here): the difference is the
// attention's alone, within BF16 rounding of the output's peak (measured:
// 2.2e-3 of the peak; bound 4e-3, as for the UNet's). With this small
// decoder's convolutions on the BF16 dot instead, their patch rounding
// flips downstream from any upstream change and the two differ by about as
// much as either differs from the widened F32 decoder (2e-2). The two must
// differ: the BF16 form is taken.
TEST(KLAutoencoder, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    VaeFixture f("bf16_attn", "F32", GGML_TYPE_BF16);
    sd::Tensor<float> z = input("input.latent", {8, 6, 4, 1});
    qd_test::AttentionChange c;
    {
        qd_test::Bf16ConvolutionsOff widened;
        c = qd_test::bf16_attention_change([&] { return f.vae->_compute(4, z, true); });
    }
    ASSERT_EQ(c.on.shape(), c.off.shape());
    qd_test::expect_bf16_attention_near(c, 4e-3, "KL decoder, BF16 weights");
    f.vae->runner_done();
}

TEST(KLAutoencoder, TiledDecode) {
    VaeFixture f("tiles", "F16");
    sd::Tensor<float> z = input("input.latent", {8, 6, 4, 1});
    sd_tiling_params_t none = {};
    sd::Tensor<float> whole = f.vae->decode(4, z, none);
    ASSERT_EQ(whole.shape(), (std::vector<int64_t>{64, 48, 3, 1}));

    // One tile covering the latent decodes exactly as the untiled call.
    sd_tiling_params_t one = {};
    one.enabled = true;
    one.tile_size_x = 8;
    one.tile_size_y = 6;
    one.target_overlap = 0.5f;
    sd::Tensor<float> single = f.vae->decode(4, z, one);
    ASSERT_EQ(single.shape(), whole.shape());
    for (int64_t i = 0; i < whole.numel(); i++) {
        ASSERT_EQ(single.data()[i], whole.data()[i]) << i;
    }

    // Several tiles blend into an image of the same size within [0, 1].
    sd_tiling_params_t split = one;
    split.tile_size_x = 5;
    sd::Tensor<float> parts = f.vae->decode(4, z, split);
    ASSERT_EQ(parts.shape(), whole.shape());
    for (int64_t i = 0; i < parts.numel(); i++) {
        ASSERT_GE(parts.data()[i], 0.0f);
        ASSERT_LE(parts.data()[i], 1.0f);
    }
}

TEST(KLAutoencoder, LatentConversions) {
    VaeFixture f("conv");
    sd::Tensor<float> zeros({2, 2, 4, 1});
    sd::Tensor<float> v = f.vae->diffusion_to_vae_latents(zeros);
    for (int64_t i = 0; i < v.numel(); i++) EXPECT_EQ(v.data()[i], 0.0f);
    sd::Tensor<float> z = input("input.latent", {8, 6, 4, 1});
    sd::Tensor<float> back = f.vae->vae_to_diffusion_latents(f.vae->diffusion_to_vae_latents(z));
    for (int64_t i = 0; i < z.numel(); i++) EXPECT_NEAR(back.data()[i], z.data()[i], 1e-5);

    // Sampling clamps the log-variance to [-30, 20].
    struct FixedRng : RNG {
        void manual_seed(uint64_t) override {}
        std::vector<float> randn(uint32_t n) override { return std::vector<float>(n, 1.0f); }
    } rng;
    sd::Tensor<float> moments({1, 1, 8, 1}, {0, 0, 0, 0, 50, -100, 0, 0});
    sd::Tensor<float> lat = f.vae->vae_output_to_latents(moments, rng);
    ASSERT_EQ(lat.shape(), (std::vector<int64_t>{1, 1, 4, 1}));
    EXPECT_FLOAT_EQ(lat.data()[0], std::exp(10.0f));
    EXPECT_FLOAT_EQ(lat.data()[1], std::exp(-15.0f));
    EXPECT_FLOAT_EQ(lat.data()[2], 1.0f);
}

TEST(KLAutoencoder, TileSizeRule) {
    struct {
        int L;
        float o, r;
        int t;
        float m;
        int d;
        int want;
    } cases[] = {
        {100, 0.8f, 0, 3, 1, 32, 32},   {40, 0.5f, 0, 48, 1, 32, 40},  {2, 0.5f, 0, 0, 1, 32, 4},
        {128, 0.5f, 0.5f, 0, 1, 32, 64}, {128, 0.5f, 2, 0, 1, 32, 85}, {128, 0.5f, 0, 0, 2, 64, 64},
        {128, 0.5f, 0, 32, 2, 64, 64},  {128, 0.5f, 0, 32, 1.30539f, 41, 41}, {128, -0.1f, 2, 0, 1, 32, 64},
        // Request values past any sensible size: a NaN overlap counts as
        // none, endless tiles give the smallest one, and a tile size whose
        // scaled value passes INT_MAX is held to the extent.
        {128, NAN, 2, 0, 1, 32, 64},    {128, 0.5f, INFINITY, 0, 1, 32, 4}, {128, 0, INFINITY, 0, 1, 32, 4},
        {128, 0.5f, 0, 2147483647, 2, 64, 128}, {128, 0.5f, 0, 2147483647, 1.30539f, 41, 128},
    };
    for (auto c : cases) {
        EXPECT_EQ(vae_tile_size(c.L, c.o, c.r, c.t, c.m, c.d), c.want) << c.L << " " << c.r << " " << c.t;
    }
    EXPECT_EQ(vae_scale_factor(VERSION_SD1), 8);
    EXPECT_EQ(vae_scale_factor(VERSION_FLUX2), 16);
    EXPECT_EQ(vae_scale_factor(VERSION_LTXAV), 32);
    EXPECT_EQ(vae_scale_factor(VERSION_MINIT2I), 1);
}

TEST(PassThroughVae, ReturnsItsInput) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    {
        FakeVAE vae(VERSION_CHROMA_RADIANCE, backend);
        sd::Tensor<float> white = sd::Tensor<float>::full({4, 4, 3, 1}, 1.0f);
        sd_tiling_params_t none = {};
        sd::Tensor<float> lat = vae.encode(1, white, none);
        for (int64_t i = 0; i < lat.numel(); i++) EXPECT_EQ(lat.data()[i], 1.0f);
        sd::Tensor<float> wild({2, 1, 1, 1}, {3.0f, -3.0f});
        sd::Tensor<float> img = vae.decode(1, wild, none);
        EXPECT_EQ(img.data()[0], 1.0f);
        EXPECT_EQ(img.data()[1], 0.0f);
        std::map<std::string, ggml_tensor*> params;
        vae.get_param_tensors(params);
        EXPECT_TRUE(params.empty());
    }
    ggml_backend_free(backend);
}

// The video decoder (every residual block followed by a residual block
// along the frames and a learned blend, the output convolution by one along
// the frames) decodes three frames of a latent as diffusers' temporal
// decoder does on the same weights (tools/ref/ref_vae_temporal.py). The blend
// factors are 40 times their fixture values so that every blend lies far
// from one half; they keep the file's float type.
TEST(KLAutoencoder, VideoDecoderMatchesReference) {
    const std::string dir = std::string(QD_FIXTURES) + "/vae_temporal/";
    struct Case {
        const char* tag;
        bool f16;          // kernels and blend factors stored as F16
        double tolerance;  // of the reference's largest magnitude
    };
    const Case cases[] = {{"f32", false, 4e-3}, {"f16", true, 4e-3}};
    const std::vector<float> want = qd_test::read_f32_file(dir + "decode_3x3x24x32.bin");
    ASSERT_EQ(want.size(), 3u * 3u * 24u * 32u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string pid = std::to_string(getpid());
        const std::string weights = qd_test::write_listed_model(
            dir + "tensors.txt", std::string("vae_temporal_") + c.tag,
            [&](const std::string&, const std::vector<int64_t>& shape) { return c.f16 && shape.size() >= 4; },
            [](const std::string& name) { return name.find("mix_factor") == std::string::npos; });
        // The blend factors in a file of their own, scaled.
        std::vector<qd_test::StTensor> mix;
        std::ifstream list(dir + "tensors.txt");
        for (std::string line; std::getline(list, line);) {
            const std::string name = line.substr(0, line.find(' '));
            if (name.find("mix_factor") == std::string::npos) continue;
            const float v = 40.0f * qd_test::fixture_tensor(name, {1})[0];
            if (c.f16) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(v);
                mix.push_back({name, "F16", {1}, qd_test::as_bytes(std::vector<ggml_fp16_t>{h})});
            } else {
                mix.push_back({name, "F32", {1}, qd_test::as_bytes(std::vector<float>{v})});
            }
        }
        ASSERT_EQ(mix.size(), 14u);  // two middle blocks and three on each of the four levels
        const std::string blends =
            ::testing::TempDir() + "qd_model_" + pid + "_vae_temporal_mix_" + c.tag + ".safetensors";
        qd_test::write_safetensors(blends, mix);

        ggml_backend_t backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 4);
        {
            // The manager goes first: it clears the tensors of the runner.
            std::unique_ptr<AutoEncoderKL> vae;
            auto mm = std::make_shared<ModelManager>();
            ASSERT_TRUE(mm->loader.init_from_file(weights, ""));
            ASSERT_TRUE(mm->loader.init_from_file(blends, ""));
            vae = std::make_unique<AutoEncoderKL>(backend, mm->loader.tensor_storage_map, "first_stage_model", true,
                                                  true, VERSION_SVD, mm);
            std::map<std::string, ggml_tensor*> params;
            vae->get_param_tensors(params);
            EXPECT_EQ(params.size(), mm->loader.tensor_storage_map.size());
            const ggml_tensor* m = params["first_stage_model.decoder.up.2.block.1.mix_factor"];
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->type, c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
            ASSERT_TRUE(mm->register_param_tensors("VAE", params, ModelManager::Resident, backend, backend));
            ASSERT_TRUE(mm->validate_registered_tensors());

            const sd::Tensor<float> z = input("input.video_latent", {4, 3, 4, 3});
            const sd::Tensor<float> frames = vae->_compute(4, z, true);
            ASSERT_EQ(frames.shape(), (std::vector<int64_t>{32, 24, 3, 3}));
            const double diff = max_abs_diff(frames, want);
            const double peak = qd_test::max_abs(want);
            RecordProperty(std::string("relative_diff_") + c.tag, std::to_string(diff / peak));
            std::printf("video decoder %s: max |diff| %.3g of peak %.3g\n", c.tag, diff, peak);
            EXPECT_LE(diff, c.tolerance * peak);
            vae->runner_done();
        }
        ggml_backend_free(backend);
        std::remove(weights.c_str());
        std::remove(blends.c_str());
    }
}

}  // namespace
