#pragma once
// Tokenizer of the CLIP text encoders: vocabulary rebuilt from the merge list,
// lower-casing whitespace normalisation, "</w>" word endings.
#include <string>
#include <vector>

#include "tokenizers/bpe_tokenizer.h"

class CLIPTokenizer : public BPETokenizer {
public:
    explicit CLIPTokenizer(int pad_token_id = 49407, const std::string& merges_utf8_str = "");

    void load_from_merges(const std::string& merges_utf8_str);

    std::string normalize(const std::string& text) const override;
    std::vector<std::string> token_split(const std::string& text) const override;
};
