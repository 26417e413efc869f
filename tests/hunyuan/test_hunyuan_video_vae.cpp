#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/memory_model.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/vae/hunyuan_vae_sizes_testing.h"
#include "model/vae/hunyuan_video_vae.h"
#include "test_model/hunyuan_video_vae.h"

namespace {

const std::string kPrefix = "first_stage_model";
const std::vector<int64_t> kChannels = {16, 32, 32, 64, 64};

// An autoencoder runner at the cut widths over the in-memory test set.
struct VaeModel {
    ggml_backend_t backend = nullptr;
    std::unique_ptr<Hunyuan::HunyuanVideoVAERunner> runner;
    ggml_backend_buffer_t buffer = nullptr;
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();

    // kernels: the type the set's kernels (tensors of two or more
    // dimensions) are declared as; GGML_TYPE_COUNT keeps the set's own.
    explicit VaeModel(bool with_encoder = true, bool decode_only = false, ggml_type kernels = GGML_TYPE_COUNT) {
        hunyuan_vae_sizes_testing::set_block_channels(kChannels);
        backend            = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        const auto tensors = qd_test::hunyuan_video_vae_test_tensors(kChannels, kPrefix + ".", with_encoder);
        auto dir           = qd_test::directory_of(tensors);
        if (kernels != GGML_TYPE_COUNT) {
            for (auto& e : dir) {
                if (e.second.n_dims >= 2) e.second.type = kernels;
            }
        }
        runner = std::make_unique<Hunyuan::HunyuanVideoVAERunner>(backend, dir, kPrefix, decode_only,
                                                                  VERSION_HUNYUAN_VIDEO, weights);
        hunyuan_vae_sizes_testing::reset();
        EXPECT_TRUE(runner->ok()) << runner->config.error;
        if (!runner->ok()) return;
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params);
        std::vector<qd_test::TestModelTensor> used;
        for (const auto& t : tensors) {
            if (params.count(t.name)) used.push_back(t);
        }
        EXPECT_EQ(params.size(), with_encoder && !decode_only ? tensors.size() : used.size());
        qd_test::fill_from_set(params, used);
    }
    ~VaeModel() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

// Decoding 1 and 3 latent frames and encoding a 17-frame clip and an image
// against diffusers' AutoencoderKLHunyuanVideo15 on the same weights, within
// 1e-3 of the largest reference magnitude (1e-2 with flash attention).
TEST(HunyuanVideoVAE, MatchesReference) {
    VaeModel m;
    ASSERT_TRUE(m.runner->ok());
    struct Case {
        const char* fixture;
        bool decode;
        const char* stream;
        std::vector<int64_t> in_shape, out_shape;
    };
    const Case cases[] = {
        {"decode_1x2x2", true, "hyvae.z", {2, 2, 1, 32, 1}, {32, 32, 1, 3, 1}},
        {"decode_3x2x2", true, "hyvae.z", {2, 2, 3, 32, 1}, {32, 32, 9, 3, 1}},
        {"encode_17x32x32", false, "hyvae.x", {32, 32, 17, 3, 1}, {2, 2, 5, 32, 1}},
        {"encode_1x32x48", false, "hyvae.x", {48, 32, 3, 1}, {3, 2, 32, 1}},
    };
    for (const Case& c : cases) {
        const std::vector<float> ref =
            qd_test::read_f32_file(std::string(QD_FIXTURES) + "/hunyuan/vae_" + c.fixture + ".bin");
        ASSERT_FALSE(ref.empty()) << c.fixture;
        const sd::Tensor<float> in = qd_test::fixture_input(c.stream, c.in_shape);
        for (bool flash : {false, true}) {
            m.runner->set_flash_attention_enabled(flash);
            const sd::Tensor<float> out = m.runner->_compute(2, in, c.decode);
            ASSERT_EQ(out.shape(), c.out_shape) << c.fixture;
            EXPECT_LE(qd_test::max_abs_diff(out, ref), (flash ? 1e-2 : 1e-3) * qd_test::max_abs(ref))
                << c.fixture << " flash " << flash;
        }
    }
}

// With BF16 kernels (kept BF16 on a CPU with the BF16 dot) the mid block's
// frame-causal attention takes the BF16 form: the decode of three latent
// frames moves within BF16 rounding of the F32 attention's output (measured
// 4.4e-4 of the peak; bound 4e-3, as for the other autoencoders). The
// convolutions run as F16 kernels on F32 inputs meanwhile: their BF16 forms
// re-round every input and would turn the attention's differences into
// rounding steps of the later layers.
TEST(HunyuanVideoVAE, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    VaeModel m(true, false, GGML_TYPE_BF16);
    ASSERT_TRUE(m.runner->ok());
    const sd::Tensor<float> z = qd_test::fixture_input("hyvae.z", {2, 2, 3, 32, 1});
    qd_test::AttentionChange c;
    {
        qd_test::Bf16ConvolutionsOff widened;
        c = qd_test::bf16_attention_change([&] { return m.runner->_compute(2, z, true); });
    }
    ASSERT_FALSE(c.off.empty());
    ASSERT_EQ(c.on.shape(), c.off.shape());
    qd_test::expect_bf16_attention_near(c, 4e-3, "Hunyuan video VAE decode, BF16 kernels");
}

// The decoder runs latent frame by latent frame, handing each causal
// convolution the frames it needs from the chunk before: decoding the first
// k latent frames of a clip gives exactly the first 1 + 4 (k - 1) frames of
// decoding the whole clip.
TEST(HunyuanVideoVAE, ChunkedDecodeCarriesFrames) {
    VaeModel m;
    ASSERT_TRUE(m.runner->ok());
    const sd::Tensor<float> z    = qd_test::fixture_input("hyvae.carry", {2, 2, 3, 32, 1});
    const sd::Tensor<float> full = m.runner->_compute(2, z, true);
    ASSERT_EQ(full.shape(), (std::vector<int64_t>{32, 32, 9, 3, 1}));
    const double peak = qd_test::max_abs(std::vector<float>(full.data(), full.data() + full.numel()));
    ASSERT_GT(peak, 0.0);
    for (int64_t k : {1, 2}) {
        sd::Tensor<float> part({2, 2, k, 32, 1});
        for (int64_t c = 0; c < 32; c++)
            for (int64_t t = 0; t < k; t++)
                for (int64_t i = 0; i < 4; i++) part.data()[(c * k + t) * 4 + i] = z.data()[(c * 3 + t) * 4 + i];
        const sd::Tensor<float> out = m.runner->_compute(2, part, true);
        const int64_t frames        = 1 + 4 * (k - 1);
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{32, 32, frames, 3, 1})) << k;
        double worst = 0;
        for (int64_t c = 0; c < 3; c++)
            for (int64_t t = 0; t < frames; t++)
                for (int64_t i = 0; i < 32 * 32; i++)
                    worst = std::max(worst, (double)std::fabs(out.data()[(c * frames + t) * 1024 + i] -
                                                              full.data()[(c * 9 + t) * 1024 + i]));
        EXPECT_LE(worst, 1e-5 * peak) << k << " latent frames";
    }
}

