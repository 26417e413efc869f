// MiniMax H3 through context setup: a tiny set in one file (the transformer
// under "model.diffusion_model.", a two-layer qwen3vl text encoder under
// "text_encoders.llm.", the video autoencoder under "first_stage_model." at
// the widths of its sizes seam), written at test time. The family's runners
// are built from it; damaged files fail the load with a message, and a video
// request without an audio autoencoder is refused before sampling.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/pipeline_match.h"
#include "engine_context.h"
#include "model/diffusion/minimax_h3.h"
#include "model/vae/minimax_h3_video_vae.h"
#include "ruvidu-zodizodud.h"
#include "test_model/llm.h"
#include "test_model/minimax_h3.h"
#include "test_model/minimax_h3_video_vae.h"

namespace {

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using CtxPtr = std::unique_ptr<sd_ctx_t, CtxDeleter>;

// The text encoder and the video autoencoder, and the transformer of spec
// when `transformer` is set, as one safetensors file.
std::string write_set(const std::string& name, const qd_test::MiniMaxH3TestSpec& spec, bool transformer = true) {
    std::vector<qd_test::TestModelTensor> t;
    if (transformer) t = qd_test::minimax_h3_test_tensors(spec, "model.diffusion_model.");
    qd_test::LLMTestSpec llm;
    llm.arch  = "qwen3vl";
    llm.vocab = 151936;
    for (auto& x : qd_test::llm_test_tensors(llm, "text_encoders.llm.")) t.push_back(x);
    for (auto& x : qd_test::minimax_h3_video_vae_test_tensors(qd_test::minimax_h3_vae_test_sizes(), "first_stage_model.")) {
        t.push_back(x);
    }
    const std::string path = ::testing::TempDir() + "qd_minimax_h3_" + name + ".safetensors";
    std::string error;
    EXPECT_TRUE(qd_test::write_tensor_file(path, qd_test::TestModelFormat::Safetensors, t, &error)) << error;
    return path;
}

// The transformer alone as GGUF (F16 matrices), the way it is published
// beside the other networks: GGUF holds at most four extents, so the
// autoencoder's 3-D kernels stay in safetensors.
std::string write_transformer_gguf(const std::string& name, qd_test::MiniMaxH3TestSpec spec) {
    spec.f16               = true;
    const std::string path = ::testing::TempDir() + "qd_minimax_h3_" + name + ".gguf";
    std::string error;
    EXPECT_TRUE(qd_test::write_tensor_file(path, qd_test::TestModelFormat::GGUF,
                                           qd_test::minimax_h3_test_tensors(spec, ""), &error))
        << error;
    return path;
}

qd_test::MiniMaxH3TestSpec base_spec() {
    qd_test::MiniMaxH3TestSpec s;
    s.text_dim = 64;  // the tiny text encoder's width
    return s;
}

// The whole set, as one safetensors file and with the transformer as GGUF
// (F16 matrices) beside the other networks, loads as MiniMax H3 with its own transformer and video
// autoencoder; a video request without an audio autoencoder stops before
// sampling with the reason.
TEST(MiniMaxH3Context, BuildsTheFamily) {
  for (const bool gguf : {false, true}) {
    SCOPED_TRACE(gguf ? "transformer in GGUF" : "one safetensors file");
    const std::string path        = write_set(gguf ? "components" : "complete", base_spec(), !gguf);
    const std::string transformer = gguf ? write_transformer_gguf("transformer", base_spec()) : "";
    minimax_h3_vae_sizes_testing::set_sizes(qd_test::minimax_h3_vae_test_sizes());
    qd_test::ErrorLog log;
    CtxPtr ctx(qd_test::open_cpu_noise_context(path, transformer));
    minimax_h3_vae_sizes_testing::reset();
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(ctx->sd->version, VERSION_MINIMAX_H3);
    auto* runner = dynamic_cast<MiniMaxH3::MiniMaxH3Runner*>(ctx->sd->diffusion_model.get());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->config.layers, 2);
    EXPECT_EQ(runner->config.text_dim, 64);
    EXPECT_NE(dynamic_cast<MiniMaxH3VAE::MiniMaxH3VideoVAERunner*>(ctx->sd->first_stage_model.get()), nullptr);

    sd_vid_gen_params_t p;
    sd_vid_gen_params_init(&p);
    p.prompt                      = "waves on a beach";
    p.width                       = 64;
    p.height                      = 64;
    p.video_frames                = 5;
    p.sample_params.sample_steps  = 2;
    sd_image_t* frames            = nullptr;
    int count                     = 0;
    sd_audio_t* audio             = nullptr;
    EXPECT_FALSE(generate_video(ctx.get(), &p, &frames, &count, &audio));
    EXPECT_EQ(frames, nullptr);
    EXPECT_TRUE(log.has("needs an audio autoencoder")) << log.text();
    std::filesystem::remove(path);
    if (gguf) std::filesystem::remove(transformer);
  }
}

// Files the network cannot be built from fail the load with a message.
TEST(MiniMaxH3Context, RefusesDamagedFiles) {
    struct Case {
        const char* name;
        std::vector<int> blocks;
        int64_t table_rows;
        bool truncate;
        const char* message;  // part of an error line
    };
    const Case cases[] = {
        {"gap", {0, 1, 5}, 0, false, "block 2 is missing"},
        {"one_row_table", {0, 1}, 1, false, "timestep table has 1 row"},
        {"truncated", {0, 1}, 0, true, ""},
    };
    for (const Case& c : cases) {
        qd_test::MiniMaxH3TestSpec spec = base_spec();
        spec.blocks                     = c.blocks;
        spec.table_rows                 = c.table_rows;
        const std::string path          = write_set(c.name, spec);
        if (c.truncate) {
            std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
        }
        qd_test::ErrorLog log;
        CtxPtr ctx(qd_test::open_cpu_noise_context(path));
        EXPECT_EQ(ctx, nullptr) << c.name;
        EXPECT_FALSE(log.text().empty()) << c.name;
        EXPECT_TRUE(log.has(c.message)) << c.name << ": " << log.text();
        std::filesystem::remove(path);
    }
}

}  // namespace
