// Prompt-attention parser and the quotation splitter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "core/tensor/prompt_attention.h"

using sd::WeightedPieces;

namespace {

// Pins down how prompts are split into weighted text pieces and how quoted passages are cut out of
// them. Table tests fix the exact pieces for small inputs, then oversized weights, very long
// prompts and pseudo-random text check that the parser does not throw and adds no text. The
// parser's pieces are also fed to split_quotation_attention, which keeps the weights and cuts
// quoted text into characters. A round bracket multiplies the weight by kUp and a square one by
// kDown.
const float kUp = 1.1f;
const float kDown = 1.0f / 1.1f;

}  // namespace

TEST(PromptAttention, DocumentedCases) {
    struct Case {
        std::string prompt;
        WeightedPieces expect;
    };
    // An unclosed bracket still applies its weight, while a lone closing one is plain text. BREAK
    // becomes its own piece with the marker weight -1; it may follow a letter directly, but a
    // letter right after it makes it ordinary text. Of a malformed number only the leading part
    // counts, so 1.2.3 gives 1.2.
    const Case cases[] = {
        {"a (b) c", {{"a ", 1.0f}, {"b", kUp}, {" c", 1.0f}}},
        {"[a]", {{"a", kDown}}},
        {"(a:1.5)", {{"a", 1.5f}}},
        {"((a))", {{"a", kUp * kUp}}},
        {"(a", {{"a", kUp}}},
        {"a)", {{"a)", 1.0f}}},
        {"a]", {{"a]", 1.0f}}},
        {"a:1.5)", {{"a", 1.0f}}},
        {"a BREAK b", {{"a ", 1.0f}, {"BREAK", -1.0f}, {" b", 1.0f}}},
        {"xBREAK y", {{"x", 1.0f}, {"BREAK", -1.0f}, {" y", 1.0f}}},
        {"BREAKx", {{"BREAKx", 1.0f}}},
        {"aBc", {{"aBc", 1.0f}}},
        {"\\(a\\)", {{"(a\\)", 1.0f}}},
        {"\\[x\\] \\\\ \\y", {{"\\[x\\] \\\\ \\y", 1.0f}}},
        {"", {{"", 1.0f}}},
        {"(a BREAK)", {{"a ", kUp}, {"BREAK", -1.0f}}},
        {"(a:1.2.3)", {{"a", 1.2f}}},
        {"(a:-0.5) b", {{"a", -0.5f}, {" b", 1.0f}}},
        {"a: b", {{"a: b", 1.0f}}},
        {"[(a) b]", {{"a", kUp * kDown}, {" b", kDown}}},
        {"(a[b", {{"a", kUp}, {"b", kUp * kDown}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        // Weights are compared exactly, so expected values are written as the products of kUp and
        // kDown and not as rounded decimals.
        EXPECT_EQ(sd::parse_prompt_attention(c.prompt), c.expect);
    }
}

TEST(PromptAttention, BadWeightsNeverThrow) {
    // Weights that do not convert (no digit) or do not fit a float close
    // the bracket like ')'.
    const std::string huge(60, '9');
    // Equals 1e-81, below the smallest positive float of roughly 1.4e-45.
    const std::string tiny = "0." + std::string(80, '0') + "1";
    const std::string cases[] = {"(a:.)", "(a:-.)", "(a:" + huge + ")", "(a:" + tiny + ")"};
    for (const auto& p : cases) {
        SCOPED_TRACE(p);
        WeightedPieces r;
        EXPECT_NO_THROW(r = sd::parse_prompt_attention(p));
        // The colon and the failed number must vanish from the text, which leaves only "a".
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].first, "a");
        EXPECT_EQ(r[0].second, kUp);
    }
}

TEST(PromptAttention, VeryLongPrompts) {
    // 100,000 characters of several shapes: no stack overflow, every
    // character accounted for.
    const size_t n = 100000;
    std::string plain;
    while (plain.size() < n) plain += "a photo of a cat, ";
    // 50,000 levels deep and without any text, so the expected character count is 0.
    std::string nested = std::string(n / 2, '(') + std::string(n / 2, ')');
    std::string alternating;
    while (alternating.size() < n) alternating += "(a";
    // Mixes real BREAK words with single B letters and colons that lead to nothing.
    std::string breaks;
    while (breaks.size() < n) breaks += "x BREAK BxB:";
    for (const std::string* p : {&plain, &nested, &alternating, &breaks}) {
        WeightedPieces r;
        ASSERT_NO_THROW(r = sd::parse_prompt_attention(*p));
        size_t text_chars = 0;
        for (const auto& piece : r) text_chars += piece.first.size();
        size_t expect = 0;
        // Only brackets are consumed in these prompts. The letters of BREAK still count, because
        // they come back as the text of their own piece.
        for (char c : *p) expect += (c != '(' && c != ')');
        EXPECT_EQ(text_chars, expect);
    }
    // Unclosed brackets compound until the weight reaches its bound; the
    // bounded pieces then share one weight and merge.
    auto r = sd::parse_prompt_attention(alternating);
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0].second, kUp);
    EXPECT_EQ(r[1].second, kUp * kUp);
    EXPECT_EQ(r.back().second, sd::kMaxWeight);
}

