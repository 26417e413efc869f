// The concrete tokenizers with the embedded vocabularies.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/platform/util.h"
#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/gpt_oss_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/vocab.h"

namespace {

// Keeps one object per tokenizer type, built on first use and shared by the tests that follow.
// Tests that add special tokens or pass other constructor arguments build their own object, so
// that the shared one stays as loaded.
template <class T>
T& shared_tokenizer() {
    static T tokenizer;
    return tokenizer;
}

// at() throws for an unknown token, so a missing entry fails the test instead of passing as id 0.
int32_t id_of(BPETokenizer& t, const std::string& token) { return t.token_to_id.at(utf8_to_utf32(token)); }

using Ids = std::vector<int32_t>;

// ------------------------------------------------------------------ CLIP

TEST(Clip, VocabularyLayout) {
    // The numbers fit together: 256 byte symbols, the same 256 with "</w>", then 48894 merge
    // results make 49406, which is the first special id; the two special tokens bring the total to
    // 49408. This is also why ids 0 and 256 are both "!".
    CLIPTokenizer& t = shared_tokenizer<CLIPTokenizer>();
    EXPECT_EQ(t.vocab_size, 49408);
    EXPECT_EQ(t.merge_count, 48894);
    EXPECT_EQ(t.token_to_id.size(), 49408u);
    EXPECT_EQ(id_of(t, "<|startoftext|>"), 49406);
    EXPECT_EQ(id_of(t, "<|endoftext|>"), 49407);
    EXPECT_EQ(t.decode_token(0), "!");
    EXPECT_EQ(t.decode_token(256), "!</w>");
    EXPECT_EQ(t.special_tokens, (std::vector<std::string>{"<|startoftext|>", "<|endoftext|>"}));
}

TEST(Clip, NormalizeAndSplit) {
    CLIPTokenizer& t = shared_tokenizer<CLIPTokenizer>();
    EXPECT_EQ(t.normalize(" \t\n "), "");
    EXPECT_TRUE(t.encode("  \n\t ", nullptr).empty());
    EXPECT_EQ(t.normalize("A  photo\tof\n a CAT"), "a photo of a cat");
    // The text passes through normalize() before token_split(), so the words are given in lower
    // case and composed form.
    struct Case {
        const char* text;
        std::vector<std::string> words;
    };
    // words of the normalised text: NFC, white space (U+00A0 too) squeezed,
    // Unicode lower case; letters, marks and numbers in the Unicode classes
    const Case cases[] = {
        {"a photo of a cat", {"a", "photo", "of", "a", "cat"}},
        {"don't", {"don", "'t"}},
        {"they'll", {"they", "'ll"}},
        {"THEY'LL", {"they", "'ll"}},
        {"2024", {"2", "0", "2", "4"}},
        {"wow!!!", {"wow", "!!!"}},
        {"a,b", {"a", ",", "b"}},
        {"caf\xC3\xA9", {"caf\xC3\xA9"}},
        {"cafe\xCC\x81", {"caf\xC3\xA9"}},
        {"\xC3\x89mile", {"\xC3\xA9mile"}},
        {"\xC3\xA9t\xC3\xA9!", {"\xC3\xA9t\xC3\xA9", "!"}},
        {"a\xC2\xA0" "b", {"a", "b"}},
        {"x\xC2\xB2", {"x", "\xC2\xB2"}},
        {"\xC4\xB0", {"i", "\xCC\x87"}},
        {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", {"\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"}},
        {"'x", {"'", "x"}},
    };
    for (const Case& c : cases) EXPECT_EQ(t.token_split(t.normalize(c.text)), c.words) << c.text;
}

TEST(Clip, SpecialTokensAfterLowerCasing) {
    CLIPTokenizer& t = shared_tokenizer<CLIPTokenizer>();
    const Ids cat = t.encode("cat", nullptr);
    // The later expectations use cat[0] for the whole word, which holds only if "cat" is a single
    // id.
    ASSERT_EQ(cat.size(), 1u);
    // The text is lower-cased before the special tokens are cut out, so the upper-case spelling is
    // found too.
    EXPECT_EQ(t.encode("<|ENDOFTEXT|>", nullptr), Ids{49407});
    EXPECT_EQ(t.encode("cat<|startoftext|>cat", nullptr), (Ids{cat[0], 49406, cat[0]}));

    // A separate object, because add_special_token() changes the list.
    CLIPTokenizer upper(49407);
    upper.add_special_token("MyEmbed");
    upper.add_special_token("myembed2");
    int calls = 0;
    auto cb = [&](std::string& word, Ids& ids) {
        if (word == "MyEmbed" || word == "myembed2") {
            ++calls;
            // A negative number cannot be mistaken for a vocabulary id, so it marks what the
            // callback has claimed.
            ids.push_back(-5);
            return true;
        }
        return false;
    };
    EXPECT_EQ(upper.encode("myembed2 x", cb).front(), -5);
    EXPECT_EQ(calls, 1);
    const Ids plain = upper.encode("MyEmbed", cb);
    EXPECT_EQ(calls, 1);  // lower-cased before the split: never matches
    // Once lower-cased the text is "myembed", which matches neither "MyEmbed" nor "myembed2", so
    // it is encoded like any other word.
    EXPECT_EQ(plain, upper.encode("myembed", nullptr));
}

TEST(Clip, PadIdOnlyChangesPadding) {
    CLIPTokenizer& t = shared_tokenizer<CLIPTokenizer>();
    CLIPTokenizer t0(0);
    for (const char* prompt : {"a photo of a cat", "", "wow!!! 2024 caf\xC3\xA9"}) {
        const Ids a = t.tokenize(prompt, nullptr, true, 77, 77, true);
        const Ids b = t0.tokenize(prompt, nullptr, true, 77, 77, true);
        ASSERT_EQ(a.size(), 77u);
        ASSERT_EQ(b.size(), 77u);
        // The 2 stands for the start and end ids around the text. The default padding id equals
        // the end id 49407, so just the tokenizer with padding id 0 shows where the padding
        // begins. For the empty prompt that is position 2.
        const size_t real = t.encode(prompt, nullptr).size() + 2;
        for (size_t i = 0; i < 77; ++i) {
            if (i < real) {
                EXPECT_EQ(a[i], b[i]);
            } else {
                EXPECT_EQ(a[i], 49407);
                EXPECT_EQ(b[i], 0);
            }
        }
    }
}

TEST(Clip, DecodeJoinsWords) {
    CLIPTokenizer& t = shared_tokenizer<CLIPTokenizer>();
    Ids ids{49406};
    for (const char* w : {"a", "photo", ",", "of"}) ids.push_back(id_of(t, std::string(w) + "</w>"));
    ids.push_back(49407);
    ids.push_back(49407);
    // decode() leaves out the start and end ids and turns word ends into spaces, without one
    // before the comma or at the end.
    EXPECT_EQ(t.decode(ids), "a photo, of");
}

TEST(ClipDeath, WrongMergeCountAborts) {
    // EXPECT_DEATH runs the constructor in a child process, so the abort does not end the test
    // run, and it matches the message as a regular expression, hence the escaped parentheses. The
    // expected size is one more than the merge_count of 48894.
    EXPECT_DEATH(CLIPTokenizer(49407, "#version: 0.2\na b\n"), "merges.size\\(\\) == 48895");
}

// ------------------------------------------------------------------ Qwen2

TEST(Qwen2, VocabularyAndControlTokens) {
    // 256 byte symbols and 151387 merge results fill ids 0 to 151642; the 31 control tokens follow
    // in list order from 151643 to 151673.
    Qwen2Tokenizer& t = shared_tokenizer<Qwen2Tokenizer>();
    EXPECT_EQ(t.vocab_size, 151674);
    EXPECT_EQ(t.merge_count, 151387);
    EXPECT_EQ(t.special_tokens.size(), 31u);
    for (size_t i = 0; i < t.special_tokens.size(); ++i) {
        EXPECT_EQ(id_of(t, t.special_tokens[i]), 151643 + static_cast<int32_t>(i)) << t.special_tokens[i];
    }
    EXPECT_EQ(id_of(t, "<|im_start|>"), 151644);
    EXPECT_EQ(id_of(t, "<|tms_token|>"), 151673);
}

TEST(Qwen2, ControlTokensInText) {
    Qwen2Tokenizer& t = shared_tokenizer<Qwen2Tokenizer>();
    const Ids chat = t.encode("<|im_start|>user\nhello<|im_end|>", nullptr);
    ASSERT_GE(chat.size(), 3u);
    EXPECT_EQ(chat.front(), 151644);
    EXPECT_EQ(chat.back(), 151645);
    const Ids middle(chat.begin() + 1, chat.end() - 1);
    // Cutting out the control tokens must not change how the text between them is encoded.
    EXPECT_EQ(middle, t.encode("user\nhello", nullptr));
    EXPECT_EQ(t.encode("<|vision_start|><|image_pad|><|vision_end|>", nullptr), (Ids{151652, 151655, 151653}));
    // Unlike CLIP, nothing is lower-cased here, so the upper-case spelling is ordinary text and
    // yields several ids, all below the first control id.
    const Ids upper = t.encode("<|IM_START|>", nullptr);
    EXPECT_GT(upper.size(), 1u);
    for (int32_t id : upper) EXPECT_LT(id, 151643);
    EXPECT_TRUE(t.encode("", nullptr).empty());
    // No start or end id is put around an empty text, so without padding nothing remains.
    EXPECT_TRUE(t.tokenize("", nullptr, true, 0, 0, false).empty());
}

// ------------------------------------------------------------------ Mistral

TEST(Mistral, VocabularyAndControlTokens) {
    MistralTokenizer& t = shared_tokenizer<MistralTokenizer>();
    EXPECT_EQ(t.token_to_id.size(), 131072u);
    EXPECT_EQ(t.vocab_size, 131072);
    EXPECT_EQ(t.merge_count, 269443);
    EXPECT_EQ(t.special_tokens.size(), 1000u);
    const std::pair<const char*, int32_t> expected[] = {{"<s>", 1},  {"</s>", 2},           {"<pad>", 11},
                                                        {"[INST]", 3}, {"[/INST]", 4},      {"[IMG]", 10},
                                                        {"<SPECIAL_20>", 20}, {"<SPECIAL_999>", 999}};
    for (const auto& [text, id] : expected) EXPECT_EQ(id_of(t, text), id) << text;
    // The control tokens take ids 0 to 999 in list order. ASSERT stops at the first mismatch,
    // since one shifted entry would make up to a thousand failures.
    for (size_t i = 0; i < t.special_tokens.size(); ++i) {
        ASSERT_EQ(id_of(t, t.special_tokens[i]), static_cast<int32_t>(i));
    }
}

TEST(Mistral, ControlTokensInText) {
    MistralTokenizer& t = shared_tokenizer<MistralTokenizer>();
    EXPECT_EQ(t.encode("[INST]", nullptr), Ids{3});
    // These spellings are not in the list of control tokens. Text ids start at 1000, so an id
    // below that would mean a control token was matched after all.
    for (const char* plain : {"[inst]", "<SPECIAL_19>", "<SPECIAL_1000>"}) {
        const Ids ids = t.encode(plain, nullptr);
        EXPECT_GT(ids.size(), 1u) << plain;
        for (int32_t id : ids) EXPECT_GE(id, 1000) << plain;
    }
    // The start id 1 comes first and "<pad>", id 11, fills up on the right; no end id is added.
    EXPECT_EQ(t.tokenize("", nullptr, true, 4, 0, false), (Ids{1, 11, 11, 11}));
}

TEST(Mistral, SingleGivenTextIsIgnored) {
    // Given texts replace the embedded ones when both are non-empty. With one of them empty, the
    // other is ignored and the embedded pair is loaded.
    MistralTokenizer t("a b\n", "");
    EXPECT_EQ(t.vocab_size, 131072);
    EXPECT_EQ(t.merge_count, 269443);
}

TEST(MistralDeath, InvalidVocabularyAborts) {
    // The merges text has to be non-empty here, otherwise the embedded data would be loaded and
    // the broken JSON never read.
    EXPECT_DEATH(MistralTokenizer("a b\n", "{not json"), "invalid vocab json str");
}

TEST(Mistral, NonNumericIdThrows) {
    // A well-formed document with an id of the wrong type throws instead of aborting. The message
    // is checked as well, so a plain check for an exception would not be enough.
    try {
        MistralTokenizer t("a b\n", "{\"a\": \"x\"}");
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("type must be number, but is string"), std::string::npos);
    }
    // Other numeric JSON values are converted: 2.9 is cut to 2 and true counts as 1.
    MistralTokenizer ok("a b\n", "{\"a\": 2.9, \"b\": true}");
    EXPECT_EQ(ok.token_to_id.at(U"a"), 2);
    EXPECT_EQ(ok.token_to_id.at(U"b"), 1);
    EXPECT_EQ(ok.merge_count, 1);
}

// ------------------------------------------------------------------ Gemma

TEST(Gemma, Normalize) {
    GemmaTokenizer& t = shared_tokenizer<GemmaTokenizer>();
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // escape before it; the same goes for a.
    EXPECT_EQ(t.normalize("a b"), "a\xE2\x96\x81" "b");
    // Spaces become U+2581 one for one, with no trimming or squeezing, while tabs and newlines
    // stay. A U+2581 already in the text stays as well, so afterwards it looks the same as a
    // space.
    EXPECT_EQ(t.normalize(" a "), "\xE2\x96\x81" "a\xE2\x96\x81");
    EXPECT_EQ(t.normalize("a\tb\nc"), "a\tb\nc");
    EXPECT_EQ(t.normalize(""), "");
    EXPECT_EQ(t.normalize("\xE2\x96\x81 "), "\xE2\x96\x81\xE2\x96\x81");
}

TEST(Gemma, SpecialTokenIds) {
    GemmaTokenizer& t = shared_tokenizer<GemmaTokenizer>();
    EXPECT_EQ(t.vocab_size, 262144);
    EXPECT_EQ(t.special_tokens.size(), 6671u);
    const std::pair<const char*, int32_t> expected[] = {
        {"<start_of_turn>", 105}, {"<end_of_turn>", 106}, {"<0x41>", 303}, {"\n", 107},
        {"\t", 255968},           {"<start_of_image>", 255999}, {"<unused6241>", 262143}, {"<bos>", 2}};
    for (const auto& [text, id] : expected) EXPECT_EQ(id_of(t, text), id) << text;
    // the one added token the vocabulary lacks takes the id after it
    EXPECT_EQ(t.token_to_id.at(U"<image_soft_token>"), 262144);
    // vocab_size leaves this token out, so the highest id equals vocab_size and not vocab_size -
    // 1.
    EXPECT_EQ(t.id_to_token.at(262144), U"<image_soft_token>");
}

TEST(Gemma, SpecialTokensInText) {
    GemmaTokenizer& t = shared_tokenizer<GemmaTokenizer>();
    Gemma2Tokenizer& t2 = shared_tokenizer<Gemma2Tokenizer>();
    struct Case {
        // A pointer, so that one table can cover both Gemma versions.
        BPETokenizer* tok;
        const char* text;
        Ids ids;
    };
    const Case cases[] = {
        {&t, "\n\n\n", {109}},                   // the longest run the vocabulary holds
        {&t, "\t\t", {255969}},
        {&t, "<image_soft_token>", {262144}},
        {&t, "<start_of_turn>user\n", {105, 2364, 107}},
        {&t2, "\n\n", {109}},
        {&t2, "\t", {226}},                        // an ordinary piece in Gemma 2
        {&t2, "\t\t\t", {255970}},
    };
    // The longest matching token has to win: three newlines are the single id 109, not three times
    // 107. The same text can differ between the versions, as a lone tab is 255968 in the first
    // tokenizer but 226 in Gemma 2.
    for (const Case& c : cases) EXPECT_EQ(c.tok->encode(c.text, nullptr), c.ids) << c.text;
    // 32 newlines: the longest run (31) first, then the one left over
    EXPECT_EQ(t.encode(std::string(32, '\n'), nullptr), (Ids{137, 107}));
    // byte tokens are no added tokens: a typed one is text
    const Ids typed = t.encode("<0x41>", nullptr);
    EXPECT_GT(typed.size(), 1u);
    EXPECT_EQ(std::count(typed.begin(), typed.end(), 303), 0);
}

TEST(Gemma, MissingPieceFallsBackToBytes) {
    GemmaTokenizer& t = shared_tokenizer<GemmaTokenizer>();
    // the first private-use character the vocabulary lacks
    std::string ch;
    // Searches the vocabulary instead of naming a fixed character, so the test depends on no
    // particular gap in it.
    for (uint32_t cp = 0xE000; cp < 0xF900 && ch.empty(); ++cp) {
        std::u32string s(1, static_cast<char32_t>(cp));
        if (!t.token_to_id.count(s)) ch = utf32_to_utf8(s);
    }
    // Code points in this range take three bytes in UTF-8. The check also fails if the search
    // found no missing character and left the string empty.
    ASSERT_EQ(ch.size(), 3u);
    Ids expected;
    // The byte tokens lie in byte order from id 238: "<0x41>" is 238 + 65 = 303.
    for (unsigned char b : ch) expected.push_back(238 + b);
    EXPECT_EQ(t.encode(ch, nullptr), expected);
}

TEST(Gemma, MergesTextWithoutFinalNewline) {
    GemmaTokenizer& t = shared_tokenizer<GemmaTokenizer>();
    const std::string merges = load_gemma_merges();
    ASSERT_FALSE(merges.empty());
    EXPECT_NE(merges.back(), '\n');
    // the unterminated last line is a rule too
    EXPECT_EQ(static_cast<size_t>(t.merge_count), std::count(merges.begin(), merges.end(), '\n') + 1);
}

TEST(Gemma, DecodeAndPadding) {
    GemmaTokenizer& t = shared_tokenizer<GemmaTokenizer>();
    Ids ids = t.encode("hello world", nullptr);
    ids.insert(ids.begin(), 2);
    ids.push_back(1);
    ids.push_back(0);
    // decode() leaves out the ids 2, 1 and 0 but does not turn U+2581 back into a space.
    EXPECT_EQ(t.decode(ids), "hello\xE2\x96\x81world");
    // Here the padding goes on the left, with id 2 as the last entry; Gemma 2 puts the same id
    // first and pads on the right.
    EXPECT_EQ(t.tokenize("", nullptr, true, 4, 0, false), (Ids{0, 0, 0, 2}));
    Gemma2Tokenizer& t2 = shared_tokenizer<Gemma2Tokenizer>();
    EXPECT_EQ(t2.tokenize("", nullptr, true, 4, 0, false), (Ids{2, 0, 0, 0}));
}

TEST(Gemma, SingleGivenTextLoadsEmbedded) {
    // The other half of the rule seen with Mistral: an empty merges text makes the given
    // vocabulary count for nothing.
    GemmaTokenizer t("", "{\"a\": 0}");
    EXPECT_EQ(t.vocab_size, 262144);
}

TEST(Gemma, HeaderLineIsRankZero) {
    Gemma2Tokenizer t("#version: 0.2\na b\n", "{\"a\":0,\"b\":1,\"ab\":2}");
    // The header is split at its space like any rule and takes rank 0, so the first real rule has
    // rank 1. It does no harm to the result, since "ab" still merges to id 2.
    EXPECT_EQ(t.merge_count, 2);
    EXPECT_EQ(t.merge_ranks.at({U"#version:", U"0.2"}), 0);
    EXPECT_EQ(t.merge_ranks.at({U"a", U"b"}), 1);
    EXPECT_EQ(t.encode("ab", nullptr), Ids{2});
    EXPECT_EQ(t.vocab_size, 3);
}

TEST(Gemma2, SpecialTokenIds) {
    Gemma2Tokenizer& t = shared_tokenizer<Gemma2Tokenizer>();
    EXPECT_EQ(t.vocab_size, 256000);
    EXPECT_EQ(t.special_tokens.size(), 506u);
    const std::pair<const char*, int32_t> expected[] = {
        {"<start_of_turn>", 106}, {"\t", 226}, {"[toxicity=0]", 255968}, {"<unused99>", 255999}, {"<0x41>", 282}};
    for (const auto& [text, id] : expected) EXPECT_EQ(id_of(t, text), id) << text;
    // Byte tokens start at 217 here, as "<0x41>" is 217 + 65 = 282. The place of byte 9, 217 + 9 =
    // 226, is taken by the tab itself, so "<0x09>" does not exist.
    EXPECT_EQ(t.token_to_id.count(U"<0x09>"), 0u);
}

// ------------------------------------------------------------------ GPT-OSS

TEST(GptOss, VocabularyAndControlTokens) {
    // Text ids end at 199997, and the control tokens fill the 21 ids from 199998 to 200018.
    GPTOSSTokenizer& t = shared_tokenizer<GPTOSSTokenizer>();
    EXPECT_EQ(t.token_to_id.size(), 200019u);
    EXPECT_EQ(t.vocab_size, 200019);
    EXPECT_EQ(t.merge_count, 446189);
    const std::pair<const char*, int32_t> expected[] = {{"<|start|>", 200006},  {"<|channel|>", 200005},
                                                        {"<|message|>", 200008}, {"<|end|>", 200007},
                                                        {"<|return|>", 200002},  {"<|endofprompt|>", 200018}};
    for (const auto& [text, id] : expected) {
        EXPECT_EQ(id_of(t, text), id) << text;
        EXPECT_EQ(t.encode(text, nullptr), Ids{id}) << text;
    }
    // Neither spelling is a known control token: one is no listed name and the other differs in
    // case. Ids below 199998 show that both were encoded as text.
    for (const char* plain : {"<|reserved_200003|>", "<|START|>"}) {
        const Ids ids = t.encode(plain, nullptr);
        EXPECT_GT(ids.size(), 1u) << plain;
        for (int32_t id : ids) EXPECT_LT(id, 199998) << plain;
    }
}

TEST(GptOss, DecodeAndPadding) {
    GPTOSSTokenizer& t = shared_tokenizer<GPTOSSTokenizer>();
    Ids ids = t.encode("hello world", nullptr);
    ids.push_back(199998);
    ids.push_back(199999);
    // The two ids appended above are left out, but the space stays as U+0120, its symbol in the
    // byte alphabet.
    EXPECT_EQ(t.decode(ids), "hello\xC4\xA0world");
    // An empty text gets no start or end id, so the result is all padding.
    EXPECT_EQ(t.tokenize("", nullptr, true, 3, 0, false), (Ids{199999, 199999, 199999}));
}

TEST(GptOss, DocumentNamingAControlToken) {
    // Control tokens are numbered from the size of the document, here 2, and "<|start|>" is at
    // offset 8 (200006 - 199998), so it gets id 10. The document's own id 1 is overwritten in
    // token_to_id but still decodes. vocab_size counts spellings: "a" and 21 control tokens make
    // 22.
    GPTOSSTokenizer t("a a\n", "{\"a\": 0, \"<|start|>\": 1}");
    EXPECT_EQ(t.token_to_id.at(U"<|start|>"), 2 + 8);
    EXPECT_EQ(t.id_to_token.at(1), U"<|start|>");
    EXPECT_EQ(t.id_to_token.at(10), U"<|start|>");
    EXPECT_EQ(t.vocab_size, 22);
    GPTOSSTokenizer embedded("", "{\"a\": 0}");
    EXPECT_EQ(embedded.vocab_size, 200019);
}

// ------------------------------------------------------------------ data

TEST(EmbeddedVocab, AccessorsReturnFreshCopies) {
    struct Text {
        // A function pointer lets one loop check all the accessors.
        std::string (*load)();
        const char* file;
    };
    const Text texts[] = {
        {load_clip_merges, "clip_merges.txt"},       {load_qwen2_merges, "qwen2_merges.txt"},
        {load_mistral_merges, "mistral_merges.txt"}, {load_mistral_vocab_json, "mistral_vocab.json"},
        {load_gemma_merges, "gemma_merges.txt"},     {load_gemma_vocab_json, "gemma_vocab.json"},
        {load_gemma2_merges, "gemma2_merges.txt"},   {load_gemma2_vocab_json, "gemma2_vocab.json"},
        {load_gpt_oss_merges, "gpt_oss_merges.txt"}, {load_gpt_oss_vocab_json, "gpt_oss_vocab.json"},
    };
    for (const Text& t : texts) {
        // Binary mode keeps line endings as they are, so the sizes and bytes can be compared
        // exactly.
        FILE* f = fopen((std::string(QD_VOCAB_DIR) + "/" + t.file).c_str(), "rb");
        ASSERT_NE(f, nullptr) << t.file;
        std::string file;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) file.append(buf, n);
        fclose(f);
        const std::string a = t.load();
        const std::string b = t.load();
        EXPECT_EQ(a.size(), file.size()) << t.file;
        // Compared inside EXPECT_TRUE, so a mismatch names the file instead of printing both
        // texts, which can run to megabytes.
        EXPECT_TRUE(a == file) << t.file;
        EXPECT_EQ(a, b);
        // Both strings are alive at this point, so different addresses prove separate buffers:
        // changing one result cannot affect another caller.
        EXPECT_NE(a.data(), b.data());
        // A terminator that slipped in from the embedding would show up here, since find()
        // searches the full length and does not stop at a zero byte.
        EXPECT_EQ(a.find('\0'), std::string::npos) << t.file;
    }
    EXPECT_EQ(load_clip_merges().size(), 524619u);
    // The CLIP text ends with a newline, unlike the Gemma merges, so its last rule is a terminated
    // line.
    EXPECT_EQ(load_clip_merges().back(), '\n');
    EXPECT_EQ(load_qwen2_merges().size(), 1671839u);
}

}  // namespace
