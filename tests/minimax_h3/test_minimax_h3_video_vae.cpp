#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/memory_model.h"
#include "common/memory_runner.h"
#include "common/source_paths.h"
#include "common/strided_reference.h"
#include "core/kernels/attention_tiled.h"
#include "model/vae/minimax_h3_video_vae.h"
#include "test_model/minimax_h3_video_vae.h"

namespace {

const std::string kPrefix = "first_stage_model";
using Runner = MiniMaxH3VAE::MiniMaxH3VideoVAERunner;

// The small autoencoder in memory, its widths set through the sizes seam;
// with bf16, every matrix and kernel stored as BF16 (as a BF16 file gives
// them).
struct SmallVAE {
    ggml_backend_t backend = nullptr;
    std::unique_ptr<Runner> runner;
    ggml_backend_buffer_t buffer = nullptr;
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();
    explicit SmallVAE(bool bf16 = false) {
        const auto sizes = qd_test::minimax_h3_vae_test_sizes();
        minimax_h3_vae_sizes_testing::set_sizes(sizes);
        const auto tensors = qd_test::minimax_h3_video_vae_test_tensors(sizes, kPrefix + ".");
        backend            = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        auto stored = qd_test::directory_of(tensors);
        if (bf16) {
            for (auto& t : stored) {
                if (t.second.n_dims >= 2) t.second.type = GGML_TYPE_BF16;
            }
        }
        runner = std::make_unique<Runner>(backend, stored, kPrefix, weights);
        minimax_h3_vae_sizes_testing::reset();
        if (!runner->ok()) return;
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params);
        EXPECT_EQ(params.size(), tensors.size());
        qd_test::fill_from_set(params, tensors);
    }
    ~SmallVAE() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

SmallVAE& vae() {
    static SmallVAE v;
    return v;
}

qd_test::StridedReference reference(const std::string& name) {
    return qd_test::read_strided_reference(std::string(QD_FIXTURES) + "/minimax_h3/" + name + ".txt");
}

// Frames in [0, 1] from the fixture stream of name, [side, side, F, 3, 1].
sd::Tensor<float> frames(const std::string& name, int64_t F, int64_t side) {
    sd::Tensor<float> x = qd_test::fixture_input(name, {side, side, F, 3});
    for (int64_t i = 0; i < x.numel(); i++) x.data()[i] = (x.data()[i] + 1.f) * 0.5f;
    return x.reshape({side, side, F, 3, 1});
}

// One encode graph and one decode graph against the diffusers networks:
// within 1e-3 of the largest reference magnitude (F32), 1e-2 with flash
// attention in the decoder.
TEST(MiniMaxH3VideoVAE, NetworksMatchReference) {
    ASSERT_TRUE(vae().runner->ok());
    Runner& r = *vae().runner;
    for (bool flash : {false, true}) {
        r.set_flash_attention_enabled(flash);
        const sd::Tensor<float> z = qd_test::fixture_input("mv.z", {2, 2, 2, 24}).reshape({2, 2, 2, 24, 1});
        qd_test::ErrorLog log;
        const sd::Tensor<float> px = r._compute(2, z, true);
        EXPECT_FALSE(px.empty()) << log.text();
        const auto ref_d           = reference("vae_net_decode");
        ASSERT_EQ(px.shape(), ref_d.shape);
        EXPECT_LE(qd_test::strided_diff(px, ref_d), (flash ? 1e-2 : 1e-3) * ref_d.peak) << "decode, flash " << flash;
    }
    const sd::Tensor<float> lat = r._compute(2, frames("mv.x", 5, 32), false);
    const auto ref_e            = reference("vae_net_encode");
    ASSERT_EQ(lat.shape(), ref_e.shape);
    EXPECT_LE(qd_test::strided_diff(lat, ref_e), 1e-3 * ref_e.peak);
}

// Decode windows: latent frame counts that take the one-frame path, a
// padded single window, an exact window, a padded pair and an exact pair
// (blended over five frames), with the frame budget cut. Whatever tiling the
// request asks for, the runner's own settings apply.
TEST(MiniMaxH3VideoVAE, DecodeWindows) {
    ASSERT_TRUE(vae().runner->ok());
    Runner& r = *vae().runner;
    r.set_flash_attention_enabled(false);
    struct Case {
        int64_t T;
        int64_t frames;
        bool tiled;
    };
    const Case cases[] = {{1, 1, false}, {2, 5, true}, {7, 22, false}, {8, 22, true}, {12, 39, false}};
    for (const Case& c : cases) {
        sd_tiling_params_t tiling{};
        tiling.enabled     = c.tiled;
        tiling.tile_size_x = 64;
        tiling.tile_size_y = 64;
        tiling.target_overlap = 0.5f;
        const sd::Tensor<float> z =
            qd_test::fixture_input("mv.z" + std::to_string(c.T), {4, 4, c.T, 24}).reshape({4, 4, c.T, 24, 1});
        const sd::Tensor<float> px = r.decode(2, z, tiling, true);
        const auto ref             = reference("vae_decode_" + std::to_string(c.T));
        ASSERT_EQ(px.shape(), ref.shape) << c.T;
        EXPECT_EQ(px.shape()[2], c.frames) << c.T;
        EXPECT_LE(qd_test::strided_diff(px, ref), 1e-3 * ref.peak) << c.T;
    }
}

// Encode chunks: one frame, a padded chunk, an exact chunk, two chunks with
// the padding-dependent frames dropped.
TEST(MiniMaxH3VideoVAE, EncodeChunks) {
    ASSERT_TRUE(vae().runner->ok());
    Runner& r = *vae().runner;
    struct Case {
        int64_t F;
        int64_t latent_frames;
    };
    const Case cases[] = {{1, 1}, {5, 2}, {17, 2}, {22, 7}, {39, 12}};
    for (const Case& c : cases) {
        const sd::Tensor<float> lat = r.encode(2, frames("mv.x" + std::to_string(c.F), c.F, 32), sd_tiling_params_t{});
        const auto ref              = reference("vae_encode_" + std::to_string(c.F));
        ASSERT_EQ(lat.shape(), ref.shape) << c.F;
        EXPECT_EQ(lat.shape()[2], c.latent_frames) << c.F;
        EXPECT_LE(qd_test::strided_diff(lat, ref), 1e-3 * ref.peak) << c.F;
    }
}

// Inputs the networks cannot take fail with a message and an empty result.
TEST(MiniMaxH3VideoVAE, RefusesBadInputs) {
    ASSERT_TRUE(vae().runner->ok());
    Runner& r = *vae().runner;
    struct Case {
        const char* what;
        bool decode;
        sd::Tensor<float> input;
        const char* message;
    };
    const Case cases[] = {
        {"16x16 frames", false, frames("bad", 1, 16), "smaller than 32x32"},
        {"frames not multiples of 16", false, frames("bad", 1, 40), "not multiples of 16"},
        {"two images", false, sd::Tensor<float>({32, 32, 3, 2}), "batch 2"},
        {"a latent of 25 channels", true, sd::Tensor<float>({2, 2, 1, 25, 1}), "24 channels"},
        {"a latent of 47 channels", true, sd::Tensor<float>({2, 2, 47, 1}), "24 channels"},
        {"two latents", true, sd::Tensor<float>({2, 2, 1, 24, 2}), "batch 2"},
        {"a 3-D latent", true, sd::Tensor<float>({2, 2, 24}), "expected"},
    };
    for (const Case& c : cases) {
        qd_test::ErrorLog log;
        const sd::Tensor<float> out =
            c.decode ? r.decode(2, c.input, sd_tiling_params_t{}) : r.encode(2, c.input, sd_tiling_params_t{});
        EXPECT_TRUE(out.empty()) << c.what;
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
    }
}

// With BF16 weights the decoder blocks' attention between the BF16 fused
// qkv projection's queries and keys runs on the BF16 dot, against the same
// decoder with the F32 attention kernel. The two must differ (the BF16
// form is taken) by no more than BF16 rounding of the output's peak
// (measured: 1.3e-4 of the peak; bound 4e-3, as for the KL decoder).
TEST(MiniMaxH3VideoVAE, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    SmallVAE v(true);
    ASSERT_TRUE(v.runner->ok());
    const sd::Tensor<float> z = qd_test::fixture_input("mv.z", {2, 2, 2, 24}).reshape({2, 2, 2, 24, 1});
    const auto c = qd_test::bf16_attention_change([&] { return v.runner->_compute(2, z, true); });
    ASSERT_FALSE(c.off.empty());
    ASSERT_EQ(c.on.shape(), c.off.shape());
    qd_test::expect_bf16_attention_near(c, 4e-3, "MiniMax H3 video decoder, BF16 weights");
}

// The latent statistics invert each other; the encoder output is taken as
// it is (nothing sampled).
TEST(MiniMaxH3VideoVAE, LatentStatistics) {
    Runner& r               = *vae().runner;
    const sd::Tensor<float> z = qd_test::fixture_input("mv.stats", {2, 2, 3, 24, 1});
    const sd::Tensor<float> there = r.diffusion_to_vae_latents(z);
    const sd::Tensor<float> back  = r.vae_to_diffusion_latents(there);
    EXPECT_LT(qd_test::max_abs_diff(back, z.values()), 1e-5);
    EXPECT_GT(qd_test::max_abs_diff(there, z.values()), 0.1);
    // Channel 0 of the first cell: x * 1.2223774 + 0.85809034.
    EXPECT_NEAR(there.data()[0], z.data()[0] * 1.2223774f + 0.85809034f, 1e-6);
    EXPECT_EQ(r.get_encoder_output_channels(16), 24);
}

}  // namespace
