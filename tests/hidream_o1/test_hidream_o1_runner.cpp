// The language-model denoiser's runner on a tiny random network: with a
// zero output projection the predicted clean image is the head's bias
// folded back into 32x32 patches, so the velocity checks the patch layout,
// the crop, the slice of the noisy image's tokens and the sigma division
// exactly; inconsistent condition tensors fail the call with a message.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/memory_runner.h"
#include "model/diffusion/hidream_o1.h"
#include "model/diffusion/hidream_o1_layout.h"

namespace {

const std::string kPrefix = "model";

HiDreamO1::HiDreamO1Config tiny() {
    HiDreamO1::HiDreamO1Config c = HiDreamO1::default_config();
    c.llm.num_layers        = 2;
    c.llm.hidden_size       = 64;
    c.llm.intermediate_size = 96;
    c.llm.num_heads         = 2;
    c.llm.num_kv_heads      = 1;
    c.llm.head_dim          = 128;  // the rotary sections need the full head
    c.llm.vocab_size        = 300;
    return c;
}

std::vector<qd_test::TestModelTensor> tiny_tensors(const HiDreamO1::HiDreamO1Config& c) {
    const std::string p = kPrefix + ".";
    const int64_t H = c.llm.hidden_size, I = c.llm.intermediate_size, D = c.llm.head_dim;
    const int64_t Q = c.llm.num_heads * D, KV = c.llm.num_kv_heads * D, P = c.patch_dim(), B = c.bottleneck();
    std::vector<qd_test::TestModelTensor> t;
    auto add = [&](const std::string& n, std::vector<int64_t> shape) {
        qd_test::TestModelTensor x;
        x.name        = p + n;
        x.torch_shape = shape;
        x.value_name  = x.name;
        t.push_back(x);
    };
    add("language_model.embed_tokens.weight", {c.llm.vocab_size, H});
    for (int64_t i = 0; i < c.llm.num_layers; i++) {
        const std::string l = "language_model.layers." + std::to_string(i) + ".";
        add(l + "input_layernorm.weight", {H});
        add(l + "self_attn.q_proj.weight", {Q, H});
        add(l + "self_attn.k_proj.weight", {KV, H});
        add(l + "self_attn.v_proj.weight", {KV, H});
        add(l + "self_attn.o_proj.weight", {H, Q});
        add(l + "self_attn.q_norm.weight", {D});
        add(l + "self_attn.k_norm.weight", {D});
        add(l + "post_attention_layernorm.weight", {H});
        add(l + "mlp.gate_proj.weight", {I, H});
        add(l + "mlp.up_proj.weight", {I, H});
        add(l + "mlp.down_proj.weight", {H, I});
    }
    add("language_model.norm.weight", {H});
    add("t_embedder1.mlp.0.weight", {H, 256});
    add("t_embedder1.mlp.0.bias", {H});
    add("t_embedder1.mlp.2.weight", {H, H});
    add("t_embedder1.mlp.2.bias", {H});
    add("x_embedder.proj1.weight", {B, P});
    add("x_embedder.proj2.weight", {H, B});
    add("x_embedder.proj2.bias", {H});
    add("final_layer2.linear.weight", {P, H});
    add("final_layer2.linear.bias", {P});
    return t;
}

struct Model : qd_test::MemoryRunner<HiDreamO1::HiDreamO1Runner> {
    Model()
        : qd_test::MemoryRunner<HiDreamO1::HiDreamO1Runner>(
              tiny_tensors(tiny()), kPrefix,
              [](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& dir,
                 std::shared_ptr<qd_test::ResidentWeights> w) {
                  const auto c = tiny();
                  HiDreamO1::set_config_for_testing(&c);
                  auto r = std::make_unique<HiDreamO1::HiDreamO1Runner>(b, dir, kPrefix, w);
                  HiDreamO1::set_config_for_testing(nullptr);
                  return r;
              }) {}
};

// A condition for n text tokens, the noisy image and the references, as the
// conditioner lays it out.
struct Condition {
    sd::Tensor<int> ids, pos, types, extra;
    Condition(int n, int64_t W, int64_t H, const std::vector<sd::Tensor<float>>& refs) {
        std::vector<int> text, all;
        for (int i = 0; i < n; i++) text.push_back(5 + 7 * i % 250);
        all = text;
        std::vector<HiDreamO1::Grid> grids;
        auto push_block = [&](int64_t w, int64_t h) {
            const int64_t count = (w / 32) * (h / 32);
            all.push_back(HiDreamO1::VISION_START_TOKEN_ID);
            for (int64_t j = 1; j < count; j++) all.push_back(HiDreamO1::IMAGE_TOKEN_ID);
            grids.push_back({1, (int)(h / 32), (int)(w / 32)});
        };
        push_block(W, H);
        for (const auto& r : refs) push_block(r.shape()[0], r.shape()[1]);
        std::vector<int> p;
        std::string err;
        EXPECT_TRUE(HiDreamO1::build_position_ids(all, grids, std::vector<int>(grids.size(), 1), p, &err)) << err;
        const int64_t L = (int64_t)all.size();
        std::vector<int> ty((size_t)L, 0), ex((size_t)L, 0);
        for (int64_t i = n - 1; i < L; i++) ty[(size_t)i] = 1;
        for (int64_t i = n; i < L; i++) ex[(size_t)i] = 1;
        ids   = sd::Tensor<int>({(int64_t)n}, text);
        pos   = sd::Tensor<int>({4 * L}, p);
        types = sd::Tensor<int>({L}, ty);
        extra = sd::Tensor<int>({L}, ex);
    }
};

sd::Tensor<float> ramp(int64_t W, int64_t H, float phase) {
    std::vector<float> v((size_t)(W * H * 3));
    for (size_t i = 0; i < v.size(); i++) v[i] = std::sin(0.37f * (float)i + phase);
    return sd::Tensor<float>({W, H, 3, 1}, v);
}

TEST(HiDreamO1Runner, ZeroHeadGivesBiasImageVelocity) {
    Model m;
    ASSERT_TRUE(m.runner->ok());
    std::map<std::string, ggml_tensor*> params;
    m.runner->get_param_tensors(params, kPrefix);
    ggml_tensor* w = params.at("model.final_layer2.linear.weight");
    std::vector<float> zeros((size_t)ggml_nelements(w), 0.f);
    ASSERT_EQ(w->type, GGML_TYPE_F32);
    ggml_backend_tensor_set(w, zeros.data(), 0, ggml_nbytes(w));
    ggml_tensor* b = params.at("model.final_layer2.linear.bias");
    std::vector<float> bias((size_t)ggml_nelements(b));
    ggml_backend_tensor_get(b, bias.data(), 0, ggml_nbytes(b));

    struct Case {
        const char* what;
        int n;
        int64_t W, H;
        int refs;
        float t;
        bool extra_ids;
    };
    const Case cases[] = {
        {"one patch", 6, 32, 32, 0, 0.25f, true},
        {"3x2 patches with two references", 9, 96, 64, 2, 0.6f, true},
        {"one text token, no image mask", 1, 64, 32, 0, 0.9f, false},
        {"sigma zero", 4, 32, 64, 1, 1.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<sd::Tensor<float>> refs;
        for (int r = 0; r < c.refs; r++) refs.push_back(ramp(32 * (r + 1), 32, (float)r));
        Condition cond(c.n, c.W, c.H, refs);
        sd::Tensor<float> x = ramp(c.W, c.H, 0.5f);
        sd::Tensor<float> t({1}, {c.t});
        HiDreamO1DiffusionExtra extra;
        extra.input_ids   = &cond.ids;
        extra.input_pos   = &cond.pos;
        extra.token_types = &cond.types;
        extra.extra_ids   = c.extra_ids ? &cond.extra : nullptr;
        extra.refs        = &refs;
        DiffusionParams params;
        params.x         = &x;
        params.timesteps = &t;
        params.extra     = extra;
        sd::Tensor<float> v = m.runner->compute(2, params);
        ASSERT_EQ(v.numel(), x.numel());
        const double sigma = std::max(1.0 - (double)c.t, 1e-6);
        double worst       = 0.0;
        for (int64_t ch = 0; ch < 3; ch++)
            for (int64_t y = 0; y < c.H; y++)
                for (int64_t xx = 0; xx < c.W; xx++) {
                    const size_t at   = (size_t)((ch * c.H + y) * c.W + xx);
                    const double x0   = bias[(size_t)(ch * 1024 + (y % 32) * 32 + (xx % 32))];
                    const double want = ((double)x.data()[at] - x0) / sigma;
                    worst = std::max(worst, std::fabs(want - (double)v.data()[at]) / std::max(1.0, std::fabs(want)));
                }
        EXPECT_LT(worst, 1e-5);
    }
}

TEST(HiDreamO1Runner, InconsistentConditionsFailTheCall) {
    Model m;
    ASSERT_TRUE(m.runner->ok());
    sd::Tensor<float> x = ramp(64, 64, 0.f);
    sd::Tensor<float> t({1}, {0.5f});
    std::vector<sd::Tensor<float>> one_ref = {ramp(64, 32, 1.f)};
    std::vector<sd::Tensor<float>> odd_ref = {ramp(48, 32, 1.f)};
    std::vector<sd::Tensor<float>> none;
    Condition plain(5, 64, 64, none);
    Condition with_ref(5, 64, 64, one_ref);
    Condition small(5, 32, 32, none);
    sd::Tensor<int> bad_ids({5}, {1, 2, 3, 4, 99999});
    struct Case {
        const char* what;
        const Condition* cond;
        const std::vector<sd::Tensor<float>>* refs;
        const sd::Tensor<int>* ids;  // replaces the condition's ids when set
    };
    const Case cases[] = {
        {"references the condition does not cover", &plain, &one_ref, nullptr},
        {"condition for a reference that is not passed", &with_ref, &none, nullptr},
        {"condition for another image size", &small, &none, nullptr},
        {"token id outside the vocabulary", &plain, &none, &bad_ids},
        {"reference side off the patch grid", &plain, &odd_ref, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HiDreamO1DiffusionExtra extra;
        extra.input_ids   = c.ids ? c.ids : &c.cond->ids;
        extra.input_pos   = &c.cond->pos;
        extra.token_types = &c.cond->types;
        extra.extra_ids   = &c.cond->extra;
        extra.refs        = c.refs;
        DiffusionParams params;
        params.x         = &x;
        params.timesteps = &t;
        params.extra     = extra;
        qd_test::ErrorLog log;
        EXPECT_TRUE(m.runner->compute(2, params).empty());
        EXPECT_TRUE(log.has("hidream_o1: ")) << log.text();
    }
}

}  // namespace
