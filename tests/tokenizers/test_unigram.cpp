#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reference_fixture.h"
#include "tokenizers/t5_unigram_tokenizer.h"

namespace {

using Ids = std::vector<int32_t>;
const std::string kMeta = "\xE2\x96\x81";

// A small document in the published layout.
// The normaliser of the published umT5 document: runs of spaces become one.
const nlohmann::json kSpaceRuns = {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}};

std::string document(const std::vector<std::pair<std::string, double>>& vocab, int unk_id = 2,
                     bool with_pre_tokenizer = true, const nlohmann::json& normalizer = kSpaceRuns) {
    nlohmann::json doc;
    doc["version"] = "1.0";
    doc["normalizer"] = normalizer;
    nlohmann::json v = nlohmann::json::array();
    for (const auto& [piece, score] : vocab) v.push_back({piece, score});
    doc["model"] = {{"type", "Unigram"}, {"unk_id", unk_id}, {"vocab", v}};
    if (with_pre_tokenizer) {
        doc["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", kMeta}, {"add_prefix_space", true}};
    }
    return doc.dump();
}

// ids: 0 <pad>, 1 </s>, 2 <unk>, 3 ▁, 4 ▁a, 5 a, 6 b, 7 ab, 8 ▁b, 9 <s>, 10 \t
std::string toy() {
    return document({{"<pad>", 0.0},
                     {"</s>", 0.0},
                     {"<unk>", 0.0},
                     {kMeta, -1.0},
                     {kMeta + "a", -1.0},
                     {"a", -3.0},
                     {"b", -1.0},
                     {"ab", -1.0},
                     {kMeta + "b", -1.5},
                     {"<s>", 0.0},
                     {"\t", -2.0}});
}

TEST(Metaspace, SpacesReplacedAndPrefixAdded) {
    using Prepend = MetaspacePreTokenizer::Prepend;
    struct Case {
        const char* text;
        Prepend prepend;
        bool at_start;
        std::string replaced;
        std::vector<std::string> words;
    };
    const std::string m = kMeta;
    const Case cases[] = {
        {"a b", Prepend::Always, true, m + "a" + m + "b", {m + "a", m + "b"}},
        {"a  b", Prepend::Always, true, m + "a" + m + m + "b", {m + "a", m, m + "b"}},
        {" a", Prepend::Always, true, m + "a", {m + "a"}},  // already starts with the replacement
        {"a ", Prepend::Always, true, m + "a" + m, {m + "a", m}},
        {"", Prepend::Always, true, "", {}},
        {"a	b", Prepend::Always, true, m + "a	b", {m + "a	b"}},
        {"a b", Prepend::Always, false, m + "a" + m + "b", {m + "a", m + "b"}},
        {"a b", Prepend::First, true, m + "a" + m + "b", {m + "a", m + "b"}},
        {"a b", Prepend::First, false, "a" + m + "b", {"a", m + "b"}},
        {"a b", Prepend::Never, true, "a" + m + "b", {"a", m + "b"}},
    };
    for (const Case& c : cases) {
        MetaspacePreTokenizer pre(kMeta, true);
        pre.prepend = c.prepend;
        EXPECT_EQ(pre.tokenize(c.text, c.at_start), c.replaced) << c.text;
        EXPECT_EQ(pre.words(c.text, c.at_start), c.words) << c.text;
        pre.split = false;
        const std::vector<std::string> whole = c.replaced.empty() ? std::vector<std::string>{}
                                                                  : std::vector<std::string>{c.replaced};
        EXPECT_EQ(pre.words(c.text, c.at_start), whole) << c.text;
    }
}

TEST(Unigram, ReadsDocument) {
    T5UniGramTokenizer t(false, toy());
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.pieces.size(), 11u);
    EXPECT_EQ(t.unk_token_id, 2);
    EXPECT_EQ(t.replacement, kMeta);
    EXPECT_TRUE(t.add_prefix_space);
    EXPECT_FLOAT_EQ(t.min_score, -3.0f);
    EXPECT_EQ(t.max_score, FLT_MIN);  // starts at the smallest positive float, above every score here
    EXPECT_GE(t.trie_results_size, 2);  // "▁a" has the prefix "▁"
}

