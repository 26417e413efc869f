#pragma once
// Text helpers shared by the tokenizers: code point classes, a lenient UTF-8
// decoder, NFC and lower-casing, the special-token splitter and the
// hand-written word pre-splits of the published byte-level tokenizers.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

bool is_number(uint32_t cp);
bool is_letter(uint32_t cp);
bool is_space(uint32_t cp);

// Bytewise tolower in the C locale: only A to Z change.
std::string str_to_lower(const std::string& text);

// Lenient decoding: stray continuation bytes and invalid lead bytes are
// skipped, an unfinished sequence at the end ends the list.
std::vector<uint32_t> utf8_to_codepoints(const std::string& text);
std::string codepoint_to_utf8(uint32_t cp);

bool starts_with(const std::vector<uint32_t>& text, const std::vector<uint32_t>& prefix, size_t offset);

// General category classes as the word-split patterns of the published
// tokenizers see them (\p{Lu} ... \p{M}, \p{N}, and \s as the Unicode
// White_Space property); code points unknown to their tables are kOther.
enum class UnicodeClass : uint8_t { kOther = 0, kLu, kLl, kLt, kLm, kLo, kMark, kNumber, kWhiteSpace };
UnicodeClass unicode_class(uint32_t cp);

// Canonical composition (NFC) with the tables of the published normaliser.
std::vector<uint32_t> nfc_codepoints(const std::vector<uint32_t>& cps);
std::string nfc_normalize(const std::string& text);
// Full lower-case mapping of each code point, without context.
std::string unicode_to_lower(const std::string& text);
std::string codepoints_to_utf8(const uint32_t* cps, size_t count);

// Cuts text at every occurrence of a special token; each occurrence is a
// segment of its own, and the segments put together give back the text.
// The earliest occurrence wins, and of several starting there the one listed
// first.
std::vector<std::string> split_with_special_tokens(const std::string& text,
                                                   const std::vector<std::string>& special_tokens);

// The same cuts for one fixed token list, with a byte trie so that a long
// list costs one walk per text position instead of one search per token.
class SpecialTokenSplitter {
public:
    explicit SpecialTokenSplitter(const std::vector<std::string>& tokens);
    // With is_token, one flag per segment: true for a special token.
    std::vector<std::string> split(const std::string& text, std::vector<bool>* is_token = nullptr) const;
    const std::vector<std::string>& tokens() const { return tokens_; }

private:
    struct Node {
        int token = -1;  // smallest list index of a token ending here
        std::unordered_map<unsigned char, int> next;
    };
    std::vector<std::string> tokens_;
    std::vector<Node> nodes_;
    bool first_byte_[256] = {};
};

// Word pre-splits of the byte-level BPE tokenizers, each the published
// pre-tokenizer pattern of its family matched by hand.
enum class WordPattern {
    // contractions, optional non-letter before letters, single digits
    kQwen2,
    // case-aware letter runs with marks, single digits, [\r\n/]* after symbols
    kMistral,
    // the Mistral runs with contractions attached, digits in groups of three
    kGptOss,
};
std::vector<std::string> token_split(const std::string& text, WordPattern pattern);
// The default split (kQwen2).
std::vector<std::string> token_split(const std::string& text);
