// The Qwen Image transformer at its published widths (no blocks) in each
// layout users hold it in: the original single file, the diffusers folder
// and a GGUF transformer file load through the model loader to the same
// prediction, and that prediction matches diffusers on the same weights
// (tools/ref/ref_qwen_image.py, case "qwen_real_0blocks").
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/reference_prediction.h"
#include "common/source_paths.h"
#include "ggml-cpu.h"
#include "model/diffusion/qwen_image/qwen_image.h"
#include "loading/model_manager.h"
#include "test_model/qwen_image.h"

namespace {

qd_test::EngineLogToStderr log_to_stderr;

// Written without a trailing dot, unlike the GGUF row's prefix below. The runner and
// get_param_tensors must both be given this same string, since the registered names are built from
// it.
const std::string kPrefix = "model.diffusion_model";

struct Layout {
    const char* what;
    qd_test::TestModelFormat format;
    const char* file;    // name in the test-model cache
    const char* prefix;  // what the engine puts before the file's names
};

// A failed write is reported with EXPECT because gtest's fatal assertions need a function
// returning void; the caller then gets an empty path.
std::string cached_set(const Layout& l) {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        l.file,
        [&](const std::string& p, std::string* err) {
            return qd_test::write_qwen_image_set(p, l.format, qd_test::QwenImageTestSpec{}, err);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

struct Loaded {
    ggml_backend_t backend = ggml_backend_cpu_init();
    std::shared_ptr<ModelManager> mm = std::make_shared<ModelManager>();
    std::unique_ptr<Qwen::QwenImageRunner> runner;
    // Stays false on each early return of the constructor, when runner may still be null, so
    // callers must check it before using runner.
    bool ok = false;

    Loaded(const std::string& path, const std::string& prefix) {
        ggml_backend_cpu_set_n_threads(backend, 2);
        // Names are converted before the runner is built, because the runner reads the loader's
        // tensor map in its constructor.
        if (!mm->loader.init_from_file(path, prefix) || !mm->loader.convert_tensors_name()) return;
        runner = std::make_unique<Qwen::QwenImageRunner>(backend, mm->loader.tensor_storage_map, kPrefix,
                                                         VERSION_QWEN_IMAGE, mm);
        if (!runner->ok()) return;
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, kPrefix);
        // Validation runs only once registration has succeeded, through the short circuit.
        ok = mm->register_param_tensors("diffusion", params, ModelManager::Resident, backend, backend) &&
             mm->validate_registered_tensors();
    }
    // The manager's storage refers to the runner's tensors: it goes first.
    ~Loaded() {
        mm.reset();
        runner.reset();
        // Both the runner and the registration were handed this backend, so it is freed last.
        ggml_backend_free(backend);
    }
};

TEST(QwenImageFiles, PublishedWidthLayoutsLoadToTheReferencePrediction) {
    const Layout layouts[] = {
        {"single file", qd_test::TestModelFormat::Safetensors, "qwen_image_real0.safetensors", ""},
        {"diffusers folder", qd_test::TestModelFormat::Diffusers, "qwen_image_real0_diffusers", ""},
        {"GGUF transformer", qd_test::TestModelFormat::GGUF, "qwen_image_real0.gguf", "model.diffusion_model."},
    };
    const qd_test::ReferencePrediction ref =
        qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/qwen_image/qwen_real_0blocks.txt");
    sd::Tensor<float> x       = qd_test::fixture_input("qwen.x", {4, 4, 16, 1});
    sd::Tensor<float> t       = sd::Tensor<float>({1}, {700.f});
    sd::Tensor<float> context = qd_test::fixture_input("qwen.context", {3584, 6, 1});
    // params holds only pointers, so x, t and context must stay alive until the last compute call
    // in the loop.
    DiffusionParams params;
    params.x         = &x;
    params.timesteps = &t;
    params.context   = &context;

    sd::Tensor<float> first;
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        // Built and destroyed in each pass, so one layout's weights are released before the next
        // layout loads.
        Loaded m(cached_set(l), l.prefix);
        ASSERT_TRUE(m.ok);
        // The constructor receives no sizes, only the tensor map and the version, so these checks
        // show that the right configuration came out of each layout.
        EXPECT_EQ(m.runner->config.num_layers, 0);
        EXPECT_EQ(m.runner->config.num_attention_heads, 24);
        EXPECT_EQ(m.runner->config.joint_attention_dim, 3584);
        const sd::Tensor<float> out = m.runner->compute(2, params);
        ASSERT_EQ(out.shape(), ref.shape);
        const double diff = qd_test::max_abs_diff(out, ref.values);
        std::fprintf(stderr, "%s: diff %.3g of peak %.3g\n", l.what, diff, ref.peak);
        // The limit scales with the reference: a peak of 2.0 allows a difference of 2e-4.
        EXPECT_LE(diff, 1e-4 * ref.peak);
        if (first.empty()) {
            first = out;
            continue;
        }
        // Between layouts the match must be exact, since the same weights run on the same kind of
        // backend with the same thread count. Both outputs have already matched the reference
        // shape, so indexing first stays in range.
        for (int64_t i = 0; i < out.numel(); i++) {
            ASSERT_EQ(out.data()[i], first.data()[i]) << "element " << i;
        }
    }
}

}  // namespace