TEST(Unigram, BestSegmentation) {
    T5UniGramTokenizer t(false, toy());
    EXPECT_EQ(t.encode("", nullptr), Ids{});
    EXPECT_EQ(t.encode("a", nullptr), Ids{4});
    // ▁a + b and ▁ + ab both score -2: the path whose last piece starts earlier wins
    EXPECT_EQ(t.encode("ab", nullptr), (Ids{3, 7}));
    EXPECT_EQ(t.encode("a b", nullptr), (Ids{4, 8}));
    EXPECT_EQ(t.encode("a  b", nullptr), t.encode("a b", nullptr));  // the normaliser folds the run
    EXPECT_EQ(t.encode("a ", nullptr), (Ids{4, 3}));                   // a trailing space is a word of its own
    EXPECT_EQ(t.encode(" a", nullptr), Ids{4});
    EXPECT_EQ(t.encode("a\tb", nullptr), (Ids{4, 10, 6}));
    const auto pieces = t.EncodeOptimized(kMeta + "ab");
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].first, kMeta);
    EXPECT_EQ(pieces[1].first, "ab");
}

TEST(Unigram, RunsOfUnknownCharactersAreOneId) {
    T5UniGramTokenizer t(false, toy());
    struct Case {
        const char* text;
        Ids ids;
    };
    const Case cases[] = {
        {"\xF0\x9F\x98\x80", {3, 2}},
        {"a\xC3\xA9\xE6\x97\xA5", {4, 2}},     // two unknown characters, one id
        {"\xC3\xA9" "a\xC3\xA9", {3, 2, 5, 2}},  // a known piece between them keeps them apart
        {"\xE6\x97", {3, 2}},                      // cut sequence: one character up to the end
        {"\xC3\xA9 \xC3\xA9", {3, 2, 3, 2}},     // words are searched one by one
    };
    for (const Case& c : cases) EXPECT_EQ(t.encode(c.text, nullptr), c.ids) << c.text;
    const auto pieces = t.EncodeOptimized(kMeta + "\xC3\xA9\xE6\x97\xA5");
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1].first, "\xC3\xA9\xE6\x97\xA5");
}

TEST(Unigram, ByteFallbackForUnknownRuns) {
    nlohmann::json doc = nlohmann::json::parse(document(
        {{"<pad>", 0.0}, {"</s>", 0.0}, {"<unk>", 0.0}, {kMeta, -1.0}, {"<0xC3>", -5.0}, {"<0xA9>", -5.0}}));
    doc["model"]["byte_fallback"] = true;
    T5UniGramTokenizer t(false, doc.dump());
    EXPECT_EQ(t.encode("\xC3\xA9\xC3\xA9", nullptr), (Ids{3, 4, 5, 4, 5}));
    // a character with a byte that has no piece stays one unknown id
    EXPECT_EQ(t.encode("\xC3\xA8", nullptr), (Ids{3, 2}));
}

TEST(Unigram, SpecialTokens) {
    T5UniGramTokenizer t5(false, toy());
    EXPECT_EQ(t5.encode("a</s>", nullptr), (Ids{4, 1}));
    EXPECT_EQ(t5.encode("<unk><pad>", nullptr), (Ids{2, 0}));
    EXPECT_NE(t5.encode("<s>", nullptr), Ids{9});  // ordinary text for T5
    T5UniGramTokenizer umt5(true, toy());
    EXPECT_EQ(umt5.special_tokens.size(), 4u);
    EXPECT_EQ(umt5.encode("<s>", nullptr), Ids{9});
    EXPECT_EQ(umt5.encode("a<s>a", nullptr), (Ids{4, 9, 4}));  // each text between tokens gets its prefix

    int calls = 0;
    auto cb = [&](std::string& word, Ids& ids) {
        ++calls;
        if (word == "</s>") {
            ids.push_back(99);
            return true;
        }
        return false;
    };
    EXPECT_EQ(t5.encode("a b</s><pad>", cb), (Ids{4, 8, 99, 0}));
    EXPECT_EQ(calls, 2);  // only special tokens reach the callback
}

