/*
 * Declares a BPE tokenizer with its own word splitting, which loads the given merges and
 * vocabulary, or built-in data if either is empty.
 */
#pragma once
// Tokenizer of the Mistral-family text encoders (tekken vocabulary).
#include <string>
#include <vector>

#include "tokenizers/bpe_tokenizer.h"

class MistralTokenizer : public BPETokenizer {
public:
    explicit MistralTokenizer(const std::string& merges_utf8_str = "", const std::string& vocab_utf8_str = "");

    void load_from_merges(const std::string& merges_utf8_str, const std::string& vocab_utf8_str);

    std::vector<std::string> token_split(const std::string& text) const override;
};
