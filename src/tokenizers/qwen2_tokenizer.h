#pragma once
// Tokenizer of the Qwen 2.5-VL / Qwen 3 text encoders.
#include <string>
#include <vector>

#include "tokenizers/bpe_tokenizer.h"

class Qwen2Tokenizer : public BPETokenizer {
public:
    explicit Qwen2Tokenizer(const std::string& merges_utf8_str = "");

    void load_from_merges(const std::string& merges_utf8_str);

    // Each text between special tokens is put in NFC, then cut by the
    // published pattern.
    std::vector<std::string> token_split(const std::string& text) const override;
};
