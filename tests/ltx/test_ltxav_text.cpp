#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/resident_weights.h"
#include "common/reference_prediction.h"
#include "common/source_paths.h"
#include "llm/llm_fixture.h"
#include "model/diffusion/ltxav/ltxav_embedder.h"
#include "nlohmann/json.hpp"

namespace {

qd_test::EngineLogToStderr log_to_stderr;

const std::string kLLM  = "text_encoders.llm";
const std::string kProj = "text_embedding_projection";

qd_test::TestModelTensor tensor(const std::string& name, std::vector<int64_t> shape) {
    qd_test::TestModelTensor t;
    t.name        = name;
    t.torch_shape = shape;
    t.value_name  = name;
    t.value_shape = std::move(shape);
    return t;
}

// The tiny Gemma 3 of the LLM tests (hidden 64, 6 layers: 7 states, 448
// stacked features) and a projection of the form asked.
enum class Form { DUAL, SINGLE, NONE, NARROW };

OrderedMap<std::string, TensorStorage> directory(Form form) {
    qd_test::LLMTestSpec spec;
    spec.arch   = "gemma3_12b";
    spec.layers = 6;
    OrderedMap<std::string, TensorStorage> dir = qd_test::llm_tensor_dir(spec, kLLM + ".");
    std::vector<qd_test::TestModelTensor> proj;
    if (form == Form::DUAL) {
        proj = {tensor(kProj + ".video_aggregate_embed.weight", {16, 448}),
                tensor(kProj + ".video_aggregate_embed.bias", {16}),
                tensor(kProj + ".audio_aggregate_embed.weight", {8, 448}),
                tensor(kProj + ".audio_aggregate_embed.bias", {8})};
    } else if (form == Form::SINGLE) {
        proj = {tensor(kProj + ".projection.weight", {12, 448})};
    } else if (form == Form::NARROW) {
        proj = {tensor(kProj + ".projection.weight", {12, 440})};
    }
    qd_test::add_tensor_records(dir, proj);
    return dir;
}

struct Embedder {
    std::unique_ptr<LTXV::LTXAVEmbedder> e;
    ggml_backend_buffer_t llm_buffer = nullptr, proj_buffer = nullptr;
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();
    explicit Embedder(Form form) {
        e = std::make_unique<LTXV::LTXAVEmbedder>(qd_test::cpu(), directory(form), weights);
        if (!e->ok()) return;
        llm_buffer  = qd_test::fill_llm_params(*e->llm, qd_test::cpu(), kLLM);
        proj_buffer = qd_test::fill_llm_params(*e->projection, qd_test::cpu(), kProj);
    }
    ~Embedder() {
        e.reset();
        if (llm_buffer) ggml_backend_buffer_free(llm_buffer);
        if (proj_buffer) ggml_backend_buffer_free(proj_buffer);
    }
};

// The reference script's prompt: 64 ids, padding first, BOS (2), 5 ids
// (the tokenizer pads to 1024; any length runs the same steps).
LTXV::LTXAVEmbedder::Tokens reference_tokens() {
    LTXV::LTXAVEmbedder::Tokens t;
    const int n = 6, N = 64;
    t.ids.assign(N - n, 0);
    t.mask.assign(N - n, 0.f);
    t.ids.push_back(2);
    for (int i = 0; i < n - 1; i++) t.ids.push_back((i * 7919 + 13) % 1000 + 1);
    t.mask.resize(N, 1.f);
    t.weights.assign(N, 1.f);
    return t;
}

// Both projection forms against the PyTorch chain (transformers'
// Gemma3TextModel, diffusers' per-token RMS and per-layer mean/range
// normalisations, the projections), within 1e-3 of the largest magnitude:
// only the real tokens (BOS included) reach the context.
TEST(LTXAVEmbedder, MatchesReference) {
    struct Case {
        Form form;
        const char* fixture;
        bool dual;
    };
    for (const Case& c : {Case{Form::DUAL, "text_dual", true}, Case{Form::SINGLE, "text_single", false}}) {
        Embedder m(c.form);
        ASSERT_TRUE(m.e->ok()) << m.e->error;
        EXPECT_EQ(m.e->dual, c.dual);
        const auto ref = qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/ltx/" + c.fixture + ".txt");
        const sd::Tensor<float> out = m.e->encode(2, reference_tokens());
        ASSERT_EQ(out.shape(), ref.shape) << c.fixture;
        EXPECT_LE(qd_test::max_abs_diff(out, ref.values), 1e-3 * ref.peak) << c.fixture;
    }
}

// Prompts become at least 1024 ids, padding first, then BOS and the prompt;
// longer prompts stay whole, and prompts beyond the cap are cut with a
// warning instead of building a mask of their square.
TEST(LTXAVEmbedder, TokenizesWithPaddingFirst) {
    Embedder m(Form::DUAL);
    ASSERT_TRUE(m.e->ok());
    std::string many, too_many;
    for (int i = 0; i < 1500; i++) many += "cat ";
    for (int i = 0; i < LTXV::kMaxPromptTokens + 100; i++) too_many += "cat ";
    struct Case {
        const char* what;
        std::string text;
        size_t total, real;
    };
    m.e->tokenize("");
    ASSERT_TRUE(m.e->tokenizer != nullptr);
    const size_t many_ids = m.e->tokenizer->encode(many, nullptr).size();
    const Case cases[] = {
        {"short prompt", "a red fox", 1024, m.e->tokenizer->encode("a red fox", nullptr).size() + 1},
        {"empty prompt", "", 1024, 1},
        {"long prompt", many, many_ids + 1, many_ids + 1},
        {"prompt beyond the cap", too_many, (size_t)LTXV::kMaxPromptTokens, (size_t)LTXV::kMaxPromptTokens},
    };
    for (const Case& c : cases) {
        const auto t = m.e->tokenize(c.text);
        ASSERT_EQ(t.ids.size(), c.total) << c.what;
        ASSERT_EQ(t.mask.size(), c.total) << c.what;
        size_t real = 0;
        for (float v : t.mask) real += v > 0.f;
        EXPECT_EQ(real, c.real) << c.what;
        const size_t first = c.total - c.real;
        EXPECT_EQ(t.ids[first], m.e->tokenizer->bos_token_id) << c.what;
        if (first > 0) {
            EXPECT_EQ(t.ids[0], m.e->tokenizer->pad_token_id) << c.what;
            EXPECT_EQ(t.mask[first - 1], 0.f) << c.what;
        }
    }
}

nlohmann::json read_json(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return nlohmann::json::parse(ss.str());
}

// The ids the published video pipeline gives its Gemma 3 encoder for a
// sample of the tokenizer corpus: PAD on the left up to 1024, BOS, the
// prompt; the mask opens exactly the real positions.
TEST(LTXAVEmbedder, PublishedPromptIds) {
    Embedder m(Form::DUAL);
    ASSERT_TRUE(m.e->ok());
    const std::string dir = std::string(QD_FIXTURES) + "/tokenizers/";
    const nlohmann::json prompts = read_json(dir + "prompts.json");
    const nlohmann::json doc = read_json(dir + "gemma.json");
    ASSERT_GE(doc["conditioner"].size(), 20u);
    size_t same = 0;
    for (const auto& c : doc["conditioner"]) {
        const std::string text = prompts.at(c["prompt"].get<size_t>()).get<std::string>();
        const std::vector<int32_t> want = c["ids"].get<std::vector<int32_t>>();
        const auto t = m.e->tokenize(text);
        EXPECT_EQ(t.ids, want) << "prompt " << c["prompt"];
        const size_t open = static_cast<size_t>(std::count_if(t.mask.begin(), t.mask.end(), [](float v) { return v > 0.f; }));
        EXPECT_EQ(open, c["real"].get<size_t>()) << "prompt " << c["prompt"];
        same += t.ids == want;
    }
    std::cout << same << " of " << doc["conditioner"].size() << " sample prompts give the published encoder ids\n";
}

// The encoder mask: causal over real tokens; padding keys closed harder.
TEST(LTXAVEmbedder, PromptMask) {
    const sd::Tensor<float> m = LTXV::prompt_attention_mask({0.f, 1.f, 1.f});
    ASSERT_EQ(m.shape(), (std::vector<int64_t>{3, 3}));
    const float c = -FLT_MAX / 4, s = -FLT_MAX / 2;
    const std::vector<float> want = {c, c, c,  // query 0: the padding key at or before it
                                     c, 0, c,  // query 1
                                     c, 0, 0};
    EXPECT_EQ(LTXV::prompt_attention_mask({1.f, 0.f}).data()[1], s);  // a padding key after the query
    EXPECT_EQ(std::vector<float>(m.data(), m.data() + 9), want);
}

// Files or prompts that give no condition fail with an error line and an
// empty condition, never a stop.
TEST(LTXAVEmbedder, FailuresGiveEmptyConditions) {
    struct Case {
        const char* what;
        Form form;
        std::function<void(LTXV::LTXAVEmbedder::Tokens&)> spoil;
        const char* message;
    };
    const Case cases[] = {
        {"no projection", Form::NONE, nullptr, "no text projection"},
        {"projection of another width", Form::NARROW, nullptr, "takes 440 features, the encoder gives 448"},
        {"id beyond the token table", Form::DUAL, [](LTXV::LTXAVEmbedder::Tokens& t) { t.ids.back() = 5000; },
         "the text encoder failed"},
        {"no real token", Form::DUAL, [](LTXV::LTXAVEmbedder::Tokens& t) { t.mask.assign(t.mask.size(), 0.f); },
         "no real token"},
        {"mask of another length", Form::DUAL, [](LTXV::LTXAVEmbedder::Tokens& t) { t.mask.pop_back(); },
         "one length"},
    };
    for (const Case& c : cases) {
        qd_test::ErrorLog log;
        Embedder m(c.form);
        LTXV::LTXAVEmbedder::Tokens t = reference_tokens();
        if (c.spoil) c.spoil(t);
        EXPECT_TRUE(m.e->encode(1, t).empty()) << c.what;
        if (!c.spoil) {
            ConditionerParams p;
            p.text = "a red fox";
            EXPECT_TRUE(m.e->get_learned_condition(1, p).context.empty()) << c.what;
        }
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
    }
}

}  // namespace