// Inputs the network cannot take fail with a message and an empty result.
TEST(HunyuanVideoVAE, RejectedInputsFail) {
    VaeModel m;
    VaeModel decode_only(true, true);
    ASSERT_TRUE(m.runner->ok() && decode_only.runner->ok());
    struct Case {
        const char* what;
        Hunyuan::HunyuanVideoVAERunner* runner;
        std::vector<int64_t> shape;
        bool decode;
        const char* message;
    };
    const Case cases[] = {
        {"100x100 frames", m.runner.get(), {100, 100, 5, 3, 1}, false, "not multiples of 16"},
        {"6 frames", m.runner.get(), {32, 32, 6, 3, 1}, false, "6 frames"},
        {"4-channel frames", m.runner.get(), {32, 32, 1, 4, 1}, false, "3 channels"},
        {"16-channel latent", m.runner.get(), {2, 2, 1, 16, 1}, true, "32 channels, not 16"},
        {"two clips", m.runner.get(), {2, 2, 1, 32, 2}, true, "one image or clip"},
        {"decode-only encode", decode_only.runner.get(), {32, 32, 1, 3, 1}, false,
         "encoder weights are not available"},
    };
    for (const Case& c : cases) {
        qd_test::ErrorLog log;
        const sd::Tensor<float> in = qd_test::fixture_input("hyvae.bad", c.shape);
        EXPECT_TRUE(c.runner->_compute(1, in, c.decode).empty()) << c.what;
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
    }
    // The decode-only runner still decodes.
    const sd::Tensor<float> z = qd_test::fixture_input("hyvae.z", {2, 2, 1, 32, 1});
    EXPECT_EQ(decode_only.runner->_compute(1, z, true).shape(), (std::vector<int64_t>{32, 32, 1, 3, 1}));
}

