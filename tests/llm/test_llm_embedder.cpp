/*
 * Checks the conditioner that picks a language model, a tokenizer and a prompt template by model
 * version, then turns a prompt into encoder states. A prompt goes through plan_prompt, which gives
 * text, ranges and limits, then tokenize, then the encoder, and get_learned_condition weights,
 * crops and pads the states. The tests take these steps one at a time, then compare the whole path
 * with direct encoder runs and with contexts stored from diffusers. Template tests need no weights
 * and share one conditioner per tokenizer; encoding tests own a tiny encoder and its buffer, which
 * must be freed after the runner.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <sstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/log_capture.h"
#include "common/log_capture.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "conditioning/llm_embedder.h"
#include "ggml-cpu.h"
#include "llm/llm_fixture.h"
#include "test_model/t5.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/gpt_oss_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"

namespace {

qd_test::EngineLogToStderr log_to_stderr;

const std::string kPrefix = "text_encoders.llm";

// Rows of each architecture's published token table: the templates reach
// ids near the top of it.
int64_t full_vocab(const std::string& arch) {
    // An architecture not named here falls through to the last value, so a misspelt name gets a
    // table of 262208 rows and no error.
    if (arch == "qwen2.5vl") return 152064;
    if (arch == "qwen3" || arch == "qwen3vl") return 151936;
    if (arch == "mistral_small3.2" || arch == "ministral3.3b") return 131072;
    if (arch == "gpt_oss_20b") return 201088;
    if (arch == "gemma2_2b") return 256000;
    return 262208;
}

using qd_test::cpu;

// Runners hold their weight manager weakly: one lives for the process.
std::shared_ptr<qd_test::ResidentWeights> resident() {
    // Built on the first call and then kept until the process exits, so it outlives the
    // conditioners that the tests create and destroy.
    static auto weights = std::make_shared<qd_test::ResidentWeights>();
    return weights;
}

// A conditioner over a tiny encoder of the version's architecture.
struct TinyEmbedder {
    std::unique_ptr<LLMEmbedder> e;
    ggml_backend_buffer_t buffer = nullptr;

    // A vocab of 0 asks for the full table of the architecture. Tests that never encode a prompt,
    // or that want the ids refused, pass a small one to save memory and time.
    TinyEmbedder(SDVersion version, int64_t layers = 2, int64_t vocab = 0, bool f16 = false) {
        qd_test::LLMTestSpec spec;
        spec.arch   = LLM::llm_arch_to_str[llm_arch_for_version(version)];
        spec.layers = layers;
        spec.vocab  = vocab > 0 ? vocab : full_vocab(spec.arch);
        // The feed-forward width differs for this one architecture: 32 where the others use 96.
        spec.mlp    = spec.arch == "gpt_oss_20b" ? 32 : 96;
        spec.f16    = f16;
        e = std::make_unique<LLMEmbedder>(cpu(), qd_test::llm_tensor_dir(spec, kPrefix + "."), version, false,
                                          resident());
        // A load error is only recorded, not fatal, so the message shows up even if later steps
        // fail as well.
        EXPECT_TRUE(e->llm->load_error.empty()) << e->llm->load_error;
        buffer = qd_test::fill_llm_params(*e->llm, cpu(), kPrefix);
    }
    ~TinyEmbedder() {
        // The parameters live in buffer, so the runner has to be gone before the memory is.
        e.reset();
        ggml_backend_buffer_free(buffer);
    }
};

// A conditioner without weights, for the template and tokenizer paths.
std::unique_ptr<LLMEmbedder> bare(SDVersion version) {
    // With an empty directory the encoder has no layers and its weights are never filled, so
    // callers may plan and tokenize with the result but not encode.
    return std::make_unique<LLMEmbedder>(cpu(), OrderedMap<std::string, TensorStorage>(), version, false);
}

// A conditioner set up for version, for the template paths: one is built
// per tokenizer (building a tokenizer takes a second or more) and switched
// to the version asked for.
LLMEmbedder& planner(SDVersion version) {
    // The key is the tokenizer, not the version. The encoder inside stays the one of the version
    // that came first, which is why the result suits only plan_prompt and tokenize. Two calls
    // whose versions use the same tokenizer return the same object, so the second call also
    // changes the version seen through the first reference.
    static std::map<LLMTokenizerKind, std::unique_ptr<LLMEmbedder>> cache;
    std::unique_ptr<LLMEmbedder>& e = cache[llm_tokenizer_kind(version)];
    if (!e) e = bare(version);
    e->version = version;
    return *e;
}

ConditionerParams prompt_params(const std::string& text, const std::vector<sd::Tensor<float>>* refs = nullptr) {
    ConditionerParams p;
    p.text       = text;
    // Only the pointer is stored, so the caller's vector must live as long as the parameters are
    // used.
    p.ref_images = refs;
    return p;
}

// The encoder's own output for ids under the conditioner's mask rule, with
// the given rows cut off the front (the value every version must return
// before its own cropping and padding).
sd::Tensor<float> direct_states(LLMEmbedder& e, const LLMTokens& t, const std::set<int>& layers) {
    const int64_t T = static_cast<int64_t>(t.ids.size());
    std::vector<float> mask(static_cast<size_t>(T * T));
    for (int64_t i = 0; i < T; i++) {
        for (int64_t j = 0; j < T; j++) {
            // Row i is the token that looks, column j the token looked at. A later token and a
            // padding token each add -FLT_MAX / 4. Where both apply the sum is -FLT_MAX / 2, still
            // a finite number, so the attention scores do not run into infinities.
            float v = j > i ? -FLT_MAX / 4 : 0.0f;
            if (t.mask[static_cast<size_t>(j)] == 0.0f) v += -FLT_MAX / 4;
            mask[static_cast<size_t>(i * T + j)] = v;
        }
    }
    // An empty layer set gives the encoder's final output; otherwise the named layers come back
    // side by side in the feature dimension.
    return e.llm->compute(2, sd::Tensor<int>({T}, std::vector<int>(t.ids.begin(), t.ids.end())),
                          sd::Tensor<float>({T, T}, mask), {}, layers);
}

// Largest difference between rows [from, from + count) of a and rows
// [to, to + count) of b (both [features, tokens]).
double row_diff(const sd::Tensor<float>& a, int64_t from, const sd::Tensor<float>& b, int64_t to, int64_t count) {
    const int64_t F = a.shape()[0];
    // A range that does not fit returns a huge value, so a wrong shape fails the caller's
    // tolerance check and no row outside the data is read.
    if (b.shape()[0] != F || from + count > a.shape()[1] || to + count > b.shape()[1]) return 1e30;
    double m = 0;
    for (int64_t i = 0; i < count * F; i++) {
        m = std::max(m, static_cast<double>(std::fabs(a.data()[from * F + i] - b.data()[to * F + i])));
    }
    return m;
}

// The range is half open. With from equal to to it is empty and the result is true, as happens
// when a context has no padding rows.
bool rows_zero(const sd::Tensor<float>& a, int64_t from, int64_t to) {
    const int64_t F = a.shape()[0];
    for (int64_t i = from * F; i < to * F; i++) {
        if (a.data()[i] != 0.0f) return false;
    }
    return true;
}

// ------------------------------------------------------------------ set-up

TEST(LLMEmbedderSetup, ArchitectureAndTokenizerByVersion) {
    using K = LLMTokenizerKind;
    struct Row {
        SDVersion version;
        const char* arch;
        K tok;
    };
    // The last two rows show the fallback: a version with no language model choice of its own
    // still gets Qwen 2.5 VL and its tokenizer. Whether it has a template is a separate matter,
    // which the failure tests cover with VERSION_FLUX.
    const std::vector<Row> rows = {
        {VERSION_LINGBOT_VIDEO, "qwen3vl", K::QWEN2},        {VERSION_QWEN_IMAGE, "qwen2.5vl", K::QWEN2},
        {VERSION_QWEN_IMAGE_LAYERED, "qwen2.5vl", K::QWEN2}, {VERSION_HUNYUAN_VIDEO, "qwen2.5vl", K::QWEN2},
        {VERSION_FLUX2, "mistral_small3.2", K::MISTRAL},     {VERSION_FLUX2_KLEIN, "qwen3", K::QWEN2},
        {VERSION_MINIMAX_H3, "qwen3vl", K::QWEN2},           {VERSION_Z_IMAGE, "qwen3", K::QWEN2},
        {VERSION_BOOGU_IMAGE, "qwen3vl", K::QWEN2},          {VERSION_OVIS_IMAGE, "qwen3", K::QWEN2},
        {VERSION_ERNIE_IMAGE, "ministral3.3b", K::MISTRAL},  {VERSION_LENS, "gpt_oss_20b", K::GPT_OSS},
        {VERSION_LONGCAT_IMAGE, "qwen2.5vl", K::QWEN2},      {VERSION_PID, "gemma2_2b", K::GEMMA2},
        {VERSION_IDEOGRAM4, "qwen3vl", K::QWEN2},            {VERSION_SEFI_IMAGE, "qwen3vl", K::QWEN2},
        {VERSION_KREA2, "qwen3vl", K::QWEN2},                {VERSION_MAGE_FLOW, "qwen3vl", K::QWEN2},
        {VERSION_FLUX, "qwen2.5vl", K::QWEN2},               {VERSION_SD1, "qwen2.5vl", K::QWEN2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(model_version_to_str[r.version]);
        // Both sides are C strings, so the characters are compared and not the pointers.
        EXPECT_STREQ(LLM::llm_arch_to_str[llm_arch_for_version(r.version)], r.arch);
        EXPECT_EQ(llm_tokenizer_kind(r.version), r.tok);
    }
}

// One conditioner per tokenizer (a case each: building a tokenizer takes
// seconds): the runner and tokenizer it builds.
class LLMEmbedderBuild : public ::testing::TestWithParam<SDVersion> {};

TEST_P(LLMEmbedderBuild, RunnerAndTokenizerOfItsVersion) {
    const SDVersion v = GetParam();
    auto e            = bare(v);
    ASSERT_NE(e->llm, nullptr);
    EXPECT_EQ(e->version, v);
    EXPECT_EQ(e->llm->get_desc(), LLM::llm_arch_to_str[llm_arch_for_version(v)]);
    EXPECT_EQ(e->byt5, nullptr);
    Tokenizer* t             = e->tokenizer.get();
    const LLMTokenizerKind k = llm_tokenizer_kind(v);
    // Each of the four lines compares in both directions: the cast must succeed for the expected
    // kind and fail for the other three.
    EXPECT_EQ(dynamic_cast<Qwen2Tokenizer*>(t) != nullptr, k == LLMTokenizerKind::QWEN2);
    EXPECT_EQ(dynamic_cast<MistralTokenizer*>(t) != nullptr, k == LLMTokenizerKind::MISTRAL);
    EXPECT_EQ(dynamic_cast<GPTOSSTokenizer*>(t) != nullptr, k == LLMTokenizerKind::GPT_OSS);
    EXPECT_EQ(dynamic_cast<Gemma2Tokenizer*>(t) != nullptr, k == LLMTokenizerKind::GEMMA2);
}

// One version for each tokenizer: Mistral, GPT-OSS, Gemma 2 and Qwen 2, in this order.
INSTANTIATE_TEST_SUITE_P(Kinds, LLMEmbedderBuild,
                         ::testing::Values(VERSION_FLUX2, VERSION_LENS, VERSION_PID, VERSION_KREA2),
                         [](const ::testing::TestParamInfo<SDVersion>& info) {
                             std::string n = model_version_to_str[info.param];
                             for (char& ch : n) {
                                 // Test names may hold only letters, digits and underscores, so
                                 // other characters of the version name are replaced. The cast is
                                 // needed because isalnum is undefined for negative char values.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return n;
                         });

TEST(LLMEmbedderSetup, GlyphEncoderFromItsWeights) {
    struct Row {
        SDVersion version;
        const char* prefix;  // of the T5 tensors added
        bool built;
    };
    // The glyph encoder needs both the version and the tensors. The second row has the right
    // version but a prefix that merely begins with the same letters, the third has the right
    // tensors under another version.
    const std::vector<Row> rows = {
        {VERSION_HUNYUAN_VIDEO, "text_encoders.t5xxl.transformer.", true},
        {VERSION_HUNYUAN_VIDEO, "text_encoders.t5xxl.transformerX.", false},
        {VERSION_QWEN_IMAGE, "text_encoders.t5xxl.transformer.", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(model_version_to_str[r.version]) + " " + r.prefix);
        qd_test::LLMTestSpec spec;
        spec.arch = "qwen2.5vl";
        OrderedMap<std::string, TensorStorage> dir = qd_test::llm_tensor_dir(spec, kPrefix + ".");
        qd_test::T5TestSpec t5;
        // The glyph ids are byte values plus 3, at most 258, so 384 rows hold them.
        t5.vocab = 384;
        qd_test::add_tensor_records(dir, qd_test::t5_test_tensors(t5, r.prefix));
        LLMEmbedder e(cpu(), dir, r.version, false, resident());
        EXPECT_EQ(e.byt5 != nullptr, r.built);
        std::map<std::string, ggml_tensor*> params;
        e.get_param_tensors(params);
        size_t glyph = 0;
        // Counts the parameters whose names start with the glyph prefix; there must be some
        // exactly when the encoder was built.
        for (const auto& p : params) glyph += p.first.rfind(LLMEmbedder::kByT5Prefix, 0) == 0 ? 1 : 0;
        EXPECT_EQ(glyph > 0, r.built);
        std::map<ggml_tensor*, ggml_op> ops;
        e.get_param_tensor_ops(ops);
        if (r.built) {
            EXPECT_TRUE(e.byt5->load_error().empty()) << e.byt5->load_error();
            // The switch has to reach both encoders, the glyph encoder as well as the language
            // model.
            e.set_flash_attention_enabled(true);
            EXPECT_TRUE(e.byt5->flash_attn_enabled);
            // Only the language model's weights report their operations.
            std::map<std::string, ggml_tensor*> glyph_params;
            e.byt5->get_param_tensors(glyph_params, LLMEmbedder::kByT5Prefix);
            for (const auto& p : glyph_params) EXPECT_EQ(ops.count(p.second), 0u) << p.first;
        }
    }
}

TEST(LLMEmbedderGlyph, QuotedSpansInPassOrder) {
    struct Row {
        const char* prompt;
        const char* glyph;
    };
    // Spans are collected by kind of quote mark, not by position: in the second row the straight
    // quotes "a" and "c" come before the curly single quoted q, which stands first in the prompt.
    // An opening mark without its partner is ignored, while an empty pair still gives an entry.
    // When adding rows, note that a hex escape swallows any following hex digit, so a letter from
    // a to f cannot directly follow one.
    const std::vector<Row> rows = {
        {"a sign saying \"OPEN\" and \xE2\x80\x9CSALE\xE2\x80\x9D", "Text \"OPEN\". Text \"SALE\". "},
        {"\xE2\x80\x98q\xE2\x80\x99 then \"a\" and \"c\"", "Text \"a\". Text \"c\". Text \"q\". "},
        {"no quotes here", ""},
        {"one \"open mark only", ""},
        {"\"x\" then \"unclosed", "Text \"x\". "},
        {"\"\"", "Text \"\". "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.prompt);
        EXPECT_EQ(glyph_text_of(r.prompt), r.glyph);
    }
    const std::vector<int32_t> ids = glyph_ids(glyph_text_of(rows[0].prompt));
    // One id per byte and one to end the list: the glyph text of the first row has 26 bytes, which
    // makes 27 ids.
    ASSERT_EQ(ids.size(), std::string(rows[0].glyph).size() + 1);
    // The text starts with "Te": T is 84 and gives 87, e is 101 and gives 104. The closing id is
    // 1.
    EXPECT_EQ(ids[0], 87);
    EXPECT_EQ(ids[1], 104);
    EXPECT_EQ(ids.back(), 1);
}

TEST(LLMEmbedderGlyph, HunyuanEncodesQuotedText) {
    qd_test::LLMTestSpec spec;
    spec.arch  = "qwen2.5vl";
    spec.vocab = full_vocab(spec.arch);
    OrderedMap<std::string, TensorStorage> dir = qd_test::llm_tensor_dir(spec, kPrefix + ".");
    qd_test::T5TestSpec t5;
    t5.vocab = 384;
    qd_test::add_tensor_records(dir, qd_test::t5_test_tensors(t5, std::string(LLMEmbedder::kByT5Prefix) + "."));
    LLMEmbedder e(cpu(), dir, VERSION_HUNYUAN_VIDEO, false, resident());
    ASSERT_NE(e.byt5, nullptr);
    // Each encoder has its own parameter context and so its own buffer; both are freed by hand at
    // the end of the test.
    ggml_backend_buffer_t llm_buffer  = qd_test::fill_llm_params(*e.llm, cpu(), kPrefix);
    ggml_backend_buffer_t byt5_buffer = qd_test::fill_llm_params(*e.byt5, cpu(), LLMEmbedder::kByT5Prefix);
    struct Row {
        const char* prompt;
        size_t entries;
    };
    // Without quoted text the glyph text is empty, and the list of glyph states must then be empty
    // too, not hold one entry of no use.
    for (const Row& r : {Row{"a sign saying \"OPEN\"", 1}, Row{"a plain sign", 0}}) {
        SCOPED_TRACE(r.prompt);
        SDCondition c = e.get_learned_condition(2, prompt_params(r.prompt));
        ASSERT_FALSE(c.context.empty());
        ASSERT_EQ(c.byt5_hidden_states.size(), r.entries);
        if (r.entries == 1) {
            const sd::Tensor<float>& h = c.byt5_hidden_states[0];
            EXPECT_EQ(h.shape()[0], 64);
            EXPECT_EQ(h.shape()[1], static_cast<int64_t>(glyph_ids(glyph_text_of(r.prompt)).size()));
            sd::Tensor<float> direct = e.byt5->compute(
                2, sd::Tensor<int>({static_cast<int64_t>(glyph_ids(glyph_text_of(r.prompt)).size())},
                                   [&] {
                                       // The ids are kept in a variable because begin and end must
                                       // come from the same vector; two calls of glyph_ids would
                                       // give iterators of two different ones.
                                       auto v = glyph_ids(glyph_text_of(r.prompt));
                                       return std::vector<int>(v.begin(), v.end());
                                   }()),
                {});
            ASSERT_EQ(direct.numel(), h.numel());
            // Exact equality is right here, since the same encoder runs twice on the same ids.
            for (int64_t i = 0; i < h.numel(); i++) ASSERT_EQ(h.data()[i], direct.data()[i]) << i;
        }
    }
    // The conditioner itself lives until the end of the test, so its encoders are released early
    // to let the buffers go after them.
    e.byt5.reset();
    e.llm.reset();
    ggml_backend_buffer_free(byt5_buffer);
    ggml_backend_buffer_free(llm_buffer);
}

TEST(LLMEmbedderSetup, SettingsReachTheLanguageModel) {
    // No prompt is encoded, so 1024 token rows are enough.
    TinyEmbedder t(VERSION_QWEN_IMAGE, 2, 1024);
    LLMEmbedder& e = *t.e;
    std::map<std::string, ggml_tensor*> params, split;
    e.get_param_tensors(params);
    e.get_layer_split_param_tensors(split);
    std::map<std::string, ggml_tensor*> direct;
    e.llm->get_param_tensors(direct, kPrefix);
    // Without a glyph encoder both lists must be the language model's own, with the same names and
    // the same tensor pointers.
    EXPECT_EQ(params, direct);
    EXPECT_EQ(split, direct);
    for (const auto& p : params) EXPECT_EQ(p.first.rfind(kPrefix + ".", 0), 0u) << p.first;
    std::map<ggml_tensor*, ggml_op> ops;
    e.get_param_tensor_ops(ops);
    EXPECT_FALSE(ops.empty());
    for (const auto& o : ops) {
        // An operation may be reported only for a tensor that is also in the parameter list; the
        // tensors are matched by pointer.
        EXPECT_TRUE(std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.second == o.first; }));
    }
    e.set_flash_attention_enabled(true);
    e.set_max_graph_vram_bytes(12345);
    EXPECT_TRUE(e.llm->flash_attn_enabled);
    EXPECT_EQ(e.llm->max_graph_vram_bytes, 12345u);
    e.set_flash_attention_enabled(false);
    EXPECT_FALSE(e.llm->flash_attn_enabled);
}

// ------------------------------------------------------------------ tokenize

TEST(LLMEmbedderTokenize, OnlyTheRangeIsReadForWeights) {
    auto e = bare(VERSION_QWEN_IMAGE);
    Tokenizer& tok = *e->tokenizer;
    auto enc = [&](const std::string& s) { return tok.encode(s, nullptr); };
    // The range is in bytes. " a (" begins at 31 and "<|im_end|>" at 48, so [31, 48) covers the
    // prompt, and "(template:1.3)" before it must stay literal text although it looks like a
    // weight.
    const std::string text = "<|im_start|>user\n(template:1.3) a (cat:1.5) sits<|im_end|>";
    const int at          = static_cast<int>(text.find(" a ("));
    const int end         = static_cast<int>(text.find("<|im_end|>"));
    struct Piece {
        std::string text;
        float weight;
    };
    struct Row {
        const char* name;
        std::pair<int, int> range;
        bool split_quotes;
        std::string text;
        std::vector<Piece> pieces;
    };
    const std::string quoted = "say \"hi\" (now:1.2)";
    // Each row lists the pieces that are encoded one by one, because tokens never merge across a
    // piece boundary. A range of {0, 0} leaves the text in one piece, but an empty range further
    // in still splits it at that point. A reversed range splits it at its start. An end past the
    // text is pulled back to the text's length, and a start past it turns weighting off.
    const std::vector<Row> rows = {
        {"no range: literal", {0, 0}, false, text, {{text, 1.0f}}},
        {"negative start: literal", {-1, 5}, false, text, {{text, 1.0f}}},
        {"the prompt only",
         {at, end},
         false,
         text,
         {{text.substr(0, at), 1.0f}, {" a ", 1.0f}, {"cat", 1.5f}, {" sits", 1.0f}, {text.substr(end), 1.0f}}},
        {"empty range: both sides literal", {at, at}, false, text, {{text.substr(0, at), 1.0f}, {text.substr(at), 1.0f}}},
        {"range past the end is clamped",
         {at, 100000},
         false,
         text,
         {{text.substr(0, at), 1.0f}, {" a ", 1.0f}, {"cat", 1.5f}, {" sits<|im_end|>", 1.0f}}},
        {"start past the end: literal", {100000, 200000}, false, text, {{text, 1.0f}}},
        {"reversed range: literal", {end, at}, false, text, {{text.substr(0, end), 1.0f}, {text.substr(end), 1.0f}}},
        {"quotes split per character",
         {0, static_cast<int>(quoted.size())},
         true,
         quoted,
         {{"say ", 1.0f}, {"\"", 1.0f}, {"h", 1.0f}, {"i", 1.0f}, {"\"", 1.0f}, {" ", 1.0f}, {"now", 1.2f}}},
        {"quotes kept whole without the switch",
         {0, static_cast<int>(quoted.size())},
         false,
         quoted,
         {{"say \"hi\" ", 1.0f}, {"now", 1.2f}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // No padding and a limit far above the text's length, so the ids are those of the pieces
        // and nothing else.
        LLMTokens got = e->tokenize(r.text, r.range, 0, 100000000, r.split_quotes);
        std::vector<int32_t> ids;
        std::vector<float> weights;
        for (const Piece& p : r.pieces) {
            std::vector<int32_t> v = enc(p.text);
            ids.insert(ids.end(), v.begin(), v.end());
            // Every token of a piece gets the weight of that piece.
            weights.insert(weights.end(), v.size(), p.weight);
        }
        EXPECT_EQ(got.ids, ids);
        EXPECT_EQ(got.weights, weights);
        EXPECT_EQ(got.mask, std::vector<float>(ids.size(), 1.0f));
    }
}

TEST(LLMEmbedderTokenize, PaddingAndLimit) {
    auto e = bare(VERSION_FLUX2_KLEIN);
    const std::string text = "<|im_start|>user\na red cube";
    const std::vector<int32_t> plain = e->tokenizer->encode(text, nullptr);
    const size_t n = plain.size();
    // Padding goes at the end, with the tokenizer's pad id and mask 0, so the first n ids are
    // unchanged.
    LLMTokens padded = e->tokenize(text, {0, 0}, n + 5, 100000000, false);
    ASSERT_EQ(padded.ids.size(), n + 5);
    EXPECT_EQ(std::vector<int32_t>(padded.ids.begin(), padded.ids.begin() + static_cast<long>(n)), plain);
    for (size_t i = n; i < n + 5; i++) {
        EXPECT_EQ(padded.ids[i], e->tokenizer->pad_token_id);
        EXPECT_EQ(padded.mask[i], 0.0f);
    }
    // The limit cuts from the end: with n - 2 the last two ids are lost and the front stays as it
    // was.
    LLMTokens cut = e->tokenize(text, {0, 0}, 0, n - 2, false);
    EXPECT_EQ(cut.ids, std::vector<int32_t>(plain.begin(), plain.end() - 2));
}

// ------------------------------------------------------------------ templates

// The token count of the text before the prompt.
int prefix_tokens(LLMEmbedder& e, const LLMPromptPlan& p) {
    // This makes sense only for plans whose range starts where the template's leading text ends;
    // with a range of {0, 0} it would count an empty text.
    return static_cast<int>(e.tokenize(p.text.substr(0, static_cast<size_t>(p.attn_range.first)), {0, 0}, 0,
                                       100000000, false)
                                .ids.size());
}

TEST(LLMEmbedderTemplates, VersionRows) {
    const std::string prompt = "a (red:1.2) fox";
    const std::vector<sd::Tensor<float>> one_ref(1, sd::Tensor<float>({4, 4, 3, 1}));
    struct Row {
        SDVersion version;
        bool vision;
        const char* before;  // text between the prompt's range start and the prompt
        bool weighted;       // the range covers the prompt
        int length, min_length, limit, start;
        bool split_quotes;
        std::set<int> out_layers;
        bool start_is_prefix;  // the start index is the token count before the prompt
    };
    const std::set<int> klein = {9, 18, 27};
    // Several lengths are the start index plus the rows wanted in the context. LongCat has 36 +
    // 512 = 548, or 67 + 512 = 579 with a picture, and Ovis 28 + 256 = 284. The Mage Flow limits
    // work the same way: 34 + 2048 = 2082 and 64 + 2048 = 2112. A change to a template's leading
    // text therefore moves the start and the length or limit together.
    const std::vector<Row> rows = {
        {VERSION_QWEN_IMAGE, false, "", true, 0, 0, 100000000, 34, false, {}, true},
        {VERSION_QWEN_IMAGE, true, "", true, 0, 0, 100000000, 64, false, {}, true},
        {VERSION_QWEN_IMAGE_LAYERED, false, "", true, 0, 0, 100000000, 34, false, {}, true},
        {VERSION_MAGE_FLOW, true, "", true, 0, 0, 2112, 64, false, {}, true},
        {VERSION_MAGE_FLOW, false, "", true, 0, 0, 2082, 34, false, {}, true},
        {VERSION_HUNYUAN_VIDEO, false, "", true, 0, 0, 100000000, 98, false, {26}, true},
        {VERSION_FLUX2, false, "", true, 0, 512, 100000000, 0, false, {10, 20, 30}, false},
        {VERSION_FLUX2_KLEIN, false, "", true, 512, 0, 100000000, 0, false, klein, false},
        {VERSION_MINIMAX_H3, false, "", false, 0, 0, 100000000, 0, false, {50}, false},
        {VERSION_Z_IMAGE, false, "", true, 0, 0, 100000000, 0, false, {35}, false},
        {VERSION_BOOGU_IMAGE, false, "", true, 0, 0, 100000000, 0, false, {}, false},
        {VERSION_OVIS_IMAGE, false, " ", true, 284, 0, 100000000, 28, false, {}, false},
        {VERSION_ERNIE_IMAGE, false, "", true, 0, 0, 100000000, 0, false, {25}, false},
        {VERSION_LENS, false, "", true, 0, 0, 512, 97, false, {6, 12, 18, 24}, true},
        {VERSION_LONGCAT_IMAGE, true, "", true, 579, 0, 100000000, 67, true, {}, true},
        {VERSION_LONGCAT_IMAGE, false, "", true, 548, 0, 100000000, 36, true, {}, true},
        {VERSION_IDEOGRAM4, false, "", false, 0, 0, 100000000, 0, false,
         {1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 36}, false},
        {VERSION_SEFI_IMAGE, false, "", true, 1024, 0, 100000000, 0, false, klein, false},
        {VERSION_KREA2, false, "", true, 0, 0, 100000000, 34, false,
         {2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35}, true},
        {VERSION_LINGBOT_VIDEO, false, "", false, 0, 0, 100000000, 140, false, {}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(model_version_to_str[r.version]) + (r.vision ? " vision" : ""));
        // Several rows share this object, so a plan has to depend on the version set just now and
        // not on the one it was built with.
        LLMEmbedder* e = &planner(r.version);
        LLMPromptPlan p;
        std::string error;
        ASSERT_TRUE(e->plan_prompt(prompt_params(prompt, r.vision ? &one_ref : nullptr), r.vision, "", &p, &error))
            << error;
        EXPECT_EQ(p.length, r.length);
        EXPECT_EQ(p.min_length, r.min_length);
        EXPECT_EQ(p.limit, r.limit);
        EXPECT_EQ(p.prompt_template_encode_start_idx, r.start);
        EXPECT_EQ(p.split_quotes, r.split_quotes);
        EXPECT_EQ(p.out_layers, r.out_layers);
        EXPECT_TRUE(p.extra_segments.empty());
        // The weight marks are still in the text at this stage; tokenize reads them later, within
        // attn_range.
        EXPECT_NE(p.text.find(prompt), std::string::npos);
        if (r.weighted) {
            ASSERT_LE(p.attn_range.second, static_cast<int>(p.text.size()));
            EXPECT_EQ(p.text.substr(static_cast<size_t>(p.attn_range.first),
                                    static_cast<size_t>(p.attn_range.second - p.attn_range.first)),
                      r.before + prompt);
        } else {
            // With {0, 0} the whole text is taken literally, so "(red:1.2)" reaches the encoder
            // with its brackets and number.
            EXPECT_EQ(p.attn_range, std::make_pair(0, 0));
        }
        if (r.start_is_prefix) {
            EXPECT_EQ(prefix_tokens(*e, p), r.start);
        }
    }
}

TEST(LLMEmbedderTemplates, CountedAndPrefixLengths) {
    // LingBot Video counts its system text: 140 tokens with the built-in
    // vocabulary. Ovis drops 28 of its 29 prefix tokens, keeping the ":".
    LLMEmbedder* lingbot = &planner(VERSION_LINGBOT_VIDEO);
    LLMPromptPlan p;
    ASSERT_TRUE(lingbot->plan_prompt(prompt_params("x"), false, "", &p, nullptr));
    EXPECT_EQ(p.prompt_template_encode_start_idx, 140);
    // The prompt is the last x in the text, hence the search from the back: the system text before
    // it may contain the letter too.
    EXPECT_EQ(static_cast<int>(lingbot->tokenizer->encode(p.text.substr(0, p.text.rfind('x')), nullptr).size()), 140);

    LLMEmbedder* ovis = &planner(VERSION_OVIS_IMAGE);
    ASSERT_TRUE(ovis->plan_prompt(prompt_params("x"), false, "", &p, nullptr));
    // The start index is 28, so the token at index 28, the colon, is the first one whose state is
    // kept.
    const std::vector<int32_t> prefix = ovis->tokenizer->encode(p.text.substr(0, p.attn_range.first), nullptr);
    EXPECT_EQ(prefix.size(), 29u);
    EXPECT_EQ(ovis->tokenizer->decode_token(prefix[28]), ":");
}

TEST(LLMEmbedderTemplates, BooguInstructionFollowsThePrompt) {
    LLMEmbedder* e = &planner(VERSION_BOOGU_IMAGE);
    LLMPromptPlan blank, words;
    // A prompt of nothing but blanks counts as empty and selects the other instruction.
    ASSERT_TRUE(e->plan_prompt(prompt_params(" \t\r\n"), false, "", &blank, nullptr));
    ASSERT_TRUE(e->plan_prompt(prompt_params("a dog"), false, "", &words, nullptr));
    EXPECT_NE(blank.text.find("Describe the key features"), std::string::npos);
    EXPECT_EQ(words.text.find("Describe the key features"), std::string::npos);
    EXPECT_NE(words.text.find("You are a helpful assistant"), std::string::npos);
}

TEST(LLMEmbedderTemplates, ZImageReferenceSegments) {
    LLMEmbedder* e = &planner(VERSION_Z_IMAGE);
    // With 3 pictures there are 4 segments: two that join pictures, one with the prompt, one that
    // closes. With 1 picture the joining segments drop out and 2 remain.
    for (size_t refs : {1u, 3u}) {
        SCOPED_TRACE(refs);
        const std::vector<sd::Tensor<float>> images(refs, sd::Tensor<float>({4, 4, 3, 1}));
        LLMPromptPlan p;
        ASSERT_TRUE(e->plan_prompt(prompt_params("(a cat:1.5)", &images), false, "", &p, nullptr));
        EXPECT_EQ(p.text, "<|im_start|>user\n<|vision_start|>");
        // The prompt is not in the main text but in a segment, and its weight marks stay in that
        // segment as written.
        EXPECT_EQ(p.attn_range, std::make_pair(0, 0));
        ASSERT_EQ(p.extra_segments.size(), refs + 1);
        // Written as i + 2 < size because the sizes are unsigned and a subtraction could wrap
        // around for a short list.
        for (size_t i = 0; i + 2 < p.extra_segments.size(); i++) {
            EXPECT_EQ(p.extra_segments[i], "<|vision_end|><|vision_start|>");
        }
        EXPECT_EQ(p.extra_segments[refs - 1],
                  "<|vision_end|>(a cat:1.5)<|im_end|>\n<|im_start|>assistant\n<|vision_start|>");
        EXPECT_EQ(p.extra_segments[refs], "<|vision_end|><|im_end|>");
        EXPECT_EQ(p.out_layers, std::set<int>{35});
    }
}

// ------------------------------------------------------------------ encoding on tiny encoders

// Context token counts of the padded and cropped versions: the kept rows
// are the encoder's own states of the same ids, the rest zero.
struct LengthRow {
    const char* name;
    SDVersion version;
    std::string prompt;
    int64_t tokens;  // context rows; 0: all the encoder gave
};

std::string long_prompt() {
    std::string s;
    // At one token or more per word this is over the 512 tokens at which the padded and limited
    // versions change their behaviour.
    for (int i = 0; i < 700; i++) s += "word ";
    return s;
}

class LLMEmbedderLengths : public ::testing::TestWithParam<LengthRow> {};

// Repeats the first steps by hand, from the plan through the ids to the states, and compares the
// result with what get_learned_condition returns. Row 0 of the context must be row start of the
// direct states.
TEST_P(LLMEmbedderLengths, PaddingAndCropping) {
    const LengthRow& r = GetParam();
    TinyEmbedder t(r.version);
    LLMEmbedder& e = *t.e;
    LLMPromptPlan p;
    ASSERT_TRUE(e.plan_prompt(prompt_params(r.prompt), false, "", &p, nullptr));
    LLMTokens tok = e.tokenize(p.text, p.attn_range, static_cast<size_t>(p.length), static_cast<size_t>(p.limit),
                               p.split_quotes);
    const int64_t T     = static_cast<int64_t>(tok.ids.size());
    const int64_t start = p.prompt_template_encode_start_idx;
    SDCondition c       = e.get_learned_condition(2, prompt_params(r.prompt));
    ASSERT_EQ(c.context.dim(), 2u);
    EXPECT_EQ(c.context.shape()[0], 64);
    const int64_t rows_out = c.context.shape()[1];
    // A row count of 0 in the table means that nothing is padded or cut after the template rows
    // have been dropped.
    EXPECT_EQ(rows_out, r.tokens > 0 ? r.tokens : T - start);
    // Weights act on the states after encoding and not on the ids, so they are applied to the
    // direct run as well.
    sd::Tensor<float> direct = apply_token_weights(direct_states(e, tok, p.out_layers), tok.weights);
    // For the short FLUX2 prompt this is the number of real tokens, and the rows up to 512 must be
    // zero. For Ovis the ids are already padded to 284, so 284 - 28 = 256 rows are compared and
    // none are left to be zero. Klein likewise compares all 512 rows, those of padding tokens
    // included.
    const int64_t kept       = std::min(rows_out, T - start);
    EXPECT_LT(row_diff(c.context, 0, direct, start, kept), 1e-5);
    EXPECT_TRUE(rows_zero(c.context, kept, rows_out));
    EXPECT_TRUE(c.byt5_hidden_states.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Versions, LLMEmbedderLengths,
    ::testing::Values(LengthRow{"flux2_short_padded_to_512", VERSION_FLUX2, "a (red:1.3) cube", 512},
                      LengthRow{"flux2_long_kept_whole", VERSION_FLUX2, long_prompt(), 0},
                      LengthRow{"klein_padded_ids", VERSION_FLUX2_KLEIN, "a red cube", 512},
                      LengthRow{"ovis_256", VERSION_OVIS_IMAGE, "a red cube", 256},
                      LengthRow{"longcat_512", VERSION_LONGCAT_IMAGE, "a \"red\" cube", 512},
                      LengthRow{"lens_truncated", VERSION_LENS, long_prompt(), 512 - 97},
                      LengthRow{"hunyuan_block_26", VERSION_HUNYUAN_VIDEO, "a red cube", 0}),
    [](const ::testing::TestParamInfo<LengthRow>& info) { return std::string(info.param.name); });

TEST(LLMEmbedderEncode, PaddingKeysDoNotReachTheText) {
    TinyEmbedder t(VERSION_FLUX2_KLEIN);
    LLMEmbedder& e = *t.e;
    LLMPromptPlan p;
    ASSERT_TRUE(e.plan_prompt(prompt_params("a red cube"), false, "", &p, nullptr));
    // The two calls differ only in the length, 512 against 0. If padding tokens were visible to
    // the text, its rows would change with the amount of padding.
    sd::Tensor<float> padded = e.encode_prompt(2, p.text, p.attn_range, 512, 0, {}, p.out_layers, 0, false, p.limit);
    sd::Tensor<float> plain  = e.encode_prompt(2, p.text, p.attn_range, 0, 0, {}, p.out_layers, 0, false, p.limit);
    ASSERT_EQ(padded.shape()[1], 512);
    // Makes sure that the comparison below covers a real number of rows.
    ASSERT_GT(plain.shape()[1], 8);
    EXPECT_LT(row_diff(padded, 0, plain, 0, plain.shape()[1]), 1e-5);
}

TEST(LLMEmbedderEncode, PidKeepsTheFirstAndTheLast299) {
    TinyEmbedder t(VERSION_PID);
    LLMEmbedder& e = *t.e;
    LLMPromptPlan p;
    ASSERT_TRUE(e.plan_prompt(prompt_params("a red cube"), false, "", &p, nullptr));
    // The tokens of the instruction's opening words, used as a lower bound for the instruction as
    // a whole.
    const int n = static_cast<int>(e.tokenize(
                                        "Given a user prompt, generate an \"Enhanced prompt\"", {0, 0}, 0, 100000000,
                                        false)
                                       .ids.size());
    EXPECT_GT(p.length, 298 + n);  // the whole instruction is longer than its first words
    // Length and limit are equal, so the ids are padded or cut to one fixed count.
    EXPECT_EQ(p.limit, p.length);
    sd::Tensor<float> full = e.encode_prompt(2, p.text, p.attn_range, p.length, 0, {}, p.out_layers, 0, false,
                                             p.limit);
    SDCondition c = e.get_learned_condition(2, prompt_params("a red cube"));
    ASSERT_EQ(c.context.shape()[1], 300);
    const int64_t T = full.shape()[1];
    // With more than 300 rows the two parts kept do not overlap and some rows in between are
    // really dropped.
    ASSERT_GT(T, 300);
    EXPECT_LT(row_diff(c.context, 0, full, 0, 1), 1e-5);
    // Context rows 1 to 299 are the last 299 rows of the full run; row 0, checked above, is its
    // first.
    EXPECT_LT(row_diff(c.context, 1, full, T - 299, 299), 1e-5);
}

TEST(LLMEmbedderEncode, ZImageReferencePathFillsTheSegmentList) {
    TinyEmbedder t(VERSION_Z_IMAGE);
    const std::vector<sd::Tensor<float>> images(2, sd::Tensor<float>({4, 4, 3, 1}));
    SDCondition c = t.e->get_learned_condition(2, prompt_params("a red cube", &images));
    ASSERT_FALSE(c.context.empty());
    // The main context holds only the opening text. The states of the other segments go into
    // byt5_hidden_states, one entry per segment: 2 pictures give 3.
    EXPECT_EQ(c.context.shape()[1],
              static_cast<int64_t>(t.e->tokenizer->encode("<|im_start|>user\n<|vision_start|>", nullptr).size()));
    ASSERT_EQ(c.byt5_hidden_states.size(), 3u);
    for (const auto& h : c.byt5_hidden_states) EXPECT_EQ(h.shape()[0], 64);
    EXPECT_EQ(c.byt5_hidden_states[0].shape()[1], 2);  // "<|vision_end|><|vision_start|>"
}

// Layer sets on a 36-block encoder: one block's output, and thirteen
// concatenated in ascending order.
TEST(LLMEmbedderEncode, LayerSetsOfTheDeepVersions) {
    for (SDVersion v : {VERSION_Z_IMAGE, VERSION_IDEOGRAM4}) {
        SCOPED_TRACE(model_version_to_str[v]);
        // IDEOGRAM4 asks for layers up to 36, so the encoder needs 36 blocks. Half precision keeps
        // the memory for that depth down.
        TinyEmbedder t(v, 36, 0, true);
        LLMEmbedder& e = *t.e;
        LLMPromptPlan p;
        ASSERT_TRUE(e.plan_prompt(prompt_params("a red cube"), false, "", &p, nullptr));
        SDCondition c = e.get_learned_condition(2, prompt_params("a red cube"));
        ASSERT_EQ(c.context.dim(), 2u);
        EXPECT_EQ(c.context.shape()[0], 64 * static_cast<int64_t>(p.out_layers.size()));
        // Both versions start at row 0 and the prompt has no weight marks, so the states can be
        // compared without cropping or weighting.
        LLMTokens tok = e.tokenize(p.text, p.attn_range, 0, 100000000, false);
        const int64_t T = static_cast<int64_t>(tok.ids.size());
        // The first, a middle and the last block against single-layer runs.
        const int64_t F = c.context.shape()[0];
        const std::vector<int> layers(p.out_layers.begin(), p.out_layers.end());
        // For thirteen layers the indices are 0, 6 and 12; for a single layer all three are 0.
        for (size_t b : {size_t(0), layers.size() / 2, layers.size() - 1}) {
            if (b > 0 && layers.size() == 1) break;
            const int layer = layers[b];
            sd::Tensor<float> one = direct_states(e, tok, {layer});
            double m = 0;
            for (int64_t r = 0; r < T; r++) {
                for (int64_t k = 0; k < 64; k++) {
                    // In each row of F features, block b takes 64 values from b * 64 on; index 6,
                    // for example, fills 384 to 447.
                    m = std::max(m, static_cast<double>(std::fabs(c.context.data()[r * F + static_cast<int64_t>(b) * 64 + k] -
                                                                  one.data()[r * 64 + k])));
                }
            }
            EXPECT_LT(m, 1e-5) << "layer " << layer;
        }
        // Guards the checks above: if the layer set were ignored, both sides would be the final
        // states and agree. The first layer asked for must therefore differ clearly from the final
        // output.
        sd::Tensor<float> final_out = direct_states(e, tok, {});
        EXPECT_GT(row_diff(final_out, 0, direct_states(e, tok, {*p.out_layers.begin()}), 0, T), 1e-3);
    }
}

// ------------------------------------------------------------------ diffusers pipelines

// The prompt encodings tools/ref/ref_llm_prompts.py took from the diffusers
// pipelines on the same tiny encoders: context rows and the first rows.
struct PipelineRef {
    int64_t rows = 0, features = 0;
    std::vector<std::vector<float>> first;
    double peak = 0;
};

// The first line holds a key, the row count, the feature count and the number of rows stored; one
// line per stored row follows. If the file cannot be opened, the counts stay 0 and first stays
// empty, which the caller checks.
PipelineRef read_pipeline(const std::string& name) {
    PipelineRef r;
    std::ifstream in(std::string(QD_FIXTURES) + "/llm/prompts_" + name + ".txt");
    std::string line, key;
    int64_t stored = 0;
    std::getline(in, line);
    std::istringstream(line) >> key >> r.rows >> r.features >> stored;
    for (int64_t i = 0; i < stored && std::getline(in, line); i++) {
        std::istringstream ls(line);
        std::vector<float> v;
        for (float x; ls >> x;) {
            v.push_back(x);
            // The largest magnitude in the file, used to scale the allowed difference.
            r.peak = std::max(r.peak, static_cast<double>(std::fabs(x)));
        }
        r.first.push_back(std::move(v));
    }
    return r;
}

TEST(LLMEmbedderPipelines, SameContextAsDiffusers) {
    struct Row {
        const char* fixture;
        SDVersion version;
        const char* prompt;
        int64_t layers;
    };
    // Two blocks are enough for the first three rows, because their templates take the final
    // output and no inner layer.
    const std::vector<Row> rows = {
        {"qwen_image", VERSION_QWEN_IMAGE, "a red cube on a wooden table", 2},
        {"ovis_image", VERSION_OVIS_IMAGE, "a red cube on a wooden table", 2},
        {"longcat_image", VERSION_LONGCAT_IMAGE, "a sign that says \"open\" on a door", 2},
        // Layers 10, 20 and 30 side by side: the encoder needs 30 blocks at
        // least; with 31 all three are inner blocks, as in the published one.
        {"flux2", VERSION_FLUX2, "a red cube on a wooden table", 31},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fixture);
        PipelineRef ref = read_pipeline(r.fixture);
        // Without this check a missing file would leave nothing to compare in the loop below.
        ASSERT_FALSE(ref.first.empty()) << "missing fixture";
        TinyEmbedder t(r.version, r.layers);
        SDCondition c = t.e->get_learned_condition(2, prompt_params(r.prompt));
        ASSERT_EQ(c.context.dim(), 2u);
        EXPECT_EQ(c.context.shape()[0], ref.features);
        // The whole row count must agree, although only the first rows have stored values.
        EXPECT_EQ(c.context.shape()[1], ref.rows);
        double m = 0;
        for (size_t i = 0; i < ref.first.size(); i++) {
            ASSERT_EQ(static_cast<int64_t>(ref.first[i].size()), ref.features);
            for (int64_t k = 0; k < ref.features; k++) {
                m = std::max(m, static_cast<double>(std::fabs(
                                    c.context.data()[static_cast<int64_t>(i) * ref.features + k] - ref.first[i][k])));
            }
        }
        // The tolerance is relative: with a peak of 20 the largest difference allowed is 0.002.
        EXPECT_LT(m, 1e-4 * ref.peak);
        ::testing::Test::RecordProperty(std::string(r.fixture) + "_max_abs_diff", std::to_string(m));
    }
}

// ------------------------------------------------------------------ failures

TEST(LLMEmbedderFailures, ReportedWithAnEmptyCondition) {
    std::string huge;
    // One token or more per word gives at least 9000, above the cap of 8192.
    for (int i = 0; i < 9000; i++) huge += "cat ";
    struct Row {
        const char* name;
        SDVersion version;
        int64_t vocab;
        std::string prompt;
        const char* message;
    };
    // Each row fails at a different step: choosing the template, running the encoder, checking the
    // token count, and tokenizing an empty text. The 16 in the first message is the version's
    // number in the enum, so this row has to change if the enum is renumbered. In the second, the
    // special ids of the template lie above 1024 even though the prompt is short.
    const std::vector<Row> rows = {
        {"version without a template", VERSION_FLUX, 0, "a cat", "unknown version 16"},
        {"template ids past the token table", VERSION_QWEN_IMAGE, 1024, "a cat", "outside the token table"},
        {"prompt past the token cap", VERSION_ERNIE_IMAGE, 0, huge, "exceeds the limit of 8192 tokens"},
        {"empty prompt without a template", VERSION_MINIMAX_H3, 0, "", "the prompt gives no tokens"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TinyEmbedder t(r.version, 2, r.vocab);
        // Capturing starts after the encoder is built, so only messages from the encoding itself
        // can match.
        LogCapture logs;
        SDCondition c = t.e->get_learned_condition(1, prompt_params(r.prompt));
        EXPECT_TRUE(c.empty());
        EXPECT_TRUE(logs.has(SD_LOG_LEVEL_ERROR, r.message));
    }
}

TEST(LLMEmbedderFailures, StartIndexAtOrPastTheTokens) {
    TinyEmbedder t(VERSION_QWEN_IMAGE);
    const int n = static_cast<int>(t.e->tokenizer->encode("a red cube", nullptr).size());
    // Dropping all n tokens or more leaves no row to return. The last line of the test covers the
    // other side of the limit: with n - 1 dropped, exactly one row remains.
    for (int start : {n, n + 10}) {
        LogCapture logs;
        EXPECT_TRUE(t.e->encode_prompt(1, "a red cube", {0, 0}, 0, 0, {}, {}, start, false, 100000000).empty());
        EXPECT_TRUE(logs.has(SD_LOG_LEVEL_ERROR, "template tokens to drop"));
    }
    EXPECT_EQ(t.e->encode_prompt(1, "a red cube", {0, 0}, 0, 0, {}, {}, n - 1, false, 100000000).shape()[1], 1);
}

TEST(LLMEmbedderFailures, BrokenWeightsGiveAnEmptyCondition) {
    qd_test::LLMTestSpec spec;
    spec.arch  = "qwen3";
    spec.vocab = full_vocab(spec.arch);
    OrderedMap<std::string, TensorStorage> dir = qd_test::llm_tensor_dir(spec, kPrefix + ".");
    // A copy of a valid record under layer index 99999, added beside the original, so that only
    // the index is wrong. It would mean 100000 layers, far more than the directory has tensors.
    TensorStorage bad = dir[kPrefix + ".model.layers.1.input_layernorm.weight"];
    bad.name          = kPrefix + ".model.layers.99999.input_layernorm.weight";
    dir[bad.name]     = bad;
    // Placed before the constructor so that messages from loading are captured as well.
    LogCapture logs;
    LLMEmbedder e(cpu(), dir, VERSION_Z_IMAGE, false, resident());
    // Construction goes through in spite of the bad directory. The error is kept in the runner,
    // and a later attempt to encode reports it and returns an empty condition.
    EXPECT_FALSE(e.llm->load_error.empty());
    EXPECT_TRUE(e.get_learned_condition(1, prompt_params("a cat")).empty());
    EXPECT_TRUE(logs.has(SD_LOG_LEVEL_ERROR, "did not load"));
}

}  // namespace
