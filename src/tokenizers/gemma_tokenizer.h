#pragma once
// Tokenizers of the Gemma 3 and Gemma 2 text encoders: SentencePiece-style
// pieces ("\xE2\x96\x81" for a space), byte-token fallback. As in the
// published tokenizers, the added tokens are cut out of the prompt first (the
// longest one at the earliest place), and every text between them is merged
// whole: there is no word pre-split.
#include <memory>
#include <string>
#include <vector>

#include "tokenizers/bpe_tokenizer.h"

// Tables of the whole-text merge, built on first use.
struct GemmaMergeTables;

class GemmaTokenizer : public BPETokenizer {
public:
    explicit GemmaTokenizer(const std::string& merges_utf8_str = "", const std::string& vocab_utf8_str = "");

    void load_from_merges(const std::string& merges_utf8_str, const std::string& vocab_utf8_str);
    std::string normalize(const std::string& text) const override;
    std::vector<int32_t> encode(const std::string& text, on_new_token_cb_t word_callback) override;

private:
    std::shared_ptr<GemmaMergeTables> tables_;
};

class Gemma2Tokenizer : public BPETokenizer {
public:
    explicit Gemma2Tokenizer(const std::string& merges_utf8_str = "", const std::string& vocab_utf8_str = "");

    void load_from_merges(const std::string& merges_utf8_str, const std::string& vocab_utf8_str);
    std::string normalize(const std::string& text) const override;
    std::vector<int32_t> encode(const std::string& text, on_new_token_cb_t word_callback) override;

private:
    std::shared_ptr<GemmaMergeTables> tables_;
};
