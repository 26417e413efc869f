#pragma once
// Base of every tokenizer: special tokens, BOS/EOS/UNK/PAD configuration,
// padding and chunking of id lists, and decoding.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Called for every special token (and, in the BPE tokenizers, every word)
// before the tokenizer handles it. Returning true means the callback has
// appended the ids it wants and the tokenizer adds nothing for that word.
using on_new_token_cb_t = std::function<bool(std::string&, std::vector<int32_t>&)>;

class Tokenizer {
public:
    std::vector<std::string> special_tokens;
    bool add_bos_token = false;
    bool add_eos_token = false;
    bool pad_left = false;
    bool normalize_before_split = false;
    std::string end_of_word_suffix;
    std::string unk_token;
    std::string bos_token;
    std::string eos_token;
    std::string pad_token;
    int32_t unk_token_id = 0;
    int32_t bos_token_id = 0;
    int32_t eos_token_id = 0;
    int32_t pad_token_id = 0;

    virtual std::string decode_token(int32_t id) const = 0;
    virtual std::string normalize(const std::string& text) const;
    virtual ~Tokenizer() = default;
    virtual std::vector<int32_t> encode(const std::string& text, on_new_token_cb_t word_callback) = 0;
    virtual std::vector<std::string> token_split(const std::string& text) const = 0;

    bool is_special_token(const std::string& token) const;
    void add_special_token(const std::string& token);

    std::vector<int32_t> tokenize(const std::string& text,
                                  on_new_token_cb_t word_callback,
                                  bool padding = false,
                                  size_t max_length = 0,
                                  size_t length_limit = 0,
                                  bool allow_chunks = false);

    void pad_tokens(std::vector<int32_t>& tokens,
                    std::vector<float>* weights,
                    std::vector<float>* attention_mask,
                    size_t max_length = 0,
                    size_t length_limit = 0,
                    bool allow_chunks = false);

    std::string decode(const std::vector<int32_t>& tokens) const;
};
