// The IP-Adapter image projection against diffusers' ImageProjection and
// IPAdapterPlusImageProjection on the same weights (tools/ref/ref_ip_adapter.py,
// fixtures in tests/fixtures/ip_adapter/), and the sizes it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clip_vision/clip_vision_fixture.h"
#include "common/bf16_attention.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/memory_model.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/adapter/ip_adapter.h"
#include "test_model/ip_adapter.h"

namespace {

qd_test::EngineLogToStderr log_to_stderr;

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/ip_adapter/" + name; }

// The adapter's projection tensors under the engine's names (what name
// conversion makes of the published "image_proj." names).
std::vector<qd_test::TestModelTensor> engine_tensors(const qd_test::IPAdapterTestSpec& spec) {
    std::vector<qd_test::TestModelTensor> tensors = qd_test::ip_adapter_test_tensors(spec);
    for (auto& t : tensors) t.name = "ip_adapter." + t.name;
    return tensors;
}

qd_test::IPAdapterTestSpec spec_of(const nlohmann::json& c) {
    qd_test::IPAdapterTestSpec s;
    s.resampler = c["resampler"].get<bool>();
    s.image_width = c["image_width"].get<int64_t>();
    s.tokens = c["tokens"].get<int64_t>();
    s.token_width = c["token_width"].get<int64_t>();
    if (s.resampler) {
        s.dim = c["dim"].get<int64_t>();
        s.depth = c["depth"].get<int64_t>();
        s.ff_inner = c["ff_inner"].get<int64_t>();
        if (c.contains("missing")) s.missing_layers = c["missing"].get<std::vector<int64_t>>();
    }
    s.unet_branches = false;
    s.f16 = c["f16"].get<bool>();
    return s;
}

// The runner over an in-memory set on a two-thread CPU backend, its
// parameters filled with the set's values.
struct Projection {
    ggml_backend_t backend = nullptr;
    std::unique_ptr<IPAdapter::IPAdapterRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;
    std::map<std::string, ggml_tensor*> params;
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();