TEST(Unigram, AddedTokensLongestFirst) {
    nlohmann::json doc = nlohmann::json::parse(toy());
    doc["added_tokens"] = {{{"id", 9}, {"content", "<x>"}}, {{"id", 7}, {"content", "<x>b"}}};
    T5UniGramTokenizer t(false, doc.dump());
    struct Case {
        const char* text;
        Ids ids;
    };
    const Case cases[] = {
        {"<x>", {9}},
        {"a<x>b", {4, 7}},        // the longer token wins where both start
        {"a<x>ba", {4, 7, 4}},
        {"<x<x>", {3, 2, 9}},     // a partial token is text
    };
    for (const Case& c : cases) EXPECT_EQ(t.encode(c.text, nullptr), c.ids) << c.text;
    EXPECT_EQ(t.special_tokens.size(), 5u);
}

TEST(Unigram, EosOnlyFromPadding) {
    T5UniGramTokenizer t(false, toy());
    const Ids ids = t.encode("a", nullptr);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1), 0);
    EXPECT_EQ(t.tokenize("a", nullptr, true, 4, 0, false), (Ids{4, 1, 0, 0}));
}

TEST(Unigram, DecodeToken) {
    T5UniGramTokenizer t(false, document({{"<pad>", 0.0}, {"", -1.0}, {kMeta + "x", -1.0}}));
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.decode_token(-1), "");
    EXPECT_EQ(t.decode_token(3), "");
    EXPECT_EQ(t.decode_token(1), "");  // stored as "<empty_token>"
    EXPECT_EQ(t.pieces[1].first, "<empty_token>");
    EXPECT_EQ(t.decode_token(2), kMeta + "x");
}

TEST(Unigram, Normalize) {
    T5UniGramTokenizer t(false, toy());
    EXPECT_EQ(t.normalize("a   b  c d"), "a b c d");
    EXPECT_EQ(t.normalize("  a\t\tb "), " a\t\tb ");
    // The steps of a sequence run in order; one that is not read is left out.
    const nlohmann::json steps = {
        {"type", "Sequence"},
        {"normalizers",
         {{{"type", "Strip"}, {"strip_left", false}, {"strip_right", true}},
          {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", kMeta}},
          {{"type", "Replace"}, {"pattern", {{"String", "ab"}}}, {"content", "x"}},
          {{"type", "NFKC"}}}}};
    T5UniGramTokenizer seq(false, document({{"a", -1.0}}, 2, true, steps));
    struct Case {
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"a  b \xC2\xA0\t", "a" + kMeta + "b"},
        {"  ab", kMeta + "x"},
        {"a b", "a b"},
        {"abab  ", "xx"},
    };
    for (const Case& c : cases) EXPECT_EQ(seq.normalize(c.in), c.out) << c.in;
    T5UniGramTokenizer none(false, document({{"a", -1.0}}, 2, true, nullptr));
    EXPECT_EQ(none.normalize("a  b "), "a  b ");
}

