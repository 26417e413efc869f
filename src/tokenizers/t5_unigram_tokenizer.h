#pragma once
// Unigram-language-model tokenizer of the T5 and umT5 text encoders: the
// best-scoring segmentation of the prompt, found with a Viterbi search over
// the pieces that a double-array trie yields at each character.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tokenizers/tokenizer.h"

namespace Darts {
template <class, class, class, class, class>
class DoubleArrayImpl;
template <class>
class Length;
}  // namespace Darts

class MetaspacePreTokenizer {
public:
    MetaspacePreTokenizer(const std::string& replacement = " ", bool add_prefix_space = true);

    // Spaces become the replacement; with add_prefix_space the text starts
    // with one. Fields are read like lines with ' ' as the delimiter, so a
    // trailing space opens no empty field.
    std::string tokenize(const std::string& text) const;

    std::string replacement;
    bool add_prefix_space;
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
    std::string normalize(const std::string& text) const override;
    std::vector<int32_t> encode(const std::string& text, on_new_token_cb_t word_callback) override;
    // Never used by this tokenizer: the whole text is one word.
    std::vector<std::string> token_split(const std::string& text) const override;

    std::vector<std::pair<std::string, int>> EncodeOptimized(const std::string& text) const;

    float GetScoreInlined(int id) const { return pieces[static_cast<size_t>(id)].second; }
    int OneCharLen(const char* src) const;
    bool IsUnusedInlined(int) const { return false; }
    bool IsUserDefinedInlined(int) const { return false; }

    MetaspacePreTokenizer pre_tokenizer;
    std::vector<std::pair<std::string, float>> pieces;
    float min_score;
    float max_score;
    std::unique_ptr<Trie> trie;
    int trie_results_size = 0;
    int status = 0;  // 0 usable, 1 no pieces, 2 trie finds no piece, 5 unusable document
    float unk_penalty = 10.0f;
    std::string replacement;
    bool add_prefix_space = true;
};
