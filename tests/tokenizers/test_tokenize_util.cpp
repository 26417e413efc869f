#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tokenizers/tokenize_util.h"

namespace {

std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out += "|";
        out += words[i];
    }
    return out;
}

struct SplitCase {
    const char* text;
    const char* words;  // joined with '|'
};

// Readable test names (the default prints the raw bytes of the record).
void PrintTo(const SplitCase& c, std::ostream* os) {
    static const char* hex = "0123456789abcdef";
    if (c.text[0] == '\0') {
        *os << "(empty)";
    }
    for (const char* p = c.text; *p != '\0'; ++p) {
        const unsigned char b = static_cast<unsigned char>(*p);
        if (b >= 0x80 || b < 0x20 || b == '"' || b == '\\') {
            *os << "\\x" << hex[b >> 4] << hex[b & 15];
        } else {
            *os << *p;
        }
    }
}

class TokenSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(TokenSplit, CutsWords) {
    const SplitCase& c = GetParam();
    EXPECT_EQ(join_words(token_split(c.text)), c.words) << "text: " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenSplit,
    ::testing::Values(SplitCase{"Hello world!", "Hello| world|!"},
                      SplitCase{"I'M here", "I|'M| here"},
                      SplitCase{"we'll they've", "we|'ll| they|'ve"},
                      SplitCase{"I'd go", "I|'d| go"},
                      SplitCase{"x'dog", "x|'d|og"},
                      SplitCase{"'x", "'x"},
                      SplitCase{"price: 1234", "price|:| |1|2|3|4"},
                      SplitCase{"a  b", "a| | b"},
                      SplitCase{" !x", " !|x"},
                      SplitCase{"!!!\n\nx", "!!!\n\n|x"},
                      SplitCase{"end.\n\nNext", "end|.\n\n|Next"},
                      SplitCase{"hello\nworld", "hello|\n|world"},
                      SplitCase{"a\xC2\xA0" "b", "a|\xC2\xA0" "b"},
                      SplitCase{"\xE3\x80\x80!", "\xE3\x80\x80|!"},
                      SplitCase{"1st", "1|st"},
                      SplitCase{"a'", "a|'"},
                      SplitCase{"", ""},
                      SplitCase{"\x80", ""},
                      SplitCase{"ab\xE4\xB8", "ab"},
                      SplitCase{"caf\xC3\xA9 ok", "caf\xC3\xA9| ok"},
                      SplitCase{"\n  x", "\n| | x"},
                      SplitCase{"a \tb", "a| |\tb"},
                      SplitCase{" \xC2\xBE", " |\xC2\xBE"},
                      SplitCase{"x\xD9\xA0", "x|\xD9\xA0"},
                      SplitCase{"\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80",
                                "\xE0\xA4\xB9|\xE0\xA4\xBF\xE0\xA4\xA8|\xE0\xA5\x8D\xE0\xA4\xA6|\xE0\xA5\x80"},
                      SplitCase{"it\xC5\xBF'\xC5\xBF", "it\xC5\xBF|'\xC5\xBF"},
                      SplitCase{"a \n\n b", "a| \n\n| b"},
                      SplitCase{"x  ", "x|  "},
                      SplitCase{";\n/", ";\n|/"}));

struct PatternCase {
    WordPattern pattern;
    const char* text;
    const char* words;  // joined with '|'
};

void PrintTo(const PatternCase& c, std::ostream* os) {
    *os << (c.pattern == WordPattern::kMistral ? "mistral:" : "gpt-oss:");
    PrintTo(SplitCase{c.text, c.words}, os);
}

class PatternSplit : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternSplit, CutsWords) {
    const PatternCase& c = GetParam();
    EXPECT_EQ(join_words(token_split(c.text, c.pattern)), c.words) << "text: " << c.text;
}

// The case-aware patterns: a run of capitals ends before a capital that
// starts a lower-case run only through backtracking; marks count on both
// sides; GPT-OSS attaches contractions and groups digits by three.
INSTANTIATE_TEST_SUITE_P(
    Table, PatternSplit,
    ::testing::Values(PatternCase{WordPattern::kMistral, "HelloWorld", "Hello|World"},
                      PatternCase{WordPattern::kMistral, "ABCdef", "ABCdef"},
                      PatternCase{WordPattern::kMistral, "helloWORLD", "hello|WORLD"},
                      PatternCase{WordPattern::kMistral, "I'M", "I|'M"},
                      PatternCase{WordPattern::kMistral, "don't", "don|'t"},
                      PatternCase{WordPattern::kMistral, "2024", "2|0|2|4"},
                      PatternCase{WordPattern::kMistral, ";\n/", ";\n/"},
                      PatternCase{WordPattern::kMistral, "a /\n/b", "a| /\n/|b"},
                      PatternCase{WordPattern::kMistral,
                                  "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80",
                                  "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80"},
                      PatternCase{WordPattern::kMistral, "\xCC\x81", "\xCC\x81"},
                      PatternCase{WordPattern::kMistral, " \xCC\x81x", " \xCC\x81x"},
                      PatternCase{WordPattern::kGptOss, "2024", "202|4"},
                      PatternCase{WordPattern::kGptOss, "ISO 100", "ISO| |100"},
                      PatternCase{WordPattern::kGptOss, "85mm", "85|mm"},
                      PatternCase{WordPattern::kGptOss, "don't", "don't"},
                      PatternCase{WordPattern::kGptOss, "I'M here", "I'M| here"},
                      PatternCase{WordPattern::kGptOss, "WE'LL", "WE'LL"},
                      PatternCase{WordPattern::kGptOss, "x'y", "x|'y"},
                      PatternCase{WordPattern::kGptOss, "a  b", "a| | b"}));