// The channel operations of the resampling levels on small known tensors.
TEST(HunyuanVideoVAE, ChannelOperations) {
    ggml_init_params ip = {64 * 1024 * 1024, nullptr, false};
    ggml_context* g     = ggml_init(ip);
    GGMLRunnerContext rctx;
    rctx.ggml_ctx = g;
    auto input    = [&](int64_t W, int64_t H, int64_t T, int64_t C) {
        ggml_tensor* x = ggml_new_tensor_4d(g, GGML_TYPE_F32, W, H, T, C);
        for (int64_t i = 0; i < ggml_nelements(x); i++) ((float*)x->data)[i] = (float)i;
        return x;
    };
    auto run = [&](ggml_tensor* out) {
        ggml_cgraph* gf = ggml_new_graph(g);
        ggml_build_forward_expand(gf, out);
        ggml_graph_compute_with_ctx(g, gf, 1);
        return std::vector<float>((float*)out->data, (float*)out->data + ggml_nelements(out));
    };
    // Round trips and the position of one moved value.
    struct Shuffle {
        int ft, fs;
    };
    for (const Shuffle s : {Shuffle{1, 2}, Shuffle{2, 2}}) {
        ggml_tensor* x        = input(4, 6, 2 * s.ft, 3);
        ggml_tensor* packed   = Hunyuan::pixel_unshuffle_3d(&rctx, x, s.ft, s.fs);
        const std::vector<float> p = run(packed);
        ASSERT_EQ(packed->ne[3], 3 * s.ft * s.fs * s.fs);
        // Input (w 1, h 2, t ft - 1, ch 2) lands at (0, 1, 0), channel 2 + 3 (1 + 2 * 0 + 4 (ft - 1)).
        const int64_t ch = 2 + 3 * (1 + 4 * (s.ft - 1));
        const int64_t at = ((ch * packed->ne[2] + 0) * packed->ne[1] + 1) * packed->ne[0] + 0;
        EXPECT_EQ(p[at], (float)(((2 * (2 * s.ft) + (s.ft - 1)) * 6 + 2) * 4 + 1)) << s.ft;
        const std::vector<float> back = run(Hunyuan::pixel_shuffle_3d(&rctx, packed, s.ft, s.fs));
        EXPECT_EQ(back, std::vector<float>((float*)x->data, (float*)x->data + ggml_nelements(x))) << s.ft;
    }
    EXPECT_EQ(run(Hunyuan::mean_channel_groups(&rctx, input(1, 1, 1, 4), 2)), (std::vector<float>{0.5f, 2.5f}));
    EXPECT_EQ(run(Hunyuan::repeat_interleave_channels(&rctx, input(1, 1, 1, 2), 3)),
              (std::vector<float>{0, 0, 0, 1, 1, 1}));
    ggml_free(g);
}

// Latents move between the autoencoder's and the transformer's scale by one
// factor, both ways.
TEST(HunyuanVideoVAE, LatentScaleRoundTrips) {
    VaeModel m;
    ASSERT_TRUE(m.runner->ok());
    const sd::Tensor<float> z  = qd_test::fixture_input("hyvae.z", {2, 2, 1, 32, 1});
    const sd::Tensor<float> d  = m.runner->vae_to_diffusion_latents(z);
    const sd::Tensor<float> zz = m.runner->diffusion_to_vae_latents(d);
    EXPECT_NEAR(d.data()[5], z.data()[5] * 1.03682f, 1e-6);
    EXPECT_LE(qd_test::max_abs_diff(zz, std::vector<float>(z.data(), z.data() + z.numel())), 1e-6);
}

}  // namespace
