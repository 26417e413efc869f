// Whole PiD generations on the tiny set (the network at width 32 built
// through the size seam, a two-layer Gemma 2 text encoder of width 64 with
// the full vocabulary, the 16-channel KL autoencoder that gives the
// low-quality latent), written at test time: a request with a reference
// image generates at the asked size, repeats exactly and follows its
// reference; a request without one, or whose latent the network was not
// built for, fails with the reason before sampling. No reference pipeline
// of the whole run exists here: the network itself is checked against the
// transcription in test_pid_blocks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "engine_context.h"
#include "model/diffusion/pid.h"
#include "ruvidu-zodizodud.h"
#include "test_model/llm.h"
#include "test_model/pid.h"
#include "test_model/test_model.h"

namespace {

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using CtxPtr = std::unique_ptr<sd_ctx_t, CtxDeleter>;

Pid::PixelDiTConfig tiny_sizes() {
    Pid::PixelDiTConfig c;
    c.hidden_size          = 32;
    c.num_heads            = 2;
    c.patch_size           = 4;
    c.pixel_hidden_size    = 4;
    c.pixel_attn_dim       = 16;
    c.pixel_num_heads      = 2;
    c.patch_depth          = 2;
    c.pixel_depth          = 1;
    c.patch_mlp_hidden_dim = 48;
    c.context_dim          = 64;
    return c;
}

// lq_in: the channels the network's low-quality stack takes (16 matches
// the autoencoder).
std::string pid_set(int64_t lq_in) {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        "pid-tiny-lq" + std::to_string(lq_in) + ".safetensors",
        [&](const std::string& p, std::string* e) {
            qd_test::PidLQTestSpec lq;
            lq.lq_in = lq_in;
            std::vector<qd_test::TestModelTensor> out = qd_test::pid_test_tensors(lq, "model.diffusion_model.net.");
            qd_test::LLMTestSpec llm;
            llm.arch   = "gemma2_2b";
            llm.hidden = 64;
            llm.vocab  = 256000;
            llm.f16    = true;
            for (auto& t : qd_test::llm_test_tensors(llm, "text_encoders.llm.")) out.push_back(t);
            std::vector<qd_test::TestModelTensor> sd1;
            if (!qd_test::test_model_tensors(qd_test::test_model_fixtures_dir(), sd1, e)) return false;
            const std::string vae = "first_stage_model.";
            for (auto t : sd1) {
                if (t.name.compare(0, vae.size(), vae) != 0 || t.name.find("quant_conv") != std::string::npos) continue;
                // 16 latent channels (the encoder gives mean and log variance)
                if (t.name == vae + "decoder.conv_in.weight") t.torch_shape[1] = 16;
                if (t.name == vae + "encoder.conv_out.weight" || t.name == vae + "encoder.conv_out.bias") {
                    t.torch_shape[0] = 32;
                }
                t.value_shape = t.torch_shape;
                t.f16         = t.torch_shape.size() > 1;
                out.push_back(t);
            }
            return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, out, e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

CtxPtr open_context(const std::string& model) {
    const Pid::PixelDiTConfig sizes = tiny_sizes();
    Pid::set_sizes_for_testing(&sizes);
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = model.c_str();
    cp.n_threads  = 2;
    CtxPtr ctx(new_sd_ctx(&cp));
    Pid::set_sizes_for_testing(nullptr);
    return ctx;
}

std::vector<uint8_t> pattern(int w, int h, int k) {
    std::vector<uint8_t> b((size_t)w * h * 3);
    for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)((i * 37 + (size_t)k * 101) % 256);
    return b;
}

// The image of one Euler request (2 steps, cfg 1), or empty when it fails.
std::vector<uint8_t> generate(sd_ctx_t* ctx, int w, int h, const std::vector<uint8_t>* ref, int rw, int rh,
                              int64_t seed) {
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt                         = "a red fox";
    p.negative_prompt                = "";
    p.width                          = w;
    p.height                         = h;
    p.seed                           = seed;
    p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
    p.sample_params.sample_steps     = 2;
    p.sample_params.guidance.txt_cfg = 1.0f;
    sd_image_t r                     = {(uint32_t)rw, (uint32_t)rh, 3, ref ? const_cast<uint8_t*>(ref->data()) : nullptr};
    p.ref_images                     = ref ? &r : nullptr;
    p.ref_images_count               = ref ? 1 : 0;
    sd_image_t* images = nullptr;
    int count          = 0;
    if (!generate_image(ctx, &p, &images, &count) || count != 1) {
        if (images != nullptr) free_sd_images(images, count);
        return {};
    }
    EXPECT_EQ(images[0].width, (uint32_t)w);
    EXPECT_EQ(images[0].height, (uint32_t)h);
    std::vector<uint8_t> out(images[0].data, images[0].data + (size_t)w * h * 3);
    free_sd_images(images, count);
    return out;
}

TEST(PidGenerate, GeneratesWithAReference) {
    const std::string path = pid_set(16);
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(ctx->sd->version, VERSION_PID);
    const auto ref_a = pattern(32, 24, 0), ref_b = pattern(32, 24, 1);
    // 30 x 18 is off the patch grid: padded to 32 x 20 and cropped back
    const auto a  = generate(ctx.get(), 30, 18, &ref_a, 32, 24, 7);
    ASSERT_FALSE(a.empty()) << log.text();
    EXPECT_EQ(generate(ctx.get(), 30, 18, &ref_a, 32, 24, 7), a);
    const auto b = generate(ctx.get(), 30, 18, &ref_b, 32, 24, 7);
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);

    qd_test::ErrorLog refused;
    EXPECT_TRUE(generate(ctx.get(), 32, 32, nullptr, 0, 0, 7).empty());
    EXPECT_TRUE(refused.has("PiD requires a reference image")) << refused.text();
}

// A network whose low-quality stack takes 32 channels next to the
// 16-channel autoencoder: the request fails with the reason.
TEST(PidGenerate, MismatchedLatentFailsTheRequest) {
    const std::string path = pid_set(32);
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    const auto ref = pattern(32, 32, 0);
    qd_test::ErrorLog refused;
    EXPECT_TRUE(generate(ctx.get(), 32, 32, &ref, 32, 32, 7).empty());
    EXPECT_TRUE(refused.has("has 16 channels, this network takes 32")) << refused.text();
}

}  // namespace