    // half_as: the type the set's half-precision matrices are declared as.
    explicit Projection(const std::vector<qd_test::TestModelTensor>& tensors, ggml_type half_as = GGML_TYPE_F16) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        runner = std::make_unique<IPAdapter::IPAdapterRunner>(
            backend, qd_test::half_as(qd_test::directory_of(tensors), half_as), "ip_adapter", weights);
        if (!runner->valid()) return;
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        runner->get_param_tensors(params, runner->prefix);
        qd_test::fill_from_set(params, tensors);
    }
    ~Projection() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

TEST(IPAdapterProjection, MatchesDiffusers) {
    std::ifstream in(fixture("projections.json"));
    ASSERT_TRUE(in) << "missing " << fixture("projections.json");
    const nlohmann::json meta = nlohmann::json::parse(in);
    ASSERT_FALSE(meta["cases"].empty());
    for (const auto& c : meta["cases"]) {
        const std::string name = c["name"].get<std::string>();
        SCOPED_TRACE(name);
        const qd_test::IPAdapterTestSpec spec = spec_of(c);
        const std::vector<qd_test::TestModelTensor> tensors = engine_tensors(spec);
        Projection p(tensors);
        ASSERT_TRUE(p.runner->valid()) << p.runner->error;
        EXPECT_EQ(p.runner->use_resampler, spec.resampler);
        EXPECT_EQ(p.runner->image_token_count, spec.tokens);
        // Every tensor of the file is a parameter, except a resampler's
        // layers past a gap in the numbering.
        size_t beyond_gap = 0;
        if (spec.resampler) {
            const int64_t depth = spec.missing_layers.empty() ? spec.depth : spec.missing_layers[0];
            EXPECT_EQ(p.runner->resampler->depth, depth);
            EXPECT_EQ(p.runner->resampler->heads, spec.dim / 64);
            for (const auto& t : tensors) {
                for (int64_t i = depth; i < spec.depth; i++) {
                    if (t.name.find(".layers." + std::to_string(i) + ".") != std::string::npos) beyond_gap++;
                }
            }
        }
        EXPECT_EQ(p.params.size() + beyond_gap, tensors.size());

        const int64_t batch = c["batch"].get<int64_t>();
        const std::vector<int64_t> in_shape =
            spec.resampler ? std::vector<int64_t>{spec.image_width, c["image_tokens"].get<int64_t>(), batch}
                           : std::vector<int64_t>{spec.image_width, batch};
        const sd::Tensor<float> x = qd_test::fixture_input("input.ip_adapter." + name, in_shape);
        const sd::Tensor<float> y = p.runner->compute(2, x);
        const qd_test::ClipVisionReference ref = qd_test::read_clip_vision_reference_file(fixture(name + ".txt"));
        ASSERT_EQ(y.shape(), ref.shape);
        ASSERT_EQ(y.shape(), (std::vector<int64_t>{spec.token_width, spec.tokens, batch}));
        const double diff = qd_test::max_abs_diff(y, ref.values);
        const double tol = (spec.f16 ? 1e-2 : 1e-4) * ref.peak;
        std::printf("%s: max |diff| %.3g (peak %.3g)\n", name.c_str(), diff, ref.peak);
        EXPECT_LT(diff, tol);
    }
}

// BF16 matrices in the resampler, its attention on the BF16 dot against the
// F32 attention kernel (queries from the latents, keys from the fused
// key/value projection): within BF16 rounding of the peak (measured:
// 7.3e-3 on this input, 4.7e-3 and 5.5e-3 on two others; the two layers'
// rounding adds up before the output norm; bound 1e-2, as for the F16
// weights against the reference). The two must differ: the BF16 form is
// taken.
TEST(IPAdapterProjection, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    qd_test::IPAdapterTestSpec spec;
    spec.resampler     = true;
    spec.image_width   = 64;
    spec.tokens        = 8;
    spec.token_width   = 96;
    spec.unet_branches = false;
    spec.f16           = true;
    Projection p(engine_tensors(spec), GGML_TYPE_BF16);
    ASSERT_TRUE(p.runner->valid()) << p.runner->error;
    const sd::Tensor<float> x = qd_test::fixture_input("input.ip_adapter.bf16_attention", {64, 20, 2});
    const auto c              = qd_test::bf16_attention_change([&] { return p.runner->compute(2, x); });
    qd_test::expect_bf16_attention_near(c, 1e-2, "IP-Adapter resampler, BF16 matrices");
}

// A projection input of the wrong width is refused with a message instead
// of failing an assertion inside the graph.
TEST(IPAdapterProjection, WrongInputRefused) {
    qd_test::IPAdapterTestSpec spec;
    spec.image_width = 16;
    spec.token_width = 64;
    spec.unet_branches = false;
    Projection p(engine_tensors(spec));
    ASSERT_TRUE(p.runner->valid());
    struct Case {
        const char* name;
        std::vector<int64_t> shape;
    };
    const Case cases[] = {{"narrower", {15, 1}}, {"wider", {17, 1}}, {"tokens for the simple form", {16, 3, 1}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        qd_test::ErrorLog log;
        EXPECT_TRUE(p.runner->compute(1, sd::Tensor<float>(k.shape)).empty());
        EXPECT_NE(log.text().find("IP-Adapter: the image embedding has shape"), std::string::npos) << log.text();
    }
    EXPECT_EQ(p.runner->compute(1, sd::Tensor<float>({16, 2})).shape(), (std::vector<int64_t>{64, 4, 2}));
}

// Sizes read from a file that cannot describe a projection are refused
// before anything is built (no division by zero, no heads of width 0).
TEST(IPAdapterSizes, UnusableSizesRefused) {
    struct Case {
        const char* name;
        qd_test::IPAdapterTestSpec spec;
        std::vector<std::pair<std::string, std::vector<int64_t>>> reshape;  // tensor -> torch shape
        const char* message;
    };
    qd_test::IPAdapterTestSpec simple;
    simple.image_width = 16;
    simple.token_width = 64;
    simple.unet_branches = false;
    qd_test::IPAdapterTestSpec perceiver = simple;
    perceiver.resampler = true;
    perceiver.dim = 128;
    perceiver.depth = 1;
    perceiver.tokens = 4;
    const Case cases[] = {
        {"token width 0", simple, {{"image_proj.norm.weight", {0}}}, "empty size"},
        {"width not whole tokens", simple, {{"image_proj.proj.weight", {200, 16}}}, "not a whole, positive number"},
        {"width below one token", simple, {{"image_proj.proj.weight", {32, 16}}}, "not a whole, positive number"},
        {"resampler narrower than a head", perceiver, {{"image_proj.latents", {1, 4, 32}}}, "64-wide attention"},
        {"resampler width not whole heads", perceiver, {{"image_proj.latents", {1, 4, 100}}}, "64-wide attention"},
        {"resampler without queries", perceiver, {{"image_proj.latents", {1, 0, 128}}}, "empty size"},
        {"resampler without layers", perceiver, {{"image_proj.layers.0.0.to_q.weight", {}}}, "no layers"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<qd_test::TestModelTensor> tensors;
        for (auto t : engine_tensors(k.spec)) {
            bool drop = false;
            for (const auto& r : k.reshape) {
                if (t.name == "ip_adapter." + r.first) {
                    drop = r.second.empty();
                    t.torch_shape = r.second;
                }
            }
            if (!drop) tensors.push_back(t);
        }
        IPAdapter::ImageProjSizes sizes;
        std::string error;
        EXPECT_FALSE(IPAdapter::detect_image_proj_sizes(qd_test::directory_of(tensors), "ip_adapter", &sizes, &error));
        EXPECT_NE(error.find(k.message), std::string::npos) << error;
        ggml_backend_t backend = ggml_backend_cpu_init();
        {
            IPAdapter::IPAdapterRunner runner(backend, qd_test::directory_of(tensors));
            EXPECT_FALSE(runner.valid());
            EXPECT_EQ(runner.error, error);
            std::map<std::string, ggml_tensor*> params;
            runner.get_param_tensors(params, runner.prefix);
            EXPECT_TRUE(params.empty());
            qd_test::ErrorLog log;
            EXPECT_TRUE(runner.compute(1, sd::Tensor<float>({16, 1})).empty());
            EXPECT_NE(log.text().find(error), std::string::npos) << log.text();
        }
        ggml_backend_free(backend);
    }
}

// Missing size tensors keep the published adapters' sizes.
TEST(IPAdapterSizes, DefaultsWithoutSizeTensors) {
    OrderedMap<std::string, TensorStorage> only_latents;
    TensorStorage latents;
    latents.name = "ip_adapter.image_proj.latents";
    latents.n_dims = 3;
    latents.ne[0] = 1280;
    latents.ne[1] = 16;
    only_latents[latents.name] = latents;
    TensorStorage q;
    q.name = "ip_adapter.image_proj.layers.0.0.to_q.weight";
    q.n_dims = 2;
    q.ne[0] = q.ne[1] = 1280;
    only_latents[q.name] = q;
    IPAdapter::ImageProjSizes s;
    std::string error;
    ASSERT_TRUE(IPAdapter::detect_image_proj_sizes(only_latents, "ip_adapter", &s, &error)) << error;
    EXPECT_TRUE(s.use_resampler);
    EXPECT_EQ(s.embedding_dim, 1280);
    EXPECT_EQ(s.output_dim, 2048);
    EXPECT_EQ(s.ff_inner_dim, 5120);
    EXPECT_EQ(s.depth, 1);
    EXPECT_EQ(s.token_count(), 16);

    ASSERT_TRUE(IPAdapter::detect_image_proj_sizes({}, "ip_adapter", &s, &error)) << error;
    EXPECT_FALSE(s.use_resampler);
    EXPECT_EQ(s.cross_attention_dim, 768);
    EXPECT_EQ(s.clip_embeddings_dim, 1024);
    EXPECT_EQ(s.token_count(), 4);
}

}  // namespace
