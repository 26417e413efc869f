#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reference_fixture.h"
#include "tokenizers/t5_unigram_tokenizer.h"

namespace {

using Ids = std::vector<int32_t>;
const std::string kMeta = "\xE2\x96\x81";

// A small document in the published layout.
std::string document(const std::vector<std::pair<std::string, double>>& vocab, int unk_id = 2,
                     bool with_pre_tokenizer = true) {
    nlohmann::json doc;
    doc["version"] = "1.0";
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

TEST(Metaspace, FieldsSeparatedBySingleSpaces) {
    MetaspacePreTokenizer pre(kMeta, true);
    const std::pair<const char*, std::string> cases[] = {
        {"a b", kMeta + "a" + kMeta + "b"},
        {"a  b", kMeta + "a" + kMeta + kMeta + "b"},
        {" a", kMeta + kMeta + "a"},
        {"a ", kMeta + "a"},
        {"a  ", kMeta + "a" + kMeta},
        {"", kMeta},
        {"a\tb", kMeta + "a\tb"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(pre.tokenize(in), out) << in;
    MetaspacePreTokenizer no_prefix(kMeta, false);
    EXPECT_EQ(no_prefix.tokenize("a b"), "a" + kMeta + "b");
    EXPECT_EQ(no_prefix.tokenize(""), "");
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
    EXPECT_EQ(t.encode("", nullptr), Ids{3});
    EXPECT_EQ(t.encode("a", nullptr), Ids{4});
    // ▁a + b and ▁ + ab both score -2: the path whose last piece starts earlier wins
    EXPECT_EQ(t.encode("ab", nullptr), (Ids{3, 7}));
    EXPECT_EQ(t.encode("a b", nullptr), (Ids{4, 8}));
    EXPECT_EQ(t.encode("a  b", nullptr), t.encode("a b", nullptr));
    EXPECT_EQ(t.encode("a ", nullptr), t.encode("a", nullptr));
    EXPECT_EQ(t.encode(" a", nullptr), (Ids{3, 4}));
    EXPECT_EQ(t.encode("a\tb", nullptr), (Ids{4, 10, 6}));
    const auto pieces = t.EncodeOptimized(kMeta + "ab");
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].first, kMeta);
    EXPECT_EQ(pieces[1].first, "ab");
}

TEST(Unigram, UnknownCharactersAreOneIdEach) {
    T5UniGramTokenizer t(false, toy());
    EXPECT_EQ(t.encode("\xF0\x9F\x98\x80", nullptr), (Ids{3, 2}));
    EXPECT_EQ(t.encode("a\xC3\xA9\xE6\x97\xA5", nullptr), (Ids{4, 2, 2}));
    EXPECT_EQ(t.encode("\xE6\x97", nullptr), (Ids{3, 2}));  // cut sequence: one character up to the end
}

TEST(Unigram, SpecialTokens) {
    T5UniGramTokenizer t5(false, toy());
    EXPECT_EQ(t5.encode("a</s>", nullptr), (Ids{4, 1}));
    EXPECT_EQ(t5.encode("<unk><pad>", nullptr), (Ids{2, 0}));
    EXPECT_NE(t5.encode("<s>", nullptr), Ids{});  // ordinary text for T5
    T5UniGramTokenizer umt5(true, toy());
    EXPECT_EQ(umt5.special_tokens.size(), 4u);
    EXPECT_EQ(umt5.encode("<s>", nullptr), Ids{});
    EXPECT_EQ(umt5.encode("a<s>a", nullptr), (Ids{4, 4}));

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
    };
    const Case cases[] = {
        {false, 32100u, 2, 0, 1, 0, {"<pad>", "</s>", "<unk>"}},
        {true, 256300u, 3, 2, 1, 0, {"<pad>", "</s>", "<unk>", "<s>"}},
    };
    for (const Case& c : cases) {
        T5UniGramTokenizer t(c.umt5);
        ASSERT_EQ(t.status, 0) << c.umt5;
        EXPECT_EQ(t.pieces.size(), c.pieces) << c.umt5;
        EXPECT_EQ(t.unk_token_id, c.unk) << c.umt5;
        EXPECT_EQ(t.bos_token_id, c.bos) << c.umt5;
        EXPECT_EQ(t.eos_token_id, c.eos) << c.umt5;
        EXPECT_EQ(t.pad_token_id, c.pad) << c.umt5;
        EXPECT_EQ(t.special_tokens, c.specials) << c.umt5;
        EXPECT_EQ(t.replacement, kMeta) << c.umt5;
        EXPECT_TRUE(t.add_prefix_space) << c.umt5;
        // Special pieces in the text map to their ids; each piece decodes
        // back to its document text.
        EXPECT_EQ(t.encode("</s>", nullptr), Ids{c.eos}) << c.umt5;
        EXPECT_EQ(t.encode("<unk>", nullptr), Ids{c.unk}) << c.umt5;
        EXPECT_EQ(t.decode_token(c.eos), "</s>") << c.umt5;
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
    const std::string doc = read_text_file(std::string(QD_VOCAB_DIR) + "/unigram_standin.json");
    ASSERT_FALSE(doc.empty());
    T5UniGramTokenizer t(false, doc);
    ASSERT_EQ(t.status, 0);
    EXPECT_EQ(t.unk_token_id, 0);
    EXPECT_EQ(t.pieces.size(), 64256u);
    const Ids one = t.encode("the cat", nullptr);
    EXPECT_EQ(t.encode("the  cat", nullptr), one);
    EXPECT_EQ(t.encode("the cat ", nullptr), one);
    EXPECT_EQ(t.encode("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", nullptr).size(), 3u);  // ▁ + two UNK
    std::string joined;
    for (int32_t id : one) joined += t.decode_token(id);
    EXPECT_EQ(joined, kMeta + "the" + kMeta + "cat");
}

}  // namespace
