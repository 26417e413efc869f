// Whole Lens generations on the tiny set (the transformer at width 128 with
// 128 latent channels, a 24-layer GPT-OSS text encoder of width 64 with its
// tokenizer's full vocabulary, the folded 32-channel autoencoder), written at
// test time: the set loads as Lens, a request gives an image of the asked
// size that is not flat, the same seed repeats it and another seed changes
// it, and the exported single call writes the image generate_image gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/pipeline_match.h"
#include "common/stb_image_reader.h"
#include "model/diffusion/lens/lens_sizes_testing.h"
#include "quendar_sd.h"
#include "ruvidu-zodizodud.h"
#include "setup/engine_context.h"
#include "test_model/lens.h"

namespace fs = std::filesystem;

namespace {

// The text layers of the tiny set are the encoder's width, not the
// published 2880.
class LensGenerate : public ::testing::Test {
protected:
    static void SetUpTestSuite() { lens_sizes_testing::set_text_hidden_size(qd_test::kLensSetTextWidth); }
    static void TearDownTestSuite() { lens_sizes_testing::reset(); }

    static std::string set_path() {
        return qd_test::cached_set("lens-tiny-set.safetensors", [](const std::string& p, std::string* e) {
            std::vector<qd_test::TestModelTensor> t;
            return qd_test::lens_set_tensors(qd_test::test_model_fixtures_dir(), t, e) &&
                   qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, t, e);
        });
    }
};

TEST_F(LensGenerate, GeneratesRepeatablyAtTheAskedSize) {
    const std::string path = set_path();
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    qd_test::ContextPtr ctx(qd_test::open_two_thread_context(path));
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(ctx->sd->version, VERSION_LENS);

    struct Case {
        int width, height;
    };
    for (const Case& c : {Case{64, 48}, Case{48, 64}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::vector<uint8_t> a = qd_test::engine_default_image(ctx.get(), "a red fox", c.width, c.height, 2, 7);
        ASSERT_FALSE(a.empty()) << log.text();
        const auto [lo, hi] = std::minmax_element(a.begin(), a.end());
        EXPECT_GE(*hi - *lo, 16) << "a flat image";
        EXPECT_EQ(qd_test::engine_default_image(ctx.get(), "a red fox", c.width, c.height, 2, 7), a);
        EXPECT_NE(qd_test::engine_default_image(ctx.get(), "a red fox", c.width, c.height, 2, 8), a);
    }
}

TEST_F(LensGenerate, ExportedCallWritesTheEngineImage) {
    const std::string path = set_path();
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    const std::string png = (fs::path(::testing::TempDir()) / "lens_exported.png").string();
    const std::string problem = qd_test::exported_call_matches_generate(path, "a red fox", 64, 48, 2, 7, png);
    EXPECT_TRUE(problem.empty()) << problem << "\n" << log.text();
}

}  // namespace
