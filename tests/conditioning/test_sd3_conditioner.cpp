/*
 * Checks how the SD3 conditioner joins two CLIP encoders and a T5 into one context tensor and one
 * pooled vector. A fixture builds any combination of miniature encoders, and the tests compare the
 * result with stored references, look for zeros where an absent encoder would have written, and
 * vary clip_skip, zero_embedding and prompt length. In the context the CLIP rows come first, with
 * both CLIPs side by side along the features, and the T5 rows follow. Warnings collect in a list
 * shared by the tests and emptied by each new fixture.
 */
#include <gtest/gtest.h>

#include <array>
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
#include "conditioning/sd3_conditioner.h"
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
void keep_log(sd_log_level_t level, const char* text, void*) {
    if (level >= SD_LOG_LEVEL_WARN) g_log.push_back(text);
}

qd_test::ClipTextTestSpec clip_l_spec() { return qd_test::ClipTextTestSpec{}; }
// The widths differ from those of CLIP-L and from each other, so a mixed-up hidden size and
// projection would show in the output shape: context features use 48, the pooled part uses 40.
qd_test::ClipTextTestSpec clip_g_spec() {
    qd_test::ClipTextTestSpec s;
    s.hidden = 48;
    s.intermediate = 96;
    s.projection = 40;
    s.gelu = true;
    return s;
}

// The reference script's encoders: CLIP-L 32 wide, CLIP-bigG 48 wide with a
// projection to 40, T5 4096 wide; any of them may be left out.
struct SD3 {
    ggml_backend_t backend = ggml_backend_cpu_init();
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();
    std::vector<ggml_backend_buffer_t> buffers;
    std::unique_ptr<SD3CLIPEmbedder> cond;

