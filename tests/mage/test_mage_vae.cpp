// The Mage autoencoder at its published sizes against the independent
// PyTorch transcription (tools/ref/ref_mage_vae.py --full) on the same fixture
// weights: the encoder on a 32 x 32 image and on a 35 x 33 one (the pixels
// beyond the last whole patch do not count), and the one-step decode of a
// 2 x 2 latent, with F32 and with F16 matrices.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/reference_prediction.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/vae/mage_vae.h"
#include "test_model/mage_vae.h"

namespace {

const std::string kPrefix = "first_stage_model";

qd_test::EngineLogToStderr log_to_stderr;

struct Model {
    ggml_backend_t backend = nullptr;
    // The runner holds its weight manager weakly.
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();
    std::unique_ptr<MageVAE::MageVAERunner> runner;
    ggml_backend_buffer_t buffer = nullptr;

    explicit Model(bool f16) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        const auto tensors = qd_test::mage_vae_test_tensors(kPrefix + ".", f16);
        runner             = std::make_unique<MageVAE::MageVAERunner>(backend, qd_test::directory_of(tensors), kPrefix,
                                                                      weights);
        buffer             = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params);
        // Every tensor of the set is a parameter of the network and back.
        EXPECT_EQ(params.size(), tensors.size());
        qd_test::fill_from_set(params, tensors);
    }
    ~Model() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

TEST(MageVAE, MatchesTranscription) {
    struct Case {
        const char* fixture;
        const char* stream;
        std::vector<int64_t> input;
        bool decode;
    };
    const Case cases[] = {
        {"encode_32x32", "mage.image", {32, 32, 3, 1}, false},
        {"encode_35x33", "mage.image", {35, 33, 3, 1}, false},
        {"decode_2x2", "mage.latent", {2, 2, 128, 1}, true},
    };
    for (bool f16 : {false, true}) {
        Model m(f16);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.fixture) + (f16 ? " F16" : " F32"));
            const qd_test::ReferencePrediction ref =
                qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/mage_vae/" + c.fixture + ".txt");
            const sd::Tensor<float> x   = qd_test::fixture_input(c.stream, c.input);
            const sd::Tensor<float> out = m.runner->_compute(2, x, c.decode);
            ASSERT_EQ(out.shape(), ref.shape);
            const double diff = qd_test::max_abs_diff(out, ref.values);
            std::fprintf(stderr, "%s f16 %d: diff %.3g of peak %.3g\n", c.fixture, f16, diff, ref.peak);
            // Convolution kernels are half precision in both (the
            // transcription rounds them alike) and inputs stay F32, so with
            // F32 matrices only accumulation order separates the two.
            EXPECT_LE(diff, (f16 ? 1e-2 : 1e-4) * ref.peak);
            if (c.decode) {
                // No noise and no schedule: the same latent decodes alike.
                const sd::Tensor<float> again = m.runner->_compute(2, x, true);
                ASSERT_EQ(again.numel(), out.numel());
                for (int64_t i = 0; i < out.numel(); i++) ASSERT_EQ(again.data()[i], out.data()[i]) << i;
            }
        }
    }
}

}  // namespace
