#pragma once
// Tokenizers of the Gemma 3 and Gemma 2 text encoders: SentencePiece-style
// pieces ("\xE2\x96\x81" for a space), byte-token fallback.
#include <string>
#include <vector>

#include "tokenizers/bpe_tokenizer.h"

class GemmaTokenizer : public BPETokenizer {
public:
    explicit GemmaTokenizer(const std::string& merges_utf8_str = "", const std::string& vocab_utf8_str = "");

    void load_from_merges(const std::string& merges_utf8_str, const std::string& vocab_utf8_str);
    std::string normalize(const std::string& text) const override;
};

class Gemma2Tokenizer : public BPETokenizer {
public:
    explicit Gemma2Tokenizer(const std::string& merges_utf8_str = "", const std::string& vocab_utf8_str = "");

    void load_from_merges(const std::string& merges_utf8_str, const std::string& vocab_utf8_str);
    std::string normalize(const std::string& text) const override;
};
