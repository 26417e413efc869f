/*
 * Checks the runner that enlarges video latents in space or time, built over small weight sets
 * held in memory. One test compares its output with stored reference values, one hands it weight
 * shapes that fit no network, and the last sends bad latents to a working runner. The first and
 * last share a fixture that constructs the runner, allocates its parameters and then fills them,
 * in that order. The refusal test builds the runner directly, since the layout is judged from
 * shapes before any values are needed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "model/vae/ltx_upsampler.h"
#include "test_model/ltx_upsampler.h"

namespace {

using LTXVUpsampler::LatentUpsamplerConfig;
using LTXVUpsampler::LatentUpsamplerRunner;
using Tensors = std::vector<qd_test::TestModelTensor>;

const qd_test::EngineLogToStderr g_log_to_stderr;

// An upsampler runner over an in-memory test set.
struct UpsamplerModel {
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();
    std::unique_ptr<LatentUpsamplerRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;

    explicit UpsamplerModel(const Tensors& tensors) {
        runner = std::make_unique<LatentUpsamplerRunner>(qd_test::shared_cpu_backend(), qd_test::directory_of(tensors),
                                                         "", weights);
        // Refused weights leave the runner without a network and the buffer null, so a test must
        // check `runner->upsampler` before it computes.
        if (!runner->upsampler) return;
        // The parameters have no storage until this call, so it has to come before the fill.
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, qd_test::shared_cpu_backend());
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params);
        // Compares counts only: a set tensor the network did not take up, or a parameter the set
        // lacks, shows here.
        EXPECT_EQ(params.size(), tensors.size());
        qd_test::fill_from_set(params, tensors);
    }
    ~UpsamplerModel() {
        // The runner goes before the buffer because its parameter tensors point into that memory.
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
    }
};

// Each upsampler kind against diffusers' LTX2LatentUpsamplerModel on the same
// weights (tools/ref/ref_ltx_upsampler.py), within 1e-3 of the largest reference
// magnitude, with the layout read from the weights.
TEST(LTXLatentUpsampler, MatchesReference) {
    struct Case {
        const char* kind;
        bool rational, spatial, temporal;
        int num, den;
        float scale;
        std::vector<int64_t> out_shape;
    };
    // Shapes run width, height, frames, channels, batch. From the 4 x 2 x 3 input, x1.5 gives 6 x
    // 3 with 3 frames, while the temporal kind keeps 4 x 2 and gives 2 * 3 - 1 = 5 frames.
    const Case cases[] = {
        {"x2", false, true, false, 2, 1, 2.0f, {8, 4, 3, 128, 1}},
        {"x2_rational", true, true, false, 2, 1, 2.0f, {8, 4, 3, 128, 1}},
        {"x1.5", true, true, false, 3, 2, 1.5f, {6, 3, 3, 128, 1}},
        {"temporal", false, false, true, 2, 1, 2.0f, {4, 2, 5, 128, 1}},
    };
    const sd::Tensor<float> z = qd_test::fixture_input("ltxups.z", {4, 2, 3, 128, 1});
    for (const Case& c : cases) {
        UpsamplerModel m(qd_test::ltx_upsampler_test_tensors(c.kind));
        ASSERT_TRUE(m.runner->upsampler) << c.kind << ": " << m.runner->load_error;
        const LatentUpsamplerConfig& cfg = m.runner->config;
        EXPECT_EQ(cfg.in_channels, 128) << c.kind;
        EXPECT_EQ(cfg.mid_channels, 64) << c.kind;
        EXPECT_EQ(cfg.num_blocks_per_stage, 1) << c.kind;
        EXPECT_EQ(cfg.rational_resampler, c.rational) << c.kind;
        EXPECT_EQ(cfg.spatial_upsample, c.spatial) << c.kind;
        EXPECT_EQ(cfg.temporal_upsample, c.temporal) << c.kind;
        // The ratio and scale columns are compared for the rational kinds only; in the other rows
        // they go unchecked.
        if (c.rational) {
            EXPECT_EQ(cfg.rational_num, c.num) << c.kind;
            EXPECT_EQ(cfg.rational_den, c.den) << c.kind;
            EXPECT_EQ(cfg.spatial_scale, c.scale) << c.kind;
        }
        const std::vector<float> ref =
            qd_test::read_f32_file(std::string(QD_FIXTURES) + "/ltx_vae/upsampler_" + c.kind + ".bin");
        ASSERT_FALSE(ref.empty()) << c.kind;
        const sd::Tensor<float> out = m.runner->compute(2, z);
        ASSERT_EQ(out.shape(), c.out_shape) << c.kind;
        EXPECT_LE(qd_test::max_abs_diff(out, ref), 1e-3 * qd_test::max_abs(ref)) << c.kind;
    }
}

Tensors with_extent(Tensors t, const std::string& name, std::vector<int64_t> shape) {
    // Changes the declared shape but not `value_shape`, so the result suits layout detection, not
    // filling. A name that matches nothing returns the set unchanged.
    for (auto& x : t) {
        if (x.name == name) x.torch_shape = shape;
    }
    return t;
}

// Weights that describe no network the upsampler can run are refused with a
// message instead of building a broken graph.
TEST(LTXLatentUpsampler, UnusableWeightsAreRefused) {
    const Tensors x2 = qd_test::ltx_upsampler_test_tensors("x2");
    struct Case {
        const char* what;
        Tensors tensors;
        const char* message;
    };
    // At mid width 64 the first case declares 512 outputs, a ratio of 8 that matches no kind. The
    // last case shrinks the upsampler to 4 * 48 = 192 along with the norm, keeping the ratio at 4,
    // so the refusal comes from 48 not dividing by 32.
    const Case cases[] = {
        {"upsampler of 8 x mid outputs", with_extent(x2, "upsampler.0.bias", {8 * 64}), "no spatial or temporal"},
        {"no upsampler", Tensors(x2.begin(), x2.begin() + 4), "no spatial or temporal"},
        {"mid width 48", with_extent(with_extent(x2, "initial_norm.weight", {48}), "upsampler.0.bias", {4 * 48}),
         "32-group norms"},
    };
    for (const Case& c : cases) {
        // Must exist before the runner, whose constructor already reports the refusal.
        qd_test::ErrorLog log;
        LatentUpsamplerRunner r(qd_test::shared_cpu_backend(), qd_test::directory_of(c.tensors));
        EXPECT_FALSE(r.upsampler) << c.what;
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
        EXPECT_TRUE(r.compute(1, qd_test::fixture_input("ltxups.z", {4, 2, 3, 128, 1})).empty()) << c.what;
        EXPECT_TRUE(log.has("LTX latent upsampler is not loaded")) << c.what;
    }
}

// Inputs the network cannot take fail with a message and an empty result.
TEST(LTXLatentUpsampler, RejectedInputsFail) {
    // One runner serves all the bad inputs and then the valid 4-D latent, so a rejection must also
    // leave it usable.
    UpsamplerModel m(qd_test::ltx_upsampler_test_tensors("x2"));
    ASSERT_TRUE(m.runner->upsampler);
    struct Case {
        std::vector<int64_t> shape;
        const char* message;
    };
    const Case cases[] = {
        {{4, 2, 128}, "expects 4D or 5D video latent, got dim=3"},
        {{4, 2, 1, 128, 2}, "supports batch size 1, got batch=2"},
        {{4, 2, 1, 64, 1}, "expected 128 channels, got 64"},
        {{4, 0, 1, 128, 1}, "empty latent"},
    };
    for (const Case& c : cases) {
        qd_test::ErrorLog log;
        EXPECT_TRUE(m.runner->compute(1, qd_test::fixture_input("ltxups.bad", c.shape)).empty()) << c.message;
        EXPECT_TRUE(log.has(c.message)) << log.text();
    }
    // A 4-D latent without the batch axis is taken as it is.
    EXPECT_EQ(m.runner->compute(1, qd_test::fixture_input("ltxups.z", {4, 2, 3, 128})).shape(),
              (std::vector<int64_t>{8, 4, 3, 128}));
}

}  // namespace