TEST(SplitQuotation, Segments) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, bool>> expect;
    };
    // A quote inside a word, as in don't, opens nothing, and an opener without its partner stays
    // unquoted. In the curly single-quote case a second opener restarts the passage. The literals
    // there are split because a and b are hex digits and would otherwise extend the escape before
    // them.
    const Case cases[] = {
        {"say \"hi\" now", {{"say ", false}, {"\"hi\"", true}, {" now", false}}},
        {"don't stop", {{"don't stop", false}}},
        {"'ok' then", {{"'ok'", true}, {" then", false}}},
        {"it's 'fine' isn't it", {{"it's ", false}, {"'fine'", true}, {" isn't it", false}}},
        {"\xE2\x80\x9Chi\xE2\x80\x9D!", {{"\xE2\x80\x9Chi\xE2\x80\x9D", true}, {"!", false}}},
        {"\xE2\x80\x9Cunclosed", {{"\xE2\x80\x9Cunclosed", false}}},
        {"\xE2\x80\x98" "a \xE2\x80\x98" "b\xE2\x80\x99", {{"\xE2\x80\x98" "a ", false}, {"\xE2\x80\x98" "b\xE2\x80\x99", true}}},
        {"end\"", {{"end\"", false}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto segs = sd::split_quotation(c.text);
        // Copies the segments into pairs, which can be compared with the table directly.
        std::vector<std::pair<std::string, bool>> got;
        for (const auto& s : segs) got.emplace_back(s.text, s.quoted);
        EXPECT_EQ(got, c.expect);
    }
}

TEST(SplitQuotation, AttentionSplitsQuotedCharacters) {
    auto r = sd::split_quotation_attention({{"say \"hi\" now", 2.0f}});
    WeightedPieces expect = {{"say ", 2.0f}, {"\"", 2.0f}, {"h", 2.0f}, {"i", 2.0f}, {"\"", 2.0f}, {" now", 2.0f}};
    EXPECT_EQ(r, expect);
    // The parser returns one empty piece for an empty prompt, and the splitter drops it.
    EXPECT_TRUE(sd::split_quotation_attention(sd::parse_prompt_attention("")).empty());
    // The accented letter takes two UTF-8 bytes and must stay in one piece; splitting by bytes
    // would break it.
    auto u = sd::split_quotation_attention({{"'\xC3\xA9t\xC3\xA9'", 1.0f}, {"", 3.0f}, {"x", 0.5f}});
    WeightedPieces uexpect = {{"'", 1.0f}, {"\xC3\xA9", 1.0f}, {"t", 1.0f}, {"\xC3\xA9", 1.0f}, {"'", 1.0f}, {"x", 0.5f}};
    EXPECT_EQ(u, uexpect);
}

TEST(PromptAttention, RandomTextNeverThrows) {
    // Random prompts over the parser's special characters: no exception, no
    // text invented.
    const std::string alphabet = "()[]:\\B.1-+ aREAK\"'9";
    // The fixed seed makes the same prompts on each run, so a failure can be repeated.
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        // Drops the low 8 bits, which repeat with short periods in a generator modulo 2^32.
        return state >> 8;
    };
    for (int i = 0; i < 3000; ++i) {
        std::string p;
        // Lengths run from 0 to 39, so empty prompts are covered too.
        const size_t len = next() % 40;
        for (size_t k = 0; k < len; ++k) p += alphabet[next() % alphabet.size()];
        WeightedPieces r;
        ASSERT_NO_THROW(r = sd::parse_prompt_attention(p)) << p;
        size_t chars = 0;
        for (const auto& piece : r) chars += piece.first.size();
        // Brackets and weights are removed from the text, so the total may shrink but must not
        // exceed the input.
        EXPECT_LE(chars, p.size()) << p;
        ASSERT_NO_THROW(sd::split_quotation_attention(r)) << p;
    }
}