TEST(CodepointClasses, MatchTables) {
    EXPECT_TRUE(is_letter(0x41));
    EXPECT_TRUE(is_letter(0xAA));
    EXPECT_TRUE(is_letter(0x33479));
    EXPECT_TRUE(is_letter(0x30000));
    EXPECT_FALSE(is_letter(0x3134B));
    EXPECT_FALSE(is_letter(0x30));
    EXPECT_FALSE(is_letter(0x5B));
    EXPECT_FALSE(is_letter(0xFFFFFFFFu));
    EXPECT_TRUE(is_number('0'));
    EXPECT_TRUE(is_number('9'));
    EXPECT_FALSE(is_number(0x0660));  // Arabic-Indic digit zero is not a number here
    EXPECT_TRUE(is_space(0xA0));
    EXPECT_TRUE(is_space(0x3000));
    EXPECT_TRUE(is_space(0x200A));
    EXPECT_FALSE(is_space(0x85));
    EXPECT_FALSE(is_space(0x2028));
    EXPECT_FALSE(is_space(0x2029));
}

TEST(CodepointClasses, LetterTableCountsAllLetters) {
    size_t letters = 0;
    for (uint32_t cp = 0; cp < 0x110000; ++cp) letters += is_letter(cp) ? 1 : 0;
    EXPECT_EQ(letters, 145672u);
}

TEST(Utf8, LenientDecodingAndEncoding) {
    EXPECT_EQ(utf8_to_codepoints("a\xC3\xA9"), (std::vector<uint32_t>{'a', 0xE9}));
    EXPECT_EQ(utf8_to_codepoints("\x80" "a\xFF"), (std::vector<uint32_t>{'a'}));
    EXPECT_EQ(utf8_to_codepoints("a\xF0\x9F\x98"), (std::vector<uint32_t>{'a'}));
    EXPECT_EQ(utf8_to_codepoints("\xF0\x9F\x98\x80"), (std::vector<uint32_t>{0x1F600}));
    for (uint32_t cp : {0x24u, 0xA2u, 0x20ACu, 0x10348u, 0x7FFu, 0x800u, 0xFFFFu}) {
        EXPECT_EQ(utf8_to_codepoints(codepoint_to_utf8(cp)), std::vector<uint32_t>{cp});
    }
    EXPECT_EQ(codepoint_to_utf8(0x20AC), "\xE2\x82\xAC");
    EXPECT_EQ(str_to_lower("ABC\xC3\x89z"), "abc\xC3\x89z");
}

TEST(Utf8, StartsWith) {
    std::vector<uint32_t> t{1, 2, 3};
    EXPECT_TRUE(starts_with(t, {2, 3}, 1));
    EXPECT_FALSE(starts_with(t, {2, 3, 4}, 1));
    EXPECT_TRUE(starts_with(t, {}, 3));
    EXPECT_FALSE(starts_with(t, {}, 4));
    EXPECT_FALSE(starts_with(t, {1}, 1));
}

// Canonical composition: decomposition, the reordering of marks by their
// combining class, composition blocked by a mark of the same class,
// composition exclusions, singletons and the arithmetic Hangul syllables.
TEST(Normalize, Nfc) {
    struct Case {
        std::vector<uint32_t> in, out;
    };
    const Case cases[] = {
        {{'a', 'b'}, {'a', 'b'}},
        {{'e', 0x301}, {0xE9}},                         // e + acute
        {{0xE9}, {0xE9}},                               // already composed
        {{'a', 0x323, 0x302}, {0x1EAD}},                // dot below (220), then circumflex (230)
        {{'a', 0x302, 0x323}, {0x1EAD}},                // the same marks in the other order
        {{0x1EAD, 0x301}, {0x1EAD, 0x301}},             // nothing composes with a third mark
        {{'a', 0x305, 0x301}, {'a', 0x305, 0x301}},     // acute blocked by an overline of its class
        {{0x958}, {0x915, 0x93C}},                      // excluded from composition
        {{0x212B}, {0xC5}},                             // Angstrom sign: a singleton
        {{0x1100, 0x1161}, {0xAC00}},                   // L + V
        {{0x1100, 0x1161, 0x11A8}, {0xAC01}},           // L + V + T
        {{0xAC00, 0x11A8}, {0xAC01}},                   // LV + T
        {{0x301, 'e'}, {0x301, 'e'}},                   // a leading mark stays
        {{'A', 0x30A, 0x301}, {0x1FA}},                 // A ring, then acute on the composite
        {{0x3B1, 0x313, 0x301, 0x345}, {0x1F84}},       // Greek: three marks onto alpha
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nfc_codepoints(c.in), c.out) << std::hex << c.in[0] << " +" << c.in.size() - 1;
        const std::string utf8 = codepoints_to_utf8(c.in.data(), c.in.size());
        EXPECT_EQ(nfc_normalize(utf8), codepoints_to_utf8(c.out.data(), c.out.size()));
    }
}

