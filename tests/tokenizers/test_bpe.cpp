/*
 * Checks BPETokenizer on tables small enough to work out by hand. One helper gives an empty
 * tokenizer with the byte mapping off, the other a byte-level toy with four text pieces, two merge
 * rules and one special token. The first tests cover the static helpers and bpe() alone, the next
 * ones encode() with special tokens, a word callback, byte fallback and normalization. The last
 * group changes tables, flags or the special-token list between encode() calls on the same object,
 * so the order of the calls inside those tests is what they test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/platform/util.h"
#include "tokenizers/bpe_tokenizer.h"

namespace {

std::vector<std::u32string> u32(std::initializer_list<const char*> items) {
    std::vector<std::u32string> out;
    for (const char* s : items) out.push_back(utf8_to_utf32(s));
    return out;
}

// 188 bytes stand for themselves and the other 68 take code points from 0x100 upwards in byte
// order. Bytes 0 to 32 come first, so a space is 0x100 + 32 = 0x120; 127 is next with 0x121, and
// 160 and 173 close the row with 0x142 and 0x143.
TEST(BytesToUnicode, Gpt2Table) {
    const auto pairs = BPETokenizer::bytes_to_unicode();
    ASSERT_EQ(pairs.size(), 256u);
    std::map<int, char32_t> m;
    std::set<char32_t> targets;
    for (const auto& [b, s] : pairs) {
        ASSERT_EQ(s.size(), 1u);
        m[b] = s[0];
        targets.insert(s[0]);
    }
    EXPECT_EQ(targets.size(), 256u);
    EXPECT_EQ(m[' '], 0x120u);
    EXPECT_EQ(m['\n'], 0x10Au);
    EXPECT_EQ(m[0], 0x100u);
    EXPECT_EQ(m[33], 0x21u);
    EXPECT_EQ(m[127], 0x121u);
    EXPECT_EQ(m[160], 0x142u);
    EXPECT_EQ(m[173], 0x143u);
    // The list order counts too: the self-mapped bytes fill indexes 0 to 187, ending with byte
    // 255, and the remapped ones start at index 188 with byte 0.
    EXPECT_EQ(pairs[0].first, 33);
    EXPECT_EQ(pairs[187].first, 255);
    EXPECT_EQ(pairs[188].first, 0);
}

// A piece counts once its separator has been seen, so "cd" without a newline is lost, while the
// empty piece between two newlines is kept.
TEST(SplitUtf32, DropsUnterminatedLastLine) {
    EXPECT_EQ(BPETokenizer::split_utf32("ab\ncd\n"), u32({"ab", "cd"}));
    EXPECT_EQ(BPETokenizer::split_utf32("ab\ncd"), u32({"ab"}));
    EXPECT_TRUE(BPETokenizer::split_utf32("").empty());
    EXPECT_EQ(BPETokenizer::split_utf32("a\n\nb\n"), u32({"a", "", "b"}));
    EXPECT_EQ(BPETokenizer::split_utf32("x,y,", U','), u32({"x", "y"}));
}

BPETokenizer char_level() {
    BPETokenizer t;
    t.byte_level = false;
    return t;
}

TEST(Bpe, NoMergesGivesCodepointsWithSuffixOnLast) {
    BPETokenizer t = char_level();
    // The suffix becomes part of the last symbol instead of a symbol of its own, so a merge rule
    // for a word end has to spell it out. A single code point is also the last one.
    t.end_of_word_suffix = "</w>";
    EXPECT_EQ(t.bpe(U"abc"), u32({"a", "b", "c</w>"}));
    EXPECT_EQ(t.bpe(U"a"), u32({"a</w>"}));
    EXPECT_THROW(t.bpe(U""), std::out_of_range);
}

TEST(Bpe, MergesByRankAllOccurrencesWithoutOverlap) {
    BPETokenizer t = char_level();
    t.merge_ranks[{U"a", U"b"}] = 0;
    EXPECT_EQ(t.bpe(U"abab"), u32({"ab", "ab"}));
    t.merge_ranks[{U"x", U"x"}] = 1;
    // The scan goes from left to right and a merged symbol is not reused in the same pass: the
    // first two x join and the third is left over.
    EXPECT_EQ(t.bpe(U"xxx"), u32({"xx", "x"}));
    // lower rank first: (b, c) before (a, b)
    BPETokenizer r = char_level();
    r.merge_ranks[{U"b", U"c"}] = 0;
    r.merge_ranks[{U"a", U"b"}] = 1;
    // If (a, b) went first, "abc" would stop at "ab", "c", because the rule that finishes the word
    // expects "bc" on its right side. In "abd" the pair (b, c) does not occur, so rank 1 applies.
    r.merge_ranks[{U"a", U"bc"}] = 2;
    EXPECT_EQ(r.bpe(U"abc"), u32({"abc"}));
    EXPECT_EQ(r.bpe(U"abd"), u32({"ab", "d"}));
}

// A space is U+0120 in the byte alphabet, so " hi" merges in two steps to id 4. There is no rule
// for (h, i), so a "hi" without a space stays as ids 2 and 3.
BPETokenizer byte_level_toy() {
    BPETokenizer t;
    for (const auto& [b, s] : BPETokenizer::bytes_to_unicode()) {
        t.byte_to_unicode[b] = s;
        t.unicode_to_byte[s] = b;
    }
    t.token_to_id[U"\u0120"] = 1;
    t.token_to_id[U"h"] = 2;
    t.token_to_id[U"i"] = 3;
    t.token_to_id[U"\u0120hi"] = 4;
    t.token_to_id[U"<sp>"] = 9;
    t.merge_ranks[{U"\u0120", U"h"}] = 0;
    t.merge_ranks[{U"\u0120h", U"i"}] = 1;
    t.unk_token_id = 77;
    t.special_tokens = {"<sp>"};
    // Built last, as the inverse of the finished token_to_id; decode_token() needs an entry here
    // for a token that a test adds later.
    for (const auto& [tok, id] : t.token_to_id) t.id_to_token[id] = tok;
    return t;
}

TEST(Encode, ByteLevelWordsAndSpecials) {
    BPETokenizer t = byte_level_toy();
    EXPECT_EQ(t.encode("hi hi", nullptr), (std::vector<int32_t>{2, 3, 4}));
    EXPECT_EQ(t.encode("hi<sp>hi", nullptr), (std::vector<int32_t>{2, 3, 9, 2, 3}));
    EXPECT_EQ(t.encode("", nullptr), std::vector<int32_t>{});
    // x is in the byte alphabet but has no id of its own, so it becomes unk_token_id.
    EXPECT_EQ(t.encode("x", nullptr), (std::vector<int32_t>{77}));
    EXPECT_EQ(t.decode_token(4), "\xC4\xA0hi");  // U+0120, not a space
    EXPECT_THROW(t.decode_token(1234), std::out_of_range);
}

TEST(Encode, CallbackTakesWordsAndSpecials) {
    BPETokenizer t = byte_level_toy();
    std::vector<std::string> seen;
    // Returning true ends the handling of the word, and what the callback put in ids is its whole
    // output. Returning false lets encoding go on with the word as it now stands, since it is
    // passed by reference.
    auto cb = [&](std::string& word, std::vector<int32_t>& ids) {
        seen.push_back(word);
        if (word == "<sp>") return true;  // suppress the special's id
        if (word == " hi") {
            ids.push_back(500);
            return true;
        }
        if (word == "i") word = "h";  // handled in its changed form
        return false;
    };
    EXPECT_EQ(t.encode("hi<sp> hi", cb), (std::vector<int32_t>{2, 3, 500}));
    EXPECT_EQ(seen, (std::vector<std::string>{"hi", "<sp>", " hi"}));
    seen.clear();
    // The callback turns "i" into "h", so the result is 2 instead of 3.
    EXPECT_EQ(t.encode("i", cb), (std::vector<int32_t>{2}));
}

TEST(Encode, MissingSpecialGetsIdZeroAndIsEntered) {
    BPETokenizer t = byte_level_toy();
    t.special_tokens.push_back("<new>");
    EXPECT_EQ(t.encode("<new>", nullptr), (std::vector<int32_t>{0}));
    EXPECT_EQ(t.token_to_id.at(U"<new>"), 0);
}

TEST(Encode, ByteFallbackForMissingPieces) {
    BPETokenizer t = char_level();
    t.byte_fallback = true;
    t.unk_token_id = 3;
    t.token_to_id[U"a"] = 10;
    t.token_to_id[U"<0xC3>"] = 20;
    t.token_to_id[U"<0xA9>"] = 21;
    // é (C3 A9) has byte tokens; ü (C3 BC) misses its second one
    EXPECT_EQ(t.encode("a\xC3\xA9", nullptr), (std::vector<int32_t>{10, 20, 21}));
    // Fallback decides byte by byte: C3 gives 20 and BC, without a token, gives the unknown id.
    // With fallback off the whole character gives one unknown id, not one per byte.
    EXPECT_EQ(t.encode("\xC3\xBC", nullptr), (std::vector<int32_t>{20, 3}));
    t.byte_fallback = false;
    EXPECT_EQ(t.encode("\xC3\xA9", nullptr), (std::vector<int32_t>{3}));
}

TEST(Encode, NormalizeBeforeOrAfterSplit) {
    struct Upper : BPETokenizer {
        // Turning x into h makes the order of normalizing and splitting visible in the ids.
        std::string normalize(const std::string& text) const override {
            std::string out = text;
            for (char& c : out) if (c == 'x') c = 'h';
            return out;
        }
    };
    Upper t;
    BPETokenizer base = byte_level_toy();
    t.byte_to_unicode = base.byte_to_unicode;
    t.token_to_id = base.token_to_id;
    t.merge_ranks = base.merge_ranks;
    t.special_tokens = {"<sx>"};
    t.token_to_id[U"<sh>"] = 40;
    t.token_to_id[U"<sx>"] = 41;
    t.special_tokens.push_back("<sh>");
    t.normalize_before_split = false;
    // "<sx>" is cut out of the raw text and keeps id 41; just the "xi" around it is normalized to
    // "hi". With the flag on, the text is already "hi<sh>" when the cuts are made, which gives 40.
    EXPECT_EQ(t.encode("xi<sx>", nullptr), (std::vector<int32_t>{2, 3, 41}));
    t.normalize_before_split = true;
    EXPECT_EQ(t.encode("xi<sx>", nullptr), (std::vector<int32_t>{2, 3, 40}));
}

// Words are merged once and remembered; what is remembered must follow the
// tables and flags the tokenizer encodes with, and a copy must not carry the
// memory of the tokenizer it was copied from.
TEST(Encode, RememberedWordsFollowTheTables) {
    BPETokenizer t = byte_level_toy();
    ASSERT_EQ(t.encode("hi hi", nullptr), (std::vector<int32_t>{2, 3, 4}));
    // a new rule and token for "hi"
    t.token_to_id[U"hi"] = 5;
    t.id_to_token[5] = U"hi";
    // Rank 2 is behind the two older rules, so " hi" still joins U+0120 with h first and ends as
    // id 4, while the bare "hi" now becomes 5.
    t.merge_ranks[{U"h", U"i"}] = 2;
    EXPECT_EQ(t.encode("hi hi", nullptr), (std::vector<int32_t>{5, 4}));

    // a copy whose existing token changes its id in place (no table grows)
    BPETokenizer copy = t;
    copy.token_to_id[U"hi"] = 6;
    EXPECT_EQ(copy.encode("hi", nullptr), (std::vector<int32_t>{6}));
    // The change stays in the copy: the original answers from its own table.
    EXPECT_EQ(t.encode("hi", nullptr), (std::vector<int32_t>{5}));

    // flags: byte fallback switched off after the word was merged with it
    BPETokenizer c = char_level();
    c.byte_fallback = true;
    c.unk_token_id = 3;
    c.token_to_id[U"<0xC3>"] = 20;
    c.token_to_id[U"<0xA9>"] = 21;
    ASSERT_EQ(c.encode("\xC3\xA9", nullptr), (std::vector<int32_t>{20, 21}));
    c.byte_fallback = false;
    EXPECT_EQ(c.encode("\xC3\xA9", nullptr), (std::vector<int32_t>{3}));
    c.byte_fallback = true;
    // Drops the remembered words explicitly, so the character is merged afresh under the flag as
    // it is now.
    c.forget_merged_words();
    EXPECT_EQ(c.encode("\xC3\xA9", nullptr), (std::vector<int32_t>{20, 21}));
}

// The word callback (textual inversion, weights) sees every word, also one
// that is already remembered, and may still claim it.
TEST(Encode, CallbackSeesRememberedWords) {
    BPETokenizer t = byte_level_toy();
    std::vector<std::string> seen;
    // Captured by reference, so one callback serves all passes and each pass sets its behaviour
    // anew.
    bool claim = false;
    auto cb = [&](std::string& word, std::vector<int32_t>& ids) {
        seen.push_back(word);
        if (claim && word == " hi") {
            ids.push_back(500);
            return true;
        }
        return false;
    };
    struct Pass {
        bool claim;
        std::vector<int32_t> ids;
    };
    // The order of the passes matters. The first one meets the words for the first time, the
    // second meets them again, the third claims both " hi", and the fourth shows that the claimed
    // 500 was not remembered as the word's result.
    const std::vector<Pass> passes = {{false, {2, 3, 4, 4}}, {false, {2, 3, 4, 4}}, {true, {2, 3, 500, 500}},
                                      {false, {2, 3, 4, 4}}};
    for (size_t i = 0; i < passes.size(); ++i) {
        seen.clear();
        claim = passes[i].claim;
        EXPECT_EQ(t.encode("hi hi hi", cb), passes[i].ids) << "pass " << i;
        EXPECT_EQ(seen, (std::vector<std::string>{"hi", " hi", " hi"})) << "pass " << i;
    }
}

// The special-token cuts follow the list when it grows or is replaced after
// an encode, also by a list of the same length in the same storage.
TEST(Encode, SpecialTokenListChangedAfterEncode) {
    BPETokenizer t = byte_level_toy();
    t.token_to_id[U"<a>"] = 12;
    t.token_to_id[U"<b>"] = 13;
    // "<a>" has an id but is not in special_tokens yet, so it is encoded as text. This call also
    // has to come before the list changes, so that there is an earlier state that could go stale.
    const std::vector<int32_t> plain = t.encode("hi<a>", nullptr);
    ASSERT_EQ(std::count(plain.begin(), plain.end(), 12), 0);
    t.add_special_token("<a>");
    EXPECT_EQ(t.encode("hi<a><sp>", nullptr), (std::vector<int32_t>{2, 3, 12, 9}));
    t.special_tokens = {"<b>", "<a>"};  // same length, first entry replaced
    EXPECT_EQ(t.encode("hi<b><sp>", nullptr).front(), 2);
    EXPECT_EQ(t.encode("<b>", nullptr), (std::vector<int32_t>{13}));
    // "<sp>" still has id 9 in token_to_id, but being out of the list it is no longer cut out
    // whole.
    EXPECT_NE(t.encode("<sp>", nullptr), (std::vector<int32_t>{9}));
    t.special_tokens.clear();
    EXPECT_NE(t.encode("<b>", nullptr), (std::vector<int32_t>{13}));
}

}  // namespace