TEST(Unigram, PrecompiledCharacterMap) {
    // The published T5 normaliser: compatibility folding per character or
    // per short grapheme cluster, then the strip and space-run steps.
    T5UniGramTokenizer t(false);
    ASSERT_EQ(t.status, 0);
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"\xEF\xAC\x81", "fi"},                  // ligature
        {"a\xC2\xA0" "b", "a b"},                // no-break space
        {"\r\n", ""},
        {"\xEF\xBC\xA1\xEF\xBC\x91", "A1"},    // full-width letters and digits
        {"e\xCC\x81", "\xC3\xA9"},              // a cluster composes
        {"\xC2\xA0\xCC\x81x", " x"},            // a cluster with an entry for its first character
        {"x\xE2\x80\x8By", "x y"},
        {"\xE2\x91\xA0", "1"},
        {"\xEF\xBD\xB6\xEF\xBE\x9E", "\xE3\x82\xAB\xE3\x82\x99"},  // half-width ka and sound mark: two characters, not composed
        {"a  b ", "a\xE2\x96\x81" "b"},
    };
    for (const Case& c : cases) EXPECT_EQ(t.normalize(c.in), c.out) << c.in;
}

TEST(Unigram, BadDocuments) {
    struct Case {
        const char* what;
        std::string doc;
        int status;
        size_t pieces;
    };
    nlohmann::json int_score = nlohmann::json::parse(document({{"<pad>", 0.0}, {"a", -1.0}}));
    int_score["model"]["vocab"][1][1] = -1;
    nlohmann::json null_vocab = nlohmann::json::parse(document({}));
    null_vocab["model"]["vocab"] = nullptr;
    nlohmann::json string_vocab = nlohmann::json::parse(document({}));
    string_vocab["model"]["vocab"] = "x";
    const Case cases[] = {
        {"not json", "{nope", 5, 0},
        {"no model", "{\"x\": 1}", 5, 0},
        {"no vocab", "{\"model\": {\"type\": \"Unigram\"}}", 5, 0},
        {"integer score", int_score.dump(), 5, 1},
        {"vocab of a wrong kind", string_vocab.dump(), 5, 0},
        {"null vocab", null_vocab.dump(), 1, 0},
        {"empty vocab", document({}), 1, 0},
    };
    for (const Case& c : cases) {
        T5UniGramTokenizer t(false, c.doc);
        EXPECT_EQ(t.status, c.status) << c.what;
        EXPECT_EQ(t.pieces.size(), c.pieces) << c.what;
        EXPECT_EQ(t.encode("a b", nullptr), Ids{}) << c.what;
        EXPECT_EQ(t.encode("</s>", nullptr), Ids{1}) << c.what;
    }
}

TEST(Unigram, MissingPreTokenizerThrows) {
    try {
        T5UniGramTokenizer t(false, document({{"a", -1.0}}, 2, false));
        FAIL() << "no exception";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be string, but is null"), std::string::npos);
    }
}

