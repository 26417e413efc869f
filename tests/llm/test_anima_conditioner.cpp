/*
 * Turns prompts into a condition through a tiny Qwen 3 encoder with fixture weights and checks
 * both halves of the result: the encoder's states for the Qwen ids, and the T5 ids with their
 * weights, which pass through without being encoded. Expected states come from running the same
 * encoder directly on the same ids, not from stored numbers. The first two tests share one
 * conditioner with the full token table, built on first use, so a test that changes a setting on
 * it has to put it back. The failure test builds its own, with a table too small for the ids.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/fixture_model.h"
#include "backend/log_capture.h"
#include "common/resident_weights.h"
#include "conditioning/anima_conditioner.h"
#include "llm/llm_fixture.h"

namespace {

using qd_test::cpu;

// Anima's conditioner over a tiny Qwen 3 with its full token table.
struct TinyAnima {
    // Declared before the conditioner so that it is destroyed after it; the runner inside the
    // conditioner does not keep its weight manager alive by itself.
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();
    std::unique_ptr<AnimaConditioner> a;
    ggml_backend_buffer_t buffer = nullptr;

    // The default table has 151936 rows, enough for id 151643, which the empty prompt gives. A
    // small value such as 512 makes the encoder refuse the run.
    explicit TinyAnima(int64_t vocab = 151936) {
        qd_test::LLMTestSpec spec;
        spec.arch  = "qwen3";
        spec.vocab = vocab;
        // The tensor directory wants the prefix with its closing dot, while fill_llm_params below
        // takes it without.
        a = std::make_unique<AnimaConditioner>(
            cpu(), qd_test::llm_tensor_dir(spec, std::string(AnimaConditioner::kPrefix) + "."), weights);
        EXPECT_TRUE(a->llm->load_error.empty()) << a->llm->load_error;
        buffer = qd_test::fill_llm_params(*a->llm, cpu(), AnimaConditioner::kPrefix);
    }
    // The runner's tensors have their data in buffer, so the conditioner goes first and the
    // buffer, which this struct owns, after it.
    ~TinyAnima() {
        a.reset();
        ggml_backend_buffer_free(buffer);
    }
};

TinyAnima& anima() {
    static TinyAnima t;
    return t;
}

TEST(AnimaConditioner, PromptsGiveQwenContextAndWeightedT5Ids) {
    struct Row {
        std::string prompt;
        std::string weighted;  // the span whose T5 ids carry `weight`
        float weight;
    };
    // Square brackets divide the weight by 1.1, so "blue" carries about 0.909. The empty prompt
    // has no span to look for.
    const std::vector<Row> rows = {
        {"", "", 1.0f},
        {"a (red:1.3) car", "red", 1.3f},
        {"[blue] sky", "blue", 1.0f / 1.1f},
    };
    AnimaConditioner& a = *anima().a;
    for (const Row& r : rows) {
        SCOPED_TRACE("'" + r.prompt + "'");
        AnimaTokens t = a.tokenize(r.prompt);
        // Even an empty prompt gives one id on each side, so the encoder always has a token to run
        // on here.
        if (r.prompt.empty()) {
            EXPECT_EQ(t.qwen_ids, (std::vector<int32_t>{151643}));
            EXPECT_EQ(t.t5_ids, (std::vector<int32_t>{a.t5_tokenizer.eos_token_id}));
        }
        ASSERT_EQ(t.qwen_weights.size(), t.qwen_ids.size());
        for (float w : t.qwen_weights) EXPECT_EQ(w, 1.0f);
        ASSERT_EQ(t.t5_weights.size(), t.t5_ids.size());
        ASSERT_FALSE(t.t5_ids.empty());
        EXPECT_EQ(t.t5_ids.back(), a.t5_tokenizer.eos_token_id);
        EXPECT_EQ(t.t5_weights.back(), 1.0f);
        if (!r.weighted.empty()) {
            // The span's own ids, found in the list, carry its weight; the
            // others 1.0.
            std::vector<int32_t> span = a.t5_tokenizer.encode(r.weighted, nullptr);
            ASSERT_FALSE(span.empty());
            // This relies on the span having the same ids alone as inside the prompt; if it did
            // not, the search would reach the end and the assertion below would stop the test.
            auto at = std::search(t.t5_ids.begin(), t.t5_ids.end(), span.begin(), span.end());
            ASSERT_NE(at, t.t5_ids.end());
            const size_t begin = static_cast<size_t>(at - t.t5_ids.begin());
            for (size_t i = 0; i < t.t5_ids.size(); i++) {
                const bool inside = i >= begin && i < begin + span.size();
                EXPECT_NEAR(t.t5_weights[i], inside ? r.weight : 1.0f, 1e-5) << i;
            }
        }

        ConditionerParams params;
        params.text      = r.prompt;
        SDCondition cond = a.get_learned_condition(2, params);
        const int64_t n  = static_cast<int64_t>(t.qwen_ids.size());
        ASSERT_EQ(cond.context.shape(), (std::vector<int64_t>{64, n, 1}));
        // The context is the encoder's final states unweighted: the prompt
        // weights land only in the T5 weights.
        sd::Tensor<float> direct =
            a.llm->compute(2, sd::Tensor<int>({n}, std::vector<int>(t.qwen_ids.begin(), t.qwen_ids.end())), {}, {}, {});
        ASSERT_EQ(direct.numel(), cond.context.numel());
        // The difference must be exactly zero, since both sides are the same encoder run on the
        // same ids with the same thread count.
        EXPECT_EQ(qd_test::max_abs_diff(cond.context, direct.values()), 0.0);
        EXPECT_EQ(cond.target_input_ids.values(), std::vector<int>(t.t5_ids.begin(), t.t5_ids.end()));
        EXPECT_EQ(cond.target_input_weights.values(), t.t5_weights);
        EXPECT_TRUE(cond.pooled.empty());
        EXPECT_TRUE(cond.input_ids.empty());
    }
}

TEST(AnimaConditioner, SettingsReachTheEncoderAlone) {
    AnimaConditioner& a = *anima().a;
    std::map<std::string, ggml_tensor*> params, mine;
    a.get_param_tensors(params);
    a.llm->get_param_tensors(mine, AnimaConditioner::kPrefix);
    EXPECT_EQ(params, mine);
    // Searching backwards from position 0 can match only at 0, so this tests that the name starts
    // with the prefix.
    for (const auto& p : params) EXPECT_EQ(p.first.rfind("text_encoders.llm.model.", 0), 0u) << p.first;
    a.set_flash_attention_enabled(true);
    EXPECT_TRUE(a.llm->flash_attn_enabled);
    a.set_flash_attention_enabled(false);
    EXPECT_FALSE(a.llm->flash_attn_enabled);
    a.set_max_graph_vram_bytes(12345);
    EXPECT_EQ(a.llm->max_graph_vram_bytes, 12345u);
    // The conditioner is shared through anima(), so the limit does not stay behind for later
    // tests.
    a.set_max_graph_vram_bytes(0);
}

TEST(AnimaConditioner, EncoderFailureGivesAnEmptyCondition) {
    // A token table too small for the Qwen ids: the run is refused.
    TinyAnima small(512);
    ConditionerParams params;
    params.text = "a red car";
    LogCapture logs;
    EXPECT_TRUE(small.a->get_learned_condition(2, params).empty());
    EXPECT_TRUE(logs.has(SD_LOG_LEVEL_ERROR, "outside the token table"));
    EXPECT_TRUE(logs.has(SD_LOG_LEVEL_ERROR, "Anima text encoder run failed"));
}

}  // namespace