    // Both CLIP size overrides must be in place while the embedder is constructed and are lifted
    // straight afterwards. Allocation and filling come last because they work on tensors which
    // that construction creates.
    SD3(bool l, bool g, bool t5) {
        ggml_backend_cpu_set_n_threads(backend, 2);
        g_log.clear();
        sd_set_log_callback(keep_log, nullptr);
        std::vector<qd_test::TestModelTensor> set;
        auto add = [&](std::vector<qd_test::TestModelTensor> more) { set.insert(set.end(), more.begin(), more.end()); };
        if (l) add(qd_test::clip_text_test_tensors(clip_l_spec(), std::string(kClipLPrefix) + "."));
        if (g) add(qd_test::clip_text_test_tensors(clip_g_spec(), std::string(kClipGPrefix) + "."));
        if (t5) {
            qd_test::T5TestSpec spec;
            // The T5 rows share a tensor with the CLIP rows that is 4096 features wide, so this
            // encoder cannot use a narrow test width.
            spec.model_dim = 4096;
            add(qd_test::t5_test_tensors(spec, std::string(kT5Prefix) + "."));
        }
        clip_sizes_testing::set_text(OPENAI_CLIP_VIT_L_14, qd_test::clip_text_test_sizes(clip_l_spec()));
        clip_sizes_testing::set_text(OPEN_CLIP_VIT_BIGG_14, qd_test::clip_text_test_sizes(clip_g_spec()));
        cond = std::make_unique<SD3CLIPEmbedder>(backend, qd_test::directory_of(set), weights);
        clip_sizes_testing::reset();
        for (GGMLRunner* r : {static_cast<GGMLRunner*>(cond->clip_l.get()), static_cast<GGMLRunner*>(cond->clip_g.get()),
                              static_cast<GGMLRunner*>(cond->t5.get())}) {
            // A null runner is an encoder left out of the set and has no parameters to allocate.
            if (r != nullptr) buffers.push_back(ggml_backend_alloc_ctx_tensors(r->params_ctx, backend));
        }
        std::map<std::string, ggml_tensor*> params;
        cond->get_param_tensors(params);
        // A count that differs means the embedder and the generated set disagree on which tensors
        // exist.
        EXPECT_EQ(params.size(), set.size());
        qd_test::fill_from_set(params, set);
    }
    ~SD3() {
        // Tensors, buffers and backend are released in order of dependence; leaving the embedder
        // to its member destructor would let it outlive the memory its tensors use.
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
    return qd_test::read_expected_encodings(std::string(QD_FIXTURES) + "/conditioning/sd3.txt");
}

// Features of each stored row: 0..127 and 4032..4095.
int64_t feature(size_t i) { return i < 128 ? static_cast<int64_t>(i) : 4032 + static_cast<int64_t>(i - 128); }

TEST(SD3Conditioner, MatchesPipelineEncoding) {
    const auto expected = read_expected();
    ASSERT_EQ(expected.size(), 2u);
    SD3 s(true, true, true);
    for (const qd_test::ExpectedEncoding& e : expected) {
        const SDCondition c = s.encode(e.prompt);
        // 154 rows are 77 from the CLIPs and 77 from T5; the 72 pooled values are 32 from CLIP-L
        // and 40 from the CLIP-bigG projection.
        ASSERT_EQ(c.context.shape(), (std::vector<int64_t>{4096, 154, 1})) << e.prompt;
        ASSERT_EQ(c.pooled.shape(), (std::vector<int64_t>{72})) << e.prompt;
        double peak = 0, d = 0;
        for (size_t i = 0; i < e.pooled.size(); i++) {
            peak = std::max(peak, std::fabs(static_cast<double>(e.pooled[i])));
            d = std::max(d, std::fabs(static_cast<double>(c.pooled.data()[i]) - e.pooled[i]));
        }
        EXPECT_LT(d, 1e-4 * peak) << "'" << e.prompt << "' pooled";
        peak = d = 0;
        // The error is taken over all stored rows together, so the tolerance follows the largest
        // value among them and not each row's own scale.
        for (const auto& r : e.rows) {
            for (size_t i = 0; i < r.second.size(); i++) {
                peak = std::max(peak, std::fabs(static_cast<double>(r.second[i])));
                d = std::max(d, std::fabs(static_cast<double>(c.context.data()[r.first * 4096 + feature(i)]) -
                                          r.second[i]));
            }
        }
        EXPECT_LT(d, 1e-4 * peak) << "'" << e.prompt << "' context";
    }
}

TEST(SD3Conditioner, AbsentEncoderRows) {
    struct Case {
        const char* what;
        bool l, g, t5;
        int64_t pooled;
        // context ranges [feature begin, end) x [row begin, end) that must be zero
        std::vector<std::array<int64_t, 4>> zero;
        // and ones that must not be all zero
        std::vector<std::array<int64_t, 4>> live;
    };
    // With both CLIPs present, features 0..31 are CLIP-L, 32..79 CLIP-G and the rest padding. An
    // absent CLIP-L is replaced by zeros of width 768, not 32, so CLIP-G then starts at 768 and
    // ends before 768 + 48 = 816. The pooled sizes follow the same rule, with 768 for a missing
    // CLIP-L and 1280 for a missing CLIP-G.
    const std::vector<Case> cases = {
        {"all three", true, true, true, 72, {{80, 4096, 0, 77}}, {{0, 32, 0, 77}, {32, 80, 0, 77}, {0, 4096, 77, 154}}},
        {"no T5", true, true, false, 72, {{0, 4096, 77, 154}, {80, 4096, 0, 77}}, {{0, 80, 0, 77}}},
        {"no CLIP-G", true, false, true, 32 + 1280, {{32, 4096, 0, 77}}, {{0, 32, 0, 77}, {0, 4096, 77, 154}}},
        {"no CLIP-L", false, true, true, 768 + 40, {{0, 768, 0, 77}, {816, 4096, 0, 77}}, {{768, 816, 0, 77}}},
    };
    for (const Case& c : cases) {
        SD3 s(c.l, c.g, c.t5);
        const SDCondition out = s.encode("a photo of a cat");
        ASSERT_EQ(out.context.shape(), (std::vector<int64_t>{4096, 154, 1})) << c.what;
        ASSERT_EQ(out.pooled.numel(), c.pooled) << c.what;
        // Both ranges are half-open, and row t starts at t * 4096. For the live ranges a single
        // nonzero value is enough to make this false.
        auto all_zero = [&](const std::array<int64_t, 4>& r) {
            for (int64_t t = r[2]; t < r[3]; t++)
                for (int64_t f = r[0]; f < r[1]; f++)
                    if (out.context.data()[t * 4096 + f] != 0.0f) return false;
            return true;
        };
        for (const auto& r : c.zero) EXPECT_TRUE(all_zero(r)) << c.what << " features " << r[0] << ".." << r[1];
        for (const auto& r : c.live) EXPECT_FALSE(all_zero(r)) << c.what << " features " << r[0] << ".." << r[1];
        // The pooled part of an absent CLIP is zeros.
        bool first_zero = true, last_zero = true;
        const int64_t split = c.l ? 32 : 768;
        // The conditional picks which flag to update, so one pass checks both parts. With a split
        // of 32, index 31 still counts for the first and index 32 for the last.
        for (int64_t i = 0; i < out.pooled.numel(); i++) {
            (i < split ? first_zero : last_zero) &= out.pooled.data()[i] == 0.0f;
        }
        EXPECT_EQ(first_zero, !c.l) << c.what;
        EXPECT_EQ(last_zero, !c.g) << c.what;
    }
    {
        SD3 s(false, false, false);
        bool notice = false;
        // The notice is looked for before any prompt is encoded, so it has to come from the
        // constructor.
        for (const auto& l : g_log) notice |= l.find("IMPORTANT NOTICE: No text encoders provided") != std::string::npos;
        EXPECT_TRUE(notice);
        EXPECT_TRUE(s.encode("a cat").empty());
    }
}

TEST(SD3Conditioner, ClipSkipZeroEmbeddingAndChunks) {
    // T5 is left out, which keeps its rows at zero; any difference between two contexts below
    // therefore comes from the CLIP rows.
    SD3 s(true, true, false);
    const SDCondition base = s.encode("a photo of a cat");
    // clip_skip 0 and -1 mean 2; the pooled vectors never depend on it.
    EXPECT_EQ(s.encode("a photo of a cat", 0).context.values(), base.context.values());
    EXPECT_EQ(s.encode("a photo of a cat", 2).context.values(), base.context.values());
    const SDCondition last = s.encode("a photo of a cat", 1);
    EXPECT_NE(last.context.values(), base.context.values());
    EXPECT_EQ(last.pooled.values(), base.pooled.values());
    const SDCondition zero = s.encode("a photo of a cat", -1, true);
    for (float v : zero.context.values()) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(zero.pooled.values(), base.pooled.values());
    // 75 CLIP tokens fit one chunk, 76 need two.
    for (int n : {75, 76}) {
        std::string text;
        for (int i = 0; i < n; i++) text += i ? " cat" : "cat";
        const auto tokens = s.cond->tokenize(text, 77, 77, true);
        // The start and end tokens take two places of each 77, so 75 words fill a chunk exactly
        // and the 76th opens a second.
        EXPECT_EQ(tokens[0].ids.size(), n == 75 ? 77u : 154u) << n;
        // The absent T5 still contributes as many rows as the CLIPs: 77 + 77 = 154 for one chunk,
        // 154 + 154 = 308 for two.
        EXPECT_EQ(s.encode(text).context.shape()[1], n == 75 ? 154 : 308) << n;
    }
}

}  // namespace
