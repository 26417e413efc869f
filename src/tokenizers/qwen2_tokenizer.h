#pragma once
// Tokenizer of the Qwen 2.5-VL / Qwen 3 text encoders.
#include <string>

#include "tokenizers/bpe_tokenizer.h"

class Qwen2Tokenizer : public BPETokenizer {
public:
    explicit Qwen2Tokenizer(const std::string& merges_utf8_str = "");

    void load_from_merges(const std::string& merges_utf8_str);
};
