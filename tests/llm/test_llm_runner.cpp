/*
 * Checks the helpers that prepare and vet input for the text encoder, from plain vectors up to a
 * runner object. Position ids, window masks and image spans are compared with values worked out by
 * hand. The splice is then computed on a small CPU graph with recognisable row values. Last, a
 * runner built from a tensor directory alone has to turn down bad caller input through both its
 * validation and its compute entry points. Each test builds its own data, so the tests can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "ggml-cpu.h"
#include "model/te/llm.h"

namespace {

qd_test::EngineLogToStderr log_to_stderr;

using LLM::ImageGrid;

// Ids are stored section after section, n per section, so entry i of section s sits at s * n + i.
// With n = 20, s = 2, from = 10 and count = 6 this copies entries 50 to 55. Nothing is
// bounds-checked; the caller must have checked the size of pos first.
std::vector<int32_t> section(const std::vector<int32_t>& pos, size_t n, size_t s, size_t from, size_t count) {
    return std::vector<int32_t>(pos.begin() + static_cast<long>(s * n + from),
                                pos.begin() + static_cast<long>(s * n + from + count));
}

TEST(LLMRunnerInputs, PositionIds) {
    std::vector<int32_t> pos;
    std::string error;
    // qwen3vl: one image of 4 x 6 patches (merge 2: 2 x 3 tokens) at token 10 of 20.
    ASSERT_TRUE(LLM::build_position_ids(LLM::QWEN3_VL, 20, {{10, 6, 4, 6}}, 2, pos, &error)) << error;
    // Four sections of 20 ids each: t, h, w and a fourth that stays 0.
    ASSERT_EQ(pos.size(), 80u);
    EXPECT_EQ(section(pos, 20, 0, 10, 6), (std::vector<int32_t>{10, 10, 10, 10, 10, 10}));
    EXPECT_EQ(section(pos, 20, 1, 10, 6), (std::vector<int32_t>{10, 10, 10, 11, 11, 11}));
    EXPECT_EQ(section(pos, 20, 2, 10, 6), (std::vector<int32_t>{10, 11, 12, 10, 11, 12}));
    for (size_t s = 0; s < 3; s++) {
        EXPECT_EQ(section(pos, 20, s, 0, 10), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        // Text resumes after the larger merged side, not after the token count: 10 + max(2, 3) =
        // 13, so token 16 gets id 13 in all three sections.
        EXPECT_EQ(section(pos, 20, s, 16, 4), (std::vector<int32_t>{13, 14, 15, 16}));
    }
    EXPECT_EQ(section(pos, 20, 3, 0, 20), std::vector<int32_t>(20, 0));

    // Two images: the second sees the shift of the first (m - size = 3 - 6).
    ASSERT_TRUE(LLM::build_position_ids(LLM::QWEN3_VL, 24, {{2, 6, 4, 6}, {12, 4, 4, 4}}, 2, pos, &error));
    EXPECT_EQ(pos[12], 12 - 3);          // t of the second image's first token
    EXPECT_EQ(pos[24 + 15], 12 - 3 + 1);  // h of its last token
    // The second image adds its own shift: 2 x 2 merged tokens advance the position by 2 while
    // taking up 4 tokens, so token 16 gets 16 - 3 - 2 = 11.
    EXPECT_EQ(pos[16], 16 - 3 + 2 - 4);   // first text token after it

    // qwen2.5vl ignores grids: plain ids in t, h, w and 0 in the fourth.
    ASSERT_TRUE(LLM::build_position_ids(LLM::QWEN2_5_VL, 20, {{10, 6, 4, 6}}, 2, pos, &error));
    for (size_t s = 0; s < 3; s++) {
        for (size_t i = 0; i < 20; i++) EXPECT_EQ(pos[s * 20 + i], static_cast<int32_t>(i));
    }
    EXPECT_EQ(section(pos, 20, 3, 0, 20), std::vector<int32_t>(20, 0));

    // One section for the single-axis architectures.
    for (LLM::LLMArch arch : {LLM::QWEN3, LLM::MISTRAL_SMALL_3_2, LLM::GEMMA3_12B, LLM::GPT_OSS_20B}) {
        // The grid is passed on purpose: these architectures must ignore it and still return just
        // 5 ids.
        ASSERT_TRUE(LLM::build_position_ids(arch, 5, {{1, 1, 2, 2}}, 2, pos, &error));
        EXPECT_EQ(pos, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    }
}

TEST(LLMRunnerInputs, GridsThatDoNotFitAreRefused) {
    // Sequence length is 20 and merge is 2. The first row ends at 16 + 6 = 22; the third claims 5
    // tokens where 2 x 3 = 6 are needed. In the last, 1 / 2 rounds down to 0 rows, so its size of
    // 0 agrees with the product and the empty grid itself has to be refused.
    const std::vector<std::pair<const char*, ImageGrid>> rows = {
        {"past the end", {16, 6, 4, 6}},
        {"negative index", {-1, 6, 4, 6}},
        {"size differs from the merged grid", {2, 5, 4, 6}},
        {"grid smaller than one merged patch", {2, 0, 1, 6}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.first);
        std::vector<int32_t> pos;
        std::string error;
        EXPECT_FALSE(LLM::build_position_ids(LLM::QWEN3_VL, 20, {r.second}, 2, pos, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(LLMRunnerInputs, SlidingWindowMasks) {
    struct Row {
        int32_t window;
        int64_t query, first_seen;
    };
    const int64_t n = 1600;
    // The window counts the query itself, so the first visible key is query - window + 1: 1500 -
    // 1024 + 1 = 477 and 1500 - 128 + 1 = 1373. A window of 0 leaves the causal mask as it was,
    // visible from key 0.
    for (const Row& r : std::vector<Row>{{1024, 1500, 477}, {128, 1500, 1373}, {0, 1500, 0}}) {
        SCOPED_TRACE(r.window);
        std::vector<float> m = LLM::causal_mask(n);
        LLM::apply_sliding_window(m, n, r.window);
        const float* row = m.data() + r.query * n;
        for (int64_t k = 0; k < n; k++) {
            const bool seen = k >= r.first_seen && k <= r.query;
            // Checked in both directions: a visible key must hold exactly 0, and a hidden one must
            // not.
            ASSERT_EQ(row[k] == 0.0f, seen) << k;
            if (!seen) {
                ASSERT_TRUE(std::isinf(row[k]) && row[k] < 0) << k;
            }
        }
    }
}

TEST(LLMRunnerInputs, ImageEmbeddingSpans) {
    struct Row {
        const char* name;
        std::vector<std::pair<int, int64_t>> spans;
        bool ok;
    };
    // Each span is a start token and a row count. At least one text token is needed before,
    // between and after images: {5, 4} covers 5 to 8, so a second image at 9 touches it, and {20,
    // 5} runs through token 24, the last of 25.
    const std::vector<Row> rows = {
        {"two images in 25 tokens", {{5, 4}, {12, 9}}, true},
        {"image at the first token", {{0, 4}}, false},
        {"overlapping", {{5, 4}, {8, 3}}, false},
        {"no text between", {{5, 4}, {9, 3}}, false},
        {"out of order", {{12, 3}, {5, 4}}, false},
        {"reaches the end", {{20, 5}}, false},
        {"empty embedding", {{5, 0}}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string error;
        EXPECT_EQ(LLM::check_image_embeds(r.spans, 8, 25, {}, &error), r.ok) << error;
    }
    std::string error;
    // The span is one accepted above, so the refusal has to come from the 16 in the fourth
    // argument.
    EXPECT_FALSE(LLM::check_image_embeds({{5, 4}}, 8, 25, {16}, &error));
}

// The splice on a bare CPU graph: text rows hold their index, image rows
// their image's number times 100 plus the row within the image.
TEST(LLMRunnerInputs, SpliceTwoImagesIn25Tokens) {
    // no_alloc is false, so tensor data lives inside this context and can be written directly,
    // without a backend buffer.
    ggml_init_params p{64 * 1024 * 1024, nullptr, false};
    ggml_context* g = ggml_init(p);
    const int64_t H = 8, L = 25;
    ggml_tensor* x  = ggml_new_tensor_3d(g, GGML_TYPE_F32, H, L, 1);
    ggml_tensor* a  = ggml_new_tensor_2d(g, GGML_TYPE_F32, H, 4);
    ggml_tensor* b  = ggml_new_tensor_2d(g, GGML_TYPE_F32, H, 9);
    auto fill = [&](ggml_tensor* t, float base) {
        float* d = static_cast<float*>(t->data);
        for (int64_t r = 0; r < t->ne[1]; r++)
            for (int64_t c = 0; c < H; c++) d[r * H + c] = base + static_cast<float>(r);
    };
    fill(x, 0.f);
    fill(a, 100.f);
    fill(b, 200.f);
    GGMLRunnerContext ctx;
    ctx.ggml_ctx       = g;
    ggml_tensor* out   = LLM::splice_image_embeds(&ctx, x, {{5, a}, {12, b}});
    ggml_cgraph* gf    = ggml_new_graph(g);
    ggml_build_forward_expand(gf, out);
    ggml_graph_compute_with_ctx(g, gf, 1);
    ASSERT_EQ(out->ne[1], L);
    // Image rows replace the text rows under them instead of pushing them back: text 5 to 8 and 12
    // to 20 disappear, and 5 + 4 + 3 + 9 + 4 = 25 rows remain.
    std::vector<float> expect;
    for (int i = 0; i < 5; i++) expect.push_back(static_cast<float>(i));
    for (int i = 0; i < 4; i++) expect.push_back(100.f + static_cast<float>(i));
    for (int i = 9; i < 12; i++) expect.push_back(static_cast<float>(i));
    for (int i = 0; i < 9; i++) expect.push_back(200.f + static_cast<float>(i));
    for (int i = 21; i < 25; i++) expect.push_back(static_cast<float>(i));
    const float* d = static_cast<const float*>(out->data);
    for (int64_t r = 0; r < L; r++) {
        for (int64_t c = 0; c < H; c++) ASSERT_EQ(d[r * H + c], expect[static_cast<size_t>(r)]) << r;
    }
    // No images: the embeddings pass unchanged.
    EXPECT_EQ(LLM::splice_image_embeds(&ctx, x, {}), x);
    ggml_free(g);
}

// A two-layer qwen3 directory whose weights are never filled: the checks
// run before any graph is built.
TEST(LLMRunnerInputs, CallerInputsAreCheckedBeforeTheGraph) {
    OrderedMap<std::string, TensorStorage> dir;
    auto add = [&](const std::string& name, std::vector<int64_t> ne) {
        TensorStorage ts;
        ts.name   = name;
        ts.n_dims = static_cast<int32_t>(ne.size());
        for (size_t i = 0; i < ne.size(); i++) ts.ne[i] = ne[i];
        dir[name] = ts;
    };
    // Width 64 and 300 rows, which makes 299 the highest valid token id.
    add("te.model.embed_tokens.weight", {64, 300});
    add("te.model.layers.0.input_layernorm.weight", {64});
    add("te.model.layers.1.input_layernorm.weight", {64});
    ggml_backend_t backend = ggml_backend_cpu_init();
    LLM::LLMRunner runner(LLM::QWEN3_VL, backend, dir, "te", true);
    // The directory lists text tensors only, so vision must be off although the constructor's last
    // argument is true.
    EXPECT_FALSE(runner.enable_vision);
    EXPECT_EQ(runner.get_desc(), "qwen3vl");

    sd::Tensor<int> ids({20}, std::vector<int>(20, 7));
    auto embed = [](int64_t rows) { return sd::Tensor<float>({64, rows}, std::vector<float>(64 * rows, 0.f)); };
    struct Row {
        const char* name;
        sd::Tensor<int> ids;
        sd::Tensor<float> mask;
        LLM::HostEmbeds images;
        std::vector<ImageGrid> grids;
    };
    sd::Tensor<int> big_id = ids;
    big_id.data()[3]       = 300;
    sd::Tensor<int> long_ids({LLM::kMaxTokens + 1}, std::vector<int>(LLM::kMaxTokens + 1, 1));
    sd::Tensor<float> rank6({1, 1, 1, 1, 1, 64}, std::vector<float>(64, 0.f));
    // Every row spoils one input and leaves the others valid or empty, so a refusal points at one
    // rule. The overlapping images cover 3 to 6 and 5 to 6; the grid would end at 18 + 6 = 24,
    // past the 20 tokens.
    const std::vector<Row> rows = {
        {"id at the row count", big_id, {}, {}, {}},
        {"too many tokens", long_ids, {}, {}, {}},
        {"mask of the wrong size", ids, sd::Tensor<float>({20, 19}, std::vector<float>(380, 0.f)), {}, {}},
        {"overlapping images", ids, {}, {{3, embed(4)}, {5, embed(2)}}, {}},
        {"unordered images", ids, {}, {{10, embed(2)}, {3, embed(2)}}, {}},
        {"image rank above five", ids, {}, {{3, rank6}}, {}},
        {"image of another width", ids, {}, {{3, sd::Tensor<float>({32, 2}, std::vector<float>(64, 0.f))}}, {}},
        {"grid outside the sequence", ids, {}, {}, {{18, 6, 4, 6}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string error;
        EXPECT_FALSE(runner.validate_inputs(r.ids, r.mask, r.images, {}, r.grids, &error));
        EXPECT_FALSE(error.empty());
        // The same bad input given straight to compute must yield an empty tensor, so callers that
        // skip validate_inputs are still stopped before the unfilled weights are used.
        EXPECT_TRUE(runner.compute(1, r.ids, r.mask, r.images, {}, false, false, true, true, {}, r.grids).empty());
    }
    std::string error;
    // The accepted counterpart: images cover 3 to 6 and 10 to 15 with text around both, and the
    // grid's 2 x 3 tokens match the second image's 6 rows.
    EXPECT_TRUE(runner.validate_inputs(ids, {}, {{3, embed(4)}, {10, embed(6)}}, {}, {{10, 6, 4, 6}}, &error))
        << error;
    ggml_backend_free(backend);
}

}  // namespace