TEST(Normalize, LowerCase) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"ABC xyz", "abc xyz"},
        {"\xC3\x89MILE", "\xC3\xA9mile"},                         // É
        {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},  // ΣΟΦΙΑ, no final sigma
        {"\xC4\xB0", "i\xCC\x87"},                                  // İ: two code points
        {"\xC7\x84\xC7\x85", "\xC7\x86\xC7\x86"},                 // DŽ and its title case
        {"\xD0\x96", "\xD0\xB6"},                                    // Ж
        {"\xE2\x84\xAA", "k"},                                      // Kelvin sign
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                           // full-width A
        {"\xC3\x9F", "\xC3\x9F"},                                    // ß has no lower case of its own
    };
    for (const Case& c : cases) EXPECT_EQ(unicode_to_lower(c.in), c.out) << c.in;
}

// The classes the word splits see: \p{L} by case, \p{M}, \p{N} of every
// kind and \s as the White_Space property.
TEST(CodepointClasses, UnicodeClasses) {
    struct Case {
        uint32_t cp;
        UnicodeClass cls;
    };
    const Case cases[] = {
        {'A', UnicodeClass::kLu},        {'z', UnicodeClass::kLl},        {0x1C5, UnicodeClass::kLt},
        {0x2B0, UnicodeClass::kLm},      {0x4E00, UnicodeClass::kLo},     {0x5D0, UnicodeClass::kLo},
        {0x301, UnicodeClass::kMark},    {0x93F, UnicodeClass::kMark},    {0x20DD, UnicodeClass::kMark},
        {'7', UnicodeClass::kNumber},    {0x660, UnicodeClass::kNumber},  {0xBE, UnicodeClass::kNumber},
        {0x2167, UnicodeClass::kNumber}, {' ', UnicodeClass::kWhiteSpace}, {'\n', UnicodeClass::kWhiteSpace},
        {0x85, UnicodeClass::kWhiteSpace}, {0xA0, UnicodeClass::kWhiteSpace}, {0x3000, UnicodeClass::kWhiteSpace},
        {0x2028, UnicodeClass::kWhiteSpace}, {0x200B, UnicodeClass::kOther}, {'!', UnicodeClass::kOther},
        {0x1F600, UnicodeClass::kOther}, {0x110000, UnicodeClass::kOther}, {0xFFFFFFFFu, UnicodeClass::kOther},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(unicode_class(c.cp)), static_cast<int>(c.cls)) << std::hex << c.cp;
    }
}

TEST(SplitWithSpecialTokens, CutsAtEarliestFirstListed) {
    EXPECT_EQ(split_with_special_tokens("xABy", {"A", "AB"}), (std::vector<std::string>{"x", "A", "By"}));
    EXPECT_EQ(split_with_special_tokens("xABy", {"AB", "A"}), (std::vector<std::string>{"x", "AB", "y"}));
    EXPECT_EQ(split_with_special_tokens("hello", {}), (std::vector<std::string>{"hello"}));
    EXPECT_TRUE(split_with_special_tokens("", {"A"}).empty());
    EXPECT_EQ(split_with_special_tokens("AA", {"A"}), (std::vector<std::string>{"A", "A"}));
    EXPECT_EQ(split_with_special_tokens("xA", {"", "A"}), (std::vector<std::string>{"x", "A"}));
}

// The splitter of a fixed list marks which segments are its tokens.
TEST(SplitWithSpecialTokens, SplitterMarksTokens) {
    const SpecialTokenSplitter splitter({"<a>", "<ab>", "b"});
    struct Case {
        const char* text;
        std::vector<std::string> segments;
        std::vector<bool> is_token;
    };
    const Case cases[] = {
        {"x<a>y", {"x", "<a>", "y"}, {false, true, false}},
        {"<ab>", {"<ab>"}, {true}},
        {"<a b>", {"<a ", "b", ">"}, {false, true, false}},
        {"<a><a>", {"<a>", "<a>"}, {true, true}},
        {"xyz", {"xyz"}, {false}},
        {"", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<bool> flags = {true, true, true, true};  // stale flags are replaced
        EXPECT_EQ(splitter.split(c.text, &flags), c.segments) << c.text;
        EXPECT_EQ(flags, c.is_token) << c.text;
        EXPECT_EQ(splitter.split(c.text), c.segments) << c.text;
    }
}

}  // namespace
