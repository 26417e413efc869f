// Context setup with an audio autoencoder file beside a model set: a
// working LTX audio set becomes the context's audio autoencoder; weights
// that would build a broken one fail the context with the reason; a file
// that cannot be read leaves the context without audio, with a warning.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>

#include "setup/engine_context.h"
#include "model/vae/audio_vae.h"
#include "ruvidu-zodizodud.h"
#include "test_model/audio_vae.h"
#include "test_model/test_model.h"

namespace {

// Writes a small audio autoencoder file for each row of a table, creates a context from it beside
// one shared test model, and compares the outcome with the row: whether a context exists, whether
// it holds an audio autoencoder, and which words the log carries. Log text reaches the test
// through a callback that appends to a global string, and each access to that string holds the
// mutex. The file is deleted only after the context is freed.
std::mutex g_mutex;
std::string g_log;

void capture_log(sd_log_level_t level, const char* text, void*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (level >= SD_LOG_LEVEL_INFO && text != nullptr) g_log += text;
}

TEST(AudioVaeContext, SetupBuildsOrRefusesTheAudioAutoencoder) {
    std::string error;
    const std::string model = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
    ASSERT_FALSE(model.empty()) << error;
    // A null sizes entry keeps the writer's defaults. In rows with context false the audio value
    // is not consulted, because there is no context to look into.
    struct Case {
        const char* label;
        std::function<void(qd_test::LtxAudioVaeSizes&)> sizes;
        bool truncate;
        bool context;     // the context is created
        bool audio;       // with an audio autoencoder
        const char* line; // expected in the log
    } cases[] = {
        {"LTX audio set", nullptr, false, true, true, "audio VAE"},
        {"with bandwidth extension", [](qd_test::LtxAudioVaeSizes& s) { s.bwe = true; }, false, true, true,
         "audio VAE"},
        {"130 statistics", [](qd_test::LtxAudioVaeSizes& s) { s.statistics = 130; }, false, false, false,
         "130 latent statistics"},
        {"mono vocoder", [](qd_test::LtxAudioVaeSizes& s) { s.vocoder_channels = 1; }, false, false, false,
         "stereo"},
        {"truncated file", nullptr, true, true, false, "loading audio VAE weights from"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qd_test::LtxAudioVaeSizes sizes;
        if (c.sizes) c.sizes(sizes);
        // The process id keeps test processes running side by side from overwriting each other's
        // file. The rows of one process reuse the path, since each row removes its file at the
        // end.
        const std::string path = ::testing::TempDir() + "qd_audio_ctx_" + std::to_string(getpid()) + ".safetensors";
        ASSERT_TRUE(qd_test::write_ltx_audio_vae(path, qd_test::TestModelFormat::Safetensors, sizes, &error)) << error;
        if (c.truncate) {
            std::ifstream in(path, std::ios::binary | std::ios::ate);
            const auto size = static_cast<off_t>(in.tellg());
            in.close();
            // A safetensors file has its header at the front, so losing the last 64 bytes leaves
            // the tensor list readable while the data it describes is cut short.
            ASSERT_EQ(truncate(path.c_str(), size - 64), 0);
        }
        {
            // Without this reset a row could pass on a line logged by an earlier row, as two rows
            // look for the same words.
            std::lock_guard<std::mutex> lock(g_mutex);
            g_log.clear();
        }
        sd_set_log_callback(capture_log, nullptr);
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path     = model.c_str();
        cp.audio_vae_path = path.c_str();
        cp.n_threads      = 2;
        sd_ctx_t* ctx     = new_sd_ctx(&cp);
        sd_set_log_callback(nullptr, nullptr);
        std::string log;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            log = g_log;
        }
        EXPECT_EQ(ctx != nullptr, c.context) << log;
        if (ctx != nullptr) {
            EXPECT_EQ(ctx->sd->audio_vae != nullptr, c.audio);
            if (ctx->sd->audio_vae) {
                EXPECT_EQ(ctx->sd->audio_vae->get_desc(), "ltx_audio_vae");
                EXPECT_EQ(ctx->sd->audio_vae->output_sample_rate(), sizes.bwe ? 48000 : 16000);
            }
            free_sd_ctx(ctx);
        }
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        std::remove(path.c_str());
    }
}

}  // namespace
