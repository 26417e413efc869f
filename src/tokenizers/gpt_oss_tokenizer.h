#pragma once
// Tokenizer of the GPT-OSS text encoder (o200k vocabulary with the harmony
// chat-format control tokens).
#include <string>
#include <vector>

#include "tokenizers/bpe_tokenizer.h"

class GPTOSSTokenizer : public BPETokenizer {
public:
    explicit GPTOSSTokenizer(const std::string& merges_utf8_str = "", const std::string& vocab_utf8_str = "");

    void load_from_merges(const std::string& merges_utf8_str, const std::string& vocab_utf8_str);

    std::vector<std::string> token_split(const std::string& text) const override;
};
