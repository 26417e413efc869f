// Timestep conditioning: the sinusoidal code and the embedder MLP against a
// host computation of the same formulas on the same random weights.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/graph_test_util.h"
#include "model/diffusion/qwen_image/qwen_timestep.h"

namespace {

using graph_test::TestRunner;

// Each call makes a new manager, so no weights or records carry over from one case of a table to
// the next.
std::shared_ptr<RunnerWeightManager> resident() { return std::make_shared<graph_test::RecordingWeightManager>(); }

// Computes the expected code in double precision. Entries 0 to 127 are cosines and 128 to 255 are
// sines of the same 128 angles, so entry i and entry i + 128 belong together. Timestep 0 makes
// every angle 0, which gives ones in the first half and zeros in the second.
std::vector<double> host_code(float t) {
    std::vector<double> code(256);
    for (int i = 0; i < 128; i++) {
        // The exponent is divided by 128, not 127, so the frequencies start at exactly 1 and stop
        // just short of 1/10000: i = 64 gives 0.01 and i = 127 gives about 1.07e-4.
        const double f = std::exp(-std::log(10000.0) * i / 128.0);
        code[i]        = std::cos(t * f);
        code[i + 128]  = std::sin(t * f);
    }
    return code;
}

// y = W x + b with W stored as ggml [in, out] (PyTorch [out, in]).
std::vector<double> host_linear(const std::vector<float>& w, const std::vector<float>& b, const std::vector<double>& x,
                                int64_t out) {
    // The input width is taken from x, so w must hold in * out values; nothing here checks that.
    const int64_t in = (int64_t)x.size();
    std::vector<double> y((size_t)out);
    for (int64_t o = 0; o < out; o++) {
        // An empty b means a layer without bias, which the condition projection below relies on.
        double s = b.empty() ? 0.0 : b[(size_t)o];
        // The first ggml dimension is contiguous, so the weights of output o start at o * in. With
        // in = 4, the weight from input 3 to output 2 is element 11.
        for (int64_t i = 0; i < in; i++) s += (double)w[(size_t)(o * in + i)] * x[(size_t)i];
        y[(size_t)o] = s;
    }
    return y;
}

TEST(QwenTimestep, CodeIsCosinesThenSines) {
    // Covers zero, a small step, a fractional step and one near the top of the range, where float
    // rounding of the angle is largest.
    const std::vector<float> ts = {0.f, 1.f, 417.5f, 999.f};
    TestRunner r;
    r.alloc_params();
    sd::Tensor<float> t({(int64_t)ts.size()}, ts);
    auto out = r.run([&](GGMLRunnerContext* ctx) {
        return Qwen::QwenTimestepProjEmbeddings::timestep_code(ctx->ggml_ctx, r.make_input(t));
    });
    ASSERT_TRUE(out.has_value());
    // The code length is the inner dimension, so sample n starts at element n * 256.
    ASSERT_EQ(out->shape(), (std::vector<int64_t>{256, (int64_t)ts.size()}));
    for (size_t n = 0; n < ts.size(); n++) {
        const std::vector<double> want = host_code(ts[n]);
        for (int i = 0; i < 256; i++) {
            // Neighbouring floats near 999 are about 6e-5 apart, and an error of that size in the
            // angle passes almost directly into the cosine or sine, hence the fairly wide
            // tolerance.
            EXPECT_NEAR(out->data()[n * 256 + i], want[(size_t)i], 2e-4) << "t " << ts[n] << " entry " << i;
        }
    }
    // Timestep 0 is exactly 128 ones then 128 zeros: the reference-token
    // modulation depends on it.
    for (int i = 0; i < 256; i++) EXPECT_EQ(out->data()[i], i < 128 ? 1.f : 0.f) << i;
}

TEST(QwenTimestep, EmbeddingMatchesHostMlp) {
    // One embedder layout. When additional is false, rows stays empty and no condition ids are
    // passed to the graph.
    struct Case {
        const char* what;
        int64_t dim;
        bool additional;
        std::vector<int32_t> rows;  // addition_t_cond per sample
    };
    const Case cases[] = {
        {"plain", 16, false, {}},
        {"learned condition row 0", 12, true, {0, 0}},
        {"learned condition rows 1 and 0", 8, true, {1, 0}},
    };
    const std::vector<float> ts = {0.f, 650.25f};
    for (const Case& c : cases) {
        auto wm = resident();
        TestRunner r(wm);
        Qwen::QwenTimestepProjEmbeddings emb(c.dim, c.additional);
        emb.init(r.params_ctx, {}, "time_text_embed");
        r.alloc_params();
        std::map<std::string, ggml_tensor*> params;
        // The prefix must equal the one given to init, because the host computation below looks
        // the weights up by their full names.
        emb.get_param_tensors(params, "time_text_embed");
        // Four tensors are the weight and bias of the two linear layers; the fifth is the table of
        // learned condition rows.
        EXPECT_EQ(params.size(), c.additional ? 5u : 4u) << c.what;
        std::map<std::string, std::vector<float>> values;
        uint32_t seed = 11;
        // The map iterates in name order, so every tensor gets the same seed on each run and a
        // different one from its neighbours. The values are kept on the host as well as written to
        // the tensor, so both computations use identical weights. Writing needs alloc_params to
        // have run first.
        for (auto& kv : params) {
            values[kv.first] = graph_test::random_vector((size_t)ggml_nelements(kv.second), seed++, -0.3f, 0.3f);
            graph_test::set_tensor_f32(kv.second, values[kv.first]);
        }
        sd::Tensor<float> t({2}, ts);
        sd::Tensor<int> ids;
        if (c.additional) ids = sd::Tensor<int>({2}, std::vector<int>(c.rows.begin(), c.rows.end()));
        auto out = r.run([&](GGMLRunnerContext* ctx) {
            return emb.forward(ctx, r.make_input(t), c.additional ? r.make_input(ids) : nullptr);
        });
        ASSERT_TRUE(out.has_value()) << c.what;
        ASSERT_EQ(out->numel(), 2 * c.dim) << c.what;
        const std::string p = "time_text_embed.timestep_embedder.";
        for (int n = 0; n < 2; n++) {
            std::vector<double> h =
                host_linear(values[p + "linear_1.weight"], values[p + "linear_1.bias"], host_code(ts[(size_t)n]), c.dim);
            // SiLU, v times the sigmoid of v, applied between the two linear layers only and not
            // after the second.
            for (double& v : h) v = v / (1.0 + std::exp(-v));
            std::vector<double> y = host_linear(values[p + "linear_2.weight"], values[p + "linear_2.bias"], h, c.dim);
            if (c.additional) {
                const auto& table = values["time_text_embed.addition_t_embedding.weight"];
                // The condition row is added to the finished embedding, after the second layer.
                // With dim 8 and rows {1, 0}, sample 0 adds table elements 8 to 15 and sample 1
                // adds elements 0 to 7.
                for (int64_t i = 0; i < c.dim; i++) y[(size_t)i] += table[(size_t)(c.rows[(size_t)n] * c.dim + i)];
            }
            for (int64_t i = 0; i < c.dim; i++) {
                EXPECT_NEAR(out->data()[n * c.dim + i], y[(size_t)i], 1e-4) << c.what << " sample " << n << " " << i;
            }
        }
    }
}

TEST(QwenTimestep, OutputWidthAndConditionProjection) {
    struct Case {
        int64_t out_dim;
        int64_t cond_dim;
        int64_t want_width;
    };
    // Input width is 4 and hidden width 6. An output width of 0 or below falls back to the hidden
    // width, so 0 and -3 both give 6, while 5 is taken as it is. The last case adds a condition of
    // width 3.
    const Case cases[] = {{0, 0, 6}, {-3, 0, 6}, {5, 0, 5}, {0, 3, 6}};
    for (const Case& c : cases) {
        auto wm = resident();
        TestRunner r(wm);
        Qwen::TimestepEmbedding te(4, 6, c.out_dim, c.cond_dim);
        te.init(r.params_ctx, {}, "te");
        r.alloc_params();
        std::map<std::string, ggml_tensor*> params;
        te.get_param_tensors(params, "te");
        // The projection exists only when a condition width is given, and it never has a bias.
        EXPECT_EQ(params.count("te.cond_proj.weight"), c.cond_dim > 0 ? 1u : 0u);
        EXPECT_EQ(params.count("te.cond_proj.bias"), 0u);
        std::map<std::string, std::vector<float>> values;
        uint32_t seed = 40;
        for (auto& kv : params) {
            values[kv.first] = graph_test::random_vector((size_t)ggml_nelements(kv.second), seed++, -0.5f, 0.5f);
            graph_test::set_tensor_f32(kv.second, values[kv.first]);
        }
        const std::vector<float> sample = graph_test::random_vector(4, 7);
        const std::vector<float> cond   = graph_test::random_vector(3, 8);
        // The second dimension of 1 makes this a batch of one sample, so the output holds just
        // want_width values.
        sd::Tensor<float> s({4, 1}, sample);
        sd::Tensor<float> k({3, 1}, cond);
        auto out = r.run([&](GGMLRunnerContext* ctx) {
            return te.forward(ctx, r.make_input(s), c.cond_dim > 0 ? r.make_input(k) : nullptr);
        });
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(out->numel(), c.want_width);
        std::vector<double> x(sample.begin(), sample.end());
        if (c.cond_dim > 0) {
            std::vector<double> cd(cond.begin(), cond.end());
            // The projection maps the condition to the sample's width of 4, because its result is
            // added to the sample before the first layer rather than to the output.
            std::vector<double> add = host_linear(values["te.cond_proj.weight"], {}, cd, 4);
            for (int i = 0; i < 4; i++) x[(size_t)i] += add[(size_t)i];
        }
        std::vector<double> h = host_linear(values["te.linear_1.weight"], values["te.linear_1.bias"], x, 6);
        for (double& v : h) v = v / (1.0 + std::exp(-v));
        // The output width affects the second layer alone; the first one always yields the 6
        // hidden values.
        std::vector<double> y = host_linear(values["te.linear_2.weight"], values["te.linear_2.bias"], h, c.want_width);
        for (int64_t i = 0; i < c.want_width; i++) EXPECT_NEAR(out->data()[i], y[(size_t)i], 1e-5) << i;
    }
}

}  // namespace
