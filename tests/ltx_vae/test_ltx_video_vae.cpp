#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/resident_weights.h"
#include "core/tensor_ops.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/vae/ltx_video_vae.h"
#include "test_model/ltx_video_vae.h"

namespace {

const std::string kPrefix = "first_stage_model";

using Tensors = std::vector<qd_test::TestModelTensor>;

Tensors without(Tensors tensors, const std::string& name) {
    tensors.erase(std::remove_if(tensors.begin(), tensors.end(),
                                 [&](const qd_test::TestModelTensor& t) { return t.name == kPrefix + "." + name; }),
                  tensors.end());
    return tensors;
}

// An autoencoder runner over an in-memory test set, every parameter filled
// with the values the set holds.
struct VaeModel {
    ggml_backend_t backend = nullptr;
    std::unique_ptr<LTXVideoVAE> runner;
    ggml_backend_buffer_t buffer = nullptr;
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();

    explicit VaeModel(const Tensors& tensors, bool decode_only = false) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        runner = std::make_unique<LTXVideoVAE>(backend, qd_test::directory_of(tensors), kPrefix, decode_only,
                                               VERSION_LTXAV, weights);
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params);
        for (const auto& t : tensors) {
            auto it = params.find(t.name);
            if (it == params.end()) continue;
            const std::vector<float> v = qd_test::test_model_values(t);
            EXPECT_EQ((int64_t)v.size(), ggml_nelements(it->second)) << t.name;
            ggml_backend_tensor_set(it->second, v.data(), 0, v.size() * sizeof(float));
            params.erase(it);
        }
        for (const auto& p : params) ADD_FAILURE() << "parameter " << p.first << " is not in the test set";
    }
    explicit VaeModel(bool conditioned) : VaeModel(qd_test::ltx_video_vae_test_tensors(kPrefix + ".", conditioned)) {}
    ~VaeModel() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

double max_abs(const sd::Tensor<float>& t) {
    return qd_test::max_abs(std::vector<float>(t.data(), t.data() + t.numel()));
}

// Decoding and encoding against diffusers' AutoencoderKLLTX2Video on the same
// weights (tools/ref_ltx_vae.py), within 1e-3 of the largest reference
// magnitude: the decoder with and without timestep conditioning, one and two
// latent frames; the encoder on a still image and a 9-frame clip.
TEST(LTXVideoVAE, MatchesReference) {
    VaeModel cond(true);
    VaeModel plain(false);
    struct Case {
        const char* fixture;
        LTXVideoVAE* runner;
        bool decode;
        const char* stream;
        std::vector<int64_t> in_shape, out_shape;
    };
    const Case cases[] = {
        {"decode_cond_1x1x2", cond.runner.get(), true, "ltxvae.z", {2, 1, 1, 128, 1}, {64, 32, 1, 3, 1}},
        {"decode_cond_2x1x1", cond.runner.get(), true, "ltxvae.z", {1, 1, 2, 128, 1}, {32, 32, 9, 3, 1}},
        {"decode_plain_2x1x1", plain.runner.get(), true, "ltxvae.z", {1, 1, 2, 128, 1}, {32, 32, 9, 3, 1}},
        {"encode_1x32x64", plain.runner.get(), false, "ltxvae.x", {64, 32, 1, 3, 1}, {2, 1, 1, 128, 1}},
        {"encode_9x32x32", plain.runner.get(), false, "ltxvae.x", {32, 32, 9, 3, 1}, {1, 1, 2, 128, 1}},
    };
    for (const Case& c : cases) {
        const std::vector<float> ref =
            qd_test::read_f32_file(std::string(QD_FIXTURES) + "/ltx_vae/" + c.fixture + ".bin");
        ASSERT_FALSE(ref.empty()) << c.fixture;
        const sd::Tensor<float> out = c.runner->_compute(2, qd_test::fixture_input(c.stream, c.in_shape), c.decode);
        ASSERT_EQ(out.shape(), c.out_shape) << c.fixture;
        EXPECT_LE(qd_test::max_abs_diff(out, ref), 1e-3 * qd_test::max_abs(ref)) << c.fixture;
    }
}

}  // namespace
