#pragma once
// Unigram-language-model tokenizer of the T5 and umT5 text encoders: the
// best-scoring segmentation of the prompt, found with a Viterbi search over
// the pieces that a double-array trie yields at each character. The
// normaliser, the Metaspace pre-tokenizer and the added tokens are read from
// the tokenizer document, so a prompt gives the ids of the published
// tokenizer.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizers/added_tokens.h"
#include "tokenizers/tokenizer.h"

namespace Darts {
template <class, class, class, class, class>
class DoubleArrayImpl;
template <class>
class Length;
}  // namespace Darts

class MetaspacePreTokenizer {
public:
    enum class Prepend { Always, First, Never };

    MetaspacePreTokenizer(const std::string& replacement = " ", bool add_prefix_space = true);

    // Every space becomes the replacement; the replacement is put in front
    // of a non-empty text that does not already start with it (with the
    // scheme First only for the text at the very start of the prompt).
    std::string tokenize(const std::string& text, bool at_prompt_start = true) const;
    // tokenize, then, when split is on, a new word before every replacement.
    std::vector<std::string> words(const std::string& text, bool at_prompt_start = true) const;

    std::string replacement;
    bool add_prefix_space;
    Prepend prepend;
    bool split = true;
};

// The precompiled character map of a SentencePiece normaliser: a
// double-array trie (32-bit units) from byte sequences to offsets into a
// block of zero-terminated replacement texts.
class PrecompiledCharsMap {
public:
    // blob: the decoded "precompiled_charsmap". Returns false (and leaves the
    // map empty) when the blob is not well formed.
    bool load(const std::string& blob);
    bool empty() const { return units_.empty(); }
    // The replacement of the shortest key that is a prefix of text; false
    // when no key is.
    bool transform(const char* text, size_t len, std::string_view* out) const;
    // Each extended grapheme cluster shorter than six bytes is looked up
    // whole; otherwise, and when it has no entry, each character on its own.
    std::string normalize(const std::string& text) const;

private:
    std::vector<uint32_t> units_;
    std::string replacements_;
};

// One step of a document's normaliser.
struct UnigramNormalizerStep {
    enum class Kind { Precompiled, Strip, Replace, ReplaceRun } kind;
    std::shared_ptr<PrecompiledCharsMap> charsmap;
    bool strip_left = false;
    bool strip_right = false;
    std::string pattern;  // Replace: literal text; ReplaceRun: the repeated character
    size_t min_run = 0;   // ReplaceRun: shortest run replaced
    std::string content;
};

class T5UniGramTokenizer : public Tokenizer {
public:
    using Trie = Darts::DoubleArrayImpl<char, unsigned char, int, unsigned int, Darts::Length<char>>;

    // document: a tokenizer JSON document; empty means the embedded T5 or
    // umT5 document.
    explicit T5UniGramTokenizer(bool is_umt5 = false, const std::string& document = "");
    ~T5UniGramTokenizer() override;

    void InitializePieces(const std::string& document);
    void BuildTrie(std::vector<std::pair<std::string, int>>* pieces_with_ids);

    std::string decode_token(int32_t id) const override;
    // The document's normaliser (runs of spaces folded when it has none).
    std::string normalize(const std::string& text) const override;
    std::vector<int32_t> encode(const std::string& text, on_new_token_cb_t word_callback) override;
    // Never used by this tokenizer: the whole text is one word.
    std::vector<std::string> token_split(const std::string& text) const override;

    // Best segmentation of one pre-tokenized word; a run of unknown
    // characters is one piece (the unknown id, or its bytes' tokens with
    // byte fallback).
    std::vector<std::pair<std::string, int>> EncodeOptimized(const std::string& text) const;

    double GetScoreInlined(int id) const { return pieces[static_cast<size_t>(id)].second; }
    int OneCharLen(const char* src) const;
    bool IsUnusedInlined(int) const { return false; }
    bool IsUserDefinedInlined(int) const { return false; }

    MetaspacePreTokenizer pre_tokenizer;
    std::vector<std::pair<std::string, double>> pieces;
    double min_score;
    double max_score;
    std::unique_ptr<Trie> trie;
    int trie_results_size = 0;
    int status = 0;  // 0 usable, 1 no pieces, 2 trie finds no piece, 5 unusable document
    double unk_penalty = 10.0;
    std::string replacement;
    bool add_prefix_space = true;
    bool byte_fallback = false;
    bool has_normalizer = false;  // the document names a normaliser
    std::vector<UnigramNormalizerStep> normalizer;
    // Added tokens of the document: text and id, in document order.
    std::vector<std::pair<std::string, int32_t>> added_tokens;

private:
    int32_t piece_id(const std::string& text) const;
    int32_t special_token_id(const std::string& text) const;
    void append_unknown(const std::string& text, std::vector<std::pair<std::string, int>>& out) const;

    AddedTokenMatcher matcher_;
    std::vector<std::string> matcher_tokens_;
    std::map<std::string, int32_t> added_ids_;
};
