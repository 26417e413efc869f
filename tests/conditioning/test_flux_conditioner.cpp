/*
 * Runs the Flux conditioner on miniature CLIP and T5 encoders and compares its output with stored
 * reference values and with its own output under other settings. A fixture builds the encoders
 * from a generated tensor set, allocates their parameters on the CPU backend, fills them, and then
 * turns prompts into a context tensor and a pooled vector. Warnings travel through a global log
 * callback into one shared list that a new fixture empties, so a log check has to follow the
 * construction it is about.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/memory_model.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "conditioning/expected_encoding.h"
#include "conditioning/flux_conditioner.h"
#include "conditioning/t5_conditioner.h"
#include "core/platform/util.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "test_model/clip_text.h"
#include "test_model/t5.h"

namespace {

std::vector<std::string> g_log;
// The comparison relies on the level enum rising with severity. The text is copied into a
// std::string, so the list does not depend on how long the engine keeps its buffer.
void keep_log(sd_log_level_t level, const char* text, void*) {
    if (level >= SD_LOG_LEVEL_WARN) g_log.push_back(text);
}
// Matches a substring, so a prefix or line ending around the message does not matter.
bool logged(const std::string& part) {
    for (const auto& l : g_log)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// CLIP-L at the reference script's width (32, 2 layers, quick GELU) and T5
// at width 64; either may be left out.
struct Flux {
    ggml_backend_t backend = ggml_backend_cpu_init();
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();
    std::vector<ggml_backend_buffer_t> buffers;
    std::unique_ptr<FluxCLIPEmbedder> cond;

    // The steps depend on one another: the CLIP sizes must be overridden before the embedder is
    // built, the parameter tensors exist only after that, and they need a buffer before values can
    // be written into them.
    Flux(bool with_clip, bool with_t5) {
        ggml_backend_cpu_set_n_threads(backend, 2);
        g_log.clear();
        sd_set_log_callback(keep_log, nullptr);
        std::vector<qd_test::TestModelTensor> set;
        // An encoder is made absent by leaving its tensors out of the set; the embedder itself is
        // constructed the same way in each case.
        if (with_clip) {
            set = qd_test::clip_text_test_tensors(qd_test::ClipTextTestSpec{}, std::string(kClipLPrefix) + ".");
        }
        if (with_t5) {
            auto t5 = qd_test::t5_test_tensors(qd_test::T5TestSpec{}, std::string(kT5Prefix) + ".");
            set.insert(set.end(), t5.begin(), t5.end());
        }
        clip_sizes_testing::set_text(OPENAI_CLIP_VIT_L_14, qd_test::clip_text_test_sizes(qd_test::ClipTextTestSpec{}));
        cond = std::make_unique<FluxCLIPEmbedder>(backend, qd_test::directory_of(set), weights);
        clip_sizes_testing::reset();
        // An encoder that was left out is a null pointer here and gets no buffer. The casts give
        // the list a single element type.
        for (GGMLRunner* r : {static_cast<GGMLRunner*>(cond->clip_l.get()), static_cast<GGMLRunner*>(cond->t5.get())}) {
            if (r != nullptr) buffers.push_back(ggml_backend_alloc_ctx_tensors(r->params_ctx, backend));
        }
        std::map<std::string, ggml_tensor*> params;
        cond->get_param_tensors(params);
        // Catches a difference in number between the tensors the embedder asks for and those the
        // set provides, before the fill.
        EXPECT_EQ(params.size(), set.size());
        qd_test::fill_from_set(params, set);
    }
    ~Flux() {
        // The embedder goes first because its tensors live in the buffers, and the buffers go
        // before the backend that allocated them. Member destructors run only after this body, too
        // late to keep that order.
        cond.reset();
        for (auto b : buffers) ggml_backend_buffer_free(b);
        ggml_backend_free(backend);
    }
    SDCondition encode(const std::string& text, int clip_skip = -1, bool zero = false) {
        ConditionerParams p;
        p.text = text;
        p.clip_skip = clip_skip;
        p.zero_embedding = zero;
        return cond->get_learned_condition(2, p);
    }
};

std::vector<qd_test::ExpectedEncoding> read_expected() {
    return qd_test::read_expected_encodings(std::string(QD_FIXTURES) + "/conditioning/flux.txt");
}

TEST(FluxConditioner, MatchesPipelineEncoding) {
    const auto expected = read_expected();
    ASSERT_EQ(expected.size(), 3u);
    Flux f(true, true);
    for (const qd_test::ExpectedEncoding& e : expected) {
        const SDCondition c = f.encode(e.prompt);
        ASSERT_EQ(c.context.shape(), (std::vector<int64_t>{64, 256, 1})) << e.prompt;
        ASSERT_EQ(c.pooled.shape(), (std::vector<int64_t>{32})) << e.prompt;
        // The error is the largest absolute difference, judged against the largest reference
        // value: a peak of 2.0 allows just under 0.0002. An all-zero reference cannot pass, since
        // 0 < 0 is false.
        double peak = 0, d = 0;
        for (size_t i = 0; i < e.pooled.size(); i++) {
            peak = std::max(peak, std::fabs(static_cast<double>(e.pooled[i])));
            d = std::max(d, std::fabs(static_cast<double>(c.pooled.data()[i]) - e.pooled[i]));
        }
        EXPECT_LT(d, 1e-4 * peak) << e.prompt << ": pooled";
        peak = d = 0;
        // Compares just the rows the fixture stores. r.first is the token position and 64 the row
        // width, so value 3 of row 2 is read at 2 * 64 + 3 = 131.
        for (const auto& r : e.rows) {
            for (size_t i = 0; i < r.second.size(); i++) {
                peak = std::max(peak, std::fabs(static_cast<double>(r.second[i])));
                d = std::max(d, std::fabs(static_cast<double>(c.context.data()[r.first * 64 + i]) - r.second[i]));
            }
        }
        EXPECT_LT(d, 1e-4 * peak) << e.prompt << ": context";
    }
}

TEST(FluxConditioner, AbsentEncodersAndSettings) {
    struct Case {
        const char* what;
        bool clip, t5;
        std::vector<int64_t> context;  // empty: no condition
        int64_t pooled;
        const char* warning;
        bool zero_context, zero_pooled;
    };
    // The pooled size is 32 where the miniature CLIP runs but 768 where zeros stand in for an
    // absent one. Without T5 the context is a zero tensor 4096 wide with no third dimension.
    const Case cases[] = {
        {"neither encoder", false, false, {}, 0, "IMPORTANT NOTICE: No text encoders provided", false, false},
        {"CLIP-L only", true, false, {4096, 256}, 32, "t5xxl text encoder not found!", true, false},
        {"T5 only", false, true, {64, 256, 1}, 768, "clip_l text encoder not found!", false, true},
        {"both", true, true, {64, 256, 1}, 32, "", false, false},
    };
    for (const Case& c : cases) {
        Flux f(c.clip, c.t5);
        if (*c.warning) {
            EXPECT_TRUE(logged(c.warning)) << c.what;
        }
        const SDCondition out = f.encode("a photo of a cat");
        if (c.context.empty()) {
            EXPECT_TRUE(out.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(out.context.shape(), c.context) << c.what;
        ASSERT_EQ(out.pooled.numel(), c.pooled) << c.what;
        bool context_zero = true, pooled_zero = true;
        // The flag drops at the first nonzero value, so an expected false asks for at least one
        // nonzero value, not for a fully populated tensor.
        for (float v : out.context.values()) context_zero = context_zero && v == 0.0f;
        for (float v : out.pooled.values()) pooled_zero = pooled_zero && v == 0.0f;
        EXPECT_EQ(context_zero, c.zero_context) << c.what;
        EXPECT_EQ(pooled_zero, c.zero_pooled) << c.what;
    }
}

TEST(FluxConditioner, ChunksWeightsAndSwitches) {
    Flux f(true, true);
    const SDCondition plain = f.encode("a photo of a cat");
    // clip_skip has no effect; zero_embedding clears the context only.
    const SDCondition skip = f.encode("a photo of a cat", 1);
    EXPECT_EQ(skip.context.values(), plain.context.values());
    EXPECT_EQ(skip.pooled.values(), plain.pooled.values());
    const SDCondition zero = f.encode("a photo of a cat", -1, true);
    for (float v : zero.context.values()) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(zero.pooled.values(), plain.pooled.values());
    // A weight changes the T5 rows but never the pooled vector.
    const SDCondition weighted = f.encode("a photo of a (cat:1.5)");
    EXPECT_EQ(weighted.pooled.values(), plain.pooled.values());
    EXPECT_NE(weighted.context.values(), plain.context.values());
    // 256 T5 ids: two chunks.
    std::string long_prompt;
    // 256 words of one id each plus the end token make 257, one more than a chunk holds, so the
    // ids are padded to 512.
    for (int i = 0; i < 256; i++) long_prompt += i ? " cat" : "cat";
    const auto tokens = f.cond->tokenize(long_prompt, 256, 256);
    ASSERT_EQ(tokens[1].ids.size(), 512u);
    const SDCondition two = f.encode(long_prompt);
    EXPECT_EQ(two.context.shape(), (std::vector<int64_t>{64, 512, 1}));
    // Only the first CLIP chunk reaches the pooled vector.
    std::string longer = long_prompt + " dog dog dog";
    // The three extra words follow 256 others, far beyond the first CLIP chunk, so a difference
    // here would mean that a later chunk had reached the vector.
    EXPECT_EQ(f.encode(longer).pooled.values(), two.pooled.values());
}

}  // namespace
