// PuLID through the engine interface: a small Flux set with a separate
// PuLID weights file (its "pulid_ca." blocks, loaded under the diffusion
// model's prefix) and a request's identity embedding. Weight 0 gives the
// image of the request without PuLID; weight 1 another one; a damaged
// embedding leaves the request without PuLID with its warning.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/image_diff.h"
#include "common/log_capture.h"
#include "setup/engine_context.h"
#include "extensions/pulid_extension.h"
#include "model/diffusion/flux/flux.h"
#include "model/diffusion/flux/flux_sizes_testing.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "ruvidu-zodizodud.h"
#include "test_model/flux.h"
#include "test_model/pulid.h"

namespace {

std::string take_log() { return qd_test::InfoLog::take(); }

// One double and one single block: one PuLID block after each.
const auto flux_spec = qd_test::one_block_flux_spec;

class PuLIDGenerate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        set_ = qd_test::ensure_cached_model(
            "pulid-flux-set.safetensors",
            [&](const std::string& p, std::string* err) {
                return qd_test::write_flux_set(p, qd_test::TestModelFormat::Safetensors, flux_spec(),
                                               qd_test::test_model_fixtures_dir(), err);
            },
            &error);
        ASSERT_FALSE(set_.empty()) << error;
        const auto blocks = qd_test::pulid_block_tensors(flux_spec().hidden, 2, "");
        weights_ = qd_test::ensure_cached_model(
            "pulid-blocks.safetensors",
            [&](const std::string& p, std::string* err) {
                return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, blocks, err);
            },
            &error);
        ASSERT_FALSE(weights_.empty()) << error;
        embedding_ = qd_test::test_model_cache_dir() + "/pulid-id.gguf";
        ASSERT_TRUE(qd_test::write_pulid_id_file(embedding_, "pulid_id", GGML_TYPE_F16, {2048, 8}, &error)) << error;
        narrow_ = qd_test::test_model_cache_dir() + "/pulid-id-narrow.gguf";
        ASSERT_TRUE(qd_test::write_pulid_id_file(narrow_, "pulid_id", GGML_TYPE_F16, {1024, 8}, &error)) << error;
        log_ = new qd_test::InfoLog();
        clip_sizes_testing::set_text(OPENAI_CLIP_VIT_L_14,
                                     qd_test::clip_text_test_sizes(qd_test::flux_set_clip_spec()));
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path = set_.c_str();
        cp.pulid_weights_path = weights_.c_str();
        cp.n_threads = 2;
        cp.rng_type = CPU_RNG;
        cp.sampler_rng_type = CPU_RNG;
        ctx_ = new_sd_ctx(&cp);
        clip_sizes_testing::reset();
        ASSERT_NE(ctx_, nullptr) << take_log();
    }
    static void TearDownTestSuite() {
        if (ctx_ != nullptr) free_sd_ctx(ctx_);
        ctx_ = nullptr;
        delete log_;
        log_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(ctx_, nullptr); }

    // One 64x48 image in two Euler steps; empty when the call fails.
    static std::vector<uint8_t> generate(const char* embedding, float strength) {
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt = "a portrait";
        p.width = 64;
        p.height = 48;
        p.seed = 7;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps = 2;
        p.pulid.id_embed_path = embedding;
        p.pulid.strength = strength;
        return qd_test::single_image_bytes(ctx_, p);
    }

    static std::string set_, weights_, embedding_, narrow_;
    static sd_ctx_t* ctx_;
    static qd_test::InfoLog* log_;
};

std::string PuLIDGenerate::set_;
std::string PuLIDGenerate::weights_;
std::string PuLIDGenerate::embedding_;
std::string PuLIDGenerate::narrow_;
sd_ctx_t* PuLIDGenerate::ctx_ = nullptr;
qd_test::InfoLog* PuLIDGenerate::log_ = nullptr;

TEST_F(PuLIDGenerate, WeightsLoadAndRequestsUseTheEmbedding) {
    // The weights file made the network build its blocks, and the extension
    // is in the context's list.
    auto* flux = dynamic_cast<Flux::FluxRunner*>(ctx_->sd->diffusion_model.get());
    ASSERT_NE(flux, nullptr);
    EXPECT_TRUE(flux->config.use_pulid);
    EXPECT_EQ(flux->network->pulid_block_count, 2);
    ASSERT_EQ(ctx_->sd->extensions.size(), 1u);
    EXPECT_STREQ(ctx_->sd->extensions[0]->name(), "pulid");

    take_log();
    const std::vector<uint8_t> plain = generate(nullptr, 1.0f);
    ASSERT_FALSE(plain.empty()) << take_log();
    EXPECT_EQ(take_log().find("PuLID id-embedding"), std::string::npos);

    struct Case {
        const char* name;
        const char* embedding;
        float strength;
        bool same_as_plain;
        const char* message;
    };
    const Case cases[] = {
        {"weight 0", embedding_.c_str(), 0.0f, true, "PuLID id-embedding: loaded [2048, 8] type=f16"},
        {"weight 1", embedding_.c_str(), 1.0f, false, "PuLID id-embedding: loaded [2048, 8] type=f16"},
        {"narrow embedding", narrow_.c_str(), 1.0f, true, "PuLID id-embedding: width 1024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> got = generate(c.embedding, c.strength);
        const std::string log = take_log();
        ASSERT_EQ(got.size(), plain.size()) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        if (c.same_as_plain) {
            EXPECT_EQ(got, plain);
        } else {
            int most = 0;
            for (size_t i = 0; i < got.size(); i++) most = std::max(most, std::abs(int(got[i]) - int(plain[i])));
            EXPECT_GT(most, 2);
        }
    }
    // The next request without an embedding is back to the plain image.
    EXPECT_EQ(generate(nullptr, 1.0f), plain);
}

}  // namespace