TEST(Unigram, PublishedDocuments) {
    // The compiled-in T5 and umT5 documents: the base settings each variant
    // fixes, the document's piece count, and the ids of the special pieces.
    struct Case {
        bool umt5;
        size_t pieces;
        int32_t unk, bos, eos, pad;
        std::vector<std::string> specials;
        size_t added;
        int32_t extra_id_0;
    };
    const Case cases[] = {
        {false, 32100u, 2, 0, 1, 0, {"<pad>", "</s>", "<unk>"}, 103u, 32099},
        {true, 256300u, 3, 2, 1, 0, {"<pad>", "</s>", "<unk>", "<s>"}, 304u, 256299},
    };
    for (const Case& c : cases) {
        T5UniGramTokenizer t(c.umt5);
        ASSERT_EQ(t.status, 0) << c.umt5;
        EXPECT_EQ(t.pieces.size(), c.pieces) << c.umt5;
        EXPECT_EQ(t.unk_token_id, c.unk) << c.umt5;
        EXPECT_EQ(t.bos_token_id, c.bos) << c.umt5;
        EXPECT_EQ(t.eos_token_id, c.eos) << c.umt5;
        EXPECT_EQ(t.pad_token_id, c.pad) << c.umt5;
        // The base list first, then the document's other added tokens.
        ASSERT_EQ(t.special_tokens.size(), c.added) << c.umt5;
        EXPECT_TRUE(std::equal(c.specials.begin(), c.specials.end(), t.special_tokens.begin())) << c.umt5;
        EXPECT_EQ(t.encode("<extra_id_0>", nullptr), Ids{c.extra_id_0}) << c.umt5;
        EXPECT_EQ(t.encode("a<extra_id_0>", nullptr).back(), c.extra_id_0) << c.umt5;
        EXPECT_EQ(t.replacement, kMeta) << c.umt5;
        EXPECT_TRUE(t.add_prefix_space) << c.umt5;
        // Special pieces in the text map to their ids; each piece decodes
        // back to its document text.
        EXPECT_EQ(t.encode("</s>", nullptr), Ids{c.eos}) << c.umt5;
        EXPECT_EQ(t.encode("<unk>", nullptr), Ids{c.unk}) << c.umt5;
        EXPECT_EQ(t.decode_token(c.eos), "</s>") << c.umt5;
        // a typed "<s>" is umT5's BOS id; T5 has no such token and reads it as text
        EXPECT_EQ(t.encode("<s>", nullptr) == Ids{2}, c.umt5) << c.umt5;
        EXPECT_EQ(t.decode_token(c.unk), "<unk>") << c.umt5;
        EXPECT_EQ(t.decode_token(static_cast<int>(c.pieces)), "") << c.umt5;
        // No piece is empty in the published documents.
        for (const auto& p : t.pieces) ASSERT_NE(p.first, "<empty_token>") << c.umt5;
        // Every piece of an ordinary prompt is a vocabulary piece whose text
        // joins back to the pre-tokenized prompt.
        const Ids ids = t.encode("a photo of a cat", nullptr);
        ASSERT_FALSE(ids.empty());
        std::string joined;
        for (int32_t id : ids) joined += t.decode_token(id);
        EXPECT_EQ(joined, kMeta + "a" + kMeta + "photo" + kMeta + "of" + kMeta + "a" + kMeta + "cat") << c.umt5;
    }
}

TEST(Unigram, StandInVocabulary) {
    // A published unigram vocabulary with byte fallback, under the space-run
    // normaliser (its own Unicode normaliser is not one this tokenizer reads).
    nlohmann::json doc = nlohmann::json::parse(read_text_file(std::string(QD_VOCAB_DIR) + "/unigram_standin.json"));
    doc["normalizer"] = kSpaceRuns;
    T5UniGramTokenizer t(false, doc.dump());
    ASSERT_EQ(t.status, 0);
    EXPECT_TRUE(t.byte_fallback);
    EXPECT_EQ(t.unk_token_id, 0);
    EXPECT_EQ(t.pieces.size(), 64256u);
    const Ids one = t.encode("the cat", nullptr);
    EXPECT_EQ(t.encode("the  cat", nullptr), one);
    // a trailing space is a word of its own: the replacement piece alone
    const Ids trailing = t.encode("the cat ", nullptr);
    ASSERT_EQ(trailing.size(), one.size() + 1);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), trailing.begin()));
    EXPECT_EQ(t.decode_token(trailing.back()), kMeta);
    std::string joined;
    for (int32_t id : one) joined += t.decode_token(id);
    EXPECT_EQ(joined, kMeta + "the" + kMeta + "cat");
    // A character without a piece comes out as its bytes' pieces.
    std::string missing;
    for (uint32_t cp = 0xE000; cp < 0xF900 && missing.empty(); ++cp) {
        std::string ch = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
        if (t.EncodeOptimized(ch).size() == 3) missing = ch;
    }
    ASSERT_FALSE(missing.empty());
    const auto pieces = t.EncodeOptimized(missing);
    for (size_t i = 0; i < 3; ++i) {
        char name[8];
        snprintf(name, sizeof(name), "<0x%02X>", static_cast<unsigned char>(missing[i]));
        EXPECT_EQ(pieces[i].first, name);
        EXPECT_EQ(t.decode_token(pieces[i].second), name);
    }
}

}  // namespace
